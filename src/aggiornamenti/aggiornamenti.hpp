#pragma once
// Update check and install.
//
// controlla asks the feed of this major version whether a newer version exists and keeps it in
// InAttesa; installa takes it out, streams the package into a temporary file next to the program
// file (hashing it on the way), checks its minisign signature, renames it over the program file
// and hands back the path to start again. A failed or interrupted install never touches the
// program file: nothing unverified is renamed, and the temporary file always goes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "aggiornamenti/feed.hpp"
#include "aggiornamenti/rete.hpp"
#include "util/errore.hpp"

namespace aggiornamenti {

// The pending update, empty at start. The mutex is held only to replace or take it.
class InAttesa {
  public:
    void metti(std::optional<Aggiornamento> a) {
        std::lock_guard lock(mutex_);
        slot_ = std::move(a);
    }
    std::optional<Aggiornamento> prendi() {
        std::lock_guard lock(mutex_);
        return std::exchange(slot_, std::nullopt);
    }
    bool vuoto() const {
        std::lock_guard lock(mutex_);
        return !slot_.has_value();
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Aggiornamento> slot_;
};

// The reply of a check that found an update. `installabile` is false when this user cannot write
// the program's folder (an install by the system's package manager): the page then points to the
// package manager instead of offering a download that would fail.
struct Disponibile {
    std::string versione;
    std::string attuale;
    std::optional<std::string> note;
    std::optional<std::string> data;
    bool installabile = true;
};
void to_json(nlohmann::ordered_json& j, const Disponibile& d);

// The payload of "aggiornamento:progresso".
struct Progresso {
    std::uint64_t scaricati = 0;
    std::optional<std::uint64_t> totale;
};
void to_json(nlohmann::ordered_json& j, const Progresso& p);

inline constexpr std::string_view EVENTO_PROGRESSO = "aggiornamento:progresso";

// What the updater works with; the defaults are the program's own.
struct Impostazioni {
    std::string versione{assets::version_text};
    std::string chiave{assets::updater_pubkey};  // base64 of the minisign public-key file
    std::string piattaforma{aggiornamenti::piattaforma()};
    OpzioniRete rete;
    // The file to replace; nullopt: destinazione().
    std::optional<std::filesystem::path> destinazione;
    // The feed base; nullopt: base().
    std::optional<std::string> base;
};

// The program file an install replaces: the file APPIMAGE names when it is a regular file,
// otherwise the running executable. Resolved once, at the first call (make it early: after an
// install /proc/self/exe names the old, deleted file).
std::expected<std::filesystem::path, std::string> destinazione();
// The same, resolved now.
std::expected<std::filesystem::path, std::string> trova_destinazione();

std::expected<std::optional<Disponibile>, util::Errore> controlla(InAttesa& attesa,
                                                                  const Impostazioni& imp = {});

// Installs the pending update; the installed program file on success. `progresso` gets every
// received chunk's running total.
std::expected<std::filesystem::path, util::Errore> installa(
    InAttesa& attesa, const std::function<void(const Progresso&)>& progresso,
    const Impostazioni& imp = {});

// The name of the temporary file an install of `target` writes.
std::filesystem::path file_temporaneo(const std::filesystem::path& target);

}  // namespace aggiornamenti
