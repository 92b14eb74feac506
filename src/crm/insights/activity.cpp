#include "crm/insights/activity.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/settings.hpp"

namespace crm::insights::activity {

namespace {

using query::lift;

// A decimal number with an optional leading '+' or '-' and at least one digit, within the signed
// 64-bit range; none otherwise.
std::optional<std::int64_t> signed_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Accumulated towards the sign so that the most negative value is reachable.
        if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))
            return std::nullopt;
    }
    return v;
}

// Bytes of the UTF-8 character starting at s[0] (at least 1; continuation bytes follow the lead).
std::size_t char_len(std::string_view s) {
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return n;
}

template <class T>
Result<void> take(store::sql::Result<T>&& r, T& into) {
    if (!r) return std::unexpected(CrmError(r.error()));
    into = std::move(*r);
    return {};
}

// The day tracking of attendance started, when marking is on and the stored day is a date.
Result<std::optional<Date>> tracking_start(const Connection& conn) {
    auto s = settings::get(conn);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!s->checkin_attendance_enabled) return std::optional<Date>{};
    auto since = settings::read_setting(conn, settings::CHECKIN_ATTENDANCE_SINCE);
    if (!since) return std::unexpected(std::move(since.error()));
    if (!*since) return std::optional<Date>{};
    return Date::parse(**since);
}

}  // namespace

std::optional<std::int64_t> time_of_day(std::string_view at) {
    if (at.size() <= 10) return std::nullopt;
    std::string_view rest = at.substr(10);
    rest.remove_prefix(char_len(rest));
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hours = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    std::string_view minutes = rest;
    std::string_view seconds;
    bool has_seconds = false;
    if (const auto second = rest.find(':'); second != std::string_view::npos) {
        minutes = rest.substr(0, second);
        seconds = rest.substr(second + 1);
        has_seconds = true;
    }
    const auto h = signed_number(hours);
    const auto m = signed_number(minutes);
    if (!h || !m) return std::nullopt;
    std::int64_t s = 0;
    if (has_seconds) {
        const auto parsed = signed_number(seconds);
        if (!parsed) return std::nullopt;
        s = *parsed;
    }
    std::int64_t total = 0;
    std::int64_t part = 0;
    if (__builtin_mul_overflow(*h, 3600, &total)) return std::nullopt;
    if (__builtin_mul_overflow(*m, 60, &part) || __builtin_add_overflow(total, part, &total))
        return std::nullopt;
    if (__builtin_add_overflow(total, s, &total)) return std::nullopt;
    return total;
}

Result<std::vector<VisitDay>> visits(const Connection& conn) {
    auto st = query::prepare(conn,
                             "SELECT member_id, at, direction FROM crm_visits "
                             "ORDER BY member_id, at, id");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<VisitDay> out;
    struct Pending {
        std::size_t index;
        std::int64_t second;
    };
    std::optional<Pending> pending;
    std::int64_t member = 0;
    std::string at;
    std::string direction;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(st->get_int(0), member); !r) return r;
        if (auto r = take(st->get_text(1), at); !r) return r;
        if (auto r = take(st->get_text(2), direction); !r) return r;
        if (at.size() < 10) return {};
        const auto day = Date::parse(std::string_view(at).substr(0, 10));
        if (!day) return {};
        const auto second = time_of_day(at);
        if (direction == "in") {
            out.push_back(VisitDay{member, *day, std::nullopt});
            pending.reset();
            if (second) pending = Pending{out.size() - 1, *second};
            return {};
        }
        const auto entry = std::exchange(pending, std::nullopt);
        if (!entry || !second) return {};
        VisitDay& record = out[entry->index];
        if (record.member_id != member || record.day != *day) return {};
        std::int64_t diff = 0;
        if (__builtin_sub_overflow(*second, entry->second, &diff) || diff < 0) return {};
        // (diff + 30) / 60 without the sum.
        record.minutes = diff / 60 + (diff % 60 + 30) / 60;
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::vector<BookingDay>> bookings(const Connection& conn, Date today) {
    auto since = tracking_start(conn);
    if (!since) return std::unexpected(std::move(since.error()));
    static const std::string sql = fmt::format(
        "SELECT b.member_id, COALESCE(e.date, b.occurrence_date), b.status, "
        "b.attended_at IS NOT NULL {}",
        BOOKING_CLAUSE);
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<BookingDay> out;
    std::int64_t member = 0;
    std::string date;
    std::string status;
    std::int64_t attended = 0;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(st->get_int(0), member); !r) return r;
        if (auto r = take(st->get_text(1), date); !r) return r;
        if (auto r = take(st->get_text(2), status); !r) return r;
        if (auto r = take(st->get_int(3), attended); !r) return r;
        const auto day = Date::parse(date);
        if (!day) return {};
        bool missed = false;
        if (status == "no_show")
            missed = true;
        else if (attended != 0 || *day >= today)
            missed = false;
        else
            missed = *since && *day >= **since;
        out.push_back(BookingDay{member, *day, missed});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::vector<Workout>> workouts(const Connection& conn) {
    auto st = query::prepare(
        conn,
        "SELECT m.id, substr(json_extract(e.doc, '$.startedAt'), 1, 10) FROM entries e "
        "JOIN members m ON m.athlete_key = e.vault_id WHERE m.archived_at IS NULL AND "
        "coalesce(json_extract(e.doc, '$.startedAt'), '') <> ''");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Workout> out;
    std::int64_t member = 0;
    std::string date;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(st->get_int(0), member); !r) return r;
        if (auto r = take(st->get_text(1), date); !r) return r;
        if (const auto day = Date::parse(date)) out.push_back(Workout{member, *day});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Result<std::vector<LessonFill>> lesson_fill(const Connection& conn) {
    static const std::string sql = [] {
        constexpr std::string_view from = "FROM crm_bookings b";
        std::string clause(BOOKING_CLAUSE);
        clause.replace(clause.find(from), from.size(),
                       "FROM crm_bookings b JOIN agenda_series s ON s.id = b.series_id");
        return fmt::format(
            "SELECT COALESCE(e.date, b.occurrence_date), count(*), "
            "COALESCE(e.capacity, s.capacity, 0) {} GROUP BY b.series_id, b.occurrence_date",
            clause);
    }();
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<LessonFill> out;
    std::string date;
    std::int64_t booked = 0;
    std::int64_t capacity = 0;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(st->get_text(0), date); !r) return r;
        if (auto r = take(st->get_int(1), booked); !r) return r;
        if (auto r = take(st->get_int(2), capacity); !r) return r;
        if (const auto day = Date::parse(date)) out.push_back(LessonFill{*day, booked, capacity});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace crm::insights::activity
