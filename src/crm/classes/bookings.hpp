#pragma once
// Bookings of lessons (table crm_bookings): a member's place in one lesson, identified by
// (series id, occurrence date) as classes/lessons.hpp resolves it, with a capacity and a waiting
// list.
//
// Statuses and seats
// ------------------
//   "booked"     has a seat                         "waiting"    waits for a seat
//   "no_show"    had a seat, did not come; keeps it "cancelled"  final, kept as history
// The seats of a lesson are its "booked" and "no_show" rows (lessons::Counts::booked). A member
// has at most one row that is not cancelled per lesson (unique index crm_bookings_once). Waiting
// rows move up in the order created_at, then id, whenever seats are free in a lesson that is not
// past (`promote`); nobody ever moves down when a capacity shrinks.
//
// Every operation takes the open connection, writes inside the caller's transaction (none opens
// one) and returns its result or a CrmError. `book`, each promotion, `cancel` and `set_no_show`
// recompute the attendance of the row they changed (crm::attendance::ricalcola_prenotazione)
// right after their write; `cancel_row`, `set_notified` and the plain cancellation of a booking
// whose lesson is gone do not.
//
// For the impact of series changes
// --------------------------------
// - `promote(conn, series, occurrence date text, today, now)`: fills the free seats of one lesson.
//   A lesson that is gone or no longer a lesson ("crm/series-not-found",
//   "crm/occurrence-not-found", "crm/invalid-input" from lessons::find) and a past lesson are
//   left alone without error; other refusals pass on. Promoting the lessons of a whole series in
//   any order is safe: each call only touches its own lesson.
// - `cancel_row(conn, id, now)`: one row to "cancelled", whatever its status, nothing else (no
//   attendance, no promotion: promote afterwards where seats changed).
// - `seats_held(conn, condition, params)`: the distinct lessons whose seat-holding rows match.
// - `delete_where(conn, condition, param, today, now)`: resolves the lessons whose seats the rows
//   hold (before deleting; gone and past lessons dropped quietly), deletes, then promotes the kept
//   lessons in (series id, occurrence date) order.
// - `select(conn, condition, params)`: rows of the booking query, oldest first.
// Conditions are fixed texts (`Condition`, built only from a constant expression): values always
// go through the ?1.. parameters. `select` conditions use the aliases b (crm_bookings) and
// m (members); `seats_held` and `delete_where` conditions use the bare crm_bookings columns.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/classes/lessons.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::classes::bookings {

using Connection = store::sql::Connection;
using lessons::Lesson;
using store::sql::Value;

// The reason codes a booking can be forced past, in this order.
inline constexpr std::string_view SUBSCRIPTION = "subscription";
inline constexpr std::string_view CERTIFICATE = "certificate";

// The two lists of crm_member_bookings hold at most this many lines each.
inline constexpr std::size_t MEMBER_LIST_LIMIT = 20;

