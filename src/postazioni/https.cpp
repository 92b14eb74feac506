#include "postazioni/https.hpp"

#include <time.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/firma.hpp"
#include "util/gzip.hpp"

namespace postazioni::cliente {

namespace {

std::int64_t unix_di_sistema() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The local time of a Unix second, as a message says it ("14:05:09 del 17/12").
std::string ora_di(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S del %d/%m", &tm);
    return std::string(buf, n);
}

std::string ora_locale_di_sistema() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf, n);
}

std::expected<verifica::Configurazione, std::string> tls_da(const std::string& radice,
                                                            verifica::Tempo tempo) {
    auto der = util::base64_decode(radice);
    if (!der) return std::unexpected(std::string("radice illeggibile: base64 non valido"));
    return verifica::configurazione_tls(*der, std::move(tempo));
}

std::string schema_json() {
    return fmt::format("[{},{}]", SCHEMA_STORE, SCHEMA_CRM);
}

// How an exchange ended, for the status update.
enum class Fine { riuscita, rifiutata, irraggiungibile, locale };

// The main refuses this workstation itself, not one request: nothing more goes to it until the
// user retries.
bool rifiuta_la_postazione(std::string_view code) {
    return code == "postazione/non-autorizzata" || code == "postazione/versione" ||
           code == "postazione/spente" || code == "postazione/bloccata";
}

}  // namespace

ClienteHttps::ClienteHttps(std::filesystem::path dir, config::ConfigPostazione config,
                           Ascoltatore ascoltatore, Opzioni opzioni)
    : dir_(std::move(dir)),
      ascoltatore_(std::move(ascoltatore)),
      opzioni_(std::move(opzioni)),
      legame_(incerte::legame_di(config.token)),
      epoca_(config.epoca),
      macchina_(config.macchina),
      cfg_(std::move(config)) {
    if (!opzioni_.unix) opzioni_.unix = unix_di_sistema;
    if (!opzioni_.ora_locale) opzioni_.ora_locale = ora_locale_di_sistema;
    tls_ = tls_da(cfg_.principale.radice, {opzioni_.unix});
    ultimo_seq_ = cfg_.seq_tetto;
    // The main's refusal of this workstation, as the last run left it: nothing is sent.
    if (cfg_.rifiuto) {
        rifiuto_ = cfg_.rifiuto;
        stato_.raggiungibile = false;
        stato_.errore = cfg_.rifiuto->code;
    }
    // Writes left uncertain by an earlier run, or under an earlier pairing, keep their ids.
    const std::int64_t adesso = opzioni_.unix();
    const incerte::Avvio ora = opzioni_.avvio();
    bool nominate = false;
    for (auto& e : incerte::leggi(dir_)) {
        incerte::adotta(e, adesso, ora);
        if (!incerte::da_tenere(e, ora.secondi)) continue;
        if (e.legame.empty()) {
            // Written before pairings were named: it can only be of this one.
            e.legame = legame_;
            e.epoca = epoca_;
            e.macchina = macchina_;
            nominate = true;
        }
        e.ereditata = true;
        incerte_.push_back(std::move(e));
    }
    if (nominate) (void)salva_incerte();
    vivo_ = std::make_shared<std::atomic<bool>>(true);
    sentinella_ = std::jthread([this, vivo = vivo_](std::stop_token stop) { veglia(stop, vivo); });
}

ClienteHttps::~ClienteHttps() {
    vivo_->store(false);
    sentinella_.request_stop();
    // The listener may drop the last owner of the client on the watcher's own thread.
    if (sentinella_.get_id() == std::this_thread::get_id())
        sentinella_.detach();
    else if (sentinella_.joinable())
        sentinella_.join();
}

ClienteHttps::InVolo::InVolo(ClienteHttps& cliente) : c(cliente) {
    if (c.chiamate_.fetch_add(1) == 0) {
        c.segno_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        std::lock_guard l(c.veglia_mutex_);
    }
    c.veglia_cv_.notify_all();
}

