// Calls sent and answered in parts (chiamata_parte, risposta_parte) through the real command
// table, workers, gate and store: the call runs once as it would have whole, its answer read back
// in parts is the text it would have had whole, and a secondary forwards it to its main once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "commands/fixture.hpp"
#include "commands/parti.hpp"

namespace {

namespace parti_test {

using commands::Parti;
using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

struct Mandata {
    std::string risposta;            // the answer's text, its parts joined
    std::vector<std::size_t> parti;  // the size of each part of the answer
};

// `messaggio` ({"cmd", "args"}) sent in parts of `misura` bytes, and its answer read to the end.
Mandata manda(Caller& c, std::string_view messaggio, std::size_t misura) {
    std::string id;
    Answer a;
    for (std::size_t da = 0;; da += misura) {
        const bool fine = da + misura >= messaggio.size();
        a = c.call(
            "chiamata_parte",
            Json{{"id", id}, {"testo", std::string(messaggio.substr(da, misura))}, {"fine", fine}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        if (!a.ok) return {};
        if (fine) break;
        id = a.value["id"].get<std::string>();
    }
    Mandata m;
    const Json letta = a.value["id"];
    for (;;) {
        const std::string testo = a.value["testo"].get<std::string>();
        m.risposta += testo;
        m.parti.push_back(testo.size());
        if (a.value["fine"].get<bool>()) break;
        a = c.call("risposta_parte", Json{{"id", letta}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        if (!a.ok) break;
    }
    return m;
}

std::string rifiuto(const Answer& a) {
    if (a.ok) return "resolved: " + a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

// A session's document of about `byte` bytes of text, with characters of two and three bytes.
Json sessione(const std::string& chiave, std::size_t byte) {
    Json samples = Json::array();
    for (std::size_t i = 0; samples.size() * 60 < byte; ++i)
        samples.push_back(Json{{"t", i}, {"hr", 120 + i % 40}, {"nota", "é\"€\\"}, {"v", 12.345}});
    return Json{
        {"key", chiave}, {"vaultId", "v"}, {"entry", {{"payload", {{"samples", samples}}}}}};
}

}  // namespace parti_test

using namespace parti_test;

TEST(Parti, ACallSentInPartsRunsAsSentWholeAndItsAnswerReadInPartsIsTheWholeText) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    // Stored in parts of 1 MiB (cut anywhere: the text is whole again once joined), and whole.
    const Json doc = sessione("v::cardio::parti", std::size_t{10} << 20);
    const std::string put =
        Json{{"cmd", "db_put"}, {"args", {{"store", "entries"}, {"doc", doc}}}}.dump();
    ASSERT_GT(put.size(), std::size_t{8} << 20);
    EXPECT_EQ(manda(caller, put, std::size_t{1} << 20).risposta, R"({"ok":null})");
    Json intero = doc;
    intero["key"] = "v::cardio::intero";
    ASSERT_TRUE(caller.call("db_put", Json{{"store", "entries"}, {"doc", intero}}).ok);

    // Read back in parts, the call sent in parts and whole: the text the call answers whole, in
    // parts of whole characters.
    const std::string get =
        R"({"cmd":"db_get","args":{"store":"entries","key":"v::cardio::parti"}})";
    EXPECT_EQ(manda(caller, get, get.size()).risposta, manda(caller, get, 64).risposta);
    const auto letta = manda(caller, get, 64);
    const std::string whole =
        caller.start_text("db_get", Json{{"store", "entries"}, {"key", "v::cardio::parti"}}).get();
    EXPECT_EQ(letta.risposta, whole);
    EXPECT_GE(letta.parti.size(), 3u);
    std::size_t at = 0;
    for (std::size_t n : letta.parti) {
        EXPECT_LE(n, Parti::PARTE);
        at += n;
        if (at < whole.size()) {
            EXPECT_NE(static_cast<unsigned char>(whole[at]) & 0xC0, 0x80);
        }
    }
    // The document stored through parts is the one stored whole.
    const std::string other =
        caller.start_text("db_get", Json{{"store", "entries"}, {"key", "v::cardio::intero"}}).get();
    std::string same = other;
    same.replace(same.find("v::cardio::intero"), 17, "v::cardio::parti");
    EXPECT_TRUE(whole == same);
    // Read to its end, the call is gone.
    EXPECT_EQ(caller.dispatcher().parti().tenute(), 0u);
}

TEST(Parti, WhatIsNoCallAndCallsNotHeldAreRefused) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    const std::string sconosciuta =
        R"({"code":"app/parti-sconosciute","message":"chiamata in parti sconosciuta o scaduta: x"})";
    EXPECT_EQ(
        rifiuto(caller.call("chiamata_parte", Json{{"id", "x"}, {"testo", "{"}, {"fine", true}})),
        sconosciuta);
    EXPECT_EQ(rifiuto(caller.call("risposta_parte", Json{{"id", "x"}})), sconosciuta);
    // Each answer's text is what the page would have been answered, refusals included.
    const std::pair<const char*, std::string> casi[] = {
        {R"({"cmd":"db_get","args":{"store":)",
         R"({"error":"richiesta non valida: il testo mandato in parti non e' una chiamata)"},
        {R"([1])",
         R"({"error":"richiesta non valida: il testo mandato in parti non e' una chiamata"})"},
        {R"({"args":{}})", R"({"error":"richiesta non valida: manca il nome del comando"})"},
        {R"({"cmd":"chiamata_parte","args":{"id":"","testo":"","fine":true}})",
         R"({"error":"richiesta non valida: chiamata_parte non si manda in parti"})"},
        {R"({"cmd":"nessuno"})", R"({"error":"comando sconosciuto: nessuno"})"},
        {R"({"cmd":"db_get","args":{"store":"nessuno","key":1}})",
         R"({"error":{"code":"db/unknown-store","message":"store sconosciuto: nessuno"}})"},
        {R"({"cmd":"db_is_empty"})", R"({"ok":true})"},
    };
    for (const auto& [messaggio, atteso] : casi) {
        const std::string risposta = manda(caller, messaggio, 5).risposta;
        EXPECT_EQ(risposta.substr(0, atteso.size()), atteso) << messaggio;
    }
    EXPECT_EQ(caller.dispatcher().parti().tenute(), 0u);

    // At most QUANTE calls held, each VITA after it was last touched.
    auto apri = [&] {
        return caller.call("chiamata_parte", Json{{"id", ""}, {"testo", "{"}, {"fine", false}})
            .value["id"]
            .get<std::string>();
    };
    const std::string prima = apri();
    for (std::size_t i = 0; i < Parti::QUANTE; ++i) apri();
    EXPECT_EQ(
        rifiuto(caller.call("chiamata_parte", Json{{"id", prima}, {"testo", "}"}, {"fine", true}})),
        R"({"code":"app/parti-sconosciute","message":"chiamata in parti sconosciuta o scaduta: )" +
            prima + R"("})");
    auto& parti = caller.dispatcher().parti();
    EXPECT_EQ(parti.tenute(), Parti::QUANTE);
    // A call sent whole is never held: it drops no call whose parts are still coming.
    const std::string ultima = apri();
    for (std::size_t i = 0; i <= Parti::QUANTE; ++i)
        EXPECT_EQ(manda(caller, R"({"cmd":"db_is_empty"})", 64).risposta, R"({"ok":true})");
    EXPECT_TRUE(
        caller
            .call("chiamata_parte",
                  Json{{"id", ultima}, {"testo", R"("cmd":"db_is_empty"})"}, {"fine", true}})
            .ok);
    EXPECT_EQ(parti.tenute(), Parti::QUANTE - 1);
    const auto ora = std::chrono::steady_clock::now();
    parti.orologio = [ora] { return ora + Parti::VITA + std::chrono::seconds(1); };
    const std::string dopo = apri();
    EXPECT_EQ(parti.tenute(), 1u);
    EXPECT_TRUE(caller
                    .call("chiamata_parte",
                          Json{{"id", dopo}, {"testo", R"("cmd":"db_is_empty"})"}, {"fine", true}})
                    .ok);

    // A text past the bound is refused as a message past it is, and its call goes.
    parti.limite = 16;
    const std::string lunga = apri();
    const Answer oltre =
        caller.call("chiamata_parte",
                    Json{{"id", lunga}, {"testo", R"("cmd":"db_is_empty"})"}, {"fine", true}});
    ASSERT_FALSE(oltre.ok);
    EXPECT_EQ(oltre.value["code"], "app/memoria") << oltre.value.dump();
    EXPECT_EQ(caller.call("risposta_parte", Json{{"id", lunga}}).value["code"],
              "app/parti-sconosciute");
    EXPECT_EQ(parti.tenute(), 0u);
}

TEST(Parti, ASecondaryForwardsTheCallSentInPartsOnceWithItsReceipt) {
    qvtest::TempDir tmp;
    auto client = std::make_shared<qvtest::RecordingClient>();
    client->ricevuta_ = "0123456789abcdef0123456789abcdef";
    Caller caller(commands::apri_db(true, tmp / "bravon.db"), postazioni::Postazione{client});
    const Json doc = sessione("v::cardio::s", std::size_t{1} << 20);
    const std::string put =
        Json{{"cmd", "db_put"}, {"args", {{"store", "entries"}, {"doc", doc}}}}.dump();
    EXPECT_EQ(manda(caller, put, std::size_t{256} << 10).risposta,
              R"({"ok":"dal principale","ricevuta":"0123456789abcdef0123456789abcdef"})");
    ASSERT_EQ(client->calls().size(), 1u);
    EXPECT_EQ(client->calls()[0], postazioni::chiamata::Chiamata(
                                      postazioni::chiamata::DbPut{"entries", nlohmann::json(doc)})
                                      .scrivi());
}

}  // namespace
