/*
 * Keeps the attendance mark of bookings in step with the recorded entries: a booking in status
 * "booked" gets the time of the member's first entry that falls inside its lesson's window, and
 * otherwise no mark. The public functions settle which member and day are concerned, then check
 * that the setting is on and that a lesson lookup is installed, and then hand over to recompute,
 * which rewrites only marks that differ. The lookup is the one piece of shared state, held behind
 * a mutex and used through a counted copy. If the setting is off or no lookup is installed, stored
 * marks stay as they are.
 */
#include "crm/attendance.hpp"

#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "crm/query.hpp"
#include "crm/settings.hpp"
#include "crm/stored.hpp"

namespace crm::attendance {

namespace {

using query::lift;
using store::sql::Value;

// Guards the pointer returned by installed(). As a local static it is built on first use, so a
// lookup can be installed even while other globals are still being initialised.
std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}

// Null means that no lookup is installed. It returns a reference to the shared pointer itself, so
// touch it only with lookup_mutex() held.
std::shared_ptr<const LessonLookup>& installed() {
    static std::shared_ptr<const LessonLookup> l;
    return l;
}

// Copies the pointer under the lock and releases the lock before the lookup is called. The copy
// keeps that function alive if another thread replaces it meanwhile, and a slow lookup blocks
// nobody.
std::shared_ptr<const LessonLookup> current_lookup() {
    std::lock_guard lock(lookup_mutex());
    return installed();
}

// A field of an entry's time: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> number(std::string_view text) {
    // std::from_chars takes a minus sign but not a plus, so a leading plus is removed here. A lone
    // "+" leaves nothing and gives none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing stops at the first character that is no digit, so the end must be checked too: "1x"
    // would otherwise pass as 1. A value too large for 64 bits arrives as an error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Minutes from midnight of a strict "HH:MM" (00-23, 00-59); none otherwise.
std::optional<std::int64_t> start_minutes(std::string_view t) {
    // The length is tested first because the tests after it index up to the fifth character.
    if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) ||
        !digit(t[4]))
        return std::nullopt;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    // "18:30" gives 18 * 60 + 30 = 1110.
    return std::int64_t(h) * 60 + m;
}

// The lesson's window in seconds from midnight. None when the date text is not valid, the lookup
// throws or knows no lesson, or the start time is not strict "HH:MM". The lookup is asked with the
// booking's original occurrence date, even if that occurrence was moved.
std::optional<Window> window_with(const LessonLookup& lookup, const Connection& conn,
                                  std::int64_t series_id, std::string_view occurrence_date) {
    const auto date = stored::date(occurrence_date);
    if (!date) return std::nullopt;
    std::optional<LessonTime> lesson;
    try {
        lesson = lookup(conn, series_id, *date);
    } catch (const std::exception&) {
        return std::nullopt;  // a lookup that cannot answer gives no window
    }
    if (!lesson) return std::nullopt;
    const auto start = start_minutes(lesson->start_time);
    if (!start) return std::nullopt;
    const std::int64_t duration = lesson->duration_min.value_or(0);
    // A lesson at 18:30 lasting 60 minutes ends at (1110 + 60) * 60 = 70200 and opens
    // EARLY_SECONDS before 66600. With no duration the window closes at the start time. A lesson
    // running past midnight ends above 86400, but recompute compares it with entries of the one
    // day only.
    return Window{*start * 60 - EARLY_SECONDS, (*start + duration) * 60};
}

// The effective date of a booking, joined in every booking query below.
constexpr std::string_view EFFECTIVE_JOIN =
    " LEFT JOIN agenda_exceptions e ON e.series_id = b.series_id"
    " AND e.original_date = b.occurrence_date AND e.action = 'move'";

// An entry with its time in both forms: the stored text, which becomes the mark, and the second of
// the day, which is compared with the window.
struct Entry {
    std::string at;
    std::int64_t second = 0;
};

struct BookingRow {
    std::int64_t id = 0;
    std::int64_t series_id = 0;
    std::string occurrence_date;
    std::string status;
    std::optional<std::string> attended_at;
};

