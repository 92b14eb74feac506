#pragma once
// Clashes of the agenda: pairs of timed items of one day whose times overlap and that share a
// room, an instructor or a member. Sub-command crm_agenda_conflicts.
//
// Works on the series items of the range (agenda::range::series_items: the agenda without its
// deadlines, which are all-day, and without the lessons' booking counts) and reads only the member
// ids of its lessons, in one bookings query, then the names of the members that two overlapping
// items share, in one query of those rows.
// Taking part: items that are not all-day and start at an exact "HH:MM" time (00..23, 00..59);
// spans are half-open [start, start + duration), so back-to-back items do not clash. Members of a
// lesson are its booked and waiting bookings (keyed by the rule's date, so a moved lesson keeps
// them); an appointment's member is its own.
//
// Reasons, in this order (`between`):
//   room        two lessons with the same room        (name: the first item's room name)
//   instructor  two lessons with the same instructor  (name: the first item's instructor name)
//   member      at least one lesson, members in common (name: the first item's names of the
//               shared members, sorted by their Unicode lower-case form, joined by ", ")
// So two appointments of one member never clash.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/agenda/range.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::classes::clashes {

using Connection = store::sql::Connection;
using agenda::range::AgendaItem;

// A lesson: series id and occurrence date (the rule's date).
using Lesson = std::pair<std::int64_t, std::string>;
// Member ids, ascending, each once.
using MemberIds = std::vector<std::int64_t>;
using LessonMembers = std::map<Lesson, MemberIds>;
// Member id -> "{last} {first}".
using Names = std::unordered_map<std::int64_t, std::string>;

// One item taking part in the check.
struct Timed {
    AgendaItem item;
    std::int64_t start = 0;  // minutes after midnight of item.date
    std::int64_t end = 0;    // start + duration (0 without one)
    // A lesson's booked and waiting members; an appointment's own member, named by the item.
    MemberIds members;
};

// One side of a clash. JSON, in this order: key, seriesId, occurrenceDate, title, startTime
// ("" without one), durationMin (0 without one), kind.
struct ClashItem {
    std::string key;
    std::optional<std::int64_t> series_id;
    std::optional<std::string> occurrence_date;
    std::string title;
    std::string start_time;
    std::int64_t duration_min = 0;
    std::string kind;
    bool operator==(const ClashItem&) const = default;
};

// JSON, in this order: kind ("room", "instructor", "member"), date, name, a, b.
struct Clash {
    std::string kind;
    std::string date;
    std::string name;
    ClashItem a;  // the item that starts first (then by key)
    ClashItem b;
    bool operator==(const Clash&) const = default;
};

void to_json(nlohmann::json& j, const ClashItem& c);
void to_json(nlohmann::ordered_json& j, const ClashItem& c);
void to_json(nlohmann::json& j, const Clash& c);
void to_json(nlohmann::ordered_json& j, const Clash& c);

// The ids of the booked and waiting members of the given lessons, from one query restricted to
// their series ids and dates (none when the set is empty); lessons without such bookings are left
// out. The names are read afterwards for the members two items share only.
Result<LessonMembers> members_of(const Connection& conn, const std::set<Lesson>& lessons);

// The members both items count, ascending by id; none unless one of them is a lesson.
MemberIds shared_members(const Timed& a, const Timed& b);

// The reasons (kind, name) why two overlapping items clash, in the order room, instructor,
// member; names taken from `a`: a lesson's members by `names` (a member without a row there is no
// member of the lesson), an appointment's member by its own `memberName`.
std::vector<std::pair<std::string, std::string>> between(const Timed& a, const Timed& b,
                                                         const Names& names);

// The clashes of the agenda of [from, to] (agenda_range's refusals as they are; `today`, which
// moves only deadlines, is not needed),
// sorted by date, a's start time, b's start time, a's key, b's key, then room, instructor, member.
Result<std::vector<Clash>> agenda_conflicts(const Connection& conn, Date from, Date to, Date today);

}  // namespace crm::classes::clashes
