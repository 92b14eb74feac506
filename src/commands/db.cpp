/*
 * Guards the one writing connection and lends out reading ones. Writers take the slot through
 * prendi, under its mutex; readers borrow from a separate set with its own mutex, so they do not
 * wait for a write. Whoever changes the slot must then call annuncia while still holding it: this
 * raises the generation, by which connections lent earlier are recognised and closed on return.
 * The opening in the background and the restore mark have their own mutexes, taken after the
 * writer's when both are needed.
 */
#include "commands/db.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include <sqlite3.h>

#include "crm/migrations.hpp"

namespace commands {

namespace fs = std::filesystem;

// An exception that unwinds through a held slot may leave the store half changed, so the slot is
// marked, and leggi and apri_ora then refuse it. Comparing with eccezioni_ rather than with zero
// keeps an exception that was already in flight from counting.
Db::Presa::~Presa() {
    if (stato_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > eccezioni_)
        stato_->segnata = true;
}

Db::Lettura::~Lettura() {
    if (stato_ == nullptr) return;
    auto& l = stato_->letture;
    // A connection goes back to the idle ones just when it can serve the next reader: one with a
    // transaction still open would keep showing that reader an old snapshot.
    const bool intera =
        std::uncaught_exceptions() <= eccezioni_ && store_ && !store_->conn().in_transaction();
    std::optional<store::Store> chiudi;
    {
        std::lock_guard lock(l.mutex);
        // A loan from an earlier generation was already dropped from the count when annuncia_in
        // set prestate to 0; subtracting it again would release a place held by a newer loan.
        if (generazione_ == l.generazione) {
            --l.prestate;
            if (intera)
                l.libere.push_back(std::move(*store_));
            else
                chiudi = std::move(store_);
        } else {
            chiudi = std::move(store_);
        }
    }
    l.libera.notify_one();
    // `chiudi` closes its connection here, outside the lock.
}

// Readers learn of the slot through annuncia alone, so even a closed one is announced, for its
// reason to reach them.
Db::Db(Interno interno) : stato_(std::make_unique<detail::DbStato>()) {
    stato_->interno = std::move(interno);
    annuncia(stato_->interno);
}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Db::Presa Db::prendi() const {
    return Presa(*stato_, std::unique_lock(stato_->mutex));
}

namespace {
// Tells the readers of `stato` what the slot now holds; the caller holds its mutex.
void annuncia_in(detail::DbStato& stato, const DbInterno& interno) {
    auto& l = stato.letture;
    std::vector<store::Store> chiudi;
    {
        std::lock_guard lock(l.mutex);
        ++l.generazione;
        // The idle connections are moved out so that they close at the end of the function, after
        // this mutex is released. Those on loan close when their Lettura ends.
        chiudi = std::exchange(l.libere, {});
        // The new generation starts with all its places free, so for a while old and new
        // connections together can exceed LETTURE_MAX.
        l.prestate = 0;
        l.in_apertura = false;
        if (interno.store && interno.path) {
            l.aperto = *interno.path;
            l.chiuso.reset();
        } else {
            l.aperto.reset();
            l.chiuso = db_non_disponibile(interno);
        }
    }
    // Everyone is woken, because the news concerns each waiter: the opening ended, the store
    // closed, or places became free.
    l.libera.notify_all();
}
}  // namespace

void Db::annuncia(const Interno& interno) const {
    annuncia_in(*stato_, interno);
}

std::expected<Db::Lettura, CmdError> Db::leggi() const {
    auto& l = stato_->letture;
    std::unique_lock lock(l.mutex);
    // The conditions are checked anew after each wait, since another reader may take the place
    // first or the slot may have changed meanwhile.
    for (;;) {
        if (stato_->segnata) return std::unexpected(db_segnato());
        // Must come before the test of `aperto`: during the opening that is still empty, and
        // readers would be refused instead of waiting.
        if (l.in_apertura) {
            l.libera.wait(lock);
            continue;
        }
        if (!l.aperto) return std::unexpected(l.chiuso.value_or(db_non_disponibile(Interno{})));
        if (!l.libere.empty()) {
            store::Store s = std::move(l.libere.back());
            l.libere.pop_back();
            ++l.prestate;
            return Lettura(*stato_, std::move(s), l.generazione);
        }
        if (l.prestate + l.libere.size() < LETTURE_MAX) break;
        l.libera.wait(lock);
    }
    // A new connection, opened outside the lock; its place is taken meanwhile.
    ++l.prestate;
    // Copied under the lock: if the slot changes while the connection opens, the Lettura carries
    // the old generation and is closed on return rather than reused.
    const std::uint64_t generazione = l.generazione;
    const fs::path path = *l.aperto;
    lock.unlock();
    auto aperta = store::Store::open_reader(path);
    if (!aperta) {
        lock.lock();
        // Gives the reserved place back, unless an announcement has already reset the count.
        if (generazione == l.generazione) --l.prestate;
        lock.unlock();
        l.libera.notify_one();
        return std::unexpected(cmd_error_from_store(aperta.error()));
    }
    return Lettura(*stato_, std::move(*aperta), generazione);
}

// Failures do not leave this function as a std::exception: they become `reason` beside an empty
// store, and the path is kept for the messages.
Db::Interno Db::apri(const fs::path& path, const store::Progress& progress) {
    Interno out;
    out.path = path;
    try {
        auto opened = crm::open_database(path, progress);
        if (opened)
            out.store.emplace(std::move(*opened));
        else
            out.reason = opened.error().message();
    } catch (const std::exception& e) {
        out.reason = e.what();
    }
    return out;
}

// Holds the writer's mutex throughout, so writes wait for the new store. A failed opening still
// replaces the slot, with a closed one, and readers are told before the error is returned.
std::expected<void, CmdError> Db::apri_ora(fs::path path) {
    auto presa = prendi();
    if (presa.segnata()) return std::unexpected(db_segnato());
    Interno nuovo = apri(path);
    std::optional<std::string> reason = nuovo.reason;
    *presa = std::move(nuovo);
    annuncia(*presa);
    if (reason) return std::unexpected(CmdError{"db/io", std::move(*reason)});
    return {};
}

// The path stays, so percorso still answers and the error readers get names the file along with
// `reason`.
void Db::chiudi_per(std::string_view reason) {
    auto presa = prendi();
    presa->store.reset();
    presa->reason = std::string(reason);
    annuncia(*presa);
}

std::optional<fs::path> Db::percorso() const {
    auto presa = prendi();
    return presa->path;
}

// `non_locale` is tested first: such a slot stays closed even with a good path, and an error in
// finding the path does not hide that reason.
Db apri_db(bool non_locale, const std::expected<fs::path, platform::PlatformError>& path,
           bool dopo) {
    if (non_locale) {
        Db::Interno closed;
        if (path) closed.path = *path;
        closed.reason = std::string(MOTIVO_POSTAZIONE);
        return Db(std::move(closed));
    }
    if (!path) {
        Db::Interno closed;
        closed.reason = path.error().text();
        return Db(std::move(closed));
    }
    if (dopo) return Db::da_aprire(*path);
    return Db(Db::apri(*path));
}

namespace {

// The copies of the database file beside it ("<name>.db.bak-..."), whole ones only.
std::vector<fs::path> copie_accanto(const fs::path& db) {
    std::vector<fs::path> out;
    const fs::path dir = db.parent_path().empty() ? fs::path(".") : db.parent_path();
    // For "dati.db" the stem is "dati" and the prefix "dati.db.bak-". A listing error ends the
    // loop with whatever was found so far.
    const std::string prefisso = db.stem().string() + ".db.bak-";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (nome.starts_with(prefisso) && !nome.ends_with(".part")) out.push_back(it->path());
    }
    return out;
}

}  // namespace

