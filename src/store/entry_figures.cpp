/*
 * Keeps a derived row beside each well-formed record: the figures view of its JSON text, stamped
 * with the version of its form. The text passes through `work_out` and `keep` into the table, one
 * record at a time or in bulk through `fill`, which looks for records with no row of the current
 * version. Triggers on `entries` delete the row whenever its record is written, so figures have to
 * be kept after the record's own write, not before it.
 */
#include "store/entry_figures.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "store/entry_view.hpp"

namespace store::entry_figures {

namespace {

// The table, and the triggers that drop a record's figures at every write of its key: after an
// insert (also one that replaced the row: SQLite runs no delete trigger for a replacement unless
// recursive triggers are on, but the insert's runs), a change (its key before and after) and a
// deletion.
constexpr std::string_view CREATE = R"(
CREATE TABLE IF NOT EXISTS entry_figures (key TEXT PRIMARY KEY, version INTEGER NOT NULL,
                                          entry TEXT NOT NULL, samples TEXT NOT NULL);
CREATE TRIGGER IF NOT EXISTS entry_figures_inserted AFTER INSERT ON entries
BEGIN DELETE FROM entry_figures WHERE key = new.key; END;
CREATE TRIGGER IF NOT EXISTS entry_figures_updated AFTER UPDATE ON entries
BEGIN DELETE FROM entry_figures WHERE key IN (old.key, new.key); END;
CREATE TRIGGER IF NOT EXISTS entry_figures_deleted AFTER DELETE ON entries
BEGIN DELETE FROM entry_figures WHERE key = old.key; END;
)";

}  // namespace

sql::Result<void> create(const sql::Connection& conn) {
    return conn.exec(CREATE);
}

std::optional<std::pair<std::string, std::string>> work_out(std::string_view doc) {
    std::pair<std::string, std::string> f;
    if (!entry_view::append(doc, entry_view::View::figures, f.first, f.second)) return std::nullopt;
    return f;
}

sql::Result<void> keep(const sql::Connection& conn, const sql::Value& key, std::string entry,
                       std::string samples) {
    // `key` is the table's primary key, so REPLACE also makes way for a row of another version.
    auto r = conn.run(
        "INSERT OR REPLACE INTO entry_figures (key, version, entry, samples) VALUES "
        "(?1, ?2, ?3, ?4)",
        {key, sql::Value(VERSION), sql::Value(std::move(entry)), sql::Value(std::move(samples))});
    if (!r) return std::unexpected(r.error());
    return {};
}

sql::Result<bool> keep(const sql::Connection& conn, const sql::Value& key, std::string_view doc) {
    auto f = work_out(doc);
    // A malformed record is an answer, not an error: nothing is written, and a row already under
    // the key stays.
    if (!f) return false;
    if (auto r = keep(conn, key, std::move(f->first), std::move(f->second)); !r)
        return std::unexpected(r.error());
    return true;
}

sql::Result<std::size_t> fill(const sql::Connection& conn, const Progress& progress) {
    return sql::transazione(conn, [&](const sql::Connection& c) -> sql::Result<std::size_t> {
        // The rows without figures first (the key's own index answers), then each record by its
        // row.
        std::vector<std::pair<std::int64_t, std::string>> missing;
        {
            // The whole list is read before the first `keep`, so this query never walks
            // entry_figures while it is being changed. A row of another version counts as missing
            // too.
            auto st = c.prepare(
                "SELECT e.rowid, e.key FROM entries AS e WHERE NOT EXISTS "
                "(SELECT 1 FROM entry_figures AS f WHERE f.key = e.key AND f.version = ?1)");
            if (!st) return std::unexpected(st.error());
            if (auto b = st->bind(1, sql::Value(VERSION)); !b) return std::unexpected(b.error());
            for (;;) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto id = st->get_int(0);
                auto key = st->get_text(1);
                if (!id) return std::unexpected(id.error());
                if (!key) return std::unexpected(key.error());
                missing.emplace_back(*id, std::move(*key));
            }
        }
        auto doc = c.prepare("SELECT doc FROM entries WHERE rowid = ?1");
        if (!doc) return std::unexpected(doc.error());
        std::size_t kept = 0, done = 0;
        const auto tell = [&] {
            if (progress && !missing.empty())
                progress(static_cast<double>(done) / static_cast<double>(missing.size()), "cifre");
        };
        for (const auto& [id, key] : missing) {
            // Tested before the count goes up, so progress starts at 0: with 130 records it is
            // told at 0, 64 and 128, then after the loop at 130, which gives 1.0.
            if (done % 64 == 0) tell();
            ++done;
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            if (auto r = doc->reset(); !r) return std::unexpected(r.error());
            if (auto b = doc->bind(1, sql::Value(id)); !b) return std::unexpected(b.error());
            auto row = doc->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) continue;
            auto text = doc->text_view(0);
            if (!text) return std::unexpected(text.error());
            // The text belongs to the statement's current row, so it has to be used up before the
            // next reset.
            auto r = keep(c, sql::Value(key), *text);
            if (!r) return std::unexpected(r.error());
            // A malformed record adds nothing and still has no current row, so the next `fill`
            // tries it again.
            kept += *r ? 1 : 0;
        }
        tell();
        return kept;
    });
}

}  // namespace store::entry_figures
