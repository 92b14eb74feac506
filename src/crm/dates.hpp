#pragma once
// Calendar dates of the gym rules: a civil date as a day number since 1970-01-01 (proleptic
// Gregorian calendar), its one text form YYYY-MM-DD, instants as YYYY-MM-DDTHH:MM:SSZ, the last day
// of a period sold by a price plan, and the state of a membership period on a given day.
// Everything here is pure arithmetic: no clock, no locale, no date library.

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace crm {

struct Ymd {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    bool operator==(const Ymd&) const = default;
};

class Date {
  public:
    // Smallest and largest day numbers a Date built from text or from a triple can have.
    static constexpr std::int64_t MIN_DAY = -719162;  // 0001-01-01
    static constexpr std::int64_t MAX_DAY = 2932896;  // 9999-12-31

    constexpr Date() = default;  // 1970-01-01

    // Valid triples only: years 1 to 9999, months 1 to 12, days within the month.
    static std::optional<Date> from_ymd(std::int64_t year, unsigned month, unsigned day);
    // Exactly "YYYY-MM-DD" (ten bytes, ASCII digits, "-" at bytes 5 and 8), nothing else.
    static std::optional<Date> parse(std::string_view text);
    // A day number, as stored or computed. Any value is a Date; arithmetic may leave 1..9999.
    static constexpr Date from_days(std::int64_t days) { return Date(days); }

    constexpr std::int64_t days() const { return days_; }
    // Year, month and day of any day number.
    Ymd ymd() const;
    // YYYY-MM-DD (the year keeps all its digits beyond 9999; a negative year starts with "-").
    std::string to_string() const;

    constexpr Date operator+(std::int64_t n) const { return Date(days_ + n); }
    constexpr Date operator-(std::int64_t n) const { return Date(days_ - n); }
    constexpr std::int64_t operator-(Date o) const { return days_ - o.days_; }
    constexpr Date& operator+=(std::int64_t n) {
        days_ += n;
        return *this;
    }
    constexpr Date& operator-=(std::int64_t n) {
        days_ -= n;
        return *this;
    }
    constexpr auto operator<=>(const Date&) const = default;

  private:
    constexpr explicit Date(std::int64_t d) : days_(d) {}
    std::int64_t days_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, Date d) {
    return os << d.to_string();
}

bool is_leap_year(std::int64_t year);
// Length of a month (1 to 12) of a year; 0 for a month outside 1 to 12.
unsigned month_length(std::int64_t year, unsigned month);

// Unix seconds to "YYYY-MM-DDTHH:MM:SSZ" in UTC; seconds before 1970 count backwards.
std::string iso_timestamp(std::int64_t unix_seconds);

// Last day of a period of n days (months false) or n months (months true) starting on `start`.
// A month period ends the day before the same day of the target month, or on that month's last
// day when the month is too short for the day.
Date end_date(Date start, std::int64_t n, bool months);

// State of a membership period on a day; the numeric value is the order.
enum class Status : int {
    cancelled = 0,
    future = 1,
    suspended = 2,
    expired = 3,
    active = 4,
    exhausted = 5
};

std::string_view status_name(Status s);

inline std::ostream& operator<<(std::ostream& os, Status s) {
    return os << status_name(s);
}

// JSON form: the lower-case word (found by nlohmann-json through argument-dependent lookup).
template <class BasicJson>
void to_json(BasicJson& j, Status s) {
    j = std::string(status_name(s));
}

// One suspension: first suspended day and, once closed, last suspended day.
struct Span {
    Date from;
    std::optional<Date> to;
    bool operator==(const Span&) const = default;
};

// A membership period: first day, last day as sold, cancellation day and suspensions.
struct Period {
    Date start;
    Date end;
    std::optional<Date> cancelled_on;
    std::vector<Span> suspensions;
};

// Days of suspension as seen on `date`: closed spans count in full, open ones up to `date`.
std::int64_t suspended_days(const Period& p, Date date);
// Cancelled, future, suspended, active or expired on `date` (never exhausted).
Status status_at(const Period& p, Date date);
// First and last day the period really covers as seen on `date`, or none.
std::optional<std::pair<Date, Date>> occupied(const Period& p, Date date);

}  // namespace crm

template <>
struct fmt::formatter<crm::Date> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(crm::Date d, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
    }
};
