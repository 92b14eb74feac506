/*
 * Keeps backup files on disk as named deposits, so that one call can fill a file and later calls
 * read, prepare or close it by name. A deposit is either written whole through Scrittura, which
 * lists it only at fine, or declared with its size by apri and filled in order by aggiungi; leggi
 * and parte serve it once it is complete. The list under mutex_ runs from the latest used to the
 * oldest, and going past QUANTI drops from the back. Dropped deposits are gathered under the lock
 * and deleted after it. A Preparato ties a database file, and perhaps a restore's mark, to its
 * deposit.
 */
#include "commands/depositi.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "store/shared_map.hpp"
#include "util/crypto.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFISSO = "deposito-";
constexpr std::string_view ESTENSIONE_PREPARATO = ".db";
constexpr std::size_t kLettura = 1u << 20;

// A full disk or quota gets its own code, "backup/spazio"; other write failures answer
// "backup/scrittura" with the folder and the cause.
CmdError scrittura_non_riuscita(const fs::path& cartella, int errno_) {
    if (errno_ == ENOSPC || errno_ == EDQUOT) return spazio_esaurito("il file del backup");
    return cartella_non_scrivibile(
        fmt::format("impossibile scrivere il file del backup nella cartella {}: {}",
                    cartella.string(), causa_di(errno_)),
        cartella, errno_);
}

// Writes at explicit offsets, so the descriptor's own position plays no part. On failure some
// bytes may already be in the file, but callers do not advance their total, so a repeated piece
// starts at the same offset and overwrites them.
bool scrivi_tutto(int fd, std::string_view dati, off_t da, int& errore) {
    while (!dati.empty()) {
        const ssize_t n = ::pwrite(fd, dati.data(), dati.size(), da);
        if (n < 0) {
            if (errno == EINTR) continue;
            errore = errno;
            return false;
        }
        dati.remove_prefix(static_cast<std::size_t>(n));
        da += n;
    }
    return true;
}

