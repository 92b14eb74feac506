#include "commands/postazione.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "crm/settings.hpp"

namespace commands {

namespace fs = std::filesystem;
using postazioni::cliente::StatoCollegamento;

void to_json(Json& j, const StatoPostazione& s) {
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    j = Json::object();
    j["modo"] = s.modo;
    j["principale"] = s.principale ? *s.principale : Json(nullptr);
    j["raggiungibile"] = opt(s.raggiungibile);
    j["ultimoContatto"] = opt(s.ultimo_contatto);
    j["errore"] = opt(s.errore);
    j["versionePrincipale"] = opt(s.versione_principale);
}

StatoPostazione stato_da(const postazioni::config::Principale& principale,
                         const StatoCollegamento& stato) {
    Json p = Json::object();
    p["indirizzo"] = principale.indirizzi.empty() ? Json(nullptr) : Json(principale.indirizzi[0]);
    p["nome"] = principale.nome;
    return StatoPostazione{"postazione",          std::move(p), stato.raggiungibile,
                           stato.ultimo_contatto, stato.errore, stato.versione_principale};
}

StatoPostazione stato_con(Db& db, const postazioni::Modo& modo) {
    if (const auto* p = std::get_if<postazioni::Postazione>(&modo))
        return stato_da(p->cliente->principale(), p->cliente->stato());
    if (std::holds_alternative<postazioni::ConfigIlleggibile>(modo)) {
        StatoPostazione s{"postazione"};
        s.raggiungibile = false;
        s.errore = "postazione/config-illeggibile";
        return s;
    }
    auto acceso = with_store(db, [](store::Store& s) -> std::expected<bool, CmdError> {
        auto on = crm::settings::stations_enabled(s.conn());
        if (!on) return std::unexpected(CmdError{on.error().code, on.error().message});
        return *on;
    });
    return StatoPostazione{acceso && *acceso ? "principale" : "autonomo"};
}

StatoPostazione stato_postazione(Db& db, const postazioni::ModoApp& modo) {
    return stato_con(db, modo.adesso());
}

namespace {

// The whole file, or the system's text of the failure.
std::expected<std::string, std::string> read_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string perche_illeggibile(const fs::path& file) {
    std::string detail;
    if (auto text = read_file(file); !text) {
        detail = text.error();
    } else if (auto c = postazioni::config::analizza(*text); !c) {
        detail = c.error();
    } else {
        detail = "illeggibile all'avvio";
    }
    return fmt::format("configurazione della postazione illeggibile ({}): {}", file.string(),
                       detail);
}

postazioni::Modo modo_all_avvio(const fs::path& data_dir, std::shared_ptr<AppSlot> slot,
                                const CreaCliente& crea) {
    const fs::path file = postazioni::config::percorso(data_dir);
    if (auto config = postazioni::config::leggi(data_dir))
        return postazioni::Postazione{crea(data_dir, std::move(*config), std::move(slot))};
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (!exists && !ec) return postazioni::Locale{};
    return postazioni::ConfigIlleggibile{perche_illeggibile(file)};
}

namespace {

class ClienteNonDisponibile final : public postazioni::cliente::Cliente {
  public:
    explicit ClienteNonDisponibile(postazioni::config::ConfigPostazione c)
        : principale_(std::move(c.principale)) {}

    std::expected<postazioni::chiamata::Risposta, CmdError> chiama(
        postazioni::chiamata::Chiamata) override {
        CmdError e{"postazione/irraggiungibile",
                   "il collegamento al principale non e' disponibile in questa versione di Bravon"};
        std::lock_guard lock(mutex_);
        stato_.raggiungibile = false;
        stato_.errore = e.code;
        return std::unexpected(std::move(e));
    }
    postazioni::config::Principale principale() const override { return principale_; }
    StatoCollegamento stato() const override {
        std::lock_guard lock(mutex_);
        return stato_;
    }

  private:
    const postazioni::config::Principale principale_;
    mutable std::mutex mutex_;
    StatoCollegamento stato_;
};

}  // namespace

std::shared_ptr<postazioni::cliente::Cliente> cliente_non_disponibile(
    postazioni::config::ConfigPostazione config) {
    return std::make_shared<ClienteNonDisponibile>(std::move(config));
}

AvvioDati avvio_dati(const std::expected<fs::path, platform::PlatformError>& data_dir,
                     const std::expected<fs::path, platform::PlatformError>& db_path,
                     std::shared_ptr<AppSlot> slot) {
    postazioni::Modo modo =
        data_dir ? modo_all_avvio(*data_dir, std::move(slot),
                                  [](const auto&, auto config, auto) {
                                      return cliente_non_disponibile(std::move(config));
                                  })
                 : postazioni::Modo(postazioni::Locale{});
    auto db = std::make_shared<Db>(apri_db(!postazioni::locale(modo), db_path));
    return {std::move(modo), std::move(db)};
}

}  // namespace commands
