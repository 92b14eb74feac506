// Membership sub-commands through the crm dispatcher on a real database file: sale, renewal,
// suspension, resumption, cancellation and deletion, their refusals and their order, the
// enrollment fee, entry-limited passes counted from visits, and what each leaves stored.

#include "crm/subscriptions.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "members_fixture.hpp"

namespace {

using crm::Date;
using members_fixture::GymDb;
using members_fixture::Json;

// Throws on unreadable text, so a mistyped date in a test stops that test at once instead of an
// empty result being dereferenced.
Date D(std::string_view text) {
    auto d = Date::parse(text);
    if (!d) throw std::invalid_argument(std::string(text));
    return *d;
}

// Helpers for the success path send the command through ok() and return its answer. Refusals are
// checked with refused(), which takes the arguments as plain Json, so that a test can send bad
// ones. The helpers default today to 2024-01-01 or fix it there; a status in an answer is the one
// on that day, not the real date.
class SubscriptionTest : public GymDb {
  protected:
    // The base set-up has to come first, since adding a member and a plan already goes to the
    // database.
    void SetUp() override {
        GymDb::SetUp();
        anna_ = member("Anna", "Rossi");
        monthly_ = plan({});
    }

    // A plan on sale: one month by default.
    std::int64_t plan(Json extra) const {
        // Overrides replace the defaults key by key. A plan given only durationN 30 and
        // durationUnit "day" keeps the name Mensile and the price 5000, and plan({}) keeps all
        // four defaults.
        Json in = {
            {"name", "Mensile"}, {"priceCents", 5000}, {"durationN", 1}, {"durationUnit", "month"}};
        for (auto& [k, v] : extra.items()) in[k] = v;
        return ok("crm_plan_create", Json{{"input", in}})["id"].get<std::int64_t>();
    }
    // Builds the arguments without sending them, so that refusal tests can share the shape. The
    // extra keys go inside "input", beside startDate, and not next to "today".
    static Json sell_args(std::int64_t member, std::int64_t plan, std::string_view start,
                          std::string_view today, Json extra = Json::object()) {
        Json in = {{"memberId", member}, {"planId", plan}, {"startDate", start}};
        for (auto& [k, v] : extra.items()) in[k] = v;
        return Json{{"input", in}, {"today", today}};
    }
    // The start date is independent of today, so a test can sell a membership that is future,
    // running or already over.
    Json sell(std::int64_t member, std::int64_t plan, std::string_view start,
              std::string_view today = "2024-01-01", Json extra = Json::object()) const {
        return ok("crm_subscription_sell", sell_args(member, plan, start, today, extra));
    }
    // Sends no planId, so the renewal takes the plan of the membership it renews. Tests that
    // change plan, or expect a refusal, build their own arguments.
    Json renew(std::int64_t id, std::string_view mode, std::string_view today) const {
        return ok("crm_subscription_renew", Json{{"id", id}, {"mode", mode}, {"today", today}});
    }
    // The reason is sent even when empty. From is the first suspended day and may lie after today,
    // as several tests rely on.
    Json suspend(std::int64_t id, std::string_view from, std::string_view today = "2024-01-01",
                 std::string_view reason = "") const {
        return ok("crm_subscription_suspend",
                  Json{{"id", id}, {"fromDate", from}, {"reason", reason}, {"today", today}});
    }
    // The date given is the last suspended day, not the day of return: a suspension from the 10th
    // resumed with the 19th covers ten days.
    Json resume(std::int64_t id, std::string_view to, std::string_view today = "2024-01-01") const {
        return ok("crm_subscription_resume", Json{{"id", id}, {"toDate", to}, {"today", today}});
    }
    // Here the extra keys sit at the top level, since this command has no "input" object. Today
    // stays at 2024-01-01 whatever the cancellation day, so the returned status may still read
    // "future" or "active"; view() shows the status on a later day.
    Json cancel(std::int64_t id, std::string_view on, Json extra = Json::object()) const {
        Json a = {{"id", id}, {"cancelledOn", on}, {"today", "2024-01-01"}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return ok("crm_subscription_cancel", a);
    }
    // The membership as the sub-commands would answer it on `day`.
    Json view(std::int64_t id, std::string_view day) const {
        // Asks the library directly rather than the dispatcher, so one stored membership can be
        // looked at on different days without changing it. A failure is recorded and a null Json
        // returned, because ASSERT cannot be used in a function that returns a value.
        auto v = crm::subscriptions::view_of(conn(), id, D(day));
        EXPECT_TRUE(v) << (v ? "" : v.error().message);
        return v ? Json(*v) : Json();
    }
    // A passage registered straight into the visits table.
    void visit(std::int64_t member, std::string_view at, std::string_view direction = "in") const {
        // Writing the row directly lets a test choose any moment and direction, including entries
        // before a membership starts.
        crm_fixtures::must(
            conn().run("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                       "VALUES (?1, ?2, ?3, 'reception', ?4)",
                       {store::sql::Value(member), store::sql::Value(std::string(at)),
                        store::sql::Value(std::string(direction)),
                        store::sql::Value(std::string(members_fixture::NOW))}));
    }
    std::string cell(std::string_view sql) const {
        auto rows = crm_fixtures::dump(conn(), sql);
        return rows.empty() ? "<none>" : rows.front();
    }
    static std::int64_t id_of(const Json& v) { return v["id"].get<std::int64_t>(); }

    // Both are set again by SetUp for each test, so a test may archive, sell to or change them
    // without affecting another.
    std::int64_t anna_ = 0;
    std::int64_t monthly_ = 0;
};

// The plan's five properties are copied into the membership at the sale. The test first pins the
// full answer, then changes and deletes the plan to show which fields come from the copy.
TEST_F(SubscriptionTest, SaleAnswersTheWholeViewAndStoresACopyOfThePlan) {
    const std::int64_t ten = plan({{"name", "Dieci ingressi"},
                                   {"priceCents", 9000},
                                   {"durationN", 30},
                                   {"durationUnit", "day"},
                                   {"entries", 10}});
    // The unknown key is ignored: the sale succeeds, and the comparison of the whole object shows
    // that it is not echoed back.
    const Json v = sell(anna_, ten, "2024-01-01", "2024-01-10", {{"unknown", 1}});
    // The id is taken from the answer because the database assigns it. Both ends of the period
    // count, so 30 days from 2024-01-01 end on 2024-01-30, not on the 31st. The fee is 0 as no
    // enrollment fee has been set in this test.
    EXPECT_EQ(v,
              (Json{{"id", v["id"]},
                    {"memberId", anna_},
                    {"planId", ten},
                    {"planName", "Dieci ingressi"},
                    {"priceCents", 9000},
                    {"durationN", 30},
                    {"durationUnit", "day"},
                    {"startDate", "2024-01-01"},
                    {"endDate", "2024-01-30"},
                    {"effectiveEnd", "2024-01-30"},
                    {"status", "active"},
                    {"renewalOf", nullptr},
                    {"renewedBy", nullptr},
                    {"followedBy", nullptr},
                    {"enrollmentFeeCents", 0},
                    {"cancelledOn", nullptr},
                    {"cancelReason", nullptr},
                    {"refundCents", nullptr},
                    {"suspensions", Json::array()},
                    {"createdAt", members_fixture::NOW},
                    {"entries",
                     {{"total", 10}, {"used", 0}, {"remaining", 10}, {"exhaustedOn", nullptr}}}}));
    // A field added to the view has to be added to the object above and to this count.
    EXPECT_EQ(v.size(), 21u);
    // Later changes to the plan, or its deletion, leave the sale alone.
    ok("crm_plan_update",
       Json{{"id", ten},
            {"input",
             {{"name", "Altro"}, {"priceCents", 1}, {"durationN", 2}, {"durationUnit", "month"}}}});
    // The update comes before the deletion so that two different things are tried: a name read
    // through the plan would show "Altro", and one looked up after the deletion would be missing.
    ok("crm_plan_delete", Json{{"id", ten}});
    const Json after = view(id_of(v), "2024-01-10");
    // The link to the plan is the one thing lost. Name and entry total still hold the values of
    // the day of sale.
    EXPECT_EQ(after["planId"], nullptr);
    EXPECT_EQ(after["planName"], "Dieci ingressi");
    EXPECT_EQ(after["entries"]["total"], 10);
}

TEST_F(SubscriptionTest, PeriodEndsAndStatusAroundThem) {
    const std::int64_t days30 = plan({{"durationN", 30}, {"durationUnit", "day"}});
    struct Case {
        std::int64_t plan;
        const char* start;
        const char* end;
    };
    // A month runs to the day before the same day of the next month, so 2023-01-28 ends on 02-27.
    // When the next month has no such day, the period ends on its last day: 01-31 gives 02-29 in
    // 2024 and 02-28 in 2023, with no further day taken off.
    const std::vector<Case> cases = {{days30, "2024-01-01", "2024-01-30"},
                                     {monthly_, "2024-01-31", "2024-02-29"},
                                     {monthly_, "2023-01-31", "2023-02-28"},
                                     {monthly_, "2023-01-28", "2023-02-27"}};
    for (const auto& c : cases) {
        // A new member for each case, since these periods overlap and would be refused on a single
        // one.
        const std::int64_t m = member("Socio", c.start);
        // Sold with a today years before each start, so the answer has to be "future".
        const Json v = sell(m, c.plan, c.start, "2020-01-01");
        EXPECT_EQ(v["endDate"], c.end) << c.start;
        EXPECT_EQ(v["status"], "future") << c.start;
        const Date end = D(c.end);
        // These three checks sit on the edges of the period. For the second case, 2024-02-29 is
        // still active, 2024-03-01 is expired and 2024-01-30 is still future: first and last day
        // both belong to the membership.
        EXPECT_EQ(view(id_of(v), c.end)["status"], "active") << c.start;
        EXPECT_EQ(view(id_of(v), (end + 1).to_string())["status"], "expired") << c.start;
        EXPECT_EQ(view(id_of(v), (D(c.start) - 1).to_string())["status"], "future") << c.start;
    }
    // A sale in the past answers its status on today.
    EXPECT_EQ(sell(member("Past", "Sale"), monthly_, "2023-01-01", "2024-01-01")["status"],
              "expired");
}

// Most rows carry more than one fault, and the code returned shows which check comes first. The
// first row has an unknown member, an unknown plan and a bad start date, yet reports the member.
// Moving a check in the sale can therefore break a row even when the check itself still works.
TEST_F(SubscriptionTest, SaleRefusalsInOrder) {
    const std::int64_t archived = member("Arch", "Iviato");
    ok("crm_member_archive", Json{{"id", archived}});
    const std::int64_t off = plan({{"active", false}});
    // Created with a valid unit, because the plan command has to accept it; the unit is then
    // changed in the table.
    const std::int64_t weird = plan({});
    // A unit the plan checks would refuse, as an older or imported row might hold.
    crm_fixtures::exec(conn(), "PRAGMA ignore_check_constraints = ON");
    // The constraint check is lifted for this update alone and restored right after, so the rest
    // of the test runs with the usual constraints.
    crm_fixtures::exec(conn(),
                       fmt::format("UPDATE plans SET duration_unit = 'week' WHERE id = {}", weird));
    crm_fixtures::exec(conn(), "PRAGMA ignore_check_constraints = OFF");
    struct Case {
        Json args;
        const char* code;
        const char* message;
    };
    // Read from the top, the order is member, archived, plan, on sale, start date, duration unit,
    // end of the period, fee. The negative fee in the date and unit rows shows that the fee is
    // looked at after both. One month from 9999-12-15 would end in the year 10000, beyond the last
    // day allowed.
    const std::vector<Case> cases = {
        {sell_args(999, 999, "x", "2024-01-01"), "crm/member-not-found", "iscritto inesistente"},
        {sell_args(archived, 999, "x", "2024-01-01"), "crm/member-archived",
         "l'iscritto e' archiviato"},
        {sell_args(anna_, 999, "x", "2024-01-01"), "crm/plan-not-found", "piano inesistente"},
        {sell_args(anna_, off, "x", "2024-01-01"), "crm/plan-inactive",
         "il piano non e' piu' in vendita"},
        {sell_args(anna_, monthly_, "2024-1-01", "2024-01-01", {{"enrollmentFeeCents", -1}}),
         "crm/invalid-date", "data non valida in startDate: \u00ab2024-1-01\u00bb"},
        {sell_args(anna_, weird, "2024-01-01", "2024-01-01", {{"enrollmentFeeCents", -1}}),
         "crm/invalid-input", "unita' di durata sconosciuta: week"},
        {sell_args(anna_, monthly_, "9999-12-15", "2024-01-01"), "crm/invalid-input",
         "il periodo andrebbe oltre il 9999-12-31"},
        {sell_args(anna_, monthly_, "2024-01-01", "2024-01-01", {{"enrollmentFeeCents", -1}}),
         "crm/invalid-input", "la quota d'iscrizione non puo' essere negativa"},
        {sell_args(anna_, monthly_, "2024-01-01", "x"), "crm/invalid-date",
         "data non valida in today: \u00abx\u00bb"},
        {Json{{"input", {{"memberId", anna_}, {"planId", monthly_}}}, {"today", "2024-01-01"}},
         "crm/invalid-input", "argomenti non validi: missing field `startDate`"},
    };
    for (const auto& c : cases)
        refused("crm_subscription_sell", c.args, "subscriptions", c.code, c.message);
}

TEST_F(SubscriptionTest, EnrollmentFeeOnlyOnTheFirstSale) {
    // The stored setting supplies the fee when the sale does not give one.
    ok("crm_settings_set", Json{{"settings", {{"enrollmentFeeCents", 2500}}}});
    const std::int64_t bruno = member("Bruno", "Bianchi");
    const std::int64_t carla = member("Carla", "Verdi");
    EXPECT_EQ(sell(anna_, monthly_, "2024-01-01")["enrollmentFeeCents"], 2500);
    // An explicit 0 waives the fee: it is a value of its own and does not fall back to the
    // setting. A null, as for the next member, counts as not given and brings the 2500 back.
    EXPECT_EQ(sell(bruno, monthly_, "2024-01-01", "2024-01-01",
                   {{"enrollmentFeeCents", 0}})["enrollmentFeeCents"],
              0);
    EXPECT_EQ(sell(carla, monthly_, "2024-01-01", "2024-01-01",
                   {{"enrollmentFeeCents", nullptr}})["enrollmentFeeCents"],
              2500);
    const std::int64_t dario = member("Dario", "Neri");
    // The refusal leaves this member without a membership, so the sale further down is still the
    // first one.
    refused("crm_subscription_sell",
            sell_args(dario, monthly_, "2024-01-01", "2024-01-01", {{"enrollmentFeeCents", -1}}),
            "subscriptions", "crm/invalid-input", "la quota d'iscrizione non puo' essere negativa");
    // Later sales carry none, whatever the input says, also after a cancelled first one.
    EXPECT_EQ(sell(anna_, monthly_, "2024-02-01", "2024-01-01",
                   {{"enrollmentFeeCents", -1}})["enrollmentFeeCents"],
              0);
    // Cancelled on its own first day, this membership is void, yet it still counts as the first
    // sale: the 700 asked for next is ignored.
    const std::int64_t first = id_of(sell(dario, monthly_, "2024-01-01"));
    cancel(first, "2024-01-01");
    EXPECT_EQ(sell(dario, monthly_, "2024-03-01", "2024-01-01",
                   {{"enrollmentFeeCents", 700}})["enrollmentFeeCents"],
              0);
}

// Sold from 2024-03-01, the membership ends on 03-31. The suspension from the 10th to the 19th
// adds ten days, which moves the effective end to 04-10, so the renewal starts on 04-11 and its
// month ends on 05-10. A renewal counted from the stored end date would start ten days too early.
TEST_F(SubscriptionTest, RenewalFromTheEndAfterASuspension) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-03-01", "2024-03-01"));
    suspend(s, "2024-03-10", "2024-03-10");
    resume(s, "2024-03-19", "2024-03-20");
    const Json r = renew(s, "fromEnd", "2024-03-20");
    EXPECT_EQ(r["startDate"], "2024-04-11");
    EXPECT_EQ(r["endDate"], "2024-05-10");
    EXPECT_EQ(r["enrollmentFeeCents"], 0);
    EXPECT_EQ(r["renewalOf"], s);
    EXPECT_EQ(r["status"], "future");
    // For a renewal both links point to the same membership. They differ for a plain later sale,
    // which sets only followedBy.
    EXPECT_EQ(view(s, "2024-03-20")["renewedBy"], r["id"]);
    EXPECT_EQ(view(s, "2024-03-20")["followedBy"], r["id"]);

