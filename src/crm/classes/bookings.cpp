/*
 * Takes, cancels, promotes, marks and lists the bookings of lessons. A row is read through
 * `COLUMNS` and `from_row`; the lesson's real day, capacity and whether it is past come from a
 * lookup by series and occurrence date. `book` is the shared core of `create` and `copy`, and
 * `promote` refills seats once a cancellation or deletion has been written, never before, because
 * it relies on the counts after the write. Nothing here opens a transaction: a failure halfway
 * leaves the earlier writes for the caller to roll back.
 */
#include "crm/classes/bookings.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/attendance.hpp"
#include "crm/codes.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "crm/subscriptions.hpp"
#include "util/unicode.hpp"

namespace crm::classes::bookings {

namespace {

namespace db = crm::query;

using db::fail;

// The booking query: its columns and its source. The lists carry bookings: the member's name as
// its list copies, the texts the program writes (a few words, instants) cut alike, whatever a
// restore brought back.
constexpr std::string_view COLUMNS =
    "b.id, b.series_id, b.occurrence_date, b.member_id, "
    "m.list_last_name || ' ' || m.list_first_name, b.status, substr(b.forced, 1, 200), "
    "substr(b.promoted_at, 1, 200), substr(b.notified_at, 1, 200), substr(b.created_at, 1, 200), "
    "substr(b.cancelled_at, 1, 200), substr(b.attended_at, 1, 200)";
// The join gives the member's name. As both tables have an `id`, conditions handed to `select`
// must qualify their columns with `b.`.
constexpr std::string_view FROM = "FROM crm_bookings b JOIN members m ON m.id = b.member_id";

constexpr std::string_view CANCEL_SQL =
    "UPDATE crm_bookings SET status = 'cancelled', cancelled_at = ?1 WHERE id = ?2";

CrmError not_found() {
    return CrmError("crm/booking-not-found", "prenotazione inesistente");
}
CrmError lesson_past() {
    return CrmError("crm/lesson-past", "la lezione e' gia' passata");
}

// Sets keys one at a time instead of assigning a whole object, so that `line_json` can go on
// adding its own to the same one.
template <class J>
void booking_json(J& j, const Booking& b) {
    j["id"] = b.id;
    j["seriesId"] = b.series_id;
    j["occurrenceDate"] = b.occurrence_date;
    j["memberId"] = b.member_id;
    j["memberName"] = b.member_name;
    j["status"] = b.status;
    j["forced"] = b.forced;
    j["promotedAt"] = or_null<J>(b.promoted_at);
    j["notifiedAt"] = or_null<J>(b.notified_at);
    j["toNotify"] = b.to_notify;
    j["createdAt"] = b.created_at;
    j["cancelledAt"] = or_null<J>(b.cancelled_at);
    j["attendedAt"] = or_null<J>(b.attended_at);
    // The key is present only when a stored value had to be kept; ordinary bookings do not carry
    // it.
    if (!b.kept.empty()) j["kept"] = J(b.kept);
}

// One flat object: the lesson's keys stand beside the booking's. `date` is the day the lesson
// lookup gives, `occurrenceDate` the day the booking is stored under.
template <class J>
void line_json(J& j, const BookingLine& l) {
    booking_json(j, l.booking);
    j["date"] = l.date;
    j["startTime"] = l.start_time;
    j["title"] = l.title;
    j["roomName"] = or_null<J>(l.room_name);
}

template <class J>
void member_bookings_json(J& j, const MemberBookings& m) {
    j["upcoming"] = m.upcoming;
    j["past"] = m.past;
    j["unreadable"] = m.unreadable;
}

template <class J>
void skipped_json(J& j, const SkippedMember& s) {
    j["memberId"] = s.member_id;
    j["memberName"] = s.member_name;
    j["reason"] = s.reason;
    // The list of reasons is sent only with the outcome it explains; the other skips have no such
    // key.
    if (s.reason == "needsForce") j["reasons"] = s.reasons;
}

template <class J>
void copy_json(J& j, const CopyResult& c) {
    j["booked"] = c.booked;
    j["waiting"] = c.waiting;
    j["skipped"] = c.skipped;
}

template <class J>
void archived_json(J& j, const ArchivedBookings& a) {
    j["cancelledBookings"] = a.cancelled;
    j["promoted"] = a.promoted;
}

// Walks the statement to its end. The first step or row that fails discards what was gathered, so
// a caller never gets a partial list.
Result<std::vector<Booking>> rows_of(store::sql::Statement& st, bool with_unreadable = false) {
    std::vector<Booking> out;
    while (true) {
        auto has = db::step(st);
        if (!has) return fail(has);
        if (!*has) break;
        auto b = from_row(st);
        if (!b) return fail(b);
        // A booking of no occurrence (its stored day has no meaning) is in no list, but the
        // member's page's own (`with_unreadable`).
        if (b->occurrence_date.empty() && !(with_unreadable && !b->kept.empty())) continue;
        out.push_back(std::move(*b));
    }
    return out;
}

// Recomputes the attendance of the member and day of a booking just written.
Result<void> attendance_of(const Connection& conn, std::int64_t id) {
    return attendance::ricalcola_prenotazione(conn, id);
}

// The lesson of a stored booking: its occurrence date parsed, then lessons::find. Bookings read
// a lesson's date, time, capacity and counts, never its texts: through a cache, which reads them
// as a list carries them, when the caller brings none.
Result<Lesson> lesson_of(const Connection& conn, std::int64_t series_id,
                         std::string_view occurrence_date, Date today,
                         lessons::FindCache* cache = nullptr) {
    auto d = parse_date("occurrenceDate", occurrence_date);
    if (!d) return fail(d);
    // Without a cache from the caller, this one starts empty and lasts for this call only, so a
    // lookup made after a write does not reuse anything read before it.
    lessons::FindCache own;
    return lessons::find(conn, series_id, *d, today, cache ? cache : &own);
}

// Stable sort of lines by (date, start time), ascending or descending.
void sort_lines(std::vector<BookingLine>& lines, bool descending) {
    // Being stable, the sort leaves lines of the same day and time in the order they came, by
    // creation. Descending swaps the operands instead of reversing the result, so that holds in
    // both directions.
    std::ranges::stable_sort(lines, [descending](const BookingLine& a, const BookingLine& b) {
        const auto ka = std::tie(a.date, a.start_time);
        const auto kb = std::tie(b.date, b.start_time);
        return descending ? kb < ka : ka < kb;
    });
}

}  // namespace

// ---- JSON ----

void to_json(nlohmann::json& j, const Booking& b) {
    booking_json(j, b);
}
void to_json(nlohmann::ordered_json& j, const Booking& b) {
    booking_json(j, b);
}
void to_json(nlohmann::json& j, const BookingLine& l) {
    line_json(j, l);
}
void to_json(nlohmann::ordered_json& j, const BookingLine& l) {
    line_json(j, l);
}
void to_json(nlohmann::json& j, const MemberBookings& m) {
    member_bookings_json(j, m);
}
void to_json(nlohmann::ordered_json& j, const MemberBookings& m) {
    member_bookings_json(j, m);
}
void to_json(nlohmann::json& j, const SkippedMember& s) {
    skipped_json(j, s);
}
void to_json(nlohmann::ordered_json& j, const SkippedMember& s) {
    skipped_json(j, s);
}
void to_json(nlohmann::json& j, const CopyResult& c) {
    copy_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const CopyResult& c) {
    copy_json(j, c);
}
void to_json(nlohmann::json& j, const ArchivedBookings& a) {
    archived_json(j, a);
}
void to_json(nlohmann::ordered_json& j, const ArchivedBookings& a) {
    archived_json(j, a);
}

// ---- Reading ----

Result<Booking> from_row(const store::sql::Statement& st) {
    // The indexes below follow the order of `COLUMNS`; a column added in the middle there shifts
    // the ones after it here. Read failures gather in the row and are tested once, after the last
    // column.
    db::Row r(st);
    Booking b;
    b.id = r.integer(0);
    b.series_id = r.integer(1);
    // Each value as the judge of its kind reads it (crm/stored.hpp): a day with no meaning as ""
    // (a booking of no occurrence), reasons and instants as the program writes them.
    const std::string day = r.text(2);
    b.occurrence_date = stored::date_text(day).value_or(std::string());
    stored::keep_if(b.kept, "occurrenceDate", stored::of("crm_bookings", "occurrence_date"),
                    store::sql::Value(day));
    b.member_id = r.integer(3);
    b.member_name = r.text(4);
    b.status = r.text(5);
    b.forced = stored::codes(stored::of("crm_bookings", "forced"), r.opt_text(6));
    b.promoted_at = stored::stamp_text(r.opt_text(7));
    b.notified_at = stored::stamp_text(r.opt_text(8));
    b.created_at = *stored::stamp_text(r.text(9));
    b.cancelled_at = stored::stamp_text(r.opt_text(10));
    if (const auto at = r.opt_text(11)) b.attended_at = stored::wall_time_text(*at);
    if (r.error()) return std::unexpected(*r.error());
    // Someone booked straight into a free seat has no promotion instant and needs no message; a
    // promoted member later marked as a no-show drops out as well. The query in `to_notify` states
    // the same test in SQL, so the two must change together.
    b.to_notify = b.status == "booked" && b.promoted_at && !b.notified_at;
    return b;
}

Result<Booking> get(const Connection& conn, std::int64_t id) {
    auto st = db::prepare(conn, fmt::format("SELECT {} {} WHERE b.id = ?1", COLUMNS, FROM), {id});
    if (!st) return fail(st);
    auto has = db::step(*st);
    if (!has) return fail(has);
    if (!*has) return std::unexpected(not_found());
    return from_row(*st);
}

// The condition's text becomes part of the SQL, while its values go through `params`. Rows come in
// order of creation, with the id settling equal instants; the waiting list of a lesson and the
// order in which `copy` hands out seats rest on this.
Result<std::vector<Booking>> select(const Connection& conn, Condition condition,
                                    std::initializer_list<Value> params, bool with_unreadable) {
    auto st = db::prepare(conn,
                          fmt::format("SELECT {} {} WHERE {} ORDER BY b.created_at, b.id", COLUMNS,
                                      FROM, condition.text()),
                          params);
    if (!st) return fail(st);
    return rows_of(*st, with_unreadable);
}

Result<std::vector<Booking>> of_lesson(const Connection& conn, std::int64_t series_id,
                                       std::string_view occurrence_date) {
    auto rows =
        select(conn, "b.series_id = ?1 AND b.occurrence_date = ?2 AND b.status <> 'cancelled'",
               {series_id, std::string(occurrence_date)});
    if (!rows) return rows;
    std::vector<Booking> seated;
    std::vector<Booking> waiting;
    // No-shows go with the seated. The waiting keep the order of the query, which is also the one
    // `promote` follows, so the first one shown is the next to move up.
    for (auto& b : *rows) (b.status == "waiting" ? waiting : seated).push_back(std::move(b));
    // Each name lower-cased once; the sort then moves positions.
    std::vector<std::string> keys;
    keys.reserve(seated.size());
    for (const auto& b : seated) keys.push_back(util::unicode::to_lower(b.member_name));
    std::vector<std::size_t> order(seated.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // `order` holds positions into both `keys` and `seated`, so neither may change until the sort
    // is done. With names "rossi" and "Bianchi" it goes from 0, 1 to 1, 0. The id settles equal
    // names, which makes the result definite although this sort is not stable.
    std::ranges::sort(order, [&](std::size_t x, std::size_t y) {
        if (const int c = keys[x].compare(keys[y]); c != 0) return c < 0;
        return seated[x].id < seated[y].id;
    });
    std::vector<Booking> out;
    out.reserve(seated.size() + waiting.size());
    // Each position occurs once in `order`, so no booking is moved from twice.
    for (const auto i : order) out.push_back(std::move(seated[i]));
    for (auto& b : waiting) out.push_back(std::move(b));
    return out;
}

// The lessons in which a matching booking occupies a seat. A no-show counts, since marking one
// frees nothing; a waiting booking does not. Ten seated bookings of one lesson make a single
// entry.
Result<LessonSet> seats_held(const Connection& conn, Condition condition,
                             std::initializer_list<Value> params) {
    // The condition in brackets, so that an OR inside it cannot escape the status test.
    auto st =
        db::prepare(conn,
                    fmt::format("SELECT DISTINCT series_id, occurrence_date FROM crm_bookings "
                                "WHERE ({}) AND status IN ('booked','no_show')",
                                condition.text()),
                    params);
    if (!st) return fail(st);
    LessonSet out;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        const auto series = r.integer(0);
        // A stored day that cannot be read names no lesson, so there is no seat to report for it.
        if (auto day = stored::date_text(r.text(1))) out.insert(std::make_pair(series, *day));
    });
    if (!walked) return fail(walked);
    return out;
}

