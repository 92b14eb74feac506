#include "crm/judgement.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "util/json_flusso.hpp"
#include "util/utf8.hpp"

namespace crm::judgement {

namespace {

using Json = nlohmann::json;
using store::sql::Blob;
using store::sql::Statement;

// A number as the export writes it (as the page prints it) and the import reads it back: an
// integer, or, when the import cannot store it, the JSON it refuses.
Received number_back(const Column& c, double d) {
    std::string text;
    util::json_flusso::scrivi_numero(text, d);
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_number_integer() && !j.is_number_unsigned())
        return {stored::as_held(c, Value(j.get<std::int64_t>())), std::nullopt};
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return {stored::as_held(c, Value(static_cast<std::int64_t>(j.get<std::uint64_t>()))),
                std::nullopt};
    if (j.is_null()) return {Value(std::monostate{}), std::nullopt};
    return {Value(d), util::citazione(j.dump(-1, ' ', false, Json::error_handler_t::replace))};
}

std::string_view without_prefix(std::string_view detail) {
    if (auto at = detail.find("failed: "); at != std::string_view::npos)
        detail.remove_prefix(at + 8);
    return detail;
}

}  // namespace

bool free_text(const Column& c) {
    return c.kind == stored::Kind::text || c.kind == stored::Kind::setting ||
           c.kind == stored::Kind::copy || c.kind == stored::Kind::reply;
}

std::string valid_utf8(std::string s) {
    if (util::utf8_valido(s)) return s;
    return util::utf8_lossy(s);
}

Received received(const Column& c, const Value& v) {
    return received(c, Value(v));
}

Received received(const Column& c, Value&& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        // Written exactly up to 2^53, past it as the page prints the nearest double: an integer
        // the import stores unless it passes the signed range.
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (static_cast<double>(*i) >= limit) return number_back(c, static_cast<double>(*i));
        return {stored::as_held(c, v), std::nullopt};
    }
    if (const auto* d = std::get_if<double>(&v)) return number_back(c, *d);
    if (auto* t = std::get_if<std::string>(&v)) {
        // A free text is taken as it is (its bytes stay where no reader cares); a value the judge
        // reads is read as the file carries it.
        if (free_text(c)) return {std::move(v), std::nullopt};
        return {stored::as_held(c, Value(valid_utf8(std::move(*t)))), std::nullopt};
    }
    if (const auto* b = std::get_if<Blob>(&v)) {
        if (free_text(c))
            return {Value(std::string(b->bytes.begin(), b->bytes.end())), std::nullopt};
        return {Value(stored::blob_literal(*b)), std::nullopt};
    }
    return {v, std::nullopt};
}

Judged judge(const Column& c, const Received& r, std::size_t max_text) {
    if (r.json) return {};
    if (const auto* t = std::get_if<std::string>(&r.value); t && t->size() > max_text) return {};
    Judged out;
    out.meaning = stored::judge(c, r.value);
    if (out.meaning)
        out.restored = out.meaning;
    else if (c.writer == stored::Writer::program && c.missing_on_restore)
        out.restored = stored::missing(c);
    return out;
}

CrmError too_long(std::string_view table, std::string_view column, std::size_t row,
                  std::size_t max) {
    // In MiB when it is a number of them, else in bytes.
    const std::string how = max % (std::size_t{1} << 20) == 0 ? fmt::format("{} MiB", max >> 20)
                                                              : migliaia(max) + " byte";
    return CrmError("crm/invalid-input",
                    fmt::format("testo troppo lungo in {}.{} (riga {}): al massimo {}", table,
                                column, row, how),
                    Json{{"motivo", "testo-lungo"},
                         {"tabella", table},
                         {"colonna", column},
                         {"riga", row},
                         {"massimo", max}});
}

CrmError not_storable(std::string_view table, std::string_view column, std::string_view json) {
    return CrmError(
        "crm/invalid-input", fmt::format("valore non ammesso in {}.{}: {}", table, column, json),
        Json{{"motivo", "tipo"}, {"tabella", table}, {"colonna", column}, {"valore", json}});
}

