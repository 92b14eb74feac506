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
    // As a membership's entries are judged (crm/stored.hpp): a count of 1 to 999, else no limit.
    std::optional<std::int64_t> n;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            n = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        n = it->get<std::int64_t>();
    }
    if (!n) return std::nullopt;
    return stored::number(stored::of("subscriptions", "entries_total"), store::sql::Value(*n));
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
    if (!p.kept.empty()) j["kept"] = J(p.kept);
}
}  // namespace

void to_json(nlohmann::json& j, const Plan& p) {
    write_Plan(j, p);
}
void to_json(nlohmann::ordered_json& j, const Plan& p) {
    write_Plan(j, p);
}

Result<std::string> validate(const PlanInput& in, std::span<const std::string> keep) {
    const auto name = util::unicode::trim(in.name);
    if (name.empty())
        return std::unexpected(CrmError::invalid_input("il nome del piano e' obbligatorio"));
    if (auto r = check_length("name", name, TEXT_MAX); !r) return std::unexpected(r.error());
    // A value the form kept as stored is not judged (its column stays as it is).
    const auto kept = [&](std::string_view field) { return stored::kept(keep, field); };
    if (!kept("priceCents") && in.price_cents < 0)
        return std::unexpected(CrmError::invalid_input("il prezzo non puo' essere negativo"));
    std::int64_t max = 0;
    if (kept("durationUnit"))
        max = std::max(MAX_MONTHS, MAX_DAYS);
    else if (in.duration_unit == "month")
        max = MAX_MONTHS;
    else if (in.duration_unit == "day")
        max = MAX_DAYS;
    else
        return std::unexpected(CrmError::invalid_input("unita' di durata sconosciuta: " +
                                                       util::citazione(in.duration_unit)));
    if (!kept("durationN") && (in.duration_n < 1 || in.duration_n > max))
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
    auto id = lift(query::int_of(st, f));
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = lift(query::text_of(st, f + 1));
    if (!name) return std::unexpected(std::move(name.error()));
    // Each value as the judge of its kind reads it (crm/stored.hpp); what has no meaning reads
    // as missing: a price of 0 ("" is 0), a length of 0 (it cannot be sold until corrected), no
    // rules, an active plan (the column's default).
    const auto price = stored::amount(st.get_value(f + 2)).value_or(0);
    const auto n =
        stored::number(stored::of("plans", "duration_n"), st.get_value(f + 3)).value_or(0);
    auto unit = lift(query::text_of(st, f + 4));
    if (!unit) return std::unexpected(std::move(unit.error()));
    auto rules_text = lift(query::text_of(st, f + 5));
    if (!rules_text) return std::unexpected(std::move(rules_text.error()));
    const bool active = stored::flag(st.get_value(f + 6)).value_or(true);
    // What has no meaning, kept for the form.
    stored::Kept kept;
    stored::keep_if(kept, "priceCents", stored::of("plans", "price_cents"), st.get_value(f + 2));
    stored::keep_if(kept, "durationN", stored::of("plans", "duration_n"), st.get_value(f + 3));
    stored::keep_if(kept, "durationUnit", stored::of("plans", "duration_unit"), Value(*unit));
    stored::keep_if(kept, "active", stored::of("plans", "active"), st.get_value(f + 6));

    // Rules as the judge reads them: a JSON object within the bound of every writer of the core
    // and of the list's reading; any other text reads as none.
    const auto judged =
        stored::judge(stored::of("plans", "rules"), store::sql::Value(std::move(*rules_text)));
    const auto* form = judged ? std::get_if<std::string>(&*judged) : nullptr;
    auto rules = form ? nlohmann::json::parse(*form, nullptr, /*allow_exceptions=*/false)
                      : nlohmann::json::object();
    if (rules.is_discarded()) rules = nlohmann::json::object();
    return Plan{*id,    std::move(*name), price, n, std::move(*unit), std::move(rules),
                active, std::move(kept)};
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

Result<Plan> update(const Connection& conn, std::int64_t id, const PlanInput& input,
                    std::span<const std::string> keep) {
    auto name = validate(input, keep);
    if (!name) return std::unexpected(std::move(name.error()));
    auto stored = get(conn, id);
    if (!stored) return stored;
    // A kept column is not named: the schema's checks look only at the columns a statement sets.
    const auto set = [&](std::string_view field, std::string_view assignment) {
        return stored::kept(keep, field) ? std::string() : std::string(assignment);
    };
    auto upd = query::run(
        conn,
        fmt::format("UPDATE plans SET name = ?1, {}{}{}{}rules = ?6 WHERE id = ?7",
                    set("priceCents", "price_cents = ?2, "), set("durationN", "duration_n = ?3, "),
                    set("durationUnit", "duration_unit = ?4, "), set("active", "active = ?5, ")),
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
