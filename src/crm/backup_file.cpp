#include "crm/backup_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "crm/backup.hpp"
#include "util/cifra.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/json_flusso.hpp"

namespace crm::backup_file {

namespace {

using Json = nlohmann::json;
using util::json_flusso::Ascoltatore;
using util::json_flusso::Lettore;
using util::json_flusso::Posto;
using util::json_flusso::Pozzo;
using util::json_flusso::Tipo;

constexpr std::size_t kUscita = 1u << 20;     // bytes of the file handed out at once
constexpr std::size_t kPiccolo = 64u << 10;   // the envelope's members besides the payload
constexpr std::size_t kProfonditaGym = 64;    // nesting inside a row of the gym part
constexpr std::size_t kLettura = 256u << 10;  // text read at once from a plain file
constexpr std::size_t kCitazione = 256;       // bytes kept of a value too long to keep
// The text of one column value of a gym row: a string of the import's longest text, each byte
// written in the longest way (\u00xx), with its quotes. A longer one is over that ceiling.
constexpr std::size_t kCampo = 6 * backup::MAX_TESTO_CAMPO + 2;

// ---- Sinks --------------------------------------------------------------------------------------

// Keeps a value's text up to a cap; past it, its first kCitazione bytes only (and `oltre`).
struct Raccolta final : Pozzo {
    explicit Raccolta(std::size_t t) : tetto(t) {}
    std::size_t tetto;
    std::string testo;
    bool visto = false;
    bool oltre = false;
    void apri() {
        visto = true;
        oltre = false;
        testo.clear();
    }
    void scrivi(std::string_view v) override {
        if (oltre) {
            if (testo.size() < kCitazione) testo.append(v.substr(0, kCitazione - testo.size()));
            return;
        }
        if (testo.size() + v.size() > tetto) {
            oltre = true;
            testo.append(v.substr(0, kCitazione > testo.size() ? kCitazione - testo.size() : 0));
            std::string(testo, 0, std::min(testo.size(), kCitazione)).swap(testo);
            return;
        }
        testo.append(v);
    }
};

struct Impronta final : Pozzo {
    util::cifra::Sha256 sha;
    void scrivi(std::string_view v) override { sha.aggiungi(v); }
};

// A JSON text of a small member as the page reads it; discarded when nlohmann reads it otherwise
// (a number out of the double range, a lone surrogate).
std::optional<Json> valore(const Raccolta& r) {
    if (!r.visto || r.oltre) return std::nullopt;
    Json v = Json::parse(r.testo, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// JavaScript's truthiness of a JSON value.
bool vero_per_la_pagina(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return true;
}

// ---- The payload: manifest, stores and the gym part ---------------------------------------------

// Listens to the payload object (at depth `base` of its reader): keeps the manifest's and the
// stores' texts, counts the gym part's rows and, when importing, hands them to the import with
// only the values of their columns (each kept up to a cap). Once the payload is known not to be
// written as the page writes it (a departure from the canonical form inside it, a gym part too
// deep or with a lone surrogate), it stops its reader: the page reads that file itself.
class Interno final : public Ascoltatore {
  public:
    Interno(Lettore& lettore, std::size_t base, const Connection* conn)
        : lettore_(lettore), base_(base), conn_(conn), difformi_(lettore.difformi()) {
        righe.assign(backup::export_tables().size() + 1, 0);
    }

    Raccolta manifest{MAX_PARTE}, stores{MAX_PARTE};
    bool oggetto = false;  // the payload is an object
    bool gym = false;      // "crm" present and not null
    bool troppo = false;   // the page must read this file itself; the reader was stopped
    std::int64_t soci = 0;
    // Elements of each table's list: "crm_settings" last, after the tables of export_tables().
    std::vector<std::int64_t> righe;
    std::optional<backup::Importatore> imp;
    Raccolta versione{kPiccolo};
    bool tables_oggetto = false;

    void inizio(const Posto& p) override {
        if (controlla()) return;
        const std::size_t d = p.profondita - base_;
        if (d >= 5) {  // inside a row: only its columns matter
            if (d > 4 + kProfonditaGym && in_crm_) return rinuncia();
            if (d == 5 && in_riga_) colonna_inizio(p);
            return;
        }
        if (d == 0) {
            oggetto = p.tipo == Tipo::oggetto;
            return;
        }
        if (d == 1) {
            in_crm_ = false;
            if (p.chiave == "manifest") {
                manifest.apri();
                lettore_.manda(&manifest);
            } else if (p.chiave == "stores") {
                stores.apri();
                lettore_.manda(&stores);
            } else if (p.chiave == "crm") {
                surrogati_ = lettore_.surrogati();
                crm_scalare_.apri();
                crm_tipo_ = p.tipo;
                gym = true;  // unless it is null, found at its end
                if (p.tipo == Tipo::oggetto) in_crm_ = true;
                if (p.tipo == Tipo::letterale) lettore_.manda(&crm_scalare_);
                if (conn_ && !imp) imp.emplace(*conn_);
            }
            return;
        }
        if (!in_crm_) return;
        if (d == 2) {
            in_tables_ = false;
            if (p.chiave == "version") {
                versione.apri();
                lettore_.manda(&versione);
            } else if (p.chiave == "tables") {
                tables_oggetto = p.tipo == Tipo::oggetto;
                in_tables_ = tables_oggetto;
            }
            return;
        }
        if (!in_tables_) return;
        if (d == 3) {
            tabella_ = -1;
            in_elenco_ = false;
            conta_soci_ = false;
            static constexpr std::string_view CHIAVE_VALORE[] = {"key", "value"};
            if (p.chiave == "crm_settings") {
                tabella_ = IMPOSTAZIONI;
                colonne_ = CHIAVE_VALORE;
            } else {
                const auto tabelle = backup::export_tables();
                for (std::size_t t = 0; t < tabelle.size(); ++t)
                    if (tabelle[t].name == p.chiave) {
                        tabella_ = static_cast<int>(t);
                        colonne_ = tabelle[t].columns;
                    }
            }
            if (tabella_ == -1) return;
            in_elenco_ = p.tipo == Tipo::elenco;
            conta_soci_ = in_elenco_ && p.chiave == "members";
            if (!in_elenco_ && imp) imp->non_elenco(p.chiave);
            return;
        }
        if (!in_elenco_) return;
        // d == 4: a row.
        if (conta_soci_) ++soci;
        ++righe[tabella_ == IMPOSTAZIONI ? righe.size() - 1 : static_cast<std::size_t>(tabella_)];
        // Kept only while it can change the import's answer. A row that is not an object has no
        // columns: all of them are missing.
        riga_utile_ = imp && imp->serve(tabella_ == IMPOSTAZIONI
                                            ? std::nullopt
                                            : std::optional(static_cast<std::size_t>(tabella_)));
        in_riga_ = riga_utile_ && p.tipo == Tipo::oggetto;
        riga_ = in_riga_ ? Json::object() : Json();
    }

    void fine(const Posto& p) override {
        if (controlla()) return;
        const std::size_t d = p.profondita - base_;
        if (d == 1 && p.chiave == "crm") {
            if (crm_tipo_ == Tipo::letterale && crm_scalare_.testo == "null") gym = false;
            in_crm_ = false;
            return;
        }
        if (!in_crm_) return;
        if (d == 2 && p.chiave == "tables") in_tables_ = false;
        if (d == 3) in_elenco_ = false;
        if (!in_elenco_ || !imp) return;
        if (d == 5 && in_riga_ && !colonna_.empty()) {
            riga_[std::string(colonna_)] = colonna();
            colonna_ = {};
        }
        if (d == 4 && riga_utile_) {
            if (tabella_ == IMPOSTAZIONI)
                imp->impostazione(riga_);
            else
                imp->riga(static_cast<std::size_t>(tabella_), riga_);
            in_riga_ = false;
            riga_ = Json();
        }
    }

  private:
    static constexpr int IMPOSTAZIONI = -2;

    void rinuncia() {
        troppo = true;
        lettore_.ferma();
    }

    // True once the payload is left to the page: a departure from the canonical form inside it,
    // or a lone surrogate in the gym part (rows are read by nlohmann::json, which cannot hold one).
    bool controlla() {
        if (troppo) return true;
        if (lettore_.difformi() != difformi_ || (in_crm_ && lettore_.surrogati() != surrogati_))
            rinuncia();
        return troppo;
    }

    // A member of a row: kept when it is a column the import reads.
    void colonna_inizio(const Posto& p) {
        colonna_ = {};
        for (std::string_view c : colonne_)
            if (c == p.chiave) colonna_ = c;
        if (colonna_.empty()) return;
        tipo_colonna_ = p.tipo;
        campo_.apri();
        lettore_.manda(&campo_);
    }

    // The value of the column just read. One too long to keep stands for itself: a text by one
    // just over the import's ceiling, which the import refuses alike; an array or object by its
    // first bytes, which the import refuses as a value it cannot store.
    Json colonna() {
        if (!campo_.oltre) return Json::parse(campo_.testo, nullptr, false);
        if (tipo_colonna_ == Tipo::stringa)
            return Json(std::string(backup::MAX_TESTO_CAMPO + 1, ' '));
        return backup::valore_troncato(campo_.testo);
    }

    Lettore& lettore_;
    std::size_t base_;
    const Connection* conn_;
    std::uint64_t difformi_;
    Raccolta crm_scalare_{kPiccolo};
    Tipo crm_tipo_ = Tipo::letterale;
    bool in_crm_ = false, in_tables_ = false, in_elenco_ = false, conta_soci_ = false;
    int tabella_ = -1;
    std::span<const std::string_view> colonne_;
    std::uint64_t surrogati_ = 0;
    bool riga_utile_ = false, in_riga_ = false;
    Json riga_;
    std::string_view colonna_;
    Tipo tipo_colonna_ = Tipo::letterale;
    Raccolta campo_{kCampo};
};

// ---- The encrypted payload ----------------------------------------------------------------------

// The parameters of decryption, when the file gives usable ones.
struct Chiave {
    std::array<std::uint8_t, 32> chiave{};
    util::Bytes iv;
};

// Receives the payload string as written: hashes its text (between the quotes) and, with a key,
// decodes, decrypts and reads it as the payload's JSON text.
class Cifrato final : public Pozzo {
  public:
    explicit Cifrato(const Connection* conn) : conn_(conn) { proxy_.a = &interno_; }
    Cifrato(const Cifrato&) = delete;
    Cifrato& operator=(const Cifrato&) = delete;

    // Decrypting starts here (before the string's first byte).
    void con_chiave(const Chiave& k) {
        aes_ = util::cifra::AesGcm::crea(util::cifra::AesGcm::Verso::decifra,
                                         std::span<const std::uint8_t, 32>(k.chiave), k.iv);
        decifra_ = aes_.has_value();
    }

    void scrivi(std::string_view v) override {
        if (primo_) {
            v.remove_prefix(1);  // the opening quote
            primo_ = false;
        }
        // The last byte seen may be the closing quote: held back until the next piece.
        if (tenuto_ && !v.empty()) {
            const char c = *tenuto_;
            contenuto({&c, 1});
        }
        if (!v.empty()) {
            contenuto(v.substr(0, v.size() - 1));
            tenuto_ = v.back();
        }
    }

    // The string has ended (its closing quote is the byte held back).
    void chiudi() {
        if (decifra_) {
            decifrato_.clear();
            b64_ok_ = b64_ok_ && b64_.fine();
            tag_ok_ = b64_ok_ && aes_->fine(decifrato_);
            if (!interno_rotto_) interno_ok_ = lettore_.fine();
        }
        digest = sha_.fine();
    }

    bool grezzo = true;  // the text has no escapes and only ASCII: its bytes are its value's
    util::Digest digest{};
    bool decifrato() const { return decifra_; }
    bool b64_ok() const { return b64_ok_; }
    bool tag_ok() const { return tag_ok_; }
    bool interno_ok() const { return interno_ok_ && !interno_rotto_; }
    bool interno_oltre() const { return lettore_.oltre_limite(); }
    std::uint64_t interno_difformi() const { return lettore_.difformi(); }
    Interno& interno() { return interno_; }

  private:
    void contenuto(std::string_view c) {
        if (c.empty()) return;
        for (unsigned char ch : c)
            if (ch == '\\' || ch >= 0x80) grezzo = false;
        sha_.aggiungi(c);
        if (!decifra_ || !b64_ok_) return;
        b64_out_.clear();
        if (!b64_.aggiungi(c, b64_out_)) {
            b64_ok_ = false;
            return;
        }
        decifrato_.clear();
        aes_->aggiungi(util::as_bytes(b64_out_), decifrato_);
        if (!interno_rotto_ && !decifrato_.empty() && !lettore_.dai(decifrato_))
            interno_rotto_ = true;
    }

    // The inner reader tells the Interno, which needs the reader first.
    struct Proxy final : Ascoltatore {
        Interno* a = nullptr;
        void inizio(const Posto& p) override { a->inizio(p); }
        void fine(const Posto& p) override { a->fine(p); }
    };

    const Connection* conn_;
    Proxy proxy_;
    Lettore lettore_{proxy_};
    Interno interno_{lettore_, 0, conn_};
    util::cifra::Sha256 sha_;
    util::cifra::Base64Lettore b64_;
    std::optional<util::cifra::AesGcm> aes_;
    std::string b64_out_, decifrato_;
    std::optional<char> tenuto_;
    bool primo_ = true;
    bool decifra_ = false, b64_ok_ = true, tag_ok_ = false;
    bool interno_ok_ = false, interno_rotto_ = false;
};

// ---- The envelope -------------------------------------------------------------------------------

class Busta final : public Ascoltatore {
  public:
    Busta(std::span<const std::uint8_t> frase, const Connection* conn, Chiavi& chiavi)
        : frase_(frase), conn_(conn), chiavi_(chiavi), lettore_(*this) {}

    Lettore& lettore() { return lettore_; }

    void inizio(const Posto& p) override {
        if (p.profondita == 0) {
            radice_oggetto_ = p.tipo == Tipo::oggetto;
            return;
        }
        if (in_chiaro_) {
            chiaro_->inizio(p);
            return;
        }
        if (p.profondita != 1) return;
        // Only the members the page looks at matter twice; a second payload would derive the key
        // again (no writer writes one): the file is refused there.
        if (p.chiave == "payload" && payload_visto_) {
            payload_doppio_ = true;
            lettore_.ferma();
            return;
        }
        if (piccolo(p.chiave) && !nomi_.emplace(p.chiave).second) doppi_ = true;
        if (Raccolta* r = piccolo(p.chiave)) {
            r->apri();
            lettore_.manda(r);
            return;
        }
        if (p.chiave != "payload") return;
        payload_tipo_ = p.tipo;
        payload_visto_ = true;
        if (p.tipo == Tipo::oggetto) {
            chiaro_.emplace(lettore_, 1, conn_);
            in_chiaro_ = true;
            difformi_ = lettore_.difformi();
            lettore_.manda(&impronta_);
            chiaro_->inizio(p);
        } else if (p.tipo == Tipo::stringa) {
            cifrato_.emplace(conn_);
            if (auto k = chiave()) cifrato_->con_chiave(*k);
            lettore_.manda(&*cifrato_);
        }
    }

    void fine(const Posto& p) override {
        if (in_chiaro_) {
            chiaro_->fine(p);
            if (p.profondita == 1) {
                in_chiaro_ = false;
                canonico_ = lettore_.difformi() == difformi_;
                digest_ = impronta_.sha.fine();
            }
            return;
        }
        if (p.profondita == 1 && p.chiave == "payload" && cifrato_ && p.tipo == Tipo::stringa)
            cifrato_->chiudi();
    }

    // After the whole text: the page's answer.
    Lettura decidi(bool testo_ok, Interno** interno_usato) {
        Lettura out;
        auto errore = [&](std::string codice) {
            out.esito = Lettura::Esito::errore;
            out.codice = std::move(codice);
            return out;
        };
        auto altrove = [&] {
            out.esito = Lettura::Esito::altrove;
            return out;
        };
        if (payload_doppio_) return errore("vault/malformed");
        // Stopped inside a payload not written as the page writes it.
        if (lettore_.fermo()) return altrove();
        if (!testo_ok && !lettore_.oltre_limite()) return errore("vault/malformed");
        if (lettore_.oltre_limite() || doppi_) return altrove();
        for (Raccolta* r :
             {&format_, &schema_, &app_, &exported_, &encrypted_, &crypto_, &checksum_})
            if (r->oltre) return altrove();
        if (!radice_oggetto_) return errore("vault/bad-schema");
        auto format = valore(format_);
        if (format_.visto && !format) return altrove();
        if (!format || !format->is_string() || format->get_ref<const std::string&>() != FORMATO)
            return errore("vault/bad-schema");
        auto schema = valore(schema_);
        if (schema_.visto && !schema) return altrove();
        if (schema_.visto) out.versione = schema_.testo;
        if (exported_.visto) {
            if (!valore(exported_)) return altrove();
            out.exported_at = exported_.testo;
        }
        if (!schema || !schema->is_number() ||
            (schema->get<double>() != 1 && schema->get<double>() != 2))
            return errore("vault/unsupported-version");
        auto encrypted = valore(encrypted_);
        if (encrypted_.visto && !encrypted) return altrove();
        auto checksum = valore(checksum_);
        if (checksum_.visto && !checksum) return altrove();
        std::optional<std::string> atteso;  // the hex a "sha256:" checksum must hold
        if (checksum && checksum->is_string() &&
            checksum->get_ref<const std::string&>().starts_with("sha256:"))
            atteso = checksum->get_ref<const std::string&>().substr(7);

        Interno* interno = nullptr;
        if (!encrypted || !vero_per_la_pagina(*encrypted)) {
            if (!payload_visto_ || payload_tipo_ != Tipo::oggetto) return errore("vault/malformed");
            if (!canonico_) return altrove();
            if (atteso && *atteso != util::hex_lower(digest_)) return errore("vault/bad-checksum");
            interno = &*chiaro_;
        } else {
            if (frase_.empty()) return errore("vault/bad-passphrase");
            auto crypto = valore(crypto_);
            if (crypto_.visto && !crypto) return altrove();
            const auto parametri = parametri_crypto(crypto);
            if (!parametri.validi) return errore("vault/bad-schema");
            if (!payload_visto_ || payload_tipo_ != Tipo::stringa) return errore("vault/malformed");
            if (!cifrato_->grezzo) return altrove();
            if (atteso && *atteso != util::hex_lower(cifrato_->digest))
                return errore("vault/bad-checksum");
            if (!parametri.iterazioni_ok) return errore("vault/bad-passphrase");
            if (!parametri.sale_ok) return errore("base64");
            if (!parametri.iv_ok) return errore("vault/bad-passphrase");
            // Decrypting needed the parameters before the payload; the page reads what came after.
            if (!cifrato_->decifrato()) return altrove();
            if (!cifrato_->b64_ok()) return altrove();
            if (!cifrato_->tag_ok()) return errore("vault/bad-passphrase");
            if (cifrato_->interno_oltre() || cifrato_->interno().troppo) return altrove();
            if (!cifrato_->interno_ok() || !cifrato_->interno().oggetto)
                return errore("vault/malformed");
            if (cifrato_->interno_difformi() != 0) return altrove();
            interno = &cifrato_->interno();
        }
        if (interno->troppo) return altrove();
        if (interno->manifest.oltre || interno->stores.oltre) return errore("vault/malformed");
        if (interno->manifest.visto) out.manifest = std::move(interno->manifest.testo);
        if (interno->stores.visto) out.stores = std::move(interno->stores.testo);
        out.gym = interno->gym;
        out.soci = interno->soci;
        if (out.gym) {
            const auto tabelle = backup::export_tables();
            for (std::size_t t = 0; t < tabelle.size(); ++t)
                out.righe.emplace(tabelle[t].name, interno->righe[t]);
            out.righe.emplace("crm_settings", interno->righe.back());
        }
        out.esito = Lettura::Esito::letto;
        if (interno_usato) *interno_usato = interno;
        return out;
    }

  private:
    struct Parametri {
        bool validi = false, iterazioni_ok = false, sale_ok = false, iv_ok = false;
        std::uint32_t iterazioni = 0;
        util::Bytes sale, iv;
    };

    // The checks of the page's reader on `crypto`, in its order.
    static Parametri parametri_crypto(const std::optional<Json>& c) {
        Parametri out;
        if (!c || !c->is_object()) return out;
        auto salt = c->find("salt");
        auto iv = c->find("iv");
        auto it = c->find("iterations");
        if (salt == c->end() || !salt->is_string() || iv == c->end() || !iv->is_string() ||
            it == c->end() || !it->is_number())
            return out;
        out.validi = true;
        const double n = it->get<double>();
        out.iterazioni_ok = std::isfinite(n) && n == std::floor(n) && n >= 1 && n <= MAX_ITERAZIONI;
        if (!out.iterazioni_ok) return out;
        out.iterazioni = static_cast<std::uint32_t>(n);
        auto s = util::cifra::base64_come_atob(salt->get_ref<const std::string&>());
        out.sale_ok = s.has_value();
        if (!out.sale_ok) return out;
        out.sale = std::move(*s);
        auto v = util::cifra::base64_come_atob(iv->get_ref<const std::string&>());
        out.iv_ok = v.has_value() && !v->empty();
        if (out.iv_ok) out.iv = std::move(*v);
        return out;
    }

    // The key, when the passphrase and the parameters read so far allow decrypting.
    std::optional<Chiave> chiave() {
        if (frase_.empty() || !crypto_.visto) return std::nullopt;
        auto p = parametri_crypto(valore(crypto_));
        if (!p.validi || !p.iterazioni_ok || !p.sale_ok || !p.iv_ok) return std::nullopt;
        auto k = chiavi_.deriva(frase_, p.sale, p.iterazioni);
        if (!k) return std::nullopt;
        return Chiave{*k, std::move(p.iv)};
    }

    Raccolta* piccolo(std::string_view nome) {
        if (nome == "format") return &format_;
        if (nome == "schemaVersion") return &schema_;
        if (nome == "appVersion") return &app_;
        if (nome == "exportedAt") return &exported_;
        if (nome == "encrypted") return &encrypted_;
        if (nome == "crypto") return &crypto_;
        if (nome == "checksum") return &checksum_;
        return nullptr;
    }

    std::span<const std::uint8_t> frase_;
    const Connection* conn_;
    Chiavi& chiavi_;
    Lettore lettore_;
    bool radice_oggetto_ = false, doppi_ = false, payload_doppio_ = false;
    std::set<std::string, std::less<>> nomi_;
    Raccolta format_{kPiccolo}, schema_{kPiccolo}, app_{kPiccolo}, exported_{kPiccolo},
        encrypted_{kPiccolo}, crypto_{kPiccolo}, checksum_{kPiccolo};
    bool payload_visto_ = false;
    Tipo payload_tipo_ = Tipo::letterale;
    std::optional<Interno> chiaro_;
    bool in_chiaro_ = false;
    std::uint64_t difformi_ = 0;
    bool canonico_ = false;
    Impronta impronta_;
    util::Digest digest_{};
    std::optional<Cifrato> cifrato_;
};

// Feeds the file's text to the envelope's reader: inflated when it starts with the gzip magic.
// False when the text is not whole (bad gzip data, more than MAX_TESTO) or not one JSON value.
bool leggi_testo(std::span<const std::uint8_t> file, Lettore& lettore,
                 const Avanzamento& avanzamento) {
    const bool gz = file.size() >= 2 && file[0] == 0x1f && file[1] == 0x8b;
    if (!gz) {
        if (file.size() > MAX_TESTO) return false;
        for (std::size_t at = 0; at < file.size(); at += kLettura) {
            if (avanzamento) avanzamento(at);
            const auto pezzo = file.subspan(at, std::min(kLettura, file.size() - at));
            if (!lettore.dai({reinterpret_cast<const char*>(pezzo.data()), pezzo.size()}))
                return false;
        }
        return lettore.fine();
    }
    util::gzip::Gonfiatore g(MAX_TESTO);
    for (std::size_t at = 0; at < file.size(); at += kLettura) {
        if (avanzamento) avanzamento(at);
        g.dai(file.subspan(at, std::min(kLettura, file.size() - at)));
        for (;;) {
            auto out = g.prendi();
            if (!out) return false;
            if (out->empty()) break;
            if (!lettore.dai({reinterpret_cast<const char*>(out->data()), out->size()}))
                return false;
        }
    }
    if (!g.chiudi()) return false;
    return lettore.fine();
}

// Reads the file; with `conn`, imports the gym part into the open transaction. `esito_import` gets
// the import's outcome when the file was read and has a gym part.
Lettura leggi_con(std::span<const std::uint8_t> file, std::span<const std::uint8_t> frase,
                  Chiavi* chiavi, const Connection* conn, std::optional<Result<void>>* esito_import,
                  const Avanzamento& avanzamento) {
    std::optional<Chiavi> proprie;
    if (!chiavi) chiavi = &proprie.emplace();
    Busta busta(frase, conn, *chiavi);
    const bool ok = leggi_testo(file, busta.lettore(), avanzamento);
    Interno* interno = nullptr;
    Lettura out = busta.decidi(ok, &interno);
    if (out.esito == Lettura::Esito::letto && conn && esito_import && out.gym && interno &&
        interno->imp) {
        std::optional<Json> version;
        if (interno->versione.visto) version = valore(interno->versione);
        *esito_import =
            interno->imp->finisci(version ? &*version : nullptr, interno->tables_oggetto);
    }
    return out;
}

// ---- Writing ------------------------------------------------------------------------------------

// Whether `testo` is one JSON object in the page's canonical form.
bool oggetto_canonico(std::string_view testo) {
    struct Radice final : Ascoltatore {
        bool oggetto = false;
        void inizio(const Posto& p) override {
            if (p.profondita == 0) oggetto = p.tipo == Tipo::oggetto;
        }
    } radice;
    Lettore l(radice);
    for (std::size_t at = 0; at < testo.size(); at += kLettura)
        if (!l.dai(testo.substr(at, kLettura))) return false;
    return l.fine() && radice.oggetto && l.difformi() == 0;
}

}  // namespace

Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    std::string_view stores, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello, const Avanzamento& avanzamento) {
    if (!oggetto_canonico(manifest))
        return std::unexpected(CrmError::invalid_input("parte del backup non valida: manifest"));
    if (!oggetto_canonico(stores))
        return std::unexpected(CrmError::invalid_input("parte del backup non valida: stores"));
    const bool cifra = !frase.empty();
    // The ciphertext's base64 has no repeats worth looking for: Huffman coding alone.
    auto gz = util::gzip::CompressoreParallelo::crea(
        {.livello = livello,
         .fili = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
         .solo_huffman = cifra});
    if (!gz) return std::unexpected(CrmError("app/compressione", gz.error()));
    std::string compresso;
    auto comprimi = [&](std::string_view v) {
        gz->dai(v, compresso);
        if (compresso.size() >= kUscita) {
            uscita(compresso);
            compresso.clear();
        }
    };
    std::string testo = R"({"format":)";
    util::json_flusso::scrivi_stringa(testo, FORMATO);
    testo += R"(,"schemaVersion":)" + std::to_string(SCHEMA) + R"(,"appVersion":)";
    util::json_flusso::scrivi_stringa(testo, testa.app_version);
    testo += R"(,"exportedAt":)";
    util::json_flusso::scrivi_stringa(testo, testa.exported_at);

    util::cifra::Sha256 sha;
    std::optional<util::cifra::AesGcm> aes;
    util::cifra::Base64Scrittore b64;
    std::string cifrato, base64;
    if (!cifra) {
        testo += R"(,"encrypted":false,"payload":)";
    } else {
        auto sale = util::random_bytes(16);
        auto iv = util::random_bytes(12);
        if (!sale || !iv)
            return std::unexpected(CrmError("app/casuale", "generatore casuale non disponibile"));
        auto chiave = util::cifra::pbkdf2_sha256(frase, *sale, ITERAZIONI);
        if (chiave)
            aes = util::cifra::AesGcm::crea(util::cifra::AesGcm::Verso::cifra,
                                            std::span<const std::uint8_t, 32>(*chiave), *iv);
        if (!aes) return std::unexpected(CrmError("app/cifratura", "cifratura non disponibile"));
        testo += R"(,"encrypted":true,"crypto":{"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256",)";
        testo += R"("iterations":)" + std::to_string(ITERAZIONI) + R"(,"salt":)";
        util::json_flusso::scrivi_stringa(testo, util::base64_encode(*sale));
        testo += R"(,"iv":)";
        util::json_flusso::scrivi_stringa(testo, util::base64_encode(*iv));
        testo += R"(},"payload":")";
    }
    comprimi(testo);