CrmError too_many_settings(std::size_t max) {
    return CrmError(
        "crm/invalid-input",
        fmt::format("troppe impostazioni nel backup CRM: al massimo {} righe", migliaia(max)),
        Json{{"motivo", "impostazioni"}, {"massimo", max}});
}

CrmError constraint(std::string_view kind, std::string_view table, std::size_t row,
                    std::string_view detail) {
    const std::string quoted = util::citazione(without_prefix(detail));
    return CrmError(
        "db/constraint",
        fmt::format("vincolo {} non rispettato in {} (riga {}): {}", kind, table, row, quoted),
        Json{{"motivo", "vincolo"},
             {"vincolo", kind},
             {"tabella", table},
             {"riga", row},
             {"dettaglio", quoted}});
}

CrmError dangling(std::string_view table, std::string_view column, std::string_view id,
                  std::string_view value) {
    return CrmError("crm/invalid-input",
                    fmt::format("riferimento senza destinazione in {}.{} (id {}): {}", table,
                                column, id, value),
                    Json{{"motivo", "riferimento"},
                         {"tabella", table},
                         {"colonna", column},
                         {"id", id},
                         {"valore", value}});
}

CrmError with_row(CrmError e, std::size_t row, std::optional<std::int64_t> id) {
    if (e.dati.is_object()) {
        e.dati["riga"] = row;
        if (id) e.dati["id"] = *id;
    }
    return e;
}

CrmError refusal(const Column& c, const Received& r, std::size_t row,
                 std::optional<std::int64_t> id, std::size_t max_text) {
    if (r.json) return with_row(not_storable(c.table, c.name, *r.json), row, id);
    if (const auto* t = std::get_if<std::string>(&r.value); t && t->size() > max_text)
        return with_row(too_long(c.table, c.name, row, max_text), row, id);
    const auto why = stored::refusal_of(c, r.value);
    Json fields = stored::refusal_fields(c, why, r.value);
    fields["riga"] = row;
    if (id) fields["id"] = *id;
    return CrmError("crm/invalid-input",
                    fmt::format("valore non ammesso in {}.{} (riga {}): {}", c.table, c.name, row,
                                stored::value_text(r.value)),
                    std::move(fields));
}

// ---- Table ----

namespace table_detail {

// A value as a key of a map: its type and its bytes.
std::string key_part(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("r{}", *d);
    if (const auto* t = std::get_if<std::string>(&v)) return "t" + *t;
    if (const auto* b = std::get_if<Blob>(&v))
        return "b" + std::string(b->bytes.begin(), b->bytes.end());
    return "n";
}

struct Unique {
    std::string name;
    std::vector<std::size_t> columns;  // places in the walk's columns
    std::string predicate;             // a partial index's WHERE, or empty
    std::string detail;                // what SQLite names: "t.a, t.b"
};

// A row whose values in a unique index change once in the program's form.
struct Changed {
    std::int64_t id;
    std::size_t place;
    std::size_t column;  // the first of the index's columns that changes
    Value stored;        // its stored value
    std::vector<Value> key;
};

struct Reference {
    std::size_t column;
    std::string parent;
    std::string to;  // the parent's column, empty: its key
    std::optional<std::unordered_set<std::int64_t>> ids;
};

}  // namespace table_detail

using namespace table_detail;

struct Table::State {
    const Connection& conn;
    std::string table;
    std::vector<const Column*> columns;
    std::vector<Unique> uniques;
    std::vector<std::vector<Changed>> changed;  // per unique index
    std::unordered_set<std::int64_t> refused;   // rows a restore refuses by a value
    std::vector<Reference> references;
    std::optional<CrmError> failure;

    State(const Connection& c, std::string_view t) : conn(c), table(t) {}

    std::optional<std::size_t> place_of(std::string_view name) const {
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (columns[k]->name == name) return k;
        return std::nullopt;
    }

    void fail(CrmError e) {
        if (!failure) failure = std::move(e);
    }

