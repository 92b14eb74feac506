/*
 * Brings every stored value to the form a restore would give it, clears what has no meaning in the
 * program's own columns, and names what it must leave alone. The entry point compares a version
 * mark in the settings and, unless they match, opens or joins a transaction and walks the tables
 * in name order. Each table is read in pieces by rowid, and its changes are collected while
 * reading and written once the reading statement is reset. The counts and the names gathered on
 * the way end in the settings, beside the mark. A later reader takes those names back and drops
 * the ones that no longer hold.
 */
#include "crm/opening_judge.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/judgement.hpp"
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

// The columns the opening reads: every one a restore receives or the program reads, but the row's
// key, the list copies SQLite writes and the stored replies of workstation calls.
bool judged_kind(Kind k) {
    return k != Kind::key && k != Kind::copy && k != Kind::reply;
}

// A judged table: its name and the columns the judge reads.
struct Table {
    std::string_view name;
    // Borrowed pointers into the list that columns() hands out. A position in this vector is the
    // column number used by Change, by the prepared writes and by the row judge, so the order must
    // not change during a walk.
    std::vector<const Column*> columns;
};

// The tables in byte order of their names, as the export walks them: what the opening names comes
// in the order the export's warning names it. The settings are judged apart (`settings`).
std::vector<Table> judged_tables() {
    std::vector<std::string_view> names(schema::TABLES.begin(), schema::TABLES.end());
    std::ranges::sort(names);
    std::vector<Table> out;
    for (const std::string_view t : names) {
        Table table{t, {}};
        // The settings table gets no columns but is still listed, so that run() meets it at its
        // place in the order. Another table with no judged column is dropped and never read.
        if (t != "crm_settings")
            for (const auto& c : columns())
                if (c.table == t && judged_kind(c.kind)) table.columns.push_back(&c);
        if (t == "crm_settings" || !table.columns.empty()) out.push_back(std::move(table));
    }
    return out;
}

