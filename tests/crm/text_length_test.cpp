// The longest free texts the crm sub-commands write, and the member search's text: each field
// refused one character past its bound with "crm/invalid-input" naming it, nothing written; the
// bound itself accepted, counted in characters after trimming; the member import judging a long row
// invalid and going on with the others; rows stored longer before still read, and a backup that
// holds them still restores. And the values that refusals quote: never more than their bound in
// bytes, whatever was sent.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crm/error.hpp"
#include "crm/query.hpp"
#include "members_fixture.hpp"
#include "util/utf8.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

// `n` characters of two bytes each, between blanks that trimming removes.
std::string testo(std::size_t n) {
    // Each character takes two bytes and the blanks add three, so testo(200) is 403 bytes long yet
    // counts as 200 characters. A bound counted in bytes, or checked before trimming, would refuse
    // it and fail the test.
    std::string s = "  ";
    for (std::size_t i = 0; i < n; ++i) s += "\u00e8";
    return s + " ";
}
// `n` characters shaped like an e-mail address and like a phone number.
std::string indirizzo(std::size_t n) {
    // The suffix "@x.it" supplies five of the n characters, so n must be at least 5: a smaller
    // value would wrap around, since the type is unsigned. For 200 the text is 195 letters plus
    // the suffix, with a blank on either side that is not counted.
    return " " + std::string(n - 5, 'a') + "@x.it ";
}
std::string telefono(std::size_t n) {
    return " " + std::string(n, '3') + " ";
}

// The bound arrives as text because the message writes it with a dot between thousands, as in
// "10.000".
std::string troppo(std::string_view campo, std::string_view massimo) {
    return fmt::format("testo troppo lungo in {}: al massimo {} caratteri", campo, massimo);
}

// Holds one member, plan, subscription and series, so that the commands working on an existing row
// have an id to name. The case list is shared by the refusal pass and the acceptance pass.
class TextLengthTest : public GymDb {
  protected:
    // The order matters: the base set-up comes before any command, and the sale needs the ids of
    // the member and the plan created just above it.
    void SetUp() override {
        GymDb::SetUp();
        socio_ = member("Anna", "Rossi");
        piano_ = ok("crm_plan_create", {{"input", piano("Mensile")}})["id"].get<std::int64_t>();
        abbonamento_ =
            ok("crm_subscription_sell",
               {{"input", {{"memberId", socio_}, {"planId", piano_}, {"startDate", "2025-03-01"}}},
                {"today", "2025-03-01"}})["id"]
                .get<std::int64_t>();
        serie_ =
            ok("crm_series_create", {{"input", serie("Riunione", "")}})["id"].get<std::int64_t>();
    }
    static Json piano(const std::string& nome) {
        return {{"name", nome}, {"priceCents", 5000}, {"durationN", 1}, {"durationUnit", "month"}};
    }
    // An all-day daily series of five occurrences, 3 to 7 March 2025. Tests that need a timed
    // event switch allDay off and add the time themselves.
    static Json serie(const std::string& titolo, const std::string& note) {
        return {
            {"kind", "generic"}, {"title", titolo}, {"notes", note}, {"startDate", "2025-03-03"},
            {"allDay", true},    {"freq", "daily"}, {"count", 5}};
    }
    // The patch is merged over a valid member: a key already there is replaced, a new one is
    // added, and a null would remove the key. Each case thus differs from an acceptable input only
    // in the field it names.
    static Json socio(const Json& patch) {
        Json in = {{"firstName", "Luca"}, {"lastName", "Neri"}};
        in.merge_patch(patch);
        return in;
    }

