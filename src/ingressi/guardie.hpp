#pragma once
// The in-memory guards of the entrance server, with the clock and the random source that the
// server's handlers share:
// - PerIp: per peer address, a limit on requests per 60 s and a block of 900 s after the tenth
//   refusal within 300 s;
// - Limite: per tablet, the PIN keypad locked for 60 s after the fifth wrong PIN within 60 s;
// - Sconosciuti: per tablet, at most 60 PINs that match no member in any hour;
// - Abbinamenti: the one-time pairing codes of one kind of device and its pairing window;
// - casuali_hex: random bytes from the operating system as lower-case hexadecimal;
// - Orologio: the clock (system or fake).
//
// Times are whole Unix seconds; every operation but Abbinamenti::nuovo is given `now` by its
// caller. Each guard has its own mutex, held for one operation and never together with another
// guard's. Nothing here fails except the random source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingressi/ip.hpp"
#include "util/avvio.hpp"

namespace ingressi::guardie {

class Orologio {
  public:
    virtual ~Orologio() = default;
    // Unix seconds; 0 when the system clock stands before 1970.
    virtual std::int64_t unix() const = 0;
    // The local wall-clock date and time, without zone.
    virtual std::chrono::local_seconds locale() const = 0;
    // The boot clock (util/avvio.hpp), which a step of the wall clock leaves alone.
    virtual util::Avvio avvio() const = 0;
};

class OrologioDiSistema final : public Orologio {
  public:
    std::int64_t unix() const override;
    std::chrono::local_seconds locale() const override;
    util::Avvio avvio() const override;
};

// A clock that stands where it is put (tests and benchmarks). `avanza` lets time pass (the wall
// and the boot clock move together); `imposta` steps the wall clock alone.
class OrologioFinto final : public Orologio {
  public:
    explicit OrologioFinto(std::int64_t unix = 1'700'000'000) : unix_(unix) {}
    std::int64_t unix() const override { return unix_.load(); }
    std::chrono::local_seconds locale() const override {
        const std::int64_t letto = unix_.load();
        if (const std::int64_t s = salto_.exchange(0); s != 0) unix_.fetch_add(s);
        return std::chrono::local_seconds{std::chrono::seconds{letto}};
    }
    util::Avvio avvio() const override {
        std::lock_guard l(avvio_mutex_);
        return {avvio_id_, avvio_.load()};
    }
    void imposta(std::int64_t unix) { unix_.store(unix); }
    void avanza(std::int64_t secondi) {
        unix_.fetch_add(secondi);
        avvio_.fetch_add(secondi);
    }
    // The clock is stepped by `secondi` right after its next local reading (a step that falls
    // while a request the reading was for goes on).
    void salta_dopo_lettura(std::int64_t secondi) { salto_.store(secondi); }
    // A new start of the computer, `secondi` into it.
    void riavvia(std::string id, std::int64_t secondi = 0) {
        std::lock_guard l(avvio_mutex_);
        avvio_id_ = std::move(id);
        avvio_.store(secondi);
    }

  private:
    mutable std::atomic<std::int64_t> unix_;
    mutable std::atomic<std::int64_t> salto_{0};
    std::atomic<std::int64_t> avvio_{1000};
    mutable std::mutex avvio_mutex_;
    std::string avvio_id_ = "avvio-finto";
};

// Unix seconds of a system clock reading; 0 before 1970.
std::int64_t unix_di(std::chrono::system_clock::time_point t);

inline constexpr std::string_view ERRORE_ENTROPIA = "sorgente di entropia";

// n bytes from the operating system's random source as 2n lower-case hexadecimal characters;
// ERRORE_ENTROPIA when the source cannot deliver (no weaker substitute is used).
std::expected<std::string, std::string> casuali_hex(std::size_t n);

enum class EsitoIp { Ammesso, Bloccato, Limitato };

class PerIp {
  public:
    static constexpr std::size_t MASSIMO_INDIRIZZI = 4096;
    static constexpr std::int64_t FINESTRA = 60;
    static constexpr std::int64_t FINESTRA_RIFIUTI = 300;
    static constexpr std::int64_t BLOCCO = 900;

    explicit PerIp(std::size_t limite) : limite_(limite) {}

    EsitoIp ammetti(const Ip& ip, std::int64_t now);
    void rifiuto(const Ip& ip, std::int64_t now);
    bool bloccato(const Ip& ip, std::int64_t now) const;
    // The second the address's block ends, or 0 when it is not blocked at `now`.
    std::int64_t fine_blocco(const Ip& ip, std::int64_t now) const;
    // Addresses blocked at `now`, ascending.
    std::vector<Ip> bloccati(std::int64_t now) const;
    // (address, refusals charged since its record was made) for every address with one or more,
    // ascending.
    std::vector<std::pair<Ip, std::uint64_t>> rifiuti() const;
    // For each address, the refusals charged to it within the last FINESTRA_RIFIUTI seconds
    // (0 for an address without a record); BLOCCATO for one blocked at `now`. One lock for all.
    static constexpr std::size_t BLOCCATO = SIZE_MAX;
    std::vector<std::size_t> recenti(std::span<const Ip> ips, std::int64_t now) const;
    std::size_t limite() const { return limite_; }

  private:
    struct Stato {
        std::deque<std::int64_t> richieste;
        std::deque<std::int64_t> rifiuti_recenti;
        std::int64_t bloccato_fino = 0;
        std::uint64_t totale_rifiuti = 0;
        std::int64_t ultimo = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<Ip, Stato> tabella_;
    std::size_t limite_;
};

class Limite {
  public:
    bool consenti(std::int64_t dispositivo, std::int64_t now) const;
    void sbagliato(std::int64_t dispositivo, std::int64_t now);

  private:
    struct Stato {
        std::deque<std::int64_t> sbagliati;
        std::int64_t bloccato_fino = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, Stato> tabella_;
};

class Sconosciuti {
  public:
    static constexpr std::int64_t FINESTRA = 3600;
    static constexpr std::size_t MASSIMO = 60;
    bool consenti(std::int64_t dispositivo, std::int64_t now);
    void segna(std::int64_t dispositivo, std::int64_t now);

  private:
    std::mutex mutex_;
    std::unordered_map<std::int64_t, std::deque<std::int64_t>> tabella_;
};

class Abbinamenti {
  public:
    static constexpr std::size_t MASSIMO_CODICI = 4;

    Abbinamenti(std::shared_ptr<const Orologio> orologio, std::int64_t durata)
        : orologio_(std::move(orologio)), durata_(durata) {}

    // Opens the window and issues a code of 32 lower-case hexadecimal characters with its expiry;
    // a fifth live code pushes out the oldest. Fails only with the random source.
    std::expected<std::pair<std::string, std::int64_t>, std::string> nuovo();
    // Closes the window and forgets every code.
    void chiudi();
    // True when `codice` was live (window open, now before its expiry): it is used up.
    bool consuma(std::string_view codice, std::int64_t now);
    bool aperta() const;
    std::int64_t durata() const { return durata_; }

  private:
    std::shared_ptr<const Orologio> orologio_;
    std::int64_t durata_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::int64_t>> codici_;  // oldest first
    bool aperta_ = false;
};

}  // namespace ingressi::guardie
