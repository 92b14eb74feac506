#pragma once
// Helpers of the database opening shared with the gym tables' migration: short-lived connections
// to the database file and its pre-migration copies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "store/sqlite.hpp"

namespace store {

// How far a long piece of the opening has come: the share done of the piece now running (0 to 1,
// never going back within it) and which piece it is ("copia": a copy before a migration,
// `copy_database`; "migrazione": the gym tables' migration; "cifre": the figures of entries that
// have none kept beside them, entry_figures::fill). The work of the opening that may take
// long reports through it; nothing is reported for an opening that has nothing long to do.
using Progress = std::function<void(double fraction, std::string_view phase)>;

// How long every connection to the database file waits for a lock held by another process.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Every connection of the store reads the database file through a memory map of up to this size
// (PRAGMA mmap_size): a page is read where the system's file cache holds it, one copy shared by all
// the process's connections, instead of being copied into each connection's own page cache. Six
// read connections filled six private caches (up to 64 MiB each) with the same tables, a read on a
// connection whose cache lacked its table cost up to twice its warm time, and a new connection
// started empty (the gym home at start-up). A file larger than this reads the rest as before.
inline constexpr std::int64_t MMAP_SIZE_BYTES = std::int64_t{1} << 30;

// The page caches, as PRAGMA cache_size takes them (negative: KiB), hold only what the map cannot
// give: pages that a write changes (the writing connection's transaction, spilled to the log past
// this size) and pages read from the write-ahead log (changed since its last checkpoint).
inline constexpr int CACHE_SIZE_KIB = -16384;
inline constexpr int READER_CACHE_SIZE_KIB = -4096;

// The file gives back what it no longer needs, on `conn` (outside a transaction): rewritten
// (VACUUM) when more than half its pages are free, which costs about what copying the data kept
// costs, never more than the data freed (a small gym restored over a big one, or such a rewrite
// cut short by a kill, which nothing else repeats); then the write-ahead log emptied into the file
// and cut to nothing (store::checkpoint, `tutto`). Both best effort: a reader on an older snapshot
// that holds on for more than `attesa_ms` keeps the log as it is, and no room for the rewrite keeps
// the file whole. Whether the log was cut.
bool give_back_room(const sql::Connection& conn, int attesa_ms);

// A connection to the database file (read-write, created when missing, URI names allowed, no
// SQLite mutex) that waits up to BUSY_TIMEOUT_MS for locks.
sql::Result<sql::Connection> open_file(const std::filesystem::path& path);

// The path of a pre-migration copy: the database path with its extension replaced by (or, without
// one, extended with) `suffix` followed by the version in decimal, e.g. "bravon.db.bak-crm-3".
std::filesystem::path copy_path(const std::filesystem::path& db, std::string_view suffix,
                                std::int64_t version);

// Makes a complete copy of the database at `copy` with "VACUUM INTO", unless something exists at
// `copy` already: then `existing_message` (with "{}" standing for the copy's path) goes to standard
// error and the old copy is kept. The copy is written under a temporary name beside it, flushed to
// disk and only then given its final name, so a copy cut short never passes for a whole one.
// `progress`, when given, hears how far the copy has come as the phase "copia" (0 to 1: the bytes
// written of the file's size), at the start, while SQLite writes and at the end.
sql::Result<void> copy_database(const std::filesystem::path& db, const std::filesystem::path& copy,
                                std::string_view existing_message, const Progress& progress = {});

}  // namespace store
