// The desk beside a whole backup, through the real command table, store and entrance server on
// 127.0.0.1: each backup command is held in the middle of its work (at its first progress event)
// while a desk check-in, a tablet check-in and a member search are sent. Writing the file and
// reading it hold nothing the desk needs; while a restore replaces the rows, the check-ins are
// refused at once (the desk with its code, the tablet with 503 "unavailable", which it queues)
// and the search answers from the gym as it was. A change of mode still waits for a backup.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "commands/backup.hpp"
#include "fixture.hpp"
#include "ingressi_fixture.hpp"
#include "ingressi_prova.hpp"
#include "util/crypto.hpp"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;

// How long an answer may take before the test calls it stuck (behind the held backup): far above
// any answer that does not wait, on a loaded machine.
constexpr auto BLOCCATO = 30s;

// Holds the first progress event of a phase until released.
class Sosta {
  public:
    void arma(std::string fase) {
        std::lock_guard l(m_);
        fase_ = std::move(fase);
        ferma_ = false;
        rilascia_ = false;
    }
    void evento(std::string_view nome, const Json& p) {
        if (nome != commands::EVENTO_AVANZAMENTO) return;
        std::unique_lock l(m_);
        if (fase_.empty() || p.value("fase", "") != fase_) return;
        fase_.clear();
        ferma_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return rilascia_; });
    }
    bool ferma() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, BLOCCATO, [&] { return ferma_; });
    }
    void rilascia() {
        std::lock_guard l(m_);
        rilascia_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string fase_;
    bool ferma_ = false, rilascia_ = false;
};

class BackupAccanto : public ServerComandi {
  protected:
    void SetUp() override {
        ServerComandi::SetUp();
        caller->app().on_emit = [this](std::string_view e, const Json& p) { sosta.evento(e, p); };
        socio = ok("crm", Json::parse(R"({"cmd":"crm_member_create","args":{"input":
                      {"firstName":"Anna","lastName":"Neri"}}})"))["id"];
        codice = ok("crm",
                    {{"cmd", "crm_member_checkin_codes"}, {"args", {{"memberId", socio}}}})["code"];
        scrivi(crm::settings::CHECKIN_PORT, std::to_string(porta_libera()));
        ASSERT_EQ(ok("ingressi_imposta", {{"attivo", true}})["attivo"], true);
        const std::string url = ok("ingressi_collega")["url"];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(url, m, std::regex("t=([0-9a-f]{32})")));
        const auto r = tablet(richiesta("POST", "/api/pair",
                                        Json{{"codice", m[1].str()}, {"nome", "Ingresso"}}.dump()));
        ASSERT_EQ(r.stato, 200) << r.corpo;
        const Json j = Json::parse(r.corpo);
        token = j["token"];
        segreto = j["signSecret"];
    }

    std::uint16_t porta() { return stato_ingressi()["porta"].get<std::uint16_t>(); }
    Json stato_ingressi() { return ok("ingressi_stato"); }
    RispostaHttp tablet(const std::string& req) {
        const std::string ca = leggi_file(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                                          "quorvi-bravon" / "ingressi-ca.pem");
        Tls t(ca, "127.0.0.1", porta());
        return t.scambia(req);
    }
    static std::string leggi_file(const std::filesystem::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A tablet check-in by the member's code, on a thread of its own; its HTTP status.
    std::future<int> passaggio_tablet() {
        const std::string req = firmata("/api/visit", Json{{"code", codice}}.dump(), token, segreto,
                                        ++seq, ora_locale());
        return std::async(std::launch::async, [this, req] { return tablet(req).stato; });
    }
    std::future<Answer> passaggio_desk() {
        return caller->start(
            "crm",
            {{"cmd", "crm_visit_register"},
             {"args", {{"memberId", socio}, {"source", "reception"}, {"at", ora_locale()}}}});
    }
    std::future<Answer> ricerca() {
        return caller->start("crm", {{"cmd", "crm_member_search"}, {"args", cerca_tutti()}});
    }
    static Json cerca_tutti() { return {{"text", ""}, {"today", ora_locale().substr(0, 10)}}; }
    template <class T>
    static T arriva(std::future<T>& f) {
        if (f.wait_for(BLOCCATO) != std::future_status::ready) {
            ADD_FAILURE() << "no answer: it waits behind the backup";
            std::abort();  // a held backup would keep the test waiting for ever
        }
        return f.get();
    }
    // The backup file of the gym as it is now, in a deposit of its own.
    std::string deposito() {
        Json w = ok("backup_esporta", {{"appVersion", "t"},
                                       {"exportedAt", "2025-03-01T10:00:00.000Z"},
                                       {"manifest", "{}"},
                                       {"stores", R"({"athletes":[]})"},
                                       {"frase", ""}});
        std::string bytes;
        for (;;) {
            Json p = ok("backup_parte", {{"file", w["file"]}, {"da", bytes.size()}});
            auto b = util::base64_decode(p["dati"].get<std::string>());
            bytes.append(b->begin(), b->end());
            if (p["fine"].get<bool>()) break;
        }
        return ok(
            "backup_carica",
            {{"file", ""}, {"dati", util::base64_encode(bytes)}, {"totale", bytes.size()}})["file"];
    }

    Sosta sosta;
    Json socio;
    std::string codice, token, segreto;
    std::uint64_t seq = 0;
};