    // The payload's text: hashed and compressed as it is, or encrypted first.
    auto payload = [&](std::string_view v) {
        if (!cifra) {
            sha.aggiungi(v);
            comprimi(v);
            return;
        }
        cifrato.clear();
        aes->aggiungi(util::as_bytes(v), cifrato);
        base64.clear();
        b64.aggiungi(util::as_bytes(cifrato), base64);
        sha.aggiungi(base64);
        comprimi(base64);
    };
    payload(R"({"manifest":)");
    payload(manifest);
    payload(R"(,"stores":)");
    payload(stores);
    payload(R"(,"crm":)");
    if (auto r = backup::scrivi_export(conn, payload, avanzamento); !r) return r;
    payload("}");
    if (cifra) {
        cifrato.clear();
        aes->fine(cifrato);
        base64.clear();
        b64.aggiungi(util::as_bytes(cifrato), base64);
        b64.fine(base64);
        sha.aggiungi(base64);
        comprimi(base64);
        comprimi("\"");
    }
    testo = R"(,"checksum":"sha256:)" + util::hex_lower(sha.fine()) + "\"}";
    comprimi(testo);
    if (auto f = gz->fine(compresso); !f)
        return std::unexpected(CrmError("app/compressione", f.error()));
    uscita(compresso);
    return {};
}

