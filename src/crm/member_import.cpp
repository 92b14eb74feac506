#include "crm/member_import.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"

namespace crm::member_import {

namespace {

template <class J>
void write_outcome(J& j, const Outcome& o) {
    j = J::object();
    switch (o.status) {
        case Outcome::Status::fresh:
            j["status"] = "new";
            break;
        case Outcome::Status::created:
            j["status"] = "created";
            j["id"] = o.id;
            break;
        case Outcome::Status::duplicate:
            j["status"] = "duplicate";
            j["by"] = o.by;
            j["member"] = o.source.kind == Source::Kind::member ? J(o.source.value) : J(nullptr);
            j["row"] = o.source.kind == Source::Kind::row ? J(o.source.value) : J(nullptr);
            break;
        case Outcome::Status::invalid:
            j["status"] = "invalid";
            j["code"] = o.code;
            j["message"] = o.message;
            break;
    }
}

std::string upper_tax_code(const std::string& tax_code) {
    return util::unicode::to_upper(tax_code);
}

// The judgement shared by check and apply; `create` is called with each new row's index and its
// cleaned input, and answers the outcome to record.
template <class Create>
Result<std::vector<Outcome>> judge(const Connection& conn,
                                   const std::vector<members::MemberInput>& rows,
                                   std::string_view now, Create&& create) {
    if (rows.size() > MAX_ROWS)
        return std::unexpected(
            CrmError::invalid_input(fmt::format("al massimo {} righe per volta", MAX_ROWS)));
    auto seen = Seen::load(conn);
    if (!seen) return std::unexpected(std::move(seen.error()));
    std::vector<Outcome> out;
    out.reserve(rows.size());
    const auto invalid = [&out](CrmError&& e) {
        Outcome o;
        o.status = Outcome::Status::invalid;
        o.code = std::move(e.code);
        o.message = std::move(e.message);
        out.push_back(std::move(o));
    };
    const auto today = members::day_of(now);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto cleaned = members::clean(rows[i]);
        if (!cleaned) {
            invalid(std::move(cleaned.error()));
            continue;
        }
        // A birth date or a phone that the member form refuses is no member the form could save
        // again: the row is refused with the reason, as `create` refuses it.
        if (auto judged = members::judge(*cleaned, nullptr, today); !judged) {
            invalid(std::move(judged.error()));
            continue;
        }
        const auto keys = Seen::keys_of(cleaned->first_name, cleaned->last_name, cleaned->tax_code);
        if (auto dup = seen->duplicate(keys, cleaned->birth_date)) {
            out.push_back(std::move(*dup));
            continue;
        }
        seen->remember(keys, cleaned->birth_date,
                       Source{Source::Kind::row, static_cast<std::int64_t>(i)});
        auto o = create(i, *cleaned);
        if (!o) return std::unexpected(std::move(o.error()));
        out.push_back(std::move(*o));
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Outcome& o) {
    write_outcome(j, o);
}
void to_json(nlohmann::ordered_json& j, const Outcome& o) {
    write_outcome(j, o);
}

std::string key(std::string_view text) {
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII: its white space is tab to carriage return and the blank, its NFC itself, its
        // lower case the letters A to Z lowered; the same key as below, without ICU.
        std::string joined;
        joined.reserve(text.size());
        bool pending_blank = false;
        for (const char c : text) {
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                pending_blank = !joined.empty();
                continue;
            }
            if (pending_blank) joined += ' ';
            pending_blank = false;
            joined += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return joined;
    }
    // Beyond ICU's indexes nothing is split; no name is ever that long.
    if (text.size() > INT32_MAX) return util::unicode::to_lower(text);
    std::string joined;
    joined.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    bool pending_blank = false;
    int32_t i = 0;
    while (i < len) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        if (c >= 0 && util::unicode::is_white_space(static_cast<char32_t>(c))) {
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        joined.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return util::unicode::to_lower(util::unicode::nfc(joined));
}

Result<Seen> Seen::load(const Connection& conn) {
    // The names and the tax code as a list carries them (their list copies, TEXT_MAX characters,
    // crm/schema.hpp), keyed as a row's are: a row holds at most TEXT_MAX characters of each, so a
    // stored text cut there meets the rows it could ever equal, and a restored name of megabytes is
    // neither read nor kept.
    auto st = query::prepare(conn,
                             "SELECT id, list_first_name, list_last_name, substr(birth_date, 1, "
                             "200), list_tax_code FROM members");
    if (!st) return std::unexpected(std::move(st.error()));
    Seen seen;
    auto walked = query::each_row(*st, [&](query::Row& row) {
        const std::int64_t id = row.integer(0);
        members::Identity identity{row.text(1), row.text(2), stored::date_text(row.opt_text(3)),
                                   row.opt_text(4)};
        seen.remember(identity, Source{Source::Kind::member, id});
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return seen;
}

Seen::Keys Seen::keys_of(std::string_view first_name, std::string_view last_name,
                         const std::optional<std::string>& tax_code) {
    Keys k;
    if (tax_code) k.tax_code = upper_tax_code(*tax_code);
    k.names = {key(first_name), key(last_name)};
    return k;
}

void Seen::remember(const members::Identity& identity, Source source) {
    remember(keys_of(identity.first_name, identity.last_name, identity.tax_code),
             identity.birth_date, source);
}

void Seen::remember(const Keys& keys, const std::optional<std::string>& birth_date, Source source) {
    if (keys.tax_code) tax_codes_.try_emplace(*keys.tax_code, source);
    names_[keys.names].push_back(Met{birth_date, source});
}

std::optional<Outcome> Seen::duplicate(const members::Identity& identity) const {
    return duplicate(keys_of(identity.first_name, identity.last_name, identity.tax_code),
                     identity.birth_date);
}

std::optional<Outcome> Seen::duplicate(const Keys& keys,
                                       const std::optional<std::string>& birth_date) const {
    Outcome o;
    o.status = Outcome::Status::duplicate;
    if (keys.tax_code) {
        if (auto it = tax_codes_.find(*keys.tax_code); it != tax_codes_.end()) {
            o.by = "taxCode";
            o.source = it->second;
            return o;
        }
    }
    auto it = names_.find(keys.names);
    if (it == names_.end()) return std::nullopt;
    for (const Met& met : it->second) {
        if (!birth_date || !met.birth_date || *birth_date == *met.birth_date) {
            o.by = "name";
            o.source = met.source;
            return o;
        }
    }
    return std::nullopt;
}

Result<std::vector<Outcome>> check(const Connection& conn,
                                   const std::vector<members::MemberInput>& rows,
                                   std::string_view now) {
    return judge(conn, rows, now,
                 [](std::size_t, const members::Clean&) -> Result<Outcome> { return Outcome{}; });
}

Result<std::vector<Outcome>> apply(const Connection& conn,
                                   const std::vector<members::MemberInput>& rows,
                                   std::string_view now) {
    // Prepared once for every row; an imported member is never linked to an athlete, and the
    // judgement has found every stored tax code (members::create would look each one up).
    std::optional<members::Inserter> inserter;
    return judge(conn, rows, now,
                 [&](std::size_t, const members::Clean& cleaned) -> Result<Outcome> {
                     if (!inserter) {
                         auto prepared = members::Inserter::prepare(conn, now);
                         if (!prepared) return std::unexpected(std::move(prepared.error()));
                         inserter.emplace(std::move(*prepared));
                     }
                     auto id = inserter->insert(cleaned);
                     if (!id) return std::unexpected(std::move(id.error()));
                     Outcome o;
                     o.status = Outcome::Status::created;
                     o.id = *id;
                     return o;
                 });
}

}  // namespace crm::member_import