// Up to `n` bytes at `da` into `buf`, fewer only at the file's end or on a failure; how many.
std::size_t leggi_da(int fd, char* buf, std::size_t n, std::size_t da) {
    std::size_t letti = 0;
    while (letti < n) {
        const ssize_t r = ::pread(fd, buf + letti, n - letti, static_cast<off_t>(da + letti));
        if (r < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative value a failure; both stop here, and the
        // caller tells a short read by comparing the count with what it asked for.
        if (r <= 0) break;
        letti += static_cast<std::size_t>(r);
    }
    return letti;
}

// A database file and the journal files SQLite makes beside it.
void togli_database(const fs::path& db) {
    std::error_code ec;
    fs::remove(db, ec);
    // Journals are often absent; removing a missing file is no error, and other failures are
    // ignored because ec is never read.
    for (std::string_view coda : {"-journal", "-wal", "-shm"}) {
        fs::path p = db;
        p += std::string(coda);
        fs::remove(p, ec);
    }
}

// Removes what earlier runs left in the folder: deposits no process holds, then the prepared
// databases whose deposit is gone ("<deposit>.<n>.db", and the journal files beside them).
void pulisci(const fs::path& cartella) {
    std::error_code ec;
    // Gathered now and judged after the loop, since whether a prepared database is an orphan
    // depends on which deposits the loop removes.
    std::vector<fs::path> preparati;
    for (const auto& voce : fs::directory_iterator(cartella, ec)) {
        const std::string nome = voce.path().filename().string();
        if (!nome.starts_with(PREFISSO)) continue;
        // Deposit names contain no dot, so a dot marks a prepared database or one of its journals.
        // Journals are not collected: togli_database takes them along with their database.
        if (nome.find('.') != std::string::npos) {
            if (nome.ends_with(ESTENSIONE_PREPARATO)) preparati.push_back(voce.path());
            continue;
        }
        const int fd = ::open(voce.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // nuovo_file keeps an exclusive flock for as long as the deposit's descriptor is open.
        // Getting the lock here without waiting therefore means that no process holds the file.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove(voce.path(), ec);
        ::close(fd);
    }
    for (const auto& p : preparati) {
        const std::string nome = p.filename().string();
        // The owner's name is what precedes the first dot: "deposito-ab12.3.db" belongs to
        // "deposito-ab12". Even without its owner, the database stays while a live process holds
        // it.
        if (!fs::exists(cartella / nome.substr(0, nome.find('.')), ec) &&
            !store::held_by_live_process(p))
            togli_database(p);
    }
}

}  // namespace

// The words for a person; codice_causa gives the same groups of errno values a fixed code. A case
// added to one needs its twin in the other, or text and code disagree.
std::string causa_di(int errno_) {
    switch (errno_) {
        case EACCES:
        case EPERM:
            return "permesso negato";
        case EROFS:
            return "il disco \u00e8 in sola lettura";
        case ENOENT:
            return "la cartella non esiste";
        case ENOTDIR:
        case EEXIST:
            return "al posto di una cartella del percorso c'\u00e8 un file";
        case ENOSPC:
        case EDQUOT:
            return "spazio su disco esaurito";
        case EIO:
            return "errore di lettura o scrittura del disco";
        case ENAMETOOLONG:
            return "percorso troppo lungo";
        case ELOOP:
            return "troppi collegamenti simbolici nel percorso";
        case EMFILE:
        case ENFILE:
            return "troppi file aperti";
        case EFBIG:
            return "file troppo grande per il disco";
        default:
            return fmt::format("errore di sistema {} ({})", errno_, std::strerror(errno_));
    }
}

std::string_view codice_causa(int errno_) {
    switch (errno_) {
        case EACCES:
        case EPERM:
            return "permesso";
        case EROFS:
            return "sola-lettura";
        case ENOENT:
            return "cartella-assente";
        case ENOTDIR:
        case EEXIST:
            return "file-nel-percorso";
        case ENOSPC:
        case EDQUOT:
            return "spazio";
        case EIO:
            return "disco";
        case ENAMETOOLONG:
            return "percorso-lungo";
        case ELOOP:
            return "collegamenti";
        case EMFILE:
        case ENFILE:
            return "file-aperti";
        case EFBIG:
            return "file-grande";
        default:
            return "sistema";
    }
}

CmdError cartella_non_scrivibile(std::string testo, const fs::path& cartella, int errno_) {
    return CmdError{"backup/scrittura", std::move(testo),
                    nlohmann::json{{"motivo", "cartella"},
                                   {"cartella", cartella.string()},
                                   {"causa", codice_causa(errno_)}}};
}

CmdError spazio_esaurito(std::string_view cosa) {
    return CmdError{
        "backup/spazio",
        fmt::format("spazio su disco insufficiente nella cartella dei dati per {}", cosa)};
}

// ---- FonteDeposito, Preparato ------------------------------------------------------

std::optional<std::span<const std::uint8_t>> FonteDeposito::prossimi() {
    // At the end n is 0 and the answer is an empty span, while nullopt means the file gave fewer
    // bytes than expected. A file of 2.5 MiB yields 1, 1 and 0.5 MiB, then empty. The span points
    // into buffer_, so the next call invalidates it.
    const std::size_t n = std::min(kLettura, dimensione_ - at_);
    buffer_.resize(n);
    if (leggi_da(fd_.fd(), buffer_.data(), n, at_) < n) return std::nullopt;
    at_ += n;
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer_.data()), n);
}

Preparato::~Preparato() {
    {
        // The mark is let go before the files are deleted, so the writing connection does not stay
        // refused during the disk work. The descriptor in blocco_ is a member and closes only
        // after this body, when the file is already unlinked.
        std::lock_guard lock(mutex_);
        domanda_.reset();
    }
    togli_database(percorso_);
}