// ---- Reasons and booking ----

Result<std::vector<std::string>> reasons(const Connection& conn, std::int64_t member_id,
                                         Date date) {
    // What stands against the booking on the day of the lesson, not on the day of the request. An
    // empty list means no objection; the subscription comes before the certificate, and both may
    // be present.
    std::vector<std::string> out;
    auto subs = subscriptions::load(conn, member_id, subscriptions::EntryDays::read, Texts::listed);
    if (!subs) return fail(subs);
    // One subscription active on that day is enough, whatever the state of the others.
    const bool covered = std::ranges::any_of(*subs, [&](const subscriptions::Sub& s) {
        return status_at(s.period(), date) == Status::active;
    });
    if (!covered) out.emplace_back(SUBSCRIPTION);
    auto cert = members::latest_certificate(conn, member_id);
    if (!cert) return fail(cert);
    // The comparison is between day texts and strict: a certificate expiring on the 10th covers a
    // lesson on the 10th but not one on the 11th. An unreadable expiry is "", which sorts before
    // any date and so counts as expired.
    if (!*cert || (*cert)->expires_on < date.to_string()) out.emplace_back(CERTIFICATE);
    return out;
}

// A rehearsal of `create` that writes nothing. The member is looked up only so that an unknown id
// fails: being archived is not reported here, nor is a past or full lesson. The reasons are judged
// on the lesson's actual date, which is parsed again from the lookup.
Result<std::vector<std::string>> check(const Connection& conn, std::int64_t series_id,
                                       std::string_view occurrence_date, std::int64_t member_id,
                                       Date today) {
    auto lesson = lesson_of(conn, series_id, occurrence_date, today);
    if (!lesson) return fail(lesson);
    if (auto member = members::archived(conn, member_id); !member) return fail(member);
    auto date = parse_date("date", lesson->date);
    if (!date) return fail(date);
    return reasons(conn, member_id, *date);
}