    // A membership has at most one live renewal. The second attempt uses the same arguments as the
    // first, so the existing renewal is the only thing that changed.
    refused("crm_subscription_renew", Json{{"id", s}, {"mode", "fromEnd"}, {"today", "2024-03-20"}},
            "subscriptions", "crm/subscription-already-renewed",
            "l'abbonamento e' gia' stato rinnovato");
}

// Each membership below is prepared so that one check stops it. As with the sale, the wrongly
// spelled mode in the first rows shows that the mode is read after the checks on membership,
// member and plan.
TEST_F(SubscriptionTest, RenewalRefusalsInOrder) {
    const std::int64_t archived = member("Arch", "Iviato");
    // Sold before the member is archived, because a sale to an archived member is refused.
    const std::int64_t a_sub = id_of(sell(archived, monthly_, "2024-01-01"));
    ok("crm_member_archive", Json{{"id", archived}});
    const std::int64_t running = id_of(sell(anna_, monthly_, "2024-01-01"));
    const std::int64_t bruno = member("Bruno", "Bianchi");
    const std::int64_t suspended = id_of(sell(bruno, monthly_, "2024-01-01"));
    suspend(suspended, "2024-01-05");
    const std::int64_t carla = member("Carla", "Verdi");
    const std::int64_t cancelled = id_of(sell(carla, monthly_, "2024-01-01"));
    cancel(cancelled, "2024-01-10");
    const std::int64_t dario = member("Dario", "Neri");
    // It gets a plan of its own, and the direct update then leaves the membership with no plan, as
    // deleting the plan would.
    const std::int64_t orphan = id_of(sell(dario, plan({{"name", "Via"}}), "2024-01-01"));
    crm_fixtures::exec(
        conn(), fmt::format("UPDATE subscriptions SET plan_id = NULL WHERE id = {}", orphan));
    const std::int64_t off = plan({{"active", false}});

    struct Case {
        Json args;
        const char* code;
        const char* message;
    };
    // A plan left out is sent as null, which means the membership's own plan. On 2024-01-20 the
    // January memberships are still within their period, which the last row needs.
    const auto args = [](std::int64_t id, const char* mode, Json plan = nullptr) {
        return Json{{"id", id}, {"mode", mode}, {"planId", plan}, {"today", "2024-01-20"}};
    };
    // The bad mode "FromEnd" loses to seven other outcomes and is reported only once member and
    // plan are in order. With a valid mode the same running membership reaches the last check:
    // starting today would overlap its own remaining days.
    const std::vector<Case> cases = {
        {args(999, "FromEnd"), "crm/subscription-not-found", "abbonamento inesistente"},
        {args(cancelled, "FromEnd"), "crm/subscription-cancelled", "l'abbonamento e' disdetto"},
        {args(suspended, "FromEnd"), "crm/suspension-open",
         "c'e' una sospensione aperta: va chiusa prima del rinnovo"},
        {args(a_sub, "FromEnd"), "crm/member-archived", "l'iscritto e' archiviato"},
        {args(orphan, "FromEnd"), "crm/plan-not-found", "piano inesistente"},
        {args(running, "FromEnd", 999), "crm/plan-not-found", "piano inesistente"},
        {args(running, "FromEnd", off), "crm/plan-inactive", "il piano non e' piu' in vendita"},
        {args(running, "FromEnd"), "crm/invalid-input",
         "modalita' di rinnovo sconosciuta: FromEnd"},
        {args(running, "fromToday"), "crm/subscription-overlap",
         "l'abbonamento non e' ancora scaduto: va rinnovato dalla scadenza"},
    };
    for (const auto& c : cases)
        refused("crm_subscription_renew", c.args, "subscriptions", c.code, c.message);

    // A future membership cannot be renewed from today either; a deleted plan needs a planId.
    const std::int64_t future = id_of(sell(anna_, monthly_, "2024-06-01"));
    refused("crm_subscription_renew", args(future, "fromToday"), "subscriptions",
            "crm/subscription-overlap",
            "l'abbonamento non e' ancora scaduto: va rinnovato dalla scadenza");
    // Giving a plan repairs the case refused above for the same membership. The renewal starts on
    // 2024-02-01, the day after the old one ends on 01-31.
    const Json changed = ok("crm_subscription_renew", args(orphan, "fromEnd", monthly_));
    EXPECT_EQ(changed["planId"], monthly_);
    EXPECT_EQ(changed["startDate"], "2024-02-01");
}

// The old membership ended on 2024-01-31, so a renewal from today leaves a gap up to 03-05 instead
// of filling it. Sixty days from there are 27 in March, 30 in April and 3 in May, hence
// 2024-05-03.
TEST_F(SubscriptionTest, RenewalFromTodayAndThePlanItCopies) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    const std::int64_t ten =
        plan({{"name", "Dieci"}, {"durationN", 60}, {"durationUnit", "day"}, {"entries", 10}});
    const Json r =
        ok("crm_subscription_renew",
           Json{{"id", s}, {"mode", "fromToday"}, {"planId", ten}, {"today", "2024-03-05"}});
    EXPECT_EQ(r["startDate"], "2024-03-05");
    EXPECT_EQ(r["endDate"], "2024-05-03");
    EXPECT_EQ(r["planName"], "Dieci");
    EXPECT_EQ(r["entries"]["total"], 10);
    // Read from the table to show that the new plan's entries, the zero fee and the link to the
    // old membership are stored and not only answered.
    EXPECT_EQ(cell(fmt::format("SELECT entries_total, enrollment_fee_cents, renewal_of FROM "
                               "subscriptions WHERE id = {}",
                               id_of(r))),
              fmt::format("10|0|{}", s));
}

