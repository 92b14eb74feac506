/*
 * Runs HTTP GETs through libcurl, with one Trasferimento carrying the limits, counters and outcome
 * of a whole transfer, redirects included. richiesta sets up each hop and performs it; meanwhile
 * curl calls ricevi for body bytes and avanzamento for the clock checks. Either callback stops the
 * transfer by its return value and leaves a flag saying why, which richiesta turns into a message.
 * scarica_testo collects the body in a string, while scarica passes it on to the caller's
 * callback.
 */
#include "aggiornamenti/rete.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "aggiornamenti/feed.hpp"

namespace aggiornamenti {

namespace {

// libcurl's global set-up must run once, before the first handle exists. call_once also makes a
// second thread wait until the first has finished it.
void inizializza() {
    static std::once_flag una;
    std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Either testo or pezzo is set, and ricevi picks its path by testo. The defaults leave the time
// and rate checks off, so the feed passes through avanzamento without being stopped.
struct Trasferimento {
    CURL* curl = nullptr;
    const Pezzo* pezzo = nullptr;
    std::string* testo = nullptr;
    std::size_t massimo = 0;
    bool troppo = false;
    bool fermato = false;
    std::optional<std::uint64_t> totale;
    bool totale_letto = false;
    Clock::time_point ultimo_dato;
    std::chrono::milliseconds senza_dati{0};
    bool inattivo = false;
    // The package's bounds (none for the feed, which has its own).
    std::uint64_t tetto = UINT64_MAX;
    // Counts body bytes of successful answers on the package path; dropped bodies and the feed are
    // not included.
    std::uint64_t ricevuti = 0;
    bool grande = false;
    Clock::time_point scadenza = Clock::time_point::max();
    bool scaduto = false;
    std::uint64_t minimo = 0;
    std::chrono::milliseconds durata_finestra{0};
    // Start of the current span; ricevuti_finestra is the value of ricevuti at that moment.
    Clock::time_point finestra;
    std::uint64_t ricevuti_finestra = 0;
    bool lento = false;
};

long stato_http(CURL* c) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// curl passes an item size of 1, so n is the byte count. Returning n means the bytes were taken,
// even when they are dropped; a different value makes curl abort the transfer.
std::size_t ricevi(char* dati, std::size_t, std::size_t n, void* user) {
    auto* t = static_cast<Trasferimento*>(user);
    t->ultimo_dato = Clock::now();
    long code = stato_http(t->curl);
    if (code < 200 || code >= 300) return n;  // the body of a redirect or an error: dropped
    if (t->testo) {
        // A body of exactly massimo bytes is accepted. With a limit of 1000 and 900 held, a chunk
        // of 100 fits and one of 101 stops the transfer.
        if (t->testo->size() + n > t->massimo) {
            t->troppo = true;
            return 0;
        }
        t->testo->append(dati, n);
        return n;
    }
    // The headers have arrived by the first body chunk, so the length is read then and kept. curl
    // gives -1 when the server announced none, and totale stays empty.
    if (!t->totale_letto) {
        curl_off_t len = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
            len >= 0)
            t->totale = static_cast<std::uint64_t>(len);
        t->totale_letto = true;
    }
    // Written as a subtraction so that it cannot overflow: ricevuti never exceeds tetto, because
    // this check runs before each addition. With a tetto of 100 and 90 received, 10 more bytes
    // pass and 11 do not.
    if ((t->totale && *t->totale > t->tetto) || n > t->tetto - t->ricevuti) {
        t->grande = true;
        return 0;
    }
    t->ricevuti += n;
    if (!(*t->pezzo)({reinterpret_cast<const std::uint8_t*>(dati), n}, t->totale)) {
        t->fermato = true;
        return 0;
    }
    return n;
}

// curl calls this during the transfer even when no data arrives, which is what lets a silent
// server be noticed. A non-zero return aborts the transfer.
int avanzamento(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Trasferimento*>(user);
    const auto ora = Clock::now();
    if (t->senza_dati.count() > 0 && ora - t->ultimo_dato > t->senza_dati) {
        t->inattivo = true;
        return 1;
    }
    if (ora > t->scadenza) {
        t->scaduto = true;
        return 1;
    }
    // The rate over each span: the bytes of the span against the minimum.
    if (t->minimo > 0 && t->durata_finestra.count() > 0 &&
        ora - t->finestra >= t->durata_finestra) {
        // Spans follow one another without overlap and start before the connection is made, so
        // waiting for the first byte counts too. With a minimum of 65536, going from 150000 to
        // 200000 bytes in one span is 50000 and stops the download.
        if (t->ricevuti - t->ricevuti_finestra < t->minimo) {
            t->lento = true;
            return 1;
        }
        t->finestra = ora;
        t->ricevuti_finestra = t->ricevuti;
    }
    return 0;
}

// One GET, following at most opzioni.massimo_rinvii redirects, each checked by
// indirizzo_ammesso.
std::expected<void, std::string> richiesta(std::string url, const OpzioniRete& opzioni,
                                           Trasferimento& t, bool feed) {
    inizializza();
    // The handle is released on every return, and reusing it for each hop lets curl keep its open
    // connections.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return std::unexpected(std::string("libcurl non disponibile"));
    for (int rinvii = 0;; ++rinvii) {
        // Runs before each request, the first one included, so no address is contacted unchecked.
        if (auto ok = indirizzo_ammesso(url); !ok) return std::unexpected(ok.error());
        CURL* c = h.get();
        // Clears the options but keeps connections, which is why the whole set is applied again on
        // each round.
        curl_easy_reset(c);
        t.curl = c;
        t.ultimo_dato = Clock::now();
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // curl must not follow redirects by itself, or the next address would skip
        // indirizzo_ammesso.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "qv-bravon-aggiornamenti");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ricevi);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // Without this curl would not call avanzamento at all.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &avanzamento);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        if (!opzioni.autorita.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, opzioni.autorita.c_str());
        if (feed) {
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opzioni.tempo_feed.count()));
        } else {
            t.senza_dati = opzioni.tempo_senza_dati;
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(opzioni.tempo_senza_dati.count()));
            // The whole download, every redirect included, within one deadline.
            if (rinvii == 0) {
                t.scadenza = Clock::now() + opzioni.tempo_pacchetto;
                t.finestra = Clock::now();
            }
            const auto resto =
                std::chrono::duration_cast<std::chrono::milliseconds>(t.scadenza - Clock::now());
            // Later hops get only what is left: if the first of 30 minutes is used up by a
            // redirect, the next request has 29. The floor of 1 matters because curl reads 0 as no
            // timeout.
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::max<std::int64_t>(1, resto.count())));
            // Lets curl refuse an announced size before the body starts; ricevi covers bodies
            // whose size is not announced.
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(opzioni.massimo_pacchetto));
            t.tetto = opzioni.massimo_pacchetto;
            t.minimo = opzioni.minimo_per_finestra;
            t.durata_finestra = opzioni.finestra;
        }
        CURLcode rc = curl_easy_perform(c);
        // The flags are read before rc, since a stop by a callback reaches rc only as a generic
        // write or abort error.
        if (t.troppo) return std::unexpected(std::string("risposta troppo grande"));
        if (t.grande || rc == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(fmt::format("il pacchetto supera il limite di {} MiB",
                                               opzioni.massimo_pacchetto >> 20));
        // The deadline can be noticed by avanzamento or by curl's own timer, which may fire
        // slightly early, hence the 100 ms of tolerance. A connection timeout gives the same curl
        // code well before the deadline and is left to the general error below.
        if (t.scaduto || (!feed && rc == CURLE_OPERATION_TIMEDOUT &&
                          Clock::now() + std::chrono::milliseconds(100) >= t.scadenza))
            return std::unexpected(fmt::format(
                "scaricamento non concluso entro {} minuti",
                std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::minutes>(opzioni.tempo_pacchetto)
                           .count())));
        if (t.lento)
            return std::unexpected(fmt::format(
                "scaricamento troppo lento: meno di {} KiB in {} secondi",
                opzioni.minimo_per_finestra / 1024,
                std::chrono::duration_cast<std::chrono::seconds>(opzioni.tempo_senza_dati)
                    .count()));
        if (t.fermato) return std::unexpected(std::string("scaricamento interrotto"));
        if (t.inattivo) return std::unexpected(std::string("il server non invia più dati"));
        // errbuf was zeroed, so an empty first character means curl wrote no detail and its
        // general text is used.
        if (rc != CURLE_OK)
            return std::unexpected(errbuf[0] ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc)));
        long code = stato_http(c);
        if (code >= 300 && code < 400) {
            char* dove = nullptr;
            // curl gives the target as an absolute address even when it does not follow it. A 3xx
            // answer without a target, such as a 304, ends here.
            if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &dove) != CURLE_OK || dove == nullptr)
                return std::unexpected(fmt::format("rinvio senza destinazione (HTTP {})", code));
            // With a limit of 5, up to six requests are made; a redirect in the sixth answer is
            // refused.
            if (rinvii >= opzioni.massimo_rinvii)
                return std::unexpected(std::string("troppi rinvii"));
            // dove belongs to the handle, so it is copied before the next round resets it.
            url = dove;
            continue;
        }
        if (code < 200 || code >= 300)
            return std::unexpected(fmt::format("il server ha risposto HTTP {}", code));
        return {};
    }
}

}  // namespace

std::expected<std::string, std::string> scarica_testo(const std::string& url,
                                                      const OpzioniRete& opzioni) {
    std::string testo;
    Trasferimento t;
    t.testo = &testo;
    t.massimo = opzioni.massimo_feed;
    if (auto ok = richiesta(url, opzioni, t, true); !ok) return std::unexpected(ok.error());
    return testo;
}

// Pieces reach pezzo before the outcome is known, so on an error the caller may already hold part
// of a body. The pointer to pezzo is enough because the transfer ends before this returns.
std::expected<void, std::string> scarica(const std::string& url, const OpzioniRete& opzioni,
                                         const Pezzo& pezzo) {
    Trasferimento t;
    t.pezzo = &pezzo;
    return richiesta(url, opzioni, t, false);
}

}  // namespace aggiornamenti
