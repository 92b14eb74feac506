#include "crm/opening_judge.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/schema.hpp"
#include "crm/stored.hpp"
#include "util/utf8.hpp"

namespace crm::stored {

namespace {

using store::StoreError;
using store::sql::Connection;
using store::sql::Statement;

template <class T>
using SResult = store::sql::Result<T>;

// Rows read, judged and written back at a time: the changes of a piece are written once its rows
// are read, so no statement writes a table another one is walking. Progress is told after each.
constexpr std::int64_t PIECE = 2048;

bool judged_kind(Kind k) {
    switch (k) {
        case Kind::key:
        case Kind::reference:
        case Kind::text:
        case Kind::setting:
        case Kind::copy:
        case Kind::reply:
            return false;
        default:
            return true;
    }
}

// A judged table: its name and the columns the judge reads.
struct Table {
    std::string_view name;
    std::vector<const Column*> columns;
};

// The tables in byte order of their names, as the export walks them: what the opening names comes
// in the order the export's warning names it.
std::vector<Table> judged_tables() {
    std::vector<std::string_view> names(schema::TABLES.begin(), schema::TABLES.end());
    std::ranges::sort(names);
    std::vector<Table> out;
    for (const std::string_view t : names) {
        Table table{t, {}};
        for (const auto& c : columns())
            if (c.table == t && judged_kind(c.kind)) table.columns.push_back(&c);
        if (!table.columns.empty()) out.push_back(std::move(table));
    }
    return out;
}

// The fields that name a kept value, as a restore's refusal names it.
nlohmann::json fields_of(const Column& c, std::int64_t row, std::int64_t id, const Value& v) {
    nlohmann::json f = refusal_fields(c, refusal_of(c, v), v);
    f["riga"] = row;
    f["id"] = id;
    return f;
}

// A rewrite a unique index refused: the value stays, named as a restore names the row.
nlohmann::json clash_of(const Column& c, std::int64_t row, std::int64_t id, const Value& v,
                        std::string_view detail) {
    return nlohmann::json{{"motivo", "vincolo"},
                          {"vincolo", "unique"},
                          {"tabella", c.table},
                          {"colonna", c.name},
                          {"riga", row},
                          {"id", id},
                          {"valore", value_text(v)},
                          {"dettaglio", util::citazione(detail)}};
}

struct Change {
    std::int64_t rowid;
    std::int64_t row;
    std::size_t column;
    Value before;
    Value after;
    bool cleared;  // a program's value with no meaning; else one rewritten in its form
};

class Judgement {
  public:
    Judgement(const Connection& conn, const Progress& progress)
        : conn_(conn), progress_(progress) {}

    SResult<void> run() {
        const auto tables = judged_tables();
        for (const auto& t : tables) {
            auto n = conn_.scalar(fmt::format("SELECT max(rowid) FROM {}", t.name));
            if (!n) return std::unexpected(n.error());
            const auto* i = *n ? std::get_if<std::int64_t>(&**n) : nullptr;
            if (i && *i > 0) total_ += static_cast<std::size_t>(*i);
        }
        tell();
        for (const auto& t : tables)
            if (auto r = table(t); !r) return r;
        return {};
    }

    Judged judged;
    std::int64_t named_count = 0;
    nlohmann::json named = nlohmann::json::array();

  private:
    void tell() {
        if (!progress_) return;
        const double f =
            total_ == 0 ? 1.0
                        : std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
        try {
            progress_(f, "valori");
        } catch (...) {
        }
    }

    void name(nlohmann::json f) {
        ++named_count;
        if (named.size() < MAX_NAMED) named.push_back(std::move(f));
    }

    SResult<void> table(const Table& t) {
        std::string cols;
        for (const Column* c : t.columns) cols += fmt::format(", \"{}\"", c->name);
        auto read = conn_.prepare(
            fmt::format("SELECT rowid{} FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT {}", cols,
                        t.name, PIECE));
        if (!read) return std::unexpected(read.error());
        std::vector<std::optional<Statement>> writes(t.columns.size());
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        std::int64_t row = 0;
        std::vector<Change> changes;
        for (;;) {
            const Value from[] = {Value(after)};
            if (auto b = read->bind_all(from); !b) return std::unexpected(b.error());
            std::size_t rows = 0;
            changes.clear();
            for (;;) {
                auto more = read->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                ++rows;
                ++row;
                const Value rid = read->get_value(0);
                after = std::get<std::int64_t>(rid);
                for (std::size_t k = 0; k < t.columns.size(); ++k) {
                    const Column& c = *t.columns[k];
                    Value v = read->get_value(static_cast<int>(k) + 1);
                    const auto meaning = judge(c, v);
                    if (meaning) {
                        if (*meaning != v) changes.push_back({after, row, k, v, *meaning, false});
                    } else if (c.writer == Writer::program) {
                        changes.push_back({after, row, k, v, missing(c), true});
                    } else {
                        ++judged.kept;
                        name(fields_of(c, row, after, v));
                    }
                }
            }
            if (auto r = read->reset(); !r) return std::unexpected(r.error());
            for (auto& ch : changes) {
                const Column& c = *t.columns[ch.column];
                auto& w = writes[ch.column];
                if (!w) {
                    auto st = conn_.prepare(
                        fmt::format("UPDATE {} SET \"{}\" = ?1 WHERE rowid = ?2", t.name, c.name));
                    if (!st) return std::unexpected(st.error());
                    w.emplace(std::move(*st));
                }
                const Value params[] = {ch.after, Value(ch.rowid)};
                if (auto b = w->bind_all(params); !b) return std::unexpected(b.error());
                auto r = w->run();
                (void)w->reset();
                if (r) {
                    ++(ch.cleared ? judged.cleared : judged.rewritten);
                    continue;
                }
                if (r.error().kind != StoreError::Kind::Constraint)
                    return std::unexpected(r.error());
                // Another row holds the program's form already (a unique index): the value stays,
                // read by its meaning, and is named.
                ++judged.kept;
                name(clash_of(c, ch.row, ch.rowid, ch.before, sqlite3_errmsg(conn_.handle())));
            }
            done_ += rows;
            tell();
            if (rows < static_cast<std::size_t>(PIECE)) break;
        }
        return {};
    }