// Refusals come back as outcomes and not as errors, so that `copy` can note one member and go on
// with the next. The tests run in a fixed order: archived, already booked, reasons, seats. Whether
// the lesson is past is not tested here; both callers do that first.
Result<BookOutcome> book(const Connection& conn, const Lesson& lesson, std::int64_t member_id,
                         bool force, std::string_view now) {
    using Kind = BookOutcome::Kind;
    auto archived = members::archived(conn, member_id);
    if (!archived) return fail(archived);
    if (*archived) return BookOutcome{Kind::member_archived, std::nullopt, {}};

    // Waiting and no-show rows count as existing bookings too. A cancelled one does not, so a
    // member who cancelled can book again and gets a new row.
    auto st = db::prepare(conn,
                          "SELECT count(*) FROM crm_bookings WHERE series_id = ?1 AND "
                          "occurrence_date = ?2 AND member_id = ?3 AND status <> 'cancelled'",
                          {lesson.series_id, lesson.occurrence_date, member_id});
    if (!st) return fail(st);
    if (auto has = db::step(*st); !has) return fail(has);
    {
        db::Row r(*st);
        const auto existing = r.integer(0);
        if (r.error()) return std::unexpected(*r.error());
        if (existing >= 1) return BookOutcome{Kind::already_booked, std::nullopt, {}};
    }

    auto date = parse_date("date", lesson.date);
    if (!date) return fail(date);
    auto found = reasons(conn, member_id, *date);
    if (!found) return fail(found);
    if (!force && !found->empty())
        return BookOutcome{Kind::needs_force, std::nullopt, std::move(*found)};

    // Force never makes a seat: a full lesson puts a forced booking on the waiting list too.
    auto counts = lessons::counts_of(conn, lesson.series_id, lesson.occurrence_date);
    if (!counts) return fail(counts);
    // The counts are read afresh because `copy` passes the same `lesson` for several members, and
    // its own figures predate their inserts. With capacity 10 and 9 booked, the first member gets
    // the seat; for the next one 10 < 10 is false, so the booking waits.
    const std::string_view status = counts->booked < lesson.info.capacity ? "booked" : "waiting";
    // Records which objections were overridden. It stays NULL when there were none, even if the
    // caller asked to force.
    const Value forced = found->empty() ? Value() : Value(join_codes(*found));

    if (auto r = db::run(conn,
                         "INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, "
                         "forced, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         {lesson.series_id, lesson.occurrence_date, member_id, std::string(status),
                          forced, std::string(now)});
        !r)
        return fail(r);
    // Taken at once: an insert made on this connection while attendance is recomputed would
    // replace it.
    const auto id = conn.last_insert_rowid();
    if (auto a = attendance_of(conn, id); !a) return fail(a);
    auto booking = get(conn, id);
    if (!booking) return fail(booking);
    return BookOutcome{Kind::booked, std::move(*booking), {}};
}