// ---- Keys
// -----------------------------------------------------------------------------------------

Chiavi::Chiavi(std::chrono::steady_clock::duration durata, std::size_t quante)
    : durata_(durata),
      quante_(quante),
      pepe_(util::random_bytes(32).value_or(util::Bytes(32, 0))) {}

Chiavi::~Chiavi() {
    svuota();
}

util::Digest Chiavi::id(std::span<const std::uint8_t> frase, std::span<const std::uint8_t> sale,
                        std::uint32_t iterazioni) const {
    // Lengths first, so that no two inputs give the same bytes.
    std::string dati;
    for (std::size_t n : {frase.size(), sale.size(), std::size_t{iterazioni}}) {
        dati.append(std::to_string(n));
        dati.push_back(':');
    }
    dati.append(reinterpret_cast<const char*>(sale.data()), sale.size());
    dati.append(reinterpret_cast<const char*>(frase.data()), frase.size());
    const util::Digest d = util::hmac_sha256(pepe_, util::as_bytes(dati));
    std::fill(dati.begin(), dati.end(), '\0');
    return d;
}

void Chiavi::scadute(std::chrono::steady_clock::time_point adesso) {
    std::erase_if(voci_, [&](Voce& v) {
        if (adesso - v.quando < durata_) return false;
        v.chiave.fill(0);
        return true;
    });
}