    // One bounded field of one command. The views point at string literals, so they stay valid
    // however long the list is kept.
    struct Caso {
        std::string_view comando;
        std::string_view campo;
        std::size_t massimo;
        std::string_view tabella;  // the table a refusal leaves as it was
        // Wraps the text under test in otherwise complete arguments, so that its length alone
        // decides between refusal and acceptance.
        std::function<Json(const std::string&)> argomenti;
        // Used by every case that leaves the last initializer out; only fields wanting a
        // particular shape or a distinct value pass another generator.
        std::function<std::string(std::size_t)> forma = testo;  // a text of n characters
    };
    // Several builders capture this and read the ids when they are called, so the list must not
    // outlive the fixture nor be used before SetUp has run. Its order is also the order of the
    // calls, which matters once they are accepted and change the database.
    std::vector<Caso> casi() const {
        const auto membro = [](std::string_view campo) {
            // The field name is captured by value, because the returned builder runs after the
            // loop variable it came from is gone.
            return [campo](const std::string& t) {
                return Json{{"input", socio({{std::string(campo), t}})}};
            };
        };
        std::vector<Caso> out;
        for (std::string_view campo :
             {"firstName", "lastName", "taxCode", "street", "postalCode", "city", "province"})
            out.push_back({"crm_member_create", campo, crm::TEXT_MAX, "members", membro(campo)});
        out.push_back(
            {"crm_member_create", "email", crm::TEXT_MAX, "members", membro("email"), indirizzo});
        out.push_back(
            {"crm_member_create", "phone", crm::TEXT_MAX, "members", membro("phone"), telefono});
        out.push_back({"crm_member_create", "notes", crm::NOTES_MAX, "members", membro("notes")});
        out.push_back(
            {"crm_member_create", "athleteKey", crm::TEXT_MAX, "members", membro("athleteKey")});
        // Another key than the one above, which is taken once the bound has been accepted.
        out.push_back({"crm_member_link_athlete", "athleteKey", crm::TEXT_MAX, "members",
                       [this](const std::string& t) {
                           // Links the fixture's own member, which has no key yet, so the
                           // acceptance pass meets neither an existing link nor a key in use.
                           return Json{{"id", socio_}, {"athleteKey", t}};
                       },
                       indirizzo});
        out.push_back(
            {"crm_member_update", "notes", crm::NOTES_MAX, "members", [this](const std::string& t) {
                 return Json{{"id", socio_}, {"input", socio({{"notes", t}})}};
             }});
        out.push_back({"crm_plan_create", "name", crm::TEXT_MAX, "plans", [](const std::string& t) {
                           return Json{{"input", piano(t)}};
                       }});
        out.push_back(
            {"crm_plan_update", "name", crm::TEXT_MAX, "plans", [this](const std::string& t) {
                 return Json{{"id", piano_}, {"input", piano(t)}};
             }});
        out.push_back(
            {"crm_room_create", "name", crm::TEXT_MAX, "crm_rooms", [](const std::string& t) {
                 return Json{{"input", {{"name", t}}}};
             }});
        out.push_back({"crm_instructor_create", "name", crm::TEXT_MAX, "crm_instructors",
                       [](const std::string& t) {
                           return Json{{"input", {{"name", t}}}};
                       }});
        out.push_back({"crm_instructor_create", "phone", crm::TEXT_MAX, "crm_instructors",
                       [](const std::string& t) {
                           return Json{{"input", {{"name", "Marta"}, {"phone", t}}}};
                       },
                       telefono});
        // Same scheme as for members: patching the name replaces "Yoga", while patching the
        // description adds a key to a course that is already valid.
        const auto corso = [](Json patch) {
            Json in = {{"name", "Yoga"}, {"defaultCapacity", 10}, {"defaultDurationMin", 60}};
            in.merge_patch(patch);
            return Json{{"input", in}};
        };
        out.push_back({"crm_course_create", "name", crm::TEXT_MAX, "crm_courses",
                       [corso](const std::string& t) {
                           return corso({{"name", t}});
                       }});
        out.push_back({"crm_course_create", "description", crm::NOTES_MAX, "crm_courses",
                       [corso](const std::string& t) {
                           return corso({{"description", t}});
                       }});
        out.push_back({"crm_series_create", "title", crm::TEXT_MAX, "agenda_series",
                       [](const std::string& t) {
                           return Json{{"input", serie(t, "")}};
                       }});
        out.push_back({"crm_series_create", "notes", crm::NOTES_MAX, "agenda_series",
                       [](const std::string& t) {
                           return Json{{"input", serie("R", t)}};
                       }});
        // One occurrence moved: its own title and notes.
        const auto una = [this](Json in) {
            // The series starts on 3 March and repeats daily, so 4 March is its second occurrence.
            // The input takes the same date, and scope "one" confines the change to that day,
            // which is why these cases watch agenda_exceptions and not agenda_series.
            in["startDate"] = "2025-03-04";
            return Json{{"id", serie_},
                        {"input", std::move(in)},
                        {"scope", "one"},
                        {"occurrenceDate", "2025-03-04"}};
        };
        out.push_back({"crm_series_update", "title", crm::TEXT_MAX, "agenda_exceptions",
                       [una](const std::string& t) { return una(serie(t, "")); }});
        out.push_back({"crm_series_update", "notes", crm::NOTES_MAX, "agenda_exceptions",
                       [una](const std::string& t) { return una(serie("R", t)); }});
        // Must stay ahead of the cancellation below: both act on the same subscription, and the
        // acceptance pass runs them in list order.
        out.push_back({"crm_subscription_suspend", "reason", crm::TEXT_MAX,
                       "subscription_suspensions", [this](const std::string& t) {
                           return Json{{"id", abbonamento_},
                                       {"fromDate", "2025-03-10"},
                                       {"reason", t},
                                       {"today", "2025-03-01"}};
                       }});
        out.push_back({"crm_subscription_cancel", "reason", crm::TEXT_MAX, "subscriptions",
                       [this](const std::string& t) {
                           return Json{{"id", abbonamento_},
                                       {"cancelledOn", "2025-03-20"},
                                       {"reason", t},
                                       {"today", "2025-03-01"}};
                       }});
        // The member search's text, in both of its answers' forms.
        for (const Json& forma : {Json::object(), Json{{"compact", true}}})
            out.push_back({"crm_member_search", "text", crm::TEXT_MAX, "members",
                           [forma](const std::string& t) {
                               // Works on a copy of the captured form, so the builder can be
                               // called for both passes and begins each time with only the
                               // "compact" flag or nothing.
                               Json a = forma;
                               a["text"] = t;
                               a["today"] = "2025-03-01";
                               return a;
                           }});
        return out;
    }

