#pragma once
// What the program reads in the gym's columns: one reader per kind of stored value, used by the
// modules that read the value and by the backup's reading, so that the two cannot disagree: the
// reading refuses a value exactly when the reader of its kind finds no meaning in it (a date that
// is not a calendar date, weekday codes the program does not know, a text where the program reads
// a whole number), and takes every other one.
//
// Besides the forms the program writes, the readers take the forms earlier versions kept from
// files they restored, whose meaning is plain:
//   - a date followed by a time of day ("2026-12-18T00:00", "2026-12-18 00:00:00"): that date;
//   - an empty text where a column may hold nothing (a birth date, an expiry, a cancellation, the
//     end of a suspension or of a series, a moved occurrence's day or time): nothing;
//   - a time of day with one digit for the hour or with seconds ("7:00", "18:30:00"): 07:00, 18:30;
//   - weekday codes in any case, with blanks around them ("mo, we"): MO,WE; none at all, in a
//     weekly series: the weekday of its first day;
//   - a visit's instant with a blank in place of the "T" ("2026-12-10 08:00:00");
//   - an empty amount of cents: 0 (none where the amount may be missing).
// A reader answers the meaning in the program's own form ("2026-12-18", "07:00", ["MO","WE"]).
// The database keeps what it holds; a restore stores the program's form only of the values that
// statements compare (see `restored`): dates, a visit's instant, an empty amount.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crm/dates.hpp"
#include "store/sqlite.hpp"

namespace crm::stored {

using store::sql::Value;

// A date: "YYYY-MM-DD", alone or followed by "T" or a blank and a time of day (HH:MM, then
// optionally ":SS", a fraction of a second and "Z" or an offset "+HH:MM"/"-HH:MM"). None for
// anything else: "2027-02-30", "2026-1-1", "", "ieri".
std::optional<Date> date(std::string_view text);

// A column that may hold no date: none (NULL) and "" are nothing (an engaged value holding no
// date); otherwise `date`. None (no meaning) when the text is not a date.
std::optional<std::optional<Date>> optional_date(std::optional<std::string_view> text);

// The text a reader answers for a date column: the date in its program form when the text has
// one, else the text as stored (left to the code that parses it, which refuses it as before).
std::string date_text(std::string text);
// The same for a column that may hold no date: nothing for "" as for NULL.
std::optional<std::string> optional_date_text(std::optional<std::string> text);

// A time of day as minutes after midnight: "HH:MM" or "H:MM", optionally followed by ":SS" (the
// seconds are dropped). None for anything else ("24:00", "18.30", "").
std::optional<int> time(std::string_view text);
// "HH:MM".
std::string time_text(int minutes);
// The text a reader answers for a time column that may hold nothing ("" and NULL): "HH:MM" when
// the text is a time, else the text as stored.
std::optional<std::string> optional_time_text(std::optional<std::string> text);

// Weekday codes joined by commas, as numbers (1 = MO ... 7 = SU), sorted, each once. Codes are
// read in any case and with blanks around them; "" (or only commas and blanks) is an empty list.
// None when a code is not one of MO, TU, WE, TH, FR, SA, SU.
std::optional<std::vector<std::uint32_t>> weekdays(std::string_view text);
// The codes a reader answers for a stored list: "MO", "WE"..., or, when the text is not weekday
// codes, its pieces as stored (left to the rule's reader, which refuses them as before).
std::vector<std::string> weekday_codes(const std::optional<std::string>& text);

// The instant of a visit: its day and, when given, its time of day in seconds.
struct Instant {
    Date day;
    std::optional<std::int64_t> seconds;
};
// A date, alone or followed by "T" or a blank and a time of day (as in `date`). None otherwise.
std::optional<Instant> instant(std::string_view text);
// The text a reader answers for an instant: with its "T" where it has a blank in its place, else
// as stored.
std::string instant_text(std::string text);

// An amount of cents as a reader reads it: an integer as it is; "" (as earlier versions kept an
// empty field) as 0. None for any other text.
std::optional<std::int64_t> amount(const Value& v);
// An amount that may be missing: NULL and "" are nothing.
std::optional<std::optional<std::int64_t>> optional_amount(const Value& v);

// ---- The backup's reading ----

// Why a value is refused, as the error's fields name it (`motivo`).
enum class Refusal {
    date,      // "data": not a calendar date
    time,      // "ora": not a time of day
    weekdays,  // "giorni": not weekday codes
    instant,   // "istante": not a date with a time of day
    integer,   // "intero": not a whole number, where the program reads one
};
std::string_view refusal_code(Refusal r);

// What a restore stores for `value` (as the column holds it: a text of digits in an INTEGER
// column is an integer, an integer in a TEXT column is text) in `table`.`column`: the value
// itself, or its program form for the values statements compare (a date: "YYYY-MM-DD", nothing
// for "" where the column may hold NULL; a visit's instant with its "T"; an empty amount: 0, or
// NULL where it may be missing). A refusal when the reader of the column's kind finds no meaning.
// `integer_column`: the column is declared INTEGER.
struct Restored {
    std::optional<Value> value;  // none: refused
    Refusal refusal = Refusal::integer;
};
Restored restored(std::string_view table, std::string_view column, bool integer_column,
                  Value value);
// Whether `restored` reads the column's values by a kind (a date, a time, weekdays, an instant,
// an amount); the values of other columns are refused only for their type (a text where the
// program reads a whole number).
bool read_by_kind(std::string_view table, std::string_view column);

}  // namespace crm::stored