void Preparato::blocca() {
    const int fd = ::open(percorso_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    Descrittore d(fd);
    // Far beyond SQLite's lock bytes (at 1 GiB) and any page this file has.
    struct flock f {};
    // The braces above zero the other fields; F_OFD_SETLK requires l_pid to be 0. A shared lock is
    // enough and suits a descriptor opened for reading only.
    f.l_type = F_RDLCK;
    f.l_whence = SEEK_SET;
    f.l_start = off_t{1} << 62;
    f.l_len = 1;
    // An OFD lock belongs to this open descriptor. The plain fcntl lock, used where OFD locks are
    // not known, belongs to the process and is lost when the process closes any descriptor of the
    // file.
    if (::fcntl(fd, F_OFD_SETLK, &f) != 0 && errno == EINVAL) (void)::fcntl(fd, F_SETLK, &f);
    blocco_ = std::move(d);
}

void Preparato::tieni_domanda(Db::Ripristino segno) {
    std::lock_guard lock(mutex_);
    // Ripristino has no move assignment, so the old mark is dropped and the new one built in
    // place. domandata_ stays true even after the mark is taken away, and chiudi relies on that.
    domanda_.reset();
    domanda_.emplace(std::move(segno));
    domandata_ = true;
}

std::optional<Db::Ripristino> Preparato::prendi_domanda() {
    std::lock_guard lock(mutex_);
    std::optional<Db::Ripristino> out;
    // The move leaves the stored mark without a slot, so the reset below releases nothing: the
    // mark passes to the caller still held.
    if (domanda_) out.emplace(std::move(*domanda_));
    domanda_.reset();
    return out;
}

bool Preparato::rinnova_domanda() {
    std::lock_guard lock(mutex_);
    return domanda_ && domanda_->rinnova();
}

bool Preparato::domanda_scaduta() {
    std::lock_guard lock(mutex_);
    // Without a question the answer is false, so a prepared file whose mark a restore has taken
    // over is not swept away by scaduti.
    return domanda_ && !domanda_->vale();
}

// ---- Depositi -----------------------------------------------------------------------------------

Depositi::Depositi(std::optional<fs::path> cartella) : cartella_(std::move(cartella)) {
    if (!cartella_) return;
    std::error_code ec;
    fs::create_directories(*cartella_, ec);
    // Owner access only, since the folder holds whole backups. Failures here are not reported;
    // nuovo_file tries the folder again and answers with the cause.
    fs::permissions(*cartella_, fs::perms::owner_all, fs::perm_options::replace, ec);
    pulisci(*cartella_);
}

Depositi::~Depositi() {
    std::list<Deposito> tutti;
    {
        std::lock_guard lock(mutex_);
        tutti.swap(depositi_);
    }
    via(tutti);
}

// Call without mutex_, as this does disk work. Readers that already opened a file keep reading it
// after the unlink. Clearing the list closes the descriptors and drops the prepared databases,
// whose files go with their last holder.
void Depositi::via(std::list<Deposito>& andati) {
    std::error_code ec;
    for (auto& d : andati) fs::remove(d.percorso, ec);
    andati.clear();
}

std::expected<Depositi::Deposito, CmdError> Depositi::nuovo_file() {
    if (!cartella_)
        return std::unexpected(
            CmdError{"backup/spazio", "cartella dei dati non disponibile per il file del backup"});
    std::error_code ec;
    fs::create_directories(*cartella_, ec);
    if (ec && !fs::is_directory(*cartella_)) {
        if (ec.value() == ENOSPC || ec.value() == EDQUOT)
            return std::unexpected(spazio_esaurito("il file del backup"));
        return std::unexpected(cartella_non_scrivibile(
            fmt::format("impossibile creare la cartella {} per il file del backup: {}",
                        cartella_->string(), causa_di(ec.value())),
            *cartella_, ec.value()));
    }
    // Only a name already taken leads to another try; any other failure answers at once.
    for (int tentativo = 0; tentativo < 4; ++tentativo) {
        std::string nome = util::random_hex(16).value_or("");
        if (nome.empty()) {
            // Without random bytes the name is the process id and a counter, such as "4711-1". It
            // has no dot either, as pulisci requires.
            static std::atomic<std::uint64_t> n{0};
            nome = fmt::format("{}-{}", ::getpid(), ++n);
        }
        const fs::path percorso = *cartella_ / (std::string(PREFISSO) + nome);
        const int fd = ::open(percorso.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              S_IRUSR | S_IWUSR);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(scrittura_non_riuscita(*cartella_, errno));
        Deposito d;
        d.nome = std::move(nome);
        d.percorso = percorso;
        // The flock taken next belongs to this open file and moves with the Descrittore, so it
        // lasts until the deposit is dropped.
        d.fd = Descrittore(fd);
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        return d;
    }
    return std::unexpected(
        CmdError{"backup/scrittura",
                 fmt::format("nessun nome libero per il file del backup nella cartella {}",
                             cartella_->string())});
}

// The caller holds mutex_. A found deposit moves to the front, so each lookup counts as a use and
// delays its eviction: with A, B, C, looking up C leaves C, A, B. Splicing keeps iterators valid.
std::list<Depositi::Deposito>::iterator Depositi::trova(const std::string& nome) {
    auto it = std::find_if(depositi_.begin(), depositi_.end(),
                           [&](const Deposito& d) { return d.nome == nome; });
    if (it != depositi_.end() && it != depositi_.begin())
        depositi_.splice(depositi_.begin(), depositi_, it);
    return it == depositi_.end() ? it : depositi_.begin();
}

void Depositi::scaduti(std::list<Deposito>& andati) {
    for (auto it = depositi_.begin(); it != depositi_.end();) {
        // Taken before the splice, after which `it` belongs to the other list and its successor
        // would be there.
        auto dopo = std::next(it);
        if (it->preparato && it->preparato->domanda_scaduta())
            andati.splice(andati.end(), depositi_, it);
        it = dopo;
    }
}

std::string Depositi::aggiungi_deposito(Deposito d) {
    std::string nome = d.nome;
    std::list<Deposito> andati;
    {
        std::lock_guard lock(mutex_);
        scaduti(andati);
        depositi_.push_front(std::move(d));
        // The new deposit is at the front, so the least recently used ones leave first.
        while (depositi_.size() > QUANTI)
            andati.splice(andati.begin(), depositi_, std::prev(depositi_.end()));
    }
    via(andati);
    return nome;
}

Depositi::Scrittura::~Scrittura() {
    // fine moves the descriptor away, which leaves nothing to do here. A write abandoned or failed
    // still has it, and its file is removed.
    if (!deposito_.fd) return;
    std::error_code ec;
    fs::remove(deposito_.percorso, ec);
}

void Depositi::Scrittura::scrivi(std::string_view dati) {
    // The first failure sticks: later data is ignored and fine reports that error, so callers need
    // not check each piece.
    if (errore_ != 0) return;
    if (scrivi_tutto(deposito_.fd.fd(), dati, static_cast<off_t>(deposito_.totale), errore_))
        deposito_.totale += dati.size();
}

std::expected<std::string, CmdError> Depositi::Scrittura::fine() {
    if (errore_ != 0)
        return std::unexpected(scrittura_non_riuscita(deposito_.percorso.parent_path(), errore_));
    return d_->aggiungi_deposito(std::move(deposito_));
}

std::expected<Depositi::Scrittura, CmdError> Depositi::scrivi() {
    auto f = nuovo_file();
    if (!f) return std::unexpected(std::move(f.error()));
    return Scrittura(*this, std::move(*f));
}

std::optional<std::uint64_t> Depositi::libero() const {
    // A value set in spazio_libero replaces the disk's own figure. No answer at all means the room
    // is unknown, and apri then accepts the declaration.
    if (spazio_libero) return spazio_libero;
    struct statvfs v {};
    if (!cartella_ || ::statvfs(cartella_->c_str(), &v) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

std::expected<std::string, CmdError> Depositi::apri(std::size_t totale) {
    auto d = nuovo_file();
    if (!d) return std::unexpected(std::move(d.error()));
    d->caricato = true;
    d->atteso = totale;
    std::list<Deposito> andati;
    std::string nome = d->nome;
    {
        std::lock_guard lock(mutex_);
        scaduti(andati);
        // The bytes still to come of the deposits kept beside this one (a fifth drops the oldest),
        // with its own, must fit in the disk's free room: nothing is reserved, so a declaration
        // holds no room it does not fill, and the declarations together cannot promise more than
        // the disk has.
        std::uint64_t promessi = totale;
        std::size_t kept = 0;
        for (const auto& altro : depositi_) {
            if (++kept >= QUANTI) break;
            // Bytes already written are out of the free room, so only the rest counts. Declaring
            // 300 MB beside a deposit with 50 of 200 MB written promises 450 MB, which is refused
            // with 400 MB free.
            if (altro.caricato) promessi += altro.atteso - altro.totale;
        }
        const auto spazio = libero();
        if (spazio && promessi > *spazio) {
            andati.push_back(std::move(*d));
        } else {
            depositi_.push_front(std::move(*d));
            while (depositi_.size() > QUANTI)
                andati.splice(andati.begin(), depositi_, std::prev(depositi_.end()));
        }
    }
    // andati may also hold expired or evicted deposits, so the refusal is recognised by this
    // deposit's name.
    const bool rifiutato =
        std::ranges::any_of(andati, [&](const Deposito& a) { return a.nome == nome; });
    via(andati);
    if (rifiutato) return std::unexpected(spazio_esaurito("il file del backup"));
    return nome;
}

Depositi::Esito Depositi::aggiungi(const std::string& nome, std::string_view dati,
                                   CmdError* errore) {
    // Held during the write too, so two pieces cannot land at the same offset and the deposit
    // cannot be dropped midway.
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it == depositi_.end() || !it->caricato) return Esito::sconosciuto;
    // This check keeps totale within atteso, so the subtraction does not wrap. With 90 of 100
    // bytes present, a piece of 11 is refused whole.
    if (dati.size() > it->atteso - it->totale) return Esito::oltre;
    int codice = 0;
    if (!scrivi_tutto(it->fd.fd(), dati, static_cast<off_t>(it->totale), codice)) {
        if (errore) *errore = scrittura_non_riuscita(it->percorso.parent_path(), codice);
        return Esito::guasto;
    }
    it->totale += dati.size();
    return Esito::fatto;
}

std::optional<Depositi::Parte> Depositi::parte(const std::string& nome, std::size_t da,
                                               std::size_t quanti) {
    auto aperto = leggi(nome);
    if (!aperto) {
        std::lock_guard lock(mutex_);
        if (trova(nome) == depositi_.end()) return std::nullopt;
        return Parte{{}, false};  // not yet whole
    }
    Parte out;
    if (da < aperto->dimensione) {
        out.dati.resize(std::min(quanti, aperto->dimensione - da));
        // Trims the buffer to what was really read. For a file of 2500 bytes, asking 1000 from
        // 2000 gives 500, and 2000 + 500 reaches the end. A start past the end gives no data and
        // fine true.
        out.dati.resize(leggi_da(aperto->fd.fd(), out.dati.data(), out.dati.size(), da));
    }
    out.fine = da + out.dati.size() >= aperto->dimensione;
    return out;
}

std::optional<Depositi::Aperto> Depositi::leggi(const std::string& nome) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it == depositi_.end() || (it->caricato && it->totale != it->atteso)) return std::nullopt;
    // A descriptor of its own lets the caller read without mutex_, even after the deposit is
    // closed or evicted.
    const int fd = ::open(it->percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    return Aperto{Descrittore(fd), it->totale};
}

std::shared_ptr<Preparato> Depositi::preparato(const std::string& nome) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    return it == depositi_.end() ? nullptr : it->preparato;
}

