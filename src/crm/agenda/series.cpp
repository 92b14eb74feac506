/*
 * Validates, stores, reads and edits the repeating events of the agenda together with their
 * per-date exceptions. Input passes through validation into a clean record and from there into SQL
 * parameters; rows read back are turned into a rule that the recurrence engine can walk. An edit
 * or removal first resolves its scope: one date becomes an exception row, the following dates
 * split or shorten the series, and the whole series is rewritten or deleted. These edits run
 * several statements in a fixed order and return at the first error without undoing earlier ones
 * here, so keeping them together is up to the caller.
 */
#include "crm/agenda/series.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/classes/catalog.hpp"
#include "crm/codes.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::agenda::series {

namespace {

namespace db = crm::query;
using db::fail;
using db::Value;
using store::sql::Statement;

// The unexpected value converts to a Result of whatever type the calling function returns, so one
// helper serves them all.
std::unexpected<CrmError> invalid(std::string message) {
    return std::unexpected(CrmError::invalid_input(std::move(message)));
}
std::unexpected<CrmError> bad_rule(std::string message) {
    // Faults of the repetition rule carry their own code, which lets a caller tell them from other
    // invalid input.
    return std::unexpected(CrmError("crm/invalid-recurrence", std::move(message)));
}
std::unexpected<CrmError> not_found_on(Date d) {
    return std::unexpected(
        CrmError("crm/occurrence-not-found", fmt::format("nessuna occorrenza il {}", d)));
}
std::string trimmed(std::string_view s) {
    return std::string(util::unicode::trim(s));
}

// The positions are a contract with from_row, which reads i[0] to i[21] by number: a name inserted
// in the middle shifts the fields after it.
constexpr std::array<std::string_view, 22> SERIES_NAMES = {
    "id",        "kind",       "category",      "title",      "notes",        "color",
    "member_id", "start_date", "all_day",       "start_time", "duration_min", "days",
    "freq",      "interval",   "by_weekday",    "until_date", "count",        "created_at",
    "course_id", "room_id",    "instructor_id", "capacity"};

// exception_from_row uses these positions in the same way. The room, instructor and capacity
// overrides are not among them, so an Exception does not carry them.
constexpr std::array<std::string_view, 9> EXCEPTION_NAMES = {
    "series_id",    "original_date", "action", "date",   "start_time",
    "duration_min", "title",         "notes",  "done_at"};

// Index of the column called `names[i]` for every i: the same position when the row has the
// usual order, else found by name; -1 when missing.
template <std::size_t N>
Result<std::array<int, N>> columns(const Statement& row,
                                   const std::array<std::string_view, N>& names) {
    // Works on names rather than on a fixed order, so a query may list its columns differently or
    // add others, as long as each wanted name is present.
    std::array<int, N> out{};
    const int count = row.column_count();
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = -1;
        if (static_cast<int>(i) < count && row.column_name(static_cast<int>(i)) == names[i]) {
            out[i] = static_cast<int>(i);
            continue;
        }
        // The scan does not stop at a match, so of two columns with the same name the later one is
        // taken.
        for (int c = 0; c < count; ++c)
            if (row.column_name(c) == names[i]) out[i] = c;
        if (out[i] < 0)
            return std::unexpected(
                CrmError(store::StoreError::io(fmt::format("colonna mancante: {}", names[i]))));
    }
    return out;
}

// The columns read by the judge of their kind (crm/stored.hpp).
constexpr const stored::Column& DURATION = stored::of("agenda_series", "duration_min");
// These references are bound at compile time, so reading a row needs no search by name for them.
constexpr const stored::Column& DAYS = stored::of("agenda_series", "days");
constexpr const stored::Column& INTERVAL = stored::of("agenda_series", "interval");
constexpr const stored::Column& COUNT = stored::of("agenda_series", "count");
constexpr const stored::Column& CAPACITY = stored::of("agenda_series", "capacity");
constexpr const stored::Column& EXCEPTION_DURATION =
    stored::of("agenda_exceptions", "duration_min");

bool one_of_kinds(std::string_view kind) {
    return std::ranges::find(KINDS, kind) != std::end(KINDS);
}

// An absent date becomes the empty alternative of Value, not an empty text.
Value date_value(const std::optional<Date>& d) {
    return d ? Value(d->to_string()) : Value(std::monostate{});
}

// The values of the columns kind .. capacity (without created_at) in insertion order.
std::vector<Value> row_values(const Clean& c) {
    // The list ends at count, which makes these parameters ?1 to ?16. Both insert and edit_all
    // append their own values from ?17 on, so adding or moving an entry here means renumbering the
    // SQL of both.
    return {Value(c.kind),
            db::opt_text(c.category),
            Value(c.title),
            Value(c.notes),
            db::opt_text(c.color),
            db::opt_int(c.member_id),
            Value(c.start_date.to_string()),
            Value(std::int64_t{c.all_day ? 1 : 0}),
            db::opt_text(c.start_time),
            db::opt_int(c.duration_min),
            db::opt_int(c.days),
            Value(std::string(recurrence::freq_text(c.freq))),
            Value(c.interval),
            db::opt_text(weekday_codes(c.by_weekday)),
            date_value(c.until_date),
            db::opt_int(c.count)};
}

