#pragma once
// The fixed catalogue of the document store: eight stores, each one SQLite table holding JSON
// documents, with its key and the document properties copied into index columns. The catalogue is
// compiled in; the SQL texts are built from it on demand.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sqlite.hpp"

namespace store::schema {

// How a document gets its key: read from a property of the document, or assigned by the database
// on `add` (and then written into the document).
enum class KeyKind { KeyPath, AutoIncrement };

// (SQL column, document property)
using Column = std::pair<std::string_view, std::string_view>;

struct IndexDef {
    std::string_view name;
    std::span<const Column> columns;  // in query order
};

struct StoreDef {
    std::string_view name;  // also the table name; matched exactly
    KeyKind key_kind;
    std::string_view key_path;
    std::span<const IndexDef> indexes;

    // "key" (KeyPath) or "id" (AutoIncrement).
    std::string_view key_column() const {
        return key_kind == KeyKind::AutoIncrement ? "id" : "key";
    }
    // The index columns of all indexes, in index order then pair order, first pair per column.
    std::vector<Column> index_columns() const;
    // CREATE TABLE IF NOT EXISTS "{name}" (key column, index columns, doc TEXT NOT NULL)
    std::string create_table_sql() const;
    // One CREATE INDEX IF NOT EXISTS "{name}_{index}" ON "{name}" (columns) per index.
    std::vector<std::string> create_index_sql() const;
    // The index with that name, or nullptr.
    const IndexDef* index(std::string_view index_name) const;
};

// All eight stores, in creation order.
std::span<const StoreDef> stores();

// The store with exactly that name, or nullptr.
const StoreDef* store_def(std::string_view name);

// Free-function forms of the StoreDef members.
inline std::vector<Column> index_columns(const StoreDef& def) {
    return def.index_columns();
}
inline std::string create_table_sql(const StoreDef& def) {
    return def.create_table_sql();
}
inline std::vector<std::string> create_index_sql(const StoreDef& def) {
    return def.create_index_sql();
}

// The value of an index column fed by `property` for `doc`: TEXT for a string (unchanged), a
// number (its JSON text) or a boolean ("true"/"false"); NULL for null, arrays, objects, a missing
// member, or a document that is not an object.
sql::Value prop_as_sql(const nlohmann::json& doc, std::string_view property);

// The stored text of a document: compact JSON, object members in ascending byte order, integers in
// plain decimal, other numbers in the shortest text that reads back to the same double.
std::string doc_text(const nlohmann::json& doc);
// Appends the same text to `out`.
void append_doc_text(std::string& out, const nlohmann::json& doc);

}  // namespace store::schema
