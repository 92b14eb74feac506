/*
 * Runs the life of one entrance server: settings changes, pairing requests and a watcher thread
 * all meet on the same server handle, guarded by one mutex. Starts funnel through one routine that
 * records the failure text or installs the new server and has its certificate judged, and a
 * renewal can lead back to that routine. The watcher repeats the comparison between stored
 * settings, listening addresses and the running server, so a failed start is tried again at a
 * later pass. Log lines are mostly collected while the mutex is held and printed after it is
 * released. That mutex is not recursive, so a callback run under it must not call back into the
 * same object.
 */
#include "ingressi/accensione.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "crm/dates.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/indirizzi.hpp"

namespace ingressi::accensione {

namespace {

// Sorting and dropping duplicates lets two address lists compare as sets: {B, A, A} and {A, B}
// both become {A, B}, so a mere change of order does not restart the server in `giro`.
std::vector<Ip> ordinati(std::vector<Ip> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The line the log gets for a start of the server that failed.
std::string non_avviato(const std::string& perche) {
    return "[qv-bravon] server degli ingressi non avviato: " + perche;
}

}  // namespace

// The kind is read from the opening words of the failure text, so whoever words those failures
// must keep these prefixes. A text with another opening still counts as an error but has no kind:
// the snapshot then shows `errore` filled and `tipoErrore` null.
std::optional<std::string> tipo_errore(const std::optional<std::string>& e) {
    if (!e) return std::nullopt;
    if (e->starts_with("nessun indirizzo")) return "noNetwork";
    if (e->starts_with("porta occupata")) return "portBusy";
    if (e->starts_with("certificato")) return "certificate";
    return std::nullopt;
}

bool Stato::Fermo::aspetta(std::chrono::milliseconds periodo) {
    std::unique_lock l(mutex);
    // The predicate is tested before sleeping and after each wake-up, so a stop requested earlier
    // returns at once and a spurious wake-up does not cut the period short.
    segnale.wait_for(l, periodo, [&] { return fermato; });
    return fermato;
}

Stato::Stato(Dipendenze d) : dip_(std::move(d)) {}

Stato::~Stato() {
    // The watcher goes first: a pass still running could otherwise start the server again after
    // `spegni`, and its thread uses this object's members until it is joined.
    ferma_sorveglianza();
    spegni();
}

ImpostazioniServer Stato::impostazioni() {
    std::lock_guard l(interno_);
    return impostazioni_;
}

nlohmann::ordered_json Stato::istantanea(std::int64_t now) {
    using J = nlohmann::ordered_json;
    // Asked before the lock is taken, so this callback does not run while other operations wait on
    // `interno_`.
    const auto preferito = dip_.preferito();
    std::lock_guard l(interno_);
    const auto tipo = tipo_errore(errore_);
    J out = J::object();
    out["attivo"] = server_ != nullptr;
    out["porta"] = impostazioni_.porta;
    out["indirizzi"] = J::array();
    out["errore"] = errore_ ? J(*errore_) : J(nullptr);
    out["tipoErrore"] = tipo ? J(*tipo) : J(nullptr);
    out["impronta"] = nullptr;
    out["rifiuti"] = J::array();
    out["finestraAperta"] = false;
    if (server_) {
        auto locali = server_->locali();
        server::ordina(locali, preferito);
        // Replaces the configured port set above with the one the first address in the ordered
        // list really has; without a server, or with no addresses, the configured one stays.
        if (!locali.empty()) out["porta"] = locali.front().porta;
        for (const auto& a : locali) out["indirizzi"].push_back(a.ip.text());
        const auto& c = *server_->contesto();
        out["impronta"] = c.impronta;
        const auto bloccati = c.per_ip_tablet.bloccati(now);
        for (const auto& [ip, n] : c.per_ip_tablet.rifiuti())
            out["rifiuti"].push_back(
                J{{"ip", ip.text()},
                  {"n", n},
                  {"bloccato", std::find(bloccati.begin(), bloccati.end(), ip) != bloccati.end()}});
        out["finestraAperta"] = c.abbinamenti.aperta();
    }
    out["orologio"] = nullptr;
    if (now < certificato::inizio_sicuro())
        out["orologio"] = J{{"segna", now}, {"programma", certificato::GIORNO_COSTRUZIONE}};
    out["radiceFutura"] = nullptr;
    if (server_ && certificato::radice_futura(server_->radice(), now))
        out["radiceFutura"] = J{{"segna", now}, {"radice", server_->radice().inizio}};
    return out;
}

std::optional<Collegamento> Stato::collega() {
    const auto preferito = dip_.preferito();
    std::vector<std::string> righe;
    std::optional<Collegamento> out;
    {
        std::lock_guard l(interno_);
        // A code is only worth giving out with a certificate the tablet can accept.
        if (controlla_certificato(true, righe)) {
            // Addresses and context are read only after the certificate check, because that check
            // may have replaced `server_` and with it the context that issues the code and holds
            // the fingerprint.
            auto locali = server_->locali();
            server::ordina(locali, preferito);
            auto& c = *server_->contesto();
            if (auto codice = c.abbinamenti.nuovo()) {
                Collegamento r;
                for (const auto& a : locali)
                    r.urls.push_back(fmt::format("https://{}:{}/abbina?t={}&f={}", a.ip.text(),
                                                 a.porta, codice->first, c.impronta));
                if (!r.urls.empty()) {
                    r.url = r.urls.front();
                    r.scade = codice->second;
                    r.impronta = c.impronta;
                    out = std::move(r);
                }
            }
        }
    }
    stampa(righe);
    return out;
}

std::optional<CollegamentoPostazione> Stato::collega_postazione() {
    const auto preferito = dip_.preferito();
    std::vector<std::string> righe;
    std::optional<CollegamentoPostazione> out;
    {
        // The order of the conditions matters: `server_` may be null until `controlla_certificato`
        // has answered true, and only then is it dereferenced for its addresses. With the
        // workstations switch off, the certificate is not even looked at.
        std::lock_guard l(interno_);
        // A code is only worth giving out with a certificate the workstation can accept.
        if (impostazioni_.postazioni && controlla_certificato(true, righe) &&
            !server_->locali().empty()) {
            auto locali = server_->locali();
            server::ordina_per_postazione(locali, preferito);
            auto& c = *server_->contesto();
            if (auto codice = c.abbinamenti_postazioni.nuovo()) {
                CollegamentoPostazione r;
                for (const auto& a : locali) r.indirizzi.push_back(a.ip.text());
                r.codice = codice->first;
                r.impronta = c.impronta;
                r.porta = locali.front().porta;
                r.scade = codice->second;
                out = std::move(r);
            }
        }
    }
    stampa(righe);
    return out;
}

void Stato::chiudi_collegamento() {
    std::lock_guard l(interno_);
    if (server_) server_->contesto()->abbinamenti.chiudi();
}

void Stato::chiudi_collegamento_postazione() {
    std::lock_guard l(interno_);
    if (server_) server_->contesto()->abbinamenti_postazioni.chiudi();
}

std::map<std::int64_t, Ip> Stato::indirizzi_dispositivi() {
    std::lock_guard l(interno_);
    if (!server_) return {};
    return server_->contesto()->indirizzi_dispositivi();
}

// The handle is moved out before the stop, so `server_` is already null while `ferma` runs, and
// the server object is destroyed on return. The recorded error and the settings are left to the
// caller.
bool Stato::ferma_server() {
    if (!server_) return false;
    auto s = std::move(server_);
    s->ferma();
    return true;
}

// Callers stop the previous server first; on failure nothing is installed and the text is kept for
// the snapshot. The certificate check after a good start is told not to renew, since a renewal may
// itself end in a restart through this method and the two could call each other without end.
std::optional<std::string> Stato::avvia_locked(const ImpostazioniServer& s,
                                               std::vector<std::string>& righe) {
    auto g = dip_.avvia(s.porta, s.postazioni);
    if (!g) {
        errore_ = g.error();
        return g.error();
    }
    server_ = std::move(*g);
    errore_.reset();
    (void)controlla_certificato(false, righe);
    return std::nullopt;
}

// True means that a server is running, not that its certificate is good: a clock that is behind,
// or a certificate due for renewal when `rinnova` is false, also answers true.
bool Stato::controlla_certificato(bool rinnova, std::vector<std::string>& righe) {
    if (!server_) return false;
    const std::int64_t now = server_->contesto()->orologio->unix();
    const auto radice = server_->radice();
    if (!certificato::radice_futura(radice, now)) {
        // Clearing the flag once the condition is over lets a later recurrence be logged again,
        // while a lasting one gives a single line instead of one at each pass.
        radice_futura_detta_ = false;
    } else if (!radice_futura_detta_) {
        radice_futura_detta_ = true;
        righe.push_back(fmt::format(
            "[qv-bravon] l'autorita' dei certificati degli ingressi vale dal {}, dopo la data di "
            "questo computer: fatta con l'orologio avanti, tablet e postazioni non la accettano "
            "prima; se la data e' giusta, rigenerarla e ricollegare i dispositivi",
            crm::iso_timestamp(radice.inizio)));
    }
    switch (certificato::giudica(server_->foglia(), now)) {
        case certificato::Giudizio::buona:
            orologio_detto_ = false;
            return true;
        case certificato::Giudizio::orologio_indietro:
            if (!orologio_detto_)
                righe.push_back("[qv-bravon] " + certificato::orologio_indietro(now) +
                                ": il server degli ingressi tiene il suo certificato");
            orologio_detto_ = true;
            return true;
        case certificato::Giudizio::da_rifare:
            break;
    }
    orologio_detto_ = false;
    // The check made right after a start stops here without a log line; a later call with
    // `rinnova` true does the work.
    if (!rinnova) return true;
    righe.push_back(
        "[qv-bravon] il certificato del server degli ingressi non vale alla data di questo "
        "computer: se ne fa uno nuovo");
    return rinnova_certificato(righe);
}

// Tries the least disruptive way first: if no new certificate can be had, the old one stays in
// service; if the running server takes the new one, nothing restarts; only a refusal, or no
// `certificati` callback, leads to a stop and a new start. After that last case, pointers into the
// old server or its context are no longer valid.
bool Stato::rinnova_certificato(std::vector<std::string>& righe) {
    if (dip_.certificati) {
        auto c = dip_.certificati();
        if (!c) {
            // The server goes on with the certificate it has; the next pass tries again.
            righe.push_back("[qv-bravon] certificato del server degli ingressi non rifatto: " +
                            c.error());
            return true;
        }
        auto servito = server_->rinnova(*c);
        if (servito) return true;
        righe.push_back("[qv-bravon] il server degli ingressi riparte con il certificato nuovo (" +
                        servito.error() + "): i codici di collegamento aperti non valgono piu'");
    }
    ferma_server();
    if (auto fallito = avvia_locked(impostazioni_, righe)) {
        righe.push_back(non_avviato(*fallito));
        return false;
    }
    return true;
}

void Stato::stampa(const std::vector<std::string>& righe) {
    if (!dip_.stampa) return;
    for (const auto& r : righe) dip_.stampa(r);
}

// The change runs under the same lock as the start or stop it causes, so two concurrent changes
// cannot leave the server following the older one. An empty answer from `cambio` leaves server,
// settings and error untouched.
void Stato::applica(const std::function<std::optional<ImpostazioniServer>()>& cambio) {
    std::vector<std::string> righe;
    {
        std::lock_guard l(interno_);
        const auto s = cambio();
        if (!s) return;
        if (!s->acceso()) {
            ferma_server();
            errore_.reset();
            impostazioni_ = *s;
            return;
        }
        // Only the port and the workstations switch are passed to a start, so flipping `tablet`
        // alone while `postazioni` stays on keeps the running server and merely records the new
        // settings.
        if (server_ && s->porta == impostazioni_.porta &&
            s->postazioni == impostazioni_.postazioni) {
            impostazioni_ = *s;
            return;
        }
        // The old server has to go before the new one starts, since both may want the same port.
        ferma_server();
        impostazioni_ = *s;
        (void)avvia_locked(*s, righe);
    }
    stampa(righe);
}

void Stato::spegni() {
    std::lock_guard l(interno_);
    ferma_server();
    errore_.reset();
}

void Stato::all_avvio(std::chrono::milliseconds periodo) {
    std::vector<std::string> righe;
    {
        std::lock_guard l(interno_);
        const auto s = dip_.leggi();
        if (s && s->acceso() && !server_) {
            impostazioni_ = *s;
            if (auto fallito = avvia_locked(*s, righe)) righe.push_back(non_avviato(*fallito));
        }
    }
    stampa(righe);
    // Read again outside the lock, and regardless of how the start went: after a failed start the
    // watcher is what tries again.
    const auto s = dip_.leggi();
    if (s && s->acceso()) sorveglia(periodo);
}

void Stato::sorveglia(std::chrono::milliseconds periodo) {
    std::lock_guard l(sorveglianza_);
    // A filled slot does not prove a live watcher, because the thread can end by itself when both
    // switches are off; `finito` tells the two apart.
    if (sorveglianza_slot_) {
        std::lock_guard f(sorveglianza_slot_->fermo->mutex);
        if (!sorveglianza_slot_->fermo->finito) return;
    }
    // Shared between the slot and the thread, so the thread can still lock the mutex and set
    // `finito` after its slot has been replaced.
    auto fermo = std::make_shared<Fermo>();
    try {
        std::thread filo([this, periodo, fermo] {
            // Linux allows 15 characters plus the terminator for a thread name, and this one uses
            // all 15; a longer name would be refused.
            pthread_setname_np(pthread_self(), "ingressi-sorveg");
            giro(periodo, fermo);
            std::lock_guard f(fermo->mutex);
            fermo->finito = true;
        });
        // Replacing the slot destroys the old `std::thread`, which would terminate the program if
        // it were still joinable. This comes after the new thread exists, so a failed creation
        // leaves the old slot as it was.
        if (sorveglianza_slot_ && sorveglianza_slot_->filo.joinable())
            sorveglianza_slot_->filo.detach();  // finished: released without a join
        sorveglianza_slot_.emplace(Sorveglianza{fermo, std::move(filo)});
    } catch (const std::system_error& e) {
        if (dip_.stampa)
            dip_.stampa(fmt::format("[qv-bravon] giro di controllo degli ingressi non avviato: {}",
                                    e.what()));
    }
}

bool Stato::sorveglia_attiva() {
    std::lock_guard l(sorveglianza_);
    if (!sorveglianza_slot_) return false;
    std::lock_guard f(sorveglianza_slot_->fermo->mutex);
    return !sorveglianza_slot_->fermo->finito;
}

// The slot is emptied under the lock but joined outside it, so `sorveglia_attiva` need not wait
// for a pass to finish. It must not be called with `interno_` held: the pass being waited for may
// need that lock, and neither would go on.
void Stato::ferma_sorveglianza() {
    std::optional<Sorveglianza> s;
    {
        std::lock_guard l(sorveglianza_);
        s.swap(sorveglianza_slot_);
    }
    if (!s) return;
    {
        std::lock_guard f(s->fermo->mutex);
        // Set under the mutex that `aspetta` holds while testing it; otherwise the notification
        // could fall between the test and the sleep, and the join would last up to a whole period.
        s->fermo->fermato = true;
    }
    s->fermo->segnale.notify_all();
    if (s->filo.joinable()) s->filo.join();
}

// Waits before working, so the first pass comes one period after the start, and a stop request is
// noticed between passes rather than within one.
void Stato::giro(std::chrono::milliseconds periodo, std::shared_ptr<Fermo> fermo) {
    for (;;) {
        if (fermo->aspetta(periodo)) return;
        std::vector<std::string> righe;
        {
            std::lock_guard l(interno_);
            const auto s = dip_.leggi();
            // A read refused for now (a restore running, the store busy or closed for a moment):
            // the server stays as it is and the next pass reads again.
            if (!s) continue;
            if (!s->acceso()) return;
            // Stays false when no server is running, which sends a server that is down through the
            // same branch as a changed one.
            bool uguale = false;
            if (server_) {
                std::vector<Ip> a;
                for (const auto& x : server_->locali()) a.push_back(x.ip);
                // Compares the addresses in use with those wanted now: listening on {A, B} when
                // {A, C} is wanted means a restart even if the settings are the same.
                uguale = ordinati(a) == ordinati(dip_.ascolto(s->postazioni)) &&
                         s->porta == impostazioni_.porta &&
                         s->postazioni == impostazioni_.postazioni;
            }
            if (uguale) {
                impostazioni_ = *s;
                // The certificate by the clock now: a clock put right (or a day gone by) may have
                // left it not yet valid, expired or near its end.
                (void)controlla_certificato(true, righe);
            } else {
                ferma_server();
                impostazioni_ = *s;
                if (auto fallito = avvia_locked(*s, righe)) righe.push_back(non_avviato(*fallito));
            }
        }
        stampa(righe);
    }
}

}  // namespace ingressi::accensione