// Books one member and turns each refusal of `book` into an error. A waiting booking is a success
// here, so the caller has to read the status of the answer.
Result<Booking> create(const Connection& conn, std::int64_t series_id,
                       std::string_view occurrence_date, std::int64_t member_id, bool force,
                       Date today, std::string_view now) {
    auto lesson = lesson_of(conn, series_id, occurrence_date, today);
    if (!lesson) return fail(lesson);
    if (lesson->past) return std::unexpected(lesson_past());
    auto outcome = book(conn, *lesson, member_id, force, now);
    if (!outcome) return fail(outcome);
    switch (outcome->kind) {
        case BookOutcome::Kind::booked:
            return std::move(*outcome->booking);
        case BookOutcome::Kind::member_archived:
            return std::unexpected(members::member_archived());
        case BookOutcome::Kind::already_booked:
            return std::unexpected(
                CrmError("crm/already-booked", "l'iscritto e' gia' prenotato a questa lezione"));
        case BookOutcome::Kind::needs_force:
            break;
    }
    // The message is the joined reason codes rather than a sentence, so a caller can tell from it
    // what would have to be forced.
    return std::unexpected(CrmError("crm/booking-needs-force", join_codes(outcome->reasons)));
}

// ---- Changes ----

Result<Booking> cancel(const Connection& conn, std::int64_t id, Date today, std::string_view now,
                       std::vector<std::int64_t>* moved_up) {
    // This copy keeps the status from before the cancellation, which decides further down whether
    // a seat was freed.
    auto b = get(conn, id);
    if (!b) return b;
    // A no-show has to be set back to booked before it can be cancelled; a cancelled booking is
    // refused, which keeps its first cancellation instant.
    if (b->status != "booked" && b->status != "waiting")
        return std::unexpected(CrmError::invalid_input("questa prenotazione non si puo' disdire"));
    if (auto r = cancel_row(conn, id, now); !r) return fail(r);
    if (auto a = attendance_of(conn, id); !a) return fail(a);
    // Leaving the waiting list frees no seat. The row is already cancelled at this point, so the
    // count that `promote` sees includes the free place.
    if (b->status == "booked")
        if (auto p = promote(conn, b->series_id, b->occurrence_date, today, now, nullptr, moved_up);
            !p)
            return fail(p);
    return get(conn, id);
}

