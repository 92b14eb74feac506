#pragma once
// One running program per data folder (profile): the first process to start on a folder holds
// it until it ends; a second start opens no database and no window of its own.
//
// The hold: a write lock over the whole of `istanza.lock` in the data folder, taken as an
// open-file-description lock (F_OFD_SETLK; flock where the file system refuses those), so that
// no close of another descriptor of the file in the process drops it, and it goes with the
// process however that ends (a crash, SIGKILL). It is taken before the database is opened, in
// every mode of the computer (a secondary workstation writes files of its own in the folder too).
//
// The channel: the holder listens on the socket `istanza.sock` in the data folder (a 0700
// folder: only its owner reaches it). A second start connects; the holder brings its window
// forward and answers "ok", and the second start ends. Where nobody answers (a holder without a
// window, one that is still starting or ending, a socket path too long for the system) the
// second start says that the program is already running.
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
};

struct Presa {
    Avvio avvio = Avvio::presa;
    // With `presa`: the hold (null when the folder could not be held at all; `avviso` says why
    // and the program goes on without the check).
    std::unique_ptr<Istanza> istanza;
    std::string avviso;
};

// Takes the data folder `dir` for this process (creating the folder when missing), or, with
// `chiedi`, asks the process that holds it to bring its window forward. `attesa_ms`: how long a
// holder that does not answer is waited for (it may be ending) before the start gives up:
// bounded, and asked again every 50 ms.
Presa prendi_istanza(const std::filesystem::path& dir, int attesa_ms = 2000, bool chiedi = true);

// The text a start that found the folder in use says: "quorvi Bravon e' gia' in esecuzione ...".
std::string gia_in_esecuzione(const std::filesystem::path& dir);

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