// Ten entries, the 10th on X = 2024-01-15.
TEST_F(SubscriptionTest, EntryPassExhaustsOnTheTenthEntry) {
    // Ninety days, so the dates alone would keep the pass running to 2024-03-30. Everything that
    // ends it earlier in this test comes from the entries.
    const std::int64_t ten = plan({{"durationN", 90}, {"durationUnit", "day"}, {"entries", 10}});
    const std::int64_t s = id_of(sell(anna_, ten, "2024-01-01"));
    visit(anna_, "2023-12-31T09:00:00");  // before the start
    // Eight entries, from the 2nd to the 9th. The passage out is not counted, so the two on the
    // 15th are the ninth and the tenth.
    for (int d = 2; d <= 9; ++d) visit(anna_, fmt::format("2024-01-{:02}T09:00:00", d));
    visit(anna_, "2024-01-09T11:00:00", "out");
    visit(anna_, "2024-01-15T09:00:00");
    visit(anna_, "2024-01-15T18:00:00");

    // The used count takes in visits dated after the day asked about, so it is already 10 on the
    // 14th. Status and exhaustedOn do follow the day: until the 15th comes, the pass is active and
    // has no exhaustion date.
    const Json before = view(s, "2024-01-14");
    EXPECT_EQ(before["status"], "active");
    EXPECT_EQ(before["entries"],
              (Json{{"total", 10}, {"used", 10}, {"remaining", 0}, {"exhaustedOn", nullptr}}));
    // The pass counts as exhausted from the very day of the tenth entry, not from the day after.
    const Json on = view(s, "2024-01-15");
    EXPECT_EQ(on["status"], "exhausted");
    EXPECT_EQ(on["entries"],
              (Json{{"total", 10}, {"used", 10}, {"remaining", 0}, {"exhaustedOn", "2024-01-15"}}));
    // An entry beyond the total is still counted, giving 11 of 10, but remaining stops at 0 and
    // does not go negative.
    visit(anna_, "2024-01-20T09:00:00");
    EXPECT_EQ(view(s, "2024-01-20")["entries"]["used"], 11);
    EXPECT_EQ(view(s, "2024-01-20")["entries"]["remaining"], 0);

    // An exhausted pass occupies its days only up to the last valid entry. The refusal names
    // 2024-01-15 as its end, not 03-30, and that day still belongs to the pass, so the next sale
    // can start on the 16th.
    refused("crm_subscription_sell", sell_args(anna_, monthly_, "2024-01-15", "2024-01-20"),
            "subscriptions", "crm/subscription-overlap",
            fmt::format("si sovrappone all'abbonamento {} (2024-01-01 - 2024-01-15)", s));
    const Json next = sell(anna_, monthly_, "2024-01-16", "2024-01-20");
    EXPECT_EQ(next["status"], "active");
    // Visits from the first day of the next membership on are not counted.
    EXPECT_EQ(view(s, "2024-01-20")["entries"]["used"], 10);
    // The entry of the 20th now falls after the new membership's start on the 16th, which is why
    // the count went from 11 back to 10. The link is set although the new one is a plain sale.
    EXPECT_EQ(view(s, "2024-01-20")["followedBy"], next["id"]);
}