// A WHERE condition written in the code: only a constant expression builds one, so no outside
// text can reach the SQL.
class Condition {
  public:
    consteval Condition(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
    constexpr std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

// One booking. JSON keys in this order, every key present: id, seriesId, occurrenceDate,
// memberId, memberName ("{last} {first}"), status, forced (list of reason codes, [] for none),
// promotedAt, notifiedAt, toNotify, createdAt, cancelledAt, attendedAt.
struct Booking {
    std::int64_t id = 0;
    std::int64_t series_id = 0;
    std::string occurrence_date;
    std::int64_t member_id = 0;
    std::string member_name;
    std::string status;
    std::vector<std::string> forced;
    std::optional<std::string> promoted_at;
    std::optional<std::string> notified_at;
    bool to_notify = false;  // "booked", promoted, not yet told
    std::string created_at;
    std::optional<std::string> cancelled_at;
    std::optional<std::string> attended_at;
    // A day stored without a meaning ("kept": {"occurrenceDate": its stored text}, when so).
    stored::Kept kept;
    bool operator==(const Booking&) const = default;
};

void to_json(nlohmann::json& j, const Booking& b);
void to_json(nlohmann::ordered_json& j, const Booking& b);

// A booking with its lesson. JSON: the 13 keys of Booking, then date (effective), startTime,
// title, roomName (null without a room).
struct BookingLine {
    Booking booking;
    std::string date;
    std::string start_time;
    std::string title;
    std::optional<std::string> room_name;
    bool operator==(const BookingLine&) const = default;
};

void to_json(nlohmann::json& j, const BookingLine& l);
void to_json(nlohmann::ordered_json& j, const BookingLine& l);

// JSON {upcoming, past}.
struct MemberBookings {
    std::vector<BookingLine> upcoming;  // nearest first, at most 20
    std::vector<BookingLine> past;      // newest first, at most 20
    // Bookings whose day cannot be read (an earlier version kept it without a meaning): of no
    // lesson, in no list or count, shown on the member's page with the stored day, to be deleted.
    // By id, at most 20; date and startTime "", the series' title.
    std::vector<BookingLine> unreadable;
    bool operator==(const MemberBookings&) const = default;
};

void to_json(nlohmann::json& j, const MemberBookings& m);
void to_json(nlohmann::ordered_json& j, const MemberBookings& m);

// A member `copy` did not book. JSON {memberId, memberName, reason, reasons}, `reasons` only
// when reason is "needsForce".
struct SkippedMember {
    std::int64_t member_id = 0;
    std::string member_name;
    std::string reason;  // "already", "archived", "needsForce"
    std::vector<std::string> reasons;
    bool operator==(const SkippedMember&) const = default;
};

void to_json(nlohmann::json& j, const SkippedMember& s);
void to_json(nlohmann::ordered_json& j, const SkippedMember& s);

// JSON {booked, waiting, skipped}.
struct CopyResult {
    std::int64_t booked = 0;
    std::int64_t waiting = 0;
    std::vector<SkippedMember> skipped;
    bool operator==(const CopyResult&) const = default;
};

void to_json(nlohmann::json& j, const CopyResult& c);
void to_json(nlohmann::ordered_json& j, const CopyResult& c);

// What archiving a member did to their bookings: how many of the lessons still to come it
// cancelled, and the waiting rows that moved up into the seats it freed, as lines, in the order
// they moved (none when the cancelled rows were waiting or their lessons stayed full). JSON
// {cancelledBookings, promoted}.
struct ArchivedBookings {
    std::int64_t cancelled = 0;
    std::vector<BookingLine> promoted;
    bool operator==(const ArchivedBookings&) const = default;
};

void to_json(nlohmann::json& j, const ArchivedBookings& a);
void to_json(nlohmann::ordered_json& j, const ArchivedBookings& a);

// What one attempt of `book` gave.
struct BookOutcome {
    enum class Kind { booked, member_archived, already_booked, needs_force };
    Kind kind = Kind::booked;
    std::optional<Booking> booking;    // booked: the new row
    std::vector<std::string> reasons;  // needs_force
};

// ---- Reading ----

// "crm/booking-not-found" "prenotazione inesistente".
Result<Booking> get(const Connection& conn, std::int64_t id);
// The rows of the booking query matching `condition`, ordered by created_at, then id; a booking
// whose day cannot be read only `with_unreadable` (the member's page lists it).
Result<std::vector<Booking>> select(const Connection& conn, Condition condition,
                                    std::initializer_list<Value> params,
                                    bool with_unreadable = false);
// The Booking of the current row of a statement selecting the booking query's 12 columns.
Result<Booking> from_row(const store::sql::Statement& st);
// The lesson's rows that are not cancelled: seat holders by Unicode lower-case member name
// (then bytes), equal names by id; then the waiting list in booking order.
Result<std::vector<Booking>> of_lesson(const Connection& conn, std::int64_t series_id,
                                       std::string_view occurrence_date);

// (series id, occurrence date text) pairs, ordered.
using LessonSet = std::set<std::pair<std::int64_t, std::string>>;
// The distinct lessons of the rows matching `condition` that hold a seat.
Result<LessonSet> seats_held(const Connection& conn, Condition condition,
                             std::initializer_list<Value> params);

// ---- Reasons and booking ----

// The reasons a booking of the member on `date` (the lesson's effective date) needs forcing:
// "subscription" when no membership is active that day (suspensions and cancellations counted,
// entry counts not), "certificate" when the latest certificate is missing or expires before it.
Result<std::vector<std::string>> reasons(const Connection& conn, std::int64_t member_id, Date date);
// The lesson (refusals of lessons::find pass on), the member ("crm/member-not-found"), then
// `reasons` on the lesson's date; nothing else (past, archived, booked, full) is looked at.
Result<std::vector<std::string>> check(const Connection& conn, std::int64_t series_id,
                                       std::string_view occurrence_date, std::int64_t member_id,
                                       Date today);
// The one place bookings are made: member ("crm/member-not-found" as an error; archived),
// already booked, reasons (unless forced), then "booked" while seat holders < capacity, else
// "waiting" (force never makes a seat); `forced` records the overridden reasons. The lesson's
// past flag is the caller's business.
Result<BookOutcome> book(const Connection& conn, const Lesson& lesson, std::int64_t member_id,
                         bool force, std::string_view now);
// Resolves the lesson on `today`, refuses a past one ("crm/lesson-past"), books and turns the
// outcomes into "crm/member-archived", "crm/already-booked", "crm/booking-needs-force" (message:
// the reason codes joined with ",").
Result<Booking> create(const Connection& conn, std::int64_t series_id,
                       std::string_view occurrence_date, std::int64_t member_id, bool force,
                       Date today, std::string_view now);

// ---- Changes ----

// A "booked" or "waiting" row becomes "cancelled" (else "crm/invalid-input" "questa
// prenotazione non si puo' disdire"); a cancelled seat holder promotes its lesson. The ids of the
// rows that moved up are added to `moved_up` when it is given.
Result<Booking> cancel(const Connection& conn, std::int64_t id, Date today, std::string_view now,
                       std::vector<std::int64_t>* moved_up = nullptr);
// Marks one row cancelled and nothing else.
Result<void> cancel_row(const Connection& conn, std::int64_t id, std::string_view now);
// Fills the free seats of a lesson that exists and is not past, oldest waiting row first. A
// caller promoting many lessons may pass one FindCache for all of them (a promotion writes only
// booking rows, whose counts the cache never keeps). The ids of the rows that moved up are added
// to `moved_up` when it is given.
Result<void> promote(const Connection& conn, std::int64_t series_id,
                     std::string_view occurrence_date, Date today, std::string_view now,
                     lessons::FindCache* cache = nullptr,
                     std::vector<std::int64_t>* moved_up = nullptr);
// "booked" <-> "no_show" from the lesson's day on ("crm/lesson-future" before it;
// "crm/invalid-input" "stato della prenotazione non adatto" from any other status).
Result<Booking> set_no_show(const Connection& conn, std::int64_t id, bool no_show, Date today);
// Marks a promoted member as told ("crm/invalid-input" "non c'e' nessuno da avvisare" unless
// toNotify).
Result<Booking> set_notified(const Connection& conn, std::int64_t id, std::string_view now);
// Deletes one booking (`get` first, then delete_where "id = ?1"). Sub-command crm_booking_delete.
Result<void> remove(const Connection& conn, std::int64_t id, Date today, std::string_view now);
// Deletes the rows matching `condition` (bare columns, ?1 = `param`) and refills the seats they
// held in lessons that exist and are not past.
Result<void> delete_where(const Connection& conn, Condition condition, std::int64_t param,
                          Date today, std::string_view now);
// An archived member's "booked" and "waiting" rows of lessons from today on are cancelled
// (`cancel`); rows of past lessons stay; rows of lessons that are gone are marked cancelled
// without any other step (and are not counted: no list shows them). No-show rows are never
// touched. The answer says what the archive's toast tells: the cancelled rows and who moved up.
Result<ArchivedBookings> cancel_future_for_member(const Connection& conn, std::int64_t member_id,
                                                  Date today, std::string_view now);

// ---- Lines and copying ----

// A booking with its lesson, and whether the lesson is past; none when the lesson is gone
// (lessons::lesson_gone). Other refusals pass on.
struct Line {
    bool past = false;
    BookingLine line;
};
Result<std::optional<Line>> line(const Connection& conn, Booking booking, Date today,
                                 lessons::FindCache* cache = nullptr);
// The member's rows that are not cancelled and whose lesson exists: upcoming (today included)
// nearest first, past newest first, each cut to 20 after a stable sort by (date, start time).
// "crm/member-not-found".
Result<MemberBookings> member_bookings(const Connection& conn, std::int64_t member_id, Date today);
// Promoted rows still to be told whose lesson exists and is not past, by (date, start time).
Result<std::vector<BookingLine>> to_notify(const Connection& conn, Date today);
// Books the seat holders of the source lesson (no-shows included, waiting list not) into the
// target lesson, in the source's booking order. Refusals: "crm/invalid-date" (fromDate, toDate),
// "crm/invalid-input" "la lezione di origine e quella di destinazione sono la stessa" (same
// series and same date as given), lessons::find's (source, then target), "crm/lesson-past" (a
// past target; the source may be past), and any error of `book`.
Result<CopyResult> copy(const Connection& conn, std::int64_t from_series_id,
                        std::string_view from_date, std::int64_t to_series_id,
                        std::string_view to_date, bool force, Date today, std::string_view now);

}  // namespace crm::classes::bookings

namespace crm::classes::lessons {

// A lesson and its bookings (bookings::of_lesson). JSON: the keys of Lesson, then bookings.
struct LessonDetail {
    Lesson lesson;
    std::vector<bookings::Booking> bookings;
    bool operator==(const LessonDetail&) const = default;
};

void to_json(nlohmann::json& j, const LessonDetail& d);
void to_json(nlohmann::ordered_json& j, const LessonDetail& d);

// Parses the date ("crm/invalid-date" under "occurrenceDate"), finds the lesson on `today`
// (refusals unchanged) and lists its bookings. Sub-command crm_lesson_get.
Result<LessonDetail> lesson_get(const Connection& conn, std::int64_t series_id,
                                std::string_view occurrence_date, Date today);

}  // namespace crm::classes::lessons
