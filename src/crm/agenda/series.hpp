#pragma once
// Agenda series: the rows of agenda_series (one single event or one recurrence rule each) and
// their per-date exceptions in agenda_exceptions (skip, move, keep with a done mark).
//
// Every operation takes the open connection and returns a value or a CrmError; none opens a
// transaction of its own. The writing ones run inside the dispatcher's transaction (and, for the
// scoped update and delete, inside the impact layer's savepoint), which gives their several
// statements their all-or-nothing effect.
//
// Overview
// --------
// - Input: `SeriesInput` (read from the `input` argument, object or array form), checked by
//   `validate` into a `Clean`, written by `insert`, read back as `Series` (`get`, `all`).
// - Rules: `rule_of` turns a stored row into the recurrence engine's `Rule` (a series whose start
//   has no meaning has no occurrence); `shape_of` gives the occurrences' shared time and length.
// - Occurrences are identified by (series id, original date), the date the rule gives them, also
//   after a move; exceptions and bookings both use that pair.
// - Scoped changes: `scope_of` / `resolve_scope` tell which occurrences a change reaches ("one",
//   "following", "all"; a single event and "following" on the first occurrence are "all");
//   `update` and `remove` apply it. They never read or write crm_bookings: the impact layer moves
//   or cancels bookings around them.
// - `set_done`: the done mark of a task's occurrence.
//
// What the impact layer can rely on: `resolve_scope` gives exactly the scope and date that
// `update` / `remove` then apply (same rule, same conversions to "all"); "one" never changes the
// series row; "all" keeps the series id; "following" keeps the old id for the dates before D and
// answers the new series (whose id the occurrences from D on now belong to); bookings keep
// pointing at (series id, original date) and a series row with bookings left cannot be deleted
// (foreign key, "db/constraint").
//
// Text rules: titles, notes, categories, colours and times are trimmed of Unicode white space
// (util/unicode.hpp); a blank category or colour counts as absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/agenda/recurrence.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "store/sqlite.hpp"

