#pragma once
// The register of passages through the gym's entrance (table `crm_visits`): one row per
// registration at the front desk or at an entrance tablet.
//
// Directions are never given by a caller: a member's visits of one day alternate 'in', 'out',
// 'in', ... in the order of `at`, then id, and are derived again (`ricalcola_giorno`) after every
// insertion and deletion, so a passage queued by a tablet and uploaded late shifts the later
// ones. A passage less than 60 seconds (either way) from a stored visit of the same member and
// day is not stored: that visit is answered with `duplicate` true. Each new visit carries the
// warnings of its moment ("subscription": no membership covers the day or its entries are used
// up; "certificate": no medical certificate, or the latest expired before the day), never
// recomputed afterwards. After every stored or deleted visit the member's lesson attendance of
// that day is recomputed (crm::attendance::ricalcola).
//
// Times: `at` is the local wall-clock time YYYY-MM-DDTHH:MM:SS (exactly 19 characters, no zone);
// `now` is the registration instant YYYY-MM-DDTHH:MM:SSZ (UTC), stored as `created_at`.
//
// For the entrance server
// -----------------------
// Call these inside the transaction of the request (with the `Db` lock held for its whole run);
// none opens a transaction of its own, and several statements must stand or fall together.
// - A live passage: `crm::checkin::resolve` (checkin.hpp) for the member, then `insert` (member,
//   "pin" or "qr", the device id, `at`, `now`, no client id, no device time); or
//   `register_by_key`, which does both.
// - A passage queued offline: `register_queued` (member, source, device, `at`, the device's own
//   time text, the tablet's client id, `now`). A client id already stored for the same member and
//   device (both NULL counts as the same) answers that visit with `duplicate` true, without
//   looking at `at` or at the member's archived state; for another member or device it is
//   "crm/client-id-conflict" "identificativo del passaggio gia' usato altrove". A new client id
//   goes through `insert`; when that finds a 60-second duplicate nothing is stored, so the
//   client id is not recorded and a repeated upload meets the same duplicate again.
// - `Registered.direction` is "in" or "out", `member.firstName` the name to greet,
//   `warnings` empty when all is in order, `duplicate` true when nothing was stored.
// Refusals of `insert`, checked in this order:
//   "crm/invalid-input" "orario non valido: serve AAAA-MM-GGTHH:MM:SS"   `at` malformed
//   "crm/invalid-input" "sorgente del passaggio non valida"              not reception/pin/qr
//   "crm/member-not-found" "iscritto inesistente"
//   "crm/checkin-unknown" "iscritto non riconosciuto"                     archived member
// and any database failure with the store's code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/checkin.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/members.hpp"
#include "store/sqlite.hpp"