TEST_F(SubscriptionTest, ExhaustedPassRenewedFromToday) {
    // With three entries the pass is exhausted on 2024-01-10, the day of the third visit, well
    // before its 90 days are over.
    const std::int64_t three = plan({{"durationN", 90}, {"durationUnit", "day"}, {"entries", 3}});
    const std::int64_t s = id_of(sell(anna_, three, "2024-01-01"));
    for (const char* at : {"2024-01-02T09:00:00", "2024-01-05T09:00:00", "2024-01-10T09:00:00"})
        visit(anna_, at);
    // Last entry today: from tomorrow. Three days ago: from today.
    const auto renewed_from = [&](const char* today) {
        // The renewal is undone so that the second call finds the membership not yet renewed;
        // otherwise it would be refused. ROLLBACK TO leaves the savepoint open, which is why
        // RELEASE follows.
        crm_fixtures::exec(conn(), "SAVEPOINT r");
        const Json r = renew(s, "fromToday", today);
        crm_fixtures::exec(conn(), "ROLLBACK TO r; RELEASE r");
        return r["startDate"];
    };
    // The day of the last entry is still taken by the old pass, so a renewal made that same day
    // starts on the 11th. By the 13th nothing is in the way and it starts on the day itself.
    EXPECT_EQ(renewed_from("2024-01-10"), "2024-01-11");
    EXPECT_EQ(renewed_from("2024-01-13"), "2024-01-13");
    // Exhausted memberships can still be suspended.
    EXPECT_EQ(suspend(s, "2024-01-20", "2024-01-20")["status"], "suspended");
}