// The bare write: it tests no status, recomputes no attendance and promotes nobody. `cancel` puts
// those steps around it.
Result<void> cancel_row(const Connection& conn, std::int64_t id, std::string_view now) {
    return db::run(conn, CANCEL_SQL, {std::string(now), id});
}

Result<void> promote(const Connection& conn, std::int64_t series_id,
                     std::string_view occurrence_date, Date today, std::string_view now,
                     lessons::FindCache* cache, std::vector<std::int64_t>* moved_up) {
    auto lesson = lesson_of(conn, series_id, occurrence_date, today, cache);
    if (!lesson) {
        // An unreadable day is the caller's error, and it is told apart before the next test,
        // where a lesson that does not exist just means there is nobody to move up.
        if (lesson.error().code == "crm/invalid-date") return fail(lesson);
        if (lessons::no_lesson(lesson.error())) return {};
        return fail(lesson);
    }
    if (lesson->past) return {};
    // Compared before subtracting: a capacity read from imported data may be any integer.
    if (lesson->info.capacity <= lesson->info.booked) return {};
    // Capacity 12 with 10 booked leaves 2, which becomes the LIMIT below: the two longest waiting
    // move up.
    const std::int64_t free = lesson->info.capacity - lesson->info.booked;
    auto st =
        db::prepare(conn,
                    "SELECT id FROM crm_bookings WHERE series_id = ?1 AND occurrence_date = ?2 "
                    "AND status = 'waiting' ORDER BY created_at, id LIMIT ?3",
                    {series_id, std::string(occurrence_date), free});
    if (!st) return fail(st);
    // The ids are gathered before any row is written, so the updates do not disturb the walk over
    // the rows still waiting.
    std::vector<std::int64_t> ids;
    auto walked = db::each_row(*st, [&](db::Row& r) { ids.push_back(r.integer(0)); });
    if (!walked) return fail(walked);
    for (const auto id : ids) {
        // `notified_at` is not touched; it is empty for a booking that has only waited, and that
        // makes the promoted one show up as to be notified.
        if (auto r = db::run(conn,
                             "UPDATE crm_bookings SET status = 'booked', promoted_at = ?1 WHERE "
                             "id = ?2",
                             {std::string(now), id});
            !r)
            return r;
        if (auto a = attendance_of(conn, id); !a) return a;
        if (moved_up) moved_up->push_back(id);
    }
    return {};
}

