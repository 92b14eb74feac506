#pragma once
// What the athlete pages read of each entry, kept beside it: the figures view (entry_view.hpp) of
// every record of the `entries` store, in a table of its own,
//
//   entry_figures (key TEXT PRIMARY KEY, version INTEGER NOT NULL, entry TEXT NOT NULL,
//                  samples TEXT NOT NULL)
//
// (the record's key, the form of the figures, `VERSION`, and the view's two texts: the entry
// without its samples and GPS points, the figures of its samples or null), so that reading an
// athlete's history for the pages reads a few hundred bytes a session and never its samples (at
// 1,500 runs with a sample a second, the records are 570 MB, and working their figures out took the
// core 2 to 4 s at each opening of a page).
//
// The figures are written with the record by every write of the store (`keep`), and are never
// stale, whoever writes: triggers on `entries` drop a record's figures whenever a row of that key
// is inserted (a replacement too), changed or deleted, by this program, another program or a
// restore. A read that finds no figures works them out from the record, so they only ever save
// work; the opening works out those that are missing (`fill`: a file of an earlier version, or
// written by other means).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/open.hpp"
#include "store/sqlite.hpp"

namespace store::entry_figures {

// The form of the figures this program writes and reads: figures of another form (a later
// version's, or an earlier one's after the view changed) count as none.
inline constexpr std::int64_t VERSION = 1;

// The table and its triggers, when they are not there.
sql::Result<void> create(const sql::Connection& conn);

// Keeps the figures of the record `doc` stored under `key` (the key as the entries store binds it),
// in place of any kept before; answers whether it kept them (a record that is not well-formed keeps
// none).
sql::Result<bool> keep(const sql::Connection& conn, const sql::Value& key, std::string_view doc);

// The figures of the record `doc`, its entry and its samples' figures, worked out without the
// database; nullopt for a record that is not well-formed.
std::optional<std::pair<std::string, std::string>> work_out(std::string_view doc);
// Keeps figures worked out by `work_out` under `key`, in place of any kept before.
sql::Result<void> keep(const sql::Connection& conn, const sql::Value& key, std::string entry,
                       std::string samples);

// Works out and keeps the figures of every record of `entries` that has none, in one transaction
// (joining one already open), telling `progress` how far it has come (phase "cifre") when there
// are any; answers how many were kept. The first opening of a file of an earlier version reads
// every entry once (about 4 s for 900 MB on a busy machine).
sql::Result<std::size_t> fill(const sql::Connection& conn, const Progress& progress = {});

}  // namespace store::entry_figures