std::optional<Chiavi::Chiave> Chiavi::deriva(std::span<const std::uint8_t> frase,
                                             std::span<const std::uint8_t> sale,
                                             std::uint32_t iterazioni) {
    const util::Digest cerca = id(frase, sale, iterazioni);
    {
        std::lock_guard lock(mutex_);
        scadute(std::chrono::steady_clock::now());
        for (const Voce& v : voci_)
            if (v.id == cerca) return v.chiave;
        ++derivazioni_;
    }
    // Derived outside the lock: a derivation may take seconds.
    auto k = util::cifra::pbkdf2_sha256(frase, sale, iterazioni);
    if (!k || quante_ == 0) return k;
    std::lock_guard lock(mutex_);
    if (voci_.size() >= quante_) {
        auto vecchia =
            std::min_element(voci_.begin(), voci_.end(),
                             [](const Voce& a, const Voce& b) { return a.quando < b.quando; });
        vecchia->chiave.fill(0);
        voci_.erase(vecchia);
    }
    voci_.push_back({cerca, *k, std::chrono::steady_clock::now()});
    return k;
}

std::uint64_t Chiavi::derivazioni() const {
    std::lock_guard lock(mutex_);
    return derivazioni_;
}

void Chiavi::svuota() {
    std::lock_guard lock(mutex_);
    for (Voce& v : voci_) v.chiave.fill(0);
    voci_.clear();
}

// ---- Reading and restoring
// ------------------------------------------------------------------------

Lettura leggi(std::span<const std::uint8_t> file, std::span<const std::uint8_t> frase,
              Chiavi* chiavi, const Avanzamento& avanzamento) {
    return leggi_con(file, frase, chiavi, nullptr, nullptr, avanzamento);
}

Ripristino ripristina(const Connection& conn, std::span<const std::uint8_t> file,
                      std::span<const std::uint8_t> frase, Chiavi* chiavi,
                      const Avanzamento& avanzamento) {
    Ripristino out;
    auto r = store::sql::transazione(conn, [&](const Connection& c) -> Result<void> {
        out.lettura = leggi_con(file, frase, chiavi, &c, &out.importazione, avanzamento);
        if (out.lettura.esito != Lettura::Esito::letto)
            return std::unexpected(CrmError("backup/non-letto", ""));
        if (out.importazione) return *out.importazione;
        return {};
    });
    // A commit that fails is the import's failure.
    if (!r && out.lettura.esito == Lettura::Esito::letto && out.importazione && *out.importazione)
        out.importazione = std::unexpected(r.error());
    return out;
}

}  // namespace crm::backup_file
