/*
 * Keeps blocking sockets within a deadline by working out the wait again before each system call,
 * then runs OpenSSL on top of that same loop. TLS calls go down through a custom BIO into the
 * plain connection; a socket failure comes back up through fields of the stream object, since a
 * BIO can only answer 0 or 1. The deadline must therefore be set before the first operation,
 * handshake included. Server configuration turns PEM texts into a shared context from which the
 * streams are made. Gzip decoding stands apart and shares only a process-wide counter.
 */
#include "ingressi/trasporto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/gzip.hpp"

namespace ingressi::http {

namespace {

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so a later failure
// cannot report a stale cause.
std::string errore_ssl() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "errore sconosciuto";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Splits the wait into seconds and microseconds: 2'500'000 becomes 2 s and 500'000 us. A zero
// timeout would mean "wait forever" to the kernel, so callers return before passing one.
void imposta_timeout(int fd, int opzione, std::chrono::microseconds us) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, opzione, &tv, sizeof tv);
}

std::atomic<int> DECOMPRESSIONI{0};

}  // namespace

// ---- ConScadenza --------------------------------------------------------------------------------

ConScadenza::~ConScadenza() {
    if (fd_ >= 0) ::close(fd_);
}

// With 10 s left and a longest wait of 5 s the result is 5 s; with 2 s left it is 2 s. A remainder
// under one microsecond truncates to zero and counts as expired. Until scadenza() is called the
// deadline is the clock's epoch, so operations expire at once.
std::chrono::microseconds ConScadenza::attesa() const {
    using namespace std::chrono;
    const auto resto = duration_cast<microseconds>(scadenza_ - steady_clock::now());
    if (resto <= microseconds{0}) return microseconds{0};
    return std::min(resto, duration_cast<microseconds>(massimo_));
}

std::expected<std::size_t, ErroreIo> ConScadenza::leggi(std::span<std::uint8_t> buf) {
    while (true) {
        const auto w = attesa();
        if (w.count() == 0) {
            errno = ETIMEDOUT;
            return std::unexpected(ErroreIo::Scaduto);
        }
        imposta_timeout(fd_, SO_RCVTIMEO, w);
        if (attesa_dal_ != nullptr)
            attesa_dal_->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count(),
                               std::memory_order_relaxed);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (attesa_dal_ != nullptr) attesa_dal_->store(0, std::memory_order_relaxed);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal restarts the loop, which computes the wait afresh, so interruptions cannot push
        // the deadline back.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
            return std::unexpected(ErroreIo::Scaduto);
        return std::unexpected(ErroreIo::Errore);
    }
}

// Sends everything or fails; after a failure part of the data may already have left. The longest
// wait applies to each send, while the deadline bounds them all together.
std::expected<void, ErroreIo> ConScadenza::scrivi(std::span<const std::uint8_t> data) {
    std::size_t fatto = 0;
    while (fatto < data.size()) {
        const auto w = attesa();
        if (w.count() == 0) {
            errno = ETIMEDOUT;
            return std::unexpected(ErroreIo::Scaduto);
        }
        imposta_timeout(fd_, SO_SNDTIMEO, w);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd_, data.data() + fatto, data.size() - fatto, MSG_NOSIGNAL);
        if (n > 0) {
            fatto += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT))
            return std::unexpected(ErroreIo::Scaduto);
        return std::unexpected(ErroreIo::Errore);
    }
    return {};
}

std::expected<bool, ErroreIo> ConScadenza::attendi() {
    std::uint8_t b;
    while (true) {
        const auto w = attesa();
        if (w.count() == 0) return std::unexpected(ErroreIo::Scaduto);
        imposta_timeout(fd_, SO_RCVTIMEO, w);
        // MSG_PEEK leaves the byte in the socket for the next leggi(); false means the peer has
        // closed its side.
        const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? ErroreIo::Scaduto
                                                                       : ErroreIo::Errore);
    }
}

// ---- TLS ----------------------------------------------------------------------------------------

