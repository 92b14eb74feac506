/*
 * Supplies the server check that OpenSSL runs in place of its own chain verification during a
 * client handshake. A configuration holds one verifier; `richiama` receives the presented
 * certificates, asks that verifier for a result code, and writes it where the session's verify
 * result is read. Both verifiers end in `Fissata::controlla`: one with an authority fixed
 * beforehand, the other with one picked from the certificates sent. A chain refused only for its
 * dates also leaves its validity window in a slot of the session, and `validita_rifiutata` reads
 * it after the handshake and before the session is freed.
 */
#include "postazioni/verifica.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "util/firma.hpp"

namespace postazioni::verifica {

namespace {

// The library's text of the last error on this thread's queue (the queue is emptied).
std::string testo_ssl(std::string_view senza) {
    // ERR_get_error takes the oldest queued entry; `senza` stands in when a failure queued
    // nothing. Clearing the rest keeps a stale entry from being reported as the cause of a later
    // failure.
    unsigned long e = ERR_get_error();
    std::string out;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    } else {
        out = senza;
    }
    ERR_clear_error();
    return out;
}

struct Stack {
    STACK_OF(X509) * s;
    ~Stack() { sk_X509_pop_free(s, X509_free); }
};

class VerificatoreFissato final : public Verificatore {
  public:
    explicit VerificatoreFissato(Fissata f) : f_(std::move(f)) {}
    int controlla(X509* foglia, STACK_OF(X509) * altri, Validita* validita) const override {
        return f_.controlla(foglia, altri, validita);
    }
    std::string debug() const override { return "Fissata { interna }"; }

  private:
    Fissata f_;
};

class VerificatoreAbbinamento final : public Verificatore {
  public:
    VerificatoreAbbinamento(std::string impronta, Tempo tempo)
        : impronta_(std::move(impronta)), tempo_(std::move(tempo)) {}
    int controlla(X509* foglia, STACK_OF(X509) * altri, Validita* validita) const override {
        const int n = altri ? sk_X509_num(altri) : 0;
        for (int i = 0; i < n; ++i) {
            X509* c = sk_X509_value(altri, i);
            // The stack the library hands over starts with the server's own certificate.
            if (i == 0 && X509_cmp(c, foglia) == 0) continue;
            const std::string der = der_di(c);
            const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
            // The first match decides: its result is returned even when it is a refusal, and later
            // certificates are not tried as anchors.
            if (util::impronta_der({p, der.size()}) != impronta_) continue;
            auto f = Fissata::nuova({p, der.size()}, tempo_);
            if (!f) return X509_V_ERR_INVALID_CA;
            return f->controlla(foglia, altri, validita);
        }
        // Also reached when `altri` is null, empty, or holds just the leaf.
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    }
    std::string debug() const override { return "Abbinamento { impronta, provider }"; }

  private:
    std::string impronta_;
    Tempo tempo_;
};

std::int64_t unix_di_sistema() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return static_cast<std::int64_t>(s);
}

// A certificate time as Unix seconds (none when it does not read).
std::optional<std::int64_t> secondi(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test comes first because ASN1_TIME_to_tm reads a null time as the current time.
    // timegm then takes the fields as UTC, whatever the local time zone.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

bool di_data(int errore) {
    return errore == X509_V_ERR_CERT_NOT_YET_VALID || errore == X509_V_ERR_CERT_HAS_EXPIRED;
}

// The slot of a session that keeps the dates of a chain refused for them.
void libera_validita(void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL calls this when the session is freed; for a session that stored no dates `p` is null
    // and the delete does nothing.
    delete static_cast<Validita*>(p);
}

int indice_validita() {
    // Registered once per process: the writer in `richiama` and the reader in `validita_rifiutata`
    // must use the same index. A negative index means the registration failed, and both then do
    // without the dates.
    static const int indice = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, libera_validita);
    return indice;
}