// `ricalcola` once marking is known to be on and a lookup is installed.
Result<void> recompute(const Connection& conn, const LessonLookup& lookup, std::int64_t member_id,
                       std::string_view day) {
    // Entries of the day, in order; those whose time cannot be read are left out.
    std::vector<Entry> entries;
    {
        // The order matters: the first entry found inside a window becomes the mark, so the rows
        // must come earliest first.
        auto st = query::prepare(conn,
                                 "SELECT at FROM crm_visits WHERE member_id = ?1 AND "
                                 "substr(at,1,10) = ?2 AND direction = 'in' ORDER BY at, id",
                                 {Value(member_id), Value(std::string(day))});
        if (!st) return std::unexpected(std::move(st.error()));
        auto walked = query::each_row(*st, [&](query::Row& row) {
            auto at = row.text(0);
            if (auto s = entry_second(at)) entries.push_back({std::move(at), *s});
        });
        if (!walked) return walked;
    }

    // The member's bookings of that effective date, every status.
    std::vector<BookingRow> bookings;
    {
        // A moved occurrence counts on the date it was moved to, any other on its own date. Other
        // statuses are read too, so that a booking no longer "booked" loses a mark it still
        // carries. Rows are collected before any update, as the updates write to the table this
        // query reads.
        auto st = query::prepare(
            conn,
            std::string("SELECT b.id, b.series_id, b.occurrence_date, b.status, b.attended_at "
                        "FROM crm_bookings b") +
                std::string(EFFECTIVE_JOIN) +
                " WHERE b.member_id = ?1 AND COALESCE(e.date, b.occurrence_date) = ?2"
                " ORDER BY b.id",
            {Value(member_id), Value(std::string(day))});
        if (!st) return std::unexpected(std::move(st.error()));
        auto walked = query::each_row(*st, [&](query::Row& row) {
            // The mark as stored: one the program did not write (no meaning to the judge) differs
            // from every mark and is written again.
            bookings.push_back(
                {row.integer(0), row.integer(1), row.text(2), row.text(3), row.opt_text(4)});
        });
        if (!walked) return walked;
    }

    // The mark starts empty and stays so unless the booking is "booked", its window is known and
    // an entry fits. Entries are not used up, so one entry can mark several lessons whose windows
    // overlap.
    for (const auto& b : bookings) {
        std::optional<std::string> mark;
        if (b.status == "booked") {
            if (const auto w = window_with(lookup, conn, b.series_id, b.occurrence_date)) {
                // Both ends count. For the 18:30 lesson of 60 minutes, an entry at 18:40 (67200)
                // fits and one at 19:40 (70800) does not, while 19:30:00 (70200) still does.
                for (const auto& e : entries)
                    if (w->start <= e.second && e.second <= w->end) {
                        mark = e.at;
                        break;
                    }
            }
        }
        // Two empty marks compare equal as well, so a booking that is already right costs no write
        // and repeating the calculation changes nothing.
        if (mark == b.attended_at) continue;
        if (auto u = query::run(conn, "UPDATE crm_bookings SET attended_at = ?1 WHERE id = ?2",
                                {store::sql::opt(mark), Value(b.id)});
            !u)
            return u;
    }
    return {};
}

// A failure to read the settings is passed on as an error, not taken as "off".
Result<bool> marking_on(const Connection& conn) {
    auto s = settings::get(conn);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->checkin_attendance_enabled;
}

}  // namespace

// Installs the lookup and returns the one it replaces, or an empty one if there was none; passing
// that result back restores the earlier state. An empty function uninstalls, since it is stored as
// null. Calls already running go on with the lookup they copied.
LessonLookup set_lesson_lookup(LessonLookup lookup) {
    auto next = lookup ? std::make_shared<const LessonLookup>(std::move(lookup)) : nullptr;
    std::shared_ptr<const LessonLookup> previous;
    {
        std::lock_guard lock(lookup_mutex());
        previous = std::exchange(installed(), std::move(next));
    }
    return previous ? *previous : LessonLookup{};
}

bool lesson_lookup_set() {
    return current_lookup() != nullptr;
}

// Reads fixed positions: hours at 11, minutes at 14 and, from 19 characters on, seconds at 17.
// "2024-05-06T18:30:15" gives 64800 + 1800 + 15 = 66615; a text cut after the minutes counts as
// second 0.
std::optional<std::int64_t> entry_second(std::string_view at) {
    if (at.size() < 16) return std::nullopt;
    const auto h = number(at.substr(11, 2));
    const auto m = number(at.substr(14, 2));
    if (!h || !m) return std::nullopt;
    std::int64_t s = 0;
    if (at.size() >= 19) {
        const auto sec = number(at.substr(17, 2));
        if (!sec) return std::nullopt;
        s = *sec;
    }
    return *h * 3600 + *m * 60 + s;
}

