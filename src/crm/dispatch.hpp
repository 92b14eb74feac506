#pragma once
// The `crm` command: one sub-command name and one JSON value of arguments become one gym
// operation. `dispatch` classes the name as writing or reading (WRITE_COMMANDS, READ_COMMANDS),
// runs a writing sub-command inside one store transaction (joining one already open), and `run`
// reads the argument record, parses the dates the dispatcher owns, calls the operation and writes
// its result as JSON. Every failure is a CrmError; nothing here keeps state between calls.
//
// Adding a sub-command's row (when its operation exists)
// ------------------------------------------------------
// The name is already in WRITE_COMMANDS or READ_COMMANDS; until its row exists `run` answers
// "crm/unknown-command" for it, before reading anything. dispatch.cpp lists every row still to
// come with its record, dates and call. To switch one on, move it into `ROWS` in dispatch.cpp: the
// name and a lambda that reads the record, resolves its dates, calls the operation and answers
// through `reply`:
//
//   {"crm_member_overview", [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
//        auto r = args<IdToday>(std::move(a));
//        if (!r) return std::unexpected(std::move(r.error()));
//        auto today = today_date(r->today);
//        if (!today) return std::unexpected(std::move(today.error()));
//        return reply(reports::overview(c, r->id, *today));
//    }},
//
// - the record: the one the table gives the row (args.hpp); records with an input object are
//   instantiated with the module's input type, e.g. `args<Input<members::MemberInput>>`;
// - dates, in this order and only those the row owns: `range_dates` (from, to, today),
//   `day_date` (date), `today_date` (a required today), `today_or(r->today, now)` (an optional
//   today); other day texts go to the operation unparsed;
// - the row's own steps: `archive_member`, `visit_key`, `VISITS_LIMIT`, `DEVICES_KIND`,
//   `reasons`;
// - `reply(result)` turns an operation's Result<T> into the answer (`out<T>`, or null for
//   Result<void>).
// A compile-time check in dispatch.cpp refuses a row whose name is in neither list, or twice.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/args.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "store/sqlite.hpp"