TEST_F(SubscriptionTest, AVoidedRenewalFreesTheMembershipAgain) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    // Starts on 2024-02-01, since the January membership has no suspension to move its end.
    const Json r = renew(s, "fromEnd", "2024-01-10");
    // Its live renewal blocks suspension and cancellation.
    refused("crm_subscription_suspend", Json{{"id", s}, {"fromDate", "x"}, {"today", "2024-01-10"}},
            "subscription_suspensions", "crm/subscription-has-renewal",
            "l'abbonamento ha un rinnovo: va disdetto prima il rinnovo");
    // The unreadable date "x", here and in the suspension above, shows that the renewal is checked
    // before the date is read.
    refused("crm_subscription_cancel",
            Json{{"id", s}, {"cancelledOn", "x"}, {"today", "2024-01-10"}}, "subscriptions",
            "crm/subscription-has-renewal",
            "l'abbonamento ha un rinnovo: va disdetto prima il rinnovo");
    // Cancelling on the first day makes the renewal void. The answer still says "future", as the
    // helper's today is 2024-01-01 and the cancellation only takes effect on 2024-02-01, when the
    // status turns to "cancelled".
    const Json voided = cancel(id_of(r), r["startDate"].get<std::string>());
    EXPECT_EQ(voided["status"], "future");
    EXPECT_EQ(view(id_of(r), "2024-02-01")["status"], "cancelled");
    // A void renewal no longer counts in either link, which is what lets the membership be renewed
    // a second time.
    EXPECT_EQ(view(s, "2024-01-10")["renewedBy"], nullptr);
    EXPECT_EQ(view(s, "2024-01-10")["followedBy"], nullptr);
    // The second renewal takes the same start as the voided one, whose days are free again, and
    // the link now names the new id.
    const Json again = renew(s, "fromEnd", "2024-01-10");
    EXPECT_EQ(again["startDate"], "2024-02-01");
    EXPECT_EQ(view(s, "2024-01-10")["renewedBy"], again["id"]);
}

