// The longest free texts the crm sub-commands write: each field refused one character past its
// bound with "crm/invalid-input" naming it, nothing written; the bound itself accepted, counted in
// characters after trimming; the member import judging a long row invalid and going on with the
// others; rows stored longer before still read, and a backup that holds them still restores.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crm/error.hpp"
#include "crm/query.hpp"
#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

// `n` characters of two bytes each, between blanks that trimming removes.
std::string testo(std::size_t n) {
    std::string s = "  ";
    for (std::size_t i = 0; i < n; ++i) s += "\u00e8";
    return s + " ";
}
// `n` characters shaped like an e-mail address and like a phone number.
std::string indirizzo(std::size_t n) {
    return " " + std::string(n - 5, 'a') + "@x.it ";
}
std::string telefono(std::size_t n) {
    return " " + std::string(n, '3') + " ";
}

std::string troppo(std::string_view campo, std::string_view massimo) {
    return fmt::format("testo troppo lungo in {}: al massimo {} caratteri", campo, massimo);
}

class TextLengthTest : public GymDb {
  protected:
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
    static Json serie(const std::string& titolo, const std::string& note) {
        return {
            {"kind", "generic"}, {"title", titolo}, {"notes", note}, {"startDate", "2025-03-03"},
            {"allDay", true},    {"freq", "daily"}, {"count", 5}};
    }
    static Json socio(const Json& patch) {
        Json in = {{"firstName", "Luca"}, {"lastName", "Neri"}};
        in.merge_patch(patch);
        return in;
    }

    struct Caso {
        std::string_view comando;
        std::string_view campo;
        std::size_t massimo;
        std::string_view tabella;  // the table a refusal leaves as it was
        std::function<Json(const std::string&)> argomenti;
        std::function<std::string(std::size_t)> forma = testo;  // a text of n characters
    };
    std::vector<Caso> casi() const {
        const auto membro = [](std::string_view campo) {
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
        return out;
    }

    std::int64_t socio_ = 0, piano_ = 0, abbonamento_ = 0, serie_ = 0;
};

TEST_F(TextLengthTest, EachFieldIsRefusedPastItsBoundAndTakenAtIt) {
    for (const auto& c : casi()) {
        SCOPED_TRACE(fmt::format("{} {}", c.comando, c.campo));
        const std::string massimo = c.massimo == crm::NOTES_MAX ? "10.000" : "200";
        refused(c.comando, c.argomenti(c.forma(c.massimo + 1)), c.tabella, "crm/invalid-input",
                troppo(c.campo, massimo));
    }
    // At the bound every call goes through (the cancellation last, after the suspension).
    for (const auto& c : casi()) {
        SCOPED_TRACE(fmt::format("{} {}", c.comando, c.campo));
        auto r = call(c.comando, c.argomenti(c.forma(c.massimo)));
        EXPECT_TRUE(r) << r.error().message;
    }
}

TEST_F(TextLengthTest, TheImportReportsALongRowAndCreatesTheOthers) {
    const Json r =
        ok("crm_member_import", {{"rows", Json::array({socio({{"firstName", "Marco"}}),
                                                       socio({{"city", testo(crm::TEXT_MAX + 1)}}),
                                                       socio({{"firstName", "Sara"}})})}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["status"], "created");
    EXPECT_EQ(r[1].dump(), Json({{"status", "invalid"},
                                 {"code", "crm/invalid-input"},
                                 {"message", troppo("city", "200")}})
                               .dump());
    EXPECT_EQ(r[2]["status"], "created");
}

TEST_F(TextLengthTest, LongerRowsStoredBeforeStillReadAndABackupOfThemRestores) {
    const std::string lungo(50'000, 'n');
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE members SET notes = ?1, street = ?1 WHERE id = ?2",
                                {store::sql::Value(lungo), store::sql::Value(socio_)}));
    EXPECT_EQ(ok("crm_member_get", {{"id", socio_}})["notes"], lungo);
    const Json copia = ok("crm_export", Json::object());
    ASSERT_TRUE(conn().exec("UPDATE members SET notes = '', street = NULL"));
    ok("crm_import", {{"data", copia}});
    const Json m = ok("crm_member_get", {{"id", socio_}});
    EXPECT_EQ(m["notes"], lungo);
    EXPECT_EQ(m["street"], lungo);
}

}  // namespace
