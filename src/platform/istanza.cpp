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

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// The address of the folder's socket: through a descriptor of the folder (/proc/self/fd/N/...),
// whatever the length of the folder's path, or by the path itself where /proc is not there and
// the path fits an address.
class Indirizzo {
  public:
    explicit Indirizzo(const fs::path& dir) {
        cartella_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string path;
        if (cartella_ >= 0) {
            const std::string via = fmt::format("/proc/self/fd/{}", cartella_);
            struct stat per_via {
            }, aperta{};
            if (::stat(via.c_str(), &per_via) == 0 && ::fstat(cartella_, &aperta) == 0 &&
                per_via.st_dev == aperta.st_dev && per_via.st_ino == aperta.st_ino)
                path = via + "/" + istanza_socket;
        }
        if (path.empty()) path = (dir / istanza_socket).string();
        if (path.size() >= sizeof a_.sun_path) return;
        a_.sun_family = AF_UNIX;
        std::memcpy(a_.sun_path, path.c_str(), path.size() + 1);
        ok_ = true;
    }
    ~Indirizzo() {
        if (cartella_ >= 0) ::close(cartella_);
    }
    Indirizzo(const Indirizzo&) = delete;
    Indirizzo& operator=(const Indirizzo&) = delete;

    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&a_); }
    socklen_t size() const { return sizeof a_; }

  private:
    int cartella_ = -1;
    sockaddr_un a_{};
    bool ok_ = false;
};

// Whether the peer of the connected socket `s` runs as this process's user.
bool stesso_utente(int s) {
    ucred cred{};
    socklen_t n = sizeof cred;
    return ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == ::geteuid();
}

