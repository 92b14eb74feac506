/*
 * Exercises the slot that holds the local database: when it opens, what it answers while closed,
 * and how it behaves after a failure. Each test builds a `Db` through `apri_db` or directly, then
 * probes it with `touch`, which yields 1 on a usable slot and the slot's error otherwise. Path and
 * reason live in the slot and reappear in the "db/unavailable" message, so the tests compare whole
 * texts. The background tests pass true as third argument, which leaves the opening pending until
 * `apri_in_sottofondo` runs it.
 */
#include "commands/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fixture.hpp"
#include "fixtures/crm/builders.hpp"

namespace {

namespace fs = std::filesystem;
using commands::CmdError;
using commands::Db;

// Goes through the slot without any SQL, so a result other than 1 comes from the slot and not from
// a query.
std::expected<int, CmdError> touch(Db& db) {
    return commands::with_store(db,
                                [](store::Store&) -> std::expected<int, CmdError> { return 1; });
}

TEST(ApriDb, StartRules) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "dati/bravon.db";

    Db secondary = commands::apri_db(true, file, true);
    // The start-up's opening leaves a secondary's slot closed and the file untouched.
    secondary.apri_in_sottofondo();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(secondary.apertura().in_corso);
    EXPECT_EQ(touch(secondary).error(),
              (CmdError{"db/unavailable",
                        "database non disponibile (" + file.string() +
                            "): postazione collegata a un principale: il database locale non si "
                            "apre"}));
    // Counted in bytes without a terminator; the text is plain ASCII, so bytes and characters
    // agree.
    EXPECT_EQ(commands::MOTIVO_POSTAZIONE.size(), 68u);

    // With no path to show, the message puts "percorso non determinabile" in its place and the
    // platform error's own text becomes the reason.
    Db nowhere = commands::apri_db(
        false, std::unexpected(platform::PlatformError{platform::PlatformError::DataDirUnknown{}}));
    EXPECT_EQ(touch(nowhere).error(),
              (CmdError{"db/unavailable",
                        "database non disponibile (percorso non determinabile): cartella dati non "
                        "determinabile"}));
    EXPECT_EQ(nowhere.percorso(), std::nullopt);

    // Without the third argument the opening happens inside `apri_db`, so the file must exist as
    // soon as it returns.
    Db local = commands::apri_db(false, file);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(touch(local), 1);

    // A slot with neither path nor reason still gives a complete message, from the fallback texts
    // for both.
    Db empty{Db::Interno{}};
    EXPECT_EQ(touch(empty).error().message,
              "database non disponibile (percorso non determinabile): motivo sconosciuto");
}

TEST(Db, CloseAndReopen) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "bravon.db";
    Db db = commands::apri_db(false, file);
    db.chiudi_per("primo");
    // Closing a closed slot is allowed and the later reason replaces the earlier one, while the
    // path stays.
    db.chiudi_per("secondo");
    EXPECT_EQ(touch(db).error().message,
              "database non disponibile (" + file.string() + "): secondo");
    EXPECT_EQ(db.percorso(), file);
    EXPECT_TRUE(db.apri_ora(file).has_value());
    EXPECT_EQ(touch(db), 1);

    // A file newer than this version knows: "db/io" with the store's text, closed with it.
    const fs::path newer = tmp / "nuovo.db";
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &h), SQLITE_OK);
        // `user_version` is the store's own schema number, known here up to 1; it is separate from
        // the `schema_version` row of `crm_settings`, which reaches 7 in a test below.
        ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    auto r = db.apri_ora(newer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error(),
        (CmdError{"db/io", "database allo schema 7, questa versione ne conosce solo fino a 1"}));
    // The failed opening also moved the slot to the new path: the message names `newer`, no longer
    // `file`.
    EXPECT_EQ(touch(db).error().message,
              "database non disponibile (" + newer.string() +
                  "): database allo schema 7, questa versione ne conosce solo fino a 1");
}