// Does not look at the attendance setting, so a window is given even when marking is off.
std::optional<Window> window(const Connection& conn, std::int64_t series_id,
                             std::string_view occurrence_date) {
    const auto lookup = current_lookup();
    if (!lookup) return std::nullopt;
    return window_with(*lookup, conn, series_id, occurrence_date);
}

// The day is the effective one: for a moved lesson, the date it was moved to. All the member's
// bookings of that day are recalculated, not a single one.
Result<void> ricalcola(const Connection& conn, std::int64_t member_id, std::string_view day) {
    auto on = marking_on(conn);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return {};
    const auto lookup = current_lookup();
    if (!lookup) return {};
    return recompute(conn, *lookup, member_id, day);
}

// Finds the booking's member and effective day, then recalculates that whole day. An id with no
// booking is no error: there is nothing to do.
Result<void> ricalcola_prenotazione(const Connection& conn, std::int64_t booking_id) {
    auto st = query::prepare(conn,
                             std::string("SELECT b.member_id, COALESCE(e.date, b.occurrence_date) "
                                         "FROM crm_bookings b") +
                                 std::string(EFFECTIVE_JOIN) + " WHERE b.id = ?1",
                             {Value(booking_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto member = lift(query::int_of(*st, 0));
    if (!member) return std::unexpected(std::move(member.error()));
    auto day = lift(query::text_of(*st, 1));
    if (!day) return std::unexpected(std::move(day.error()));
    return ricalcola(conn, *member, *day);
}

// Dates written year first sort as text, so "from today up to but not including tomorrow" picks
// every time of the day. Members without a visit today are not visited, and the first failure
// stops the loop with earlier members already updated; no transaction is opened here.
Result<void> ricalcola_oggi(const Connection& conn, Date today) {
    std::vector<std::int64_t> members;
    {
        auto st = query::prepare(
            conn, "SELECT DISTINCT member_id FROM crm_visits WHERE at >= ?1 AND at < ?2",
            {Value(today.to_string()), Value((today + 1).to_string())});
        if (!st) return std::unexpected(std::move(st.error()));
        auto walked =
            query::each_row(*st, [&](query::Row& row) { members.push_back(row.integer(0)); });
        if (!walked) return walked;
    }
    const std::string day = today.to_string();
    for (const auto m : members)
        if (auto r = ricalcola(conn, m, day); !r) return r;
    return {};
}

// Collects the member and effective day of the series' bookings that are not cancelled and are
// either due by today or already marked; a future booking without a mark has nothing to
// recalculate. The days are those in force at the time of the call: once an occurrence is moved,
// the same booking yields another day.
Result<Coppie> coppie_delle_serie(const Connection& conn, std::span<const std::int64_t> series_ids,
                                  Date today) {
    const std::string day = today.to_string();
    auto st = lift(conn.prepare(
        std::string("SELECT b.member_id, COALESCE(e.date, b.occurrence_date) FROM crm_bookings b") +
        std::string(EFFECTIVE_JOIN) +
        " WHERE b.series_id = ?1 AND b.status <> 'cancelled'"
        " AND (COALESCE(e.date, b.occurrence_date) <= ?2 OR b.attended_at IS NOT NULL)"));
    if (!st) return std::unexpected(std::move(st.error()));
    Coppie out;
    for (const auto id : series_ids) {
        // One prepared statement serves all the series. SQLite refuses new bindings on a statement
        // that has been stepped and not reset, so the reset comes first.
        if (auto r = lift(st->reset()); !r) return std::unexpected(std::move(r.error()));
        if (auto b = lift(st->bind(1, Value(id))); !b) return std::unexpected(std::move(b.error()));
        if (auto b = lift(st->bind(2, Value(day))); !b)
            return std::unexpected(std::move(b.error()));
        auto walked = query::each_row(*st, [&](query::Row& row) {
            auto member = row.integer(0);
            out.emplace(member, row.text(1));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
    }
    return out;
}

// Reads the setting and the lookup once for all pairs, where calling ricalcola in a loop would
// read them for each. An empty set returns before the settings are touched, and so cannot fail.
Result<void> ricalcola_tutte(const Connection& conn, const Coppie& pairs) {
    if (pairs.empty()) return {};
    auto on = marking_on(conn);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return {};
    const auto lookup = current_lookup();
    if (!lookup) return {};
    for (const auto& [member, day] : pairs)
        if (auto r = recompute(conn, *lookup, member, day); !r) return r;
    return {};
}

}  // namespace crm::attendance