// An id equal to the stored one goes through `get`, a new or changed one through `usable`. An edit
// that leaves the reference alone is therefore not held to the stricter lookup. No id at all
// passes.
template <class Lookup>
Result<void> check_reference(const Connection& conn, const std::optional<std::int64_t>& id,
                             const std::optional<std::int64_t>& stored, Lookup get, Lookup usable) {
    if (!id) return {};
    auto r = (stored && *stored == *id) ? get(conn, *id) : usable(conn, *id);
    if (!r) return fail(r);
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON

namespace {
// One body serves both JSON types. The ordered type keeps insertion order, so the order of these
// assignments is the order of its output.
template <class J>
void series_json(J& j, const Series& s) {
    j = J::object();
    j["id"] = s.id;
    j["kind"] = s.kind;
    j["category"] = or_null<J>(s.category);
    j["title"] = s.title;
    j["notes"] = s.notes;
    j["color"] = or_null<J>(s.color);
    j["memberId"] = or_null<J>(s.member_id);
    j["startDate"] = s.start_date;
    j["allDay"] = s.all_day;
    j["startTime"] = or_null<J>(s.start_time);
    j["durationMin"] = or_null<J>(s.duration_min);
    j["days"] = or_null<J>(s.days);
    j["freq"] = s.freq;
    j["interval"] = s.interval;
    j["byWeekday"] = s.by_weekday;
    j["untilDate"] = or_null<J>(s.until_date);
    j["count"] = or_null<J>(s.count);
    j["createdAt"] = s.created_at;
    j["courseId"] = or_null<J>(s.course_id);
    j["roomId"] = or_null<J>(s.room_id);
    j["instructorId"] = or_null<J>(s.instructor_id);
    j["capacity"] = or_null<J>(s.capacity);
    // The key is left out when nothing was kept, so its presence alone marks a series with
    // unreadable stored values.
    if (!s.kept.empty()) j["kept"] = J(s.kept);
}
}  // namespace

void to_json(nlohmann::json& j, const Series& s) {
    series_json(j, s);
}
void to_json(nlohmann::ordered_json& j, const Series& s) {
    series_json(j, s);
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::optional<std::string> weekday_codes(std::span<const std::uint32_t> numbers) {
    // No weekdays means no text at all rather than an empty one, so the column holds null for
    // rules that are not weekly.
    if (numbers.empty()) return std::nullopt;
    std::string out;
    // The numbers 1 and 3 give "MO,WE". A number outside 1..7 has an empty code and would leave a
    // stray comma, so callers pass validated numbers.
    for (const auto n : numbers) {
        if (!out.empty()) out += ',';
        out += recurrence::weekday_code(n);
    }
    return out;
}

// The length is tested first, which makes reading text[0] valid for an empty text as well. Digits
// of both cases pass and the text is not normalised.
bool is_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Gives minutes since midnight: "09:30" is 9 * 60 + 30 = 570. The length test comes first because
// the positions after it are read directly. "24:00" and "9:30" have no value.
std::optional<std::int64_t> parse_time(std::string_view t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) ||
        !digit(t[4]))
        return std::nullopt;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

// Treats a text of blanks like a missing one and returns the rest trimmed, so callers need to test
// for absence only.
std::optional<std::string> opt(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    auto v = util::unicode::trim(*t);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// Both values are required here; callers skip this check for all-day events. The time returned is
// the trimmed one, and that is what gets stored.
Result<Timing> check_timing(const std::optional<std::string>& start_time,
                            const std::optional<std::int64_t>& duration_min) {
    const auto time = opt(start_time);
    if (!time) return invalid("serve l'ora d'inizio");
    const auto minutes = parse_time(*time);
    if (!minutes) return invalid(fmt::format("ora non valida: {}", util::citazione(*time)));
    if (!duration_min) return invalid("serve la durata");
    if (*duration_min < 5 || *duration_min > 1440)
        return invalid("durata fuori dai limiti (5-1440 minuti)");
    // Ending exactly at midnight is allowed: 23:00 is 1380, and 60 minutes more make 1440, while
    // 61 are refused.
    if (*minutes + *duration_min > 1440) return invalid("l'evento deve finire entro mezzanotte");
    return Timing{*time, *duration_min};
}

Result<void> check_room(const Connection& conn, const std::optional<std::int64_t>& room,
                        const std::optional<std::int64_t>& stored_room) {
    // On a new series there is no stored room, so the id must pass the usable lookup.
    return check_reference(conn, room, stored_room, &classes::catalog::room_get,
                           &classes::catalog::usable_room);
}

Result<void> check_instructor(const Connection& conn, const std::optional<std::int64_t>& instructor,
                              const std::optional<std::int64_t>& stored_instructor) {
    return check_reference(conn, instructor, stored_instructor, &classes::catalog::instructor_get,
                           &classes::catalog::usable_instructor);
}

Rule Clean::rule() const {
    // The values fill the fields of Rule by position, so this list must follow the order of its
    // declaration.
    return Rule{start_date, freq, interval, by_weekday, until_date, count};
}

// ---------------------------------------------------------------------------------------------
// Validation

Result<Clean> validate(const Connection& conn, const SeriesInput& in, const Series* stored) {
    // The checks run in a fixed order and the first failure is returned, so that order decides
    // which message the user sees. `stored` is null for a new series; for an edit it is the row
    // being changed, used to exempt unchanged course, room and instructor references.
    Clean c;
    // 1. Title.
    c.title = trimmed(in.title);
    if (c.title.empty()) return invalid("il titolo e' obbligatorio");
    // The length is measured after trimming, so surrounding blanks do not count against the limit.
    if (auto r = check_length("title", c.title, TEXT_MAX); !r) return fail(r);
    // 2. Kind.
    if (!one_of_kinds(in.kind))
        return invalid(fmt::format("tipo di evento sconosciuto: {}", util::citazione(in.kind)));
    c.kind = in.kind;
    const bool appointment = c.kind == "appointment";
    const bool lesson = c.kind == "lesson";
    // 3. Only appointments have a category; a blank one is none.
    const auto category = opt(in.category);
    if (category && !appointment) return invalid("solo gli appuntamenti hanno una categoria");

    if (appointment) {
        // 4. Member and category of an appointment.
        if (!in.member_id) return invalid("l'appuntamento richiede un iscritto");
        // The member is checked on edits as well: there is no exemption for the stored member like
        // the one for a stored course.
        if (auto member = members::ensure_active(conn, *in.member_id); !member) return fail(member);
        if (!category || (*category != "pt" && *category != "trial" && *category != "consultation"))
            return invalid("categoria dell'appuntamento non valida");
        c.category = category;
        c.member_id = in.member_id;
    } else if (lesson) {
        // 5. Course, timing, places, room, instructor of a lesson; no member.
        if (!in.course_id) return invalid("la lezione richiede un corso");
        // in.course_id is set at this point, so a stored series without a course cannot match it
        // and the usable lookup applies.
        auto course = (stored && stored->course_id == in.course_id)
                          ? classes::catalog::course_get(conn, *in.course_id)
                          : classes::catalog::usable_course(conn, *in.course_id);
        if (!course) return fail(course);
        if (in.all_day) return invalid("una lezione ha un orario");
        if (!in.capacity) return invalid("servono i posti della lezione");
        if (*in.capacity < 1 || *in.capacity > 999)
            return invalid("posti fuori dai limiti (1-999)");
        if (auto r = check_room(conn, in.room_id, stored ? stored->room_id : std::nullopt); !r)
            return fail(r);
        if (auto r = check_instructor(conn, in.instructor_id,
                                      stored ? stored->instructor_id : std::nullopt);
            !r)
            return fail(r);
        if (in.member_id) return invalid("una lezione non ha un iscritto: si prenota");
        c.course_id = in.course_id;
        c.room_id = in.room_id;
        c.instructor_id = in.instructor_id;
        c.capacity = in.capacity;
    }
    // Appointments pass through here too, because they must also be refused the lesson fields;
    // their member was settled above.
    if (!lesson) {
        // 6. A member of another kind must exist (archived is fine); lesson fields are refused.
        if (!appointment && in.member_id) {
            if (auto member = members::archived(conn, *in.member_id); !member) return fail(member);
            c.member_id = in.member_id;
        }
        if (in.course_id || in.room_id || in.instructor_id || in.capacity)
            return invalid("solo le lezioni hanno corso, sala, istruttore e posti");
    }

    // 7. Start date.
    auto start = parse_date("startDate", in.start_date);
    if (!start) return fail(start);
    c.start_date = *start;

    // 8, 9. All-day or timed.
    c.all_day = in.all_day;
    if (in.all_day) {
        if (in.start_time || in.duration_min)
            return invalid("un evento di tutto il giorno non ha orario");
        // A missing number of days is stored as 1, so a validated all-day event has its days set
        // and a timed one has none.
        const std::int64_t days = in.days.value_or(1);
        if (days < 1 || days > 366) return invalid("giorni fuori dai limiti (1-366)");
        c.days = days;
    } else {
        if (in.days) return invalid("un evento a orario non ha giorni");
        auto timing = check_timing(in.start_time, in.duration_min);
        if (!timing) return fail(timing);
        c.start_time = std::move(timing->start_time);
        c.duration_min = timing->duration_min;
    }
    // 10. A task lasts one whole day.
    if (c.kind == "task" && (!in.all_day || in.days.value_or(1) != 1))
        return invalid("un promemoria dura tutto un giorno");
    // 11. Colour.
    c.color = opt(in.color);
    if (c.color && !is_color(*c.color))
        return invalid(fmt::format("colore non valido: {}", util::citazione(*c.color)));

    // 12-19. Recurrence.
    const auto freq = recurrence::parse_freq(in.freq);
    if (!freq) return bad_rule("frequenza sconosciuta");
    c.freq = *freq;
    if (in.interval < 1 || in.interval > 99) return bad_rule("intervallo fuori dai limiti (1-99)");
    c.interval = in.interval;
    for (const auto& code : in.by_weekday) {
        const auto n = recurrence::weekday_number(code);
        if (!n) return bad_rule("giorno della settimana sconosciuto");
        c.by_weekday.push_back(*n);
    }
    // The engine takes weekdays in list order and stops at the first date past its window, so they
    // must ascend. Duplicates have to go as well: the same day offered twice would use up two of
    // the count. "WE,MO,WE" becomes 1, 3.
    std::ranges::sort(c.by_weekday);
    c.by_weekday.erase(std::unique(c.by_weekday.begin(), c.by_weekday.end()), c.by_weekday.end());
    // The two conditions are equal in exactly the bad cases: weekly with no days (both true) and
    // another frequency with days (both false).
    if ((c.freq == Freq::weekly) == c.by_weekday.empty())
        return bad_rule(
            "i giorni della settimana valgono solo, e sono obbligatori, per le serie settimanali");
    // The database row has a column for each way of ending, but a series uses at most one of them;
    // close_before keeps to this by clearing the count when it sets an end date.
    if (in.until_date && in.count)
        return bad_rule(
            "una serie finisce a una data oppure dopo un numero di volte, non entrambe");
    if (in.until_date) {
        auto until = parse_date("untilDate", *in.until_date);
        if (!until) return fail(until);
        // An end on the start date itself is accepted and leaves one possible day.
        if (*until < c.start_date) return bad_rule("la fine della serie precede l'inizio");
        c.until_date = *until;
    }
    if (in.count && (*in.count < 1 || *in.count > 1000))
        return bad_rule("numero di ripetizioni fuori dai limiti (1-1000)");
    c.count = in.count;
    // A single event must have the neutral values, so a leftover end, count or interval is refused
    // instead of being dropped silently.
    if (c.freq == Freq::none && (c.until_date || c.count || c.interval != 1))
        return bad_rule("un evento singolo non ha regola di ripetizione");
    // 20. Notes.
    c.notes = trimmed(in.notes);
    // Notes, unlike the title, may be empty.
    if (auto r = check_length("notes", c.notes, NOTES_MAX); !r) return fail(r);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Series rows

Result<std::int64_t> insert(const Connection& conn, const Clean& c, std::string_view now) {
    // Expects values that passed validate and checks nothing itself. The five values appended
    // below become ?17 to ?21, in the order of the last columns named in the statement.
    std::vector<Value> v = row_values(c);
    v.emplace_back(std::string(now));
    v.push_back(db::opt_int(c.course_id));
    v.push_back(db::opt_int(c.room_id));
    v.push_back(db::opt_int(c.instructor_id));
    v.push_back(db::opt_int(c.capacity));
    auto st = db::prepare(
        conn,
        "INSERT INTO agenda_series (kind, category, title, notes, color, member_id, start_date, "
        "all_day, start_time, duration_min, days, freq, interval, by_weekday, until_date, count, "
        "created_at, course_id, room_id, instructor_id, capacity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
        v);
    if (!st) return fail(st);
    if (auto r = st->run(); !r) return std::unexpected(CrmError(r.error()));
    // Must be read before another insert runs on this connection, since that would replace the id.
    return conn.last_insert_rowid();
}

Result<Series> create(const Connection& conn, const SeriesInput& input, std::string_view now) {
    // With no stored series to compare with, course, room and instructor must all pass the usable
    // lookups.
    auto clean = validate(conn, input, nullptr);
    if (!clean) return fail(clean);
    auto id = insert(conn, *clean, now);
    if (!id) return fail(id);
    // The row is read back, so the caller gets the series exactly as later reads will show it.
    return get(conn, *id);
}

Result<Series> from_row(const Statement& row) {
    // Positions are resolved by name for each row, so queries with different column lists can
    // share this reader.
    auto col = columns(row, SERIES_NAMES);
    if (!col) return fail(col);
    const auto& i = *col;
    db::Row r(row);
    Series s;
    s.id = r.integer(i[0]);
    s.kind = r.text(i[1]);
    s.category = r.opt_text(i[2]);
    s.title = r.text(i[3]);
    s.notes = r.text(i[4]);
    s.color = r.opt_text(i[5]);
    s.member_id = r.opt_integer(i[6]);
    // Every value as the judge of its kind reads it (crm/stored.hpp), in the program's form; what
    // has no meaning reads as missing: no start date (the series then has no occurrence), an
    // all-day switch off, no time, duration, days, weekdays, end or count, no capacity of its own,
    // an interval of 1 (the column's default).
    const auto keep = [&](std::string_view field, std::string_view column, int at) {
        // Judges the raw column value, not the converted field: once a value without meaning has
        // been read as missing, it could not be told from one that was absent.
        stored::keep_if(s.kept, field, *stored::column("agenda_series", column), row.get_value(at));
    };
    keep("startDate", "start_date", i[7]);
    keep("allDay", "all_day", i[8]);
    keep("startTime", "start_time", i[9]);
    keep("durationMin", "duration_min", i[10]);
    keep("days", "days", i[11]);
    keep("interval", "interval", i[13]);
    keep("byWeekday", "by_weekday", i[14]);
    keep("untilDate", "until_date", i[15]);
    keep("count", "count", i[16]);
    keep("capacity", "capacity", i[21]);
    s.start_date = stored::date_text(r.text(i[7])).value_or(std::string());
    s.all_day = stored::flag(row.get_value(i[8])).value_or(false);
    s.start_time = stored::optional_time_text(r.opt_text(i[9]));
    s.duration_min = stored::number(DURATION, row.get_value(i[10]));
    s.days = stored::number(DAYS, row.get_value(i[11]));
    // The frequency stays as stored, even when unknown; rule_of decides what such a text means.
    s.freq = r.text(i[12]);
    s.interval = stored::number(INTERVAL, row.get_value(i[13])).value_or(1);
    s.by_weekday = stored::weekday_codes(r.opt_text(i[14]));
    s.until_date = stored::date_text(r.opt_text(i[15]));
    s.count = stored::number(COUNT, row.get_value(i[16]));
    s.created_at = *stored::stamp_text(r.text(i[17]));
    s.course_id = r.opt_integer(i[18]);
    s.room_id = r.opt_integer(i[19]);
    s.instructor_id = r.opt_integer(i[20]);
    s.capacity = stored::number(CAPACITY, row.get_value(i[21]));
    // One test after the reads covers the typed getters above, so the fields must not be relied on
    // before this point.
    if (r.error()) return std::unexpected(*r.error());
    // A weekly series stored without its days repeats on the weekday of its first day.
    if (s.freq == "weekly" && s.by_weekday.empty())
        if (const auto start = Date::parse(s.start_date))
            s.by_weekday.emplace_back(recurrence::weekday_code(
                static_cast<std::uint32_t>(recurrence::weekday(*start) + 1)));
    return s;
}

// `texts` chooses between two column lists. from_row fails on a missing name, so the listed set
// too must supply each name in SERIES_NAMES.
Result<Series> get(const Connection& conn, std::int64_t id, Texts texts) {
    auto st =
        db::prepare(conn,
                    fmt::format("SELECT {} FROM agenda_series WHERE id = ?1",
                                texts == Texts::listed ? LISTED_SERIES_COLUMNS : SERIES_COLUMNS),
                    {Value(id)});
    if (!st) return fail(st);
    auto has = db::step(*st);
    if (!has) return fail(has);
    // An id without a row is an error of its own, so callers need not test for an empty result.
    if (!*has) return std::unexpected(CrmError("crm/series-not-found", "serie inesistente"));
    return from_row(*st);
}

// One row that cannot be read fails the whole list, whereas values without a meaning are already
// absorbed by from_row.
Result<std::vector<Series>> all(const Connection& conn, Texts texts) {
    auto st = db::prepare(
        conn, fmt::format("SELECT {} FROM agenda_series ORDER BY id",
                          texts == Texts::listed ? LISTED_SERIES_COLUMNS : SERIES_COLUMNS));
    if (!st) return fail(st);
    return db::collect(*st, [](const Statement& row) { return from_row(row); });
}

// The kind is compared exactly in SQL, so an unknown one gives an empty list rather than an error.
Result<std::vector<Series>> of_member(const Connection& conn, std::int64_t member_id,
                                      std::string_view kind, Texts texts) {
    auto st = db::prepare(
        conn,
        fmt::format("SELECT {} FROM agenda_series WHERE member_id = ?1 AND kind = ?2 ORDER BY id",
                    texts == Texts::listed ? LISTED_SERIES_COLUMNS : SERIES_COLUMNS),
        {Value(member_id), Value(std::string(kind))});
    if (!st) return fail(st);
    return db::collect(*st, [](const Statement& row) { return from_row(row); });
}

// The exceptions go first, so at no step do rows refer to a series that is gone. If that statement
// fails, the series stays.
Result<void> delete_all(const Connection& conn, std::int64_t id) {
    if (auto r = db::run(conn, "DELETE FROM agenda_exceptions WHERE series_id = ?1", {Value(id)});
        !r)
        return r;
    return db::run(conn, "DELETE FROM agenda_series WHERE id = ?1", {Value(id)});
}

Result<Rule> rule_of(const Series& s) {
    Rule rule;
    // The walk yields nothing for an interval below 1, so such a value is raised to 1 and the
    // series stays visible.
    rule.interval = std::max<std::int64_t>(s.interval, 1);
    // Codes without a number are dropped; a weekly rule left with none falls into the empty case
    // below.
    for (const auto& code : s.by_weekday)
        if (auto n = recurrence::weekday_number(code)) rule.by_weekday.push_back(*n);
    rule.count = s.count;
    const auto start = Date::parse(s.start_date);
    const auto freq = recurrence::parse_freq(s.freq);
    // A series whose start (and so its weekday, for a weekly one) the judge found no meaning in
    // has no occurrence: a rule of none, never a failure of the screens that walk every series.
    if (!start || !freq || (*freq == recurrence::Freq::weekly && rule.by_weekday.empty())) {
        // This rule yields no date: its single candidate raises the collector's number to 1, which
        // exceeds a count of 0. The start only has to be a valid day, since the walk refuses one
        // before year 1.
        rule.start_date = Date::from_days(0);
        rule.freq = recurrence::Freq::none;
        rule.count = 0;
        return rule;
    }
    rule.start_date = *start;
    rule.freq = *freq;
    // An end date that does not parse leaves the rule open at that side instead of emptying the
    // series.
    if (s.until_date)
        if (const auto until = Date::parse(*s.until_date)) rule.until_date = *until;
    return rule;
}

Shape shape_of(const Series& s) {
    // Days are absent on timed events, which cover a single day.
    return Shape{s.duration_min, s.start_time, s.days.value_or(1)};
}

// ---------------------------------------------------------------------------------------------
// Exceptions

Result<std::optional<std::pair<std::int64_t, Exception>>> exception_from_row(const Statement& row) {
    // There are three outcomes: an error when the row cannot be read, an empty optional for a row
    // to leave out, and otherwise the series id with its exception. Callers must test both levels.
    auto col = columns(row, EXCEPTION_NAMES);
    if (!col) return fail(col);
    const auto& i = *col;
    db::Row r(row);
    const std::int64_t series_id = r.integer(i[0]);
    const std::string original = r.text(i[1]);
    const std::string action = r.text(i[2]);
    const auto date = r.opt_text(i[3]);
    Exception e;
    // As the judge of each kind reads them: what has no meaning reads as missing.
    e.start_time = stored::optional_time_text(r.opt_text(i[4]));
    e.duration_min = stored::number(EXCEPTION_DURATION, row.get_value(i[5]));
    e.title = r.opt_text(i[6]);
    e.notes = r.opt_text(i[7]);
    // Only the presence of the moment matters here, not its text.
    e.done = !row.is_null(i[8]);
    const auto keep = [&](std::string_view field, std::string_view column, int at) {
        stored::keep_if(e.kept, field, *stored::column("agenda_exceptions", column),
                        row.get_value(at));
    };
    keep("startDate", "date", i[3]);
    keep("startTime", "start_time", i[4]);
    keep("durationMin", "duration_min", i[5]);
    if (r.error()) return std::unexpected(*r.error());
    // A text other than "skip" and "move" reads as keep, the action that changes neither day nor
    // time.
    e.action = action == "skip"   ? recurrence::Action::skip
               : action == "move" ? recurrence::Action::move
                                  : recurrence::Action::keep;
    // An exception of no occurrence (its date has no meaning) applies to none: left out.
    const auto od = stored::date(original);
    if (!od) return std::optional<std::pair<std::int64_t, Exception>>();
    e.original_date = *od;
    // A move to a day with no meaning moves nowhere: the occurrence keeps its day.
    e.date = stored::optional_date(date).value_or(std::nullopt);
    return std::optional(std::pair{series_id, std::move(e)});
}

// Sorted by original date, which is the order in which the engine adds moved occurrences before
// its stable sort.
Result<std::vector<Exception>> exceptions_of(const Connection& conn, std::int64_t series_id,
                                             Texts texts) {
    auto st = db::prepare(
        conn,
        fmt::format("SELECT {} FROM agenda_exceptions WHERE series_id = ?1 ORDER BY original_date",
                    texts == Texts::listed ? LISTED_EXCEPTION_COLUMNS : EXCEPTION_COLUMNS),
        {Value(series_id)});
    if (!st) return fail(st);
    std::vector<Exception> out;
    auto walked = db::each_row(*st, [&](db::Row&) -> Result<void> {
        // Reads through the statement itself, because exception_from_row resolves columns by name
        // on it; each_row only advances it to the next row.
        auto e = exception_from_row(*st);
        if (!e) return fail(e);
        if (*e) out.push_back(std::move((*e)->second));
        return {};
    });
    if (!walked) return fail(walked);
    return out;
}

// The exceptions a prepared statement reads, grouped by their series.
Result<std::unordered_map<std::int64_t, std::vector<Exception>>> exceptions_by_series(
    Result<db::Statement> st) {
    // Takes the result of the preparation unopened, so both callers can pass theirs on and its
    // failure is reported here.
    if (!st) return fail(st);
    std::unordered_map<std::int64_t, std::vector<Exception>> out;
    auto walked = db::each_row(*st, [&](db::Row&) -> Result<void> {
        auto e = exception_from_row(*st);
        if (!e) return fail(e);
        // A series gets an entry with its first usable exception, so callers must expect ids that
        // are missing from the map. Inside a group the order of the query is kept.
        if (*e) out[(*e)->first].push_back(std::move((*e)->second));
        return {};
    });
    if (!walked) return fail(walked);
    return out;
}

Result<std::unordered_map<std::int64_t, std::vector<Exception>>> all_exceptions(
    const Connection& conn, Texts texts) {
    auto st = db::prepare(
        conn, fmt::format("SELECT {} FROM agenda_exceptions ORDER BY original_date",
                          texts == Texts::listed ? LISTED_EXCEPTION_COLUMNS : EXCEPTION_COLUMNS));
    return exceptions_by_series(std::move(st));
}

// The subquery repeats the filter of of_member, so the map covers the same series as that list
// when both get the same member and kind.
Result<std::unordered_map<std::int64_t, std::vector<Exception>>> member_exceptions(
    const Connection& conn, std::int64_t member_id, std::string_view kind, Texts texts) {
    auto st = db::prepare(
        conn,
        fmt::format("SELECT {} FROM agenda_exceptions WHERE series_id IN (SELECT "
                    "id FROM agenda_series WHERE member_id = ?1 AND kind = ?2) "
                    "ORDER BY original_date",
                    texts == Texts::listed ? LISTED_EXCEPTION_COLUMNS : EXCEPTION_COLUMNS),
        {Value(member_id), Value(std::string(kind))});
    return exceptions_by_series(std::move(st));
}

// ---------------------------------------------------------------------------------------------
// Scopes

Result<ResolvedScope> scope_of(const Rule& rule, std::string_view scope,
                               const std::optional<std::string>& occurrence_date) {
    // A single event has no parts, so the scope text and the date are not even looked at.
    if (rule.freq == Freq::none) return ResolvedScope{Scope::all, std::nullopt};
    if (scope == "all") return ResolvedScope{Scope::all, std::nullopt};
    if (scope != "one" && scope != "following")
        return invalid(fmt::format("portata sconosciuta: {}", util::citazione(scope)));
    if (!occurrence_date) return invalid("serve la data dell'occorrenza");
    auto date = parse_date("occurrenceDate", *occurrence_date);
    if (!date) return fail(date);
    // This asks the rule alone: a date with a skip exception still counts as an occurrence. The
    // date expected is the one the rule gives, not the day an occurrence was moved to.
    if (!recurrence::is_occurrence(rule, *date)) return not_found_on(*date);
    // From the first occurrence on means the whole series. Turning it into `all` also prevents a
    // split that would leave the old series without dates.
    if (scope == "following" && recurrence::first(rule) == *date)
        return ResolvedScope{Scope::all, std::nullopt};
    // The date is set for `one` and `following` and empty for `all`; callers dereference it in the
    // first two cases only.
    return ResolvedScope{scope == "one" ? Scope::one : Scope::following, *date};
}

Result<ResolvedScope> resolve_scope(const Series& s, std::string_view scope,
                                    const std::optional<std::string>& occurrence_date) {
    auto rule = rule_of(s);
    if (!rule) return fail(rule);
    return scope_of(*rule, scope, occurrence_date);
}

Result<std::vector<Exception>> carried_exceptions(const Connection& conn, std::int64_t id,
                                                  const Rule& rule, Date date) {
    // Their dates decide; the rows are copied in SQL.
    auto all = exceptions_of(conn, id, Texts::listed);
    if (!all) return fail(all);
    std::vector<Exception> out;
    // Needs both conditions: later than the split, and still a date of the rule given. If that
    // rule moves from Mondays to Tuesdays, the exceptions on Mondays are left behind.
    for (auto& e : *all)
        if (e.original_date >= date && recurrence::is_occurrence(rule, e.original_date))
            out.push_back(std::move(e));
    return out;
}

Result<void> close_before(const Connection& conn, std::int64_t id, Date date) {
    // Splitting on the 15th sets the end to the 14th. The count is cleared because the date now
    // ends the series, and the two are not stored together.
    if (auto r =
            db::run(conn, "UPDATE agenda_series SET until_date = ?1, count = NULL WHERE id = ?2",
                    {Value((date - 1).to_string()), Value(id)});
        !r)
        return r;
    // Selects by original date, so an earlier occurrence that was moved past the split stays with
    // this series.
    return db::run(conn,
                   "DELETE FROM agenda_exceptions WHERE series_id = ?1 AND original_date >= ?2",
                   {Value(id), Value(date.to_string())});
}

namespace {

// A "one" edit: the occurrence D becomes a move carrying the input's date, title, notes, time and
// (lessons) overrides; the series row stays as it is.
Result<void> edit_one(const Connection& conn, const Series& s, Date d, const SeriesInput& given,
                      std::span<const std::string> keep) {
    // What the form kept as stored (the occurrence's own day, time or duration stored without a
    // meaning) stays as stored: the input's value is replaced by one that passes and not written.
    const bool keep_date = stored::kept(keep, "startDate");
    const bool keep_time = stored::kept(keep, "startTime");
    const bool keep_duration = stored::kept(keep, "durationMin");
    SeriesInput in = given;
    // Replacement values for the checks below. On an existing row the flags ?11 to ?13 keep them
    // from being written, and the stored column stays.
    if (keep_date) in.start_date = d.to_string();
    if (keep_time) in.start_time = "00:00";
    if (keep_duration) in.duration_min = stored::MIN_MINUTES;
    auto new_date = parse_date("startDate", in.start_date);
    if (!new_date) return fail(new_date);
    const std::string title = trimmed(in.title);
    if (title.empty()) return invalid("il titolo e' obbligatorio");
    if (auto r = check_length("title", title, TEXT_MAX); !r) return fail(r);
    const std::string notes = trimmed(in.notes);
    if (auto r = check_length("notes", notes, NOTES_MAX); !r) return fail(r);
    std::optional<std::string> time;
    std::optional<std::int64_t> duration;
    // On an all-day series the time and duration stay null, whatever the input holds.
    if (!s.all_day) {
        auto timing = check_timing(in.start_time, in.duration_min);
        if (!timing) return fail(timing);
        time = std::move(timing->start_time);
        duration = timing->duration_min;
    }
    std::optional<std::int64_t> room;
    std::optional<std::int64_t> instructor;
    std::optional<std::int64_t> capacity;
    if (s.kind == "lesson") {
        if (!in.capacity) return invalid("servono i posti della lezione");
        if (*in.capacity < 1 || *in.capacity > 999)
            return invalid("posti fuori dai limiti (1-999)");
        // Compared with the room of the series, not with an earlier override of this occurrence,
        // so the series' own room needs no usable lookup.
        if (auto r = check_room(conn, in.room_id, s.room_id); !r) return fail(r);
        if (auto r = check_instructor(conn, in.instructor_id, s.instructor_id); !r) return fail(r);
        // An override is written only where the input differs from the series; an equal or missing
        // value writes null. With room 2 on the series, input 2 stores nothing and input 3 stores
        // 3.
        if (in.room_id && in.room_id != s.room_id) room = in.room_id;
        if (in.instructor_id && in.instructor_id != s.instructor_id) instructor = in.instructor_id;
        if (!s.capacity || s.capacity != in.capacity) capacity = in.capacity;
    }
    // In the update branch a bare column name means the stored row and `excluded` the new values,
    // so a CASE on a keep flag can pick the stored one. done_at is not named, so an existing done
    // mark survives the edit. The conflict clause relies on one row per series and original date.
    return db::run(
        conn,
        "INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, "
        "duration_min, title, notes, room_id, instructor_id, capacity) VALUES (?1, ?2, 'move', ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(series_id, original_date) DO UPDATE SET action = "
        "'move', date = CASE WHEN ?11 THEN date ELSE excluded.date END, start_time = CASE WHEN ?12 "
        "THEN start_time ELSE excluded.start_time END, duration_min = CASE WHEN ?13 THEN "
        "duration_min ELSE excluded.duration_min END, title = excluded.title, notes = "
        "excluded.notes, room_id = excluded.room_id, instructor_id = excluded.instructor_id, "
        "capacity = excluded.capacity",
        {Value(s.id), Value(d.to_string()), Value(new_date->to_string()), db::opt_text(time),
         db::opt_int(duration), Value(title), Value(notes), db::opt_int(room),
         db::opt_int(instructor), db::opt_int(capacity), Value(std::int64_t{keep_date}),
         Value(std::int64_t{keep_time}), Value(std::int64_t{keep_duration})});
}

// The exceptions of `from` dated D or later whose original date `rule` still gives, copied onto
// the series `to` as they are: a deleted occurrence stays deleted, a moved one keeps its day, time
// and overrides, a done mark stays.
Result<void> carry_exceptions(const Connection& conn, std::int64_t from, std::int64_t to,
                              const Rule& rule, Date d) {
    // `rule` is that of the receiving series, so nothing is copied that the new series could not
    // show.
    auto kept = carried_exceptions(conn, from, rule, d);
    if (!kept) return fail(kept);
    // Copying inside SQL carries the columns an Exception lacks, such as the room, and stored
    // values that read as missing. Rebuilding the rows from the records would lose both.
    for (const auto& e : *kept)
        if (auto r = db::run(
                conn,
                "INSERT INTO agenda_exceptions (series_id, original_date, action, date, "
                "start_time, duration_min, title, notes, done_at, room_id, instructor_id, "
                "capacity) SELECT ?1, original_date, action, date, start_time, duration_min, "
                "title, notes, done_at, room_id, instructor_id, capacity FROM agenda_exceptions "
                "WHERE series_id = ?2 AND original_date = ?3",
                {Value(to), Value(from), Value(e.original_date.to_string())});
            !r)
            return r;
    return {};
}

// A "following" edit: the series ends before D and the input, validated as an edit, starts a new
// series from D.
Result<Series> edit_following(const Connection& conn, const Series& s, const Rule& rule, Date d,
                              const SeriesInput& in, std::string_view now) {
    // Validated against the old series, so a course, room or instructor carried over unchanged
    // need not be usable any more.
    auto clean = validate(conn, in, &s);
    if (!clean) return fail(clean);
    if (clean->start_date < d)
        return bad_rule("le successive non possono cominciare prima dell'occorrenza scelta");
    // An untouched count still means the length of the whole old series, so the part before the
    // split is subtracted: with a count of 10 and a split at the fifth occurrence, 4 lie before
    // and the new series gets 6. A count that differs from the old one is taken as meant for the
    // new series.
    if (rule.count && clean->count == rule.count) {
        const auto before = recurrence::walk(rule, rule.start_date, d - 1, recurrence::NO_LIMIT);
        clean->count = *rule.count - static_cast<std::int64_t>(before.size());
    }
    auto id = insert(conn, *clean, now);
    if (!id) return fail(id);
    // Must come before close_before, which deletes the very rows copied here. The rule is taken
    // after the count was adjusted, so exceptions beyond the shortened series are not carried.
    if (auto r = carry_exceptions(conn, s.id, *id, clean->rule(), d); !r) return fail(r);
    if (auto r = close_before(conn, s.id, d); !r) return fail(r);
    // Returns the new series, whose id differs from the one the caller edited.
    return get(conn, *id);
}

// An "all" edit: the row is rewritten (created_at kept) and the exceptions the new rule no longer
// gives are dropped.
// The series' columns an edit of all may keep as stored, by the form's field names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> KEEPABLE = {{
    {"startDate", "start_date"},
    {"allDay", "all_day"},
    {"startTime", "start_time"},
    {"durationMin", "duration_min"},
    {"days", "days"},
    {"interval", "interval"},
    {"byWeekday", "by_weekday"},
    {"untilDate", "until_date"},
    {"count", "count"},
    {"capacity", "capacity"},
}};

Result<Series> edit_all(const Connection& conn, const Series& s, const SeriesInput& given,
                        std::span<const std::string> keep) {
    // A value the form kept as stored is checked as one that passes (the series' other values
    // are judged as ever) and its column left as it is.
    SeriesInput in = given;
    const auto kept = [&](std::string_view field) { return stored::kept(keep, field); };
    // The end date serves as a replacement start because it cannot lie after itself, so the check
    // of the end still passes. It has to be read here, before a kept end date is cleared below.
    if (kept("startDate")) in.start_date = in.until_date.value_or("1970-01-01");
    // Comes before time, duration and days, whose replacements depend on whether the event is
    // all-day.
    if (kept("allDay")) in.all_day = s.all_day;
    if (kept("startTime"))
        in.start_time = in.all_day ? std::nullopt : std::optional<std::string>("00:00");
    if (kept("durationMin"))
        in.duration_min = in.all_day ? std::nullopt : std::optional(stored::MIN_MINUTES);
    if (kept("days")) in.days = in.all_day ? std::optional<std::int64_t>(1) : std::nullopt;
    if (kept("interval")) in.interval = 1;
    // Any valid weekday would do, as a weekly rule may not pass without one; the column itself is
    // not written.
    if (kept("byWeekday") && in.freq == "weekly" && in.by_weekday.empty()) in.by_weekday = {"MO"};
    if (kept("untilDate")) in.until_date.reset();
    if (kept("count")) in.count.reset();
    // Only lessons are checked for a capacity, and other kinds are refused one, hence the test of
    // the kind.
    if (kept("capacity") && in.kind == "lesson") in.capacity = 1;
    auto clean = validate(conn, in, &s);
    if (!clean) return fail(clean);
    std::vector<Value> v = row_values(*clean);
    // These become ?17 to ?20 and the id ?21. There is no created_at in between as there is in
    // insert, so the numbers of the two statements differ from ?17 on.
    v.push_back(db::opt_int(clean->course_id));
    v.push_back(db::opt_int(clean->room_id));
    v.push_back(db::opt_int(clean->instructor_id));
    v.push_back(db::opt_int(clean->capacity));
    v.emplace_back(s.id);
    // A kept column is not named (the schema's checks look only at the columns a statement
    // sets).
    std::string sets =
        "kind = ?1, category = ?2, title = ?3, notes = ?4, color = ?5, member_id = ?6, "
        "freq = ?12, course_id = ?17, room_id = ?18, instructor_id = ?19";
    // Pairs each optional column with its parameter number, following the order of row_values and
    // the values appended above.
    const std::pair<std::string_view, int> places[] = {
        {"start_date", 7}, {"all_day", 8},   {"start_time", 9},  {"duration_min", 10},
        {"days", 11},      {"interval", 13}, {"by_weekday", 14}, {"until_date", 15},
        {"count", 16},     {"capacity", 20}};
    bool rule_kept = false;
    for (const auto& [field, column] : KEEPABLE) {
        if (kept(field)) {
            // Time, duration and capacity have no say in which dates are given. Another kept field
            // means the validated rule holds a replacement value, so it must not be used to judge
            // the exceptions.
            if (field != "startTime" && field != "durationMin" && field != "capacity")
                rule_kept = true;
            continue;
        }
        // The search result is used without a test, so a column added to KEEPABLE must be added to
        // `places` as well.
        const int at =
            std::ranges::find(places, column, &std::pair<std::string_view, int>::first)->second;
        sets += fmt::format(", {} = ?{}", column, at);
    }
    // The full list of values is bound even when kept columns leave some numbers unnamed; this way
    // the numbers do not depend on what was kept.
    auto st = db::prepare(conn, fmt::format("UPDATE agenda_series SET {} WHERE id = ?21", sets), v);
    if (!st) return fail(st);
    if (auto r = st->run(); !r) return std::unexpected(CrmError(r.error()));
    // A rule whose values are kept as stored is not the input's: every exception stays.
    if (rule_kept) return get(conn, s.id);
    auto exceptions = exceptions_of(conn, s.id, Texts::listed);
    if (!exceptions) return fail(exceptions);
    const Rule rule = clean->rule();
    for (const auto& e : *exceptions) {
        // An exception is tied to its rule date, so one the new rule no longer gives is deleted
        // together with its move or done mark. Moving a weekly series from Monday to Tuesday drops
        // those on Mondays.
        if (recurrence::is_occurrence(rule, e.original_date)) continue;
        if (auto r = db::run(conn,
                             "DELETE FROM agenda_exceptions WHERE series_id = ?1 AND "
                             "original_date = ?2",
                             {Value(s.id), Value(e.original_date.to_string())});
            !r)
            return fail(r);
    }
    return get(conn, s.id);
}

}  // namespace

Result<Series> update(const Connection& conn, std::int64_t id, const SeriesInput& input,
                      std::string_view scope, const std::optional<std::string>& occurrence_date,
                      std::string_view now, std::span<const std::string> keep) {
    // The stored series decides the scope, not the input: the occurrence date belongs to the rule
    // as it was before the edit.
    auto s = get(conn, id);
    if (!s) return fail(s);
    auto rule = rule_of(*s);
    if (!rule) return fail(rule);
    auto resolved = scope_of(*rule, scope, occurrence_date);
    if (!resolved) return fail(resolved);
    switch (resolved->scope) {
        case Scope::one:
            if (auto r = edit_one(conn, *s, *resolved->date, input, keep); !r) return fail(r);
            // The series row itself has not changed; it is read again so that the three scopes
            // return the same kind of result.
            return get(conn, id);
        case Scope::following:
            // `keep` is not handed on: a new row has no stored values to preserve, so the input
            // must pass validation by itself.
            return edit_following(conn, *s, *rule, *resolved->date, input, now);
        case Scope::all:
            break;
    }
    return edit_all(conn, *s, input, keep);
}

Result<void> remove(const Connection& conn, std::int64_t id, std::string_view scope,
                    const std::optional<std::string>& occurrence_date) {
    auto s = get(conn, id);
    if (!s) return fail(s);
    auto resolved = resolve_scope(*s, scope, occurrence_date);
    if (!resolved) return fail(resolved);
    switch (resolved->scope) {
        case Scope::one:
            // An existing row is turned into a skip and its other fields are cleared, so no
            // earlier move, override or done mark remains behind the deletion.
            return db::run(
                conn,
                "INSERT INTO agenda_exceptions (series_id, original_date, action) VALUES (?1, ?2, "
                "'skip') ON CONFLICT(series_id, original_date) DO UPDATE SET action = 'skip', date "
                "= NULL, start_time = NULL, duration_min = NULL, title = NULL, notes = NULL, "
                "done_at = NULL, room_id = NULL, instructor_id = NULL, capacity = NULL",
                {Value(id), Value(resolved->date->to_string())});
        case Scope::following:
            // The first occurrence has already been resolved to `all`, so the new end date cannot
            // fall before the series' start.
            return close_before(conn, id, *resolved->date);
        case Scope::all:
            break;
    }
    return delete_all(conn, id);
}

// ---------------------------------------------------------------------------------------------
// Done marks

Result<void> set_done(const Connection& conn, std::int64_t series_id,
                      std::string_view occurrence_date, bool done, std::string_view now) {
    auto s = get(conn, series_id);
    if (!s) return fail(s);
    // The kind is tested before the date is parsed, so other events get this message whatever date
    // was sent.
    if (s->kind != "task") return invalid("solo i promemoria si segnano come fatti");
    auto date = parse_date("occurrenceDate", occurrence_date);
    if (!date) return fail(date);
    auto rule = rule_of(*s);
    if (!rule) return fail(rule);
    if (!recurrence::is_occurrence(*rule, *date)) return not_found_on(*date);
    auto exceptions = exceptions_of(conn, series_id, Texts::listed);
    if (!exceptions) return fail(exceptions);
    // The rule still gives a deleted date, so the exceptions have to be asked as well; without
    // this a mark could land on an occurrence nobody sees.
    if (const auto* e = recurrence::exception_on(*exceptions, *date);
        e && e->action == recurrence::Action::skip)
        return not_found_on(*date);
    const Value id(series_id);
    const Value day(date->to_string());
    // On an existing row only done_at changes, so a moved task keeps its move; a new row gets the
    // neutral action `keep`.
    if (done)
        return db::run(conn,
                       "INSERT INTO agenda_exceptions (series_id, original_date, action, done_at) "
                       "VALUES (?1, ?2, 'keep', ?3) ON CONFLICT(series_id, original_date) DO "
                       "UPDATE SET done_at = excluded.done_at",
                       {id, day, Value(std::string(now))});
    // Clearing takes two steps. The mark is removed from whatever row the date has, then the row
    // is deleted if its action is `keep`, since it has nothing left to say. A move stays, without
    // its mark.
    if (auto r = db::run(conn,
                         "UPDATE agenda_exceptions SET done_at = NULL WHERE series_id = ?1 AND "
                         "original_date = ?2",
                         {id, day});
        !r)
        return r;
    return db::run(conn,
                   "DELETE FROM agenda_exceptions WHERE series_id = ?1 AND original_date = ?2 AND "
                   "action = 'keep'",
                   {id, day});
}

}  // namespace crm::agenda::series

