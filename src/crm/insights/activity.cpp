#include "crm/insights/activity.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/settings.hpp"
#include "crm/stored.hpp"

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

// The first sixteen bytes of `s` (zeros past its end) as two big-endian numbers: they compare
// as the bytes do, and equal numbers leave the order to the whole text.
std::pair<std::uint64_t, std::uint64_t> packed(std::string_view s) {
    std::uint64_t part[2] = {0, 0};
    for (std::size_t i = 0; i < 16 && i < s.size(); ++i)
        part[i / 8] |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * (7 - i % 8));
    return {part[0], part[1]};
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

namespace {

// The entries of the passes `st` reads (member_id, at, direction, id, in any order), taken by
// member, then `at`, then id. Passes are read in storage order and put in order here: walking the
// member index costs a look-up in the table for every pass, about ten times the whole scan at a
// big gym's size.
Result<std::vector<VisitDay>> ordered_entries(Result<query::Statement> st) {
    if (!st) return std::unexpected(std::move(st.error()));
    struct Pass {
        std::int64_t member;
        std::int64_t id;
        // The bytes of `at` after its date, the first sixteen as two numbers that compare as
        // the bytes do; the whole text decides only between equal numbers.
        std::uint64_t head;
        std::uint64_t tail;
        std::size_t at;  // where its `at` starts in `texts`
        std::size_t at_size;
        Date day;
        std::optional<std::int64_t> second;
        bool entry;
    };
    std::vector<Pass> passes;
    std::string texts;
    std::int64_t member = 0;
    std::int64_t id = 0;
    std::string at;
    std::string direction;
    auto read = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(query::int_of(*st, 0), member); !r) return r;
        if (auto r = take(query::text_of(*st, 1), at); !r) return r;
        if (auto r = take(query::text_of(*st, 2), direction); !r) return r;
        if (auto r = take(query::int_of(*st, 3), id); !r) return r;
        // A pass without a valid date is passed over without touching the pairing: its day as
        // the judge reads a pass's time (crm/stored.hpp).
        const auto i = stored::instant(at);
        if (!i) return {};
        const Date day = i->day;
        const auto [head, tail] = packed(std::string_view(at).substr(10));
        passes.push_back(Pass{member, id, head, tail, texts.size(), at.size(), day, time_of_day(at),
                              direction == "in"});
        texts += at;
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    const auto text_of = [&](const Pass& p) {
        return std::string_view(texts).substr(p.at, p.at_size);
    };
    // By member, then `at` (its date, fixed-width digits, orders as its text), then id.
    std::ranges::sort(passes, [&](const Pass& x, const Pass& y) {
        if (x.member != y.member) return x.member < y.member;
        if (x.day != y.day) return x.day < y.day;
        if (x.head != y.head) return x.head < y.head;
        if (x.tail != y.tail) return x.tail < y.tail;
        if (const auto c = text_of(x).compare(text_of(y)); c != 0) return c < 0;
        return x.id < y.id;
    });

    std::vector<VisitDay> out;
    struct Pending {
        std::size_t index;
        std::int64_t second;
    };
    std::optional<Pending> pending;
    for (const Pass& p : passes) {
        if (p.entry) {
            out.push_back(VisitDay{p.member, p.day, std::nullopt});
            pending.reset();
            if (p.second) pending = Pending{out.size() - 1, *p.second};
            continue;
        }
        const auto entry = std::exchange(pending, std::nullopt);
        if (!entry || !p.second) continue;
        VisitDay& record = out[entry->index];
        if (record.member_id != p.member || record.day != p.day) continue;
        std::int64_t diff = 0;
        if (__builtin_sub_overflow(*p.second, entry->second, &diff) || diff < 0) continue;
        // (diff + 30) / 60 without the sum.
        record.minutes = diff / 60 + (diff % 60 + 30) / 60;
    }
    return out;
}

}  // namespace

Result<std::vector<VisitDay>> visits(const Connection& conn) {
    return ordered_entries(
        query::prepare(conn, "SELECT member_id, at, direction, id FROM crm_visits"));
}

