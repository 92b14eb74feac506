#include "commands/db.hpp"

#include <fmt/format.h>

#include "crm/migrations.hpp"

namespace commands {

namespace fs = std::filesystem;

Db::Presa::~Presa() {
    if (stato_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > eccezioni_)
        stato_->segnata = true;
}

Db::Db(Interno interno) : stato_(std::make_unique<detail::DbStato>()) {
    stato_->interno = std::move(interno);
}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Db::Presa Db::prendi() const {
    return Presa(*stato_, std::unique_lock(stato_->mutex));
}

Db::Interno Db::apri(const fs::path& path) {
    Interno out;
    out.path = path;
    try {
        auto opened = crm::open_database(path);
        if (opened)
            out.store.emplace(std::move(*opened));
        else
            out.reason = opened.error().message();
    } catch (const std::exception& e) {
        out.reason = e.what();
    }
    return out;
}

std::expected<void, CmdError> Db::apri_ora(fs::path path) {
    auto presa = prendi();
    if (presa.segnata()) return std::unexpected(db_segnato());
    Interno nuovo = apri(path);
    std::optional<std::string> reason = nuovo.reason;
    *presa = std::move(nuovo);
    if (reason) return std::unexpected(CmdError{"db/io", std::move(*reason)});
    return {};
}

void Db::chiudi_per(std::string_view reason) {
    auto presa = prendi();
    presa->store.reset();
    presa->reason = std::string(reason);
}

std::optional<fs::path> Db::percorso() const {
    auto presa = prendi();
    return presa->path;
}

Db apri_db(bool non_locale, const std::expected<fs::path, platform::PlatformError>& path) {
    if (non_locale) {
        Db::Interno closed;
        if (path) closed.path = *path;
        closed.reason = std::string(MOTIVO_POSTAZIONE);
        return Db(std::move(closed));
    }
    if (!path) {
        Db::Interno closed;
        closed.reason = path.error().text();
        return Db(std::move(closed));
    }
    return Db(Db::apri(*path));
}

CmdError db_non_disponibile(const Db::Interno& slot) {
    return CmdError{"db/unavailable",
                    fmt::format("database non disponibile ({}): {}",
                                slot.path ? slot.path->string() : "percorso non determinabile",
                                slot.reason ? *slot.reason : "motivo sconosciuto")};
}

CmdError db_segnato() {
    return CmdError{"db/locked", "accesso al database non disponibile"};
}

}  // namespace commands
