#pragma once
// Member import: many member inputs judged in one call against the members already stored and
// against the earlier rows of the same call. `check` only judges; `apply` judges the same way and
// creates a member for every row judged new. Existing members are never changed.
//
// A row is "invalid" when members::clean or members::judge refuses it, a "duplicate" when its
// identity matches a stored member or an earlier row (tax code first, then names with compatible
// birth dates), and new otherwise. `apply` writes inside the dispatcher's transaction: a failed
// creation fails the whole call, which then leaves nothing written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "crm/members.hpp"
#include "store/sqlite.hpp"

namespace crm::member_import {

using store::sql::Connection;

// Rows one call takes at most.
inline constexpr std::size_t MAX_ROWS = 20000;

// Where an identity was met first: a stored member (its id) or an earlier row of the call (its
// 0-based index).
struct Source {
    enum class Kind { member, row };
    Kind kind = Kind::member;
    std::int64_t value = 0;
    bool operator==(const Source&) const = default;
};

// The judgement of one row. JSON, keys in this order:
//   {"status":"new"}
//   {"status":"created","id":n}
//   {"status":"duplicate","by":"taxCode"|"name","member":id|null,"row":i|null}
//   {"status":"invalid","code":c,"message":m}
struct Outcome {
    enum class Status { fresh, created, duplicate, invalid };
    Status status = Status::fresh;
    std::int64_t id = 0;  // created
    std::string by;       // duplicate: "taxCode" or "name"
    Source source;        // duplicate
    std::string code;     // invalid
    std::string message;  // invalid
    bool operator==(const Outcome&) const = default;
};
void to_json(nlohmann::json& j, const Outcome& o);
void to_json(nlohmann::ordered_json& j, const Outcome& o);

// The key of a name: split at runs of Unicode white space, pieces joined by one blank, in
// normalization form C, Unicode lower case. Accents are kept ("Nicolò" and "Nicolo" differ), the
// way they were typed is not ("Nicolò" precomposed and decomposed are one name).
std::string key(std::string_view text);

// The identities met so far in one call.
class Seen {
  public:
    // Every stored member (archived ones too), in id order, its names and tax code as their first
    // TEXT_MAX characters.
    static Result<Seen> load(const Connection& conn);
    // Adds the identity to both maps; a tax code already present keeps its first source.
    void remember(const members::Identity& identity, Source source);
    // The duplicate outcome of an identity, or none.
    std::optional<Outcome> duplicate(const members::Identity& identity) const;

    // What the maps look an identity up by: its upper-cased tax code and its names' keys, worked
    // out once for both `duplicate` and `remember`.
    struct Keys {
        std::optional<std::string> tax_code;
        std::pair<std::string, std::string> names;
    };
    static Keys keys_of(std::string_view first_name, std::string_view last_name,
                        const std::optional<std::string>& tax_code);
    void remember(const Keys& keys, const std::optional<std::string>& birth_date, Source source);
    std::optional<Outcome> duplicate(const Keys& keys,
                                     const std::optional<std::string>& birth_date) const;

  private:
    struct Met {
        std::optional<std::string> birth_date;
        Source source;
    };
    struct NamesHash {
        std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept {
            const std::size_t a = std::hash<std::string>{}(k.first);
            return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) +
                        (a >> 2));
        }
    };
    std::unordered_map<std::string, Source> tax_codes_;
    std::unordered_map<std::pair<std::string, std::string>, std::vector<Met>, NamesHash> names_;
};

// crm_member_import_check: one outcome per row, in order; nothing written. More than MAX_ROWS
// rows: "crm/invalid-input" "al massimo 20000 righe per volta" before anything is read. A row's
// birth date and phone are judged as members::create judges them (members::judge, against the day
// of `now`): one the member form would refuse makes the row invalid with that error.
Result<std::vector<Outcome>> check(const Connection& conn,
                                   const std::vector<members::MemberInput>& rows,
                                   std::string_view now);

// crm_member_import: as `check`, creating (at `now`, without athlete link) each row judged new.
// A failed creation fails the call with that error.
Result<std::vector<Outcome>> apply(const Connection& conn,
                                   const std::vector<members::MemberInput>& rows,
                                   std::string_view now);

}  // namespace crm::member_import
