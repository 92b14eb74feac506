#include "crm/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "crm/schema.hpp"
#include "store/open.hpp"

namespace crm::migrations {

namespace {

using store::StoreError;
using store::sql::Value;

// An optional sign followed by one or more ASCII digits and nothing else, within 64 bits.
std::int64_t parse_version(std::string_view s) {
    const std::size_t sign = !s.empty() && (s.front() == '+' || s.front() == '-') ? 1 : 0;
    if (s.size() == sign) return 0;
    for (char c : s.substr(sign)) {
        if (c < '0' || c > '9') return 0;
    }
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no "+"
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

Result<std::int64_t> read_int(const Connection& conn, std::string_view sql,
                              std::initializer_list<Value> params = {}) {
    auto v = conn.scalar(sql, params);
    if (!v) return std::unexpected(v.error());
    if (!*v || !std::holds_alternative<std::int64_t>(**v)) return 0;
    return std::get<std::int64_t>(**v);
}

Result<void> run_steps(const Connection& conn, std::int64_t from) {
    // A run always ends with the last step, whatever version it starts from.
    from = std::min<std::int64_t>(from, schema::CURRENT_VERSION - 1);
    for (int step = 1; step <= schema::CURRENT_VERSION; ++step) {
        if (step <= from) continue;
        const std::string_view batch = schema::step_batch(step);
        const auto tables = schema::rebuilt_tables(step);
        Result<void> r =
            tables.empty() ? conn.exec(batch) : rebuild_keeping_counters(conn, tables, batch, step);
        if (!r) return r;
        if (step == 1) {
            if (auto fee = conn.exec(schema::INSERT_ENROLLMENT_FEE); !fee) return fee;
        }
    }
    return conn.run(
        "INSERT INTO crm_settings (key, value) VALUES ('schema_version', ?1)\n"
        "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {store::sql::text(std::to_string(schema::CURRENT_VERSION))});
}

}  // namespace

Result<std::int64_t> current_version(const Connection& conn) {
    auto tables = read_int(conn,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                           "'crm_settings'");
    if (!tables) return tables;
    if (*tables == 0) return 0;
    auto v = conn.scalar("SELECT value FROM crm_settings WHERE key = 'schema_version'");
    if (!v) return std::unexpected(v.error());
    if (!*v || !std::holds_alternative<std::string>(**v)) return 0;
    return parse_version(std::get<std::string>(**v));
}

Result<void> backup_before_migration(const std::filesystem::path& db) {
    std::error_code ec;
    (void)std::filesystem::status(db, ec);
    if (ec) return {};  // a new database needs no copy
    std::int64_t v = 0;
    {
        auto conn = store::open_file(db);
        if (!conn) return std::unexpected(conn.error());
        auto read = current_version(*conn);
        if (!read) return std::unexpected(read.error());
        v = *read;
    }
    if (v == 0 || v >= schema::CURRENT_VERSION) return {};
    return store::copy_database(
        db, store::copy_path(db, "db.bak-crm-", v),
        "migrazione CRM: la copia di sicurezza {} esiste gia', la tengo e proseguo");
}

namespace {

// The steps after `from` and the judgement of the stored values, in one transaction: a run
// stopped anywhere leaves the database as it was, or migrated and judged.
Result<void> apply_and_judge(const Connection& conn, std::int64_t from,
                             const stored::Progress& progress) {
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return b;
    auto r = run_steps(conn, from);
    if (r) {
        auto judged = stored::judge_at_opening(conn, progress);
        if (!judged) r = std::unexpected(std::move(judged.error()));
    }
    if (r) r = conn.exec("COMMIT");
    if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return r;
}

}  // namespace

Result<void> migrate_telling(const Connection& conn, const stored::Progress& progress) {
    if (auto r = conn.exec(schema::CREATE_SETTINGS); !r) return r;
    auto v = current_version(conn);
    if (!v) return std::unexpected(v.error());
    if (*v > schema::CURRENT_VERSION)
        return std::unexpected(StoreError::schema_too_new(*v, schema::CURRENT_VERSION));
    if (*v == schema::CURRENT_VERSION) {
        auto judged = stored::judge_at_opening(conn, progress);
        if (!judged) return std::unexpected(std::move(judged.error()));
        return {};
    }
    auto fk = read_int(conn, "PRAGMA foreign_keys");
    if (!fk) return std::unexpected(fk.error());
    bool rebuilds = false;
    for (int step = static_cast<int>(*v) + 1; step <= schema::CURRENT_VERSION; ++step)
        rebuilds = rebuilds || !schema::rebuilt_tables(step).empty();
    if (!rebuilds) return apply_and_judge(conn, *v, progress);
    // The run rebuilds a table: dropping the old one must not touch the rows that point at it.
    // SQLite ignores this switch inside a transaction, so it is set around the run's.
    if (auto off = conn.exec("PRAGMA foreign_keys = OFF"); !off) return off;
    auto result = apply_and_judge(conn, *v, progress);
    if (auto back = conn.exec(*fk ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        !back)
        return back;
    return result;
}

Result<void> migrate(const Connection& conn) {
    return migrate_telling(conn, {});
}

Result<void> apply(const Connection& conn, std::int64_t from) {
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return b;
    auto r = run_steps(conn, from);
    if (r) r = conn.exec("COMMIT");
    if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return r;
}

Result<void> rebuild_keeping_counters(const Connection& conn,
                                      std::span<const std::string_view> tables,
                                      std::string_view batch, int step) {
    std::vector<std::optional<Value>> seqs;
    for (const std::string_view table : tables) {
        auto seq = conn.scalar("SELECT seq FROM sqlite_sequence WHERE name = ?1",
                               {store::sql::text(std::string(table))});
        if (!seq) return std::unexpected(seq.error());
        seqs.push_back(std::move(*seq));
    }
    if (auto r = conn.exec(batch); !r) return r;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (!seqs[i]) continue;
        const Value& s = *seqs[i];
        const Value name = store::sql::text(std::string(tables[i]));
        if (auto u = conn.run("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = ?2",
                              {s, name});
            !u)
            return u;
        if (conn.changes() == 0) {
            if (auto r =
                    conn.run("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", {name, s});
                !r)
                return r;
        }
    }
    auto broken = read_int(conn, "SELECT count(*) FROM pragma_foreign_key_check");
    if (!broken) return std::unexpected(broken.error());
    if (*broken > 0)
        return std::unexpected(StoreError::corrupt(
            fmt::format("{} riferimenti rotti dopo la migrazione CRM {}", *broken, step)));
    return {};
}

store::OpenHooks open_hooks(stored::Progress progress) {
    return store::OpenHooks{
        .backup_before_migration = &backup_before_migration,
        .migrate = [progress = std::move(progress)](
                       const Connection& conn) { return migrate_telling(conn, progress); },
    };
}

}  // namespace crm::migrations

namespace crm {

store::sql::Result<store::Store> open_database(const std::filesystem::path& path,
                                               stored::Progress progress) {
    return store::Store::open(path, migrations::open_hooks(std::move(progress)));
}

}  // namespace crm