// ---------------------------------------------------------------------------------------------
// Reading a SeriesInput

namespace crm::json_read {

// Accepts a record in two forms, an object with named fields or an array with the values in field
// order. Elements are moved out of the JSON value, which is why it is taken as an rvalue.
Read<agenda::series::SeriesInput> Reader<agenda::series::SeriesInput>::read(nlohmann::json&& v) {
    using agenda::series::SeriesInput;
    if (v.is_object()) return read_record<SeriesInput>(std::move(v));
    if (!v.is_array()) return std::unexpected(invalid_type(v, "struct SeriesInput"));

    static constexpr auto fields = SeriesInput::json_fields();
    static constexpr std::size_t K = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    auto& items = v.get_ref<nlohmann::json::array_t&>();
    const std::size_t n = items.size();
    // Fields that a short array does not reach keep the defaults set here.
    SeriesInput rec{};
    std::optional<std::string> err;
    // Elements in field order; a short array may stop only after the last required position, and
    // the first required position it lacks is the one reported.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(([&] {
            // The fold over || stops at the first true, so no field is read after an error and
            // `err` holds the first one. The index test guards the access to the element.
            const auto& f = std::get<I>(fields);
            if (I < n)
                err = detail::read_into(f, rec, std::move(items[I]));
            else if (f.presence == Presence::Required)
                err = invalid_length(I, detail::struct_with(SeriesInput::json_name, K));
            return err.has_value();
        }() || ...));
    }
    (std::make_index_sequence<K>{});
    if (err) return std::unexpected(std::move(*err));
    // Tested after the elements, so a bad value inside an overlong array is reported before its
    // length.
    if (n > K) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return rec;
}

}  // namespace crm::json_read
