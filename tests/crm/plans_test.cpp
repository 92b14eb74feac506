// Price plans through the crm dispatcher on a real database file: validation and its order, the
// rules text, the list order, and deleting a plan that was sold.

#include "crm/plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

// Sends plan commands by name with JSON arguments and compares the answer, the refusal or the rows
// left in the database. Most tests start from one valid set of fields, lay their own changes over
// it and pass the result to create or update. Reading the rules column directly shows the stored
// text apart from the parsed answer, and direct SQL sets up states the commands then have to cope
// with, such as foreign rule keys or sold memberships. The last test needs no database and checks
// how an entry limit is read from a plan's rules.
class PlanTest : public GymDb {
  protected:
    // A key in extra replaces the default of the same name or is added, so a refusal can come only
    // from what the case changed. A null is kept as a null, not taken as a removal: {"entries",
    // nullptr} sends the key.
    static Json input(Json extra = Json::object()) {
        Json in = {
            {"name", "Mensile"}, {"priceCents", 5000}, {"durationN", 1}, {"durationUnit", "month"}};
        for (auto& [k, v] : extra.items()) in[k] = v;
        return in;
    }
    Json create(Json extra = Json::object()) const {
        return ok("crm_plan_create", Json{{"input", input(std::move(extra))}});
    }
    // Returns the column as text, so key order and spacing count here, which a comparison of
    // parsed Json would not notice.
    std::string rules_text(std::int64_t id) const {
        return crm_fixtures::text_of(conn(),
                                     fmt::format("SELECT rules FROM plans WHERE id = {}", id));
    }
};

TEST_F(PlanTest, CreateTrimsTheNameAndDefaultsToOnSaleWithoutRules) {
    // The name ends in a no-break space, so trimming has to reach beyond ASCII blanks. The unknown
    // key must be ignored, not refused.
    const Json p = create({{"name", "  Mensile \u00a0"}, {"unknown", true}});
    // The id is copied from the answer, so its value is left open while an extra or absent key
    // still fails the comparison.
    EXPECT_EQ(p, (Json{{"id", p["id"]},
                       {"name", "Mensile"},
                       {"priceCents", 5000},
                       {"durationN", 1},
                       {"durationUnit", "month"},
                       {"rules", Json::object()},
                       {"active", true}}));
    EXPECT_EQ(rules_text(p["id"]), "{}");
    const Json ten = create({{"entries", 10}, {"active", false}, {"priceCents", 0}});
    EXPECT_EQ(ten["rules"], (Json{{"entries", 10}}));
    EXPECT_EQ(ten["active"], false);
    EXPECT_EQ(rules_text(ten["id"]), R"({"entries":10})");
}

TEST_F(PlanTest, ValidationBoundsAndOrder) {
    struct Case {
        Json extra;
        const char* message;  // nullptr: accepted
    };
    // Cases with two bad fields fix the order of the checks: name, price, unit, duration, entries.
    // For example, price -1 with unit "x" reports the price, and 121 months with 0 entries reports
    // the duration. The unit has to be known before the duration, because 120 is the limit for
    // months and 3660 for days.
    const std::vector<Case> cases = {
        {{{"name", " \t "}}, "il nome del piano e' obbligatorio"},
        {{{"name", ""}, {"priceCents", -1}, {"durationUnit", "x"}},
         "il nome del piano e' obbligatorio"},
        {{{"priceCents", -1}, {"durationUnit", "x"}}, "il prezzo non puo' essere negativo"},
        {{{"durationUnit", "Month"}}, "unita' di durata sconosciuta: Month"},
        {{{"durationUnit", "mese"}, {"durationN", 0}}, "unita' di durata sconosciuta: mese"},
        {{{"durationUnit", " day"}}, "unita' di durata sconosciuta:  day"},
        {{{"durationN", 121}, {"entries", 0}}, "durata fuori dai limiti (1-120)"},
        {{{"durationN", 0}, {"durationUnit", "day"}}, "durata fuori dai limiti (1-3660)"},
        {{{"durationN", 3661}, {"durationUnit", "day"}}, "durata fuori dai limiti (1-3660)"},
        {{{"entries", 0}}, "ingressi fuori dai limiti (1-999)"},
        {{{"entries", 1000}}, "ingressi fuori dai limiti (1-999)"},
        {{{"entries", -5}}, "ingressi fuori dai limiti (1-999)"},
        {{{"durationN", 120}}, nullptr},
        {{{"durationN", 3660}, {"durationUnit", "day"}}, nullptr},
        {{{"entries", 1}}, nullptr},
        {{{"entries", 999}}, nullptr},
        {{{"entries", nullptr}, {"priceCents", 0}}, nullptr},
    };
    for (const auto& c : cases) {
        const Json args = {{"input", input(c.extra)}};
        if (c.message)
            refused("crm_plan_create", args, "plans", "crm/invalid-input", c.message);
        else
            ok("crm_plan_create", args);
    }
    // Kinds are the reader's business.
    const std::pair<const char*, const char*> kinds[] = {
        {R"({"priceCents":"5"})", "invalid type: string \"5\", expected i64"},
        {R"({"active":null})", "invalid type: unit value, expected a boolean"},
        {R"({"durationN":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"entries":"3"})", "invalid type: string \"3\", expected i64"},
    };
    // Each text holds a single field of the wrong kind over an otherwise valid input. A null is
    // refused for active, although entries accepts it.
    for (const auto& [bad, message] : kinds)
        refused("crm_plan_create", Json{{"input", input(Json::parse(bad))}}, "plans",
                "crm/invalid-input", std::string("argomenti non validi: ") + message);
}