TEST_F(SubscriptionTest, SuspensionRules) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    const auto args = [&](const char* from) {
        return Json{{"id", s}, {"fromDate", from}, {"today", "2024-01-01"}};
    };
    // The two refused days lie right outside the period, the day before its start and the day
    // after its end on 2024-01-31.
    refused("crm_subscription_suspend", args("2023-12-31"), "subscription_suspensions",
            "crm/subscription-not-active", "l'abbonamento non e' attivo il 2023-12-31");
    refused("crm_subscription_suspend", args("2024-02-01"), "subscription_suspensions",
            "crm/subscription-not-active", "l'abbonamento non e' attivo il 2024-02-01");
    refused("crm_subscription_suspend", args("2024-01-32"), "subscription_suspensions",
            "crm/invalid-date", "data non valida in fromDate: \u00ab2024-01-32\u00bb");

    // The reason is made only of blanks, a no-break space among them, and is trimmed to an empty
    // string. A cancellation reason made of blanks becomes null instead.
    const Json first = suspend(s, "2024-01-01", "2024-01-01", " \t\u00a0 ");
    EXPECT_EQ(first["suspensions"], (Json::array({{{"id", first["suspensions"][0]["id"]},
                                                   {"fromDate", "2024-01-01"},
                                                   {"toDate", nullptr},
                                                   {"reason", ""}}})));
    EXPECT_EQ(first["status"], "suspended");
    // One suspended day so far, 2024-01-01 itself, moves the end from 01-31 to 02-01.
    EXPECT_EQ(first["effectiveEnd"], "2024-02-01");
    // An open suspension has no last day, so it covers each later day, the 20th included, until it
    // is resumed.
    refused("crm_subscription_suspend", args("2024-01-20"), "subscription_suspensions",
            "crm/suspension-overlap", "si sovrappone a un'altra sospensione");

    // Resuming on the first day is a one-day suspension; the day before is refused.
    refused("crm_subscription_resume", Json{{"id", s}, {"toDate", "2023-12-31"}, {"today", "x"}},
            "subscription_suspensions", "crm/invalid-date",
            "data non valida in today: \u00abx\u00bb");
    // The same early date as in the call before, now with a readable today: the day's format is
    // checked first, then the order of the two dates.
    refused("crm_subscription_resume",
            Json{{"id", s}, {"toDate", "2023-12-31"}, {"today", "2024-01-01"}},
            "subscription_suspensions", "crm/invalid-input",
            "la ripresa non puo' precedere l'inizio della sospensione");
    // From and to on the same day make one suspended day, so the effective end stays where the
    // open suspension had put it.
    EXPECT_EQ(resume(s, "2024-01-01")["effectiveEnd"], "2024-02-01");

    // Not on the last day of the closed one; the day after; on the effective end.
    refused("crm_subscription_suspend", args("2024-01-01"), "subscription_suspensions",
            "crm/suspension-overlap", "si sovrappone a un'altra sospensione");
    // The closed suspension holds only 01-01, so the next may begin on 01-02. Spaces around the
    // reason are dropped and the text is kept.
    const Json second = suspend(s, "2024-01-02", "2024-01-01", "  influenza ");
    EXPECT_EQ(second["suspensions"][1]["reason"], "influenza");
    resume(s, "2024-01-03");
    // One day from the first suspension and two from the second, 01-02 and 01-03, add three days
    // to 2024-01-31.
    EXPECT_EQ(view(s, "2024-01-05")["effectiveEnd"], "2024-02-03");
    // The new start is past the stored end of 01-31 but on the effective end of 02-03, which still
    // counts as an active day.
    suspend(s, "2024-02-03");
    // Three rows in all, of which only the last has no end date.
    EXPECT_EQ(cell(fmt::format("SELECT count(*), sum(to_date IS NULL) FROM "
                               "subscription_suspensions WHERE subscription_id = {}",
                               s)),
              "3|1");

    // Without an open suspension the refusal comes before the date is read.
    const std::int64_t other = id_of(sell(member("B", "B"), monthly_, "2024-01-01"));
    // Both this row and the next send "x" as the date and get a refusal about the membership's
    // state, not about the date.
    refused("crm_subscription_resume",
            Json{{"id", other}, {"toDate", "x"}, {"today", "2024-01-01"}},
            "subscription_suspensions", "crm/no-open-suspension", "nessuna sospensione aperta");
    refused("crm_subscription_resume", Json{{"id", 999}, {"toDate", "x"}, {"today", "2024-01-01"}},
            "subscription_suspensions", "crm/subscription-not-found", "abbonamento inesistente");
}

TEST_F(SubscriptionTest, AFollowedMembershipCannotBeSuspendedButCanBeCancelled) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    // The gap in February makes no difference: a later membership of the same member is enough to
    // block a suspension. The refusal speaks of a renewal although this is a plain sale.
    sell(anna_, monthly_, "2024-03-01");  // later, not a renewal
    refused("crm_subscription_suspend",
            Json{{"id", s}, {"fromDate", "2024-01-10"}, {"today", "2024-01-01"}},
            "subscription_suspensions", "crm/subscription-has-renewal",
            "l'abbonamento ha un rinnovo: va disdetto prima il rinnovo");
    // Cancellation looks for a live renewal only, so a plain later sale does not stop it.
    EXPECT_EQ(cancel(s, "2024-01-20")["cancelledOn"], "2024-01-20");
    // The membership is now both cancelled and followed by another; the cancellation is the one
    // reported.
    refused("crm_subscription_suspend",
            Json{{"id", s}, {"fromDate", "2024-01-10"}, {"today", "2024-01-01"}},
            "subscription_suspensions", "crm/subscription-cancelled", "l'abbonamento e' disdetto");
}

TEST_F(SubscriptionTest, CancellationAndItsOpenSuspension) {
    // Cancelled on its start: void.
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    refused("crm_subscription_cancel",
            Json{{"id", s}, {"cancelledOn", "2023-12-31"}, {"today", "2024-01-01"}},
            "subscriptions", "crm/invalid-input",
            "la disdetta non puo' precedere l'inizio dell'abbonamento");
    // Neither this refusal nor the one before may cancel the membership, or the valid cancellation
    // that follows would itself be refused.
    refused(
        "crm_subscription_cancel",
        Json{
            {"id", s}, {"cancelledOn", "2024-01-05"}, {"refundCents", -1}, {"today", "2024-01-01"}},
        "subscriptions", "crm/invalid-input", "il rimborso non puo' essere negativo");
    // A blank reason is stored as null, while a refund of 0 is kept as 0. A refund that is not
    // given stays null, as the second membership below shows.
    const Json v = cancel(s, "2024-01-01", {{"reason", "  \t "}, {"refundCents", 0}});
    EXPECT_EQ(v["status"], "cancelled");
    EXPECT_EQ(v["cancelReason"], nullptr);
    EXPECT_EQ(v["refundCents"], 0);
    // The end date stays as it was sold, 2024-01-31. The cancellation lives in its own column and
    // does not shorten the stored period.
    EXPECT_EQ(
        cell(fmt::format("SELECT cancelled_on, cancel_reason IS NULL, refund_cents, end_date FROM "
                         "subscriptions WHERE id = {}",
                         s)),
        "2024-01-01|1|0|2024-01-31");
    refused("crm_subscription_cancel",
            Json{{"id", s}, {"cancelledOn", "x"}, {"today", "2024-01-01"}}, "subscriptions",
            "crm/subscription-cancelled", "l'abbonamento e' disdetto");
    // A void membership occupies nothing: a new sale may take its days.
    sell(anna_, monthly_, "2024-01-01");

    // An open suspension begun before the cancellation day ends the day before it.
    const std::int64_t b = id_of(sell(member("B", "B"), monthly_, "2024-01-01"));
    suspend(b, "2024-01-10");
    // The open suspension from 01-10 is closed at 01-19, so that no suspended day falls on or
    // after the cancellation day.
    const Json closed = cancel(b, "2024-01-20", {{"reason", " trasloco "}});
    EXPECT_EQ(closed["suspensions"][0]["toDate"], "2024-01-19");
    EXPECT_EQ(closed["cancelReason"], "trasloco");
    EXPECT_EQ(closed["refundCents"], nullptr);

    // One that begins on the cancellation day (or later) goes; closed ones stay.
    const std::int64_t c = id_of(sell(member("C", "C"), monthly_, "2024-01-01"));
    suspend(c, "2024-01-05");
    resume(c, "2024-01-06");
    suspend(c, "2024-01-20");
    // Closing the suspension of the 20th on the day before would end it before it began, so it is
    // removed. The closed one of 01-05 and 01-06 is not touched.
    const Json gone = cancel(c, "2024-01-20");
    // ASSERT, because the next line reads the first element and needs it to exist.
    ASSERT_EQ(gone["suspensions"].size(), 1u);
    EXPECT_EQ(gone["suspensions"][0]["toDate"], "2024-01-06");
    EXPECT_EQ(view(c, "2024-01-20")["status"], "cancelled");
}

