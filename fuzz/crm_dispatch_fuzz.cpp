// Random (sub-command name, JSON arguments) pairs through the crm dispatcher on a scratch gym
// database. Input: the name, a newline, then the arguments as JSON text (text that does not parse
// is passed as a JSON string). Every call must answer a JSON value or a CrmError with a "crm/" or
// "db/" code and a message, leave no transaction open, and never throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "store/sqlite.hpp"

namespace crm_dispatch_fuzz {

inline store::sql::Connection scratch_database() {
    auto conn = store::sql::Connection::open(":memory:");
    if (!conn || !conn->exec("PRAGMA foreign_keys = ON") || !crm::migrations::migrate(*conn))
        std::abort();
    return std::move(*conn);
}

// What went wrong with one call, or an empty text.
inline std::string one_call(const store::sql::Connection& conn, std::string_view input) {
    const auto nl = input.find('\n');
    const std::string_view name = input.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);
    auto args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) args = std::string(text);

    auto r = crm::dispatch::dispatch(conn, name, std::move(args), "2025-03-01T10:00:00Z");
    if (r) {
        (void)r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        const auto& code = r.error().code;
        if (!(code.starts_with("crm/") || code.starts_with("db/")) || r.error().message.empty())
            return "unexpected error: " + code + " " + r.error().message;
    }
    if (conn.in_transaction()) return "a transaction was left open";
    return {};
}

}  // namespace crm_dispatch_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const store::sql::Connection conn = crm_dispatch_fuzz::scratch_database();
    if (!crm_dispatch_fuzz::one_call(conn, {reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
