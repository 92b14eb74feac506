#pragma once
// What the program reads in the gym's columns. Every column of every gym table has a kind (the
// table `COLUMNS` of crm/stored_columns.hpp, beside the schema: a new column has no kind until it
// is written there, and a test walks the schema's columns against it), and one judge per kind says
// of any stored value its meaning in the program's own form, or none. The same judge serves:
//   - every reader of the column (the screens, the reports, the checks): a value the judge finds
//     no meaning in reads as missing, never as a failure of the whole read;
//   - the restore (crm::backup): a value is stored in the program's form; one with no meaning is
//     refused by name, or, in a column the program writes itself where a missing value is
//     harmless, stored as missing (`Column::missing_on_restore`);
//   - the opening of a database an earlier version filled (crm/opening_judge.hpp): what the restore
//     would rewrite is rewritten, what has no meaning in a column the program writes is cleared,
//     and what has no meaning in a column a person types is kept as it is and named.
// The program's forms are those its own writers use ("2026-12-18", "07:00", "MO,TH", a whole
// number within the column's range, "2026-12-18T08:00:00Z"...). Besides them the judge takes the
// forms earlier versions kept from files their restore took whole, whose meaning is plain:
//   - a date with one digit for its month or day ("2026-1-1": 2026-01-01), or followed by a time
//     of day ("2026-12-18T00:00", "2026-12-18 00:00:00"): that date;
//   - an empty text where a value may be missing: missing;
//   - a time of day with one digit for the hour or with seconds ("7:00", "18:30:00"): 07:00, 18:30;
//   - weekday codes in any case, with blanks and repeats ("mo, we"): MO,WE;
//   - a visit's time with a blank in place of the "T", without seconds, with a fraction or a zone:
//     its local date and time of day;
//   - an empty amount of cents: 0 (missing where it may be missing);
//   - a switch held as any whole number: on unless 0;
//   - an instant with a blank for the "T", a fraction, an offset, no zone (read as UTC, as the
//     program writes every instant), or a date alone (its midnight).
// Command arguments are not judged here: they keep the strict forms of their own readers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crm/dates.hpp"
#include "store/sqlite.hpp"

namespace crm::stored {

using store::sql::Value;

// ---- Kinds ----

enum class Kind : std::uint8_t {
    key,        // the row's id (INTEGER PRIMARY KEY)
    reference,  // the id of a row of another table (its existence is the schema's to check)
    text,       // any text: names, notes, contacts, codes, hashes (only its length is bounded)
    choice,     // one of the column's values (`Column::values`)
    flag,       // a switch: 0 or 1
    amount,     // cents, at least 0
    number,     // a whole number within the column's range (`Column::min`..`max`)
    date,       // a calendar date: YYYY-MM-DD
    time,       // a time of day: HH:MM
    weekdays,   // weekday codes joined by commas, in week order: MO,TU,WE,TH,FR,SA,SU
    stamp,      // an instant the program stamps: YYYY-MM-DDTHH:MM:SSZ, in UTC
    wall_time,  // a local time of a pass: YYYY-MM-DDTHH:MM:SS (a date alone: its day)
    reasons,    // the reasons a booking was forced past, codes of `values` joined by commas
    warnings,   // the warnings of a pass: a JSON array of codes of `values`
    rules,      // a price plan's rules: a JSON object
    setting,    // a settings text: every text has a meaning (crm::settings reads each one)
    copy,       // a list copy SQLite writes itself (crm/schema.hpp); never written, never judged
    reply,      // a stored reply of a workstation call, the program's own; not exported, not judged
};

// Who writes the column's values: a person (through a form: a name, a date, a capacity...) or the
// program itself (stamps, codes it makes, what it records of a pass or a booking). What has no
// meaning is kept and named in a person's column (only a person can say what was meant); in the
// program's own it is cleared.
enum class Writer : std::uint8_t { person, program };

struct Column {
    std::string_view table;
    std::string_view name;
    Kind kind;
    Writer writer;
    bool not_null;         // the schema's NOT NULL
    bool optional;         // the value may be missing (NULL, or "" where NOT NULL forbids NULL)
    std::int64_t min = 0;  // number: its range
    std::int64_t max = 0;
    std::span<const std::string_view> values = {};  // choice, reasons, warnings
    // A program column's value with no meaning, in a restore: stored as missing (true: harmless
    // there) or refused by name. A person's column refuses it always.
    bool missing_on_restore = false;
    // Carried by the export (crm::backup) and taken back by the import: every column but the list
    // copies, the settings (their own list), the replies of workstation calls and a device's
    // signing secret and request counter.
    bool travels = true;