    std::int64_t socio_ = 0, piano_ = 0, abbonamento_ = 0, serie_ = 0;
};

// All the refusals run before any acceptance, so they meet the rows as SetUp left them, with the
// subscription neither suspended nor cancelled.
TEST_F(TextLengthTest, EachFieldIsRefusedPastItsBoundAndTakenAtIt) {
    for (const auto& c : casi()) {
        SCOPED_TRACE(fmt::format("{} {}", c.comando, c.campo));
        // Only two bounds occur in the list, so whatever is not NOTES_MAX is expected to read
        // "200". A case with a third bound would need its own text here.
        const std::string massimo = c.massimo == crm::NOTES_MAX ? "10.000" : "200";
        // For a bound of 200 the generator is asked for 201 characters. Besides code and message,
        // the named table is passed along because a refusal must leave it as it was.
        refused(c.comando, c.argomenti(c.forma(c.massimo + 1)), c.tabella, "crm/invalid-input",
                troppo(c.campo, massimo));
    }
    // At the bound every call goes through (the cancellation last, after the suspension).
    for (const auto& c : casi()) {
        SCOPED_TRACE(fmt::format("{} {}", c.comando, c.campo));
        // The list is built anew, but the database carries over from call to call. A failure is
        // only recorded, so the remaining cases still run; the error is read only when the call
        // has failed.
        auto r = call(c.comando, c.argomenti(c.forma(c.massimo)));
        EXPECT_TRUE(r) << r.error().message;
    }
}