namespace crm::agenda::series {

using Connection = store::sql::Connection;
using recurrence::Exception;
using recurrence::Freq;
using recurrence::Rule;
using recurrence::Shape;

// Columns of every read of agenda_series, in this order.
inline constexpr std::string_view SERIES_COLUMNS =
    "id, kind, category, title, notes, color, member_id, start_date, all_day, start_time, "
    "duration_min, days, freq, interval, by_weekday, until_date, count, created_at, course_id, "
    "room_id, instructor_id, capacity";

// Columns of every read of agenda_exceptions (the room, instructor and capacity of a moved lesson
// are read by the lessons themselves).
inline constexpr std::string_view EXCEPTION_COLUMNS =
    "series_id, original_date, action, date, start_time, duration_min, title, notes, done_at";

// The same columns as a list reads them (`Texts::listed`), whatever the stored texts: the one-line
// texts as their list copies (their first TEXT_MAX characters, crm/schema.hpp), a series' notes
// left out (""; `get` reads them whole), an occurrence's own notes kept up to NOTES_MAX, what its
// form may hold. Nothing after the copies in a row is read, so a long stored text costs nothing.
inline constexpr std::string_view LISTED_SERIES_COLUMNS =
    "id, kind, list_category AS category, list_title AS title, '' AS notes, list_color AS color, "
    "member_id, start_date, all_day, start_time, duration_min, days, freq, interval, by_weekday, "
    "until_date, count, substr(created_at, 1, 200) AS created_at, course_id, room_id, "
    "instructor_id, capacity";
inline constexpr std::string_view LISTED_EXCEPTION_COLUMNS =
    "series_id, original_date, action, date, start_time, duration_min, list_title AS title, "
    "list_notes AS notes, substr(done_at, 1, 200) AS done_at";
static_assert(TEXT_MAX == 200 && NOTES_MAX == 10'000);
using crm::Texts;

// The five kinds of series.
inline constexpr std::string_view KINDS[] = {"generic", "appointment", "gym_event", "task",
                                             "lesson"};

// ---------------------------------------------------------------------------------------------
// Input

// A series as the web UI describes it for creation or change. Read from a JSON object by name or
// from a JSON array by position (the field order below). Required: kind, title, startDate, allDay,
// freq. `notes`, `interval` and `byWeekday` may be left out (then "", 1, []) but not given as
// null; every other field is optional, null meaning absent. Keys not listed are ignored. Content is
// not checked here: that is `validate`.
//
// Reading failures (through the dispatcher: "crm/invalid-input" "argomenti non validi: {text}"):
//   "missing field `{key}`"                          object without a required key
//   "invalid type: {found}, expected {expected}"     a value of another JSON type
//   "invalid value: {found}, expected i64"           a whole number outside the 64-bit range
//   "invalid length {p}, expected struct SeriesInput with 20 elements"
//                                                    short array; p = first missing required
//                                                    position (0, 2, 6, 7 or 11)
//   "invalid length {n}, expected fewer elements in array"   more than 20 elements
struct SeriesInput {
    std::string kind;                           // 0
    std::optional<std::string> category;        // 1
    std::string title;                          // 2
    std::string notes;                          // 3 (default "")
    std::optional<std::string> color;           // 4
    std::optional<std::int64_t> member_id;      // 5
    std::string start_date;                     // 6
    bool all_day = false;                       // 7
    std::optional<std::string> start_time;      // 8
    std::optional<std::int64_t> duration_min;   // 9
    std::optional<std::int64_t> days;           // 10
    std::string freq;                           // 11
    std::int64_t interval = 1;                  // 12 (default 1)
    std::vector<std::string> by_weekday;        // 13 (default [])
    std::optional<std::string> until_date;      // 14
    std::optional<std::int64_t> count;          // 15
    std::optional<std::int64_t> course_id;      // 16
    std::optional<std::int64_t> room_id;        // 17
    std::optional<std::int64_t> instructor_id;  // 18
    std::optional<std::int64_t> capacity;       // 19

    static constexpr std::string_view json_name = "SeriesInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("kind", &SeriesInput::kind),
                          optional("category", &SeriesInput::category),
                          required("title", &SeriesInput::title),
                          defaulted("notes", &SeriesInput::notes),
                          optional("color", &SeriesInput::color),
                          optional("memberId", &SeriesInput::member_id),
                          required("startDate", &SeriesInput::start_date),
                          required("allDay", &SeriesInput::all_day),
                          optional("startTime", &SeriesInput::start_time),
                          optional("durationMin", &SeriesInput::duration_min),
                          optional("days", &SeriesInput::days),
                          required("freq", &SeriesInput::freq),
                          defaulted("interval", &SeriesInput::interval),
                          defaulted("byWeekday", &SeriesInput::by_weekday),
                          optional("untilDate", &SeriesInput::until_date),
                          optional("count", &SeriesInput::count),
                          optional("courseId", &SeriesInput::course_id),
                          optional("roomId", &SeriesInput::room_id),
                          optional("instructorId", &SeriesInput::instructor_id),
                          optional("capacity", &SeriesInput::capacity)};
    }
    bool operator==(const SeriesInput&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Stored series

// A row of agenda_series as read back. JSON (`to_json`): id, kind, category, title, notes, color,
// memberId, startDate, allDay, startTime, durationMin, days, freq, interval, byWeekday, untilDate,
// count, createdAt, courseId, roomId, instructorId, capacity; every key present, absent values
// null. `start_date`, `freq`, `until_date` are the stored texts; `by_weekday` is the stored text
// split at "," with empty pieces dropped ([] for NULL).
struct Series {
    std::int64_t id = 0;
    std::string kind;
    std::optional<std::string> category;
    std::string title;
    std::string notes;
    std::optional<std::string> color;
    std::optional<std::int64_t> member_id;
    std::string start_date;
    bool all_day = false;
    std::optional<std::string> start_time;
    std::optional<std::int64_t> duration_min;
    std::optional<std::int64_t> days;
    std::string freq;
    std::int64_t interval = 1;
    std::vector<std::string> by_weekday;
    std::optional<std::string> until_date;
    std::optional<std::int64_t> count;
    std::string created_at;
    std::optional<std::int64_t> course_id;
    std::optional<std::int64_t> room_id;
    std::optional<std::int64_t> instructor_id;
    std::optional<std::int64_t> capacity;
    // The stored texts of values read as missing for want of a meaning, by their JSON names
    // ("kept" in the JSON, when there are any).
    stored::Kept kept;
    bool operator==(const Series&) const = default;
};

void to_json(nlohmann::json& j, const Series& s);
void to_json(nlohmann::ordered_json& j, const Series& s);

// A SeriesInput after validation, ready to be written.
struct Clean {
    std::string kind;
    std::optional<std::string> category;  // trimmed; appointments only
    std::string title;                    // trimmed, not empty
    std::string notes;                    // trimmed
    std::optional<std::string> color;     // trimmed "#rrggbb"
    std::optional<std::int64_t> member_id;
    Date start_date;
    bool all_day = false;
    std::optional<std::string> start_time;      // timed only, "HH:MM"
    std::optional<std::int64_t> duration_min;   // timed only, 5..1440
    std::optional<std::int64_t> days;           // all-day only, 1..366
    std::optional<std::int64_t> course_id;      // lessons only
    std::optional<std::int64_t> room_id;        // lessons only
    std::optional<std::int64_t> instructor_id;  // lessons only
    std::optional<std::int64_t> capacity;       // lessons only
    Freq freq = Freq::none;
    std::int64_t interval = 1;
    std::vector<std::uint32_t> by_weekday;  // ISO numbers, ascending, no repeats
    std::optional<Date> until_date;
    std::optional<std::int64_t> count;

    // The recurrence rule of the cleaned fields.
    Rule rule() const;
};

// ---------------------------------------------------------------------------------------------
// Series operations

// Checks a SeriesInput, in this order (the first failure is the answer):
//  1 title blank: "crm/invalid-input" "il titolo e' obbligatorio"
//  2 kind not one of KINDS: "tipo di evento sconosciuto: {kind}"
//  3 a non-blank category on another kind than appointment: "solo gli appuntamenti hanno una
//    categoria"
//  4 appointment: member required ("l'appuntamento richiede un iscritto"), existing
//    ("crm/member-not-found"), not archived ("crm/member-archived"); category exactly "pt",
//    "trial" or "consultation" ("categoria dell'appuntamento non valida")
//  5 lesson: course required, existing, not archived unless it is the stored series' course;
//    not all-day; capacity required and 1..999; room and instructor (`check_room`,
//    `check_instructor`); no member ("una lezione non ha un iscritto: si prenota")
//  6 other kinds: a member of generic/gym_event/task must exist (archived allowed); no course,
//    room, instructor or capacity ("solo le lezioni hanno corso, sala, istruttore e posti")
//  7 startDate ("crm/invalid-date" under "startDate")
//  8 all-day: no start time (even blank) or duration; days 1..366
//  9 timed: no days; `check_timing`
// 10 a task is all-day with days 1
// 11 colour "#rrggbb" when not blank
// 12-19 recurrence ("crm/invalid-recurrence"): freq, interval 1..99, weekday codes, weekdays
//    exactly for weekly, not both until and count, until parsed and not before the start, count
//    1..1000, a single event without rule
// `stored` is the series being edited (none for a new one): it only relaxes the archive checks of
// an unchanged course, room and instructor.
Result<Clean> validate(const Connection& conn, const SeriesInput& input,
                       const Series* stored = nullptr);

// validate (no stored series), insert, get. Sub-command crm_series_create.
Result<Series> create(const Connection& conn, const SeriesInput& input, std::string_view now);

// Inserts a cleaned series with created_at = now; gives the new id.
Result<std::int64_t> insert(const Connection& conn, const Clean& clean, std::string_view now);

// The series with this id, or "crm/series-not-found" "serie inesistente". Sub-command
// crm_series_get (its texts whole).
Result<Series> get(const Connection& conn, std::int64_t id, Texts texts = Texts::whole);

// Every series, ordered by id.
Result<std::vector<Series>> all(const Connection& conn, Texts texts = Texts::whole);

// A series from a row holding SERIES_COLUMNS (columns found by name).
Result<Series> from_row(const store::sql::Statement& row);

// Deletes the series' exceptions, then the series row. Bookings are the caller's (a series with
// bookings left fails on the foreign key, "db/constraint").
Result<void> delete_all(const Connection& conn, std::int64_t id);

// The recurrence rule of a stored series, its values as `from_row` read them (crm/stored.hpp):
// never a failure. A series with no start date (a stored one with no meaning), or weekly with no
// weekday, has a rule of no occurrence; an end with no meaning is no end.
Result<Rule> rule_of(const Series& s);

// Start time, duration and days (1 when NULL) of a stored series.
Shape shape_of(const Series& s);

// "MO,TU,..." for ISO numbers 1..7 in the given order; none for an empty list.
std::optional<std::string> weekday_codes(std::span<const std::uint32_t> numbers);

// Exactly seven bytes: "#" and six of 0-9, A-F, a-f.
bool is_color(std::string_view text);

// "HH:MM" (00..23, 00..59, exactly five bytes) as minutes after midnight, else none.
std::optional<std::int64_t> parse_time(std::string_view text);

// The trimmed text, none when absent or blank.
std::optional<std::string> opt(const std::optional<std::string>& text);

struct Timing {
    std::string start_time;  // trimmed "HH:MM"
    std::int64_t duration_min = 0;
};
// Start time and duration of a timed occurrence: "serve l'ora d'inizio", "ora non valida: {t}",
// "serve la durata", "durata fuori dai limiti (5-1440 minuti)",
// "l'evento deve finire entro mezzanotte" (ending exactly at midnight is fine).
Result<Timing> check_timing(const std::optional<std::string>& start_time,
                            const std::optional<std::int64_t>& duration_min);

// A room given must exist ("crm/room-not-found") and, unless it equals `stored_room`, be active
// ("crm/room-archived"); no room is fine.
Result<void> check_room(const Connection& conn, const std::optional<std::int64_t>& room,
                        const std::optional<std::int64_t>& stored_room);
// The same for instructors ("crm/instructor-not-found", "crm/instructor-archived").
Result<void> check_instructor(const Connection& conn, const std::optional<std::int64_t>& instructor,
                              const std::optional<std::int64_t>& stored_instructor);

// ---------------------------------------------------------------------------------------------
// Exceptions, scopes and done marks

// (series id, exception) from a row holding EXCEPTION_COLUMNS (columns found by name), each value
// as the judge of its kind reads it (crm/stored.hpp). "skip" and "move" are themselves, any other
// action text is keep. None for an exception whose original date has no meaning (it applies to no
// occurrence); a moved day with no meaning is no move.
Result<std::optional<std::pair<std::int64_t, Exception>>> exception_from_row(
    const store::sql::Statement& row);

// The series of one kind naming the member, in id order; one statement over the member index.
Result<std::vector<Series>> of_member(const Connection& conn, std::int64_t member_id,
                                      std::string_view kind, Texts texts = Texts::whole);

// The series' exceptions in original-date order.
Result<std::vector<Exception>> exceptions_of(const Connection& conn, std::int64_t series_id,
                                             Texts texts = Texts::whole);

// Every series' exceptions, each list in original-date order.
Result<std::unordered_map<std::int64_t, std::vector<Exception>>> all_exceptions(
    const Connection& conn, Texts texts = Texts::whole);

// The exceptions of the member's series of one kind (those of_member gives), each list in
// original-date order; one statement.
Result<std::unordered_map<std::int64_t, std::vector<Exception>>> member_exceptions(
    const Connection& conn, std::int64_t member_id, std::string_view kind,
    Texts texts = Texts::whole);

enum class Scope { one, following, all };

// What a scoped change reaches: `date` (the chosen occurrence's original date) is set for one and
// following, none for all.
struct ResolvedScope {
    Scope scope = Scope::all;
    std::optional<Date> date;
    bool operator==(const ResolvedScope&) const = default;
};

// Resolves a scope against a rule, in this order: a single event ("none") is all whatever the
// text and date; "all" is all (the date is not looked at); a text other than "one"/"following":
// "crm/invalid-input" "portata sconosciuta: {scope}"; no date: "serve la data dell'occorrenza";
// the date parsed under "occurrenceDate" ("crm/invalid-date"); a date the rule does not give
// (exceptions not consulted: a skipped date still counts): "crm/occurrence-not-found"
// "nessuna occorrenza il {date}"; "following" on the first occurrence is all.
Result<ResolvedScope> scope_of(const Rule& rule, std::string_view scope,
                               const std::optional<std::string>& occurrence_date);

// rule_of, then scope_of: exactly the scope and date that `update` and `remove` apply.
Result<ResolvedScope> resolve_scope(const Series& s, std::string_view scope,
                                    const std::optional<std::string>& occurrence_date);

// Changes a series with a scope; the answer is the series read again ("one", "all") or the new
// series ("following").
// - one (date D): the input's startDate (parsed), trimmed title, time and duration (timed series
//   only; all-day stores none whatever the input says) and, for a lesson, capacity, room and
//   instructor (stored as overrides only where they differ from the series') become a move of D,
//   upserted; a done mark stays. The input's kind, category, colour, member, allDay, days,
//   recurrence and course are not used. The series row is not touched.
// - following (date D): the input is validated as an edit; a start before D is refused
//   ("crm/invalid-recurrence" "le successive non possono cominciare prima dell'occorrenza
//   scelta"); an unchanged count is carried over minus the occurrences before D; the input is
//   inserted as a new series, the exceptions from D on whose original date the new rule still
//   gives are copied onto it as they are (`carried_exceptions`: a deleted occurrence stays
//   deleted, a moved one keeps its own day, time and overrides) and the old series is closed
//   before D (`close_before`).
// - all: the input is validated as an edit and rewrites the row (created_at kept); exceptions
//   whose original date the new rule no longer gives are deleted.
// `keep`: fields whose value the form showed as stored without a meaning and the person left
// (the series' own for all: "startDate", "untilDate", "startTime", "durationMin", "days",
// "interval", "count", "capacity", "byWeekday", "allDay"; the occurrence's own for one:
// "startDate", "startTime", "durationMin"): their columns stay as stored and the input's
// values for them are not judged. An edit of all that keeps a value the recurrence reads keeps
// every exception.
Result<Series> update(const Connection& conn, std::int64_t id, const SeriesInput& input,
                      std::string_view scope, const std::optional<std::string>& occurrence_date,
                      std::string_view now, std::span<const std::string> keep = {});

// Deletes with a scope ("delete" is reserved in C++): one skips D (replacing any move or done
// mark), following closes the series before D, all deletes the exceptions and the row.
Result<void> remove(const Connection& conn, std::int64_t id, std::string_view scope,
                    const std::optional<std::string>& occurrence_date);

// The series' exceptions dated `date` or later whose original date `rule` gives, in original-date
// order: what a "following" change keeps.
Result<std::vector<Exception>> carried_exceptions(const Connection& conn, std::int64_t id,
                                                  const Rule& rule, Date date);

// Ends the series on the day before `date` (until = date - 1, count cleared) and deletes its
// exceptions from `date` on.
Result<void> close_before(const Connection& conn, std::int64_t id, Date date);

// Marks (done true: a keep row, or the mark added to an existing move) or unmarks (the mark
// cleared, keep rows deleted) one occurrence of a task series. Refusals: "crm/series-not-found",
// "crm/invalid-input" "solo i promemoria si segnano come fatti", "crm/invalid-date" (under
// "occurrenceDate"), "crm/occurrence-not-found" "nessuna occorrenza il {date}" (not a rule date,
// or skipped). Sub-command crm_occurrence_set_done.
Result<void> set_done(const Connection& conn, std::int64_t series_id,
                      std::string_view occurrence_date, bool done, std::string_view now);

}  // namespace crm::agenda::series

// The SeriesInput reader: object form through the record table, array form reporting the first
// missing required position.
template <>
struct crm::json_read::Reader<crm::agenda::series::SeriesInput> {
    static Read<crm::agenda::series::SeriesInput> read(nlohmann::json&& v);
};
