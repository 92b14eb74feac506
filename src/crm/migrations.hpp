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
// it.
Result<void> backup_before_migration(const std::filesystem::path& db);

// Brings the gym tables to the current version, then judges their stored values once
// (crm/opening_judge.hpp). Runs that rebuild a table switch foreign keys off around the
// transaction and restore the connection's setting afterwards.
Result<void> migrate(const Connection& conn);
// The same, telling `progress` how far the judgement of the stored values has come.
Result<void> migrate_telling(const Connection& conn, const stored::Progress& progress);

// Runs every step after `from` and records the current version, in one transaction.
Result<void> apply(const Connection& conn, std::int64_t from);

// Runs a step's batch that rebuilds `tables`, then gives each table back the AUTOINCREMENT counter
// it had before (a copy's counter is only the highest id it holds), and refuses the result when any
// reference of the database points nowhere.
Result<void> rebuild_keeping_counters(const Connection& conn,
                                      std::span<const std::string_view> tables,
                                      std::string_view batch, int step);

// The hooks that let the store's opening copy and migrate the gym tables; `progress`, when given,
// is told how far the judgement of the stored values has come.
store::OpenHooks open_hooks(stored::Progress progress = {});

}  // namespace crm::migrations

namespace crm {

// Opens (creating when missing) the database file with the document store and the gym tables at
// their current versions, their stored values judged: the whole start-up opening in one call.
// `progress`, when given, is told how far the judgement of the stored values has come (the one
// step of the opening whose length follows the data: once per database).
store::sql::Result<store::Store> open_database(const std::filesystem::path& path,
                                               stored::Progress progress = {});

}  // namespace crm