// The limit is the membership's own stored price plus its own fee: 12000 + 1500 = 13500 for the
// first sale and 12000 for the renewal. A refund equal to the limit is accepted, and one cent more
// is refused with the limit written out.
TEST_F(SubscriptionTest, RefundUpToThePricePlusTheEnrolmentFee) {
    const std::int64_t quarterly =
        plan({{"name", "Trimestrale"}, {"priceCents", 12000}, {"durationN", 3}});
    // The duration stays at the default month, as only the price matters. Its size makes the
    // message show the thousands separator, 1.234,56.
    const std::int64_t yearly = plan({{"name", "Annuale"}, {"priceCents", 123456}});
    // The first sale carries its fee; a renewal never does.
    const std::int64_t first =
        id_of(sell(anna_, quarterly, "2024-01-01", "2024-01-01", {{"enrollmentFeeCents", 1500}}));
    // The first period runs from 2024-01-01 to 03-31, so the renewal starts on 04-01, the very day
    // on which all cancellations in the loop take place.
    const std::int64_t renewal = id_of(renew(first, "fromEnd", "2024-01-01"));
    const std::int64_t big = id_of(
        sell(member("B", "B"), yearly, "2024-01-01", "2024-01-01", {{"enrollmentFeeCents", 0}}));
    const std::string over =
        "il rimborso non puo' superare quanto pagato per l'abbonamento: al massimo ";
    struct Case {
        std::int64_t id;
        std::int64_t refund;
        std::string refusal;  // empty: stored
    };
    // The renewal goes first, cancelled on its first day (void), as a renewed membership cannot
    // be cancelled.
    for (const Case& c : std::vector<Case>{
             {renewal, 12001, over + "120,00 tra prezzo e quota d'iscrizione"},
             {renewal, 12000, ""},
             {first, 50000, over + "135,00 tra prezzo e quota d'iscrizione"},
             {first, 13501, over + "135,00 tra prezzo e quota d'iscrizione"},
             {first, 13500, ""},
             {big, 123457, over + "1.234,56 tra prezzo e quota d'iscrizione"},
             {big, 123456, ""},
         }) {
        // The same date is used for each case. For the renewal it is the first day; for the other
        // two it lies past the end of the period, which a cancellation accepts.
        const Json args = {{"id", c.id},
                           {"cancelledOn", "2024-04-01"},
                           {"refundCents", c.refund},
                           {"today", "2024-01-01"}};
        // The accepted amount comes last for each membership, because it cancels it and a further
        // attempt would be refused for that reason instead.
        if (c.refusal.empty()) {
            EXPECT_EQ(ok("crm_subscription_cancel", args)["refundCents"], c.refund);
            continue;
        }
        refused("crm_subscription_cancel", args, "subscriptions", "crm/invalid-input", c.refusal);
        // After a refused refund the cancellation must not be half stored, so both columns have to
        // be null still.
        EXPECT_EQ(
            cell(fmt::format("SELECT cancelled_on IS NULL, refund_cents IS NULL FROM subscriptions "
                             "WHERE id = {}",
                             c.id)),
            "1|1");
    }
}

TEST_F(SubscriptionTest, DeletionDetachesRenewalsAndRemovesSuspensions) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    suspend(s, "2024-01-10");
    resume(s, "2024-01-12");
    const Json r = renew(s, "fromEnd", "2024-01-20");
    // Deletion goes through although the membership has a live renewal, which would block a
    // cancellation. The answer carries no value.
    EXPECT_EQ(ok("crm_subscription_delete", Json{{"id", s}}), nullptr);
    // The renewal outlives the membership it came from and only loses the link, while the
    // suspension goes with its owner, as the two counts show.
    EXPECT_EQ(view(id_of(r), "2024-01-20")["renewalOf"], nullptr);
    EXPECT_EQ(count("subscription_suspensions"), 0);
    EXPECT_EQ(count("subscriptions"), 1);
    refused("crm_subscription_delete", Json{{"id", s}}, "subscriptions",
            "crm/subscription-not-found", "abbonamento inesistente");
}

