// The CRM import (`crm_import` through the dispatcher, in its transaction) on any document, over a
// scratch gym database that already holds data. Input: the `data` document as JSON text (text that
// does not parse goes in as a JSON string). A refused import leaves every table byte for byte as it
// was and no transaction open; an accepted one reads back as written: its export, imported again,
// exports the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "store/sqlite.hpp"
#include "support.hpp"
#include "util/json_testo.hpp"

namespace crm_import_fuzz {

using crm::dispatch::Json;
inline constexpr std::string_view NOW = "2025-03-01T10:00:00Z";

// A gym database with a member, a plan and a sale in it.
inline store::sql::Connection scratch_database() {
    auto conn = store::sql::Connection::open(":memory:");
    if (!conn || !conn->exec("PRAGMA foreign_keys = ON") || !crm::migrations::migrate(*conn))
        std::abort();
    const char* setup[][2] = {
        {"crm_member_create", R"({"input": {"firstName": "Anna", "lastName": "Neri"}})"},
        {"crm_plan_create",
         R"({"input": {"name": "Mensile", "priceCents": 5000, "durationN": 1,
                       "durationUnit": "month"}})"},
        {"crm_subscription_sell",
         R"({"input": {"memberId": 1, "planId": 1, "startDate": "2025-03-01"}, "today": "2025-03-01"})"},
    };
    for (const auto& [cmd, args] : setup) {
        if (!crm::dispatch::dispatch(*conn, cmd, Json::parse(args), NOW)) std::abort();
    }
    return std::move(*conn);
}

// What went wrong with one import, or an empty text.
inline std::string one_input(const store::sql::Connection& conn, std::string_view text) {
    auto data = Json::parse(text, nullptr, false);
    if (data.is_discarded()) data = std::string(text);

    const std::string before = fuzz_support::database_digest(conn);
    auto r = crm::dispatch::dispatch(conn, "crm_import", Json{{"data", std::move(data)}}, NOW);
    if (conn.in_transaction()) return "a transaction was left open";
    if (!r) {
        const auto& code = r.error().code;
        if (!(code.starts_with("crm/") || code.starts_with("db/")) || r.error().message.empty())
            return "unexpected error: " + code + " " + r.error().message;
        if (fuzz_support::database_digest(conn) != before) return "a refused import changed data";
        return {};
    }
    auto first = crm::dispatch::dispatch(conn, "crm_export", Json::object(), NOW);
    if (!first) return "no export after an import: " + first.error().message;
    // The export carries its JSON text: the value as the page gets it.
    auto again = crm::dispatch::dispatch(conn, "crm_import",
                                         Json{{"data", util::json_testo::valore(*first)}}, NOW);
    if (!again) return "its own export does not import: " + again.error().message;
    auto second = crm::dispatch::dispatch(conn, "crm_export", Json::object(), NOW);
    if (!second) return "no export after the second import";
    if (second->dump() != first->dump()) return "an import does not read back as written";
    return {};
}

}  // namespace crm_import_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const store::sql::Connection conn = crm_import_fuzz::scratch_database();
    if (!crm_import_fuzz::one_input(conn, {reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