TEST_F(PlanTest, UpdateKeepsOtherRuleKeysAndValidatesBeforeLookingTheIdUp) {
    const auto id = create({{"entries", 10}})["id"].get<std::int64_t>();
    crm_fixtures::exec(conn(), R"(UPDATE plans SET rules = '{"x":1,"entries":10}')");
    // A null entries removes that key alone; the foreign "x" has to survive the update.
    const Json upd = {{"id", id}, {"input", input({{"entries", nullptr}, {"name", " Nuovo "}})}};
    const Json p = ok("crm_plan_update", upd);
    EXPECT_EQ(rules_text(id), R"({"x":1})");
    EXPECT_EQ(p["rules"], (Json{{"x", 1}}));
    EXPECT_EQ(p["name"], "Nuovo");
    ok("crm_plan_update", Json{{"id", id}, {"input", input({{"entries", 12}})}});
    // The keys are stored in alphabetical order, so entries comes before x although it was added
    // later.
    EXPECT_EQ(rules_text(id), R"({"entries":12,"x":1})");

    // Rules text that is not JSON, or JSON but no object, reads as it can and is rewritten.
    crm_fixtures::exec(conn(), "UPDATE plans SET rules = 'not json'");
    EXPECT_EQ(ok("crm_plan_list", Json::object())[0]["rules"], Json::object());
    ok("crm_plan_update", Json{{"id", id}, {"input", input()}});
    EXPECT_EQ(rules_text(id), "{}");
    crm_fixtures::exec(conn(), "UPDATE plans SET rules = '[1,2]'");
    EXPECT_EQ(ok("crm_plan_list", Json::object())[0]["rules"], Json::object());
    ok("crm_plan_update", Json{{"id", id}, {"input", input({{"entries", 3}})}});
    EXPECT_EQ(rules_text(id), R"({"entries":3})");

    // No plan has id 999, yet the blank name is what gets reported; with a valid input the same id
    // reaches the lookup.
    refused("crm_plan_update", Json{{"id", 999}, {"input", input({{"name", " "}})}}, "plans",
            "crm/invalid-input", "il nome del piano e' obbligatorio");
    refused("crm_plan_update", Json{{"id", 999}, {"input", input()}}, "plans", "crm/plan-not-found",
            "piano inesistente");
    refused("crm_plan_delete", Json{{"id", 999}}, "plans", "crm/plan-not-found",
            "piano inesistente");
}

TEST_F(PlanTest, ListOrderAndIgnoredArguments) {
    create({{"name", "zeta"}});
    create({{"name", "Beta"}, {"active", false}});
    create({{"name", "ALFA"}});
    create({{"name", "alfa"}});
    create({{"name", "Gamma"}});
    std::vector<std::string> names;
    for (const char* args : {"{}", R"({"x":1})", "[]", "null"}) {
        auto r = call("crm_plan_list", Json::parse(args));
        ASSERT_TRUE(r) << args;
        names.clear();
        for (const auto& p : *r) names.push_back(p["name"]);
        // Plans on sale come first, so the inactive Beta is last. Names compare without regard to
        // case: by bytes, Gamma would come before alfa.
        EXPECT_EQ(names, (std::vector<std::string>{"ALFA", "alfa", "Gamma", "zeta", "Beta"}));
    }
    crm_fixtures::exec(conn(), "DELETE FROM plans");
    EXPECT_EQ(ok("crm_plan_list", Json::object()), Json::array());
}

TEST_F(PlanTest, DeletingASoldPlanKeepsTheMembershipsWithoutTheLink) {
    const auto plan = create({{"name", "Annuale"}, {"priceCents", 40000}, {"durationN", 12}})["id"]
                          .get<std::int64_t>();
    const auto other = create({{"name", "Altro"}})["id"].get<std::int64_t>();
    const auto m = member("Anna", "Bianchi");
    // The memberships carry their own copy of the plan's name, price and duration, which is what
    // must remain after the deletion. The third one belongs to the other plan and must keep its
    // link.
    crm_fixtures::exec(conn(), fmt::format(R"(
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, created_at) VALUES
  ({0}, {1}, 'Annuale', 40000, 12, 'month', '2025-01-01', '2025-12-31', '2025-01-01T08:00:00Z'),
  ({0}, {1}, 'Annuale', 40000, 12, 'month', '2026-01-01', '2026-12-31', '2025-01-01T08:00:00Z'),
  ({0}, {2}, 'Altro', 5000, 1, 'month', '2025-01-01', '2025-01-31', '2025-01-01T08:00:00Z'))",
                                           m, plan, other));
    EXPECT_TRUE(ok("crm_plan_delete", Json{{"id", plan}}).is_null());
    EXPECT_EQ(count("plans"), 1);
    EXPECT_EQ(
        crm_fixtures::dump(conn(),
                           "SELECT plan_id, plan_name, price_cents, duration_n FROM "
                           "subscriptions ORDER BY id"),
        (std::vector<std::string>{"\xe2\x88\x85|Annuale|40000|12", "\xe2\x88\x85|Annuale|40000|12",
                                  std::to_string(other) + "|Altro|5000|1"}));
}

TEST(PlanEntries, OnlyAJsonIntegerLimitsEntries) {
    crm::plans::Plan p;
    EXPECT_EQ(p.entries(), std::nullopt);
    p.rules = Json::parse(R"({"entries":10})");
    EXPECT_EQ(p.entries(), 10);
    // None of these may throw or be converted: a numeric string, a fraction, rules that are no
    // object, and 18446744073709551615, which is too large for a signed 64-bit integer.
    for (const char* r : {R"({"entries":"10"})", R"({"entries":1.5})", "[10]", "null",
                          R"({"entries":18446744073709551615})"}) {
        p.rules = Json::parse(r);
        EXPECT_EQ(p.entries(), std::nullopt) << r;
    }
}

}  // namespace