TEST_F(BackupAccanto, CheckInsAndSearchesAnswerWhileEachBackupCallRuns) {
    const std::string file = deposito();
    // A second member after the file was written: the restore takes the gym back to one.
    ok("crm", Json::parse(R"({"cmd":"crm_member_create","args":{"input":
                      {"firstName":"Bea","lastName":"Blu"}}})"));
    struct Caso {
        std::string fase, comando;
        Json args;
    };
    const std::vector<Caso> casi{
        {"scrittura",
         "backup_esporta",
         {{"appVersion", "t"},
          {"exportedAt", "2025-03-01T10:00:00.000Z"},
          {"manifest", "{}"},
          {"stores", "{}"},
          {"frase", ""}}},
        {"lettura", "backup_leggi", {{"file", file}, {"frase", ""}}},
        {"ripristino", "backup_ripristina", {{"file", file}, {"frase", ""}}},
    };
    for (const Caso& c : casi) {
        SCOPED_TRACE(c.comando);
        const bool ripristino = c.fase == "ripristino";
        sosta.arma(c.fase);
        auto backup = caller->start(c.comando, c.args);
        ASSERT_TRUE(sosta.ferma());

        auto desk = passaggio_desk();
        auto banco = passaggio_tablet();
        auto cerca = ricerca();
        const Answer d = arriva(desk);
        const int t = arriva(banco);
        const Answer s = arriva(cerca);
        if (ripristino) {
            ASSERT_FALSE(d.ok);
            EXPECT_EQ(d.value, Json::parse(R"({"code":"db/restore-running",
                                  "message":"ripristino in corso: riprova tra poco"})"));
            EXPECT_EQ(t, 503);
        } else {
            EXPECT_TRUE(d.ok) << d.value.dump();
            EXPECT_EQ(t, 200);
        }
        ASSERT_TRUE(s.ok) << s.value.dump();
        // The gym as it was: both members, also while the restore replaces them.
        EXPECT_EQ(s.value.size(), 2u) << s.value.dump();
        // A second restore is refused at once too.
        if (ripristino) {
            EXPECT_EQ(caller->call("backup_ripristina", c.args).value["code"],
                      "db/restore-running");
        }

        sosta.rilascia();
        const Answer b = arriva(backup);
        ASSERT_TRUE(b.ok) << b.value.dump();
    }
    // Restored: one member, and the desk is served again.
    EXPECT_EQ(ok("crm", {{"cmd", "crm_member_search"}, {"args", cerca_tutti()}}).size(), 1u);
    auto desk = passaggio_desk();
    EXPECT_TRUE(arriva(desk).ok);
    // The tablet came back from the file without its signing secret: it pairs again.
    auto banco = passaggio_tablet();
    EXPECT_EQ(arriva(banco), 401);
}

