/*
 * Turns a repetition rule into calendar dates and lays per-date exceptions over them. The walk
 * clips its window, finds the first period worth visiting and offers candidate dates in ascending
 * order to a collector, which filters them and says when to stop. The single-date test, the first
 * date and the agenda of a range are all built on that walk, so a change to its order or stopping
 * rule reaches them too. Exceptions enter only in the last of these, after the dates are known.
 */
#include "crm/agenda/recurrence.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace crm::agenda::recurrence {

namespace {

constexpr std::int64_t LAST_YEAR = 9999;

// The remainder in C++ takes the sign of the dividend, so a result whose sign differs from b is
// shifted by b: floor_mod(-1, 7) is -1 + 7 = 6. b must not be 0.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to clamp to.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Day number of a valid triple (year 1..9999, month 1..12, day within the month).
Date civil(std::int64_t year, unsigned month, unsigned day) {
    // The optional is dereferenced unchecked, so callers test the year range and the month's
    // length first.
    return *Date::from_ymd(year, month, day);
}

// The walk's output: passes candidates over, counts them, stops at the window's end, the count or
// the maximum. `take` answers false when the walk is over.
class Collector {
  public:
    Collector(const Rule& rule, Date from, Date end, std::size_t max)
        : rule_(rule), from_(from), end_(end), max_(max) {}

    // The order of the tests matters: a date before the window must be counted before it is passed
    // over. With a count of 3 the fourth candidate raises numbered_ to 4 and ends the walk. A
    // false answer can also follow a date that was kept, when that date filled max_.
    bool take(Date c) {
        if (c > end_) return false;
        if (rule_.count) {
            ++numbered_;
            if (numbered_ > *rule_.count) return false;
        }
        if (c < from_) return true;
        out_.push_back(c);
        return out_.size() < max_;
    }

    std::vector<Date> result() && { return std::move(out_); }

  private:
    // Held by reference, so the rule must outlive the collector.
    const Rule& rule_;
    Date from_;
    Date end_;
    std::size_t max_;
    std::int64_t numbered_ = 0;
    std::vector<Date> out_;
};

}  // namespace

std::string_view freq_text(Freq f) {
    switch (f) {
        case Freq::none:
            return "none";
        case Freq::daily:
            return "daily";
        case Freq::weekly:
            return "weekly";
        case Freq::monthly:
            return "monthly";
        case Freq::yearly:
            return "yearly";
    }
    return "none";
}

// Matches through freq_text, so both directions share one set of texts; a new frequency must also
// join this list.
std::optional<Freq> parse_freq(std::string_view text) {
    for (Freq f : {Freq::none, Freq::daily, Freq::weekly, Freq::monthly, Freq::yearly})
        if (freq_text(f) == text) return f;
    return std::nullopt;
}

// Day 0 gives 3, a Thursday; day -4 gives floor_mod(-1, 7) = 6, a Sunday.
int weekday(Date d) {
    return static_cast<int>(floor_mod(saturating_add(d.days(), 3), 7));
}

