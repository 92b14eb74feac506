#pragma once
// The main workstation of the workstation benchmarks, in this process on loopback: a database
// file with stations enabled, one paired station "Banco" (token `TOKEN`, secret `SEGRETO`) and
// the athletes "v0" to "v99", behind the entrance server with its workstation routes on
// 127.0.0.1 (a free port). Its clock is a fake one the benchmarks move themselves.

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/db.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/http.hpp"
#include "ingressi/postazioni.hpp"

namespace bench {

inline const std::string TOKEN(64, 'a');
inline const std::string SEGRETO(64, 'f');

// The entrance server's store access over a database slot (the same one the benchmarks' local
// calls use), for every benchmark that runs the server.
class ArchivioDb final : public ingressi::Archivio {
  public:
    explicit ArchivioDb(commands::Db& db) : db_(&db) {}
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override {
        return store([&](store::Store& s) { lavoro(s.conn()); });
    }
    std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) override {
        auto r = commands::with_store(
            *db_, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                lavoro(s);
                return {};
            });
        if (!r) return std::unexpected(r.error().code);
        return {};
    }

  private:
    commands::Db* db_;
};

// Made afresh in the directory "qv-<nome>-<pid>" under the temporary directory; the server is
// stopped and the directory removed at the end. Aborts when the server cannot start.
struct Principale {
    std::filesystem::path dir;
    std::shared_ptr<commands::Db> db;
    std::shared_ptr<ingressi::guardie::OrologioFinto> orologio;
    ingressi::certificato::Certificati cert;
    std::unique_ptr<ingressi::http::Gestore> server;

    explicit Principale(std::string_view nome) {
        dir = std::filesystem::temp_directory_path() / fmt::format("qv-{}-{}", nome, ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = std::make_shared<commands::Db>(commands::apri_db(false, dir / "bravon.db"));
        orologio = std::make_shared<ingressi::guardie::OrologioFinto>(1'780'000'000);
        (void)commands::with_store(
            *db, [](store::Store& s) -> std::expected<void, commands::CmdError> {
                (void)crm::settings::set_stations_enabled(s.conn(), true);
                (void)crm::devices::pair_station(s.conn(), "Banco", TOKEN, SEGRETO,
                                                 std::string(64, 'c'), "1.0.3",
                                                 "2026-01-01T00:00:00Z");
                for (int i = 0; i < 100; ++i)
                    (void)s.put("athletes", nlohmann::json{{"vaultId", fmt::format("v{}", i)},
                                                           {"name", "Atleta"}});
                return {};
            });
        // Made by the system clock, as a start makes them; the fake clock runs the server.
        auto c = ingressi::certificato::carica_o_crea(
            dir, {}, ingressi::guardie::OrologioDiSistema{}.unix());
        if (!c) std::abort();
        cert = std::move(*c);
        auto contesto = std::make_shared<ingressi::Contesto>(
            std::make_unique<ArchivioDb>(*db), orologio, cert.radice_der().value(), nullptr);
        contesto->nome = "Banco";
        ingressi::postazioni::gestori_postazioni(contesto->gestori);
        auto g = ingressi::http::avvia_su(contesto, {ingressi::Ip::v4(127, 0, 0, 1)}, 0, cert);
        if (!g) std::abort();
        server = std::move(*g);
    }
    ~Principale() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
    Principale(const Principale&) = delete;
    Principale& operator=(const Principale&) = delete;
};

}  // namespace bench