TEST_F(BackupAccanto, AChangeOfModeWaitsForABackup) {
    const std::string file = deposito();
    for (const char* fase : {"lettura", "ripristino"}) {
        SCOPED_TRACE(fase);
        sosta.arma(fase);
        auto backup =
            caller->start(std::string(fase) == "lettura" ? "backup_leggi" : "backup_ripristina",
                          {{"file", file}, {"frase", ""}});
        ASSERT_TRUE(sosta.ferma());
        std::atomic<bool> rilasciata = false;
        auto cambio = std::async(std::launch::async, [&] {
            auto c = caller->modo().cambio();
            return rilasciata.load();
        });
        // Once the change waits, new data calls wait behind it: none is sent here.
        rilasciata = true;
        sosta.rilascia();
        EXPECT_TRUE(arriva(backup).ok);
        EXPECT_TRUE(arriva(cambio)) << "the change of mode ran beside the backup";
    }
}

// The question before a restore: the reading names what the desk wrote while it ran, and from its
// answer until the question is answered nothing is written (Cancel lets the desk go on); a question
// left open lapses by itself, and its restore is then refused; a restore not asked about refuses
// writes from its own start.
TEST_F(BackupAccanto, NothingAnsweredOkIsReplacedUnsaid) {
    const std::string file = deposito();
    const auto nuovo_socio = [&] {
        return caller->call("crm", Json::parse(R"({"cmd":"crm_member_create","args":{"input":
                      {"firstName":"Bea","lastName":"Blu"}}})"));
    };
    sosta.arma("lettura");
    auto lettura = caller->start("backup_leggi", {{"file", file}, {"frase", ""}});
    ASSERT_TRUE(sosta.ferma());
    auto desk = passaggio_desk();
    EXPECT_TRUE(arriva(desk).ok);
    EXPECT_TRUE(nuovo_socio().ok);
    sosta.rilascia();
    Answer letto = arriva(lettura);
    ASSERT_TRUE(letto.ok) << letto.value.dump();
    EXPECT_EQ(letto.value["durante"]["passaggi"], 1);
    EXPECT_EQ(letto.value["durante"]["iscritti"], 1);
    EXPECT_GE(letto.value["durante"]["scritture"].get<int>(), 2);
    EXPECT_EQ(letto.value["scadenza"], 120);

    // While the question is open, and until it is answered.
    desk = passaggio_desk();
    auto banco = passaggio_tablet();
    EXPECT_EQ(arriva(desk).value["code"], "db/restore-running");
    EXPECT_EQ(arriva(banco), 503);
    EXPECT_EQ(nuovo_socio().value["code"], "db/restore-running");
    // Cancel.
    ASSERT_TRUE(caller->call("backup_chiudi", {{"file", file}}).ok);
    desk = passaggio_desk();
    EXPECT_TRUE(arriva(desk).ok);

    // A question left open past its time: the desk goes on, the restore is refused.
    const std::string secondo = deposito();
    commands::depositi(caller->app()).durata_domanda = std::chrono::seconds(0);
    Answer scaduta = caller->call("backup_leggi", {{"file", secondo}, {"frase", ""}});
    ASSERT_TRUE(scaduta.ok) << scaduta.value.dump();
    EXPECT_EQ(scaduta.value["scadenza"], 0);
    EXPECT_TRUE(nuovo_socio().ok);
    EXPECT_EQ(caller->call("backup_ripristina", {{"file", secondo}, {"frase", ""}}).value["code"],
              "backup/domanda-scaduta");
    EXPECT_EQ(ok("crm", {{"cmd", "crm_member_search"}, {"args", cerca_tutti()}}).size(), 3u);

    // Not read first: refused from the restore's own start, while it reads the file.
    sosta.arma("lettura");
    auto ripristino = caller->start("backup_ripristina", {{"file", secondo}, {"frase", ""}});
    ASSERT_TRUE(sosta.ferma());
    desk = passaggio_desk();
    EXPECT_EQ(arriva(desk).value["code"], "db/restore-running");
    sosta.rilascia();
    Answer fatto = arriva(ripristino);
    ASSERT_TRUE(fatto.ok) << fatto.value.dump();
    EXPECT_EQ(ok("crm", {{"cmd", "crm_member_search"}, {"args", cerca_tutti()}}).size(), 2u);
    desk = passaggio_desk();
    EXPECT_TRUE(arriva(desk).ok);
}

}  // namespace