ClienteHttps::InVolo::~InVolo() {
    c.chiamate_.fetch_sub(1);
}

void ClienteHttps::veglia(std::stop_token stop, std::shared_ptr<std::atomic<bool>> vivo) {
    using namespace std::chrono;
    const auto passo =
        std::clamp<milliseconds>(opzioni_.silenzio / 4, milliseconds(10), milliseconds(1000));
    std::unique_lock l(veglia_mutex_);
    while (!stop.stop_requested()) {
        if (!veglia_cv_.wait(l, stop, [&] { return chiamate_.load() > 0; })) return;
        // Its own condition: the start of every call wakes only an idle watcher.
        sonno_cv_.wait_for(l, stop, passo, [] { return false; });
        if (stop.stop_requested()) return;
        if (chiamate_.load() == 0) continue;
        const nanoseconds muto(steady_clock::now().time_since_epoch().count() - segno_.load());
        if (muto < opzioni_.silenzio) continue;
        std::optional<StatoCollegamento> nuovo;
        {
            std::lock_guard s(stato_mutex_);
            if (stato_.raggiungibile != false) {
                stato_.raggiungibile = false;
                stato_.errore = "postazione/irraggiungibile";
                nuovo = stato_;
            }
        }
        if (!nuovo || !ascoltatore_) continue;
        const Ascoltatore ascolta = ascoltatore_;
        l.unlock();
        ascolta(*nuovo);
        if (!vivo->load()) return;
        l.lock();
    }
}

config::Principale ClienteHttps::principale() const {
    std::lock_guard lock(cfg_mutex_);
    return cfg_.principale;
}

StatoCollegamento ClienteHttps::stato() const {
    std::lock_guard lock(stato_mutex_);
    return stato_;
}

config::ConfigPostazione ClienteHttps::configurazione() const {
    std::lock_guard lock(cfg_mutex_);
    return cfg_;
}

std::vector<Incerta> ClienteHttps::incerte() const {
    std::lock_guard lock(incerte_mutex_);
    std::vector<Incerta> out;
    for (const auto& e : incerte_)
        if (e.risposta == 0) out.push_back(e);
    return out;
}

void ClienteHttps::se_collegata(
    const std::function<void(const config::Principale&, const StatoCollegamento&)>& emetti,
    const StatoCollegamento& s) {
    std::lock_guard lock(cfg_mutex_);
    if (scollegato_) return;
    emetti(cfg_.principale, s);
}

std::expected<std::uint64_t, std::string> ClienteHttps::prossimo_seq() {
    std::lock_guard lock(cfg_mutex_);
    const std::uint64_t n = ultimo_seq_ + 1;
    if (n > cfg_.seq_tetto) {
        if (scollegato_)
            return std::unexpected(std::string("postazione scollegata dal principale"));
        config::ConfigPostazione copia = cfg_;
        copia.seq_tetto = ultimo_seq_ + 1000;
        if (auto s = config::salva(dir_, copia); !s) return std::unexpected(s.error());
        cfg_ = std::move(copia);
    }
    ultimo_seq_ = n;
    return n;
}

std::optional<util::Errore> ClienteHttps::respinta() const {
    std::lock_guard lock(stato_mutex_);
    // A block is kept only until the end the main gave: then the main is asked again (it may
    // have been stopped meanwhile, or block for longer).
    if (rifiuto_ && rifiuto_->code == "postazione/bloccata" && stato_.bloccata_fino &&
        opzioni_.unix() >= *stato_.bloccata_fino)
        return std::nullopt;
    return rifiuto_;
}