Result<Booking> set_no_show(const Connection& conn, std::int64_t id, bool no_show, Date today) {
    auto b = get(conn, id);
    if (!b) return b;
    auto lesson = lesson_of(conn, b->series_id, b->occurrence_date, today);
    if (!lesson) return fail(lesson);
    auto date = parse_date("date", lesson->date);
    if (!date) return fail(date);
    if (today < *date)
        return std::unexpected(CrmError("crm/lesson-future", "la lezione non c'e' ancora stata"));
    // The switch works both ways, and only from the opposite state: marking needs "booked",
    // unmarking needs "no_show". Marking twice is therefore refused, as is a waiting or cancelled
    // booking. The test above compares days only, so a lesson of today can be marked before its
    // hour. Nobody is promoted, because the seat stays taken.
    const std::string_view from = no_show ? "booked" : "no_show";
    const std::string_view to = no_show ? "no_show" : "booked";
    if (b->status != from)
        return std::unexpected(CrmError::invalid_input("stato della prenotazione non adatto"));
    if (auto r = db::run(conn, "UPDATE crm_bookings SET status = ?1 WHERE id = ?2",
                         {std::string(to), id});
        !r)
        return fail(r);
    if (auto a = attendance_of(conn, id); !a) return fail(a);
    return get(conn, id);
}

Result<Booking> set_notified(const Connection& conn, std::int64_t id, std::string_view now) {
    auto b = get(conn, id);
    if (!b) return b;
    // Once the instant is written the flag turns false, so a second call is refused and the first
    // instant stays.
    if (!b->to_notify)
        return std::unexpected(CrmError::invalid_input("non c'e' nessuno da avvisare"));
    if (auto r = db::run(conn, "UPDATE crm_bookings SET notified_at = ?1 WHERE id = ?2",
                         {std::string(now), id});
        !r)
        return fail(r);
    return get(conn, id);
}

Result<void> remove(const Connection& conn, std::int64_t id, Date today, std::string_view now) {
    // Read only to answer an unknown id with an error; the deletion itself would pass silently
    // over no row.
    if (auto b = get(conn, id); !b) return fail(b);
    return delete_where(conn, "id = ?1", id, today, now);
}

