// The whole-database backup file read by the core (crm::backup_file), on any bytes, with the
// passphrase "pw" and without, over a scratch gym database that already holds data. Reading
// answers the same with and without restoring, and the two derive the key once at most; a restore
// that does not end in an import leaves every table byte for byte as it was and no transaction
// open; a file read and imported writes back (the core's own file of that database) into a file
// that reads and restores to the same database.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crm/backup_file.hpp"
#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "store/sqlite.hpp"
#include "support.hpp"
#include "util/crypto.hpp"

namespace backup_file_fuzz {

using crm::backup_file::Lettura;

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
        if (!crm::dispatch::dispatch(*conn, cmd, crm::dispatch::Json::parse(args),
                                     "2025-03-01T10:00:00Z"))
            std::abort();
    }
    return std::move(*conn);
}

inline bool uguali(const Lettura& a, const Lettura& b) {
    return a.esito == b.esito && a.codice == b.codice && a.versione == b.versione &&
           a.exported_at == b.exported_at && a.manifest == b.manifest && a.negozi == b.negozi &&
           a.gym == b.gym && a.soci == b.soci && a.righe == b.righe;
}

// What went wrong with one file, or an empty text.
inline std::string one_input(const store::sql::Connection& conn, std::string_view bytes) {
    const auto file = util::as_bytes(bytes);
    for (std::string_view frase : {std::string_view(), std::string_view("pw")}) {
        const auto chiave = util::as_bytes(frase);
        // The restore uses the key the reading derived: one derivation at most for both.
        crm::backup_file::Chiavi chiavi;
        const Lettura letta = crm::backup_file::leggi(file, chiave, &chiavi);
        if (letta.esito == Lettura::Esito::errore &&
            !(letta.codice.starts_with("vault/") || letta.codice == "base64"))
            return "unexpected code: " + letta.codice;
        const std::string prima = fuzz_support::database_digest(conn);
        const auto r = crm::backup_file::ripristina(conn, file, chiave, &chiavi);
        if (chiavi.derivazioni() > 1) return "the key was derived more than once";
        if (conn.in_transaction()) return "a transaction was left open";
        if (!uguali(r.lettura, letta)) return "a restore read the file otherwise";
        const bool importato = r.importazione && *r.importazione;
        if (!importato) {
            if (fuzz_support::database_digest(conn) != prima)
                return "a refused restore changed data";
            continue;
        }
        // The database restored writes a file that restores to the same database (a plain one:
        // 600,000 rounds of key derivation per input would slow the fuzzer to a crawl).
        std::string scritto;
        auto w = crm::backup_file::scrivi(conn, {"fuzz", "2025-03-01T10:00:00.000Z"}, "{}", "{}",
                                          {}, [&](std::string_view v) { scritto.append(v); });
        if (!w) return "no file of the restored database: " + w.error().message;
        const std::string dopo = fuzz_support::database_digest(conn);
        const auto di_nuovo = crm::backup_file::ripristina(conn, util::as_bytes(scritto), {});
        if (di_nuovo.lettura.esito != Lettura::Esito::letto)
            return "its own file does not read: " + di_nuovo.lettura.codice;
        if (!di_nuovo.importazione || !*di_nuovo.importazione)
            return "its own file does not restore";
        if (fuzz_support::database_digest(conn) != dopo)
            return "a restore does not read back as written";
    }
    return {};
}

}  // namespace backup_file_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const store::sql::Connection conn = backup_file_fuzz::scratch_database();
    if (!backup_file_fuzz::one_input(conn, {reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