ClienteHttps::Esito ClienteHttps::richiesta(
    std::string_view percorso, std::string corpo,
    std::optional<std::chrono::steady_clock::time_point> termine_dato, bool riprova) {
    using std::chrono::steady_clock;
    const steady_clock::time_point termine =
        termine_dato.value_or(steady_clock::now() + opzioni_.scadenza);
    Esito out;
    if (!riprova)
        if (auto no = respinta()) {
            out.valore = std::unexpected(std::move(*no));
            return out;
        }
    // The body as it travels, prepared before any lock.
    bool compresso = false;
    if (corpo.size() > opzioni_.corpo_richiesta_massimo) {
        out.valore = std::unexpected(errore(
            "db/io",
            fmt::format("richiesta troppo grande per il principale ({} byte)", corpo.size())));
        return out;
    }
    if (corpo.size() > SOGLIA_COMPRESSIONE) {
        auto z = util::gzip::comprimi(corpo, 6);
        if (!z) {
            out.valore = std::unexpected(errore("db/io", z.error()));
            return out;
        }
        if (z->size() > opzioni_.corpo_compresso_massimo) {
            out.valore = std::unexpected(errore(
                "db/io",
                fmt::format("richiesta troppo grande per il principale ({} byte)", z->size())));
            return out;
        }
        corpo = std::move(*z);
        compresso = true;
    }
    const auto* byte = reinterpret_cast<const std::uint8_t*>(corpo.data());
    const InVolo volo(*this);
    const std::string scaduto =
        fmt::format("il principale non ha risposto entro {} s",
                    std::chrono::ceil<std::chrono::seconds>(opzioni_.scadenza).count());

    Fine fine = Fine::locale;
    std::optional<std::string> versione_rifiuto;
    std::optional<std::int64_t> blocco;
    bool cambiato = false;
    std::optional<util::Errore> da_salvare;  // the refusal postazione.json is to keep
    {
        std::unique_lock canale(canale_mutex_, std::defer_lock);
        if (!canale.try_lock_until(termine)) {
            out.valore = std::unexpected(errore(
                "postazione/irraggiungibile", scaduto + " (una richiesta precedente e' in corso)"));
            fine = Fine::irraggiungibile;
        } else if (auto no = riprova ? std::nullopt : respinta()) {
            // Refused while this one waited behind the request that learned it.
            out.valore = std::unexpected(std::move(*no));
            canale.unlock();
        }
        int occupato = RIPROVE_OCCUPATO;
        bool riconnessione = true;
        bool nuova = false;
        bool dubbio = false;  // an attempt may have reached the main without an answer
        while (canale.owns_lock()) {
            std::optional<RispostaLetta> risposta;
            std::optional<std::string> guasto;  // the exchange failed
            if (!tls_) {
                out.valore = std::unexpected(
                    Fallimento{Fallimento::Tipo::certificato, tls_.error()}.errore());
                fine = Fine::irraggiungibile;
                break;
            }
            if (steady_clock::now() >= termine) {
                out.valore = std::unexpected(errore("postazione/irraggiungibile", scaduto));
                fine = Fine::irraggiungibile;
                break;
            }
            auto seq = prossimo_seq();
            if (!seq) {
                out.valore = std::unexpected(
                    errore("db/io", "sequenza delle richieste non salvata: " + seq.error()));
                fine = Fine::locale;
                break;
            }
            if (nuova) {
                canale_.reset();
                nuova = false;
            } else if (canale_ && opzioni_.monotono() - canale_->ultimo_uso >= opzioni_.riuso) {
                canale_.reset();
            }
            if (!canale_) {
                std::vector<std::string> indirizzi;
                std::uint16_t porta = 0;
                {
                    std::lock_guard lock(cfg_mutex_);
                    indirizzi = cfg_.principale.indirizzi;
                    porta = cfg_.principale.porta;
                }
                auto c =
                    collega(indirizzi, porta, *tls_, opzioni_.tempi, opzioni_.monotono(), termine);
                if (!c) {
                    out.valore = std::unexpected(c.error().errore(opzioni_.unix()));
                    fine = Fine::irraggiungibile;
                    break;
                }
                canale_ = std::move(*c);
                canale_->ultimo_uso = opzioni_.monotono();
                const std::size_t i = canale_->indice();
                if (i > 0) {
                    std::lock_guard lock(cfg_mutex_);
                    auto& lista = cfg_.principale.indirizzi;
                    if (i < lista.size() && lista[i] == indirizzi[i]) {
                        std::rotate(lista.begin(), lista.begin() + static_cast<std::ptrdiff_t>(i),
                                    lista.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                        if (!scollegato_) (void)config::salva(dir_, cfg_);
                    }
                }
            }
            canale_->termine(termine);
            canale_->segno(&segno_);
            std::string token, segreto;
            {
                std::lock_guard lock(cfg_mutex_);
                token = cfg_.token;
                segreto = cfg_.segreto;
            }
            const std::string tempo = opzioni_.ora_locale();
            const std::string firma =
                util::firma(segreto, "POST", percorso, tempo, *seq, {byte, corpo.size()});
            std::string testa = fmt::format(
                "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                "Content-Length: {}\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n",
                percorso, canale_->pari(), corpo.size());
            if (compresso) testa += "Content-Encoding: gzip\r\n";
            testa += fmt::format(
                "Authorization: Bearer {}\r\nX-QV-Time: {}\r\nX-QV-Seq: {}\r\nX-QV-Signature: "
                "{}\r\n\r\n",
                token, tempo, *seq, firma);
            out.inviata = true;
            auto r = scambia_valore(*canale_, testa, corpo, opzioni_.risposta);
            if (!r) {
                canale_.reset();
                guasto = r.error();
            } else {
                if (r->chiudi)
                    canale_.reset();
                else
                    canale_->ultimo_uso = opzioni_.monotono();
                risposta = std::move(*r);
            }

            if (guasto) {
                dubbio = true;
                if (riconnessione) {
                    riconnessione = false;
                    nuova = true;
                    continue;
                }
                out.valore = std::unexpected(errore("postazione/irraggiungibile", *guasto));
                fine = Fine::irraggiungibile;
                break;
            }
            if (risposta->stato == 503 && occupato > 0) {
                const Valore& v = risposta->valore;
                if (risposta->json && v.is_object()) {
                    auto e = v.find("error");
                    if (e != v.end() && e->is_string() && e->get<std::string>() == "busy") {
                        --occupato;
                        const auto resta = termine - steady_clock::now();
                        if (resta > steady_clock::duration::zero())
                            std::this_thread::sleep_for(
                                std::min<steady_clock::duration>(opzioni_.pausa_occupato, resta));
                        continue;
                    }
                }
            }
            out.ok200 = risposta->stato == 200;
            const bool json = risposta->json && !risposta->profondo;
            auto esito = classifica_valore(
                risposta->stato,
                json ? std::optional<Valore>(std::move(risposta->valore)) : std::nullopt);
            if (auto* v = std::get_if<Valido>(&esito)) {
                out.valore = std::move(v->valore);
                fine = Fine::riuscita;
            } else if (auto* s = std::get_if<SoloPrincipale>(&esito)) {
                out.valore = std::unexpected(std::move(s->errore));
                fine = Fine::riuscita;
            } else if (auto* rr = std::get_if<Respinta>(&esito)) {
                // The main is there and refused this one request before running it.
                out.valore = std::unexpected(std::move(rr->errore));
                out.respinta = !dubbio;
                fine = Fine::riuscita;
            } else {
                auto& no = std::get<Rifiuto>(esito);
                versione_rifiuto = no.versione;
                blocco = no.blocco;
                // A refusal of this workstation comes from the main's gate, before any call runs.
                out.respinta = !dubbio && rifiuta_la_postazione(no.errore.code);
                out.valore = std::unexpected(std::move(no.errore));
                fine = Fine::rifiutata;
            }
            break;
        }

        if (fine != Fine::locale) {
            std::lock_guard lock(stato_mutex_);
            const StatoCollegamento prima = stato_;
            const std::int64_t adesso = opzioni_.unix();
            stato_.bloccata_fino.reset();
            if (blocco) stato_.bloccata_fino = adesso + *blocco;
            stato_.orologio.reset();
            stato_.validita.reset();
            if (!out.valore && out.valore.error().code == "postazione/orologio") {
                stato_.orologio = adesso;
                const auto& dati = out.valore.error().dati;
                const auto dal = dati.find("validoDal");
                const auto al = dati.find("validoAl");
                if (dal != dati.end() && al != dati.end() && dal->is_number_integer() &&
                    al->is_number_integer())
                    stato_.validita =
                        verifica::Validita{dal->get<std::int64_t>(), al->get<std::int64_t>()};
            }
            if (fine == Fine::riuscita) {
                stato_.raggiungibile = true;
                stato_.errore.reset();
                stato_.ultimo_contatto = adesso;
                stato_.versione_principale = std::string(VERSIONE);
            } else {
                stato_.raggiungibile = false;
                stato_.errore = out.valore.error().code;
                if (fine == Fine::rifiutata) {
                    stato_.ultimo_contatto = adesso;
                    if (out.valore.error().code == "postazione/versione")
                        stato_.versione_principale = versione_rifiuto;
                }
            }
            if (fine == Fine::rifiutata && rifiuta_la_postazione(out.valore.error().code))
                rifiuto_ = out.valore.error();
            else
                rifiuto_.reset();
            if (rifiuto_ && rifiuto_->code == "postazione/non-autorizzata") da_salvare = rifiuto_;
            cambiato = prima.raggiungibile != stato_.raggiungibile || prima.errore != stato_.errore;
        }
        if (fine != Fine::locale) conserva_rifiuto(da_salvare);
    }
    if (cambiato && ascoltatore_) ascoltatore_(stato());
    return out;
}

void ClienteHttps::conserva_rifiuto(const std::optional<util::Errore>& rifiuto) {
    std::lock_guard lock(cfg_mutex_);
    if (cfg_.rifiuto == rifiuto) return;
    config::ConfigPostazione copia = cfg_;
    copia.rifiuto = rifiuto;
    // A failed save keeps the file as it was: a restart may then send one request.
    if (scollegato_ || config::salva(dir_, copia)) cfg_ = std::move(copia);
}

void ClienteHttps::scarta_scadute(std::int64_t ora) {
    std::erase_if(incerte_, [&](const Incerta& e) {
        return !incerte::da_tenere(e, ora) && std::ranges::find(in_volo_, e.id) == in_volo_.end();
    });
}

void ClienteHttps::limita_incerte(bool risposte) {
    const auto del_tipo = [&](const Incerta& e) { return (e.risposta != 0) == risposte; };
    while (std::ranges::count_if(incerte_, del_tipo) > static_cast<std::ptrdiff_t>(INCERTE_MASSIME))
        incerte_.erase(std::ranges::find_if(incerte_, del_tipo));
}

std::expected<void, std::string> ClienteHttps::salva_incerte() {
    if (lasciato_.load()) return {};
    return incerte::salva(dir_, {incerte_.begin(), incerte_.end()});
}

std::expected<chiamata::Risposta, util::Errore> ClienteHttps::chiama(chiamata::Chiamata c,
                                                                     std::string* ricevuta) {
    if (ricevuta) ricevuta->clear();
    const auto termine = std::chrono::steady_clock::now() + opzioni_.scadenza;
    const std::int64_t adesso = opzioni_.unix();
    const incerte::Avvio ora = opzioni_.avvio();
    // A call the lists do not know goes as a read: the main refuses it itself.
    const auto scrittura = c.scrittura();
    const bool scrive = scrittura && *scrittura;
    std::string testo;
    try {
        testo = c.scrivi();
    } catch (const std::exception& e) {
        return std::unexpected(errore("app/serializzazione", e.what()));
    }
    std::optional<std::string> id = util::random_hex(16);
    if (!id)
        return std::unexpected(errore("db/io", "sorgente casuale del sistema non disponibile"));
    util::Digest impronta{};
    bool preesistente = false;  // left uncertain by an earlier call
    if (scrive) {
        impronta = util::sha256(testo);
        // On disk before the request leaves: a crash from here on keeps the id for the retry.
        std::lock_guard lock(incerte_mutex_);
        scarta_scadute(ora.secondi);
        // An entry answered in this run is done with. One answered before a restart may not
        // have reached the page: the identical call is refused once, saying when it ran, and
        // every such answer of it goes (several identical writes: one refusal).
        std::int64_t eseguita = 0;
        const auto risposta_ereditata = [&](const Incerta& e) {
            return e.impronta == impronta && e.risposta != 0 && e.ereditata;
        };
        for (const auto& e : incerte_)
            if (risposta_ereditata(e)) eseguita = std::max(eseguita, e.risposta);
        if (eseguita != 0) {
            std::erase_if(incerte_, risposta_ereditata);
            (void)salva_incerte();
            util::Errore no = errore(
                "postazione/forse-eseguita",
                "un'operazione identica e' stata eseguita sul principale alle " + ora_di(eseguita) +
                    ", prima che il programma si chiudesse: controllare prima di ripeterla "
                    "(inviata di nuovo, si esegue)");
            no.dati = {{"eseguita", eseguita}};
            return std::unexpected(std::move(no));
        }
        const Incerta* trovata = nullptr;
        for (const auto& e : incerte_)
            if (e.impronta == impronta && e.risposta == 0 &&
                std::ranges::find(in_volo_, e.id) == in_volo_.end())
                trovata = &e;
        if (trovata && !incerte::ripetibile(*trovata, ora.secondi, {legame_, epoca_, macchina_})) {
            // The main's record of it may be gone: said once, then the call is a new one.
            const std::string via = trovata->id;
            std::erase_if(incerte_, [&](const Incerta& e) { return e.id == via; });
            (void)salva_incerte();
            return std::unexpected(errore(
                "postazione/forse-eseguita",
                "l'operazione inviata prima senza risposta potrebbe essere gia' stata eseguita "
                "sul principale, che non ne ha piu' traccia (ripristinato, un altro principale, "
                "questo PC reinstallato o oltre 23 ore): controllare prima di ripeterla"));
        }
        if (trovata) {
            id = trovata->id;
            preesistente = true;
        } else {
            incerte_.push_back(Incerta{*id, impronta, adesso, 0, ora.id, ora.secondi, 0, epoca_,
                                       legame_, macchina_});
            limita_incerte(false);
        }
        in_volo_.push_back(*id);
        if (!preesistente) {
            if (auto s = salva_incerte(); !s) {
                std::erase(in_volo_, *id);
                std::erase_if(incerte_, [&](const Incerta& e) { return e.id == *id; });
                return std::unexpected(
                    errore("db/io", "registro delle scritture in corso non salvato: " + s.error()));
            }
        }
    }
    std::string corpo =
        fmt::format(R"({{"idRichiesta":"{}","versione":"{}","schema":{},"chiamata":)", *id,
                    VERSIONE, schema_json());
    corpo += testo;
    corpo += '}';

    auto r = richiesta("/api/postazione/chiamata", std::move(corpo), termine);

    // The main's answer: the call's result, or the error the call ended with (nothing of it
    // stays on the main).
    std::optional<std::expected<chiamata::Risposta, util::Errore>> risposta;
    if (r.valore && r.valore->is_object()) {
        auto& v = *r.valore;
        if (auto ok = v.find("ok"); ok != v.end()) {
            risposta = std::move(*ok);
        } else if (auto no = v.find("errore"); no != v.end() && no->is_object()) {
            if (auto e = util::errore_da_json(*no)) risposta = std::unexpected(std::move(*e));
        }
    }
    const bool errore_della_chiamata = r.ok200 && risposta && !*risposta;

    bool ricordata = false;
    if (scrive) {
        std::lock_guard lock(incerte_mutex_);
        std::erase(in_volo_, *id);
        bool cambiata = false;
        if (errore_della_chiamata || (!preesistente && (!r.inviata || r.respinta))) {
            // The main never ran it (under this id a failed call leaves nothing on the main).
            cambiata = std::erase_if(incerte_, [&](const Incerta& e) { return e.id == *id; }) > 0;
        } else if (r.ok200) {
            // The main ran the call. The entry stays on disk until the page holds the answer, in
            // case this process ends before: the identical call after a restart is then refused
            // once, never answered from the main's record unrun.
            for (auto& e : incerte_)
                if (e.impronta == impronta && std::ranges::find(in_volo_, e.id) == in_volo_.end()) {
                    e.risposta = adesso;
                    e.risposto = ora.secondi;
                    e.ereditata = false;
                    cambiata = true;
                }
            if (adesso == 0) {
                // A clock before 1970 cannot tell answered from unanswered.
                std::erase_if(incerte_, [&](const Incerta& e) { return e.impronta == impronta; });
            } else if (ricevuta && risposta && *risposta) {
                *ricevuta = *id;
            }
            limita_incerte(true);
        } else {
            const std::size_t prima = incerte_.size();
            scarta_scadute(ora.secondi);
            cambiata = incerte_.size() != prima;
            ricordata = std::ranges::any_of(
                incerte_, [&](const Incerta& e) { return e.id == *id && e.risposta == 0; });
        }
        // A failed save leaves an entry that only makes a later identical call reuse the id.
        if (cambiata) (void)salva_incerte();
    }

    if (!r.valore) {
        const auto& e = r.valore.error();
        // The request went out once, and the connection again failed: it may have run.
        if (ricordata &&
            (e.code == "postazione/irraggiungibile" || e.code == "postazione/non-in-ascolto"))
            return std::unexpected(
                errore("postazione/esito-incerto",
                       "l'operazione potrebbe non essere stata completata, riprovare e' sicuro (" +
                           e.message + ")"));
        return std::unexpected(e);
    }
    if (risposta) return std::move(*risposta);
    return std::unexpected(
        errore("postazione/irraggiungibile", "risposta del principale illeggibile"));
}

void ClienteHttps::ricevuta(std::string_view id) {
    std::lock_guard lock(incerte_mutex_);
    // Only an answer given in this run: the page of an earlier run cannot hold it.
    if (std::erase_if(incerte_, [&](const Incerta& e) {
            return e.id == id && e.risposta != 0 && !e.ereditata;
        }) > 0)
        (void)salva_incerte();
}

std::expected<void, util::Errore> ClienteHttps::ping() {
    // The user's retry: it goes out even after the main refused this workstation.
    auto r = richiesta("/api/postazione/ping",
                       fmt::format(R"({{"schema":{},"versione":"{}"}})", schema_json(), VERSIONE),
                       {}, true);
    if (!r.valore) return std::unexpected(r.valore.error());
    const auto& v = *r.valore;
    if (!v.is_object()) return {};
    if (auto p = v.find("principale"); p != v.end() && p->is_object()) {
        auto nome = p->find("nome");
        std::lock_guard lock(cfg_mutex_);
        if (nome != p->end() && nome->is_string() &&
            cfg_.principale.nome != nome->get<std::string>()) {
            cfg_.principale.nome = nome->get<std::string>();
            // A failed save keeps the new name in memory; the ping still succeeded.
            if (!scollegato_) (void)config::salva(dir_, cfg_);
        }
    }
    // The main answers, its reads too, but takes no change until its restore has ended: the retry
    // says so (the link's status stays reachable).
    if (auto q = v.find("ripristino"); q != v.end() && q->is_boolean() && q->get<bool>())
        return std::unexpected(
            errore("postazione/ripristino",
                   "sul principale e' in corso un ripristino: i dati si leggono, le modifiche "
                   "riprendono quando finisce"));
    return {};
}

std::expected<void, std::string> ClienteHttps::scollega() {
    {
        std::lock_guard lock(cfg_mutex_);
        if (auto c = config::cancella(dir_); !c) return std::unexpected(c.error());
        scollegato_ = true;
        lasciato_ = true;
    }
    // postazione-incerte.json stays: a new pairing reads it, and a write left uncertain here is
    // either answered from the main's record or refused as possibly run, never run again unseen.
    return {};
}

}  // namespace postazioni::cliente