struct Change {
    std::int64_t rowid;
    // The row's place in rowid order, counted from 1, which is what a name shows. With rowids 3, 7
    // and 9, rowid 7 is row 2.
    std::int64_t row;
    std::size_t column;
    // The value as it was read, needed when the schema refuses the write and the value has to be
    // named.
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
            // The highest rowid stands in for the number of rows without counting them. Gaps make
            // it too high: rowids 1, 2 and 5000 give 5000 for three rows, so the fraction can stay
            // well below 1 until the caller tells the final 1.
            auto n = conn_.scalar(fmt::format("SELECT max(rowid) FROM {}", t.name));
            if (!n) return std::unexpected(n.error());
            // max() over an empty table is NULL, which holds no integer, so such a table adds
            // nothing to the total.
            const auto* i = *n ? std::get_if<std::int64_t>(&**n) : nullptr;
            if (i && *i > 0) total_ += static_cast<std::size_t>(*i);
        }
        tell();
        for (const auto& t : tables)
            if (auto r = t.name == "crm_settings" ? settings() : table(t); !r) return r;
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
        // Whatever the callback throws is dropped here, so a failing display does not stop the
        // judgement halfway through a table.
        try {
            progress_(f, "valori");
        } catch (...) {
        }
    }

    void name(nlohmann::json f) {
        // The count goes on past the limit of the list: 1500 refusals leave 1000 names and a count
        // of 1500.
        ++named_count;
        if (named.size() < MAX_NAMED) named.push_back(std::move(f));
    }

    // A database failure, kept apart from what the judgement names.
    static SResult<void> failed(const CrmError& e) {
        return std::unexpected(StoreError::io(e.message));
    }

    // The settings: a text another program stored as a BLOB is stored as that text (every
    // settings text has a meaning); a text longer than a restore takes, and more rows than it
    // takes, are named.
    SResult<void> settings() {
        // The rowids are gathered first and the SELECT ends with its block, so the updates below
        // do not change a table that is still being walked.
        std::vector<std::int64_t> blobs;
        {
            auto st = conn_.prepare(
                "SELECT rowid FROM crm_settings WHERE typeof(key) = 'blob' OR "
                "typeof(value) = 'blob'");
            if (!st) return std::unexpected(st.error());
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                blobs.push_back(std::get<std::int64_t>(st->get_value(0)));
            }
        }
        for (const auto id : blobs) {
            auto r = conn_.run(
                "UPDATE crm_settings SET key = CAST(key AS TEXT), value = CAST(value AS TEXT) "
                "WHERE rowid = ?1",
                {Value(id)});
            // One row counts once, even when both its key and its value were BLOBs. A row whose
            // update breaks a constraint, for example a key that as text equals another row's key,
            // stays as it is and the loop goes on; another failure ends the judgement.
            if (r)
                ++judged.rewritten;
            else if (r.error().kind != StoreError::Kind::Constraint)
                return r;
        }
        if (auto r = judgement::settings(conn_,
                                         [&](CrmError e) {
                                             ++judged.kept;
                                             name(std::move(e.dati));
                                         });
            !r)
            return failed(r.error());
        return {};
    }

    // Writes `ch`; a change the schema refuses (a unique index the judgement did not foresee, a
    // check) keeps the value, named with the schema's refusal.
    SResult<void> apply(const Table& t, const Change& ch,
                        std::vector<std::optional<Statement>>& writes) {
        const Column& c = *t.columns[ch.column];
        // One UPDATE per column, prepared at its first change and used again for the rest of the
        // table, across pieces too.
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
            return {};
        }
        // Only a constraint refusal is survivable: SQLite undoes that one UPDATE and leaves the
        // transaction open. Other errors go up and end the whole run.
        if (r.error().kind != StoreError::Kind::Constraint) return std::unexpected(r.error());
        ++judged.kept;
        // The message belongs to the connection's latest failure, so it is taken before another
        // statement runs there.
        CrmError e = judgement::constraint("dello schema", t.name, static_cast<std::size_t>(ch.row),
                                           sqlite3_errmsg(conn_.handle()));
        e.dati["id"] = ch.rowid;
        e.dati["colonna"] = c.name;
        // The old value is shown, since that is what the row still holds after the refusal.
        e.dati["valore"] = value_text(judgement::received(c, ch.before).value);
        name(std::move(e.dati));
        return {};
    }

    SResult<void> table(const Table& t) {
        std::string cols;
        for (const Column* c : t.columns) cols += fmt::format(", \"{}\"", c->name);
        // Each piece restarts after the last rowid seen instead of using an offset, so a piece
        // costs the same wherever it begins. The rowid comes first in the result and the judged
        // columns follow in the order of t.columns.
        auto read = conn_.prepare(
            fmt::format("SELECT rowid{} FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT {}", cols,
                        t.name, PIECE));
        if (!read) return std::unexpected(read.error());
        // Judges what one column alone cannot show. It is given each row through row(), and end()
        // returns the rowids whose waiting changes must not be written.
        judgement::Table rows(conn_, t.name, t.columns);
        rows.name = [&](CrmError e) {
            ++judged.kept;
            name(std::move(e.dati));
        };
        std::vector<std::optional<Statement>> writes(t.columns.size());
        // Starting from the lowest integer lets negative rowids be read as well.
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        std::int64_t row = 0;
        std::vector<Change> changes;
        // Changes of values in a unique index wait for the table's end: a row the index would
        // refuse once in the program's form keeps its value.
        std::vector<Change> waiting;
        // Both vectors are reused from row to row, so every column must be set again each time or
        // the row judge would see the previous row's value.
        std::vector<Value> stored(t.columns.size());
        std::vector<std::optional<Value>> restored(t.columns.size());
        // Free texts the table's check does not read are only measured, never copied.
        std::vector<bool> measured(t.columns.size());
        for (std::size_t k = 0; k < t.columns.size(); ++k)
            measured[k] = judgement::free_text(*t.columns[k]) && !rows.reads(k);
        for (;;) {
            const Value from[] = {Value(after)};
            if (auto b = read->bind_all(from); !b) return std::unexpected(b.error());
            std::size_t rows_read = 0;
            changes.clear();
            for (;;) {
                auto more = read->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                ++rows_read;
                ++row;
                after = std::get<std::int64_t>(read->get_value(0));
                for (std::size_t k = 0; k < t.columns.size(); ++k) {
                    const Column& c = *t.columns[k];
                    // Result column 0 is the rowid, so judged column k is at k + 1.
                    const int col = static_cast<int>(k) + 1;
                    // A UTF-8 text has at least as many bytes as characters, so one within the
                    // limit in bytes needs no closer look. The row judge gets nulls in its place,
                    // which is harmless because it does not read this column. A longer text, or a
                    // value of another type, goes through the full judgement.
                    if (measured[k] && sqlite3_column_type(read->handle(), col) == SQLITE_TEXT &&
                        static_cast<std::size_t>(sqlite3_column_bytes(read->handle(), col)) <=
                            judgement::MAX_TEXT) {
                        stored[k] = Value(std::monostate{});
                        restored[k] = Value(std::monostate{});
                        continue;
                    }
                    stored[k] = read->get_value(col);
                    const Value& v = stored[k];
                    const auto r = judgement::received(c, v);
                    const auto j = judgement::judge(c, r);
                    restored[k] = j.restored;
                    std::optional<Change> ch;
                    // A value with a meaning is written only if its form differs from what is
                    // stored. One without a meaning is replaced in a column the program writes,
                    // and elsewhere it is kept and named.
                    if (j.meaning) {
                        if (*j.meaning != v) ch = Change{after, row, k, v, *j.meaning, false};
                    } else if (c.writer == Writer::program) {
                        ch = Change{after, row, k, v, missing(c), true};
                    } else {
                        ++judged.kept;
                        name(judgement::refusal(c, r, static_cast<std::size_t>(row), after).dati);
                    }
                    if (ch) (rows.in_unique_index(k) ? waiting : changes).push_back(std::move(*ch));
                }
                // Called for every row, changed or not, with the values as stored and as a restore
                // would hold them, since the rules across rows need both.
                rows.row(after, static_cast<std::size_t>(row), stored, restored);
            }
            // Ends the walk before the table is written. The next piece binds a new starting rowid
            // to the same statement.
            if (auto r = read->reset(); !r) return std::unexpected(r.error());
            for (const auto& ch : changes)
                if (auto r = apply(t, ch, writes); !r) return r;
            done_ += rows_read;
            tell();
            // A short piece is the last one: 5000 rows are read as 2048, 2048 and 904. Exactly
            // 2048 rows take a second, empty reading.
            if (rows_read < static_cast<std::size_t>(PIECE)) break;
        }
        // Asked only after the last row, because whether two rows collide in a unique index can
        // depend on rows read much later.
        auto blocked = rows.end();
        if (!blocked) return failed(blocked.error());
        for (const auto& ch : waiting) {
            // A blocked row loses all its waiting changes. Its changes in columns outside a unique
            // index were already written with their piece.
            if (std::ranges::find(*blocked, ch.rowid) != blocked->end()) continue;
            if (auto r = apply(t, ch, writes); !r) return r;
        }
        return {};
    }

    // Both are references, so the connection and the callback must outlive the object.
    const Connection& conn_;
    const Progress& progress_;
    std::size_t total_ = 0, done_ = 0;
};