int richiama(X509_STORE_CTX* ctx, void* arg) {
    const auto* v = static_cast<const Verificatore*>(arg);
    int esito = X509_V_ERR_UNSPECIFIED;
    // The caller is C code, so no exception may leave this function; one thrown by the verifier or
    // its clock becomes a refusal.
    try {
        Validita validita;
        esito = v->controlla(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx),
                             &validita);
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        const int indice = indice_validita();
        if (esito == OROLOGIO && ssl != nullptr && indice >= 0) {
            auto* vecchia = static_cast<Validita*>(SSL_get_ex_data(ssl, indice));
            auto nuova = std::make_unique<Validita>(validita);
            // Setting the slot does not free what it held, so the old value is deleted by hand,
            // and only once the new one is in place. If the call fails, `nuova` still owns its
            // object and the slot is unchanged.
            if (SSL_set_ex_data(ssl, indice, nuova.get()) == 1) {
                nuova.release();
                delete vecchia;
            }
        }
    } catch (...) {
        esito = X509_V_ERR_OUT_OF_MEM;
    }
    // This code becomes the session's verify result; the return value only tells OpenSSL whether
    // to go on.
    X509_STORE_CTX_set_error(ctx, esito);
    return esito == X509_V_OK ? 1 : 0;
}

}  // namespace

std::optional<Validita> validita_rifiutata(SSL* ssl) {
    const int indice = indice_validita();
    if (ssl == nullptr || indice < 0) return std::nullopt;
    const auto* v = static_cast<const Validita*>(SSL_get_ex_data(ssl, indice));
    // A null slot means no refusal for dates was recorded. Otherwise the caller gets a copy, and
    // the session keeps its own.
    if (v == nullptr) return std::nullopt;
    return *v;
}

std::string der_di(X509* cert) {
    unsigned char* buf = nullptr;
    // With a null `buf`, i2d_X509 allocates the output itself, hence the OPENSSL_free below. A
    // failed encoding gives an empty string.
    const int n = i2d_X509(cert, &buf);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
    return out;
}

std::expected<Fissata, std::string> Fissata::nuova(std::span<const std::uint8_t> der, Tempo tempo) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves `p` past what it parsed, so anything short of the end means extra bytes,
    // which are refused even after a well-formed certificate.
    if (!x || p != der.data() + der.size()) {
        if (x) X509_free(x);
        return std::unexpected("radice illeggibile: " +
                               testo_ssl("byte in piu' dopo il certificato"));
    }
    Fissata f;
    // Copies of a `Fissata` share this one certificate; the last of them frees it.
    f.radice_ = std::shared_ptr<X509>(x, X509_free);
    if (!tempo.unix) tempo.unix = unix_di_sistema;
    f.tempo_ = std::move(tempo);
    return f;
}