namespace crm::dispatch {

// Answers keep the member order of the records that produced them (records write their keys in
// their declared order).
using Json = nlohmann::ordered_json;
// Arguments, as the command layer and a forwarded call hold them (objects in byte order): the
// records are read straight from them, texts and items moved.
using Args = json_read::Json;
using Connection = store::sql::Connection;

// The sub-commands that write; each runs inside one transaction. Shared with the workstations
// layer, which classes forwarded calls by these lists.
inline constexpr std::array<std::string_view, 47> WRITE_COMMANDS{
    "crm_member_create",
    "crm_member_import",
    "crm_member_update",
    "crm_member_archive",
    "crm_member_checkin_codes",
    "crm_member_set_pin",
    "crm_member_regenerate_code",
    "crm_member_restore",
    "crm_member_link_athlete",
    "crm_certificate_add",
    "crm_plan_create",
    "crm_plan_update",
    "crm_settings_set",
    "crm_subscription_sell",
    "crm_subscription_renew",
    "crm_subscription_suspend",
    "crm_subscription_resume",
    "crm_subscription_cancel",
    "crm_series_create",
    "crm_series_update",
    "crm_series_delete",
    "crm_occurrence_set_done",
    "crm_room_create",
    "crm_room_update",
    "crm_instructor_create",
    "crm_instructor_update",
    "crm_course_create",
    "crm_course_update",
    "crm_booking_create",
    "crm_booking_cancel",
    "crm_booking_set_no_show",
    "crm_booking_set_notified",
    "crm_member_delete",
    "crm_certificate_delete",
    "crm_subscription_delete",
    "crm_plan_delete",
    "crm_room_delete",
    "crm_instructor_delete",
    "crm_course_delete",
    "crm_booking_delete",
    "crm_booking_copy",
    "crm_import",
    "crm_visit_register",
    "crm_visit_delete",
    "crm_device_revoke",
    "crm_certificate_update",
    "crm_subscription_correct",
};

// The sub-commands that only read; they run without a transaction.
inline constexpr std::array<std::string_view, 36> READ_COMMANDS{
    "crm_report_monthly",
    "crm_report_at_risk",
    "crm_member_get",
    "crm_members_apart",
    "crm_member_import_check",
    "crm_member_search",
    "crm_member_find_by_athlete",
    "crm_member_overview",
    "crm_certificates_expiring",
    "crm_plan_list",
    "crm_settings_get",
    "crm_subscriptions_expiring",
    "crm_agenda_range",
    "crm_member_appointments",
    "crm_series_get",
    "crm_room_list",
    "crm_instructor_list",
    "crm_course_list",
    "crm_lesson_get",
    "crm_lesson_conflicts",
    "crm_series_impact",
    "crm_booking_check",
    "crm_member_bookings",
    "crm_bookings_to_notify",
    "crm_agenda_conflicts",
    "crm_export",
    "crm_gym_counts",
    "crm_visits_day",
    "crm_member_visits",
    "crm_member_checkin_get",
    "crm_unread_values",
    "crm_devices_list",
    // The records the edit forms open, read whole (the lists carry their texts cut).
    "crm_plan_get",
    "crm_room_get",
    "crm_instructor_get",
    "crm_course_get",
};

// Reading sub-commands that work their answer out by trying the change inside a savepoint and
// rolling it back: they change nothing, yet they need the writing connection (a read-only one
// refuses the trial).
inline constexpr std::array<std::string_view, 1> TRIAL_COMMANDS{"crm_series_impact"};

// Runs the sub-command `cmd` with `args` at the instant `now` (YYYY-MM-DDTHH:MM:SSZ). A writing
// sub-command runs through store::transazione: its own transaction, committed on success and
// rolled back on any error, or the caller's open transaction, which it joins. A name in neither
// list: "crm/unknown-command" "operazione sconosciuta: {cmd}", nothing read or written.
// `args` is freed without a stack of its size (util/json_libera.hpp), as the call ends or fails.
Result<Json> dispatch(const Connection& conn, std::string_view cmd, Args args,
                      std::string_view now);

// One sub-command, without any transaction handling; `dispatch` is its caller.
Result<Json> run(const Connection& conn, std::string_view cmd, Args args, std::string_view now);

// The day a sub-command works on: `today` when given, else the date part of `now` (its first
// 10 bytes when it is longer and the 11th byte starts a character, else all of it), parsed under
// the name "today".
Result<Date> today_or(const std::optional<std::string>& today, std::string_view now);

// Reads the argument record T, its texts and items moved out of `a`, not copied; a failure is
// "crm/invalid-input" "argomenti non validi: {e}".
template <class T>
Result<T> args(Args&& a) {
    auto r = json_read::read<T>(std::move(a));
    if (!r) return std::unexpected(CrmError::invalid_input("argomenti non validi: " + r.error()));
    return std::move(*r);
}

// Writes an operation's result as JSON (its type's to_json); an absent optional is null. A
// failure of the writer is "crm/invalid-input" with the writer's message alone.
template <class T>
Result<Json> out(const T& value) {
    if constexpr (json_read::is_optional_v<T>) {
        if (!value) return Json(nullptr);
        return out(*value);
    } else {
        try {
            // A type that only has a writer for the key-sorted json is written through it.
            if constexpr (std::is_constructible_v<Json, const T&>)
                return Json(value);
            else
                return Json(nlohmann::json(value));
        } catch (const Json::exception& e) {
            return std::unexpected(CrmError::invalid_input(e.what()));
        }
    }
}

// An operation's result as the sub-command's answer: the value through `out`, null for none.
template <class T>
Result<Json> reply(Result<T>&& r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return out(*r);
}

// "crm/unknown-command" "operazione sconosciuta: {cmd}", cmd as received (cut as every quoted
// value is, util::citazione).
CrmError unknown_command(std::string_view cmd);

// ---- Dates the dispatcher parses, in the order from, to, today ----

// A required `today`.
Result<Date> today_date(std::string_view today);
// `date` of DateArg.
Result<Date> day_date(const DateArg& a);

struct RangeDates {
    Date from;
    Date to;
    Date today;
};
// `from`, `to`, `today` of RangeArg; the first that fails is reported.
Result<RangeDates> range_dates(const RangeArg& a);

// ---- Steps of single rows ----

// crm_visit_register: which one of memberId, code and pin identifies the member. Anything but
// exactly one: "crm/invalid-input" "serve uno solo fra memberId, code e pin".
struct VisitKey {
    enum class Kind { Member, Code, Pin };
    Kind kind = Kind::Member;
    std::int64_t member_id = 0;  // Kind::Member
    std::string key;             // Kind::Code, Kind::Pin
};
Result<VisitKey> visit_key(VisitArg& a);

// crm_member_visits: visits listed when `limit` is not given.
inline constexpr std::int64_t VISITS_LIMIT = 20;

// crm_devices_list: only the entrance tablets, never the workstations.
inline constexpr std::string_view DEVICES_KIND = "tablet";

// crm_booking_check: {"reasons": [...]}, an empty array when there is none.
Json reasons(const std::vector<std::string>& list);

// crm_member_archive: archive the member, then resolve the day with today_or, then cancel the
// member's future bookings; the answer is the member as the archiving returned it, followed by
// what the cancelling reports (its JSON object's members), so that the page can say who moved up
// from a waiting list. A failure of the second or third step fails the sub-command, whose
// transaction undoes the archiving.
//   archive(conn, id, now) -> Result<Member>
//   cancel_future(conn, id, today, now) -> Result<Report>, Report written as a JSON object
template <class Archive, class CancelFuture>
Result<Json> archive_member(const Connection& conn, const IdMaybeToday& a, std::string_view now,
                            Archive&& archive, CancelFuture&& cancel_future) {
    auto member = archive(conn, a.id, now);
    if (!member) return std::unexpected(std::move(member.error()));
    auto today = today_or(a.today, now);
    if (!today) return std::unexpected(std::move(today.error()));
    auto report = cancel_future(conn, a.id, *today, now);
    if (!report) return std::unexpected(std::move(report.error()));
    auto answer = out(*member);
    if (!answer) return answer;
    auto told = out(*report);
    if (!told) return told;
    answer->update(*told);
    return answer;
}

}  // namespace crm::dispatch