// Keeps a missing key apart from one whose value is not text: the first gives no value, the second
// an empty string. A mark of the wrong type therefore never equals the version and leads to a new
// judgement.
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
        // Equality, not order: a mark with a higher number than this judge's also starts a full
        // run. On a match no transaction is opened and `ran` stays false.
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
    // From here each step runs only if the one before succeeded, and `r` carries the first failure
    // down to the rollback.
    if (r) {
        // The list is replaced or deleted on each run, so names from an earlier judgement do not
        // linger. Stored values may hold bytes that are not valid UTF-8, on which dump() would
        // throw by default; here they are replaced.
        if (j.named_count > 0)
            r = put(conn, UNREAD_KEY,
                    nlohmann::json{{"n", j.named_count}, {"valori", std::move(j.named)}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace));
        else
            r = conn.run("DELETE FROM crm_settings WHERE key = ?1",
                         {store::sql::text(std::string(UNREAD_KEY))});
    }
    // The mark goes in last and within the same transaction, so it cannot stand beside a judgement
    // that was only partly written.
    if (r) r = put(conn, JUDGED_KEY, version);
    if (r && own) r = conn.exec("COMMIT");
    if (!r) {
        // SQLite may already have rolled back by itself after some errors, hence the check. A
        // transaction opened by the caller is left for the caller to roll back.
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
    // Parsed without exceptions; a text that is not a JSON object reads as nothing named.
    const auto kept = nlohmann::json::parse(**text, nullptr, false);
    if (kept.is_discarded() || !kept.is_object()) return out;
    // Starts from the full count and loses one for each name that no longer holds. With 1500
    // counted, 1000 listed and 10 corrected since, 990 are returned with n at 1490; those past the
    // list are not judged again.
    std::int64_t n = kept.value("n", std::int64_t{0});
    const auto values = kept.find("valori");
    if (values == kept.end() || !values->is_array()) return out;
    for (const auto& f : *values) {
        if (!f.is_object()) {
            --n;
            continue;
        }
        auto still = judgement::still(conn, f);
        if (!still) return std::unexpected(std::move(still.error()));
        if (!*still) {
            --n;
            continue;
        }
        nlohmann::json g = f;
        // A value named in its column: as it stands now, and its row's place by id.
        const Column* c =
            column(f.value("tabella", std::string()), f.value("colonna", std::string()));
        const auto id = f.find("id");
        const std::string motivo = f.value("motivo", std::string());
        // Only a name that points to a known column and a row id can be refreshed. References and
        // settings are returned with the fields they were named with.
        if (c && id != f.end() && id->is_number_integer() && motivo != "riferimento" &&
            c->table != "crm_settings") {
            // Table and column names come from the column list and not from the stored JSON, and
            // the id is bound. The inner count gives the row's place today, by the same rule as
            // the walk, so it shifts when earlier rows are deleted.
            auto st = query::prepare(
                conn,
                fmt::format("SELECT \"{0}\", (SELECT count(*) FROM {1} WHERE rowid <= ?1) FROM "
                            "{1} WHERE rowid = ?1",
                            c->name, c->table),
                {Value(id->get<std::int64_t>())});
            if (!st) return std::unexpected(std::move(st.error()));
            auto row = query::step(*st);
            if (!row) return std::unexpected(std::move(row.error()));
            if (*row) {
                // For an overlong text the value is left as it was named and only the row's place
                // is updated.
                if (motivo != "testo-lungo")
                    g["valore"] = value_text(judgement::received(*c, st->get_value(0)).value);
                if (const auto place = st->get_value(1);
                    std::holds_alternative<std::int64_t>(place))
                    g["riga"] = std::get<std::int64_t>(place);
            }
        }
        out["valori"].push_back(std::move(g));
    }
    // A stored count smaller than the list would give a total below what is shown, so the list's
    // size is the floor.
    out["n"] = std::max<std::int64_t>(n, static_cast<std::int64_t>(out["valori"].size()));
    return out;
}

}  // namespace crm::stored
