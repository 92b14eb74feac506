#include "crm/classes/lessons.hpp"

#include <utility>

#include "crm/agenda/db.hpp"

namespace crm::classes::lessons {

namespace {

namespace db = agenda::db;

template <class T>
std::unexpected<CrmError> fail(const Result<T>& r) {
    return std::unexpected(r.error());
}

// The count statement; the bulk form groups every lesson, a single lesson's form adds its filter.
constexpr std::string_view COUNTS_SQL =
    "SELECT series_id, occurrence_date, coalesce(sum(status IN ('booked','no_show')), 0), "
    "coalesce(sum(status = 'waiting'), 0), coalesce(sum(status = 'booked' AND promoted_at IS NOT "
    "NULL AND notified_at IS NULL), 0) FROM crm_bookings";

template <class J>
J nullable(const std::optional<std::int64_t>& v) {
    return v ? J(*v) : J(nullptr);
}
template <class J>
J nullable(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
void info_json(J& j, const LessonInfo& i) {
    j["courseId"] = i.course_id;
    j["roomId"] = nullable<J>(i.room_id);
    j["roomName"] = nullable<J>(i.room_name);
    j["instructorId"] = nullable<J>(i.instructor_id);
    j["instructorName"] = nullable<J>(i.instructor_name);
    j["capacity"] = i.capacity;
    j["booked"] = i.booked;
    j["waiting"] = i.waiting;
    j["toNotify"] = i.to_notify;
}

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

Result<ByLesson<Counts>> all_counts(const Connection& conn) {
    auto st = db::query(conn, std::string(COUNTS_SQL) + " GROUP BY series_id, occurrence_date");
    if (!st) return fail(st);
    ByLesson<Counts> out;
    while (true) {
        auto has = db::step(*st);
        if (!has) return fail(has);
        if (!*has) break;
        db::Row r(*st);
        LessonKey key{r.integer(0), r.text(1)};
        Counts c{r.integer(2), r.integer(3), r.integer(4)};
        if (r.error()) return std::unexpected(*r.error());
        out.insert_or_assign(std::move(key), c);
    }
    return out;
}

Result<ByLesson<Override>> all_overrides(const Connection& conn) {
    auto st = db::query(conn,
                        "SELECT series_id, original_date, room_id, instructor_id, capacity FROM "
                        "agenda_exceptions WHERE action = 'move'");
    if (!st) return fail(st);
    ByLesson<Override> out;
    while (true) {
        auto has = db::step(*st);
        if (!has) return fail(has);
        if (!*has) break;
        db::Row r(*st);
        LessonKey key{r.integer(0), r.text(1)};
        Override o{r.opt_integer(2), r.opt_integer(3), r.opt_integer(4)};
        if (r.error()) return std::unexpected(*r.error());
        out.insert_or_assign(std::move(key), std::move(o));
    }
    return out;
}

Result<Names> names(const Connection& conn) {
    Names out;
    auto st = db::query(conn, "SELECT id, name, color FROM crm_courses");
    if (!st) return fail(st);
    while (true) {
        auto has = db::step(*st);
        if (!has) return fail(has);
        if (!*has) break;
        db::Row r(*st);
        const auto id = r.integer(0);
        CourseName c{r.text(1), r.opt_text(2)};
        if (r.error()) return std::unexpected(*r.error());
        out.courses.insert_or_assign(id, std::move(c));
    }
    auto rooms = catalog::room_names(conn);
    if (!rooms) return fail(rooms);
    out.rooms = std::move(*rooms);
    auto instructors = catalog::instructor_names(conn);
    if (!instructors) return fail(instructors);
    out.instructors = std::move(*instructors);
    return out;
}

LessonInfo info(const Series& series, const Override* override_, const Counts* counts,
                const Names& names) {
    LessonInfo i;
    i.course_id = series.course_id.value_or(0);
    i.room_id = override_ && override_->room_id ? override_->room_id : series.room_id;
    i.instructor_id =
        override_ && override_->instructor_id ? override_->instructor_id : series.instructor_id;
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

std::optional<std::string> color_of(const Series& series, const Names& names) {
    if (series.color) return series.color;
    if (!series.course_id) return std::nullopt;
    const auto it = names.courses.find(*series.course_id);
    if (it == names.courses.end()) return std::nullopt;
    return it->second.color;
}

}  // namespace crm::classes::lessons
