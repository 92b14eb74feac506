/*
 * Turns SQLite result codes into the store's error kinds, and those kinds into stable codes and
 * Italian sentences. A result code is sorted once, on the way in; from then on the kind and its
 * payload decide what is reported, as the number itself is not kept.
 */
#include "store/error.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "util/utf8.hpp"

namespace store {

StoreError StoreError::from_sqlite(int rc, std::string text) {
    // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
    // gives 5, SQLITE_BUSY, so it reads as locked.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return locked();
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return corrupt(std::move(text));
        case SQLITE_CONSTRAINT:
            return constraint();
        default:
            return io(std::move(text));
    }
}

StoreError StoreError::from_sqlite(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The message is copied into a std::string, which must not be built from null, hence the
    // second fallback.
    return from_sqlite(rc, msg ? msg : sqlite3_errstr(rc));
}

bool StoreError::memoria_esaurita() const {
    // SQLITE_NOMEM falls to the default case above and becomes Io, so its text is the one trace
    // left; words put before it do no harm, words added after it would break the match.
    return kind == Kind::Io && text.ends_with(sqlite3_errstr(SQLITE_NOMEM));
}

const char* StoreError::code() const {
    switch (kind) {
        case Kind::Io:
            return "db/io";
        case Kind::Corrupt:
            return "db/corrupt";
        case Kind::Locked:
            return "db/locked";
        case Kind::UnknownStore:
            return "db/unknown-store";
        case Kind::UnknownIndex:
            return "db/unknown-index";
        case Kind::MissingKey:
            return "db/missing-key";
        case Kind::Constraint:
            return "db/constraint";
        case Kind::SchemaTooNew:
            return "db/schema-too-new";
        case Kind::IdsExhausted:
            return "db/ids-exhausted";
    }
    // Reached when `kind` holds no listed enumerator; a new kind needs its own case here and in
    // `message`.
    return "db/io";
}

std::string StoreError::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("errore di accesso al file: {}", text);
        case Kind::Corrupt:
            return fmt::format("database illeggibile o corrotto: {}", text);
        case Kind::Locked:
            return "database occupato da un altro processo";
        case Kind::UnknownStore:
            return fmt::format("store sconosciuto: {}", util::citazione(text));
        case Kind::UnknownIndex:
            return fmt::format("indice sconosciuto: {}", util::citazione(text));
        case Kind::MissingKey:
            return fmt::format("documento senza la proprieta' chiave \u00ab{}\u00bb", text);
        case Kind::Constraint:
            return "chiave gia' presente: add non sovrascrive";
        case Kind::SchemaTooNew:
            return fmt::format("database allo schema {}, questa versione ne conosce solo fino a {}",
                               found, known);
        case Kind::IdsExhausted:
            return fmt::format(
                "nessun nuovo identificativo in \u00ab{}\u00bb: l'ultimo possibile ({}) e' gia' "
                "stato assegnato",
                util::citazione(text), std::numeric_limits<std::int64_t>::max());
    }
    return {};
}

}  // namespace store
