/*
 * Finds a newer release and puts it in place of the running program, as two separate steps joined
 * by the InAttesa slot. controlla checks the address, the key and the feed in that order before it
 * fills or clears the slot; installa empties the slot, so a second attempt needs a new check. An
 * install makes its local checks before it uses the network, then sends each chunk to the disk and
 * into the hash together. The rename comes last, after the flush, the close and the signature
 * check, and Temporaneo's destructor cleans up on the earlier exits.
 */
#include "aggiornamenti/aggiornamenti.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "aggiornamenti/errore.hpp"
#include "aggiornamenti/firma.hpp"
#include "util/crypto.hpp"

namespace aggiornamenti {

namespace fs = std::filesystem;

// An absent optional is written as null, so the reader finds the same keys in each reply.
void to_json(nlohmann::ordered_json& j, const Disponibile& d) {
    j = nlohmann::ordered_json::object();
    j["versione"] = d.versione;
    j["attuale"] = d.attuale;
    j["note"] = d.note ? nlohmann::ordered_json(*d.note) : nlohmann::ordered_json(nullptr);
    j["data"] = d.data ? nlohmann::ordered_json(*d.data) : nlohmann::ordered_json(nullptr);
    j["installabile"] = d.installabile;
}

void to_json(nlohmann::ordered_json& j, const Progresso& p) {
    j = nlohmann::ordered_json::object();
    j["scaricati"] = p.scaricati;
    j["totale"] = p.totale ? nlohmann::ordered_json(*p.totale) : nlohmann::ordered_json(nullptr);
}

namespace {

std::string errno_testo(std::string_view cosa, int e) {
    return fmt::format("{}: {}", cosa, std::strerror(e));
}

// The temporary file of one install: created next to the target, removed unless renamed.
class Temporaneo {
  public:
    // Works on a local object from the start: once path_ is set, a failing return runs the
    // destructor, which closes and unlinks whatever exists by then.
    static std::expected<Temporaneo, std::string> crea(const fs::path& target) {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return std::unexpected(errno_testo("programma da aggiornare", errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(std::string("il programma da aggiornare non è un file"));
        Temporaneo t;
        t.path_ = file_temporaneo(target);
        // A file left by an install that was killed goes first.
        if (::unlink(t.path_.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(errno_testo("file temporaneo precedente", errno));
        // O_EXCL makes the open fail if something has appeared under this name since the unlink,
        // instead of writing into it. The file stays private to its owner until fchmod.
        t.fd_ = ::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       S_IRUSR | S_IWUSR);
        if (t.fd_ < 0)
            return std::unexpected(errno_testo("cartella del programma non scrivibile", errno));
        // The replacement takes over the target's permission bits, so a 0755 program stays
        // executable. The mode given to open is cut by the umask, this one is not; the mask 07777
        // drops the file type bits.
        if (::fchmod(t.fd_, st.st_mode & 07777) != 0)
            return std::unexpected(errno_testo("permessi", errno));
        return t;
    }
    Temporaneo() = default;
    // The source must end up owning nothing, or its destructor would delete the file the new
    // object still uses. A moved-from path has no guaranteed value, hence the explicit clear.
    Temporaneo(Temporaneo&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
        o.path_.clear();
    }
    Temporaneo& operator=(Temporaneo&&) = delete;
    ~Temporaneo() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // write may accept less than it was given: with 10000 bytes offered and 4096 taken, the loop
    // goes on with the remaining 5904. On failure the reason is kept in errore_, because the
    // download callback can only answer false.
    bool scrivi(std::span<const std::uint8_t> dati) {
        while (!dati.empty()) {
            ssize_t n = ::write(fd_, dati.data(), dati.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A return of 0 sets no errno, so it is reported as a full disk; retrying it could
                // loop forever.
                errore_ = errno_testo("scrittura del pacchetto", n < 0 ? errno : ENOSPC);
                return false;
            }
            dati = dati.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& errore_scrittura() const { return errore_; }
    int fd() const { return fd_; }

    std::expected<void, std::string> chiudi() {
        // The contents must reach the disk before the rename, or a crash could leave the program's
        // name on an incomplete file.
        if (::fsync(fd_) != 0)
            return std::unexpected(errno_testo("scrittura del pacchetto", errno));
        // fd_ is given up before the close, so the destructor does not close the same number
        // again, even when close reports an error.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(errno_testo("scrittura del pacchetto", errno));
        return {};
    }

    // Puts the file in place of `target`, then makes the rename durable.
    std::expected<void, std::string> sostituisci(const fs::path& target) {
        // rename switches the name in one step, with no moment at which the program is missing.
        // This needs both paths on one file system, which the shared folder provides.
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return std::unexpected(errno_testo("sostituzione del programma", errno));
        // The temporary name no longer exists, so the destructor has nothing left to unlink.
        path_.clear();
        fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The program is already replaced here, so a folder that cannot be opened or flushed does
        // not turn the install into a failure.
        if (d >= 0) {
            ::fsync(d);
            ::close(d);
        }
        return {};
    }

  private:
    // Empty when there is no file to remove.
    fs::path path_;
    // -1 when there is no descriptor to close.
    int fd_ = -1;
    std::string errore_;
};

}  // namespace

std::expected<fs::path, std::string> trova_destinazione() {
    // Inside an AppImage the running executable lies in the mounted image, so the file to replace
    // is the one the variable names. An empty value or one that names no regular file falls
    // through to the executable.
    if (const char* app = std::getenv("APPIMAGE"); app != nullptr && *app != '\0') {
        std::error_code ec;
        if (fs::is_regular_file(app, ec)) return fs::absolute(app, ec);
    }
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(
            fmt::format("programma in esecuzione non trovato: {}", ec.message()));
    return p;
}

// For "/opt/app/prog" this gives "/opt/app/.prog.aggiornamento". The name is the same each time,
// which lets crea find and remove what a killed install left.
fs::path file_temporaneo(const fs::path& target) {
    return target.parent_path() / fmt::format(".{}.aggiornamento", target.filename().string());
}

std::expected<fs::path, std::string> destinazione() {
    // Initialised once, even with several threads calling. A failure is kept as well, so later
    // calls return the same error.
    static const std::expected<fs::path, std::string> risolta = trova_destinazione();
    return risolta;
}

std::expected<std::optional<Disponibile>, util::Errore> controlla(InAttesa& attesa,
                                                                  const Impostazioni& imp) {
    std::string url = endpoint(imp.base ? *imp.base : base(), versione_principale(imp.versione));
    if (auto ok = indirizzo_ammesso(url); !ok)
        return std::unexpected(errore(INDIRIZZO, ok.error()));
    // The key is only tested here and read again by installa; a bad one is reported before any
    // request is made.
    if (auto k = leggi_chiave(imp.chiave); !k)
        return std::unexpected(errore(CONFIGURAZIONE, k.error()));
    auto testo = scarica_testo(url, imp.rete);
    if (!testo) return std::unexpected(errore(RETE, testo.error()));
    auto letto = leggi_feed(*testo, imp.versione, imp.piattaforma);
    if (!letto) return std::unexpected(letto.error());
    std::optional<Disponibile> d;
    if (*letto) {
        auto target = imp.destinazione ? std::expected<fs::path, std::string>(*imp.destinazione)
                                       : destinazione();
        // The install writes its temporary file into the program's folder.
        fs::path cartella = target ? target->parent_path() : fs::path();
        // Without a target the test is false and access is not called. An empty folder means a
        // bare file name, hence the current directory.
        bool scrivibile = target && ::access(cartella.empty() ? "." : cartella.c_str(), W_OK) == 0;
        d = Disponibile{(*letto)->versione, (*letto)->attuale, (*letto)->note, (*letto)->data,
                        scrivibile};
    }
    // Done last because d copies its texts out of *letto first. With no update this stores nullopt
    // and so drops an older pending one; the error returns above leave the slot as it was.
    attesa.metti(std::move(*letto));
    return d;
}

std::expected<fs::path, util::Errore> installa(
    InAttesa& attesa, const std::function<void(const Progresso&)>& progresso,
    const Impostazioni& imp) {
    auto fallita = [](std::string_view perche) {
        return std::unexpected(errore(INSTALLAZIONE, perche));
    };
    // Taking the update out means two installs cannot work on the same one. It is not put back on
    // failure.
    std::optional<Aggiornamento> a = attesa.prendi();
    if (!a)
        return std::unexpected(
            errore(NESSUNO, "nessun aggiornamento in attesa: controlla di nuovo"));

    auto chiave = leggi_chiave(imp.chiave);
    if (!chiave) return fallita(chiave.error());
    auto file_firma = util::base64_decode(a->firma);
    if (!file_firma) return fallita("firma del pacchetto non in base64");
    auto firma = leggi_firma(
        std::string_view(reinterpret_cast<const char*>(file_firma->data()), file_firma->size()));
    if (!firma) return fallita(firma.error());
    // Before anything is downloaded: a signature made for another release is worth nothing here
    // (its authenticity is checked with the package's).
    if (firma->commento != commento_atteso(a->versione, a->piattaforma, a->url))
        return std::unexpected(
            errore(FIRMA, fmt::format("la firma non è quella della versione {} per {} («{}»)",
                                      a->versione, a->piattaforma, nome_file(a->url))));

    fs::path target;
    if (imp.destinazione) {
        target = *imp.destinazione;
    } else {
        auto d = destinazione();
        if (!d) return fallita(d.error());
        target = *d;
    }
    // Before anything is requested: a folder this user cannot write fails here.
    auto tmp = Temporaneo::crea(target);
    if (!tmp) return fallita(tmp.error());

    // The room left in the folder: a package announced (or grown) larger stops at once.
    std::optional<std::uint64_t> libero;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. If the call
    // fails, libero stays empty and the room is not checked.
    if (struct statvfs sv{}; ::fstatvfs(tmp->fd(), &sv) == 0)
        libero = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    std::string motivo;
    Blake2b512 hash;
    Progresso p;
    bool hash_ok = true;
    auto scaricato =
        scarica(a->url, imp.rete,
                [&](std::span<const std::uint8_t> pezzo, std::optional<std::uint64_t> totale) {
                    // Checks the announced total, then the bytes really received, since the total
                    // may be absent or too small. With 100 free and 90 written, a chunk of 20
                    // exceeds the 10 left and stops the download. The min keeps the unsigned
                    // subtraction from wrapping.
                    if (libero && ((totale && *totale > *libero) ||
                                   pezzo.size() > *libero - std::min(*libero, p.scaricati))) {
                        motivo = "spazio libero insufficiente nella cartella del programma";
                        return false;
                    }
                    if (!tmp->scrivi(pezzo)) return false;
                    // aggiungi stands on the left so that it runs for each chunk; one failure
                    // keeps hash_ok false to the end.
                    hash_ok = hash.aggiungi(pezzo) && hash_ok;
                    p.scaricati += pezzo.size();
                    p.totale = totale;
                    if (progresso) progresso(p);
                    return true;
                });
    // A false from the callback also ends up here, so its own reason is preferred to the
    // download's error text.
    if (!scaricato)
        return fallita(!motivo.empty()                    ? motivo
                       : !tmp->errore_scrittura().empty() ? tmp->errore_scrittura()
                                                          : scaricato.error());
    if (auto ok = tmp->chiudi(); !ok) return fallita(ok.error());
    auto digest = hash.fine();
    if (!hash_ok || !digest) return fallita("impronta del pacchetto non calcolabile");
    // Must stay ahead of sostituisci: the digest covers the bytes as they were received, and a
    // mismatch returns while the program file is still untouched.
    if (auto ok = verifica(*chiave, *firma, *digest); !ok) return fallita(ok.error());
    if (auto ok = tmp->sostituisci(target); !ok) return fallita(ok.error());
    return target;
}

}  // namespace aggiornamenti
