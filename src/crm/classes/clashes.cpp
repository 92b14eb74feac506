/*
 * Finds pairs of agenda items on one day that overlap in time and share a room, an instructor or a
 * member, and turns each shared thing into a `Clash`. `agenda_conflicts` drives it: it loads the
 * items, fetches the lessons' members with `members_of`, and reduces the items that take part to
 * `Timed` spans. It then sweeps them in order of date and start to collect candidate pairs, and
 * looks up names for the shared members alone. `between` words the reasons for each pair, and a
 * last sort fixes the order of the answer. The sweep relies on that first sort, and
 * `shared_members` on member lists that are sorted and free of repeats.
 */
#include "crm/classes/clashes.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "crm/agenda/series.hpp"
#include "crm/answer.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"

namespace crm::classes::clashes {

namespace {

namespace db = crm::query;

using db::fail;

// One template serves both JSON types. The order of the assignments is the key order of
// `ordered_json`; plain `json` sorts its keys by itself.
template <class J>
void item_json(J& j, const ClashItem& c) {
    j["key"] = c.key;
    j["seriesId"] = or_null<J>(c.series_id);
    j["occurrenceDate"] = or_null<J>(c.occurrence_date);
    j["title"] = c.title;
    j["startTime"] = c.start_time;
    j["durationMin"] = c.duration_min;
    j["kind"] = c.kind;
}

template <class J>
void clash_json(J& j, const Clash& c) {
    j["kind"] = c.kind;
    j["date"] = c.date;
    j["name"] = c.name;
    J a;
    item_json(a, c.a);
    j["a"] = std::move(a);
    J b;
    item_json(b, c.b);
    j["b"] = std::move(b);
}

// Flattens the optional fields for the answer: an item without a duration shows 0 minutes.
ClashItem side(const AgendaItem& i) {
    return ClashItem{i.key,
                     i.series_id,
                     i.occurrence_date,
                     i.title,
                     i.start_time.value_or(""),
                     i.duration_min.value_or(0),
                     i.kind};
}

// Ranks reasons as `between` emits them, so the final sort keeps room before instructor before
// member. Any other kind ranks with member.
int kind_order(std::string_view kind) {
    if (kind == "room") return 0;
    if (kind == "instructor") return 1;
    return 2;
}

// start + duration without overflow (durations come from stored rows).
std::int64_t end_of(std::int64_t start, std::int64_t duration) {
    std::int64_t end = 0;
    // The builtin returns true when the sum does not fit. The end is then clamped to the limit on
    // the side of the duration's sign, so a huge duration means "until the end of time" and does
    // not wrap to an end before the start.
    if (__builtin_add_overflow(start, duration, &end))
        return duration > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    return end;
}

// The item as it takes part in the check, or none when it does not.
std::optional<Timed> timed(AgendaItem&& item, LessonMembers& lesson_members) {
    if (item.all_day || !item.start_time) return std::nullopt;
    const auto start = agenda::series::parse_time(*item.start_time);
    if (!start) return std::nullopt;
    Timed t;
    t.start = *start;
    // "09:30" with 45 minutes gives start 570 and end 615. Without a duration the end equals the
    // start.
    t.end = end_of(*start, item.duration_min.value_or(0));
    if (item.kind == "appointment" && item.member_id) {
        t.members.push_back(*item.member_id);
    } else if (item.kind == "lesson" && item.series_id && item.occurrence_date) {
        // `extract` takes the entry out of the map, so the member list is moved and not copied,
        // and each lesson's list can be handed out once. A lesson with no entry has no booked or
        // waiting member and keeps an empty list.
        if (auto node = lesson_members.extract(Lesson{*item.series_id, *item.occurrence_date}))
            t.members = std::move(node.mapped());
    }
    // Moved last, because the kind and the ids are still read from `item` above.
    t.item = std::move(item);
    return t;
}

// Two missing ids are not the same id: lessons without a room do not share one.
bool same_id(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    return a && b && *a == *b;
}

// Whether two lessons share their room or their instructor.
bool same_place_or_instructor(const Timed& a, const Timed& b) {
    const auto& la = a.item.lesson;
    const auto& lb = b.item.lesson;
    return la && lb &&
           (same_id(la->room_id, lb->room_id) || same_id(la->instructor_id, lb->instructor_id));
}

}  // namespace

void to_json(nlohmann::json& j, const ClashItem& c) {
    item_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const ClashItem& c) {
    item_json(j, c);
}
void to_json(nlohmann::json& j, const Clash& c) {
    clash_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const Clash& c) {
    clash_json(j, c);
}

Result<LessonMembers> members_of(const Connection& conn, const std::set<Lesson>& lessons) {
    LessonMembers out;
    // Without this, `begin()` below would be dereferenced on an empty set.
    if (lessons.empty()) return out;
    // The ids are integers read from the database, written in decimal: nothing the caller typed
    // reaches the statement text.
    std::set<std::int64_t> ids;
    // The set is ordered by series id before date, so its first element need not hold the earliest
    // day. For (1, "2024-05-10") and (2, "2024-05-03") the loop ends with first "2024-05-03" and
    // last "2024-05-10"; ISO dates compare as text in calendar order.
    std::string first = lessons.begin()->second;
    std::string last = first;
    for (const auto& l : lessons) {
        ids.insert(l.first);
        first = std::min(first, l.second);
        last = std::max(last, l.second);
    }
    // Only the days of the lessons asked for: a series' bookings of past years stay unread.
    const auto sql = fmt::format(
        "SELECT series_id, occurrence_date, member_id FROM crm_bookings WHERE status IN "
        "('booked','waiting') AND series_id IN ({}) AND occurrence_date BETWEEN ?1 AND ?2",
        fmt::join(ids, ","));
    auto st = db::prepare(conn, sql, {db::Value(std::move(first)), db::Value(std::move(last))});
    if (!st) return fail(st);
    // The rows of one lesson mostly come one after the other: each lesson is looked up once.
    Lesson previous{0, ""};
    MemberIds* members = nullptr;
    auto walked = db::each_row(*st, [&](db::Row& r) -> Result<void> {
        // A day with no meaning (crm/stored.hpp) is "", no lesson's.
        Lesson lesson{r.integer(0), stored::date_text(r.text(1)).value_or(std::string())};
        const auto member = r.integer(2);
        if (lesson != previous) {
            // The query returns every listed series over the whole span of days, so it can yield
            // lessons nobody asked for; a null pointer drops their rows. The pointer stays valid
            // while `out` grows, since inserting into a map does not move its elements.
            members = lessons.contains(lesson) ? &out[lesson] : nullptr;
            previous = std::move(lesson);
        }
        if (members) members->push_back(member);
        return {};
    });
    if (!walked) return fail(walked);
    for (auto& [lesson, members] : out) {
        // A member with two rows in one lesson counts once, and the ascending order is what
        // `set_intersection` in `shared_members` needs.
        std::ranges::sort(members);
        const auto repeated = std::ranges::unique(members);
        members.erase(repeated.begin(), repeated.end());
    }
    return out;
}

MemberIds shared_members(const Timed& a, const Timed& b) {
    MemberIds shared;
    if (a.item.kind != "lesson" && b.item.kind != "lesson") return shared;
    // Both lists must be ascending: {3, 5, 9} and {5, 9, 12} give {5, 9}. An appointment's list
    // holds one id at most, so it qualifies as it is.
    std::ranges::set_intersection(a.members, b.members, std::back_inserter(shared));
    return shared;
}

std::vector<std::pair<std::string, std::string>> between(const Timed& a, const Timed& b,
                                                         const Names& names) {
    std::vector<std::pair<std::string, std::string>> reasons;
    const auto& la = a.item.lesson;
    const auto& lb = b.item.lesson;
    if (la && lb && same_id(la->room_id, lb->room_id))
        reasons.emplace_back("room", la->room_name.value_or(""));
    if (la && lb && same_id(la->instructor_id, lb->instructor_id))
        reasons.emplace_back("instructor", la->instructor_name.value_or(""));
    // An appointment names its member itself; a lesson's members are those with a member row.
    static const std::string unnamed;
    // A reference and not a copy, because `shared` below keeps a pointer to it; the static empty
    // string gives it something lasting to refer to when the item has no member name.
    const std::string& own = a.item.member_name ? *a.item.member_name : unnamed;
    std::vector<std::pair<std::string, const std::string*>> shared;  // (lower-case, name)
    for (const auto id : shared_members(a, b)) {
        const auto it = names.find(id);
        // A member without a row gives no reason, even when `a` is an appointment that carries its
        // own name. A pair that shared nothing else then yields no clash at all.
        if (it == names.end()) continue;
        const std::string& name = a.item.kind == "lesson" ? it->second : own;
        shared.emplace_back(util::unicode::to_lower(name), &name);
    }
    if (!shared.empty()) {
        // Names with the same lower-case form keep the ascending order of their ids.
        std::ranges::stable_sort(shared, {}, &decltype(shared)::value_type::first);
        std::string joined;
        for (const auto& [lower, name] : shared) {
            if (!joined.empty()) joined += ", ";
            joined += *name;
        }
        reasons.emplace_back("member", std::move(joined));
    }
    return reasons;
}

Result<std::vector<Clash>> agenda_conflicts(const Connection& conn, Date from, Date to,
                                            Date /*today*/) {
    // The deadlines of the agenda are all-day items, which never clash; booking counts play no
    // part.
    auto items = agenda::range::series_items(conn, from, to, agenda::range::Counting::skipped);
    if (!items) return fail(items);

    // Gathered before the items are moved from below, so that one query can serve all lessons.
    std::set<Lesson> lessons;
    for (const auto& i : *items)
        if (i.kind == "lesson" && i.series_id && i.occurrence_date)
            lessons.emplace(*i.series_id, *i.occurrence_date);
    auto lesson_members = members_of(conn, lessons);
    if (!lesson_members) return fail(lesson_members);

    std::vector<Timed> timed_items;
    for (auto& i : *items)
        if (auto t = timed(std::move(i), *lesson_members)) timed_items.push_back(std::move(*t));
    // The day's order, kept as pointers: the items themselves are large.
    std::vector<const Timed*> list;
    list.reserve(timed_items.size());
    // The pointers refer into `timed_items`, which must not grow or be reordered from here on.
    for (const auto& t : timed_items) list.push_back(&t);
    std::ranges::stable_sort(list, [](const Timed* x, const Timed* y) {
        if (const int c = x->item.date.compare(y->item.date); c != 0) return c < 0;
        if (x->start != y->start) return x->start < y->start;
        return x->item.key < y->item.key;
    });

    // The overlapping pairs that may clash, then the names of the members they share.
    std::vector<std::pair<const Timed*, const Timed*>> pairs;
    std::set<std::int64_t> shared;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Timed& a = *list[i];
        // Each pair is visited once, with the earlier item as `a`. The scan stops at the first
        // item of another day, or at the first that starts when `a` has ended.
        for (std::size_t j = i + 1; j < list.size() && list[j]->item.date == a.item.date; ++j) {
            const Timed& b = *list[j];
            // The day runs by start: no item from here on starts before `a` ends.
            if (b.start >= a.end) break;
            // This matters for a second item of no length at the same start: 570 to 600 against
            // 570 to 570 does not overlap. One of no length strictly inside `a`, such as 580 to
            // 580, does.
            if (!(a.start < b.end)) continue;
            const auto common = shared_members(a, b);
            // Overlapping in time is not enough: something must be shared as well.
            if (common.empty() && !same_place_or_instructor(a, b)) continue;
            pairs.emplace_back(&a, &b);
            shared.insert(common.begin(), common.end());
        }
    }
    // One lookup for the union of the shared ids, however many pairs there are.
    auto names = agenda::range::member_names(conn, shared);
    if (!names) return fail(names);

    std::vector<Clash> out;
    // A pair gives one clash per reason, so two lessons with the same room and instructor appear
    // twice.
    for (const auto& [a, b] : pairs)
        for (auto& [kind, name] : between(*a, *b, *names))
            out.push_back(Clash{std::move(kind), a->item.date, std::move(name), side(a->item),
                                side(b->item)});
    // The key holds views into the clash being compared, so no strings are copied. Start times are
    // fixed-width "HH:MM", which makes their text order the order of time.
    const auto order = [](const Clash& c) {
        return std::tuple(std::string_view(c.date), std::string_view(c.a.start_time),
                          std::string_view(c.b.start_time), std::string_view(c.a.key),
                          std::string_view(c.b.key), kind_order(c.kind));
    };
    std::ranges::stable_sort(out, {}, order);
    return out;
}

}  // namespace crm::classes::clashes
