#include "crm/agenda/range.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "crm/agenda/recurrence.hpp"
#include "crm/agenda/series.hpp"
#include "crm/agenda/sources.hpp"
#include "crm/answer.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"

namespace crm::agenda::range {

namespace {

namespace lessons = classes::lessons;

namespace db = crm::query;
using db::fail;

template <class J>
void item_json(J& j, const AgendaItem& i) {
    j["source"] = i.source;
    j["key"] = i.key;
    j["seriesId"] = or_null<J>(i.series_id);
    j["occurrenceDate"] = or_null<J>(i.occurrence_date);
    j["kind"] = i.kind;
    j["category"] = or_null<J>(i.category);
    j["title"] = i.title;
    j["notes"] = or_null<J>(i.notes);
    j["color"] = or_null<J>(i.color);
    j["date"] = i.date;
    j["endDate"] = i.end_date;
    j["allDay"] = i.all_day;
    j["startTime"] = or_null<J>(i.start_time);
    j["durationMin"] = or_null<J>(i.duration_min);
    j["memberId"] = or_null<J>(i.member_id);
    j["memberName"] = or_null<J>(i.member_name);
    j["detail"] = or_null<J>(i.detail);
    j["recurring"] = i.recurring;
    j["done"] = or_null<J>(i.done);
    if (i.lesson) to_json(j, *i.lesson);
    if (!i.kept.empty()) j["kept"] = J(i.kept);
}

// Everything one call reads before it expands the series.
struct Loaded {
    std::unordered_map<std::int64_t, std::string> member_names;  // of the series' members only
    std::unordered_map<std::int64_t, std::vector<recurrence::Exception>> exceptions;
    lessons::ByLesson<lessons::Counts> counts;
    lessons::ByLesson<lessons::Override> overrides;
    lessons::Names names;
    std::vector<series::Series> series;
};

Result<Loaded> load(const Connection& conn) {
    Loaded l;
    auto exceptions = series::all_exceptions(conn, series::Texts::listed);
    if (!exceptions) return fail(exceptions);
    l.exceptions = std::move(*exceptions);
    auto overrides = lessons::all_overrides(conn);
    if (!overrides) return fail(overrides);
    l.overrides = std::move(*overrides);
    auto catalog_names = lessons::names(conn);
    if (!catalog_names) return fail(catalog_names);
    l.names = std::move(*catalog_names);
    auto all = series::all(conn, series::Texts::listed);
    if (!all) return fail(all);
    l.series = std::move(*all);
    std::set<std::int64_t> members;
    for (const auto& s : l.series)
        if (s.member_id) members.insert(*s.member_id);
    auto names = member_names(conn, members);
    if (!names) return fail(names);
    l.member_names = std::move(*names);
    return l;
}

template <class Map, class Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Fills a new item with one occurrence of a series.
void series_item(AgendaItem& item, const series::Series& s, const recurrence::Shape& shape,
                 recurrence::Occurrence&& occ, const Loaded& l) {
    item.source = "series";
    std::string original = occ.original_date.to_string();
    item.key = fmt::format("series:{}:{}", s.id, original);
    item.series_id = s.id;
    item.kind = s.kind;
    item.category = s.category;
    item.title = occ.title ? std::move(*occ.title) : s.title;
    // Only an occurrence's own notes (a moved one's): a series' notes are read with the series
    // when its dialog opens, and repeating them in every occurrence made a year of daily series
    // with long notes hundreds of megabytes.
    item.notes = std::move(occ.notes);
    // What the agenda shows, whatever the stored texts (a restore keeps texts the forms never
    // write): the one-line texts at TEXT_MAX characters, an occurrence's notes at what its form
    // holds (the dialog edits the occurrence from the item).
    cut_for_list(item.category);
    cut_for_list(item.title);
    cut_for_list(item.notes, NOTES_MAX);
    item.date = occ.date.to_string();
    // As in the engine, an occurrence covers at least one day; the bound on the length only keeps
    // an imported day count from overflowing the day number.
    const auto days = std::clamp<std::int64_t>(shape.days, 1, Date::MAX_DAY - Date::MIN_DAY);
    item.end_date = s.all_day ? (occ.date + (days - 1)).to_string() : item.date;
    item.all_day = s.all_day;
    item.start_time = std::move(occ.start_time);
    item.duration_min = occ.duration_min;
    item.member_id = s.member_id;
    if (s.member_id)
        if (const auto* name = find_in(l.member_names, *s.member_id)) item.member_name = *name;
    item.recurring = s.freq != "none";
    if (s.kind == "task") item.done = occ.done;
    item.kept = std::move(occ.kept);
    if (s.kind == "lesson") {
        // Moved lessons keep the bookings and override of their rule date.
        const lessons::LessonKey key{s.id, original};
        item.lesson = lessons::info(s, find_in(l.overrides, key), find_in(l.counts, key), l.names);
        item.color = lessons::color_of(s, l.names);
    } else {
        item.color = s.color;
    }
    cut_for_list(item.color);
    cut_for_list(item.member_name);
    item.occurrence_date = std::move(original);
}

// `before` with the kinds' ranks already worked out.
bool ranked_before(const AgendaItem& a, int rank_a, const AgendaItem& b, int rank_b) {
    if (const int c = a.date.compare(b.date); c != 0) return c < 0;
    if (a.all_day != b.all_day) return a.all_day;
    if (rank_a != rank_b) return rank_a < rank_b;
    const std::string_view ta = a.start_time ? std::string_view(*a.start_time) : "";
    const std::string_view tb = b.start_time ? std::string_view(*b.start_time) : "";
    if (const int c = ta.compare(tb); c != 0) return c < 0;
    return a.key < b.key;
}

// Puts the items in the agenda's order, in place. The positions are sorted, not the items: an
// item is large, and a stable sort moves each one many times; the permutation then moves each
// item once.
void sort_items(std::vector<AgendaItem>& items) {
    const std::size_t n = items.size();
    std::vector<int> ranks;
    ranks.reserve(n);
    for (const auto& i : items) ranks.push_back(rank(i.kind));
    // order[k]: the position of the item that goes to position k.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
        return ranked_before(items[x], ranks[x], items[y], ranks[y]);
    });
    std::vector<bool> placed(n, false);
    for (std::size_t start = 0; start < n; ++start) {
        if (placed[start] || order[start] == start) continue;
        AgendaItem held = std::move(items[start]);
        std::size_t at = start;
        while (true) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[from]);
            at = from;
        }
    }
}

}  // namespace