Db Db::da_aprire(fs::path path) {
    Interno chiuso;
    chiuso.path = std::move(path);
    chiuso.reason = std::string(MOTIVO_APERTURA);
    Db db(std::move(chiuso));
    {
        // Set after the constructor, whose announcement clears this flag. From here leggi waits
        // until the next announcement, which apri_in_sottofondo makes at its end.
        std::lock_guard lock(db.stato_->letture.mutex);
        db.stato_->letture.in_apertura = true;
    }
    std::lock_guard lock(db.stato_->mutex_apertura);
    db.stato_->apertura.in_corso = true;
    return db;
}

void Db::apri_in_sottofondo(store::Progress oltre) {
    // The thread keeps this pointer and not `this`: the state lives on the heap, so it stays where
    // it is when the Db is moved.
    detail::DbStato* s = stato_.get();
    {
        // Only a slot made by da_aprire has an opening to run (a secondary's slot keeps its path
        // and stays closed).
        std::lock_guard lock(s->mutex_apertura);
        if (!s->apertura.in_corso) return;
    }
    const std::optional<fs::path> percorso = s->interno.path;
    if (!percorso || s->filo_apertura.joinable()) return;
    // The caller waits until the thread holds the writer's mutex, so a write it asks for next
    // queues behind the opening instead of finding the slot closed. The wait also keeps `preso`,
    // captured by reference, alive until it is used.
    std::promise<void> preso;
    auto tenuto = preso.get_future();
    s->filo_apertura = std::thread([s, path = *percorso, oltre = std::move(oltre), &preso] {
        pthread_setname_np(pthread_self(), "qv-apertura");
        Presa presa(*s, std::unique_lock(s->mutex));
        preso.set_value();
        // Listed before and after, so that just the copies this opening made are reported.
        const auto prima = copie_accanto(path);
        Interno aperto = apri(path, [s, &oltre](double frazione, std::string_view fase) {
            {
                // Progress has its own mutex because this thread holds the writer's for the whole
                // opening; apertura can thus be read meanwhile. `oltre` is called after the lock
                // is released, so it may call apertura itself.
                std::lock_guard lock(s->mutex_apertura);
                s->apertura.fase = std::string(fase);
                s->apertura.frazione = std::clamp(frazione, 0.0, 1.0);
            }
            if (oltre) oltre(frazione, fase);
        });
        std::vector<DbApertura::Copia> fatte;
        for (const fs::path& p : copie_accanto(path)) {
            if (std::find(prima.begin(), prima.end(), p) != prima.end()) continue;
            std::error_code ec;
            const auto byte = fs::file_size(p, ec);
            fatte.push_back({p.filename().string(), p.parent_path().string(), ec ? 0 : byte});
        }
        std::sort(fatte.begin(), fatte.end(),
                  [](const auto& a, const auto& b) { return a.nome < b.nome; });
        *presa = std::move(aperto);
        {
            // Ended before the readers are released, so a reader that gets through does not find
            // the opening still in progress. This happens after a failed opening too; its reason
            // is in the slot.
            std::lock_guard lock(s->mutex_apertura);
            s->apertura.in_corso = false;
            s->apertura.copie = std::move(fatte);
        }
        annuncia_in(*s, *presa);
    });
    tenuto.wait();
}

