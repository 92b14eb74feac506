#pragma once
// A main workstation for wire tests: the entrance server with the workstation handlers on
// 127.0.0.1, a fake clock, a real store (document store and gym tables) in a temporary folder
// behind one mutex like the application's, and the requests of a secondary: pairing with its
// machine header and signed ping and call requests from a chosen 127.0.0.x source.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/migrations.hpp"
#include "crm/settings.hpp"
#include "ingressi/postazioni.hpp"
#include "ingressi/tablet.hpp"
#include "server_prova.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"
#include "util/gzip.hpp"

namespace qvtest {

// The store access over one real store, serialised like the application's database slot.
class ArchivioStore final : public ingressi::Archivio {
  public:
    explicit ArchivioStore(const std::filesystem::path& file) {
        auto s = store::Store::open(file, crm::migrations::open_hooks());
        if (!s) std::abort();
        store_.emplace(std::move(*s));
    }
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override {
        return store([&](store::Store& s) { lavoro(s.conn()); });
    }
    std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) override {
        std::lock_guard lock(mutex_);
        if (chiuso_) return std::unexpected(std::string("db/unavailable"));
        if (ripristino_) return std::unexpected(ripristino_->code);
        lavoro(*store_);
        return {};
    }
    // Reads go on during a restore, on the data as it was.
    std::expected<void, std::string> lettura(
        const std::function<void(store::Store&)>& lavoro) override {
        std::lock_guard lock(mutex_);
        if (chiuso_) return std::unexpected(std::string("db/unavailable"));
        lavoro(*store_);
        return {};
    }
    std::expected<void, std::string> con_lettura(
        const std::function<void(const store::sql::Connection&)>& lavoro) override {
        return lettura([&](store::Store& s) { lavoro(s.conn()); });
    }
    std::optional<util::Errore> ripristino() const override {
        std::lock_guard lock(mutex_);
        return ripristino_;
    }
    void chiudi(bool c = true) {
        std::lock_guard lock(mutex_);
        chiuso_ = c;
    }
    // As the application's slot while a restore replaces the data: every operation refused.
    void ripristina(bool r = true) {
        std::lock_guard lock(mutex_);
        ripristino_.reset();
        if (r)
            ripristino_ =
                util::Errore{"db/restore-running", "ripristino in corso: riprova tra poco"};
    }
    // Test access under the same lock.
    template <class F>
    auto con_store(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*store_);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<store::Store> store_;
    bool chiuso_ = false;
    std::optional<util::Errore> ripristino_;
};

inline const std::string MACCHINA_A(64, 'a');
inline const std::string MACCHINA_B(64, 'b');

inline std::string corpo_abbina(const std::string& codice, const std::string& nome = "Cassa",
                                const std::string& versione = "1.0.7",
                                const std::string& schema = "[1,7]") {
    return R"({"codice":")" + codice + R"(","nome":")" + nome + R"(","versione":")" + versione +
           R"(","schema":)" + schema + "}";
}

struct Credenziali {
    std::int64_t id = 0;
    std::string token;
    std::string segreto;
    std::string epoca;  // of the main's replay record, from the pairing reply
    std::uint64_t seq = 0;
};