namespace crm::visits {

using store::sql::Connection;
using store::sql::Statement;

// The visit columns, in the order `from_row` reads them. The warnings the program writes are a
// few words; a longer text (only a restore brings one) is cut, reads as no warnings and is never
// held whole.
inline constexpr std::string_view COLUMNS =
    "id, member_id, at, direction, source, device_id, substr(warnings, 1, 200)";

// Passages closer than this to a stored one of the same member and day are duplicates.
inline constexpr std::int64_t DUPLICATE_SECONDS = 60;

inline constexpr std::string_view SOURCES[] = {"reception", "pin", "qr"};
inline constexpr std::string_view WARNING_SUBSCRIPTION = "subscription";
inline constexpr std::string_view WARNING_CERTIFICATE = "certificate";

// One passage. JSON {id, memberId, at, direction, source, deviceId (null for the desk),
// warnings}.
struct Visit {
    std::int64_t id = 0;
    std::int64_t member_id = 0;
    std::string at;
    std::string direction;  // "in" or "out"
    std::string source;     // "reception", "pin" or "qr"
    std::optional<std::int64_t> device_id;
    std::vector<std::string> warnings;
    bool operator==(const Visit&) const = default;
};
void to_json(nlohmann::json& j, const Visit& v);
void to_json(nlohmann::ordered_json& j, const Visit& v);

// A visit in the day list. JSON {visit, memberName ("last first"), phone (or null)}.
struct VisitLine {
    Visit visit;
    std::string member_name;
    std::optional<std::string> phone;
    bool operator==(const VisitLine&) const = default;
};
void to_json(nlohmann::json& j, const VisitLine& l);
void to_json(nlohmann::ordered_json& j, const VisitLine& l);

// The visits of one day, newest first, and for every member whose latest visit of the day is an
// entry that visit (newest first, each member once). JSON {visits, inside}.
struct DayView {
    std::vector<VisitLine> visits;
    std::vector<VisitLine> inside;
    bool operator==(const DayView&) const = default;
};
void to_json(nlohmann::json& j, const DayView& d);
void to_json(nlohmann::ordered_json& j, const DayView& d);

// The answer of every registration. JSON {visit, member {id, firstName, lastName, phone},
// direction, warnings, duplicate}, and "unreadable": the warnings behind which the member has a row
// that cannot be read (a membership without a readable period, a certificate with an expiry that
// cannot be read), when there are any, so that the desk says so as the member's page shows it.
struct Registered {
    Visit visit;
    members::MemberSummary member;
    std::string direction;
    std::vector<std::string> warnings;
    bool duplicate = false;  // true: nothing stored, `visit` is the one registered earlier
    std::vector<std::string> unreadable;
    bool operator==(const Registered&) const = default;
};
void to_json(nlohmann::json& j, const Registered& r);
void to_json(nlohmann::ordered_json& j, const Registered& r);

// A parsed `at`: its day and its second of the day.
struct At {
    Date date;
    std::int64_t second = 0;
    bool operator==(const At&) const = default;
};

// Registers a passage of `member_id` (see the header comment for the order of the checks and the
// duplicate rule). `client_id` and `device_at` are stored as given (none: NULL).
Result<Registered> insert(const Connection& conn, std::int64_t member_id, std::string_view source,
                          std::optional<std::int64_t> device_id, std::string_view at,
                          std::string_view now, const std::optional<std::string>& client_id = {},
                          const std::optional<std::string>& device_at = {});

// `checkin::resolve` (its refusal first, whatever `at` holds), then `insert` without client id
// and device time.
Result<Registered> register_by_key(const Connection& conn, const checkin::CheckinKey& key,
                                   std::string_view source, std::optional<std::int64_t> device_id,
                                   std::string_view at, std::string_view now);

// A passage queued on a tablet, registered at most once per client id (see the header comment).
Result<Registered> register_queued(const Connection& conn, std::int64_t member_id,
                                   std::string_view source, std::optional<std::int64_t> device_id,
                                   std::string_view at, std::string_view device_at,
                                   std::string_view client_id, std::string_view now);

// The statement of `day`: ?1 is the date, ?2 the date with its last character one higher, so the
// range holds exactly the texts that begin with the date and the index on `at` serves it.
inline constexpr std::string_view DAY_SQL =
    "SELECT v.id, v.member_id, v.at, v.direction, v.source, v.device_id, "
    "substr(v.warnings, 1, 200), "
    "m.list_last_name, m.list_first_name, m.list_phone "
    "FROM crm_visits v JOIN members m ON m.id = "
    "v.member_id WHERE v.at >= ?1 AND v.at < ?2 ORDER BY v.at DESC, v.id DESC";

// The day's register: every visit whose `at` starts with the date, archived members included.
Result<DayView> day(const Connection& conn, Date date);

// Deletes a visit, re-derives its member's directions of that day and recomputes attendance.
// "crm/visit-not-found" "passaggio inesistente". A stored `at` too short to have a day (only an
// import can store one) recomputes nothing.
Result<void> remove(const Connection& conn, std::int64_t visit_id);

// The member's visits, newest first (at, then id, descending), at most `limit` (negative: all).
// An unknown member gives an empty list.
Result<std::vector<Visit>> of_member(const Connection& conn, std::int64_t member_id,
                                     std::int64_t limit);

// Exactly YYYY-MM-DDTHH:MM:SS with a real date, hours 00-23, minutes and seconds 00-59;
// otherwise "crm/invalid-input" "orario non valido: serve AAAA-MM-GGTHH:MM:SS".
Result<At> parse_at(std::string_view at);

// The warnings of a passage of the member at `at` about to be stored: "subscription" when no
// membership covers its day (counting this passage when it will be an entry of an entry-limited
// membership), then "certificate" when the latest certificate is missing or expired before the
// day.
Result<std::vector<std::string>> warnings_for(const Connection& conn, std::int64_t member_id,
                                              std::string_view at);

// Re-derives the directions of the member's visits of `day` (YYYY-MM-DD), writing only the rows
// that change.
Result<void> ricalcola_giorno(const Connection& conn, std::int64_t member_id, std::string_view day);

// One visit; "crm/visit-not-found" "passaggio inesistente".
Result<Visit> load(const Connection& conn, std::int64_t visit_id);

// `Registered` for a visit: the member's summary (archived members too), direction and warnings
// copied from the visit.
Result<Registered> answer(const Connection& conn, const Visit& visit, bool duplicate);

// The visit in the current row, read from COLUMNS starting at column `first`, each column as the
// judge of its kind reads it (crm/stored.hpp): a `warnings` text that is not a JSON array of the
// warnings the program knows reads as no warnings.
Result<Visit> from_row(const Statement& st, int first = 0);

CrmError visit_not_found();  // "crm/visit-not-found" "passaggio inesistente"

}  // namespace crm::visits