std::vector<Date> walk(const Rule& rule, Date from, Date to, std::size_t max) {
    // An interval of 0 would offer the same period again and again, so it is refused before the
    // loop.
    if (max == 0 || rule.interval < 1) return {};
    Date end = to;
    if (rule.until_date && *rule.until_date < end) end = *rule.until_date;
    // Nothing lies beyond 9999-12-31: a candidate past it would end the walk anyway.
    if (end > LAST_DAY) end = LAST_DAY;
    const Date start = rule.start_date;
    // A start before year 1 lies outside the calendar the engine knows.
    if (start < Date::from_days(Date::MIN_DAY) || end < start || from > end) return {};

    const std::int64_t interval = rule.interval;
    const Ymd s = start.ymd();
    // Monday of the start's week.
    const Date monday = start - weekday(start);

    // Skip-ahead: without a count, jump over the whole periods that end before `from`. Here
    // start < from <= end <= 9999-12-31, so none of these values overflows.
    std::int64_t k0 = 0;
    // The division rounds down, so k0 names a period at or before the one holding `from`, and the
    // collector drops what is still too early. Monthly from January 2024 with interval 3 and
    // `from` in March 2025: elapsed is 14, k0 is 4, and the walk resumes at January 2025.
    if (!rule.count && from > start) {
        std::int64_t elapsed = 0;
        switch (rule.freq) {
            case Freq::none:
                break;
            case Freq::daily:
                elapsed = from - start;
                break;
            case Freq::weekly:
                // Weeks are measured from the Monday of the start's week, as in the loop below, so
                // that an interval of 2 keeps the same parity of weeks.
                elapsed = (from - monday) / 7;
                break;
            case Freq::monthly: {
                const Ymd f = from.ymd();
                elapsed = (f.year - s.year) * 12 +
                          (static_cast<std::int64_t>(f.month) - static_cast<std::int64_t>(s.month));
                break;
            }
            case Freq::yearly:
                elapsed = from.ymd().year - s.year;
                break;
        }
        k0 = std::max<std::int64_t>(elapsed / interval, 0);
    }

    Collector out(rule, from, end, max);
    // The loop has no bound of its own: it ends through the returns below or when the step
    // overflows.
    for (std::int64_t k = k0;; ++k) {
        std::int64_t step = 0;
        if (__builtin_mul_overflow(k, interval, &step)) break;
        switch (rule.freq) {
            case Freq::none:
                // The second pass ends the walk, so a single event offers its start once.
                if (k > 0 || !out.take(start)) return std::move(out).result();
                break;
            case Freq::daily: {
                std::int64_t day = 0;
                if (__builtin_add_overflow(start.days(), step, &day) || day > end.days())
                    return std::move(out).result();
                if (!out.take(Date::from_days(day))) return std::move(out).result();
                break;
            }
            case Freq::weekly: {
                std::int64_t offset = 0;
                std::int64_t week = 0;
                if (__builtin_mul_overflow(step, 7, &offset) ||
                    __builtin_add_overflow(monday.days(), offset, &week) || week > end.days())
                    return std::move(out).result();
                const Date w = Date::from_days(week);
                // The numbers must ascend: the first date past the end stops the walk, so with 5
                // before 1 and an end on Wednesday the Monday would be lost.
                for (const std::uint32_t n : rule.by_weekday) {
                    const Date c = w + static_cast<std::int64_t>(n) - 1;
                    // Days of the first week before the start are not offered, so they use up no
                    // count.
                    if (c < start) continue;
                    if (!out.take(c)) return std::move(out).result();
                }
                break;
            }
            case Freq::monthly: {
                std::int64_t index = 0;
                // Months are numbered from zero across years: November 2024 is 24298, three months
                // later is 24301, which splits into year 2025 and remainder 1, February.
                if (__builtin_add_overflow(s.year * 12 + (s.month - 1), step, &index))
                    return std::move(out).result();
                const std::int64_t year = index / 12;
                if (year < 1 || year > LAST_YEAR) return std::move(out).result();
                const auto month = static_cast<unsigned>(index % 12) + 1;
                // Tested on the first of the month because a month without the start's day never
                // reaches the collector, which could otherwise not end the walk there.
                if (civil(year, month, 1) > end) return std::move(out).result();
                // A month too short for the start's day is passed over, not clamped, and uses up
                // no count: a series from 31 January has no date in April.
                if (s.day <= month_length(year, month) && !out.take(civil(year, month, s.day)))
                    return std::move(out).result();
                break;
            }
            case Freq::yearly: {
                std::int64_t year = 0;
                if (__builtin_add_overflow(s.year, step, &year) || year < 1 || year > LAST_YEAR)
                    return std::move(out).result();
                if (civil(year, 1, 1) > end) return std::move(out).result();
                // A start on 29 February yields dates in leap years only.
                if (s.day <= month_length(year, s.month) && !out.take(civil(year, s.month, s.day)))
                    return std::move(out).result();
                break;
            }
        }
    }
    return std::move(out).result();
}