struct BioScadenza {
    // No retry flag is set on failure, so OpenSSL gives up instead of asking for another call.
    // guasto_ separates a failed or expired socket from the peer's end of stream, which also
    // returns 0 but leaves the flag alone.
    static int leggi(BIO* b, char* out, size_t n, size_t* letti) {
        auto* self = static_cast<FlussoTls*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        auto r = self->con_.leggi({reinterpret_cast<std::uint8_t*>(out), n});
        if (!r) {
            self->errore_ = r.error();
            self->guasto_ = true;
            return 0;
        }
        *letti = *r;
        return *r > 0 ? 1 : 0;
    }
    static int scrivi(BIO* b, const char* in, size_t n, size_t* scritti) {
        auto* self = static_cast<FlussoTls*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        auto r = self->con_.scrivi({reinterpret_cast<const std::uint8_t*>(in), n});
        if (!r) {
            self->errore_ = r.error();
            self->guasto_ = true;
            return 0;
        }
        *scritti = n;
        return 1;
    }
    // OpenSSL flushes during the handshake and stops if that fails. Nothing is buffered here, so
    // success is the true answer.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static int crea(BIO* b) {
        // OpenSSL refuses to read or write through a BIO not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
    }
    static BIO_METHOD* metodo() {
        // Built once, on first use, and kept for the life of the process; BIOs in use point to it.
        static BIO_METHOD* m = [] {
            BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-scadenza");
            BIO_meth_set_read_ex(x, &BioScadenza::leggi);
            BIO_meth_set_write_ex(x, &BioScadenza::scrivi);
            BIO_meth_set_ctrl(x, &BioScadenza::ctrl);
            BIO_meth_set_create(x, &BioScadenza::crea);
            return x;
        }();
        return m;
    }
};

std::expected<SslCtx, std::string> configura_tls(std::string_view certificato_pem,
                                                 std::string_view radice_pem,
                                                 std::string_view chiave_pem) {
    ERR_clear_error();
    auto fallito = [](std::string e) { return std::unexpected("certificato: " + std::move(e)); };
    SslCtx ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()), SSL_CTX_free);
    if (!ctx) return fallito(errore_ssl());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    auto leggi_x509 = [](std::string_view pem) -> X509* {
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return x;
    };
    X509* foglia = leggi_x509(certificato_pem);
    if (!foglia) return fallito(errore_ssl());
    // The context takes its own reference to the certificate, so ours is released whatever the
    // result.
    const int ok = SSL_CTX_use_certificate(ctx.get(), foglia);
    X509_free(foglia);
    if (ok != 1) return fallito(errore_ssl());
    X509* radice = leggi_x509(radice_pem);
    if (!radice) return fallito(errore_ssl());
    // An "add0" call takes over the certificate only on success; freeing it after that would leave
    // the context with a dangling pointer.
    if (SSL_CTX_add0_chain_cert(ctx.get(), radice) != 1) {
        X509_free(radice);
        return fallito(errore_ssl());
    }
    BIO* kb = BIO_new_mem_buf(chiave_pem.data(), static_cast<int>(chiave_pem.size()));
    EVP_PKEY* chiave = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    if (!chiave) return fallito("chiave illeggibile: " + errore_ssl());
    const int kok = SSL_CTX_use_PrivateKey(ctx.get(), chiave);
    EVP_PKEY_free(chiave);
    // The key must match the certificate loaded above, so a mismatched pair fails here and not at
    // the first handshake.
    if (kok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) return fallito(errore_ssl());
    return ctx;
}

// The stream owns fd from its construction, so a failure below closes it and the caller must not
// close it again. The BIO keeps the object's raw address: the object has to stay where it is on
// the heap, and only the unique_ptr may move.
std::expected<std::unique_ptr<FlussoTls>, std::string> FlussoTls::crea(SSL_CTX* ctx, int fd) {
    std::unique_ptr<FlussoTls> f(new FlussoTls(fd));
    f->ssl_ = SSL_new(ctx);
    if (!f->ssl_) return std::unexpected(errore_ssl());
    BIO* bio = BIO_new(BioScadenza::metodo());
    if (!bio) return std::unexpected(errore_ssl());
    BIO_set_data(bio, f.get());
    // One BIO serves both directions, and SSL_free later releases it.
    SSL_set_bio(f->ssl_, bio, bio);
    SSL_set_accept_state(f->ssl_);
    return f;
}