struct Principale {
    TempDir dir;
    std::shared_ptr<ingressi::guardie::OrologioFinto> orologio =
        std::make_shared<ingressi::guardie::OrologioFinto>(1'780'000'000);
    ArchivioStore* archivio = nullptr;
    ingressi::certificato::Certificati cert;
    std::shared_ptr<ingressi::Contesto> contesto;
    std::unique_ptr<ingressi::http::Gestore> gestore;
    std::mutex avvisi_mutex;
    std::vector<ingressi::Avviso> avvisi;

    explicit Principale(bool postazioni = true) {
        // Made by the system clock, as a start makes them; the fake clock runs the server.
        auto c = ingressi::certificato::carica_o_crea(
            dir.path(), {}, ingressi::guardie::OrologioDiSistema{}.unix());
        if (!c) std::abort();
        cert = *c;
        auto a = std::make_unique<ArchivioStore>(dir.path() / "bravon.db");
        archivio = a.get();
        contesto = std::make_shared<ingressi::Contesto>(
            std::move(a), orologio, cert.radice_der().value(), [this](const ingressi::Avviso& v) {
                std::lock_guard l(avvisi_mutex);
                avvisi.push_back(v);
            });
        contesto->nome = "Reception";
        ingressi::server::gestori_tablet(contesto->gestori);
        ingressi::postazioni::gestori_postazioni(contesto->gestori);
        interruttore(postazioni);
        auto g = ingressi::http::avvia_su(contesto, {ip("127.0.0.1")}, 0, cert, tempi_brevi());
        if (!g) std::abort();
        gestore = std::move(*g);
    }
    ~Principale() {
        if (gestore) gestore->ferma();
    }
    void interruttore(bool on) {
        archivio->con_store([&](store::Store& s) {
            (void)crm::settings::set_stations_enabled(s.conn(), on);
            return 0;
        });
    }
    // One SQL value read under the store's lock.
    std::optional<store::sql::Value> valore(const std::string& sql,
                                            std::initializer_list<store::sql::Value> p = {}) {
        return archivio->con_store([&](store::Store& s) -> std::optional<store::sql::Value> {
            auto v = s.conn().scalar(sql, p);
            if (!v || !*v) return std::nullopt;
            return **v;
        });
    }
    std::int64_t intero(const std::string& sql, std::initializer_list<store::sql::Value> p = {}) {
        auto v = valore(sql, p);
        return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
    }
    std::optional<std::string> testo(const std::string& sql,
                                     std::initializer_list<store::sql::Value> p = {}) {
        auto v = valore(sql, p);
        if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
        return std::get<std::string>(*v);
    }
    std::string codice() { return contesto->abbinamenti_postazioni.nuovo()->first; }
    const ingressi::Indirizzo& dest() const { return gestore->locali().front(); }
    std::string ca_pem() const { return cert.radice_pem; }
    // Refusals charged to a source address.
    std::uint64_t addebiti(const char* sorgente) const {
        for (const auto& [a, n] : contesto->per_ip_postazioni.rifiuti())
            if (a == ip(sorgente)) return n;
        return 0;
    }
    std::size_t quanti_avvisi() {
        std::lock_guard l(avvisi_mutex);
        return avvisi.size();
    }

    // Waits (bounded) until `sorgente` holds fewer than its four slots: the server closes a
    // connection before its thread gives the slot back, and a connection of an address that holds
    // four waits at accept for at most `Tempi::coda`, then is closed; on a loaded machine the
    // threads of connections just closed can take longer than that to end.
    void posto_libero(const char* sorgente) {
        EXPECT_TRUE(attendi(
            [&] { return gestore->posti()->per_ip(ip(sorgente)) < ingressi::http::Posti::PER_IP; },
            std::chrono::milliseconds{30'000}))
            << sorgente << " still holds its slots";
    }
    // One request on a connection of its own, closed after the reply.
    RispostaProva post(const std::string& percorso, const std::string& corpo,
                       const std::string& intestazioni = "", const char* sorgente = "127.0.0.1") {
        posto_libero(sorgente);
        ClienteTls c(ca_pem(), sorgente, dest());
        return c.scambia("POST " + percorso + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                         intestazioni + "Content-Length: " + std::to_string(corpo.size()) +
                         "\r\n\r\n" + corpo);
    }
    std::string testata_firmata(Credenziali& k, const std::string& percorso,
                                const std::string& corpo) {
        const std::string tempo = ingressi::server::testo_locale(orologio->locale());
        const std::uint64_t seq = ++k.seq;
        return "Authorization: Bearer " + k.token + "\r\nX-QV-Time: " + tempo +
               "\r\nX-QV-Seq: " + std::to_string(seq) + "\r\nX-QV-Signature: " +
               util::firma(k.segreto, "POST", percorso, tempo, seq, util::as_bytes(corpo)) + "\r\n";
    }
    RispostaProva firmata(Credenziali& k, const std::string& percorso, const std::string& corpo,
                          const char* sorgente = "127.0.0.1", const std::string& altre = "") {
        return post(percorso, corpo, testata_firmata(k, percorso, corpo) + altre, sorgente);
    }
    // Pairs a workstation of machine `mch`; the credentials of the 200 reply.
    std::optional<Credenziali> abbina(const std::string& mch = MACCHINA_A,
                                      const std::string& nome = "Cassa",
                                      const char* sorgente = "127.0.0.1") {
        auto r = post("/api/postazione/abbina", corpo_abbina(codice(), nome),
                      "X-QV-Macchina: " + mch + "\r\n", sorgente);
        if (r.stato != 200) return std::nullopt;
        auto j = nlohmann::json::parse(r.corpo);
        Credenziali k;
        k.token = j["token"];
        k.segreto = j["signSecret"];
        k.epoca = j.value("epoca", "");
        k.id = intero("SELECT id FROM crm_devices WHERE token_hash = ?1",
                      {store::sql::Value(util::hex_lower(util::sha256(k.token)))});
        return k;
    }
    RispostaProva ping(Credenziali& k,
                       const std::string& corpo = R"({"schema":[1,7],"versione":"1.0.7"})",
                       const char* sorgente = "127.0.0.1") {
        return firmata(k, "/api/postazione/ping", corpo, sorgente);
    }
    static std::string corpo_chiamata(const std::string& id, const std::string& chiamata,
                                      const std::string& versione = "1.0.7",
                                      const std::string& schema = "[1,7]") {
        return R"({"chiamata":)" + chiamata + R"(,"idRichiesta":")" + id + R"(","schema":)" +
               schema + R"(,"versione":")" + versione + R"("})";
    }
    RispostaProva chiama(Credenziali& k, const std::string& id, const std::string& chiamata,
                         const char* sorgente = "127.0.0.1") {
        return firmata(k, "/api/postazione/chiamata", corpo_chiamata(id, chiamata), sorgente);
    }
};

}  // namespace qvtest
