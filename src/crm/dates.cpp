/*
 * Calendar arithmetic on day numbers (0 is 1970-01-01), with the status and occupancy of periods
 * built on it. Text and year-month-day triples are checked on the way in and become one integer,
 * so comparing and adding days is plain arithmetic; the triple is worked out again only for
 * printing and month steps. Status and occupancy share one count of suspended days, which pushes a
 * period's end forward.
 */
#include "crm/dates.hpp"

#include <algorithm>
#include <limits>

namespace crm {

namespace {

constexpr std::int64_t DAYS_PER_ERA = 146097;  // 400 years
// Days from 0000-03-01 to 1970-01-01.
constexpr std::int64_t EPOCH_SHIFT = 719468;

// Rounds down where C++ division rounds toward zero, so days before 1970 land in the right era:
// floor_div(-1, 400) is -1, not 0. With floor_mod it keeps a == q * b + r, r taking the sign of b.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// Day number of a triple, counting in eras of 400 years from 1 March (January and February belong
// to the year before). The triple is not checked.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                          // 0..399
    const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;                 // March = 0
    // With March first, (153 * mp + 2) / 5 gives the days before the month: 0 for March, 31 for
    // April, 61 for May. The leap day falls at the end of the year and shifts no other month.
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // 0..365
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // 0..146096
    return era * DAYS_PER_ERA + doe - EPOCH_SHIFT;
}

// The inverse, for any day number (no intermediate value overflows).
Ymd civil_from_days(std::int64_t z) {
    std::int64_t era = floor_div(z, DAYS_PER_ERA);
    // Not z - era * DAYS_PER_ERA: near the ends of the range that product overflows.
    std::int64_t doe = floor_mod(z, DAYS_PER_ERA) + EPOCH_SHIFT;  // 0 .. 146096 + 719468
    // The shifted remainder can span several eras, so the whole ones move into era. For z = -1:
    // era -1 and doe 865564 become era 4 and doe 135079, which is 1969-12-31.
    era += doe / DAYS_PER_ERA;
    doe %= DAYS_PER_ERA;
    // The divisions take out the leap days passed so far, so that dividing by 365 does not run
    // into the next year on the last days of a leap cycle.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0..11
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

std::string write_ymd(const Ymd& t) {
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Two numbers overflow only when they have the same sign, so the sign of b tells which end to
    // stop at.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace

bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned month_length(std::int64_t year, unsigned month) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return is_leap_year(year) ? 29 : 28;
        default:
            return 0;
    }
}

std::optional<Date> Date::from_ymd(std::int64_t year, unsigned month, unsigned day) {
    if (year < 1 || year > 9999) return std::nullopt;
    if (month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > month_length(year, month)) return std::nullopt;
    return Date(days_from_civil(year, month, day));
}

std::optional<Date> Date::parse(std::string_view text) {
    // The length comes first because the fixed positions below are read without further checks.
    // Digits alone are not enough: 2023-02-29 passes here and is refused by from_ymd.
    if (text.size() != 10) return std::nullopt;
    if (text[4] != '-' || text[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        return v;
    };
    auto y = digits(0, 4);
    auto m = digits(5, 2);
    auto d = digits(8, 2);
    if (!y || !m || !d) return std::nullopt;
    return from_ymd(*y, *m, *d);
}

Ymd Date::ymd() const {
    return civil_from_days(days_);
}

std::string Date::to_string() const {
    return write_ymd(ymd());
}

std::string iso_timestamp(std::int64_t s) {
    // Floored parts keep the time of day within 0..86399 before 1970 too: -1 gives
    // 1969-12-31T23:59:59Z.
    const std::int64_t sod = floor_mod(s, 86400);
    const std::int64_t day = floor_div(s, 86400);
    return fmt::format("{}T{:02}:{:02}:{:02}Z", write_ymd(civil_from_days(day)), sod / 3600,
                       (sod % 3600) / 60, sod % 60);
}

// The last day covered, start included: 30 days from 1 January end on 30 January, and one month
// from 15 January ends on 14 February.
Date end_date(Date start, std::int64_t n, bool months) {
    if (!months) return Date::from_days(saturating_add(saturating_add(start.days(), n), -1));
    // Beyond about 10^17 months the day number itself would no longer fit: such counts are
    // meaningless and are held at that bound so that the arithmetic stays defined.
    constexpr std::int64_t LIMIT = 100'000'000'000'000'000;
    n = std::clamp(n, -LIMIT, LIMIT);
    const Ymd s = start.ymd();
    // Months are counted from year 0, so a step across years, forward or back, is a single
    // addition that floor_div and floor_mod split again.
    const std::int64_t k = s.year * 12 + static_cast<std::int64_t>(s.month - 1) + n;
    const std::int64_t ty = floor_div(k, 12);
    const auto tm = static_cast<unsigned>(floor_mod(k, 12) + 1);
    const unsigned len = month_length(ty, tm);
    // When the start day exists in the target month, the period ends the day before it; otherwise
    // on the month's last day. From 2024-01-31, one month ends on 2024-02-29, with nothing taken
    // off.
    if (s.day <= len) return Date::from_days(days_from_civil(ty, tm, s.day) - 1);
    return Date::from_days(days_from_civil(ty, tm, len));
}

std::string_view status_name(Status s) {
    switch (s) {
        case Status::cancelled:
            return "cancelled";
        case Status::future:
            return "future";
        case Status::suspended:
            return "suspended";
        case Status::expired:
            return "expired";
        case Status::active:
            return "active";
        case Status::exhausted:
            return "exhausted";
    }
    return "cancelled";
}

std::int64_t suspended_days(const Period& p, Date date) {
    std::int64_t total = 0;
    for (const Span& sp : p.suspensions) {
        // An open suspension counts up to date, both ends included: from the 10th, seen on the
        // 12th, 3 days. One that starts after date would come out negative, hence the floor at 0.
        // A closed span counts whole, even when it lies after date.
        const Date last = sp.to ? *sp.to : date;
        total += std::max<std::int64_t>(0, last - sp.from + 1);
    }
    return total;
}

// The order of the tests decides: cancellation wins from its own day on, and a suspension counts
// only once the period has started. An end of 31 January with a suspension of 5 days stays active
// through 5 February. Exhausted is never answered here, since a Period is judged by dates alone.
Status status_at(const Period& p, Date date) {
    if (p.cancelled_on && *p.cancelled_on <= date) return Status::cancelled;
    if (date < p.start) return Status::future;
    for (const Span& sp : p.suspensions) {
        if (sp.from <= date && (!sp.to || date <= *sp.to)) return Status::suspended;
    }
    if (date <= p.end + suspended_days(p, date)) return Status::active;
    return Status::expired;
}

std::optional<std::pair<Date, Date>> occupied(const Period& p, Date date) {
    Date eff = p.end + suspended_days(p, date);
    // The day of cancellation is already free, so the last day held is the one before. Cancelling
    // on the start day or earlier leaves nothing occupied.
    if (p.cancelled_on) eff = std::min(eff, *p.cancelled_on - 1);
    if (eff < p.start) return std::nullopt;
    return std::pair{p.start, eff};
}

}  // namespace crm
