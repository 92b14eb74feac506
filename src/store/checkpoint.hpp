#pragma once
// The program's checkpoints: every copy of the write-ahead log into the database file that the
// program asks for goes through `checkpoint`, on any of its connections: after a commit once the
// log is long (`dopo_il_commit`, in place of SQLite's own automatic checkpoint, which every
// connection has turned off), the log emptied and cut after a restore or at start-up
// (give_back_room), before a restore's copy, and the cut deferred until the readers of before a
// restore let go (commands::TaglioLog).
//
// Why one place:
// - No checkpoint into a file that is not whole, or stopped (shared_map.hpp): one is not even
//   tried, and the file layer refuses the writes of any that is (SQLite's own at a connection's
//   close included).
// - While a cut is deferred for a file (RinvioCheckpoint), the commits on it no longer empty the
// log
//   themselves: after a restore the log holds every page the restore wrote (hundreds of MB at a big
//   gym), and the first commit after the readers let go copied all of it before it answered, while
//   the desk waited; the deferred cut copies it on its own connection, beside the writer.

#include "store/sqlite.hpp"

struct sqlite3;

namespace store {

enum class Svuota {
    // As far as the readers let it, beside the writer and the readers (never waits: PASSIVE).
    passivo,
    // All of it, then the log cut to nothing once no reader is in it (TRUNCATE): it takes the log's
    // write lock, which a writer of another connection in the middle of a transaction then meets as
    // "busy". The program's writer is kept out by its caller (TaglioLog takes the writer's turn).
    tutto,
};

struct Checkpoint {
    bool eseguito = false;     // ran to its end: no error, nobody in the way
    bool file_guasto = false;  // refused: the files changed, or stopped; nothing written into them
    int log = -1;              // frames in the log after it (0: cut to nothing)
    int nel_file = -1;         // of them in the file
    bool tutto_nel_file() const { return eseguito && nel_file >= log; }
    bool tagliato() const { return eseguito && log == 0; }
};

// The log's length (frames) after a commit from which the committing connection empties it, as
// SQLite's automatic checkpoint did.
inline constexpr int LOG_DOPO_COMMIT = 1000;

// A checkpoint of `modo` on the connection's database `schema` ("main": the program's database; an
// attached one is looked at by the file layer alone). `attesa_ms`: how long `tutto` waits for
// readers and writers in its way (the connection's own busy time-out is put back afterwards);
// `passivo` never waits.
Checkpoint checkpoint(sqlite3* db, Svuota modo, int attesa_ms = 0, const char* schema = "main");
inline Checkpoint checkpoint(const sql::Connection& conn, Svuota modo, int attesa_ms = 0) {
    return checkpoint(conn.handle(), modo, attesa_ms);
}

// The pages a checkpoint copied into the database file, on the disk now. SQLite syncs the file only
// at the end of a checkpoint that copied all of the log: one that copied most of it beside a writer
// leaves them to the next (the copy of a big gym's restore, 351 MB, then went to the disk inside
// the writer's turn of the cut that followed, 800 ms).
bool su_disco(const sql::Connection& conn);

// After each commit (SQLite's sqlite3_wal_hook, through store::sql, which first looks at the
// files again as the commit left them): a log of LOG_DOPO_COMMIT frames or more is emptied as far
// as the readers let it (`passivo`), unless a cut is deferred for the file.
int dopo_il_commit(void* nulla, sqlite3* db, const char* schema, int frames);

}  // namespace store