TEST(Db, AHolderEndingByAnExceptionMarksTheSlot) {
    qvtest::TempDir tmp;
    Db db = commands::apri_db(false, tmp / "bravon.db");
    EXPECT_THROW((void)commands::with_store(db,
                                            [](store::Store&) -> std::expected<int, CmdError> {
                                                throw std::runtime_error("rotto");
                                            }),
                 std::runtime_error);
    const CmdError locked{"db/locked", "accesso al database non disponibile"};
    EXPECT_EQ(touch(db).error(), locked);
    // The mark outlasts a reopening, even on a valid file, and the closing reason given below does
    // not replace it either.
    EXPECT_EQ(db.apri_ora(tmp / "bravon.db").error(), locked);
    // The contents stay usable for closing and for the path.
    EXPECT_EQ(db.percorso(), tmp / "bravon.db");
    db.chiudi_per("chiuso");
    EXPECT_EQ(touch(db).error(), locked);

    // An exception that was already in flight when the slot was taken does not mark it.
    Db other = commands::apri_db(false, tmp / "altro.db");
    try {
        struct Unwinding {
            Db& db;
            // Runs while "fuori" unwinds the stack, so an exception is in flight both when the
            // slot is taken and when it is released. Only one that starts in between may mark it.
            ~Unwinding() { EXPECT_EQ(touch(db), 1); }
        } u{other};
        throw std::runtime_error("fuori");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(touch(other), 1);
}

// The opening at start-up on a thread of its own: the calls that come meanwhile, a write and a
// read, wait for it (neither is refused) and run on the migrated store; how far it has come, and
// the copy it made beside the file, are there for the page until it has told them.
TEST(Db, AnOpeningOnItsOwnThreadIsWaitedForByEveryCall) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "bravon.db";
    crm_fixtures::make_db(file, 6);
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    std::vector<std::string> phases;
    // The opening is pending from here, before any thread starts, so a call arriving early would
    // wait too.
    Db db = commands::apri_db(false, file, true);
    EXPECT_TRUE(db.apertura().in_corso);
    db.apri_in_sottofondo([&](double, std::string_view phase) {
        std::unique_lock lock(m);
        // Repeated reports of one phase collapse into one entry, which lets the list be compared
        // exactly at the end.
        if (phases.empty() || phases.back() != phase) phases.emplace_back(phase);
        // Only the first "migrazione" report is held; later ones return at once.
        if (phase != "migrazione" || held) return;
        held = true;
        cv.notify_all();
        // Waiting gives up `m`, so the test thread can take it to set `released`, while the
        // opening stays stopped inside this callback.
        cv.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    auto write = std::async(std::launch::async, [&] { return touch(db); });
    auto read = std::async(std::launch::async, [&] {
        return commands::with_lettura(
            db, [](store::Store& s) -> std::expected<std::string, CmdError> {
                auto v =
                    s.conn().scalar("SELECT value FROM crm_settings WHERE key = 'schema_version'");
                if (!v || !*v) return std::unexpected(CmdError{"test/lettura", "nessuna versione"});
                return std::get<std::string>(**v);
            });
    });
    const auto during = db.apertura();
    EXPECT_TRUE(during.in_corso);
    EXPECT_EQ(during.fase, "migrazione");
    // A zero wait only polls. Neither call can be ready, because the opening they depend on is
    // still held.
    EXPECT_NE(write.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    {
        std::lock_guard lock(m);
        // Must come before the `get()` calls: they wait for the opening, which waits for this
        // flag.
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(write.get(), 1);
    // The file was built at 6, so reading "7" shows that the read ran after the migration.
    EXPECT_EQ(read.get(), "7");
    const auto after = db.apertura();
    EXPECT_FALSE(after.in_corso);
    EXPECT_EQ(after.frazione, 1);
    // The copy's suffix carries the version before the migration, 6.
    const fs::path copy = tmp / "bravon.db.bak-crm-6";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(after.copie, (std::vector<commands::DbApertura::Copia>{
                               {"bravon.db.bak-crm-6", tmp.path().string(), fs::file_size(copy)}}));
    EXPECT_EQ(phases, (std::vector<std::string>{"copia", "migrazione", "valori"}));
    db.copie_dette();
    EXPECT_TRUE(db.apertura().copie.empty());
}

// An opening that fails leaves the slot closed with its reason, as one on the caller's thread.
TEST(Db, AnOpeningOnItsOwnThreadThatFailsLeavesTheSlotClosed) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "bravon.db";
    crm_fixtures::make_db(file, 6);
    {
        auto c = crm_fixtures::open(file);
        // 9 is above the 7 that the migration reaches, so the opening fails.
        crm_fixtures::exec(c, "UPDATE crm_settings SET value = '9' WHERE key = 'schema_version'");
    }
    Db db = commands::apri_db(false, file, true);
    db.apri_in_sottofondo();
    // This call waits for the opening to end, which is why `in_corso` can be checked further down
    // without a wait of its own.
    EXPECT_EQ(touch(db).error().code, "db/unavailable");
    EXPECT_EQ(
        commands::with_lettura(db, [](store::Store&) -> std::expected<int, CmdError> { return 1; })
            .error()
            .code,
        "db/unavailable");
    EXPECT_FALSE(db.apertura().in_corso);
    EXPECT_TRUE(db.apertura().copie.empty());
}

}  // namespace