int Fissata::controlla(X509* foglia, STACK_OF(X509) * altri, Validita* validita) const {
    if (!foglia) return X509_V_ERR_UNSPECIFIED;
    int critica = 0;
    auto* nomi = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(foglia, NID_subject_alt_name, &critica, nullptr));
    if (!nomi) {
        ERR_clear_error();
        // -1: no such extension; anything else: it is there but does not parse (or repeats).
        return critica == -1 ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_INVALID_EXTENSION;
    }
    std::string ip;
    // Stops at the first usable address: with a DNS name, a 4-byte address and a 16-byte one, `ip`
    // gets the 4 raw bytes. They are copied because `nomi` is freed before the verification.
    for (int i = 0; i < sk_GENERAL_NAME_num(nomi) && ip.empty(); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(nomi, i);
        if (g->type != GEN_IPADD) continue;
        const int n = ASN1_STRING_length(g->d.iPAddress);
        if (n != 4 && n != 16) continue;
        ip.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                  static_cast<std::size_t>(n));
    }
    GENERAL_NAMES_free(nomi);
    if (ip.empty()) return X509_V_ERR_IP_ADDRESS_MISMATCH;

    // One verification: at `ora`, or with no dates checked (then the chain's dates go to
    // `finestra`).
    const auto verifica = [&](std::optional<std::int64_t> ora, Validita* finestra) {
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
        // Declared after `store` so that it is destroyed first: the context points into the store.
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
        if (!store || !ctx || X509_STORE_add_cert(store.get(), radice_.get()) != 1 ||
            X509_STORE_CTX_init(ctx.get(), store.get(), foglia, altri) != 1 ||
            X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
            ERR_clear_error();
            return X509_V_ERR_OUT_OF_MEM;
        }
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        // The stored certificate is the anchor, whatever signed it.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        if (ora)
            X509_VERIFY_PARAM_set_time(param, static_cast<std::time_t>(*ora));
        else
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
        if (X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(ip.data()),
                                      ip.size()) != 1) {
            ERR_clear_error();
            return X509_V_ERR_OUT_OF_MEM;
        }
        const int r = X509_verify_cert(ctx.get());
        const int err = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        // A failure that left no reason must not come back as X509_V_OK, which the callers read as
        // acceptance.
        if (r != 1) return err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err;
        if (finestra) {
            STACK_OF(X509)* catena = X509_STORE_CTX_get0_chain(ctx.get());
            bool prima = true;
            for (int i = 0; catena && i < sk_X509_num(catena); ++i) {
                X509* c = sk_X509_value(catena, i);
                const auto dal = secondi(X509_get0_notBefore(c));
                const auto al = secondi(X509_get0_notAfter(c));
                if (!dal || !al) return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
                // The window is the intersection over the verified chain, anchor included: a leaf
                // valid 100 to 500 under an anchor valid 50 to 400 gives 100 to 400. If the
                // periods do not overlap, `dal` ends up later than `al`.
                finestra->dal = prima ? *dal : std::max(finestra->dal, *dal);
                finestra->al = prima ? *al : std::min(finestra->al, *al);
                prima = false;
            }
        }
        return X509_V_OK;
    };
    const int err = verifica(tempo_.unix(), nullptr);
    if (err == X509_V_OK || !di_data(err)) return err;
    // Refused for its dates: the same chain with the dates left out tells whether that is all.
    Validita finestra;
    // The first pass stops at its first failure, so a date error can hide another one. If this
    // pass fails too, its reason is returned and `validita` stays untouched.
    const int senza_date = verifica(std::nullopt, &finestra);
    if (senza_date != X509_V_OK) return senza_date;
    if (validita) *validita = finestra;
    return OROLOGIO;
}

std::expected<Configurazione, std::string> configurazione(std::shared_ptr<const Verificatore> v) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return std::unexpected(testo_ssl("contesto TLS non creato"));
    // The configuration keeps its verifier alive for as long as any session uses it.
    Configurazione ctx(raw, [v](SSL_CTX* c) { SSL_CTX_free(c); });
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return std::unexpected(testo_ssl("versioni TLS rifiutate"));
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // The callback gets a bare pointer that owns nothing. The verifier lives through the copy
    // captured in the deleter above, so a `Configurazione` must be held while handshakes run; the
    // session's own reference to the SSL_CTX does not extend it.
    SSL_CTX_set_cert_verify_callback(raw, richiama,
                                     const_cast<void*>(static_cast<const void*>(v.get())));
    return ctx;
}

std::expected<Configurazione, std::string> configurazione_tls(std::span<const std::uint8_t> der,
                                                              Tempo tempo) {
    auto f = Fissata::nuova(der, std::move(tempo));
    if (!f) return std::unexpected(f.error());
    return configurazione(std::make_shared<VerificatoreFissato>(std::move(*f)));
}

std::expected<Configurazione, std::string> configurazione_abbinamento(std::string_view impronta,
                                                                      Tempo tempo) {
    // The fingerprint is not examined here: one that matches no certificate shows up at the
    // handshake, as an unknown issuer.
    return configurazione(
        std::make_shared<VerificatoreAbbinamento>(std::string(impronta), std::move(tempo)));
}

}  // namespace postazioni::verifica
