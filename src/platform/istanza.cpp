#include "platform/istanza.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

namespace fs = std::filesystem;

namespace {

// How long a second start waits for the holder's answer once connected.
constexpr int kRispostaMs = 5000;

// The write lock over the whole file: 0 when taken, EAGAIN when another description holds it,
// another errno when it cannot be asked.
int blocca(int fd) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_pid = 0;
    if (::fcntl(fd, F_OFD_SETLK, &f) == 0) return 0;
    int e = errno;
    if (e == EACCES) return EAGAIN;
    if (e != EINVAL) return e;
    // No open-file-description locks here: flock, which also belongs to the description.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    e = errno;
    return e == EWOULDBLOCK ? EAGAIN : e;
}

std::optional<sockaddr_un> indirizzo(const fs::path& dir) {
    const std::string path = (dir / istanza_socket).string();
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return std::nullopt;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Asks the holder of the folder to bring its window forward: true when it answered "ok".
bool chiedi_al_titolare(const fs::path& dir) {
    auto a = indirizzo(dir);
    if (!a) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) {
        pollfd p{s, POLLIN, 0};
        char buf[8] = {};
        ok = ::poll(&p, 1, kRispostaMs) == 1 && ::read(s, buf, sizeof buf - 1) >= 2 &&
             std::strncmp(buf, "ok", 2) == 0;
    }
    ::close(s);
    return ok;
}

// The hold an exec of the program handed over, when the environment names one: its descriptor,
// checked to be the folder's lock file and held by it.
int adotta(const fs::path& lock_path) {
    const char* v = std::getenv(istanza_variabile);
    if (v == nullptr) return -1;
    const std::string text = v;
    ::unsetenv(istanza_variabile);
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return -1;
    struct stat own {
    }, named{};
    if (::fstat(fd, &own) != 0 || ::stat(lock_path.c_str(), &named) != 0 || !S_ISREG(own.st_mode) ||
        own.st_dev != named.st_dev || own.st_ino != named.st_ino)
        return -1;  // not ours: left alone
    if (blocca(fd) != 0) return -1;
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

struct Istanza::Canale {
    int ascolto = -1;
    int sveglia = -1;  // eventfd: the thread ends
    fs::path percorso;
    std::mutex mutex;
    std::function<void()> presenta;
    std::thread thread;

    ~Canale() {
        if (thread.joinable()) {
            const std::uint64_t uno = 1;
            (void)!::write(sveglia, &uno, sizeof uno);
            thread.join();
        }
        if (ascolto >= 0) {
            ::close(ascolto);
            (void)::unlink(percorso.c_str());
        }
        if (sveglia >= 0) ::close(sveglia);
    }

    void servi() {
        for (;;) {
            pollfd p[2] = {{ascolto, POLLIN, 0}, {sveglia, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            const int c = ::accept4(ascolto, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Only a process of the folder's owner (the folder is 0700 anyway).
            ucred cred{};
            socklen_t n = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 &&
                cred.uid == ::geteuid()) {
                std::function<void()> f;
                {
                    std::lock_guard lock(mutex);
                    f = presenta;
                }
                // The answer first: the second start ends on it, whatever the window does next
                // (the holder may even end right after it came forward).
                if (f) {
                    (void)::send(c, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
                    f();
                }
            }
            ::close(c);
        }
    }
};

Istanza::Istanza(fs::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

Istanza::~Istanza() {
    canale_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool Istanza::ascolta(std::function<void()> presenta) {
    if (canale_) {
        std::lock_guard lock(canale_->mutex);
        canale_->presenta = std::move(presenta);
        return true;
    }
    auto a = indirizzo(dir_);
    if (!a) return false;
    auto c = std::make_unique<Canale>();
    c->percorso = a->sun_path;
    c->presenta = std::move(presenta);
    c->sveglia = ::eventfd(0, EFD_CLOEXEC);
    if (c->sveglia < 0) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // This process holds the folder: a socket left there is a dead holder's.
    (void)::unlink(c->percorso.c_str());
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(s, 8) != 0) {
        ::close(s);
        return false;
    }
    c->ascolto = s;
    c->thread = std::thread([raw = c.get()] { raw->servi(); });
    canale_ = std::move(c);
    return true;
}

void Istanza::consegna() {
    canale_.reset();
    if (fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC);
    ::setenv(istanza_variabile, std::to_string(fd_).c_str(), 1);
}

Presa prendi_istanza(const fs::path& dir, int attesa_ms, bool chiedi) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path lock_path = dir / istanza_file;
    if (int fd = adotta(lock_path); fd >= 0)
        return Presa{Avvio::presa, std::unique_ptr<Istanza>(new Istanza(dir, fd)), {}};

    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Presa{Avvio::presa, nullptr,
                     fmt::format("{} non si apre ({}): nessun controllo di un'altra istanza",
                                 lock_path.string(), std::strerror(errno))};
    const auto fine = std::chrono::steady_clock::now() + std::chrono::milliseconds(attesa_ms);
    for (;;) {
        const int r = blocca(fd);
        if (r == 0) return Presa{Avvio::presa, std::unique_ptr<Istanza>(new Istanza(dir, fd)), {}};
        if (r != EAGAIN) {
            ::close(fd);
            return Presa{Avvio::presa, nullptr,
                         fmt::format("{} non si blocca ({}): nessun controllo di un'altra istanza",
                                     lock_path.string(), std::strerror(r))};
        }
        if (chiedi && chiedi_al_titolare(dir)) {
            ::close(fd);
            return Presa{Avvio::presentata, nullptr, {}};
        }
        if (std::chrono::steady_clock::now() >= fine) {
            ::close(fd);
            return Presa{Avvio::in_uso, nullptr, {}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string gia_in_esecuzione(const fs::path& dir) {
    return fmt::format(
        "quorvi Bravon e' gia' in esecuzione con questa cartella dati ({}): usa la finestra gia' "
        "aperta",
        dir.string());
}

}  // namespace platform
