/*
 * Computes one row of membership, money, lesson, workout and visit figures for each calendar month
 * of a range. The range is checked first, then one Bucket per month is laid out with its cut-off
 * day. Memberships, bookings, workouts and visits are added to their buckets as they are read, and
 * the lessons' fills from a loaded list. Two look-ups, by date and by creation text, pick the
 * bucket or return null for a record that does not count. Only the last loop derives rates,
 * averages and net sales, so it has to follow every read; a failed read returns its error and no
 * rows.
 */
#include "crm/insights/monthly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/insights/activity.hpp"
#include "crm/subscriptions.hpp"
#include "util/utf8.hpp"

namespace crm::insights::monthly {

namespace {

using subscriptions::Sub;

// One body serves both JSON types: ordered_json keeps the keys in the order assigned here, while
// plain json sorts them by name.
template <class J>
void row_json(J& j, const MonthRow& r) {
    j = J::object();
    j["month"] = r.month;
    j["active"] = r.active;
    j["newMembers"] = r.new_members;
    j["renewals"] = r.renewals;
    j["expired"] = r.expired;
    j["lost"] = r.lost;
    j["renewed"] = r.renewed;
    j["renewalRate"] = or_null<J>(r.renewal_rate);
    j["provisional"] = r.provisional;
    j["soldCents"] = r.sold_cents;
    j["refundCents"] = r.refund_cents;
    j["lessonsBooked"] = r.lessons_booked;
    j["lessonsNoShow"] = r.lessons_no_show;
    j["lessonFillPct"] = or_null<J>(r.lesson_fill_pct);
    j["workouts"] = r.workouts;
    j["visits"] = r.visits;
    j["avgMinutes"] = or_null<J>(r.avg_minutes);
}

// A decimal number with an optional leading sign ('-' only when `minus` is allowed).
std::optional<std::int64_t> number(std::string_view s, bool minus) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || (minus && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Eighteen digits stay below 10^18, inside the signed 64-bit range, so the loop needs no
    // overflow check. A lone sign leaves an empty text and is refused here too.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// a + b, held at the limits instead of overflowing.
std::int64_t add_held(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

// a - b, held at the limits instead of overflowing.
std::int64_t sub_held(std::int64_t a, std::int64_t b) {
    std::int64_t diff = 0;
    if (!__builtin_sub_overflow(a, b, &diff)) return diff;
    // Subtracting a negative b can only overflow upwards, a positive one only downwards.
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

// A membership whose span is not void, with its effective end as of today.
struct Counted {
    // Points into the span handed to count_member, so it is good only during that call; the list
    // is cleared before the next member is counted.
    const Sub* sub = nullptr;
    Period period;
    Date start;
    Date end;
};

// What each month of the range adds up from the loaded records, filled in one pass over them.
struct Bucket {
    Date first;
    // The earlier of today and the month's last day. In a month after today it falls before
    // `first`, which is why the loops compare `first` with today.
    Date cutoff;  // K
    std::string cutoff_text;
    MonthRow row;
    // Gross sales in cents; refunds gather in row.refund_cents and are taken off at the end.
    std::int64_t sales = 0;
    // Sum of the single lessons' fill percentages, divided by `fills` at the end.
    double fill_sum = 0;
    std::int64_t fills = 0;
    std::int64_t minutes = 0;
    std::int64_t stays = 0;
};

}  // namespace

void to_json(nlohmann::json& j, const MonthRow& r) {
    row_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const MonthRow& r) {
    row_json(j, r);
}

Result<std::pair<std::int64_t, unsigned>> parse_month(std::string_view name,
                                                      std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected(CrmError::invalid_input(
            fmt::format("mese non valido in {}: «{}»", name, util::citazione(text))));
    };
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return invalid();
    const auto year = number(text.substr(0, dash), true);
    const auto month = number(text.substr(dash + 1), false);
    // The size test refuses "2024-5", whose two numbers parse but whose month lacks its zero.
    if (!year || !month || text.size() != 7) return invalid();
    if (*year < 1 || *year > 9999 || *month < 1 || *month > 12) return invalid();
    return std::pair{*year, static_cast<unsigned>(*month)};
}

double round1(double x) {
    // Halves round away from zero: 66.666 becomes 666.66, then 667, then 66.7.
    return std::round(x * 10.0) / 10.0;
}

Result<std::vector<MonthRow>> monthly(const Connection& conn, std::string_view from,
                                      std::string_view to, Date today) {
    const auto first = parse_month("from", from);
    if (!first) return std::unexpected(std::move(first.error()));
    const auto last = parse_month("to", to);
    if (!last) return std::unexpected(std::move(last.error()));
    // Months are numbered year * 12 + (month - 1), which makes ranges across years plain
    // subtraction. From 2024-11 (24298) to 2025-02 (24301) n is 4, both ends included.
    const std::int64_t base = first->first * 12 + (first->second - 1);
    const std::int64_t n = last->first * 12 + (last->second - 1) - base + 1;
    if (n < 1)
        return std::unexpected(CrmError::invalid_input("l'intervallo finisce prima di cominciare"));
    // Checked before the buckets are allocated, so the caller's range cannot ask for an unbounded
    // number of them.
    if (n > MAX_MONTHS)
        return std::unexpected(
            CrmError("crm/range-too-wide", fmt::format("al massimo {} mesi", MAX_MONTHS)));

    // The months, with their cut-off days; those after today stay rows of zeros.
    std::vector<Bucket> months(static_cast<std::size_t>(n));
    // Finds a bucket from the "YYYY-MM" text, so a sale is placed without parsing its creation
    // time.
    std::unordered_map<std::string, std::size_t> by_text;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t year = (base + i) / 12;
        const auto month = static_cast<unsigned>((base + i) % 12 + 1);
        const auto day1 = Date::from_ymd(year, month, 1);
        if (!day1)
            return std::unexpected(
                CrmError::invalid_input(fmt::format("mese non valido: {}-{}", year, month)));
        auto& b = months[static_cast<std::size_t>(i)];
        b.first = *day1;
        b.cutoff = std::min(today, *day1 + (month_length(year, month) - 1));
        b.cutoff_text = b.cutoff.to_string();
        b.row.month = fmt::format("{:04}-{:02}", year, month);
        by_text.emplace(b.row.month, static_cast<std::size_t>(i));
    }
    // The month of the range a day falls in and is counted for (on or before its cut-off).
    const auto bucket_of = [&](Date d) -> Bucket* {
        if (d > today) return nullptr;
        const Ymd ymd = d.ymd();
        // The same month numbering as `base`: with base 24298, a day in January 2025 (24300) gets
        // index 2. Days before the range come out negative.
        const std::int64_t i = ymd.year * 12 + (ymd.month - 1) - base;
        if (i < 0 || i >= n) return nullptr;
        // The vector is not resized after it is built, so these pointers stay valid and can serve
        // as keys of `ended`.
        return &months[static_cast<std::size_t>(i)];
    };

    // The month a sale belongs to: created_at's first 7 characters name it and its first 10 are
    // not after the month's cut-off.
    const auto sold_in = [&](const Sub& s) -> Bucket* {
        const std::string_view at = s.created_at;
        if (at.size() < 10) return nullptr;
        const auto it = by_text.find(std::string(at.substr(0, 7)));
        if (it == by_text.end()) return nullptr;
        Bucket& b = months[it->second];
        // Dates written YYYY-MM-DD order as text just as they do as days, so a plain comparison
        // with the cut-off's text is enough.
        if (b.first > today || at.substr(0, 10) > std::string_view(b.cutoff_text)) return nullptr;
        return &b;
    };

    // One member's memberships, counted into the months.
    std::vector<Counted> list;
    // The values point into `list`, which must therefore be complete and sorted before this map is
    // filled.
    std::unordered_map<Bucket*, const Counted*> ended;
    const auto count_member = [&](std::span<const Sub> subs) {
        // Money, over every membership.
        for (const auto& s : subs) {
            // A sale counts in the month of its creation, a refund in the month of the
            // cancellation. A membership of 5000 plus a 1000 fee sold in January and refunded 3000
            // in March gives January 6000 and March -3000.
            if (Bucket* b = sold_in(s))
                b->sales = add_held(b->sales, add_held(s.price_cents, s.enrollment_fee_cents));
            if (s.cancelled_on)
                if (Bucket* b = bucket_of(*s.cancelled_on); b && *s.cancelled_on <= b->cutoff)
                    b->row.refund_cents = add_held(b->row.refund_cents, s.refund_cents.value_or(0));
        }

        // The counted memberships, by start_date, then id.
        list.clear();
        for (const auto& s : subs) {
            Period p = s.period();
            const auto span = occupied(p, today);
            // A void membership drops out of the member counts from here on, but its sale and
            // refund above stand.
            if (!span) continue;
            list.push_back(Counted{&s, std::move(p), s.start_date, span->second});
        }
        // The month loop below reads list.front(), which needs at least one element.
        if (list.empty()) return;
        std::ranges::stable_sort(list, [](const Counted& a, const Counted& b) {
            return std::pair(a.start, a.sub->id) < std::pair(b.start, b.sub->id);
        });

        // Every counted membership after the member's first is a renewal, however long the gap,
        // and it falls in the month it was sold, not the month it starts.
        for (std::size_t k = 1; k < list.size(); ++k)
            if (Bucket* b = sold_in(*list[k].sub)) ++b->row.renewals;

        // Per month of the range: the expired membership with the latest end (ties: the later).
        ended.clear();
        for (const auto& c : list) {
            // A membership whose end is today has not expired yet.
            if (c.end >= today) continue;
            Bucket* b = bucket_of(c.end);
            if (!b) continue;
            auto& best = ended[b];
            // The list is in start order, so >= lets the later one win a tie. Two memberships
            // ending on 3 and 28 March make one expiry, judged from the 28th.
            if (!best || c.end >= best->end) best = &c;
        }
        for (const auto& [b, e] : ended) {
            ++b->row.expired;
            // Renewed means another counted membership that starts after this one did, no later
            // than RENEWAL_DAYS past its end, and ends later. It may begin before the old one runs
            // out.
            const bool renewed = std::ranges::any_of(list, [&](const Counted& o) {
                return o.sub->id != e->sub->id && o.start > e->start &&
                       o.start <= e->end + RENEWAL_DAYS && o.end > e->end;
            });
            if (!renewed) ++b->row.lost;
            // The renewal window is still open, its last day included, so a membership counted as
            // lost may yet be renewed. One such expiry marks the whole month.
            if (e->end + RENEWAL_DAYS >= today) b->row.provisional = true;
        }

        for (auto& b : months) {
            // The cut-off of a month after today is today, so without this skip today's active
            // members would be counted in future months too.
            if (b.first > today) continue;
            // The front has the earliest start, so a member is new in at most one month.
            if (list.front().start >= b.first && list.front().start <= b.cutoff)
                ++b.row.new_members;
            // Judged on the cut-off day alone: a membership that ran out earlier in the month does
            // not count, and several active ones count the member once.
            const bool active = std::ranges::any_of(list, [&](const Counted& c) {
                return c.start <= b.cutoff && status_at(c.period, b.cutoff) == Status::active;
            });
            if (active) ++b.row.active;
        }
    };

    // Everything is counted into its month as it is read, member by member for the memberships;
    // only one member's memberships and the lessons' fills are held.
    auto members = subscriptions::each_member_list(conn, count_member);
    if (!members) return std::unexpected(std::move(members.error()));
    // The reads add to separate fields of the buckets, so their order among themselves does not
    // affect the figures.
    auto booked = activity::each_booking(conn, today, [&](const activity::BookingDay& r) {
        if (Bucket* b = bucket_of(r.day)) {
            ++b->row.lessons_booked;
            if (r.missed) ++b->row.lessons_no_show;
        }
    });
    if (!booked) return std::unexpected(std::move(booked.error()));
    auto fills = activity::lesson_fill(conn);
    if (!fills) return std::unexpected(std::move(fills.error()));
    auto trained = activity::each_workout(conn, [&](const activity::Workout& w) {
        if (Bucket* b = bucket_of(w.day)) ++b->row.workouts;
    });
    if (!trained) return std::unexpected(std::move(trained.error()));
    const auto count_visit = [&](const activity::VisitDay& v) {
        Bucket* b = bucket_of(v.day);
        if (!b) return;
        ++b->row.visits;
        // An entry without a measured stay still counts as a visit but stays out of the average:
        // with 10 visits and 4 measured stays, the minutes are divided by 4.
        if (v.minutes) {
            b->minutes = add_held(b->minutes, *v.minutes);
            ++b->stays;
        }
    };
    // Only the visits of the range's days up to today count: read those alone.
    auto entered =
        activity::each_visit(conn, months.front().first, months.back().cutoff, count_visit);
    if (!entered) return std::unexpected(std::move(entered.error()));

    for (const auto& f : *fills) {
        // Without a positive capacity there is no percentage to compute; the lesson is left out of
        // the average rather than counted as empty.
        if (f.capacity <= 0) continue;
        if (Bucket* b = bucket_of(f.day)) {
            // Each lesson weighs the same whatever its size: 5 of 10 and 20 of 20 average to 75,
            // not to the 83.3 of 25 places out of 30.
            b->fill_sum += static_cast<double>(f.booked) / static_cast<double>(f.capacity) * 100.0;
            ++b->fills;
        }
    }

    std::vector<MonthRow> out;
    out.reserve(months.size());
    for (auto& b : months) {
        MonthRow& r = b.row;
        if (b.first <= today) {
            // `lost` rises only together with `expired`, so the difference cannot be negative.
            // With 3 expired and 1 lost, 2 are renewed and the rate is 66.7.
            r.renewed = r.expired - r.lost;
            // With nothing expired the rate stays empty, which keeps "no data" apart from a rate
            // of 0; the two averages below do the same.
            if (r.expired > 0)
                r.renewal_rate =
                    round1(static_cast<double>(r.renewed) / static_cast<double>(r.expired) * 100.0);
            // Negative when the month's refunds exceed its sales.
            r.sold_cents = sub_held(b.sales, r.refund_cents);
            if (b.fills > 0) r.lesson_fill_pct = round1(b.fill_sum / static_cast<double>(b.fills));
            if (b.stays > 0)
                r.avg_minutes =
                    round1(static_cast<double>(b.minutes) / static_cast<double>(b.stays));
        }
        // Moves the row out of its bucket, so `months` must not be read for figures after this
        // loop.
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace crm::insights::monthly
