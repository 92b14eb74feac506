#include "crm/plans.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/json_depth.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::plans {

namespace {

using query::lift;
using store::sql::Value;

CrmError plan_not_found() {
    return CrmError("crm/plan-not-found", "piano inesistente");
}

}  // namespace

std::optional<std::int64_t> Plan::entries() const {
    if (!rules.is_object()) return std::nullopt;
    const auto it = rules.find("entries");
    if (it == rules.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

namespace {
template <class J>
void write_Plan(J& j, const Plan& p) {
    j = J{{"id", p.id},
          {"name", p.name},
          {"priceCents", p.price_cents},
          {"durationN", p.duration_n},
          {"durationUnit", p.duration_unit},
          {"rules", p.rules},
          {"active", p.active}};
}
}  // namespace

void to_json(nlohmann::json& j, const Plan& p) {
    write_Plan(j, p);
}
void to_json(nlohmann::ordered_json& j, const Plan& p) {
    write_Plan(j, p);
}

Result<std::string> validate(const PlanInput& in) {
    const auto name = util::unicode::trim(in.name);
    if (name.empty())
        return std::unexpected(CrmError::invalid_input("il nome del piano e' obbligatorio"));
    if (auto r = check_length("name", name, TEXT_MAX); !r) return std::unexpected(r.error());
    if (in.price_cents < 0)
        return std::unexpected(CrmError::invalid_input("il prezzo non puo' essere negativo"));
    std::int64_t max = 0;
    if (in.duration_unit == "month")
        max = MAX_MONTHS;
    else if (in.duration_unit == "day")
        max = MAX_DAYS;
    else
        return std::unexpected(CrmError::invalid_input("unita' di durata sconosciuta: " +
                                                       util::citazione(in.duration_unit)));
    if (in.duration_n < 1 || in.duration_n > max)
        return std::unexpected(
            CrmError::invalid_input(fmt::format("durata fuori dai limiti (1-{})", max)));
    if (in.entries && (*in.entries < 1 || *in.entries > MAX_ENTRIES))
        return std::unexpected(
            CrmError::invalid_input(fmt::format("ingressi fuori dai limiti (1-{})", MAX_ENTRIES)));
    return std::string(name);
}

std::string rules_with(const std::optional<nlohmann::json>& existing,
                       std::optional<std::int64_t> entries) {
    nlohmann::json rules = nlohmann::json::object();
    if (existing && existing->is_object()) rules = *existing;
    if (entries)
        rules["entries"] = *entries;
    else
        rules.erase("entries");
    // nlohmann::json keeps object keys sorted by their bytes; dump() writes no spaces.
    return rules.dump();
}

Result<Plan> from_row(const Statement& st, int f) {
    auto id = lift(st.get_int(f));
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = lift(st.get_text(f + 1));
    if (!name) return std::unexpected(std::move(name.error()));
    // Cents as crm::stored reads them ("" as 0); another text fails as in any integer column.
    Result<std::int64_t> price = lift(st.get_int(f + 2));
    if (const auto a = stored::amount(st.get_value(f + 2))) price = *a;
    if (!price) return std::unexpected(std::move(price.error()));
    auto n = lift(st.get_int(f + 3));
    if (!n) return std::unexpected(std::move(n.error()));
    auto unit = lift(st.get_text(f + 4));
    if (!unit) return std::unexpected(std::move(unit.error()));
    auto rules_text = lift(st.get_text(f + 5));
    if (!rules_text) return std::unexpected(std::move(rules_text.error()));
    auto active = lift(st.get_int(f + 6));
    if (!active) return std::unexpected(std::move(active.error()));

    auto rules = nlohmann::json::parse(*rules_text, nullptr, /*allow_exceptions=*/false);
    // Unreadable rules, or rules nested past the bound of every writer of the core (only a file
    // written by other means holds them), read as none.
    if (rules.is_discarded() || !util::json_depth::within(rules)) rules = nlohmann::json::object();
    return Plan{*id,         std::move(*name), *price, *n, std::move(*unit), std::move(rules),
                *active != 0};
}

Result<std::vector<Plan>> list(const Connection& conn) {
    // What the list carries, whatever the stored texts: the name as its list copy (TEXT_MAX
    // characters, crm/schema.hpp), the rules up to NOTES_MAX characters (the program writes a few
    // bytes there; a longer text reads as no rules, as an unreadable one does).
    static const std::string sql =
        "SELECT id, list_name, price_cents, duration_n, substr(duration_unit, 1, 200), "
        "substr(rules, 1, 10000), active FROM plans ORDER BY active DESC, list_name COLLATE "
        "NOCASE, id";
    static_assert(TEXT_MAX == 200 && NOTES_MAX == 10'000);
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return query::collect(*st, [](const Statement& row) { return from_row(row); });
}

Result<Plan> get(const Connection& conn, std::int64_t id) {
    static const std::string sql = fmt::format("SELECT {} FROM plans WHERE id = ?1", COLUMNS);
    auto st = query::prepare(conn, sql, {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(plan_not_found());
    return from_row(*st);
}

Result<Plan> create(const Connection& conn, const PlanInput& input) {
    auto name = validate(input);
    if (!name) return std::unexpected(std::move(name.error()));
    auto ins =
        query::run(conn,
                   "INSERT INTO plans (name, price_cents, duration_n, duration_unit, "
                   "active, rules) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {Value(std::move(*name)), Value(input.price_cents), Value(input.duration_n),
                    Value(input.duration_unit), Value(std::int64_t{input.active ? 1 : 0}),
                    Value(rules_with(std::nullopt, input.entries))});
    if (!ins) return std::unexpected(std::move(ins.error()));
    return get(conn, conn.last_insert_rowid());
}

Result<Plan> update(const Connection& conn, std::int64_t id, const PlanInput& input) {
    auto name = validate(input);
    if (!name) return std::unexpected(std::move(name.error()));
    auto stored = get(conn, id);
    if (!stored) return stored;
    auto upd =
        query::run(conn,
                   "UPDATE plans SET name = ?1, price_cents = ?2, duration_n = ?3, "
                   "duration_unit = ?4, active = ?5, rules = ?6 WHERE id = ?7",
                   {Value(std::move(*name)), Value(input.price_cents), Value(input.duration_n),
                    Value(input.duration_unit), Value(std::int64_t{input.active ? 1 : 0}),
                    Value(rules_with(stored->rules, input.entries)), Value(id)});
    if (!upd) return std::unexpected(std::move(upd.error()));
    return get(conn, id);
}

Result<void> remove(const Connection& conn, std::int64_t id) {
    if (auto p = get(conn, id); !p) return std::unexpected(std::move(p.error()));
    // Memberships sold from the plan keep their own copy of it; only the link goes.
    if (auto r = query::run(conn, "UPDATE subscriptions SET plan_id = NULL WHERE plan_id = ?1",
                            {Value(id)});
        !r)
        return r;
    return query::run(conn, "DELETE FROM plans WHERE id = ?1", {Value(id)});
}

}  // namespace crm::plans