// The condition goes into two statements that read `crm_bookings` without an alias, so its columns
// must be bare names and its only parameter ?1.
Result<void> delete_where(const Connection& conn, Condition condition, std::int64_t param,
                          Date today, std::string_view now) {
    // Which seats are held must be asked before the deletion, as afterwards no row is left to
    // tell.
    auto held = seats_held(conn, condition, {param});
    if (!held) return fail(held);
    LessonSet refill;
    for (const auto& [series_id, occurrence_date] : *held) {
        auto lesson = lesson_of(conn, series_id, occurrence_date, today);
        if (!lesson) {
            const auto& e = lesson.error();
            // A lesson that cannot be found has no seats to refill, but its bookings are still
            // deleted. Any other failure stops here, before the DELETE.
            if (e.code == "crm/invalid-date" || lessons::no_lesson(e)) continue;
            return fail(lesson);
        }
        if (!lesson->past) refill.emplace(series_id, occurrence_date);
    }
    if (auto r = db::run(conn, fmt::format("DELETE FROM crm_bookings WHERE {}", condition.text()),
                         {param});
        !r)
        return r;
    // Waiting bookings that matched the condition are gone by now, so only the remaining ones can
    // move up.
    for (const auto& [series_id, occurrence_date] : refill)
        if (auto p = promote(conn, series_id, occurrence_date, today, now); !p) return p;
    return {};
}

Result<ArchivedBookings> cancel_future_for_member(const Connection& conn, std::int64_t member_id,
                                                  Date today, std::string_view now) {
    auto live = select(conn, "b.member_id = ?1 AND b.status IN ('booked','waiting')", {member_id});
    if (!live) return fail(live);
    ArchivedBookings out;
    std::vector<std::int64_t> moved_up;
    for (const auto& b : *live) {
        auto lesson = lesson_of(conn, b.series_id, b.occurrence_date, today);
        if (!lesson) {
            // With the lesson gone there is no seat to pass on, so the row alone is cancelled, and
            // it is not counted in the answer. Past lessons, just below, keep their bookings as
            // history.
            if (!lessons::lesson_gone(lesson.error())) return fail(lesson);
            if (auto r = cancel_row(conn, b.id, now); !r) return fail(r);
            continue;
        }
        if (lesson->past) continue;
        if (auto c = cancel(conn, b.id, today, now, &moved_up); !c) return fail(c);
        ++out.cancelled;
    }
    // The lines are built after the last cancellation, so they show the promoted bookings as they
    // finally stand. One whose lesson is gone yields no line and is left out.
    for (const auto id : moved_up) {
        auto row = get(conn, id);
        if (!row) return fail(row);
        auto l = line(conn, std::move(*row), today);
        if (!l) return fail(l);
        if (*l) out.promoted.push_back(std::move((*l)->line));
    }
    return out;
}

// ---- Lines and copying ----

Result<std::optional<Line>> line(const Connection& conn, Booking booking, Date today,
                                 lessons::FindCache* cache) {
    auto lesson = lesson_of(conn, booking.series_id, booking.occurrence_date, today, cache);
    if (!lesson) {
        // An empty optional tells the caller to leave the booking out of its list; an error would
        // make the whole list fail.
        if (lessons::lesson_gone(lesson.error())) return std::optional<Line>();
        return fail(lesson);
    }
    Line out;
    out.past = lesson->past;
    out.line.booking = std::move(booking);
    out.line.date = std::move(lesson->date);
    out.line.start_time = std::move(lesson->start_time);
    out.line.title = std::move(lesson->title);
    out.line.room_name = std::move(lesson->info.room_name);
    // What a list shows, whatever the stored texts.
    cut_for_list(out.line.title);
    cut_for_list(out.line.room_name);
    return std::optional<Line>(std::move(out));
}

Result<MemberBookings> member_bookings(const Connection& conn, std::int64_t member_id, Date today) {
    // Only an unknown member stops here. The archived flag itself is ignored, so an archived
    // member's bookings can still be listed.
    if (auto m = members::archived(conn, member_id); !m) return fail(m);
    auto rows = select(conn, "b.member_id = ?1 AND b.status <> 'cancelled'", {member_id}, true);
    if (!rows) return fail(rows);
    // One read of the names and of each series for the whole list; a line shows no counts.
    lessons::FindCache cache;
    cache.counts = false;
    MemberBookings out;
    for (auto& b : *rows) {
        if (!b.kept.empty()) {
            // Of no lesson: its series' title, for the member's page to show it.
            if (out.unreadable.size() >= MEMBER_LIST_LIMIT) continue;
            BookingLine l;
            auto title = db::lift(conn.scalar("SELECT list_title FROM agenda_series WHERE id = ?1",
                                              {Value(b.series_id)}));
            if (!title) return fail(title);
            // The outer test is for a series row that exists, the inner one for a value that is
            // text; failing either, the title stays empty and the line is still shown.
            if (*title)
                if (const auto* t = std::get_if<std::string>(&**title)) l.title = *t;
            l.booking = std::move(b);
            out.unreadable.push_back(std::move(l));
            continue;
        }
        auto l = line(conn, std::move(b), today, &cache);
        if (!l) return fail(l);
        if (!*l) continue;
        ((*l)->past ? out.past : out.upcoming).push_back(std::move((*l)->line));
    }
    sort_lines(out.upcoming, false);
    sort_lines(out.past, true);
    // Cut only after sorting, so the limit keeps the nearest upcoming lessons and the most recent
    // past ones.
    if (out.upcoming.size() > MEMBER_LIST_LIMIT) out.upcoming.resize(MEMBER_LIST_LIMIT);
    if (out.past.size() > MEMBER_LIST_LIMIT) out.past.resize(MEMBER_LIST_LIMIT);
    return out;
}

