#pragma once
// One running program per data folder (profile): the first process to start on a folder holds
// it until it ends; a second start opens no database and no window of its own.
//
// The hold: a write lock over the whole of `istanza.lock` in the data folder, taken as an
// open-file-description lock (F_OFD_SETLK; flock where the file system refuses those), so that
// no close of another descriptor of the file in the process drops it, and it goes with the
// process however that ends (a crash, SIGKILL). It is taken before the database is opened, in
// every mode of the computer (a secondary workstation writes files of its own in the folder too).
// A hold that cannot be taken fails closed: a lock file that is not a regular file of this user
// (a folder, a link, a file left by a run as another user), cannot be opened or locked, or a
// file system without locks, and the start does not go on (`Avvio::negata`, with the reason
// and what to do, for the person). Only a data folder that cannot be made at all goes on without
// a hold: nothing can be written in it, the database neither.
//
// The channel: the holder listens on the socket `istanza.sock` in the data folder (a 0700
// folder: only its owner reaches it), reached through the folder's own descriptor
// (/proc/self/fd/N/istanza.sock), so that a folder whose path is longer than a socket address
// holds (108 bytes) is reached as any other, and two paths of one folder meet. A second start
// connects; the holder, checking that the peer runs as its own user, brings its window forward
// and answers "ok", and the second start, checking the same of the holder, ends. Where nobody
// answers (a holder without a window, one that is still starting or ending) the second start
// says that the program is already running.
//
// A restart of the program by itself (after an update: an exec of the program file in the same
// process) keeps the hold: `consegna` leaves the lock's descriptor open across the exec and names
// it in the environment variable QV_BRAVON_ISTANZA, from which the new image's `prendi` takes it
// over instead of meeting its own lock as another's.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

inline constexpr const char* istanza_variabile = "QV_BRAVON_ISTANZA";
inline constexpr const char* istanza_file = "istanza.lock";
inline constexpr const char* istanza_socket = "istanza.sock";

class Istanza;

// What a start on a data folder found.
enum class Avvio {
    presa,       // this process holds the folder
    presentata,  // another process holds it and brought its window forward
    in_uso,      // another process holds it and did not answer
    negata,      // the folder cannot be held: the start must not go on
};

struct Presa {
    Avvio avvio = Avvio::presa;
    // With `presa`: the hold (null only when the data folder cannot be made; `avviso` says so on
    // standard error and the program goes on, its database closed for the same reason).
    std::unique_ptr<Istanza> istanza;
    std::string avviso;
    // With `negata`: why, and what to do, for the person (testo_per_l_utente).
    std::string motivo;
};

// Takes the data folder `dir` for this process (creating the folder when missing), or, with
// `chiedi`, asks the process that holds it to bring its window forward. `attesa_ms`: how long a
// holder that does not answer is waited for (it may be ending) before the start gives up:
// bounded, and asked again every 50 ms.
Presa prendi_istanza(const std::filesystem::path& dir, int attesa_ms = 2000, bool chiedi = true);

// The text a start that found the folder in use says, for the person (testo_per_l_utente).
std::string gia_in_esecuzione(const std::filesystem::path& dir);

// A text for the person at the computer before the window and the language chosen in it exist:
// in the desktop's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as GLib reads them) when that
// is Italian or English, the languages of the program's own texts, else in both, Italian first.
struct Testo {
    std::string it;
    std::string en;
};
std::string testo_per_l_utente(const Testo& t);

class Istanza {
  public:
    ~Istanza();
    Istanza(const Istanza&) = delete;
    Istanza& operator=(const Istanza&) = delete;

    // Listens on the folder's socket: `presenta` runs (on the channel's own thread) for every
    // second start, once it has been answered. A new call replaces `presenta`; an empty one leaves
    // the socket listening and answering nothing, so the second start says the program runs.
    // False when the socket cannot be made (the second start then says so itself).
    bool ascolta(std::function<void()> presenta);

    // Right before an exec of the program: the hold passes to the new image (the descriptor stays
    // open across the exec, the environment names it). The channel stops.
    void consegna();

    // The lock file's descriptor (for tests).
    int fd() const { return fd_; }

  private:
    friend Presa prendi_istanza(const std::filesystem::path&, int, bool);
    Istanza(std::filesystem::path dir, int fd);
    struct Canale;

    std::filesystem::path dir_;
    int fd_ = -1;
    std::unique_ptr<Canale> canale_;
};

}  // namespace platform