DbApertura Db::apertura() const {
    std::lock_guard lock(stato_->mutex_apertura);
    return stato_->apertura;
}

void Db::copie_dette() {
    std::lock_guard lock(stato_->mutex_apertura);
    stato_->apertura.copie.clear();
}

// An empty slot gives "database non disponibile (percorso non determinabile): motivo sconosciuto".
CmdError db_non_disponibile(const Db::Interno& slot) {
    return CmdError{"db/unavailable",
                    fmt::format("database non disponibile ({}): {}",
                                slot.path ? slot.path->string() : "percorso non determinabile",
                                slot.reason ? *slot.reason : "motivo sconosciuto")};
}

CmdError db_segnato() {
    return CmdError{"db/locked", "accesso al database non disponibile"};
}

CmdError ripristino_in_corso() {
    return CmdError{"db/restore-running", "ripristino in corso: riprova tra poco"};
}

CmdError transazione_rimasta() {
    return cmd_error_from_store(store::StoreError::io(
        "una transazione e' rimasta aperta ed e' stata annullata: nulla e' stato scritto"));
}

std::optional<store::Fermo> Db::fermo() const {
    // The open store's path as the readers know it: never waits for the writer.
    std::optional<fs::path> path;
    {
        std::lock_guard lock(stato_->letture.mutex);
        path = stato_->letture.aperto;
    }
    return path ? store::fermo_di(*path) : std::nullopt;
}