    // Declared INTEGER (the kind's storage): a text of digits the column holds as a number.
    constexpr bool integer() const {
        return kind == Kind::key || kind == Kind::reference || kind == Kind::flag ||
               kind == Kind::amount || kind == Kind::number;
    }
};

}  // namespace crm::stored

#include "crm/stored_columns.hpp"

namespace crm::stored {

// Every column of every gym table (COLUMNS, crm/stored_columns.hpp).
std::span<const Column> columns();
// The column, or nullptr when it has no kind (a column the schema does not have).
const Column* column(std::string_view table, std::string_view name);

// The stored forms of the program's text for a missing instant: an instant the program cannot
// tell ("at a time no one can read"). Every reader reads it as an instant, so a row keeps what
// the presence of its stamp means (archived, revoked, done, notified) while its time is lost.
inline constexpr std::string_view NO_INSTANT = "1970-01-01T00:00:00Z";
inline constexpr std::string_view NO_WALL_TIME = "1970-01-01T00:00:00";

// ---- The judge ----

// The meaning of `v` (as the column holds it) in the program's form: the value itself when it is
// in that form already, its form when its meaning is plain, NULL (or "" where the column is NOT
// NULL) when it is missing; none when it has no meaning. A value of a type the column's kind never
// holds has none (a real where a whole number belongs, a BLOB), except a BLOB in a column of free
// text, whose meaning is its bytes as a text.
std::optional<Value> judge(const Column& c, const Value& v);

// What a column holds for a value it is missing: NULL where it may; else the kind's own (an
// instant no one can read, "[]", "{}", the first of its values, its smallest number).
Value missing(const Column& c);

// Why a value has no meaning, as a refusal names it (`motivo`).
enum class Refusal {
    date,      // "data": not a calendar date
    time,      // "ora": not a time of day
    weekdays,  // "giorni": not weekday codes
    instant,   // "istante": not a date with a time of day
    integer,   // "intero": not a whole number, where the program reads one
    range,     // "limiti": a whole number outside the column's range
    choice,    // "scelta": none of the column's values
};
std::string_view refusal_code(Refusal r);
Refusal refusal_of(const Column& c, const Value& v);
// A value as a refusal names it (`valore`): a text quoted (util::citazione), a number as written,
// a BLOB as its SQL literal (X'3230', quoted), NULL as "".
std::string value_text(const Value& v);
// A BLOB as an SQL literal: X'3230'. What the export writes for one outside a column of free text,
// and how a reader reads it there: no judge finds a meaning in it.
std::string blob_literal(const store::sql::Blob& b);
// The fields naming a value with no meaning in the column, as the restore refuses it and the
// opening names it: motivo, tabella, colonna, valore and, for a number outside its range, the
// range (minimo, and massimo where the column has one). The caller adds where the row is.
nlohmann::json refusal_fields(const Column& c, Refusal why, const Value& v);

// A text as a column declared INTEGER holds it: a whole number (blanks around it, a sign, digits,
// or a real literal without a fraction) becomes an integer, a real literal with one a real,
// anything else stays text. A number in a TEXT column is text.
Value as_held(const Column& c, Value v);

// What a restore stores for `value` (as the document gives it) in the column: its meaning in the
// program's form, the column's missing value (a program column whose missing value is harmless),
// or a refusal.
struct Restored {
    std::optional<Value> value;  // none: refused
    Refusal refusal = Refusal::integer;
};
Restored restored(const Column& c, Value value);

// ---- Values kept without a meaning, for the forms ----

// The stored texts of a record's values that its reader reads as missing for want of a meaning,
// by the JSON names of their fields: what a read answers beside the meaning ("kept": {"birthDate":
// "1980-02-30"}), a form shows in the field, and a write leaves as stored unless the person
// edited the field (the write's `keep`).
using Kept = std::map<std::string, std::string, std::less<>>;
// The stored text of `raw` when the column's judge finds no meaning in it (quoted as a refusal
// quotes a value); none when it has one or is missing.
std::optional<std::string> kept_text(const Column& c, const Value& raw);
std::optional<std::string> kept_text(const Column& c, const std::optional<std::string>& raw);
// Notes `raw` under `field` when it has no meaning.
void keep_if(Kept& kept, std::string_view field, const Column& c, const Value& raw);
void keep_if(Kept& kept, std::string_view field, const Column& c,
             const std::optional<std::string>& raw);
// Whether a write's `keep` names the field.
bool kept(std::span<const std::string> keep, std::string_view field);

// ---- Readers: each column's meaning as the modules use it ----
// Each reads a stored value as the judge does and answers none where the judge finds it missing or
// without meaning.

// A date: "YYYY-MM-DD", with one or two digits for month and day, alone or followed by "T" or a
// blank and a time of day (HH:MM, then optionally ":SS", a fraction of a second and "Z" or an
// offset). None for anything else: "2027-02-30", "", "ieri".
std::optional<Date> date(std::string_view text);
// A column that may hold no date: none (NULL) and "" are nothing (an engaged value holding no
// date); otherwise `date`. None (no meaning) when the text is not a date.
std::optional<std::optional<Date>> optional_date(std::optional<std::string_view> text);
// A date column as a reader answers it: the date in its program form, or none (missing, or no
// meaning).
std::optional<std::string> date_text(std::optional<std::string_view> text);

// A time of day as minutes after midnight: "HH:MM" or "H:MM", optionally followed by ":SS" (the
// seconds are dropped). None for anything else ("24:00", "18.30", "").
std::optional<int> time(std::string_view text);
// "HH:MM".
std::string time_text(int minutes);
// A time column as a reader answers it: "HH:MM", or none (missing, or no meaning).
std::optional<std::string> optional_time_text(const std::optional<std::string>& text);

// Weekday codes joined by commas, as numbers (1 = MO ... 7 = SU), sorted, each once. Codes are
// read in any case and with blanks around them; "" (or only commas and blanks) is an empty list.
// None when a code is not one of MO, TU, WE, TH, FR, SA, SU.
std::optional<std::vector<std::uint32_t>> weekdays(std::string_view text);
// The codes a reader answers for a stored list: "MO", "WE"...; none stored, or a text that is not
// weekday codes: no codes.
std::vector<std::string> weekday_codes(const std::optional<std::string>& text);

// The local time of a pass: its day and, when given, its time of day in seconds.
struct Instant {
    Date day;
    std::optional<std::int64_t> seconds;
};
// A date, alone or followed by "T" or a blank and a time of day (as in `date`). None otherwise.
std::optional<Instant> instant(std::string_view text);
// A pass's local time as a reader answers it: "YYYY-MM-DDTHH:MM:SS" (a date alone as it is), or
// none when it has no meaning.
std::optional<std::string> wall_time_text(std::string_view text);

// An instant the program stamps, as a reader answers it: "YYYY-MM-DDTHH:MM:SSZ"; NO_INSTANT for a
// text in which no instant can be read. None only for none.
std::optional<std::string> stamp_text(const std::optional<std::string>& text);

// An amount of cents: an integer of at least 0 as it is; "" (as earlier versions kept an empty
// field) as 0. None for anything else.
std::optional<std::int64_t> amount(const Value& v);
// An amount that may be missing: NULL and "" are nothing; none when it has no meaning.
std::optional<std::optional<std::int64_t>> optional_amount(const Value& v);

// A whole number of the column (`Kind::number`) within its range; none when missing or without
// meaning.
std::optional<std::int64_t> number(const Column& c, const Value& v);
// A switch (`Kind::flag`): on unless 0; none when it has no meaning.
std::optional<bool> flag(const Value& v);
// One of the column's values (`Kind::choice`); none when missing or without meaning.
std::optional<std::string> choice(const Column& c, const std::optional<std::string>& text);
// The codes of a list of reasons or warnings (`Kind::reasons`, `Kind::warnings`) as a reader
// answers them: the codes it holds of the column's values; none when it has no meaning.
std::vector<std::string> codes(const Column& c, const std::optional<std::string>& text);

}  // namespace crm::stored