    void read_schema() {
        // Unique indexes over plain columns, with their predicate when partial.
        auto list = query::prepare(conn,
                                   "SELECT il.name, il.partial, m.sql FROM pragma_index_list(?1) "
                                   "AS il LEFT JOIN sqlite_master AS m ON m.name = il.name "
                                   "WHERE il.\"unique\" = 1 ORDER BY il.seq DESC",
                                   {Value(table)});
        if (!list) return fail(std::move(list.error()));
        std::vector<std::pair<std::string, std::string>> found;
        auto walked = query::each_row(*list, [&](query::Row& r) {
            std::string predicate;
            if (r.integer(1) != 0) {
                const auto sql = r.opt_text(2).value_or(std::string());
                std::string upper = sql;
                std::ranges::transform(upper, upper.begin(), [](unsigned char ch) {
                    return static_cast<char>(std::toupper(ch));
                });
                if (const auto at = upper.rfind(" WHERE "); at != std::string::npos)
                    predicate = sql.substr(at + 7);
            }
            found.emplace_back(r.text(0), std::move(predicate));
        });
        if (!walked) return fail(std::move(walked.error()));
        for (auto& [name, predicate] : found) {
            auto info = query::prepare(
                conn, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {Value(name)});
            if (!info) return fail(std::move(info.error()));
            Unique u{name, {}, std::move(predicate), {}};
            bool plain = true;
            auto cols = query::each_row(*info, [&](query::Row& r) {
                const auto n = r.opt_text(0);
                const auto k = n ? place_of(*n) : std::nullopt;
                if (!k) {
                    plain = false;
                    return;
                }
                if (!u.detail.empty()) u.detail += ", ";
                u.detail += fmt::format("{}.{}", table, *n);
                u.columns.push_back(*k);
            });
            if (!cols) return fail(std::move(cols.error()));
            if (plain && !u.columns.empty()) uniques.push_back(std::move(u));
        }
        changed.resize(uniques.size());

        auto fks = query::prepare(conn,
                                  "SELECT \"from\", \"table\", coalesce(\"to\", '') FROM "
                                  "pragma_foreign_key_list(?1) WHERE seq = 0 AND id NOT IN "
                                  "(SELECT id FROM pragma_foreign_key_list(?1) WHERE seq > 0)",
                                  {Value(table)});
        if (!fks) return fail(std::move(fks.error()));
        auto refs = query::each_row(*fks, [&](query::Row& r) {
            const auto from = r.text(0);
            if (const auto k = place_of(from)) references.push_back({*k, r.text(1), r.text(2), {}});
        });
        if (!refs) return fail(std::move(refs.error()));
    }

    const std::unordered_set<std::int64_t>& parent_ids(Reference& ref) {
        if (!ref.ids) {
            ref.ids.emplace();
            const std::string col = ref.to.empty() ? std::string("rowid") : "\"" + ref.to + "\"";
            auto st = query::prepare(conn, fmt::format("SELECT {} FROM \"{}\"", col, ref.parent));
            if (!st) {
                fail(std::move(st.error()));
                return *ref.ids;
            }
            auto walked = query::each_row(*st, [&](query::Row&) {
                if (sqlite3_column_type(st->handle(), 0) == SQLITE_INTEGER)
                    ref.ids->insert(sqlite3_column_int64(st->handle(), 0));
            });
            if (!walked) fail(std::move(walked.error()));
        }
        return *ref.ids;
    }

    // Whether the stored row `id` is in the partial index `u`.
    Result<bool> in_index(const Unique& u, std::int64_t id) {
        if (u.predicate.empty()) return true;
        return query::any_row(
            conn, fmt::format("SELECT 1 FROM \"{}\" WHERE rowid = ?1 AND ({})", table, u.predicate),
            {Value(id)});
    }

    Result<std::size_t> place_of_row(std::int64_t id) {
        auto n = query::lift(conn.scalar(
            fmt::format("SELECT count(*) FROM \"{}\" WHERE rowid <= ?1", table), {Value(id)}));
        if (!n) return std::unexpected(std::move(n.error()));
        const auto* k = *n ? std::get_if<std::int64_t>(&**n) : nullptr;
        return k ? static_cast<std::size_t>(*k) : 0;
    }
};