    const Connection& conn_;
    const Progress& progress_;
    std::size_t total_ = 0, done_ = 0;
};

SResult<std::optional<std::string>> setting(const Connection& conn, std::string_view key) {
    auto v = conn.scalar("SELECT value FROM crm_settings WHERE key = ?1",
                         {store::sql::text(std::string(key))});
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::string>();
    if (const auto* t = std::get_if<std::string>(&**v)) return std::optional(*t);
    return std::optional<std::string>(std::string());
}

SResult<void> put(const Connection& conn, std::string_view key, std::string value) {
    return conn.run(
        "INSERT INTO crm_settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {store::sql::text(std::string(key)), store::sql::text(std::move(value))});
}

}  // namespace

bool judge_key(std::string_view key) {
    return key == JUDGED_KEY || key == UNREAD_KEY;
}

store::sql::Result<Judged> judge_at_opening(const Connection& conn, const Progress& progress) {
    const std::string version = std::to_string(JUDGE_VERSION);
    {
        auto mark = setting(conn, JUDGED_KEY);
        if (!mark) return std::unexpected(mark.error());
        if (*mark == version) {
            if (progress) progress(1.0, "valori");
            return Judged{};
        }
    }
    // Within the migration's transaction when one runs (its caller commits), else in its own.
    const bool own = !conn.in_transaction();
    if (own)
        if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    Judgement j(conn, progress);
    auto r = j.run();
    if (r) {
        if (j.named_count > 0)
            r = put(conn, UNREAD_KEY,
                    nlohmann::json{{"n", j.named_count}, {"valori", std::move(j.named)}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace));
        else
            r = conn.run("DELETE FROM crm_settings WHERE key = ?1",
                         {store::sql::text(std::string(UNREAD_KEY))});
    }
    if (r) r = put(conn, JUDGED_KEY, version);
    if (r && own) r = conn.exec("COMMIT");
    if (!r) {
        if (own && conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return std::unexpected(r.error());
    }
    if (progress) progress(1.0, "valori");
    j.judged.ran = true;
    return j.judged;
}

Result<nlohmann::json> unread_values(const Connection& conn) {
    nlohmann::json out{{"n", 0}, {"valori", nlohmann::json::array()}};
    auto text = query::lift(setting(conn, UNREAD_KEY));
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return out;
    const auto kept = nlohmann::json::parse(**text, nullptr, false);
    if (kept.is_discarded() || !kept.is_object()) return out;
    std::int64_t n = kept.value("n", std::int64_t{0});
    const auto values = kept.find("valori");
    if (values == kept.end() || !values->is_array()) return out;
    for (const auto& f : *values) {
        if (!f.is_object()) continue;
        const Column* c =
            column(f.value("tabella", std::string()), f.value("colonna", std::string()));
        const auto id = f.find("id");
        if (!c || id == f.end() || !id->is_number_integer()) {
            --n;
            continue;
        }
        // The value as it stands now, and its row's place by id.
        auto st = query::prepare(
            conn,
            fmt::format("SELECT \"{0}\", (SELECT count(*) FROM {1} WHERE rowid <= ?1) FROM {1} "
                        "WHERE rowid = ?1",
                        c->name, c->table),
            {Value(id->get<std::int64_t>())});
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = query::step(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        const Value now = *row ? st->get_value(0) : Value();
        // Still there: a value with no meaning, or one a unique index kept from its form.
        const auto meaning = judge(*c, now);
        const bool still =
            *row &&
            (f.value("motivo", std::string()) == "vincolo" ? meaning && *meaning != now : !meaning);
        if (!still) {
            --n;
            continue;
        }
        nlohmann::json g = f;
        g["valore"] = value_text(now);
        if (const auto place = st->get_value(1); std::holds_alternative<std::int64_t>(place))
            g["riga"] = std::get<std::int64_t>(place);
        out["valori"].push_back(std::move(g));
    }
    out["n"] = std::max<std::int64_t>(n, static_cast<std::int64_t>(out["valori"].size()));
    return out;
}

}  // namespace crm::stored