void to_json(nlohmann::json& j, const AgendaItem& item) {
    item_json(j, item);
}
void to_json(nlohmann::ordered_json& j, const AgendaItem& item) {
    item_json(j, item);
}

int rank(std::string_view kind) {
    if (kind == "subscription_expiry") return 0;
    if (kind == "certificate_expiry") return 1;
    if (kind == "gym_event") return 2;
    if (kind == "appointment") return 3;
    if (kind == "generic") return 4;
    return 5;
}

bool before(const AgendaItem& a, const AgendaItem& b) {
    return ranked_before(a, rank(a.kind), b, rank(b.kind));
}

Result<std::unordered_map<std::int64_t, std::string>> member_names(
    const Connection& conn, const std::set<std::int64_t>& ids) {
    std::unordered_map<std::int64_t, std::string> out;
    // One statement whatever the data, for no ids too (SQLite takes `IN ()`). The ids are integers
    // read from the database, written in decimal: nothing the caller typed reaches the statement
    // text.
    auto st = db::prepare(
        conn, fmt::format("SELECT id, list_last_name || ' ' || list_first_name FROM members "
                          "WHERE id IN ({})",
                          fmt::join(ids, ",")));
    if (!st) return fail(st);
    auto walked = db::each_row(*st, [&](db::Row& r) {
        const auto id = r.integer(0);
        auto name = r.text(1);
        out.insert_or_assign(id, std::move(name));
    });
    if (!walked) return fail(walked);
    return out;
}