// The long row stands between two good ones, so the test shows both that the rows before it are
// kept and that the import goes on after it.
TEST_F(TextLengthTest, TheImportReportsALongRowAndCreatesTheOthers) {
    const Json r =
        ok("crm_member_import", {{"rows", Json::array({socio({{"firstName", "Marco"}}),
                                                       socio({{"city", testo(crm::TEXT_MAX + 1)}}),
                                                       socio({{"firstName", "Sara"}})})}});
    // Stops the test on a wrong count, since the lines below index up to the third result.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["status"], "created");
    // Compared as dumped text, so a missing, additional or different key fails, not just a wrong
    // status.
    EXPECT_EQ(r[1].dump(), Json({{"status", "invalid"},
                                 {"code", "crm/invalid-input"},
                                 {"message", troppo("city", "200")}})
                               .dump());
    EXPECT_EQ(r[2]["status"], "created");
}

TEST_F(TextLengthTest, LongerRowsStoredBeforeStillReadAndABackupOfThemRestores) {
    // Well past both bounds, 10,000 for the notes and 200 for the street.
    const std::string lungo(50'000, 'n');
    // Written with plain SQL because the commands would refuse such a text. Both columns take the
    // same parameter.
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE members SET notes = ?1, street = ?1 WHERE id = ?2",
                                {store::sql::Value(lungo), store::sql::Value(socio_)}));
    EXPECT_EQ(ok("crm_member_get", {{"id", socio_}})["notes"], lungo);
    const Json copia = ok("crm_export", Json::object());
    // Wipes both columns after the export, so the long texts found at the end can only have come
    // from the restored backup.
    ASSERT_TRUE(conn().exec("UPDATE members SET notes = '', street = NULL"));
    ok("crm_import", {{"data", copia}});
    const Json m = ok("crm_member_get", {{"id", socio_}});
    EXPECT_EQ(m["notes"], lungo);
    EXPECT_EQ(m["street"], lungo);
}