// Asks the holder of the folder to bring its window forward: true when it answered "ok".
bool chiedi_al_titolare(const fs::path& dir) {
    const Indirizzo a(dir);
    if (!a.ok()) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok = false;
    // Only a holder of this user is believed (the folder is 0700 anyway).
    if (::connect(s, a.get(), a.size()) == 0 && stesso_utente(s)) {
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
            if (stesso_utente(c)) {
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
    const Indirizzo a(dir_);
    if (!a.ok()) return false;
    auto c = std::make_unique<Canale>();
    c->percorso = dir_ / istanza_socket;
    c->presenta = std::move(presenta);
    c->sveglia = ::eventfd(0, EFD_CLOEXEC);
    if (c->sveglia < 0) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // This process holds the folder: a socket left there is a dead holder's.
    (void)::unlink(c->percorso.c_str());
    if (::bind(s, a.get(), a.size()) != 0 || ::listen(s, 8) != 0) {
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

namespace {

// What keeps the lock file from serving, for the person: from the file as it is found (its kind,
// its owner) and the error met with it.
Testo perche(const fs::path& lock_path, int errore) {
    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {"è una cartella", "it is a folder"};
        if (S_ISLNK(st.st_mode)) return {"è un collegamento simbolico", "it is a symbolic link"};
        if (!S_ISREG(st.st_mode)) return {"non è un file normale", "it is not a regular file"};
        if (st.st_uid != ::geteuid())
            return {fmt::format("appartiene a un altro utente, uid {}", st.st_uid),
                    fmt::format("it belongs to another user, uid {}", st.st_uid)};
    }
    if (errore == EACCES || errore == EPERM) return {"permesso negato", "permission denied"};
    return {fmt::format("errore: {}", std::strerror(errore)),
            fmt::format("error: {}", std::strerror(errore))};
}

Presa negata(const Testo& t) {
    Presa p;
    p.avvio = Avvio::negata;
    p.motivo = testo_per_l_utente(t);
    return p;
}

Presa negata_dal_file(const fs::path& lock_path, int errore) {
    const Testo r = perche(lock_path, errore);
    const std::string f = lock_path.string();
    return negata(
        {fmt::format("quorvi Bravon non si avvia: il file {}, che tiene la cartella dati per un "
                     "solo programma alla volta, non si può usare ({}). Chiudi quorvi Bravon se "
                     "è aperto, elimina {} e avvia di nuovo il programma.",
                     f, r.it, f),
         fmt::format("quorvi Bravon cannot start: the file {}, which keeps the data folder to "
                     "one program at a time, cannot be used ({}). Close quorvi Bravon if it is "
                     "open, delete {} and start the program again.",
                     f, r.en, f)});
}

// A file system that offers no locks at all (some network folders): no hold can be taken, and
// SQLite could not lock the database either.
Presa negata_senza_blocchi(const fs::path& dir) {
    const std::string d = dir.string();
    return negata(
        {fmt::format("quorvi Bravon non si avvia: la cartella dati {} è su un file system che non "
                     "offre blocchi dei file, e senza di essi due programmi potrebbero usare "
                     "insieme lo stesso database. Usa una cartella dati su un disco di questo "
                     "computer.",
                     d),
         fmt::format("quorvi Bravon cannot start: the data folder {} is on a file system that "
                     "offers no file locks, and without them two programs could use the same "
                     "database at once. Use a data folder on a disk of this computer.",
                     d)});
}

// The languages of the desktop, most wanted first, as GLib finds them: the first of LANGUAGE (a
// list), LC_ALL, LC_MESSAGES and LANG that is set and not empty; each as its language code.
std::vector<std::string> lingue_del_desktop() {
    std::vector<std::string> out;
    for (const char* nome : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(nome);
        if (v == nullptr || *v == '\0') continue;
        std::string_view resto = v;
        while (!resto.empty()) {
            const auto fine = resto.find(':');
            std::string_view voce = resto.substr(0, fine);
            resto = fine == std::string_view::npos ? std::string_view{} : resto.substr(fine + 1);
            voce = voce.substr(0, voce.find_first_of("_.@"));
            std::string lingua(voce);
            for (char& c : lingua)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!lingua.empty()) out.push_back(std::move(lingua));
        }
        break;
    }
    return out;
}

}  // namespace

std::string testo_per_l_utente(const Testo& t) {
    for (const std::string& l : lingue_del_desktop()) {
        if (l == "it") return t.it;
        if (l == "en") return t.en;
    }
    return t.it + "\n\n" + t.en;
}

Presa prendi_istanza(const fs::path& dir, int attesa_ms, bool chiedi) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) {
        // Nothing can be written where no folder can be made, the database neither (it stays
        // closed, saying why): the start goes on without a hold.
        Presa p;
        p.avviso = fmt::format(
            "la cartella dati {} non si crea ({}): nessun controllo di un'altra "
            "istanza",
            dir.string(), ec ? ec.message() : "non e' una cartella");
        return p;
    }
    const fs::path lock_path = dir / istanza_file;
    if (int fd = adotta(lock_path); fd >= 0)
        return Presa{Avvio::presa, std::unique_ptr<Istanza>(new Istanza(dir, fd)), {}, {}};

    // Never through a link, nor blocking on a special file; only a regular file of this user.
    const int fd =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return negata_dal_file(lock_path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        const int e = errno;
        ::close(fd);
        return negata_dal_file(lock_path, e);
    }
    const auto fine = std::chrono::steady_clock::now() + std::chrono::milliseconds(attesa_ms);
    for (;;) {
        const int r = blocca(fd);
        if (r == 0)
            return Presa{Avvio::presa, std::unique_ptr<Istanza>(new Istanza(dir, fd)), {}, {}};
        if (r != EAGAIN) {
            ::close(fd);
            return r == ENOLCK ? negata_senza_blocchi(dir) : negata_dal_file(lock_path, r);
        }
        if (chiedi && chiedi_al_titolare(dir)) {
            ::close(fd);
            return Presa{Avvio::presentata, nullptr, {}, {}};
        }
        if (std::chrono::steady_clock::now() >= fine) {
            ::close(fd);
            return Presa{Avvio::in_uso, nullptr, {}, {}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string gia_in_esecuzione(const fs::path& dir) {
    const std::string d = dir.string();
    return testo_per_l_utente(
        {fmt::format("quorvi Bravon è già in esecuzione con questa cartella dati ({}): usa la "
                     "finestra già aperta.",
                     d),
         fmt::format("quorvi Bravon is already running with this data folder ({}): use the "
                     "window that is already open.",
                     d)});
}

}  // namespace platform