Table::Table(const Connection& conn, std::string_view table, std::span<const Column* const> columns)
    : s_(std::make_unique<State>(conn, table)) {
    s_->columns.assign(columns.begin(), columns.end());
    s_->read_schema();
}

Table::~Table() = default;

bool Table::in_unique_index(std::size_t column) const {
    for (const auto& u : s_->uniques)
        if (std::ranges::find(u.columns, column) != u.columns.end()) return true;
    return false;
}

bool Table::reads(std::size_t column) const {
    if (in_unique_index(column)) return true;
    for (const auto& r : s_->references)
        if (r.column == column) return true;
    return false;
}

void Table::row(std::int64_t id, std::size_t place, std::span<const Value> stored,
                std::span<const std::optional<Value>> after) {
    State& s = *s_;
    bool whole = true;
    for (const auto& a : after) whole = whole && a.has_value();
    if (!whole) s.refused.insert(id);
    for (auto& ref : s.references) {
        const auto* v = std::get_if<std::int64_t>(&stored[ref.column]);
        if (!v || !after[ref.column]) continue;
        const auto& ids = s.parent_ids(ref);
        if (ids.contains(*v)) continue;
        if (name)
            name(dangling(s.table, s.columns[ref.column]->name, std::to_string(id),
                          std::to_string(*v)));
    }
    if (!whole) return;
    for (std::size_t u = 0; u < s.uniques.size(); ++u) {
        const auto& idx = s.uniques[u];
        // Almost every row holds its indexed values in the program's form already: nothing held.
        std::optional<std::size_t> first_changed;
        bool null = false;
        for (const std::size_t k : idx.columns) {
            const Value& a = *after[k];
            null = null || std::holds_alternative<std::monostate>(a);
            if (!first_changed && a != stored[k]) first_changed = k;
        }
        if (null || !first_changed) continue;
        std::vector<Value> key;
        for (const std::size_t k : idx.columns) key.push_back(*after[k]);
        s.changed[u].push_back({id, place, *first_changed, stored[*first_changed], std::move(key)});
    }
}

Result<std::vector<std::int64_t>> Table::end() {
    State& s = *s_;
    if (s.failure) return std::unexpected(*s.failure);
    std::vector<std::int64_t> blocked;
    for (std::size_t u = 0; u < s.uniques.size(); ++u) {
        auto& rows = s.changed[u];
        if (rows.empty()) continue;
        const Unique& idx = s.uniques[u];
        std::unordered_set<std::int64_t> changed_ids;
        for (const auto& r : rows) changed_ids.insert(r.id);
        std::map<std::string, std::vector<const Changed*>> groups;
        for (const auto& r : rows) {
            if (auto in = s.in_index(idx, r.id); !in)
                return std::unexpected(std::move(in.error()));
            else if (!*in)
                continue;
            std::string k;
            for (const auto& v : r.key) k += key_part(v) + '\x1f';
            groups[k].push_back(&r);
        }
        std::string where;
        for (std::size_t i = 0; i < idx.columns.size(); ++i)
            where += fmt::format("{}\"{}\" = ?{}", i ? " AND " : "",
                                 s.columns[idx.columns[i]]->name, i + 1);
        if (!idx.predicate.empty()) where += fmt::format(" AND ({})", idx.predicate);
        const std::string sql =
            fmt::format("SELECT rowid FROM \"{}\" WHERE {} ORDER BY rowid", s.table, where);
        for (const auto& [k, members] : groups) {
            // The rows stored with the key already, whose values stay as they are.
            struct Member {
                std::int64_t id;
                const Changed* changed;
            };
            std::vector<Member> all;
            for (const Changed* c : members) all.push_back({c->id, c});
            auto st = query::prepare(s.conn, sql, std::span<const Value>(members[0]->key));
            if (!st) return std::unexpected(std::move(st.error()));
            bool unchanged = false;
            auto walked = query::each_row(*st, [&](query::Row& r) {
                const auto rid = r.integer(0);
                if (changed_ids.contains(rid) || s.refused.contains(rid)) return;
                unchanged = true;
                all.push_back({rid, nullptr});
            });
            if (!walked) return std::unexpected(std::move(walked.error()));
            if (all.size() < 2) continue;
            std::ranges::sort(all, {}, &Member::id);
            // What stays as stored: every changed row once a row holds the key as stored, else
            // all but the first (the restore keeps the first row it inserts).
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i].changed && (unchanged || i > 0)) blocked.push_back(all[i].id);
            // The rows the restore refuses: all but the first.
            for (std::size_t i = 1; i < all.size(); ++i) {
                const Member& m = all[i];
                std::size_t place = 0;
                std::size_t column = members[0]->column;
                Value value;
                if (m.changed) {
                    place = m.changed->place;
                    column = m.changed->column;
                    value = m.changed->stored;
                } else {
                    auto p = s.place_of_row(m.id);
                    if (!p) return std::unexpected(std::move(p.error()));
                    place = *p;
                    value = members[0]->key[static_cast<std::size_t>(
                        std::ranges::find(idx.columns, column) - idx.columns.begin())];
                }
                CrmError e = constraint("unique", s.table, place, idx.detail);
                e.dati["id"] = m.id;
                e.dati["colonna"] = s.columns[column]->name;
                e.dati["valore"] = stored::value_text(received(*s.columns[column], value).value);
                if (name) name(std::move(e));
            }
        }
        rows.clear();
    }
    if (s.failure) return std::unexpected(*s.failure);
    return blocked;
}

