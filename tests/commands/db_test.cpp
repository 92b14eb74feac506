#include "commands/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <stdexcept>

#include "commands/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using commands::CmdError;
using commands::Db;

std::expected<int, CmdError> touch(Db& db) {
    return commands::with_store(db,
                                [](store::Store&) -> std::expected<int, CmdError> { return 1; });
}

TEST(ApriDb, StartRules) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "dati/bravon.db";

    Db secondary = commands::apri_db(true, file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(touch(secondary).error(),
              (CmdError{"db/unavailable",
                        "database non disponibile (" + file.string() +
                            "): postazione collegata a un principale: il database locale non si "
                            "apre"}));
    EXPECT_EQ(commands::MOTIVO_POSTAZIONE.size(), 68u);

    Db nowhere = commands::apri_db(
        false, std::unexpected(platform::PlatformError{platform::PlatformError::DataDirUnknown{}}));
    EXPECT_EQ(touch(nowhere).error(),
              (CmdError{"db/unavailable",
                        "database non disponibile (percorso non determinabile): cartella dati non "
                        "determinabile"}));
    EXPECT_EQ(nowhere.percorso(), std::nullopt);

    Db local = commands::apri_db(false, file);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(touch(local), 1);

    Db empty{Db::Interno{}};
    EXPECT_EQ(touch(empty).error().message,
              "database non disponibile (percorso non determinabile): motivo sconosciuto");
}

TEST(Db, CloseAndReopen) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "bravon.db";
    Db db = commands::apri_db(false, file);
    db.chiudi_per("primo");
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
        ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    auto r = db.apri_ora(newer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error(),
        (CmdError{"db/io", "database allo schema 7, questa versione ne conosce solo fino a 1"}));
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
            ~Unwinding() { EXPECT_EQ(touch(db), 1); }
        } u{other};
        throw std::runtime_error("fuori");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(touch(other), 1);
}

}  // namespace