std::optional<fs::path> Depositi::posto_preparato(const std::string& nome) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it == depositi_.end()) return std::nullopt;
    // One file per reading: a restore still copying an earlier one keeps its own.
    static std::atomic<std::uint64_t> letture = 0;
    // Only names the file and creates nothing. The form "<deposit>.<n>.db" is what pulisci takes
    // apart to find the owner.
    fs::path p = it->percorso;
    p += fmt::format(".{}{}", ++letture, ESTENSIONE_PREPARATO);
    return p;
}

void Depositi::tieni_preparato(const std::string& nome, std::shared_ptr<Preparato> p) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    // If the deposit is gone, p is simply let go, and its database is deleted with the last
    // holder.
    if (it != depositi_.end()) it->preparato = std::move(p);
}

void Depositi::lascia_preparato(const std::string& nome) {
    // Declared before the lock so that it is destroyed after it: if this was the last holder, the
    // database files are deleted without mutex_ held.
    std::shared_ptr<Preparato> via;
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it != depositi_.end()) via = std::move(it->preparato);
}

Depositi::TempoDomanda Depositi::tempo_domanda() {
    const auto ora = orologio();
    std::lock_guard lock(mutex_);
    // Questions asked in a row share the time of the first. With a duration of 60 s, one asked 20
    // s after the first has 40 s left and one at 70 s has none; from 120 s the first is forgotten
    // and the full 60 s return.
    if (prima_domanda_ && ora - *prima_domanda_ >= 2 * durata_domanda) prima_domanda_.reset();
    const auto inizio = prima_domanda_.value_or(ora);
    const auto fine = inizio + durata_domanda;
    return {inizio, fine > ora ? fine - ora : std::chrono::steady_clock::duration::zero()};
}

void Depositi::domanda_posta(std::chrono::steady_clock::time_point inizio) {
    std::lock_guard lock(mutex_);
    // Only the first start is kept, so asking again does not extend the time.
    if (!prima_domanda_) prima_domanda_ = inizio;
}

void Depositi::domande_finite() {
    std::lock_guard lock(mutex_);
    prima_domanda_.reset();
}

void Depositi::chiudi(const std::string& nome) {
    std::list<Deposito> andati;
    {
        std::lock_guard lock(mutex_);
        auto it = trova(nome);
        if (it == depositi_.end()) return;
        // The page lets go a file it asked about: the question was cancelled (answered no, or its
        // lapse seen), and the next one has its whole time.
        if (it->preparato && it->preparato->domandata()) prima_domanda_.reset();
        andati.splice(andati.begin(), depositi_, it);
    }
    via(andati);
}

}  // namespace commands
