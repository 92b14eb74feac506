#pragma once
// Export and import of all gym data as one JSON document:
//   {"tables": {"agenda_exceptions": [...], ..., "crm_settings": [{"key","value"}...], ...},
//    "version": 4}
// Objects keep their members in ascending byte order of the keys. Devices travel without their
// signing secret and request counter; the replies kept for replaying workstation calls and the
// stored schema version never travel.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::backup {

using Json = nlohmann::json;
using store::sql::Connection;

// The version written by the export; the import reads 1 to 4.
inline constexpr std::int64_t EXPORT_VERSION = 4;

struct ExportTable {
    std::string_view name;
    std::span<const std::string_view> columns;
};

// The exported tables with their exported columns, in export and insertion order (the import
// deletes in the reverse order).
std::span<const ExportTable> export_tables();

// The whole export document.
Result<Json> crm_export(const Connection& conn);

// Replaces all gym data with the document's content, inside one transaction (joining the caller's
// when one is open): the gym data is either wholly replaced or left exactly as it was.
Result<void> crm_import(const Connection& conn, const Json& document);

// The row values of one table of the "tables" object: none when the table is absent.
Result<std::vector<const Json*>> rows(const Json& tables, std::string_view table);

// One column value of an imported row (nullptr: the member is missing) as an SQL value.
Result<store::sql::Value> to_sql(std::string_view table, std::string_view column,
                                 const Json* value);

// "?1", "?2" ... "?n".
std::vector<std::string> placeholders(std::size_t n);

}  // namespace crm::backup
