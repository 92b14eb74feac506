#pragma once
// The price list (table `plans`): the plans sold to members as memberships. A plan has a name, a
// price in cents, a duration in days or months, a rules object whose key "entries" (1 to 999)
// makes it entry-limited, and an on-sale flag.
//
// Every operation takes the open connection first and returns its result or a CrmError; writes
// run inside the caller's transaction. Memberships copy what they need of a plan when sold, so
// changing or deleting a plan never alters what was sold.
//
// For other modules: `get(conn, id)` ("crm/plan-not-found" "piano inesistente"), `from_row` with
// COLUMNS, and `Plan::entries()` for the entry count of an entry-limited plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "crm/stored.hpp"
#include "store/sqlite.hpp"

namespace crm::plans {

using store::sql::Connection;
using store::sql::Statement;

inline constexpr std::string_view COLUMNS =
    "id, name, price_cents, duration_n, duration_unit, rules, active";

inline constexpr std::int64_t MAX_MONTHS = 120;
inline constexpr std::int64_t MAX_DAYS = 3660;
inline constexpr std::int64_t MAX_ENTRIES = 999;

// JSON {id, name, priceCents, durationN, durationUnit, rules, active}.
struct Plan {
    std::int64_t id = 0;
    std::string name;
    std::int64_t price_cents = 0;
    std::int64_t duration_n = 0;
    std::string duration_unit;  // "day" or "month"
    nlohmann::json rules = nlohmann::json::object();
    bool active = true;
    // The stored texts of a price, a length, a unit or a switch read as missing for want of a
    // meaning ("kept" in the JSON, when there are any).
    stored::Kept kept;

    // The entry count when rules holds "entries" as a JSON integer; none otherwise (unlimited).
    std::optional<std::int64_t> entries() const;
    bool operator==(const Plan&) const = default;
};
void to_json(nlohmann::json& j, const Plan& p);
void to_json(nlohmann::ordered_json& j, const Plan& p);

// Argument `input` of create and update. Keys not listed are ignored.
struct PlanInput {
    std::string name;
    std::int64_t price_cents = 0;         // priceCents
    std::int64_t duration_n = 0;          // durationN
    std::string duration_unit;            // durationUnit
    bool active = true;                   // default true
    std::optional<std::int64_t> entries;  // null or absent: no entry limit
    static constexpr std::string_view json_name = "PlanInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("name", &PlanInput::name),
                          required("priceCents", &PlanInput::price_cents),
                          required("durationN", &PlanInput::duration_n),
                          required("durationUnit", &PlanInput::duration_unit),
                          defaulted("active", &PlanInput::active),
                          optional("entries", &PlanInput::entries)};
    }
};

// Every plan: on sale first, then by name (ASCII case folded), then id.
Result<std::vector<Plan>> list(const Connection& conn);
// "crm/plan-not-found" "piano inesistente".
Result<Plan> get(const Connection& conn, std::int64_t id);
Result<Plan> create(const Connection& conn, const PlanInput& input);
// Validates first (also for an id that matches no plan), then replaces every column; rules keys
// other than "entries" survive. `keep` ("priceCents", "durationN", "durationUnit", "active"): a
// value the form showed as stored without a meaning and the person left; it is not judged and its
// column stays as stored.
Result<Plan> update(const Connection& conn, std::int64_t id, const PlanInput& input,
                    std::span<const std::string> keep = {});
// Memberships sold from the plan keep their rows and copies and lose the link (plan_id NULL).
Result<void> remove(const Connection& conn, std::int64_t id);

// The trimmed name, or the first failing check ("crm/invalid-input"):
//   "il nome del piano e' obbligatorio", "il prezzo non puo' essere negativo",
//   "unita' di durata sconosciuta: {unit}", "durata fuori dai limiti (1-{max})",
//   "ingressi fuori dai limiti (1-999)".
Result<std::string> validate(const PlanInput& input, std::span<const std::string> keep = {});
// The rules text to store: the members of `existing` when it is an object, with "entries" set to
// `entries` or removed; compact, keys in ascending order.
std::string rules_with(const std::optional<nlohmann::json>& existing,
                       std::optional<std::int64_t> entries);
// The plan in the current row, read from COLUMNS starting at column `first`; rules text that is
// not JSON reads as an empty object.
Result<Plan> from_row(const Statement& st, int first = 0);

}  // namespace crm::plans