namespace {

// The occurrences of the loaded series over [from, to] as items, not sorted; the booking counts
// of the lessons among them read when `counting` asks for them.
Result<std::vector<AgendaItem>> expand(const Connection& conn, Loaded& l, Date from, Date to,
                                       Counting counting) {
    // Occurrences first, so that the items are built once into a list of the right size.
    struct Expanded {
        const series::Series* s;
        recurrence::Shape shape;
        std::vector<recurrence::Occurrence> occurrences;
    };
    std::vector<Expanded> expanded;
    expanded.reserve(l.series.size());
    std::size_t total = 0;
    std::set<std::int64_t> lesson_series;
    Date first = Date::from_days(Date::MAX_DAY);
    Date last = Date::from_days(Date::MIN_DAY);
    for (const auto& s : l.series) {
        auto rule = series::rule_of(s);
        if (!rule) return fail(rule);
        auto shape = series::shape_of(s);
        std::vector<recurrence::Exception> exceptions;
        if (auto node = l.exceptions.extract(s.id)) exceptions = std::move(node.mapped());
        auto occ = recurrence::occurrences(*rule, shape, exceptions, from, to);
        if (occ.empty()) continue;
        total += occ.size();
        if (s.kind == "lesson") {
            lesson_series.insert(s.id);
            for (const auto& o : occ) {
                first = std::min(first, o.original_date);
                last = std::max(last, o.original_date);
            }
        }
        expanded.push_back(Expanded{&s, std::move(shape), std::move(occ)});
    }
    // The bookings of the lessons shown only, by their rule dates (a moved lesson keeps those).
    if (counting == Counting::counted) {
        auto counts =
            lessons::counts_between(conn, lesson_series, first.to_string(), last.to_string());
        if (!counts) return fail(counts);
        l.counts = std::move(*counts);
    }

    std::vector<AgendaItem> items;
    items.reserve(total);
    for (auto& e : expanded)
        for (auto& occ : e.occurrences)
            series_item(items.emplace_back(), *e.s, e.shape, std::move(occ), l);
    return items;
}

Result<void> check_range(Date from, Date to) {
    if (to < from)
        return std::unexpected(CrmError::invalid_input("l'intervallo finisce prima di cominciare"));
    if (to - from + 1 > MAX_DAYS)
        return std::unexpected(
            CrmError("crm/range-too-wide", fmt::format("al massimo {} giorni", MAX_DAYS)));
    return {};
}

}  // namespace

Result<std::vector<AgendaItem>> series_items(const Connection& conn, Date from, Date to,
                                             Counting counting) {
    if (auto r = check_range(from, to); !r) return fail(r);
    auto loaded = load(conn);
    if (!loaded) return fail(loaded);
    return expand(conn, *loaded, from, to, counting);
}

Result<std::vector<AgendaItem>> agenda_range(const Connection& conn, Date from, Date to,
                                             Date today) {
    auto items = series_items(conn, from, to);
    if (!items) return fail(items);
    auto active = members::summaries(conn);
    if (!active) return fail(active);
    auto subscriptions = sources::subscription_items(conn, *active, from, to, today);
    if (!subscriptions) return fail(subscriptions);
    auto certificates = sources::certificate_items(conn, *active, from, to);
    if (!certificates) return fail(certificates);

    items->reserve(items->size() + subscriptions->size() + certificates->size());
    std::ranges::move(*subscriptions, std::back_inserter(*items));
    std::ranges::move(*certificates, std::back_inserter(*items));
    sort_items(*items);
    return items;
}

Result<std::vector<AgendaItem>> member_appointments(const Connection& conn, std::int64_t member_id,
                                                    Date today) {
    auto member = members::summary(conn, member_id);
    if (!member) return fail(member);
    // Only the member's appointment series and their exceptions: no lesson, no deadline, no other
    // member is part of the answer. The name is the member's row's, as member_names writes it.
    Loaded l;
    auto own = series::of_member(conn, member_id, "appointment", series::Texts::listed);
    if (!own) return fail(own);
    l.series = std::move(*own);
    if (l.series.empty()) return std::vector<AgendaItem>{};
    auto exceptions =
        series::member_exceptions(conn, member_id, "appointment", series::Texts::listed);
    if (!exceptions) return fail(exceptions);
    l.exceptions = std::move(*exceptions);
    l.member_names.emplace(member_id, fmt::format("{} {}", member->last_name, member->first_name));
    auto all = expand(conn, l, today, today + APPOINTMENT_DAYS, Counting::skipped);
    if (!all) return fail(all);
    sort_items(*all);
    if (all->size() > APPOINTMENT_LIMIT) all->resize(APPOINTMENT_LIMIT);
    return all;
}

}  // namespace crm::agenda::range
