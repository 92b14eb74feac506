#pragma once
// The gym tables' schema version and its migration: the version stored in crm_settings, the copy
// of the database file made before a migration changes it, and the run of the missing steps in one
// transaction (table rebuilds keep their ids, AUTOINCREMENT counters and references).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "crm/opening_judge.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace crm::migrations {

template <class T>
using Result = store::sql::Result<T>;
using store::sql::Connection;

// The stored CRM schema version; 0 when there are no gym tables or the value is not a number.
Result<std::int64_t> current_version(const Connection& conn);

// Before the application's connection exists: when the file holds gym tables at a version from
// which a migration will run (not 0, below the current one), a copy "<name>.db.bak-crm-<v>" beside
// it. `progress` hears the copy as the phase "copia".
Result<void> backup_before_migration(const std::filesystem::path& db,
                                     const store::Progress& progress = {});

// Brings the gym tables to the current version, then judges their stored values once
// (crm/opening_judge.hpp), in the same transaction. Runs that rebuild a table switch foreign keys
// off around the transaction and restore the connection's setting afterwards. `progress` hears a
// run as the phase "migrazione": the share of SQLite's steps done of those the run is expected to
// take (MIGRATION_STEPS_PER_ROW for each row of a rebuilt table, MIGRATION_STEPS_PER_REFERENCE
// for each reference checked after a rebuild), 1 once the steps have run; then the judgement as
// the phase "valori".
Result<void> migrate(const Connection& conn, const store::Progress& progress = {});

// SQLite's steps to copy one row of a rebuilt table with its indexes (92 on the big gym's members
// and memberships together), and to check one reference counted as a row times its table's
// foreign keys (3.5 at 10,000 and 50,000 members: a reference left NULL costs little), each a
// little above what was measured, so that the share told grows to about nine tenths before the
// steps end and never stands at its end while work remains.
inline constexpr double MIGRATION_STEPS_PER_ROW = 100;
inline constexpr double MIGRATION_STEPS_PER_REFERENCE = 4;

// Runs every step after `from` and records the current version, in one transaction.
Result<void> apply(const Connection& conn, std::int64_t from);

// Runs a step's batch that rebuilds `tables`, then gives each table back the AUTOINCREMENT counter
// it had before (a copy's counter is only the highest id it holds), and refuses the result when any
// reference of the database points nowhere.
Result<void> rebuild_keeping_counters(const Connection& conn,
                                      std::span<const std::string_view> tables,
                                      std::string_view batch, int step);

// The hooks that let the store's opening copy and migrate the gym tables and judge their stored
// values, each telling `progress` how far it has come.
store::OpenHooks open_hooks(store::Progress progress = {});

}  // namespace crm::migrations

namespace crm {

// Opens (creating when missing) the database file with the document store and the gym tables at
// their current versions, their stored values judged: the whole start-up opening in one call.
// `progress` hears every piece of the opening that may take long (the copies before a migration,
// the migration, the judgement of the stored values).
store::sql::Result<store::Store> open_database(const std::filesystem::path& path,
                                               const store::Progress& progress = {});

}  // namespace crm