Result<void> settings(const Connection& conn, const std::function<void(CrmError)>& name,
                      std::size_t max_text) {
    auto st = query::prepare(
        conn, fmt::format("SELECT rowid, value FROM crm_settings WHERE {} ORDER BY key",
                          EXPORTED_SETTINGS));
    if (!st) return std::unexpected(std::move(st.error()));
    std::size_t row = 0;
    auto walked = query::each_row(*st, [&](query::Row& r) {
        ++row;
        const auto id = r.integer(0);
        if (static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), 1)) > max_text)
            name(with_row(too_long("crm_settings", "value", row, max_text), row, id));
    });
    if (!walked) return walked;
    if (row > MAX_SETTINGS) name(too_many_settings());
    return {};
}

namespace {

Result<std::optional<Value>> stored_value(const Connection& conn, std::string_view table,
                                          std::string_view column, std::int64_t id) {
    auto v = query::lift(conn.scalar(
        fmt::format("SELECT \"{}\" FROM \"{}\" WHERE rowid = ?1", column, table), {Value(id)}));
    if (!v) return std::unexpected(std::move(v.error()));
    return *v;
}

// The row `id` of the table still meets another row in a unique index over `column`, once the
// values of both are in the program's form.
Result<bool> still_clashes(const Connection& conn, std::string_view table, std::string_view column,
                           std::int64_t id) {
    auto list = query::prepare(conn,
                               "SELECT il.name FROM pragma_index_list(?1) AS il WHERE "
                               "il.\"unique\" = 1 AND EXISTS (SELECT 1 FROM "
                               "pragma_index_info(il.name) AS ii WHERE ii.name = ?2)",
                               {Value(std::string(table)), Value(std::string(column))});
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<std::string> indexes;
    auto walked = query::each_row(*list, [&](query::Row& r) { indexes.push_back(r.text(0)); });
    if (!walked) return std::unexpected(std::move(walked.error()));
    for (const auto& index : indexes) {
        std::vector<const Column*> cols;
        auto info = query::prepare(conn, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno",
                                   {Value(index)});
        if (!info) return std::unexpected(std::move(info.error()));
        bool plain = true;
        auto read = query::each_row(*info, [&](query::Row& r) {
            const auto n = r.opt_text(0);
            const Column* c = n ? stored::column(table, *n) : nullptr;
            plain = plain && c;
            if (c) cols.push_back(c);
        });
        if (!read) return std::unexpected(std::move(read.error()));
        if (!plain || cols.empty()) continue;
        std::string names;
        for (const Column* c : cols) names += fmt::format(", \"{}\"", c->name);
        // The key of a row in the program's form; none when a value has no meaning or is NULL.
        const auto key_of = [&](const Statement& st) -> std::optional<std::vector<Value>> {
            std::vector<Value> key;
            for (std::size_t k = 0; k < cols.size(); ++k) {
                const auto j =
                    judge(*cols[k], received(*cols[k], st.get_value(static_cast<int>(k) + 1)));
                if (!j.restored || std::holds_alternative<std::monostate>(*j.restored))
                    return std::nullopt;
                key.push_back(*j.restored);
            }
            return key;
        };
        auto self = query::prepare(
            conn, fmt::format("SELECT rowid{} FROM \"{}\" WHERE rowid = ?1", names, table),
            {Value(id)});
        if (!self) return std::unexpected(std::move(self.error()));
        auto found = query::step(*self);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return false;
        const auto key = key_of(*self);
        if (!key) continue;
        // The other rows that may hold the key: equal in the columns whose values never change.
        std::string where = "rowid <> ?1";
        std::vector<Value> params{Value(id)};
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (!cols[k]->integer()) continue;
            params.push_back((*key)[k]);
            where += fmt::format(" AND \"{}\" = ?{}", cols[k]->name, params.size());
        }
        auto others = query::prepare(
            conn, fmt::format("SELECT rowid{} FROM \"{}\" WHERE {}", names, table, where), params);
        if (!others) return std::unexpected(std::move(others.error()));
        bool clash = false;
        auto walk = query::each_row(*others, [&](query::Row&) {
            if (!clash && key_of(*others) == key) clash = true;
        });
        if (!walk) return std::unexpected(std::move(walk.error()));
        if (clash) return true;
    }
    return false;
}

}  // namespace