FlussoTls::~FlussoTls() {
    // Runs before con_ is destroyed, so the BIO never outlives the connection it points to.
    if (ssl_) SSL_free(ssl_);
    ERR_clear_error();
}

// Each operation first resets errore_ to Errore and the BIO overwrites it on a socket failure. A
// timeout thus comes out as Scaduto, a protocol error as Errore. The queue is emptied because
// SSL_get_error also consults it, and leftovers would distort the next call on this thread.
ErroreIo FlussoTls::classifica(int) {
    ERR_clear_error();
    return errore_;
}

// Called at the head of reading, writing and waiting, so whichever comes first performs the
// handshake, under the deadline then in force.
std::expected<void, ErroreIo> FlussoTls::stretta() {
    if (fatta_) return {};
    errore_ = ErroreIo::Errore;
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) return std::unexpected(classifica(r));
    fatta_ = true;
    return {};
}

std::expected<std::size_t, ErroreIo> FlussoTls::leggi(std::span<std::uint8_t> buf) {
    if (auto s = stretta(); !s) return std::unexpected(s.error());
    errore_ = ErroreIo::Errore;
    guasto_ = false;
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    const int e = SSL_get_error(ssl_, 0);
    // Zero bytes means an orderly end, accepted only if the BIO saw no socket failure during this
    // call.
    if (e == SSL_ERROR_ZERO_RETURN && !guasto_) {
        ERR_clear_error();
        return 0;
    }
    return std::unexpected(classifica(0));
}

// Empty data still carries out the handshake, but sends no application data.
std::expected<void, ErroreIo> FlussoTls::scrivi(std::span<const std::uint8_t> data) {
    if (auto s = stretta(); !s) return std::unexpected(s.error());
    std::size_t fatto = 0;
    while (fatto < data.size()) {
        errore_ = ErroreIo::Errore;
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, data.data() + fatto, data.size() - fatto, &n) != 1)
            return std::unexpected(classifica(0));
        fatto += n;
    }
    return {};
}

std::expected<bool, ErroreIo> FlussoTls::attendi() {
    if (auto s = stretta(); !s) return std::unexpected(s.error());
    errore_ = ErroreIo::Errore;
    guasto_ = false;
    std::uint8_t b;
    std::size_t n = 0;
    // Peeking decrypts a record and keeps its bytes for the next leggi(). The BIO reads through
    // ConScadenza::leggi, so this wait is signalled to attesa_dal_, unlike the plain attendi().
    if (SSL_peek_ex(ssl_, &b, 1, &n) == 1) return true;
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN && !guasto_) {
        ERR_clear_error();
        return false;
    }
    return std::unexpected(classifica(0));
}

void FlussoTls::chiudi() {
    // Sends our close-notify without waiting for the peer's. The write still obeys the deadline:
    // once that has passed, nothing goes out.
    if (fatta_) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

// ---- Gzip bodies --------------------------------------------------------------------------------

namespace dettaglio {
// A failed exchange reloads visto. If two threads both see 1, one raises it to 2 and the other
// rereads 2, leaves the loop and is refused. The count never exceeds 2, not even briefly.
bool alza() {
    int visto = DECOMPRESSIONI.load();
    while (visto < 2)
        if (DECOMPRESSIONI.compare_exchange_weak(visto, visto + 1)) return true;
    return false;
}
void abbassa() {
    DECOMPRESSIONI.fetch_sub(1);
}
}  // namespace dettaglio

int decompressioni_in_corso() {
    return DECOMPRESSIONI.load();
}

std::expected<std::string, RifiutoGzip> decomprimi(std::string_view corpo, std::size_t tetto) {
    if (!dettaglio::alza()) return std::unexpected(RifiutoGzip{503, "busy"});
    // Declared only after alza() succeeded, so a refused call does not lower the count; the
    // destructor gives the place back on each return and on an exception.
    struct Abbassa {
        ~Abbassa() { dettaglio::abbassa(); }
    } abbassa;
    auto r = util::gzip::decomprimi(corpo, tetto);
    if (r) return std::move(*r);
    if (r.error() == util::gzip::ErroreGzip::TroppoGrande)
        return std::unexpected(RifiutoGzip{413, "too-large"});
    return std::unexpected(RifiutoGzip{400, "bad-request"});
}

}  // namespace ingressi::http