Db::Ripristino::~Ripristino() {
    if (stato_ == nullptr) return;
    std::lock_guard lock(stato_->ripristino.mutex);
    // If this restore expired and another began, the mark belongs to the newer id and must stay.
    if (stato_->ripristino.id == id_) stato_->ripristino.id = 0;
}

bool Db::Ripristino::vale() const {
    if (stato_ == nullptr) return false;
    auto& r = stato_->ripristino;
    std::lock_guard lock(r.mutex);
    return r.id == id_ && r.vale(std::chrono::steady_clock::now());
}

bool Db::Ripristino::rinnova() {
    if (stato_ == nullptr) return false;
    auto& r = stato_->ripristino;
    std::lock_guard lock(r.mutex);
    const auto ora = std::chrono::steady_clock::now();
    if (r.id != id_ || !r.vale(ora)) return false;
    // The deadline moves to `vita` from now but not past `limite`: with a `vita` of 30 s and 20 s
    // left, it becomes `limite`. Comparing the time left avoids adding a large `vita` to the
    // clock. An expired mark is refused above, not revived.
    if (r.vita) r.scadenza = r.limite - ora > *r.vita ? ora + *r.vita : r.limite;
    return true;
}

bool Db::Ripristino::conferma() {
    if (stato_ == nullptr) return false;
    auto& r = stato_->ripristino;
    std::lock_guard lock(r.mutex);
    if (r.id != id_ || !r.vale(std::chrono::steady_clock::now())) return false;
    // Without deadlines the mark lasts until the Ripristino is destroyed.
    r.scadenza = r.limite = std::chrono::steady_clock::time_point::max();
    r.vita.reset();
    return true;
}

bool Db::in_ripristino() const {
    auto& r = stato_->ripristino;
    std::lock_guard lock(r.mutex);
    return r.vale(std::chrono::steady_clock::now());
}

// SQLite counts the rows changed since the connection was opened, so two readings compare just
// when taken on the same connection.
std::int64_t modifiche(const store::Store& s) {
    return sqlite3_total_changes64(s.conn().handle());
}

std::expected<Db::Ripristino, CmdError> Db::inizia_ripristino(
    std::optional<std::chrono::steady_clock::duration> durata,
    std::optional<std::chrono::steady_clock::duration> vita) {
    // A first check without the writer's mutex, so a second request is refused at once rather than
    // after a long write. It is repeated below, as another restore may begin during the wait.
    if (in_ripristino()) return std::unexpected(ripristino_in_corso());
    // The mark is set under the writer's mutex: the write holding it now (a forwarded call whose
    // reply was lost, a long transaction) commits or rolls back first, so whoever sees the mark
    // finds every write made before it, and a write that takes the mutex after this sees the mark
    // and is refused.
    auto presa = prendi();
    if (presa.segnata()) return std::unexpected(db_segnato());
    if (!presa->store || !presa->path) return std::unexpected(db_non_disponibile(*presa));
    auto& r = stato_->ripristino;
    std::lock_guard lock(r.mutex);
    const auto ora = std::chrono::steady_clock::now();
    if (r.vale(ora)) return std::unexpected(ripristino_in_corso());
    r.id = ++r.ultimo;
    r.limite = durata ? ora + *durata : std::chrono::steady_clock::time_point::max();
    r.vita = vita;
    // With a `durata` of 10 minutes and a `vita` of 1, the mark expires after 1 minute unless
    // rinnova is called, and after 10 in any case unless conferma is.
    r.scadenza = vita && r.limite - ora > *vita ? ora + *vita : r.limite;
    return Ripristino(*stato_, r.id, *presa->path);
}

}  // namespace commands