// A membership whose end has no meaning (crm/stored.hpp) has no period: the sub-commands that
// load it find no such membership, and a sale goes on as if it were not there.
TEST_F(SubscriptionTest, AMembershipWithNoPeriodIsNoneOfTheSubCommands) {
    const std::int64_t s = id_of(sell(anna_, monthly_, "2024-01-01"));
    // February has no 30th, so the text looks like a date but names no day. Without a WHERE this
    // reaches each row, and the test has stored only one.
    crm_fixtures::exec(conn(), "UPDATE subscriptions SET end_date = '2024-02-30'");
    for (const auto& [cmd, args] : std::vector<std::pair<const char*, Json>>{
             {"crm_subscription_renew",
              Json{{"id", s}, {"mode", "fromEnd"}, {"today", "2024-01-01"}}},
             {"crm_subscription_cancel",
              Json{{"id", s}, {"cancelledOn", "2024-01-05"}, {"today", "2024-01-01"}}}}) {
        // Uses call() and not refused(), as only the code matters here. The ASSERT is needed
        // before the error can be read from the result.
        auto r = call(cmd, args);
        ASSERT_FALSE(r) << cmd;
        EXPECT_EQ(r.error().code, "crm/subscription-not-found") << cmd;
    }
    EXPECT_TRUE(
        call("crm_subscription_sell", sell_args(anna_, monthly_, "2025-01-01", "2024-01-01")));
}

// The member-by-member walk hands over the same memberships, periods and money as the whole load,
// grouped by member and in the load's order, a membership with several suspensions once; a date
// that does not read stops it as it fails the load.
TEST_F(SubscriptionTest, TheWalkByMemberGivesTheLoadsListsOneAtATime) {
    const std::int64_t bruno = member("Bruno", "Bianchi");
    member("Carla", "Verdi");  // no membership: never handed over
    // Ids out of start order, members interleaved, two suspensions on one, a voided one.
    exec(fmt::format(
        "INSERT INTO subscriptions (id, member_id, plan_name, price_cents, duration_n, "
        "duration_unit, start_date, end_date, enrollment_fee_cents, cancelled_on, refund_cents, "
        "created_at) VALUES "
        "(1, {0}, 'M', 5000, 1, 'month', '2024-03-01', '2024-03-31', 0, NULL, NULL, "
        "'2024-02-20T10:00:00Z'),"
        "(2, {1}, 'M', 4000, 1, 'month', '2024-01-01', '2024-01-31', 1000, '2024-01-20', 700, "
        "'2023-12-30T10:00:00Z'),"
        "(3, {0}, 'M', 5000, 1, 'month', '2024-01-01', '2024-01-31', 2500, NULL, NULL, "
        "'2023-12-31T10:00:00Z'),"
        "(4, {0}, 'M', 5000, 1, 'month', '2024-01-01', '2024-01-31', 0, '2024-01-01', 0, 'x')",
        anna_, bruno));
    // Membership 3 has two suspensions whose ids run against their dates: 7 begins on 01-10 and 5
    // on 01-20. A walk that joins the tables without grouping would hand this membership over
    // twice.
    exec(
        "INSERT INTO subscription_suspensions (id, subscription_id, from_date, to_date, reason) "
        "VALUES (5, 3, '2024-01-20', NULL, 'b'), (7, 3, '2024-01-10', '2024-01-12', 'a'),"
        "(6, 1, '2024-03-05', '2024-03-06', '')");

    // What the walk reads of each membership.
    const auto key = [](const crm::subscriptions::Sub& s) {
        std::vector<std::string> susp;
        for (const auto& r : s.suspensions)
            susp.push_back(fmt::format("{} {} {}", r.id, r.from_date.to_string(),
                                       r.to_date ? r.to_date->to_string() : "-"));
        return std::tuple(s.id, s.member_id, s.price_cents, s.enrollment_fee_cents, s.start_date,
                          s.end_date, s.cancelled_on, s.refund_cents, s.created_at.substr(0, 10),
                          susp);
    };
    // The walk and the load agree, member by member; the members the walk handed over.
    const auto agree = [&] {
        // No member is given, so all are loaded, and the entry days are left out because the
        // comparison does not use them.
        auto loaded =
            crm::subscriptions::load(conn(), std::nullopt, crm::subscriptions::EntryDays::skipped);
        EXPECT_TRUE(loaded) << loaded.error().message;
        const auto expected = crm::subscriptions::by_member(std::move(*loaded));
        std::vector<std::int64_t> members;
        auto walked = crm::subscriptions::each_member_list(
            conn(), [&](std::span<const crm::subscriptions::Sub> list) {
                // A failed ASSERT leaves only this callback, not the test, and the walk may go on
                // to the next member.
                ASSERT_FALSE(list.empty());
                members.push_back(list.front().member_id);
                const auto& want = expected.at(list.front().member_id);
                // The sizes have to match before the loop, which uses one index for both lists.
                // Comparing by position also checks that the order is the same.
                ASSERT_EQ(list.size(), want.size());
                for (std::size_t i = 0; i < list.size(); ++i)
                    EXPECT_EQ(key(list[i]), key(want[i])) << "membership " << want[i].id;
            });
        EXPECT_TRUE(walked) << walked.error().message;
        return std::pair(members, expected);
    };
    const auto [members, expected] = agree();
    // Each member appears once although the rows are interleaved, and Carla, who has no
    // membership, does not appear.
    EXPECT_EQ(members, (std::vector<std::int64_t>{anna_, bruno}));
    // The first in Anna's list is id 3: it shares its start with id 4 but is the one with
    // suspensions, and both come before id 1.
    EXPECT_EQ(expected.at(anna_).front().suspensions.size(), 2u);

    // Dates with no meaning (crm/stored.hpp) read as missing in both: a suspension without its
    // end is open, a membership without its end is left out with its suspensions.
    exec("UPDATE subscription_suspensions SET to_date = '2024-02-30' WHERE id = 6");
    EXPECT_EQ(agree().first, (std::vector<std::int64_t>{anna_, bruno}));
    // Takes away the membership with two suspensions, so the comparison also shows that these do
    // not end up attached to a neighbour.
    exec("UPDATE subscriptions SET end_date = 'poi' WHERE id = 3");
    const auto [after, left] = agree();
    EXPECT_EQ(after, (std::vector<std::int64_t>{anna_, bruno}));
    // Anna keeps ids 1 and 4 of her three. The void one still counts as a membership here.
    EXPECT_EQ(left.at(anna_).size(), 2u);
}

}  // namespace
