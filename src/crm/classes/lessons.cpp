/*
 * Resolves single lessons, that is, dated occurrences of a lesson series, by layering the series,
 * its recurrence rule, the exception of that day, the names and the booking counts. `find` does
 * this one lesson at a time, while the bulk readers hand a caller the same pieces keyed by lesson;
 * `info` merges them by one set of precedence rules. Throughout, a lesson is identified by its
 * series id and original occurrence date, even when it has been moved to another day. A
 * `FindCache` shared between calls keeps the series, rule, exceptions, overrides and names as
 * first read, so later writes to those do not show through it; counts are read again on each call.
 * The rest builds on these: clash detection for a proposed series, the detail answer with its
 * bookings, and the lookup that attendance uses.
 */
#include "crm/classes/lessons.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crm/agenda/range.hpp"
#include "crm/agenda/recurrence.hpp"
#include "crm/answer.hpp"
#include "crm/attendance.hpp"
#include "crm/classes/bookings.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"

namespace crm::classes::lessons {

namespace {

namespace db = crm::query;

using db::fail;

// A moved lesson's own capacity, read by the judge of its kind (crm/stored.hpp).
constexpr const stored::Column& EXCEPTION_CAPACITY = stored::of("agenda_exceptions", "capacity");

// The count statement; the bulk form groups every lesson, a single lesson's form adds its filter.
constexpr std::string_view COUNTS_SQL =
    "SELECT series_id, occurrence_date, coalesce(sum(status IN ('booked','no_show')), 0), "
    "coalesce(sum(status = 'waiting'), 0), coalesce(sum(status = 'booked' AND promoted_at IS NOT "
    "NULL AND notified_at IS NULL), 0) FROM crm_bookings";

// One template serves both JSON types. With `ordered_json` the order of these assignments is the
// order of the keys in the answer, so moving a line changes the output.
template <class J>
void info_json(J& j, const LessonInfo& i) {
    j["courseId"] = i.course_id;
    j["roomId"] = or_null<J>(i.room_id);
    j["roomName"] = or_null<J>(i.room_name);
    j["instructorId"] = or_null<J>(i.instructor_id);
    j["instructorName"] = or_null<J>(i.instructor_name);
    j["capacity"] = i.capacity;
    j["booked"] = i.booked;
    j["waiting"] = i.waiting;
    j["toNotify"] = i.to_notify;
}

// The `LessonInfo` fields go flat into the same object, not into a nested one. A key added here
// must therefore differ from the keys of `info_json`, which runs last and would overwrite it.
template <class J>
void lesson_json(J& j, const Lesson& l) {
    j["seriesId"] = l.series_id;
    j["occurrenceDate"] = l.occurrence_date;
    j["date"] = l.date;
    j["startTime"] = l.start_time;
    j["durationMin"] = l.duration_min;
    j["title"] = l.title;
    j["notes"] = l.notes;
    j["color"] = or_null<J>(l.color);
    j["courseName"] = l.course_name;
    j["past"] = l.past;
    info_json(j, l.info);
}

template <class J>
void conflict_json(J& j, const Conflict& c) {
    j["date"] = c.date;
    j["startTime"] = c.start_time;
    j["title"] = c.title;
    j["kind"] = c.kind;
}

// `to_json` fills `j` with the lesson's own keys and `bookings` is added beside them, so the
// detail is a lesson object with one more key rather than a wrapper around it.
template <class J>
void detail_json(J& j, const LessonDetail& d) {
    to_json(j, d.lesson);
    j["bookings"] = d.bookings;
}

// Used both for a day outside the rule and for a skipped day, so a caller cannot tell the two
// apart. `lesson_gone` recognises the code set here.
CrmError no_lesson_on(Date d) {
    return CrmError("crm/occurrence-not-found", fmt::format("nessuna lezione il {}", d));
}

// The overrides of every move row of one series, keyed by original date text: what
// `override_of` reads for each of its lessons, in one statement. A row whose original date is not
// text matches no lesson; one whose columns cannot be read keeps the failure for its lesson (the
// columns come in `override_of`'s order, so the failure reads the same).
Result<std::unordered_map<std::string, Result<Override>>> overrides_of_series(
    const Connection& conn, std::int64_t series_id) {
    auto st = db::prepare(conn,
                          "SELECT room_id, instructor_id, capacity, original_date FROM "
                          "agenda_exceptions WHERE series_id = ?1 AND action = 'move'",
                          {series_id});
    if (!st) return fail(st);
    std::unordered_map<std::string, Result<Override>> out;
    // A move whose values do not read fails only its own lesson, not the walk; a move of a day
    // with no meaning (crm/stored.hpp) moves no lesson.
    while (true) {
        auto has = db::step(*st);
        if (!has) return fail(has);
        if (!*has) break;
        auto key = st->get_value(3);
        if (!std::holds_alternative<std::string>(key)) continue;
        auto day = stored::date_text(std::get<std::string>(key));
        if (!day) continue;
        // The reader is made anew for each record, so the error checked below belongs to this move
        // alone.
        db::Row r(*st);
        Override o{r.opt_integer(0), r.opt_integer(1),
                   stored::number(EXCEPTION_CAPACITY, st->get_value(2))};
        Result<Override> value = o;
        if (r.error()) value = std::unexpected(*r.error());
        // The key is the text `date_text` answers, not the raw column. If two rows give the same
        // key, the one read later replaces the earlier.
        out.insert_or_assign(std::move(*day), std::move(value));
    }
    return out;
}

// Answers nothing both for a missing id and for an id without a row in `names`, so a reference to
// a vanished room shows its id with no name instead of failing.
std::optional<std::string> name_in(const catalog::Names& names,
                                   const std::optional<std::int64_t>& id) {
    if (!id) return std::nullopt;
    const auto it = names.find(*id);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void to_json(nlohmann::json& j, const LessonInfo& info) {
    info_json(j, info);
}
void to_json(nlohmann::ordered_json& j, const LessonInfo& info) {
    info_json(j, info);
}

void to_json(nlohmann::json& j, const Lesson& lesson) {
    lesson_json(j, lesson);
}
void to_json(nlohmann::ordered_json& j, const Lesson& lesson) {
    lesson_json(j, lesson);
}
void to_json(nlohmann::json& j, const Conflict& c) {
    conflict_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const Conflict& c) {
    conflict_json(j, c);
}

// Both ends of the period are included. A lesson without bookings has no entry in the map rather
// than an entry of zeros; a caller passes null to `info` for it.
Result<ByLesson<Counts>> counts_between(const Connection& conn,
                                        const std::set<std::int64_t>& series, std::string first,
                                        std::string last) {
    ByLesson<Counts> out;
    // One statement whatever the data, an empty list of ids included (SQLite takes `IN ()`). The
    // ids are integers read from the database, written in decimal: nothing the caller typed
    // reaches the statement text.
    const auto sql = fmt::format(
        "{} WHERE series_id IN ({}) AND occurrence_date BETWEEN ?1 AND ?2 GROUP BY series_id, "
        "occurrence_date",
        COUNTS_SQL, fmt::join(series, ","));
    auto st = db::prepare(conn, sql, {db::Value(std::move(first)), db::Value(std::move(last))});
    if (!st) return fail(st);
    auto walked = db::each_row(*st, [&](db::Row& r) {
        // Bookings of a day with no meaning (crm/stored.hpp) count for no lesson.
        LessonKey key{r.integer(0), stored::date_text(r.text(1)).value_or(std::string())};
        // Columns 0 and 1 are the key, so the counts start at 2. With three "booked" rows, one of
        // them promoted and not yet notified, one "no_show" and two "waiting", this reads 4, 2 and
        // 1; a cancelled booking adds to none of them.
        Counts c{r.integer(2), r.integer(3), r.integer(4)};
        if (!key.date.empty()) out.insert_or_assign(std::move(key), c);
    });
    if (!walked) return fail(walked);
    return out;
}

// Reads the moves of all series in one statement, for callers that list many lessons. A failed
// walk fails the whole call, whereas `overrides_of_series` can keep an unreadable value with its
// own lesson.
Result<ByLesson<Override>> all_overrides(const Connection& conn) {
    auto st = db::prepare(conn,
                          "SELECT series_id, original_date, room_id, instructor_id, capacity FROM "
                          "agenda_exceptions WHERE action = 'move'");
    if (!st) return fail(st);
    ByLesson<Override> out;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        LessonKey key{r.integer(0), stored::date_text(r.text(1)).value_or(std::string())};
        Override o{r.opt_integer(2), r.opt_integer(3),
                   stored::number(EXCEPTION_CAPACITY, st->get_value(4))};
        if (!key.date.empty()) out.insert_or_assign(std::move(key), std::move(o));
    });
    if (!walked) return fail(walked);
    return out;
}

// Loads the three name tables whole, so the number of reads does not grow with the number of
// lessons. The first failure discards what was already read.
Result<Names> names(const Connection& conn) {
    Names out;
    auto st = db::prepare(conn, "SELECT id, list_name, list_color FROM crm_courses");
    if (!st) return fail(st);
    auto walked = db::each_row(*st, [&](db::Row& r) {
        const auto id = r.integer(0);
        CourseName c{r.text(1), r.opt_text(2)};
        out.courses.insert_or_assign(id, std::move(c));
    });
    if (!walked) return fail(walked);
    auto rooms = catalog::room_names(conn);
    if (!rooms) return fail(rooms);
    out.rooms = std::move(*rooms);
    auto instructors = catalog::instructor_names(conn);
    if (!instructors) return fail(instructors);
    out.instructors = std::move(*instructors);
    return out;
}

// The override wins field by field, not as a block. For a series in room 1 with capacity 10, a
// move that sets only capacity 12 gives room 1 and capacity 12. A null `override_` means the
// lesson has no move, and null `counts` leaves the count fields at their defaults.
LessonInfo info(const Series& series, const Override* override_, const Counts* counts,
                const Names& names) {
    LessonInfo i;
    i.course_id = series.course_id.value_or(0);
    i.room_id = override_ && override_->room_id ? override_->room_id : series.room_id;
    i.instructor_id =
        override_ && override_->instructor_id ? override_->instructor_id : series.instructor_id;
    // Names are looked up only after the ids are settled, so that a moved lesson shows the name of
    // its own room and instructor and not those of the series.
    i.room_name = name_in(names.rooms, i.room_id);
    i.instructor_name = name_in(names.instructors, i.instructor_id);
    if (override_ && override_->capacity)
        i.capacity = *override_->capacity;
    else
        i.capacity = series.capacity.value_or(0);
    if (counts) {
        i.booked = counts->booked;
        i.waiting = counts->waiting;
        i.to_notify = counts->to_notify;
    }
    return i;
}

// The series' own colour comes first, then its course's list colour. The answer can still be
// empty, since the course's colour is optional too.
std::optional<std::string> color_of(const Series& series, const Names& names) {
    if (series.color) return series.color;
    if (!series.course_id) return std::nullopt;
    const auto it = names.courses.find(*series.course_id);
    if (it == names.courses.end()) return std::nullopt;
    return it->second.color;
}

Result<Counts> counts_of(const Connection& conn, std::int64_t series_id,
                         std::string_view occurrence_date) {
    auto st = db::prepare(conn,
                          std::string(COUNTS_SQL) +
                              " WHERE series_id = ?1 AND occurrence_date = ?2 GROUP BY series_id, "
                              "occurrence_date",
                          {series_id, std::string(occurrence_date)});
    if (!st) return fail(st);
    auto has = db::step(*st);
    if (!has) return fail(has);
    // Because of the GROUP BY, a lesson without bookings yields no row at all, which means zero
    // counts and not an error.
    if (!*has) return Counts{};
    db::Row r(*st);
    Counts c{r.integer(2), r.integer(3), r.integer(4)};
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

// An empty optional means that the day has no move, which is different from a failure. The date is
// compared as exact text with the stored one, so it must be the original date in its stored form.
Result<std::optional<Override>> override_of(const Connection& conn, std::int64_t series_id,
                                            std::string_view occurrence_date) {
    auto st = db::prepare(conn,
                          "SELECT room_id, instructor_id, capacity FROM agenda_exceptions WHERE "
                          "series_id = ?1 AND original_date = ?2 AND action = 'move'",
                          {series_id, std::string(occurrence_date)});
    if (!st) return fail(st);
    auto has = db::step(*st);
    if (!has) return fail(has);
    if (!*has) return std::optional<Override>();
    db::Row r(*st);
    Override o{r.opt_integer(0), r.opt_integer(1),
               stored::number(EXCEPTION_CAPACITY, st->get_value(2))};
    if (r.error()) return std::unexpected(*r.error());
    return std::optional<Override>(std::move(o));
}

// The order of the checks decides which error a caller sees: missing series, other kind, day
// outside the rule, then skipped day. Without a cache each piece is read for this call only; with
// one, each piece is read on first need and reused. `today` serves only to set `past`.
Result<Lesson> find(const Connection& conn, std::int64_t series_id, Date occurrence_date,
                    Date today, FindCache* cache) {
    FindCache::SeriesData* data = cache ? &cache->series[series_id] : nullptr;

    // Holds the series when it cannot go into the cache. It is declared at this level because
    // `series` points into it until the end of the call.
    std::optional<Result<Series>> own_series;
    const Result<Series>* series = data && data->series ? &*data->series : nullptr;
    if (!series) {
        auto fresh = agenda::series::get(conn, series_id, cache ? cache->texts : Texts::whole);
        // A missing series stays missing for the whole call; database failures are not kept.
        if (data && (fresh || fresh.error().code == "crm/series-not-found")) {
            data->series = std::move(fresh);
            series = &*data->series;
        } else {
            own_series = std::move(fresh);
            series = &*own_series;
        }
    }
    if (!*series) return fail(*series);
    const auto& s = **series;
    if (s.kind != "lesson")
        return std::unexpected(CrmError::invalid_input("l'evento non e' una lezione"));

    std::optional<Result<agenda::recurrence::Rule>> own_rule;
    // The reference names either the cache slot or the local, so the code below is the same for
    // both. A rule that could not be built is kept in the slot too and fails the later lessons of
    // the series the same way.
    auto& rule = data ? data->rule : own_rule;
    if (!rule) rule = agenda::series::rule_of(s);
    if (!*rule) return fail(*rule);
    // The rule knows original dates only. If a Monday lesson of the 4th was moved to the 6th,
    // asking for the 4th finds it with `date` the 6th, while asking for the 6th finds nothing
    // unless the rule also falls on that day.
    if (!agenda::recurrence::is_occurrence(**rule, occurrence_date))
        return std::unexpected(no_lesson_on(occurrence_date));

    std::optional<std::vector<agenda::recurrence::Exception>> own_exceptions;
    auto& exceptions = data ? data->exceptions : own_exceptions;
    if (!exceptions) {
        auto fresh =
            agenda::series::exceptions_of(conn, series_id, cache ? cache->texts : Texts::whole);
        // A failed read leaves the slot empty, so the next call with this cache tries again.
        if (!fresh) return fail(fresh);
        exceptions = std::move(*fresh);
    }
    const auto* row = agenda::recurrence::exception_on(*exceptions, occurrence_date);
    if (row && row->action == agenda::recurrence::Action::skip)
        return std::unexpected(no_lesson_on(occurrence_date));
    // Date, time and duration are taken from a move only. A row with another action, apart from a
    // skip, still supplies title and notes below through `row`.
    const auto* move = row && row->action == agenda::recurrence::Action::move ? row : nullptr;

    Lesson l;
    l.series_id = series_id;
    l.occurrence_date = occurrence_date.to_string();
    const Date date = move && move->date ? *move->date : occurrence_date;
    l.date = date.to_string();
    // A move may change just the day: each value it lacks comes from the series.
    if (move && move->start_time)
        l.start_time = *move->start_time;
    else
        l.start_time = s.start_time.value_or("");
    if (move && move->duration_min)
        l.duration_min = *move->duration_min;
    else
        l.duration_min = s.duration_min.value_or(0);
    l.title = row && row->title ? *row->title : s.title;
    l.notes = row && row->notes ? *row->notes : s.notes;

    // Declared outside the branch because `n` may point to it until the lesson is complete.
    Names loaded;
    const Names* n = cache && cache->names ? &*cache->names : nullptr;
    if (!n) {
        auto fresh = names(conn);
        if (!fresh) return fail(fresh);
        if (cache) {
            cache->names = std::move(*fresh);
            n = &*cache->names;
        } else {
            loaded = std::move(*fresh);
            n = &loaded;
        }
    }
    l.color = color_of(s, *n);
    if (s.course_id)
        if (const auto it = n->courses.find(*s.course_id); it != n->courses.end())
            l.course_name = it->second.name;
    // Judged on the day the lesson really takes place. One moved from the 4th to the 6th is not
    // past on the 5th, and a lesson of today is not past whatever its hour.
    l.past = date < today;

    std::optional<Override> override_;
    if (data) {
        // The first lesson of a series loads the moves of all its days, and the others are
        // answered from the map. An unreadable move comes out as an error only when its own day is
        // asked for.
        if (!data->overrides) {
            auto fresh = overrides_of_series(conn, series_id);
            if (!fresh) return fail(fresh);
            data->overrides = std::move(*fresh);
        }
        if (const auto it = data->overrides->find(l.occurrence_date);
            it != data->overrides->end()) {
            if (!it->second) return fail(it->second);
            override_ = *it->second;
        }
    } else {
        auto fresh = override_of(conn, series_id, l.occurrence_date);
        if (!fresh) return fail(fresh);
        override_ = std::move(*fresh);
    }
    Counts counts;
    if (!cache || cache->counts) {
        auto read = counts_of(conn, series_id, l.occurrence_date);
        if (!read) return fail(read);
        counts = *read;
    }
    l.info = info(s, override_ ? &*override_ : nullptr, &counts, *n);
    return l;
}

bool lesson_gone(const CrmError& e) {
    return e.code == "crm/series-not-found" || e.code == "crm/occurrence-not-found";
}

// Adds the code `find` answers for a series of another kind, so this covers each way in which the
// pair asked for is simply not a lesson.
bool no_lesson(const CrmError& e) {
    return lesson_gone(e) || e.code == "crm/invalid-input";
}

// Compares the dates of a proposed lesson series with the lessons already in the agenda, from
// `today` for `CONFLICT_DAYS` days. `exclude` is the series being edited: it is passed to the
// validation as the stored state and its own lessons are left out. Proposals of other kinds have
// no conflicts.
Result<std::vector<Conflict>> conflicts(const Connection& conn,
                                        const agenda::series::SeriesInput& proposal,
                                        std::optional<std::int64_t> exclude, Date today) {
    std::vector<Conflict> out;
    if (proposal.kind != "lesson") return out;
    std::optional<Series> stored;
    if (exclude) {
        auto s = agenda::series::get(conn, *exclude);
        if (!s) return fail(s);
        stored = std::move(*s);
    }
    auto clean = agenda::series::validate(conn, proposal, stored ? &*stored : nullptr);
    if (!clean) return fail(clean);
    // Without a start or a duration there is no interval to compare.
    if (!clean->start_time || !clean->duration_min) return out;
    const std::int64_t start = agenda::series::parse_time(*clean->start_time).value_or(0);
    const std::int64_t end = start + *clean->duration_min;

    const Date last = today + CONFLICT_DAYS;
    // These are the plain dates of the proposed rule; exceptions stored for an edited series are
    // not consulted here.
    const auto dates =
        agenda::recurrence::walk(clean->rule(), today, last, agenda::recurrence::NO_LIMIT);
    if (dates.empty()) return out;
    const std::set<Date> proposed(dates.begin(), dates.end());

    auto items = agenda::range::agenda_range(conn, today, last, today);
    if (!items) return fail(items);
    for (const auto& item : *items) {
        if (item.kind != "lesson") continue;
        // Without this an edited series would clash with its own present lessons.
        if (exclude && item.series_id && *item.series_id == *exclude) continue;
        const auto day = Date::parse(item.date);
        if (!day || !item.start_time || !item.lesson) continue;
        if (!proposed.contains(*day)) continue;
        const std::int64_t item_start = agenda::series::parse_time(*item.start_time).value_or(0);
        // Durations as the judge reads them: 5 to 1440 minutes, or none.
        const std::int64_t item_end = item_start + item.duration_min.value_or(0);
        // Intervals are half-open, in minutes. A proposal from 1080 to 1140 clashes with a lesson
        // from 1110 to 1170 but not with one from 1140 to 1200, so lessons may follow each other
        // directly.
        if (!(start < item_end && item_start < end)) continue;
        const auto& lesson = *item.lesson;
        std::string_view kind;
        // The room is tested first, so a lesson sharing both room and instructor is reported once,
        // as "room". An id missing on either side matches nothing.
        if (clean->room_id && lesson.room_id && *clean->room_id == *lesson.room_id)
            kind = "room";
        else if (clean->instructor_id && lesson.instructor_id &&
                 *clean->instructor_id == *lesson.instructor_id)
            kind = "instructor";
        else
            continue;
        out.push_back(Conflict{item.date, *item.start_time, item.title, std::string(kind)});
        // Tested after the insertion, so the list stops as soon as it reaches the limit.
        if (out.size() >= CONFLICT_LIMIT) break;
    }
    return out;
}

void to_json(nlohmann::json& j, const LessonDetail& d) {
    detail_json(j, d);
}
void to_json(nlohmann::ordered_json& j, const LessonDetail& d) {
    detail_json(j, d);
}

// The date is checked before anything is read. The bookings are then looked up by the lesson's
// original date, which is how they are stored, so those of a moved lesson are found as well.
Result<LessonDetail> lesson_get(const Connection& conn, std::int64_t series_id,
                                std::string_view occurrence_date, Date today) {
    auto d = parse_date("occurrenceDate", occurrence_date);
    if (!d) return std::unexpected(std::move(d.error()));
    auto lesson = find(conn, series_id, *d, today);
    if (!lesson) return std::unexpected(std::move(lesson.error()));
    auto list = bookings::of_lesson(conn, series_id, lesson->occurrence_date);
    if (!list) return std::unexpected(std::move(list.error()));
    return LessonDetail{std::move(*lesson), std::move(*list)};
}

// Connects attendance to `find` through a callback. Repeated or concurrent calls are harmless
// because the body runs once per process, and a lookup set beforehand is left in place.
void install_lesson_lookup() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (attendance::lesson_lookup_set()) return;
        attendance::set_lesson_lookup([](const Connection& conn, std::int64_t series_id,
                                         Date date) -> std::optional<attendance::LessonTime> {
            // The reference day only sets the past flag, which the window does not use; the
            // window needs the lesson's time only: its texts as a list reads them, no counts.
            FindCache cache;
            cache.counts = false;
            auto l = find(conn, series_id, date, date, &cache);
            // Any failure, a database error included, becomes "no lesson" here, since the
            // callback's type has no room for an error.
            if (!l) return std::nullopt;
            return attendance::LessonTime{std::move(l->start_time), l->duration_min};
        });
    });
}

}  // namespace crm::classes::lessons
