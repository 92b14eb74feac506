/*
 * Joins bookings, workouts, visits and memberships in memory by member id and turns them into a
 * sorted list of flagged members. After the bulk reads, at_risk walks the unarchived members:
 * current_of picks the membership that decides, counts and drops compare two activity windows, and
 * latest gives the last day seen. A member who collects no signal is left out. The first read that
 * fails ends the call with its error, so no partial list comes back.
 */
#include "crm/insights/risk.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "crm/answer.hpp"
#include "crm/insights/activity.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "crm/subscriptions.hpp"
#include "util/unicode.hpp"

namespace crm::insights::risk {

namespace {

using query::lift;
using subscriptions::Sub;

template <class J>
void signal_json(J& j, const Signal& s) {
    j = J::object();
    j["kind"] = s.kind;
    if (s.recent) j["recent"] = *s.recent;
    if (s.previous) j["previous"] = *s.previous;
    if (s.days) j["days"] = *s.days;
}

template <class J>
void at_risk_json(J& j, const AtRisk& a) {
    j = J::object();
    j["memberId"] = a.member_id;
    j["memberName"] = a.member_name;
    j["phone"] = or_null<J>(a.phone);
    j["athleteKey"] = or_null<J>(a.athlete_key);
    j["subscriptionEnd"] = a.subscription_end.to_string();
    J signals = J::array();
    for (const auto& s : a.signals) {
        J one;
        signal_json(one, s);
        signals.push_back(std::move(one));
    }
    j["signals"] = std::move(signals);
}

// The division rounds down, which keeps the inequality strict. With previous 9 the limit is 8 / 4
// = 2, and 4 x 2 = 8 is below 9; with previous 8 it is 7 / 4 = 1, since 4 x 2 is not below 8. For
// previous 2 to 4 the limit is 0.
bool drops(std::int64_t recent, std::int64_t previous) {
    // 4 x recent < previous, written so that nothing can overflow.
    return previous >= 2 && recent <= (previous - 1) / 4;
}

std::optional<Signal> drop_signal(std::string_view kind, std::int64_t recent,
                                  std::int64_t previous) {
    if (!drops(recent, previous)) return std::nullopt;
    return Signal{std::string(kind), recent, previous, std::nullopt};
}

using Days = std::unordered_map<std::int64_t, std::vector<Date>>;

struct Windows {
    Date recent_first;
    Date recent_last;
    Date previous_first;
    Date previous_last;
};

// (recent, previous) counts of the member's days.
std::pair<std::int64_t, std::int64_t> counts(const Days& days, std::int64_t member,
                                             const Windows& w) {
    const auto it = days.find(member);
    if (it == days.end()) return {0, 0};
    std::int64_t recent = 0;
    std::int64_t previous = 0;
    for (const Date d : it->second) {
        if (d >= w.recent_first && d <= w.recent_last)
            ++recent;
        else if (d >= w.previous_first && d <= w.previous_last)
            ++previous;
    }
    return {recent, previous};
}

// Scans the whole list, since the days are kept as they were read and not sorted here. A member
// without days gives nullopt.
std::optional<Date> latest(const Days& days, std::int64_t member) {
    const auto it = days.find(member);
    if (it == days.end() || it->second.empty()) return std::nullopt;
    return *std::ranges::max_element(it->second);
}

// `sub` points into the list given to current_of, so that list has to outlive this value and stay
// unmoved; in at_risk the const by_member map holds it through the loop.
struct Current {
    const Sub* sub = nullptr;
    Date end;
};

// The member's membership in effect on T with the latest effective end (ties: the later one).
std::optional<Current> current_of(const std::vector<Sub>& list, Date today) {
    std::optional<Current> best;
    for (const auto& s : list) {
        const Period p = s.period();
        if (status_at(p, today) != Status::active) continue;
        const auto span = occupied(p, today);
        if (!span) continue;
        if (!best || span->second >= best->end) best = Current{&s, span->second};
    }
    return best;
}

struct MemberLine {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> athlete_key;
};

// Ordered by id because the stable sort at the end of at_risk leaves full ties in this order.
Result<std::vector<MemberLine>> members_not_archived(const Connection& conn) {
    auto st = query::prepare(conn,
                             "SELECT id, list_last_name || ' ' || list_first_name, list_phone, "
                             "list_athlete_key FROM members WHERE archived_at IS NULL ORDER BY id");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<MemberLine> out;
    auto walked = query::each_row(*st, [&](query::Row& row) {
        out.push_back(MemberLine{row.integer(0), row.text(1), row.opt_text(2), row.opt_text(3)});
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// The day of the member's latest entry dated before `before`, read from the newest pass back
// (the passes from `before` on are read whole beforehand).
Result<std::optional<Date>> entry_before(query::Statement& st, std::int64_t member, Date before) {
    // The bound is a bare YYYY-MM-DD compared as text: a stored time that begins with that same
    // day is longer and sorts after it, so the day `before` itself is left out.
    const query::Value params[] = {query::Value(member), query::Value(before.to_string())};
    // One statement serves several members; SQLite refuses new values on a statement still being
    // stepped, so the reset comes before the bind.
    if (auto r = lift(st.reset()); !r) return std::unexpected(std::move(r.error()));
    if (auto r = lift(st.bind_all(params)); !r) return std::unexpected(std::move(r.error()));
    // Goes back pass by pass until an "in" with a readable time turns up; other directions and
    // unreadable times are passed over. Running out of rows gives an empty optional, not an error.
    for (;;) {
        auto more = query::step(st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<Date>{};
        auto at = lift(query::text_of(st, 0));
        if (!at) return std::unexpected(std::move(at.error()));
        auto direction = lift(query::text_of(st, 1));
        if (!direction) return std::unexpected(std::move(direction.error()));
        if (*direction != "in") continue;
        // Its day as the judge reads a pass's time (crm/stored.hpp).
        if (const auto i = stored::instant(*at)) return std::optional(i->day);
    }
}

}  // namespace

void to_json(nlohmann::json& j, const Signal& s) {
    signal_json(j, s);
}
void to_json(nlohmann::ordered_json& j, const Signal& s) {
    signal_json(j, s);
}
void to_json(nlohmann::json& j, const AtRisk& a) {
    at_risk_json(j, a);
}
void to_json(nlohmann::ordered_json& j, const AtRisk& a) {
    at_risk_json(j, a);
}

std::optional<Signal> drop(std::int64_t recent, std::int64_t previous) {
    return drop_signal("workouts_drop", recent, previous);
}

Result<std::vector<AtRisk>> at_risk(const Connection& conn, Date today) {
    auto booked = activity::bookings(conn, today);
    if (!booked) return std::unexpected(std::move(booked.error()));
    auto trained = activity::workouts(conn);
    if (!trained) return std::unexpected(std::move(trained.error()));
    // The visits from the previous window on; a member without any there may still have older
    // ones, looked up one by one where they decide how long a member has been away.
    auto entered = activity::visits(conn, today - PREVIOUS_FIRST, today);
    if (!entered) return std::unexpected(std::move(entered.error()));
    auto subs =
        subscriptions::load(conn, std::nullopt, subscriptions::EntryDays::skipped, Texts::listed);
    if (!subs) return std::unexpected(std::move(subs.error()));

    // A booking for today goes to booked_ahead and not to past_lessons, so it holds back the
    // inactive signal without counting as a lesson taken.
    Days past_lessons;
    std::unordered_set<std::int64_t> booked_ahead;
    for (const auto& b : *booked) {
        if (b.day < today)
            past_lessons[b.member_id].push_back(b.day);
        else
            booked_ahead.insert(b.member_id);
    }
    // Later dates are dropped here because latest has no upper bound: a workout dated tomorrow
    // would otherwise become the last activity and hide an absence.
    Days workouts;
    for (const auto& w : *trained)
        if (w.day <= today) workouts[w.member_id].push_back(w.day);
    Days visits;
    for (const auto& v : *entered)
        if (v.day <= today) visits[v.member_id].push_back(v.day);
    const auto by_member = subscriptions::by_member(std::move(*subs));

    auto members = members_not_archived(conn);
    if (!members) return std::unexpected(std::move(members.error()));
    // Prepared without its values, bound and stepped only for a member flagged inactive with no
    // visit in the windows (`entry_before`).
    auto older =
        lift(conn.prepare("SELECT at, direction FROM crm_visits WHERE member_id = ?1 AND at < ?2 "
                          "ORDER BY at DESC, id DESC"));
    if (!older) return std::unexpected(std::move(older.error()));

    // For today 2024-03-31 the windows are 2024-03-03 to 2024-03-30 and 2024-01-07 to 2024-03-02:
    // 28 and 56 days, adjoining and without overlap.
    const Windows w{today - RECENT_DAYS, today - 1, today - PREVIOUS_FIRST, today - PREVIOUS_LAST};
    const std::vector<Sub> none;
    std::vector<AtRisk> out;
    for (auto& m : *members) {
        const auto it = by_member.find(m.id);
        const std::vector<Sub>& list = it == by_member.end() ? none : it->second;
        const auto current = current_of(list, today);
        if (!current) continue;

        std::vector<Signal> signals;
        const auto [lessons_recent, lessons_previous] = counts(past_lessons, m.id, w);
        if (auto s = drop_signal("lessons_drop", lessons_recent, lessons_previous))
            signals.push_back(std::move(*s));
        if (m.athlete_key) {
            const auto [recent, previous] = counts(workouts, m.id, w);
            if (auto s = drop(recent, previous)) signals.push_back(std::move(*s));
        }
        const auto [visits_recent, visits_previous] = counts(visits, m.id, w);
        if (auto s = drop_signal("visits_drop", visits_recent, visits_previous))
            signals.push_back(std::move(*s));

        // Workouts count here even for a member without an athlete key, though the drop test above
        // passes such a member by.
        std::optional<Date> last;
        for (const Days* days : {&past_lessons, &workouts, &visits})
            if (const auto d = latest(*days, m.id); d && (!last || *d > *last)) last = d;
        const Date start = current->sub->start_date;
        // The two bounds differ by a day: a membership started exactly 14 days ago qualifies,
        // while a last activity exactly 14 days ago is not yet an absence; one 15 days ago is.
        if (start <= today - INACTIVE_DAYS && !booked_ahead.contains(m.id) &&
            (!last || *last < today - INACTIVE_DAYS)) {
            // With no visit loaded, the last entry may be older than the windows. It cannot undo
            // the signal but sets its days: a last lesson 200 days ago and an entry 100 days ago
            // give 100. With no other activity, that entry also replaces the start, even of a
            // membership begun 20 days ago.
            if (!visits.contains(m.id)) {
                auto day = entry_before(*older, m.id, w.previous_first);
                if (!day) return std::unexpected(std::move(day.error()));
                if (*day && (!last || **day > *last)) last = *day;
            }
            signals.push_back(
                Signal{"inactive", std::nullopt, std::nullopt, today - (last ? *last : start)});
        }

        // A later membership counts even when it starts after a gap or is not yet in effect; one
        // with a void span does not.
        const bool followed = std::ranges::any_of(list, [&](const Sub& o) {
            return o.id != current->sub->id && o.start_date > start &&
                   occupied(o.period(), today).has_value();
        });
        // An end today gives 0 and an end 14 days ahead gives 14, both reported; 15 is not.
        const std::int64_t left = current->end - today;
        if (!followed && left >= 0 && left <= EXPIRING_DAYS)
            signals.push_back(Signal{"expiring", std::nullopt, std::nullopt, left});

        if (signals.empty()) continue;
        out.push_back(AtRisk{m.id, std::move(m.name), std::move(m.phone), std::move(m.athlete_key),
                             current->end, std::move(signals)});
    }

    // The sort keys, lower-cased names computed once.
    std::vector<std::pair<std::string, AtRisk>> keyed;
    keyed.reserve(out.size());
    for (auto& a : out) {
        std::string lower = util::unicode::to_lower(a.member_name);
        keyed.emplace_back(std::move(lower), std::move(a));
    }
    // The number of signals weighs before the date: two signals with an end next week come before
    // one signal with an end tomorrow.
    std::ranges::stable_sort(keyed, [](const auto& x, const auto& y) {
        const auto& a = x.second;
        const auto& b = y.second;
        if (a.signals.size() != b.signals.size()) return a.signals.size() > b.signals.size();
        if (a.subscription_end != b.subscription_end)
            return a.subscription_end < b.subscription_end;
        return x.first < y.first;
    });
    out.clear();
    for (auto& [lower, a] : keyed) out.push_back(std::move(a));
    return out;
}

}  // namespace crm::insights::risk