Result<std::vector<VisitDay>> visits(const Connection& conn, Date first, Date last) {
    std::vector<VisitDay> out;
    auto r = each_visit(conn, first, last, [&](const VisitDay& v) { out.push_back(v); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<void> each_visit(const Connection& conn, Date first, Date last,
                        const std::function<void(const VisitDay&)>& visit) {
    // The passes whose `at` starts with a day of the range (the others are passed over in any
    // case), in the order of the pairing. The table is scanned and the passes sorted by SQLite,
    // which spills to temporary files past its cache: walking the member index by `at` would cost
    // a table look-up per pass, and the answer holds only the entry waiting for its exit.
    auto st = query::prepare(conn,
                             "SELECT member_id, at, direction, id FROM crm_visits NOT INDEXED "
                             "WHERE substr(at, 1, 10) BETWEEN ?1 AND ?2 ORDER BY member_id, at, id",
                             {first.to_string(), last.to_string()});
    if (!st) return std::unexpected(std::move(st.error()));
    std::int64_t member = 0;
    std::int64_t id = 0;
    std::string at;
    std::string direction;
    // The last entry, given out once the pass after it is known; its time of day, if any.
    std::optional<VisitDay> held;
    std::optional<std::int64_t> held_second;
    const auto give = [&] {
        if (held) visit(*held);
        held.reset();
        held_second.reset();
    };
    auto read = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(query::int_of(*st, 0), member); !r) return r;
        if (auto r = take(query::text_of(*st, 1), at); !r) return r;
        if (auto r = take(query::text_of(*st, 2), direction); !r) return r;
        if (auto r = take(query::int_of(*st, 3), id); !r) return r;
        // A pass without a valid date is passed over without touching the pairing: its day as
        // the judge reads a pass's time (crm/stored.hpp).
        const auto i = stored::instant(at);
        if (!i) return {};
        const Date day = i->day;
        const auto second = time_of_day(at);
        if (direction == "in") {
            give();
            held = VisitDay{member, day, std::nullopt};
            held_second = second;
            return {};
        }
        if (held && held_second && second && held->member_id == member && held->day == day) {
            std::int64_t diff = 0;
            if (!__builtin_sub_overflow(*second, *held_second, &diff) && diff >= 0)
                // (diff + 30) / 60 without the sum.
                held->minutes = diff / 60 + (diff % 60 + 30) / 60;
        }
        give();
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    give();
    return {};
}

Result<std::vector<BookingDay>> bookings(const Connection& conn, Date today) {
    std::vector<BookingDay> out;
    auto r = each_booking(conn, today, [&](const BookingDay& b) { out.push_back(b); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<void> each_booking(const Connection& conn, Date today,
                          const std::function<void(const BookingDay&)>& booking) {
    auto since = tracking_start(conn);
    if (!since) return std::unexpected(std::move(since.error()));
    static const std::string sql = fmt::format(
        "SELECT b.member_id, COALESCE(e.date, b.occurrence_date), b.status, "
        "b.attended_at IS NOT NULL {}",
        BOOKING_CLAUSE);
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::int64_t member = 0;
    std::string date;
    std::string status;
    std::int64_t attended = 0;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(query::int_of(*st, 0), member); !r) return r;
        if (auto r = take(query::text_of(*st, 1), date); !r) return r;
        if (auto r = take(query::text_of(*st, 2), status); !r) return r;
        if (auto r = take(query::int_of(*st, 3), attended); !r) return r;
        const auto day = stored::date(date);
        if (!day) return {};
        bool missed = false;
        if (status == "no_show")
            missed = true;
        else if (attended != 0 || *day >= today)
            missed = false;
        else
            missed = *since && *day >= **since;
        booking(BookingDay{member, *day, missed});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Result<std::vector<Workout>> workouts(const Connection& conn) {
    std::vector<Workout> out;
    auto r = each_workout(conn, [&](const Workout& w) { out.push_back(w); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

Result<void> each_workout(const Connection& conn,
                          const std::function<void(const Workout&)>& workout) {
    auto st = query::prepare(
        conn,
        "SELECT m.id, substr(json_extract(e.doc, '$.startedAt'), 1, 10) FROM entries e "
        "JOIN members m ON m.athlete_key = e.vault_id WHERE m.archived_at IS NULL AND "
        "coalesce(json_extract(e.doc, '$.startedAt'), '') <> ''");
    if (!st) return std::unexpected(std::move(st.error()));
    std::int64_t member = 0;
    std::string date;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(query::int_of(*st, 0), member); !r) return r;
        if (auto r = take(query::text_of(*st, 1), date); !r) return r;
        if (const auto day = Date::parse(date)) workout(Workout{member, *day});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Result<std::vector<LessonFill>> lesson_fill(const Connection& conn) {
    static const std::string sql = [] {
        constexpr std::string_view from = "FROM crm_bookings b";
        std::string clause(BOOKING_CLAUSE);
        clause.replace(clause.find(from), from.size(),
                       "FROM crm_bookings b JOIN agenda_series s ON s.id = b.series_id");
        return fmt::format(
            "SELECT COALESCE(e.date, b.occurrence_date), count(*), e.capacity, s.capacity {} "
            "GROUP BY b.series_id, b.occurrence_date",
            clause);
    }();
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<LessonFill> out;
    std::string date;
    std::int64_t booked = 0;
    std::int64_t capacity = 0;
    auto done = query::each_row(*st, [&](query::Row&) -> Result<void> {
        if (auto r = take(query::text_of(*st, 0), date); !r) return r;
        if (auto r = take(query::int_of(*st, 1), booked); !r) return r;
        // The moved lesson's own capacity, else the series', each as the judge reads it.
        capacity =
            stored::number(stored::of("agenda_exceptions", "capacity"), st->get_value(2))
                .value_or(stored::number(stored::of("agenda_series", "capacity"), st->get_value(3))
                              .value_or(0));
        if (const auto day = stored::date(date)) out.push_back(LessonFill{*day, booked, capacity});
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace crm::insights::activity