Result<bool> still(const Connection& conn, const nlohmann::json& f) {
    const std::string motivo = f.value("motivo", std::string());
    const std::string table = f.value("tabella", std::string());
    const std::string column = f.value("colonna", std::string());
    if (motivo == "impostazioni") {
        auto n = query::lift(conn.scalar(
            fmt::format("SELECT count(*) FROM crm_settings WHERE {}", EXPORTED_SETTINGS)));
        if (!n) return std::unexpected(std::move(n.error()));
        const auto* k = *n ? std::get_if<std::int64_t>(&**n) : nullptr;
        return k && static_cast<std::size_t>(*k) > MAX_SETTINGS;
    }
    // The row by its id (a reference names it as text).
    std::optional<std::int64_t> id;
    if (const auto i = f.find("id"); i != f.end()) {
        if (i->is_number_integer()) {
            id = i->get<std::int64_t>();
        } else if (i->is_string()) {
            std::int64_t n = 0;
            const auto& t = i->get_ref<const std::string&>();
            if (std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc()) id = n;
        }
    }
    if (!id) return false;
    if (motivo == "riferimento") {
        auto ref = query::prepare(conn,
                                  "SELECT \"table\", coalesce(\"to\", '') FROM "
                                  "pragma_foreign_key_list(?1) WHERE \"from\" = ?2",
                                  {Value(table), Value(column)});
        if (!ref) return std::unexpected(std::move(ref.error()));
        auto found = query::step(*ref);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found || !stored::column(table, column)) return false;
        query::Row r(*ref);
        const std::string parent = r.text(0);
        const std::string to = r.text(1);
        auto v = stored_value(conn, table, column, *id);
        if (!v) return std::unexpected(std::move(v.error()));
        const auto* n = *v ? std::get_if<std::int64_t>(&**v) : nullptr;
        if (!n) return false;
        auto there =
            query::any_row(conn,
                           fmt::format("SELECT 1 FROM \"{}\" WHERE {} = ?1", parent,
                                       to.empty() ? std::string("rowid") : "\"" + to + "\""),
                           {Value(*n)});
        if (!there) return std::unexpected(std::move(there.error()));
        return !*there;
    }
    if (motivo == "vincolo") return still_clashes(conn, table, column, *id);
    const Column* c = stored::column(table, column);
    if (!c) return false;
    auto v = stored_value(conn, table, column, *id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return false;
    return !judge(*c, received(*c, **v)).restored;
}

}  // namespace crm::judgement