std::vector<Occurrence> occurrences(const Rule& rule, const Shape& shape,
                                    std::span<const Exception> exceptions, Date from, Date to) {
    const std::int64_t days = std::max<std::int64_t>(shape.days, 1);
    // With 3 days and `from` on the 10th the walk begins on the 8th, whose occurrence still covers
    // the 10th.
    const Date look_from = Date::from_days(saturating_add(from.days(), -(days - 1)));
    const std::vector<Date> dates = walk(rule, look_from, to, NO_LIMIT);

    // The first exception of each original date: (date, list position), sorted.
    std::vector<std::pair<std::int64_t, std::size_t>> index;
    if (!exceptions.empty()) {
        index.reserve(exceptions.size());
        for (std::size_t i = 0; i < exceptions.size(); ++i)
            index.emplace_back(exceptions[i].original_date.days(), i);
        std::ranges::sort(index);
    }
    auto decided_by = [&](Date d) -> const Exception* {
        // Position 0 is the smallest possible, so the search lands on the earliest list entry of
        // that date.
        auto it = std::ranges::lower_bound(index, std::pair{d.days(), std::size_t{0}});
        if (it == index.end() || it->first != d.days()) return nullptr;
        return &exceptions[it->second];
    };

    std::vector<Occurrence> out;
    out.reserve(dates.size());
    for (const Date d : dates) {
        const Exception* e = decided_by(d);
        if (e && e->action == Action::skip) continue;
        if (e && e->action == Action::move) {
            if (e->date) continue;  // taken place elsewhere: below
            // A move to a day that cannot be read moves nowhere: the occurrence stays on its
            // day, with what else the move holds.
            out.push_back(Occurrence{d, d, e->start_time ? e->start_time : shape.start_time,
                                     e->duration_min ? e->duration_min : shape.duration_min,
                                     e->title, e->notes, e->done, e->kept});
            continue;
        }
        out.push_back(Occurrence{d, d, shape.start_time, shape.duration_min, std::nullopt,
                                 std::nullopt, e ? e->done : false, e ? e->kept : stored::Kept{}});
    }
    for (const Exception& e : exceptions) {
        if (e.action != Action::move || !e.date) continue;
        const Date d = *e.date;
        // The last covered day is compared with `from`: a move to the 8th lasting 3 days still
        // touches a window that opens on the 10th.
        if (d > to || saturating_add(d.days(), days - 1) < from.days()) continue;
        out.push_back(Occurrence{e.original_date, d, e.start_time ? e.start_time : shape.start_time,
                                 e.duration_min ? e.duration_min : shape.duration_min, e.title,
                                 e.notes, e.done, e.kept});
    }
    std::ranges::stable_sort(out, [](const Occurrence& a, const Occurrence& b) {
        if (a.date != b.date) return a.date < b.date;
        if (a.start_time != b.start_time) {
            if (!a.start_time) return true;
            if (!b.start_time) return false;
            // Zero-padded times compare as text in clock order.
            return *a.start_time < *b.start_time;
        }
        return a.original_date < b.original_date;
    });
    return out;
}

// A rule with a count is still walked from its start, so the cost of this test grows with the
// distance to the date.
bool is_occurrence(const Rule& rule, Date date) {
    const auto found = walk(rule, date, date, 1);
    return found.size() == 1 && found.front() == date;
}

std::optional<Date> first(const Rule& rule) {
    const auto found = walk(rule, rule.start_date, LAST_DAY, 1);
    if (found.empty()) return std::nullopt;
    return found.front();
}

namespace {
constexpr std::array<std::string_view, 7> CODES = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
}  // namespace

std::optional<std::uint32_t> weekday_number(std::string_view code) {
    for (std::uint32_t i = 0; i < CODES.size(); ++i)
        if (CODES[i] == code) return i + 1;
    return std::nullopt;
}

std::string_view weekday_code(std::uint32_t number) {
    if (number < 1 || number > 7) return {};
    return CODES[number - 1];
}

const Exception* exception_on(std::span<const Exception> exceptions, Date date) {
    for (const Exception& e : exceptions)
        if (e.original_date == date) return &e;
    return nullptr;
}

}  // namespace crm::agenda::recurrence