// Every refusal that quotes a value a caller sent quotes at most util::CITAZIONE_MASSIMA bytes of
// it, cut between whole characters and followed by an ellipsis; the words of the message stay.
TEST_F(TextLengthTest, RefusalsQuoteAtMostTheBoundOfAValue) {
    // The arithmetic below relies on an even bound, which the size assertion checks. If it were
    // 10, the value would be "a" plus five two-byte characters, 11 bytes; a cut at 10 would split
    // the last one, so the quote keeps 9 bytes and adds the ellipsis.
    constexpr std::size_t massimo = util::CITAZIONE_MASSIMA;
    // One byte past the bound, and the cut would fall inside a two-byte character.
    std::string lungo = "a";
    std::string citato = "a";
    for (std::size_t i = 0; i < massimo / 2; ++i) lungo += "\u00e8";
    for (std::size_t i = 0; i + 1 < massimo / 2; ++i) citato += "\u00e8";
    citato += "\u2026";
    // Upper-cased before it is judged and quoted.
    std::string maiuscolo = "A";
    // The capital letter also takes two bytes, so upper-casing leaves the cut at the same place.
    for (std::size_t i = 0; i + 1 < massimo / 2; ++i) maiuscolo += "\u00c8";
    maiuscolo += "\u2026";
    ASSERT_EQ(lungo.size(), massimo + 1);

    // Unlike the fixture's type of the same name, this one carries the whole expected message,
    // since the wording around the quoted value is checked too.
    struct Caso {
        std::string_view comando;
        Json argomenti;
        std::string codice;
        std::string messaggio;
    };
    // Each of these inputs is valid but for one overlong value, so the refusal has to quote that
    // one. The start time needs a timed event, hence allDay off and a duration.
    Json orario = serie("R", "");
    orario["allDay"] = false;
    orario["startTime"] = lungo;
    orario["durationMin"] = 60;
    Json tipo = serie("R", "");
    tipo["kind"] = lungo;
    Json colore = serie("R", "");
    colore["color"] = lungo;
    Json unita = piano("P");
    unita["durationUnit"] = lungo;
    const std::string invalido = "crm/invalid-input";
    // The values reach the messages by different routes: unknown choices, a malformed date, month
    // or time, a string where a number is expected and, last, the command name itself. Quotation
    // marks belong to the message and stay outside the cut.
    const std::vector<Caso> casi = {
        {"crm_subscription_renew",
         {{"id", abbonamento_}, {"mode", lungo}, {"today", "2025-03-01"}},
         invalido,
         "modalita' di rinnovo sconosciuta: " + citato},
        {"crm_certificate_add",
         {{"memberId", socio_}, {"input", {{"kind", lungo}, {"expiresOn", "2025-12-31"}}}},
         invalido,
         "tipo di certificato sconosciuto: " + citato},
        {"crm_room_create",
         {{"input", {{"name", "Sala"}, {"color", lungo}}}},
         invalido,
         "colore non valido: " + citato},
        {"crm_series_create", {{"input", colore}}, invalido, "colore non valido: " + citato},
        {"crm_series_create", {{"input", tipo}}, invalido, "tipo di evento sconosciuto: " + citato},
        {"crm_series_create", {{"input", orario}}, invalido, "ora non valida: " + citato},
        {"crm_series_update",
         {{"id", serie_}, {"input", serie("R", "")}, {"scope", lungo}},
         invalido,
         "portata sconosciuta: " + citato},
        {"crm_plan_create",
         {{"input", unita}},
         invalido,
         "unita' di durata sconosciuta: " + citato},
        {"crm_member_create",
         {{"input", socio({{"sex", lungo}})}},
         invalido,
         "sesso non valido: " + maiuscolo},
        {"crm_member_create",
         {{"input", socio({{"birthDate", lungo}})}},
         "crm/invalid-date",
         "data non valida in birthDate: \u00ab" + citato + "\u00bb"},
        {"crm_report_monthly",
         {{"from", lungo}, {"to", "2025-03"}, {"today", "2025-03-01"}},
         invalido,
         "mese non valido in from: \u00ab" + citato + "\u00bb"},
        {"crm_member_get",
         {{"id", lungo}},
         invalido,
         "argomenti non validi: invalid type: string \"" + citato + "\", expected i64"},
        {lungo, Json::object(), "crm/unknown-command", "operazione sconosciuta: " + citato},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.messaggio.substr(0, 40));
        auto r = call(c.comando, c.argomenti);
        // A call that unexpectedly succeeds ends the test here, because the next lines read an
        // error that would not exist.
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error().code, c.codice);
        EXPECT_EQ(r.error().message, c.messaggio);
    }

    // A value of the bound itself is quoted whole.
    const std::string esatto(massimo, 'm');
    // Together with the value one byte longer used above, this fixes the edge: at the bound there
    // is neither a cut nor an ellipsis.
    EXPECT_EQ(call("crm_subscription_renew",
                   {{"id", abbonamento_}, {"mode", esatto}, {"today", "2025-03-01"}})
                  .error()
                  .message,
              "modalita' di rinnovo sconosciuta: " + esatto);

    // A key within its 200 characters may still be 800 bytes: the member who holds it is named
    // with its first bytes only.
    std::string chiave;
    // Here 200 characters of two bytes make 400 bytes, which the length check accepts because it
    // counts characters.
    for (std::size_t i = 0; i < crm::TEXT_MAX; ++i) chiave += "\u00e8";
    ok("crm_member_link_athlete", {{"id", socio_}, {"athleteKey", chiave}});
    const auto altro = member("Luca", "Neri");
    // The first member already holds the key, so the second link is refused as a conflict and not
    // for its length.
    const auto r = call("crm_member_link_athlete", {{"id", altro}, {"athleteKey", chiave}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "crm/athlete-linked");
    EXPECT_EQ(r.error().message,
              "l'atleta " + util::citazione(chiave) + " e' gia' collegato a un altro iscritto");
    // The message above was built with citazione itself, so this checks its length independently.
    // With only two-byte characters and an even bound the cut falls between two of them, so the
    // quote keeps the full bound before the ellipsis.
    EXPECT_EQ(util::citazione(chiave).size(), massimo + std::string_view("\u2026").size());
}

}  // namespace
