/*
 * Decides who may go on: it limits requests and refusals by address, wrong attempts by device, and
 * pairing to short-lived codes. The guards keep their tables in memory under their own mutex and
 * mostly take the time from the caller as Unix seconds, so one request can be judged at one
 * instant. Old entries are pruned when a guard is next used, with no background work. Asking and
 * recording are often separate calls, so a limit holds only if the caller reports each failure.
 */
#include "ingressi/guardie.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ingressi::guardie {

namespace {

// Drops the seconds t with now - t >= window (a future t stays).
void pota(std::deque<std::int64_t>& q, std::int64_t now, std::int64_t window) {
    // With a window of 60, a second 100 still counts at 159 and is dropped at 160.
    std::erase_if(q, [&](std::int64_t t) { return now - t >= window; });
}

bool riempi_da_file(unsigned char* p, std::size_t n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file or an error leaves got below n, which the final comparison turns into a
        // failure.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

bool riempi(unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // The kernel lacks getrandom, so only the bytes still to be filled come from the device
        // file.
        if (r < 0 && errno == ENOSYS) return riempi_da_file(p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::int64_t unix_di(std::chrono::system_clock::time_point t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A clock set before 1970 reads as 0, so callers never get a negative time.
    return s < 0 ? 0 : s;
}

std::int64_t OrologioDiSistema::unix() const {
    return unix_di(std::chrono::system_clock::now());
}

util::Avvio OrologioDiSistema::avvio() const {
    return util::avvio_di_sistema();
}

std::chrono::local_seconds OrologioDiSistema::locale() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    namespace c = std::chrono;
    // tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2.
    const c::local_days giorno{c::year{tm.tm_year + 1900} /
                               c::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                               c::day(static_cast<unsigned>(tm.tm_mday))};
    return giorno + c::hours{tm.tm_hour} + c::minutes{tm.tm_min} + c::seconds{tm.tm_sec};
}

std::expected<std::string, std::string> casuali_hex(std::size_t n) {
    std::string bytes(n, '\0');
    // Zero bytes give an empty text without asking for randomness; otherwise each byte becomes two
    // digits, 0xAF giving "af".
    if (n && !riempi(reinterpret_cast<unsigned char*>(bytes.data()), n))
        return std::unexpected(std::string(ERRORE_ENTROPIA));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// ---- PerIp --------------------------------------------------------------------------------------

EsitoIp PerIp::ammetti(const Ip& ip, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // Only an unknown address meets a full table. Entries neither blocked nor used for BLOCCO
    // seconds make room; if there are none, the newcomer is refused without being stored, while
    // known addresses carry on.
    if (tabella_.size() >= MASSIMO_INDIRIZZI && !tabella_.contains(ip)) {
        std::erase_if(tabella_, [&](const auto& e) {
            return e.second.bloccato_fino <= now && now - e.second.ultimo >= BLOCCO;
        });
        if (tabella_.size() >= MASSIMO_INDIRIZZI) return EsitoIp::Limitato;
    }
    Stato& s = tabella_[ip];
    s.ultimo = now;
    // A request during a block refreshes ultimo, which keeps the entry from being evicted, but
    // does not lengthen the block.
    if (now < s.bloccato_fino) return EsitoIp::Bloccato;
    pota(s.richieste, now, FINESTRA);
    if (s.richieste.size() >= limite_) return EsitoIp::Limitato;
    // Only admitted requests are counted, so a client that keeps retrying over the limit gets in
    // again once its older ones leave the window.
    s.richieste.push_back(now);
    return EsitoIp::Ammesso;
}

void PerIp::rifiuto(const Ip& ip, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stato& s = tabella_[ip];
    s.ultimo = now;
    ++s.totale_rifiuti;
    pota(s.rifiuti_recenti, now, FINESTRA_RIFIUTI);
    s.rifiuti_recenti.push_back(now);
    // The tenth refusal within the window starts the block. Clearing the list means that ten new
    // ones are needed for another, while totale_rifiuti keeps growing.
    if (s.rifiuti_recenti.size() > 9) {
        s.bloccato_fino = now + BLOCCO;
        s.rifiuti_recenti.clear();
    }
}

bool PerIp::bloccato(const Ip& ip, std::int64_t now) const {
    std::lock_guard lock(mutex_);
    auto it = tabella_.find(ip);
    return it != tabella_.end() && now < it->second.bloccato_fino;
}

std::int64_t PerIp::fine_blocco(const Ip& ip, std::int64_t now) const {
    std::lock_guard lock(mutex_);
    auto it = tabella_.find(ip);
    // 0 stands for no block in force, including one that ended exactly at now.
    return it != tabella_.end() && now < it->second.bloccato_fino ? it->second.bloccato_fino : 0;
}

std::vector<std::size_t> PerIp::recenti(std::span<const Ip> ips, std::int64_t now) const {
    std::vector<std::size_t> out;
    out.reserve(ips.size());
    // One lock covers the whole list, so the results describe a single moment, in the order of ips
    // and with repeated addresses answered again.
    std::lock_guard lock(mutex_);
    for (const Ip& ip : ips) {
        auto it = tabella_.find(ip);
        if (it == tabella_.end()) {
            out.push_back(0);
        } else if (now < it->second.bloccato_fino) {
            out.push_back(BLOCCATO);
        } else {
            const auto& r = it->second.rifiuti_recenti;
            // The method is const, so old refusals are left out of the count rather than pruned.
            out.push_back(static_cast<std::size_t>(std::count_if(
                r.begin(), r.end(), [&](std::int64_t t) { return now - t < FINESTRA_RIFIUTI; })));
        }
    }
    return out;
}

std::vector<Ip> PerIp::bloccati(std::int64_t now) const {
    std::vector<Ip> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ip, s] : tabella_)
            if (s.bloccato_fino > now) out.push_back(ip);
    }
    // Sorting works on the copy, after the lock is released, so requests do not wait for it.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<Ip, std::uint64_t>> PerIp::rifiuti() const {
    std::vector<std::pair<Ip, std::uint64_t>> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [ip, s] : tabella_)
            if (s.totale_rifiuti != 0) out.emplace_back(ip, s.totale_rifiuti);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Limite, Sconosciuti ------------------------------------------------------------------------

bool Limite::consenti(std::int64_t dispositivo, std::int64_t now) const {
    std::lock_guard lock(mutex_);
    auto it = tabella_.find(dispositivo);
    return it == tabella_.end() || now >= it->second.bloccato_fino;
}

void Limite::sbagliato(std::int64_t dispositivo, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stato& s = tabella_[dispositivo];
    pota(s.sbagliati, now, 60);
    s.sbagliati.push_back(now);
    // The fifth wrong attempt within 60 seconds blocks the device: if it comes at 100, consenti
    // refuses until 159 and allows at 160, with the count back at zero.
    if (s.sbagliati.size() > 4) {
        s.bloccato_fino = now + 60;
        s.sbagliati.clear();
    }
}

bool Sconosciuti::consenti(std::int64_t dispositivo, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto& q = tabella_[dispositivo];
    pota(q, now, FINESTRA);
    // Asking costs nothing here; only segna adds to the count, and the pruning above is what keeps
    // the queue short.
    return q.size() < MASSIMO;
}

void Sconosciuti::segna(std::int64_t dispositivo, std::int64_t now) {
    std::lock_guard lock(mutex_);
    tabella_[dispositivo].push_back(now);
}

// ---- Abbinamenti --------------------------------------------------------------------------------

std::expected<std::pair<std::string, std::int64_t>, std::string> Abbinamenti::nuovo() {
    // The code, 32 hex digits, is drawn before anything changes, so a failure leaves the window
    // and the earlier codes as they were.
    auto codice = casuali_hex(16);
    if (!codice) return std::unexpected(codice.error());
    const std::int64_t now = orologio_->unix();
    std::lock_guard lock(mutex_);
    aperta_ = true;
    // Codes are appended in order of creation, so the first is the oldest and gives way when the
    // list is full.
    if (codici_.size() >= MASSIMO_CODICI) codici_.erase(codici_.begin());
    codici_.emplace_back(*codice, now + durata_);
    return codici_.back();
}

void Abbinamenti::chiudi() {
    std::lock_guard lock(mutex_);
    aperta_ = false;
    // Dropping the codes keeps those already handed out from working again when nuovo reopens the
    // window.
    codici_.clear();
}

bool Abbinamenti::aperta() const {
    std::lock_guard lock(mutex_);
    return aperta_;
}

bool Abbinamenti::consuma(std::string_view codice, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // A code is dead at its expiry second: made at 1000 to last 600, it works at 1599 and is gone
    // at 1600. The window itself stays open.
    std::erase_if(codici_, [&](const auto& c) { return c.second <= now; });
    if (!aperta_ || codici_.empty()) return false;
    std::size_t trovato = codici_.size();
    for (std::size_t i = 0; i < codici_.size(); ++i) {
        const std::string& c = codici_[i].first;
        if (c.size() != codice.size()) continue;
        unsigned char diff = 0;
        // Differences are gathered over the full length, and the outer loop does not stop at a
        // match, so the time taken does not tell how many leading characters were right.
        for (std::size_t k = 0; k < c.size(); ++k)
            diff |= static_cast<unsigned char>(c[k] ^ codice[k]);
        if (diff == 0) trovato = i;
    }
    if (trovato == codici_.size()) return false;
    // Erasing under the same lock as the search makes a code single-use: of two threads presenting
    // it together, one succeeds.
    codici_.erase(codici_.begin() + static_cast<std::ptrdiff_t>(trovato));
    return true;
}

}  // namespace ingressi::guardie
