/*
 * Copies the write-ahead log into the database file, checking the state of the main file first and
 * again if the copy fails. The commit hook ends in the same function, once the log is long enough
 * and no cut is deferred. Syncing the copied pages to the disk is a separate call, answered false
 * when the connection has no file known to `file_di`.
 */
#include "store/checkpoint.hpp"

#include <sqlite3.h>

#include <cstring>

#include "store/shared_map.hpp"

namespace store {

namespace {

// The connection's busy time-out (ms), as PRAGMA busy_timeout answers it.
int attesa_attuale(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int ms = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        ms = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return ms;
}

}  // namespace

Checkpoint checkpoint(sqlite3* db, Svuota modo, int attesa_ms, const char* schema) {
    Checkpoint esito;
    FileDb* file = std::strcmp(schema, "main") == 0 ? file_di(db) : nullptr;
    if (file != nullptr && controlla(*file) != StatoFile::intero) {
        esito.file_guasto = true;
        return esito;
    }
    int prima = -1;
    if (modo == Svuota::tutto) {
        prima = attesa_attuale(db);
        sqlite3_busy_timeout(db, attesa_ms);
    }
    const int mode =
        modo == Svuota::passivo ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, mode, &esito.log, &esito.nel_file);
    if (prima >= 0) sqlite3_busy_timeout(db, prima);
    // A PASSIVE run held back by a reader still answers SQLITE_OK: with 1200 frames in the log and
    // 900 copied, `eseguito` is true but tutto_nel_file() is false.
    esito.eseguito = rc == SQLITE_OK;
    // Refused by the file layer: the file was cut or replaced while it wrote.
    if (!esito.eseguito && file != nullptr && controlla(*file) != StatoFile::intero)
        esito.file_guasto = true;
    return esito;
}

bool su_disco(const sql::Connection& conn) {
    FileDb* file = file_di(conn.handle());
    return file != nullptr && sincronizza(*file);
}

int dopo_il_commit(void*, sqlite3* db, const char* schema, int frames) {
    FileDb* file = std::strcmp(schema, "main") == 0 ? file_di(db) : nullptr;
    if (frames < LOG_DOPO_COMMIT) return SQLITE_OK;
    if (file != nullptr && checkpoint_rinviato(*file)) return SQLITE_OK;
    (void)checkpoint(db, Svuota::passivo, 0, schema);
    // An error returned here would be reported by a statement whose commit already stands, so the
    // checkpoint's outcome is dropped.
    return SQLITE_OK;
}

}  // namespace store