Result<std::vector<BookingLine>> to_notify(const Connection& conn, Date today) {
    auto rows = select(conn,
                       "b.status = 'booked' AND b.promoted_at IS NOT NULL AND "
                       "b.notified_at IS NULL",
                       {});
    if (!rows) return fail(rows);
    lessons::FindCache cache;
    cache.counts = false;
    std::vector<BookingLine> out;
    for (auto& b : *rows) {
        auto l = line(conn, std::move(b), today, &cache);
        if (!l) return fail(l);
        // A promotion to a lesson that is over or gone is no longer worth a message, so it is
        // dropped from the list though its row still lacks a notification instant.
        if (!*l || (*l)->past) continue;
        out.push_back(std::move((*l)->line));
    }
    sort_lines(out, false);
    return out;
}

Result<CopyResult> copy(const Connection& conn, std::int64_t from_series_id,
                        std::string_view from_date, std::int64_t to_series_id,
                        std::string_view to_date, bool force, Date today, std::string_view now) {
    auto from = parse_date("fromDate", from_date);
    if (!from) return fail(from);
    auto to = parse_date("toDate", to_date);
    if (!to) return fail(to);
    // The parsed days are compared, not the texts as given. Copying a lesson onto itself would
    // only report its holders as already booked.
    if (from_series_id == to_series_id && *from == *to)
        return std::unexpected(CrmError::invalid_input(
            "la lezione di origine e quella di destinazione sono la stessa"));
    // Dates, capacities and counts only: the texts as a list carries them.
    lessons::FindCache cache;
    auto source = lessons::find(conn, from_series_id, *from, today, &cache);
    if (!source) return fail(source);
    auto target = lessons::find(conn, to_series_id, *to, today, &cache);
    if (!target) return fail(target);
    // Only the target must still be to come; the source may well be past, which is why its
    // no-shows are among the holders read below.
    if (target->past) return std::unexpected(lesson_past());

    auto holders = select(conn,
                          "b.series_id = ?1 AND b.occurrence_date = ?2 AND b.status IN "
                          "('booked','no_show')",
                          {from_series_id, source->occurrence_date});
    if (!holders) return fail(holders);
    CopyResult out;
    for (const auto& h : *holders) {
        // Holders are booked in the order their bookings were created, so the earliest get the
        // seats: three holders and two free places give 2 booked and 1 waiting. A refusal skips
        // one member, while an error ends the copy with the earlier inserts already made.
        auto outcome = book(conn, *target, h.member_id, force, now);
        if (!outcome) return fail(outcome);
        using Kind = BookOutcome::Kind;
        switch (outcome->kind) {
            case Kind::booked:
                ++(outcome->booking->status == "booked" ? out.booked : out.waiting);
                break;
            case Kind::already_booked:
                out.skipped.push_back({h.member_id, h.member_name, "already", {}});
                break;
            case Kind::member_archived:
                out.skipped.push_back({h.member_id, h.member_name, "archived", {}});
                break;
            // Comes up only without `force`. The reasons go along so that the caller can show them
            // for each member.
            case Kind::needs_force:
                out.skipped.push_back(
                    {h.member_id, h.member_name, "needsForce", std::move(outcome->reasons)});
                break;
        }
    }
    return out;
}

}  // namespace crm::classes::bookings
