#include "crm/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// The largest rowid of `table` (its rows, ids from 1 and few deleted), 0 when it has none or is
// not there.
double rows_of(const Connection& conn, std::string_view table) {
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    auto v = conn.scalar(fmt::format("SELECT max(rowid) FROM main.{}", quoted));
    if (!v || !*v) return 0;
    const auto* n = std::get_if<std::int64_t>(&**v);
    return n ? static_cast<double>(*n) : 0;
}

// SQLite's steps a run from `from` is expected to take: each rebuilt table's rows copied, and
// after each rebuilding step every reference of the database checked.
double expected_steps(const Connection& conn, std::int64_t from) {
    double rows = 0;
    int checks = 0;
    for (int step = static_cast<int>(std::max<std::int64_t>(from, 0)) + 1;
         step <= schema::CURRENT_VERSION; ++step) {
        const auto tables = schema::rebuilt_tables(step);
        if (tables.empty()) continue;
        ++checks;
        for (const std::string_view t : tables) rows += rows_of(conn, t);
    }
    double references = 0;
    if (checks > 0) {
        auto st = conn.prepare(
            "SELECT m.name, (SELECT count(*) FROM pragma_foreign_key_list(m.name)) FROM "
            "main.sqlite_schema AS m WHERE m.type = 'table'");
        if (st) {
            std::vector<std::pair<std::string, double>> tables;
            while (true) {
                auto row = st->step();
                if (!row || !*row) break;
                auto name = st->get_text(0);
                auto n = st->get_int(1);
                if (name && n && *n > 0) tables.emplace_back(std::move(*name), *n);
            }
            for (const auto& [name, n] : tables) references += n * rows_of(conn, name);
        }
    }
    return std::max(
        1.0, rows * MIGRATION_STEPS_PER_ROW + checks * references * MIGRATION_STEPS_PER_REFERENCE);
}

// Tells `progress` how far a run has come from SQLite's steps against the steps expected.
class MigrationProgress {
  public:
    MigrationProgress(const Connection& conn, double expected, const store::Progress& progress)
        : conn_(conn), expected_(expected), progress_(progress) {
        tell(0);
        sqlite3_progress_handler(conn_.handle(), STEPS, &MigrationProgress::step, this);
    }
    ~MigrationProgress() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }
    MigrationProgress(const MigrationProgress&) = delete;
    MigrationProgress& operator=(const MigrationProgress&) = delete;
    void done() { tell(1); }

  private:
    static constexpr int STEPS = 4096;
    static int step(void* p) {
        auto* self = static_cast<MigrationProgress*>(p);
        self->steps_ += STEPS;
        // Never the end before the run has committed.
        const double f = std::min(0.99, self->steps_ / self->expected_);
        if (f >= self->told_ + 0.005) self->tell(f);
        return 0;
    }
    void tell(double f) {
        told_ = f;
        try {
            progress_(f, "migrazione");
        } catch (...) {
        }
    }
    const Connection& conn_;
    double expected_;
    const store::Progress& progress_;
    double steps_ = 0;
    double told_ = 0;
};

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

Result<void> backup_before_migration(const std::filesystem::path& db,
                                     const store::Progress& progress) {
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
        "migrazione CRM: la copia di sicurezza {} esiste gia', la tengo e proseguo", progress);
}

namespace {

// The steps after `from` and the judgement of the stored values, in one transaction: a run
// stopped anywhere leaves the database as it was, or migrated and judged. `steps_done` is told
// once the steps have run, before the judgement.
Result<void> apply_and_judge(const Connection& conn, std::int64_t from,
                             const store::Progress& progress,
                             const std::function<void()>& steps_done) {
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return b;
    auto r = run_steps(conn, from);
    if (r) {
        if (steps_done) steps_done();
        auto judged = stored::judge_at_opening(conn, progress);
        if (!judged) r = std::unexpected(std::move(judged.error()));
    }
    if (r) r = conn.exec("COMMIT");
    if (!r && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return r;
}

}  // namespace

Result<void> migrate(const Connection& conn, const store::Progress& progress) {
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
    std::optional<MigrationProgress> told;
    if (progress) told.emplace(conn, expected_steps(conn, *v), progress);
    bool rebuilds = false;
    for (int step = static_cast<int>(*v) + 1; step <= schema::CURRENT_VERSION; ++step)
        rebuilds = rebuilds || !schema::rebuilt_tables(step).empty();
    // The migration's share ends with its steps, before the stored values are judged in the same
    // transaction (their own phase).
    const std::function<void()> steps_done = [&told] {
        if (told) {
            told->done();
            told.reset();
        }
    };
    Result<void> result;
    if (!rebuilds) {
        result = apply_and_judge(conn, *v, progress, steps_done);
    } else {
        // The run rebuilds a table: dropping the old one must not touch the rows that point at
        // it. SQLite ignores this switch inside a transaction, so it is set around the run's.
        if (auto off = conn.exec("PRAGMA foreign_keys = OFF"); !off) return off;
        result = apply_and_judge(conn, *v, progress, steps_done);
        if (auto back = conn.exec(*fk ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
            !back)
            return back;
    }
    return result;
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
    // References that lead to no row before the rebuild (another program's, written with the
    // checks off) are the stored values' to name (crm/opening_judge.hpp), not the rebuild's fault:
    // only one the rebuild leaves beyond them fails it.
    auto before = read_int(conn, "SELECT count(*) FROM pragma_foreign_key_check");
    if (!before) return std::unexpected(before.error());
    std::vector<std::optional<Value>> seqs;
    for (const std::string_view table : tables) {
        auto seq = conn.scalar("SELECT seq FROM sqlite_sequence WHERE name = ?1",
                               {store::sql::text(std::string(table))});
        if (!seq) return std::unexpected(seq.error());
        seqs.push_back(std::move(*seq));
    }
    // The rows are copied as they are stored: a value the schema's checks refuse (another program
    // wrote it with the checks off) is judged at the opening with every other, never a reason for
    // the database not to open.
    if (auto r = conn.exec("PRAGMA ignore_check_constraints = ON"); !r) return r;
    auto copied = conn.exec(batch);
    if (auto r = conn.exec("PRAGMA ignore_check_constraints = OFF"); !r) return r;
    if (!copied) return copied;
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
    if (*broken > *before)
        return std::unexpected(StoreError::corrupt(fmt::format(
            "{} riferimenti rotti dopo la migrazione CRM {}", *broken - *before, step)));
    return {};
}

store::OpenHooks open_hooks(store::Progress progress) {
    return store::OpenHooks{
        .backup_before_migration =
            [progress](const std::filesystem::path& db) {
                return backup_before_migration(db, progress);
            },
        .migrate = [progress](const Connection& conn) { return migrate(conn, progress); },
        .progress = progress,
    };
}

}  // namespace crm::migrations

namespace crm {

store::sql::Result<store::Store> open_database(const std::filesystem::path& path,
                                               const store::Progress& progress) {
    return store::Store::open(path, migrations::open_hooks(progress));
}

}  // namespace crm
