#pragma once
// The mode of this computer and the locks around it.
//
// `Modo`: standalone or main (`Locale`), secondary of a main (`Postazione`, holding the shared
// client of the main), or unreadable workstation configuration (`ConfigIlleggibile`, holding the
// reason). A copy is cheap; a copy of `Postazione` shares the client, which lives as long as any
// copy holds it.
//
// `ModoApp`, the managed state, holds three things:
// - the mode behind the mode lock, taken only to copy or swap the value;
// - the change lock, which guards no data: every change of mode holds it alone from start to end
//   (guard `Cambio`), and every local data call holds it shared with the other data calls (guard
//   `Uso`), so that a change and a data call never overlap while data calls run side by side. A
//   change that waits for the data calls in flight keeps new ones from starting meanwhile;
// - the pairing flag, an atomic boolean that is only ever tried, never waited for (guard
//   `Abbinamento`).
//
// Lock order of the whole program: pairing flag, change lock, then (one at a time, each released
// before the next) the entrance server's state, the database slot `Db` and the mode lock. Nobody
// takes the change lock while holding any of the others. A holder that ends by an exception
// releases these locks like any other: they carry no mark, the mode stays usable.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "util/threads.hpp"

namespace postazioni {

namespace cliente {
class Cliente;
}

struct Locale {};
struct Postazione {
    std::shared_ptr<cliente::Cliente> cliente;
};
struct ConfigIlleggibile {
    std::string motivo;
};
using Modo = std::variant<Locale, Postazione, ConfigIlleggibile>;

inline bool locale(const Modo& m) {
    return std::holds_alternative<Locale>(m);
}

class ModoApp;

// Holds the change lock until it is dropped; the only way to set a new mode.
class Cambio {
  public:
    Cambio(Cambio&&) noexcept = default;
    Cambio& operator=(Cambio&&) noexcept = default;

    // A copy of the mode, as ModoApp::adesso; the change lock stays held.
    Modo modo() const;
    // Puts `nuovo` in place under the mode lock; the previous value (possibly the last holder of
    // a client) is released after that lock has been let go.
    void imposta(Modo nuovo);

  private:
    friend class ModoApp;
    Cambio(ModoApp& app, std::unique_lock<util::Mutex> ingresso,
           std::unique_lock<std::shared_mutex> lock)
        : app_(&app), ingresso_(std::move(ingresso)), lock_(std::move(lock)) {}
    ModoApp* app_;
    std::unique_lock<util::Mutex> ingresso_;
    std::unique_lock<std::shared_mutex> lock_;
};

// Holds the change lock shared, as a data call, until it is dropped.
class Uso {
  private:
    friend class ModoApp;
    explicit Uso(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}
    std::shared_lock<std::shared_mutex> lock_;
};

// Holds the pairing flag until it is dropped.
class Abbinamento {
  public:
    Abbinamento(Abbinamento&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Abbinamento& operator=(Abbinamento&&) = delete;
    Abbinamento(const Abbinamento&) = delete;
    ~Abbinamento() {
        if (flag_) flag_->exchange(false);
    }

  private:
    friend class ModoApp;
    explicit Abbinamento(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

class ModoApp {
  public:
    // The start mode; the change lock free, the pairing flag cleared.
    explicit ModoApp(Modo iniziale) : modo_(std::move(iniziale)) {}
    ModoApp(const ModoApp&) = delete;
    ModoApp& operator=(const ModoApp&) = delete;

    // A copy of the current mode, taken under the mode lock.
    Modo adesso() const {
        std::lock_guard lock(modo_mutex_);
        return modo_;
    }
    // True in every mode but Locale.
    bool in_postazione() const {
        std::lock_guard lock(modo_mutex_);
        return !locale(modo_);
    }
    // Takes the pairing flag, or none when it is already taken.
    std::optional<Abbinamento> abbinamento() {
        bool expected = false;
        if (!abbinamento_.compare_exchange_strong(expected, true)) return std::nullopt;
        return Abbinamento(abbinamento_);
    }
    // Takes the change lock alone, waiting while another change or any data call holds it.
    Cambio cambio() {
        std::unique_lock ingresso(ingresso_mutex_);
        return Cambio(*this, std::move(ingresso), std::unique_lock(cambio_mutex_));
    }
    // Takes the change lock shared, waiting while a change holds it or waits for it.
    Uso uso() {
        std::lock_guard ingresso(ingresso_mutex_);
        return Uso(std::shared_lock(cambio_mutex_));
    }

  private:
    friend class Cambio;
    mutable std::mutex modo_mutex_;
    Modo modo_;
    // Taken first by both guards, by a change for its whole hold: a change waiting for the data
    // calls in flight stops new ones here. Waiters watch briefly before sleeping.
    util::Mutex ingresso_mutex_;
    std::shared_mutex cambio_mutex_;
    std::atomic<bool> abbinamento_{false};
};

inline Modo Cambio::modo() const {
    return app_->adesso();
}

inline void Cambio::imposta(Modo nuovo) {
    {
        std::lock_guard lock(app_->modo_mutex_);
        std::swap(app_->modo_, nuovo);
    }
    // `nuovo` now holds the previous mode and is released here, outside the mode lock.
}

}  // namespace postazioni
