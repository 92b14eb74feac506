/*
 * Parses stored values into the program's own form according to their column's kind, or answers
 * none. Texts with a date pass through `dated`, which must consume the whole text, and its result
 * is then written as a date, a local time or a UTC stamp. `judge` splits values by storage type
 * and hands texts and integers to `judge_text` and `judge_integer`; `restored` and `kept_text`
 * first run `as_held`, so that a number given as text is judged as the column would hold it. The
 * readers at the end reuse the same parsers, some with a quick path for texts already in the
 * program's form. The functions keep no state between calls.
 */
#include "crm/stored.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "util/json_depth.hpp"
#include "util/utf8.hpp"

namespace crm::stored {

namespace {

// Reads exactly `n` digits at `from`. The length is checked first, so callers may pass a position
// past the end. `out` is also written when the value exceeds `max`, so it counts only when the
// answer is true. The callers read at most four digits, which `v` holds without overflow.
bool digits(std::string_view t, std::size_t from, std::size_t n, int max, int* out = nullptr) {
    if (t.size() < from + n) return false;
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    if (out) *out = v;
    return v <= max;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// "HH:MM" at `from`, as minutes.
std::optional<int> hh_mm(std::string_view t, std::size_t from) {
    int h = 0, m = 0;
    // The order matters: the size is checked before `t[from + 2]` is read. What follows the
    // minutes is left to the caller, since `time_after` and `time` allow different endings.
    if (!digits(t, from, 2, 23, &h) || t.size() < from + 5 || t[from + 2] != ':' ||
        !digits(t, from + 3, 2, 59, &m))
        return std::nullopt;
    // "07:30" gives 7 * 60 + 30 = 450; the highest result is 1439, for "23:59".
    return h * 60 + m;
}

// A time of day after a date, from `at` ("T" or a blank, then HH:MM, optionally ":SS" and a
// fraction, then optionally "Z" or an offset): its seconds and the offset's (east of UTC), or none
// when it is not one.
struct Clock {
    // Seconds since midnight as written, before any offset is applied: "08:00:05" is 28805.
    std::int64_t seconds = 0;
    // "+02:00" is 7200 and "-01:30" is -5400; it stays 0 for "Z" and when no zone is written.
    std::int64_t offset = 0;
};
std::optional<Clock> time_after(std::string_view t, std::size_t at) {
    if (t.size() < at + 1 || (t[at] != 'T' && t[at] != ' ')) return std::nullopt;
    const auto minutes = hh_mm(t, at + 1);
    if (!minutes) return std::nullopt;
    Clock c{std::int64_t{*minutes} * 60, 0};
    // One character for the separator and five for HH:MM: with `at` 10, `i` is 16, where ":SS", a
    // zone or the end may follow.
    std::size_t i = at + 6;
    if (i < t.size() && t[i] == ':') {
        int s = 0;
        if (!digits(t, i + 1, 2, 59, &s)) return std::nullopt;
        c.seconds += s;
        i += 3;
        if (i < t.size() && t[i] == '.') {
            // The fraction is skipped without being kept, but it needs at least one digit:
            // "08:00:05." is refused, "08:00:05.9" counts as 08:00:05.
            const std::size_t first = ++i;
            while (i < t.size() && digit(t[i])) ++i;
            if (i == first) return std::nullopt;
        }
    }
    if (i == t.size()) return c;
    // The "Z" must be the last character; anything after it makes the whole text unreadable.
    if (t[i] == 'Z') return i + 1 == t.size() ? std::optional(c) : std::nullopt;
    // An offset must fill exactly the six characters that remain (sign, HH:MM), so "+0200" and
    // "+02" are refused.
    if ((t[i] == '+' || t[i] == '-') && i + 6 == t.size()) {
        const auto off = hh_mm(t, i + 1);
        if (!off) return std::nullopt;
        c.offset = (t[i] == '+' ? 1 : -1) * std::int64_t{*off} * 60;
        return c;
    }
    return std::nullopt;
}

// The date at the start of `t`: four digits for the year, one or two for the month and the day,
// joined by "-"; the date and where it ends.
std::optional<std::pair<Date, std::size_t>> leading_date(std::string_view t) {
    int y = 0, m = 0, d = 0;
    if (!digits(t, 0, 4, 9999, &y) || t.size() < 5 || t[4] != '-') return std::nullopt;
    std::size_t i = 5;
    // Moves `i` over one number. It takes up to three digits so that a third one is seen and
    // refused instead of being left for the caller, and so that a long run of digits cannot
    // overflow `out`.
    const auto part = [&](int& out) {
        const std::size_t first = i;
        while (i < t.size() && digit(t[i]) && i - first < 3) out = out * 10 + (t[i++] - '0');
        return i - first == 1 || i - first == 2;
    };
    if (!part(m) || i >= t.size() || t[i] != '-') return std::nullopt;
    ++i;
    if (!part(d)) return std::nullopt;
    // The digits alone prove nothing about the calendar: the day and month are checked here, so
    // "2026-02-30" ends as none.
    const auto date =
        Date::from_ymd(y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d));
    if (!date) return std::nullopt;
    // The end position lets `dated` tell a date alone from one with more text: for "2026-1-1" it
    // is 8, the whole length.
    return std::pair{*date, i};
}

// A date, alone or followed by a time of day: the date, and the time when there is one.
struct Dated {
    Date day;
    // None for a date alone. `wall_text` then writes only the day, while `stamp_form` takes
    // midnight.
    std::optional<Clock> clock;
};
// Nothing may be left over: text after the date has to be a complete time of day, or the date is
// refused with it.
std::optional<Dated> dated(std::string_view t) {
    const auto d = leading_date(t);
    if (!d) return std::nullopt;
    if (d->second == t.size()) return Dated{d->first, std::nullopt};
    const auto c = time_after(t, d->second);
    if (!c) return std::nullopt;
    return Dated{d->first, *c};
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Strips blanks and tabs only, not line breaks. The result is a view into the caller's text and
// lives no longer than that text.
std::string_view trimmed(std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

// In week order; the position plus one is the weekday's number, so the order must not change:
// `weekday`, `weekday_codes` and `judge_text` convert through it.
constexpr std::array<std::string_view, 7> CODES = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

std::optional<std::uint32_t> weekday(std::string_view code) {
    if (code.size() != 2) return std::nullopt;
    // Clearing bit 0x20 turns an ASCII lower-case letter into its capital ('m' 0x6D becomes 'M'
    // 0x4D) and leaves capitals as they are, so "mo" and "Mo" both match "MO".
    const char up[2] = {static_cast<char>(code[0] & ~0x20), static_cast<char>(code[1] & ~0x20)};
    for (std::uint32_t i = 0; i < CODES.size(); ++i)
        if (CODES[i] == std::string_view(up, 2)) return i + 1;
    return std::nullopt;
}

// A text as SQLite stores it in a column declared INTEGER: a whole number (blanks around it,
// a sign, digits, or a real literal without a fraction) becomes an integer, a real literal with
// one a real, anything else stays text.
Value integer_affinity(std::string text) {
    const std::string_view t = trimmed(text);
    std::string_view d = t;
    const bool negative = !d.empty() && d.front() == '-';
    if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
    if (d.empty()) return Value(std::move(text));
    if (std::all_of(d.begin(), d.end(), digit)) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // A negative number may reach one more than the positive limit, so that the smallest
        // 64-bit integer is accepted. `0 - n` is computed unsigned, where it wraps instead of
        // overflowing. A number too large for 64 bits falls through and is read as a real.
        if (ec == std::errc() && end == d.data() + d.size() && n <= most + (negative ? 1 : 0))
            return Value(negative ? static_cast<std::int64_t>(0 - n)
                                  : static_cast<std::int64_t>(n));
    }
    // A real literal: digits with a point or an exponent.
    const bool real_chars = std::all_of(d.begin(), d.end(), [](char c) {
        return digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    // This check keeps out words and forms `strtod` would accept, such as "inf", "nan" or
    // hexadecimal, and a second sign after the first.
    if (!real_chars || (!digit(d.front()) && d.front() != '.')) return Value(std::move(text));
    // `strtod` needs a text ending in a zero byte, which a view does not promise. The end pointer
    // then shows whether all of it was read: "1-2" passes the character check but stops at the
    // "-", and stays text.
    const std::string copy(t);
    char* end = nullptr;
    const double r = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(r)) return Value(std::move(text));
    // "7.0" and "1e3" become 7 and 1000, "7.5" stays a real. The bound lies just below the largest
    // 64-bit integer, so the cast cannot go out of range; a larger whole real stays a real.
    if (r == std::floor(r) && std::fabs(r) < 9.2e18) return Value(static_cast<std::int64_t>(r));
    return Value(r);
}

const std::string* text_of(const Value& v) {
    return std::get_if<std::string>(&v);
}
const std::int64_t* integer_of(const Value& v) {
    return std::get_if<std::int64_t>(&v);
}
bool null(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

// A column's "nothing": NULL where it may be NULL, else the empty text (a date that may be
// missing in a NOT NULL column, as earlier versions kept it).
Value nothing(const Column& c) {
    return c.not_null ? Value(std::string()) : Value(std::monostate{});
}

bool among(std::span<const std::string_view> values, std::string_view v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// The codes of a list (`Kind::reasons`: joined by commas, blanks and case aside; `Kind::warnings`:
// a JSON array of texts) in the order of the column's values, each once; none when a piece is not
// one of them.
std::optional<std::vector<std::string_view>> code_list(const Column& c, std::string_view text) {
    // One mark for each of the column's values: marking makes repeats harmless and lets the result
    // come out in the column's order, whatever the order of the text.
    std::vector<bool> seen(c.values.size(), false);
    const auto take = [&](std::string_view code) {
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const auto v = c.values[i];
            if (v.size() != code.size()) continue;
            if (std::equal(v.begin(), v.end(), code.begin(), [](char a, char b) {
                    // Only the given code is folded to lower case, so the column's own values have
                    // to be written in lower case to match.
                    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b | 0x20) : b);
                })) {
                seen[i] = true;
                return true;
            }
        }
        return false;
    };
    if (c.kind == Kind::reasons) {
        for (;;) {
            const auto comma = text.find(',');
            const std::string_view code = trimmed(text.substr(0, comma));
            // Empty pieces are skipped, so "", "," and a trailing comma are no error; a single
            // unknown code makes the whole list unreadable.
            if (!code.empty() && !take(code)) return std::nullopt;
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    } else {
        // Parsing without exceptions: a text that is not JSON, the empty text included, comes back
        // as discarded.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
        for (const auto& w : parsed)
            if (!w.is_string() || !take(w.get_ref<const std::string&>())) return std::nullopt;
    }
    // The views point at the column's values, not at `text` or the parsed JSON, so they stay valid
    // after both are gone.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < c.values.size(); ++i)
        if (seen[i]) out.push_back(c.values[i]);
    return out;
}

// A plan's rules: a JSON object within the nesting every writer keeps and within the length its
// list reads (NOTES_MAX), as the program writes it (compact, members in byte order).
std::optional<std::string> rules_form(std::string_view text) {
    // The length is checked before parsing, so an oversized text costs no work.
    if (text.size() > NOTES_MAX) return std::nullopt;
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !util::json_depth::within(parsed))
        return std::nullopt;
    // The replace handler makes `dump` substitute bytes that are not valid UTF-8 instead of
    // throwing.
    return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The offset is dropped on purpose, because the time is local: "2026-12-18 08:00+02:00" gives
// "2026-12-18T08:00:00", where `stamp_form` would give 06:00 UTC.
std::string wall_text(const Dated& d) {
    if (!d.clock) return d.day.to_string();
    const auto s = d.clock->seconds;
    return fmt::format("{}T{:02}:{:02}:{:02}", d.day.to_string(), s / 3600, s / 60 % 60, s % 60);
}

std::string stamp_form(const Dated& d) {
    // Subtracting the offset may give a negative number, which moves the stamp to the day before:
    // "2026-12-18T00:30+02:00" is 1800 - 7200 = -5400 seconds, so 2026-12-17T22:30:00Z.
    const std::int64_t s = d.clock ? d.clock->seconds - d.clock->offset : 0;
    return iso_timestamp(d.day.days() * 86400 + s);
}

// Judges a text by the column's kind. An empty text is missing only where the branch says so: for
// a stamp or a local time it has no meaning, since `dated` finds no date in it.
std::optional<Value> judge_text(const Column& c, const std::string& t) {
    switch (c.kind) {
        case Kind::choice:
            // The values are compared exactly, case included, unlike the codes in `code_list`.
            // This comes before the empty check, so a column that lists "" as a value keeps it as
            // that value.
            if (among(c.values, t)) return Value(t);
            if (t.empty() && c.optional) return nothing(c);
            return std::nullopt;
        case Kind::date: {
            if (t.empty()) return c.optional ? std::optional(nothing(c)) : std::nullopt;
            const auto d = dated(t);
            if (!d) return std::nullopt;
            return Value(d->day.to_string());
        }
        case Kind::time: {
            if (t.empty()) return c.optional ? std::optional(nothing(c)) : std::nullopt;
            const auto m = time(t);
            if (!m) return std::nullopt;
            return Value(time_text(*m));
        }
        case Kind::weekdays: {
            const auto days = weekdays(t);
            if (!days) return std::nullopt;
            // A list with no codes counts as missing even when the column is not marked
            // `optional`; the same holds for reasons below.
            if (days->empty()) return nothing(c);
            std::vector<std::string_view> codes;
            for (const auto n : *days) codes.push_back(CODES[n - 1]);
            return Value(fmt::format("{}", fmt::join(codes, ",")));
        }
        case Kind::stamp: {
            const auto d = dated(t);
            if (!d) return std::nullopt;
            return Value(stamp_form(*d));
        }
        case Kind::wall_time: {
            const auto d = dated(t);
            if (!d) return std::nullopt;
            return Value(wall_text(*d));
        }
        case Kind::reasons: {
            const auto list = code_list(c, t);
            if (!list) return std::nullopt;
            if (list->empty()) return nothing(c);
            return Value(fmt::format("{}", fmt::join(*list, ",")));
        }
        case Kind::warnings: {
            const auto list = code_list(c, t);
            if (!list) return std::nullopt;
            return Value(nlohmann::json(*list).dump());
        }
        case Kind::rules:
            if (auto r = rules_form(t)) return Value(std::move(*r));
            return std::nullopt;
        case Kind::amount:
            // Digits are not read here: a caller with "12" for an INTEGER column has to pass it
            // through `as_held` first, or it has no meaning.
            if (t.empty()) return c.not_null ? Value(std::int64_t{0}) : Value(std::monostate{});
            return std::nullopt;
        case Kind::number:
            if (t.empty() && c.optional) return Value(std::monostate{});
            return std::nullopt;
        case Kind::text:
        case Kind::setting:
        case Kind::copy:
        case Kind::reply:
            return Value(t);
        case Kind::key:
        case Kind::reference:
        case Kind::flag:
            return std::nullopt;
    }
    return std::nullopt;
}

// Judges a whole number. Ranges include both ends, a switch turns any number but 0 into 1, and a
// negative amount has no meaning.
std::optional<Value> judge_integer(const Column& c, std::int64_t n) {
    switch (c.kind) {
        case Kind::key:
        case Kind::reference:
        case Kind::copy:
        case Kind::reply:
            return Value(n);
        case Kind::flag:
            return Value(std::int64_t{n != 0 ? 1 : 0});
        case Kind::amount:
            if (n >= 0) return Value(n);
            return std::nullopt;
        case Kind::number:
            if (n >= c.min && n <= c.max) return Value(n);
            return std::nullopt;
        default:
            // A number in a TEXT column is held as text.
            return judge_text(c, std::to_string(n));
    }
}

}  // namespace

std::span<const Column> columns() {
    return COLUMNS;
}

const Column* column(std::string_view table, std::string_view name) {
    // A linear search; the pointer leads into COLUMNS itself, so it must not be freed.
    for (const auto& c : COLUMNS)
        if (c.table == table && c.name == name) return &c;
    return nullptr;
}

std::optional<Value> judge(const Column& c, const Value& v) {
    // NULL is returned before the kind is looked at, so the functions for texts and integers never
    // meet it.
    if (null(v)) return v;
    if (const auto* i = integer_of(v)) return judge_integer(c, *i);
    if (const auto* t = text_of(v)) return judge_text(c, *t);
    if (const auto* b = std::get_if<store::sql::Blob>(&v)) {
        // Bytes another program stored: a text where any text has a meaning, none elsewhere.
        switch (c.kind) {
            case Kind::text:
            case Kind::setting:
                // The bytes are taken over unchanged, with no check that they are valid UTF-8.
                return Value(std::string(b->bytes.begin(), b->bytes.end()));
            case Kind::copy:
            case Kind::reply:
                return v;
            default:
                return std::nullopt;
        }
    }
    // A real: a whole one is held as an integer in an INTEGER column; any other has no meaning
    // where the program reads a number, and is text elsewhere.
    const auto* r = std::get_if<double>(&v);
    if (!r || c.integer()) return std::nullopt;
    return judge_text(c, fmt::format("{}", *r));
}

// The kinds that break out of the switch end in `nothing`: a choice that may be NULL gives NULL,
// while a NOT NULL one gives its first value. A stamp gets NO_INSTANT even where NULL is allowed,
// so that the stamp stays present.
Value missing(const Column& c) {
    switch (c.kind) {
        case Kind::stamp:
            return Value(std::string(NO_INSTANT));
        case Kind::wall_time:
            return c.not_null ? Value(std::string(NO_WALL_TIME)) : Value(std::monostate{});
        case Kind::warnings:
            return Value(std::string("[]"));
        case Kind::rules:
            return Value(std::string("{}"));
        case Kind::choice:
            if (c.not_null && !c.values.empty()) return Value(std::string(c.values.front()));
            break;
        case Kind::number:
            if (c.not_null) return Value(c.min);
            break;
        case Kind::amount:
        case Kind::flag:
            if (c.not_null) return Value(std::int64_t{0});
            break;
        default:
            break;
    }
    return nothing(c);
}

std::string_view refusal_code(Refusal r) {
    switch (r) {
        case Refusal::date:
            return "data";
        case Refusal::time:
            return "ora";
        case Refusal::weekdays:
            return "giorni";
        case Refusal::instant:
            return "istante";
        case Refusal::integer:
            return "intero";
        case Refusal::range:
            return "limiti";
        case Refusal::choice:
            return "scelta";
    }
    return "intero";
}

// Assumes the judge has already found no meaning in `v` and does not check again. The kind alone
// decides, except for amounts and numbers, where an integer must have failed on its range and
// anything else is not a whole number. `v` should be in the form `as_held` gives, or "12" would be
// named as not whole.
Refusal refusal_of(const Column& c, const Value& v) {
    switch (c.kind) {
        case Kind::date:
            return Refusal::date;
        case Kind::time:
            return Refusal::time;
        case Kind::weekdays:
            return Refusal::weekdays;
        case Kind::stamp:
        case Kind::wall_time:
            return Refusal::instant;
        case Kind::amount:
        case Kind::number:
            return integer_of(v) ? Refusal::range : Refusal::integer;
        case Kind::choice:
        case Kind::reasons:
        case Kind::warnings:
        case Kind::rules:
            return Refusal::choice;
        default:
            return Refusal::integer;
    }
}

std::string blob_literal(const store::sql::Blob& b) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "X'";
    // Two digits a byte, plus the X and the two quotes.
    out.reserve(b.bytes.size() * 2 + 3);
    for (const std::uint8_t x : b.bytes) {
        out += HEX[x >> 4];
        out += HEX[x & 0xF];
    }
    out += '\'';
    return out;
}

std::string value_text(const Value& v) {
    if (const auto* t = text_of(v)) return util::citazione(*t);
    if (const auto* b = std::get_if<store::sql::Blob>(&v)) return util::citazione(blob_literal(*b));
    if (const auto* i = integer_of(v)) return std::to_string(*i);
    if (const auto* r = std::get_if<double>(&v)) return fmt::format("{}", *r);
    return {};
}

nlohmann::json refusal_fields(const Column& c, Refusal why, const Value& v) {
    nlohmann::json f{{"motivo", refusal_code(why)},
                     {"tabella", c.table},
                     {"colonna", c.name},
                     {"valore", value_text(v)}};
    if (why == Refusal::range) {
        // An amount's lower limit is the fixed 0 that `judge_integer` applies, not the column's
        // `min`. The upper limit is named only for a number whose `max` is below ANY_MAX.
        f["minimo"] = c.kind == Kind::amount ? 0 : c.min;
        if (c.kind == Kind::number && c.max < ANY_MAX) f["massimo"] = c.max;
    }
    return f;
}

// BLOBs and NULL pass unchanged in both kinds of column, and so does a real in an INTEGER column.
Value as_held(const Column& c, Value v) {
    if (c.integer()) {
        if (auto* t = std::get_if<std::string>(&v)) return integer_affinity(std::move(*t));
        return v;
    }
    if (const auto* i = integer_of(v)) return Value(std::to_string(*i));
    if (const auto* r = std::get_if<double>(&v)) return Value(fmt::format("{}", *r));
    return v;
}

Restored restored(const Column& c, Value value) {
    // The conversion must come first: the judge and the refusal both look at the held form, so
    // "12" for a number column whose `max` is 10 is refused for its range, not as a text.
    value = as_held(c, std::move(value));
    if (auto j = judge(c, value)) return Restored{std::move(*j)};
    // Both conditions are needed: a person's column is refused even if it were marked
    // `missing_on_restore`.
    if (c.writer == Writer::program && c.missing_on_restore) return Restored{missing(c)};
    return Restored{std::nullopt, refusal_of(c, value)};
}

// ---- Values kept without a meaning ----

std::optional<std::string> kept_text(const Column& c, const Value& raw) {
    if (null(raw)) return std::nullopt;
    // The held form is judged, but the raw value is what gets shown, so a person sees the text as
    // it was stored.
    if (judge(c, as_held(c, raw))) return std::nullopt;
    return value_text(raw);
}

std::optional<std::string> kept_text(const Column& c, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    // Wrapping the text in a Value selects the other overload; passing `raw` itself would call
    // this one again.
    return kept_text(c, Value(*raw));
}

void keep_if(Kept& kept, std::string_view field, const Column& c, const Value& raw) {
    // `emplace` does not overwrite: if the field is already noted, the first text stays.
    if (auto t = kept_text(c, raw)) kept.emplace(std::string(field), std::move(*t));
}

void keep_if(Kept& kept, std::string_view field, const Column& c,
             const std::optional<std::string>& raw) {
    if (auto t = kept_text(c, raw)) kept.emplace(std::string(field), std::move(*t));
}

bool kept(std::span<const std::string> keep, std::string_view field) {
    return std::find(keep.begin(), keep.end(), field) != keep.end();
}

// ---- Readers ----

std::optional<Date> date(std::string_view text) {
    const auto d = dated(text);
    if (!d) return std::nullopt;
    return d->day;
}

std::optional<std::optional<Date>> optional_date(std::optional<std::string_view> text) {
    // An engaged result holding no date. Returning `std::nullopt` here would instead say that the
    // text has no meaning.
    if (!text || text->empty()) return std::optional<Date>{};
    if (auto d = date(*text)) return std::optional<Date>(*d);
    return std::nullopt;
}

std::optional<std::string> date_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // The program's own form, as almost every stored date is: no work.
    if (text->size() == 10 && Date::parse(*text)) return std::string(*text);
    if (auto d = date(*text)) return d->to_string();
    return std::nullopt;
}

std::optional<int> time(std::string_view t) {
    // One digit for the hour: read as with its leading zero.
    std::string padded;
    // The size check guards `t[1]`. `padded` is declared outside the block because `t` views it
    // until the function returns: "7:30:15" is read as "07:30:15".
    if (t.size() >= 4 && t[1] == ':') {
        padded = "0";
        padded += t;
        t = padded;
    }
    const auto minutes = hh_mm(t, 0);
    if (!minutes) return std::nullopt;
    if (t.size() == 5) return minutes;
    int s = 0;
    // The seconds have to be valid although they are dropped: "18:30:75" is none. With the lengths
    // fixed at 5 and 8, a fraction or a zone is refused here, unlike after a date.
    if (t.size() == 8 && t[5] == ':' && digits(t, 6, 2, 59, &s)) return minutes;
    return std::nullopt;
}

// Expects 0 to 1439, as `time` returns; there is no range check.
std::string time_text(int minutes) {
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::optional<std::string> optional_time_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    if (text->size() == 5 && hh_mm(*text, 0)) return text;
    if (auto m = time(*text)) return time_text(*m);
    return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> weekdays(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view code = trimmed(text.substr(0, comma));
        if (!code.empty()) {
            const auto n = weekday(code);
            if (!n) return std::nullopt;
            out.push_back(*n);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::ranges::sort(out);
    // `unique` removes only neighbours that are equal, so the sort has to come first: "we,mo,MO"
    // is 3, 1, 1, then 1, 1, 3, then 1, 3.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> weekday_codes(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    if (const auto days = weekdays(*text))
        for (const auto n : *days) out.emplace_back(CODES[n - 1]);
    return out;
}

std::optional<Instant> instant(std::string_view text) {
    const auto d = dated(text);
    if (!d) return std::nullopt;
    if (!d->clock) return Instant{d->day, std::nullopt};
    // The time as written, with any offset ignored, as in `wall_text`.
    return Instant{d->day, d->clock->seconds};
}

std::optional<std::string> wall_time_text(std::string_view text) {
    // The quick path for the program's own form. After the "T" eight characters remain, which
    // `time_after` accepts only as HH:MM:SS, so the text can be returned as it is.
    if (text.size() == 19 && text[10] == 'T' && Date::parse(text.substr(0, 10)) &&
        time_after(text, 10))
        return std::string(text);
    const auto d = dated(text);
    if (!d) return std::nullopt;
    return wall_text(*d);
}

std::optional<std::string> stamp_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With 20 characters and a final "Z", only HH:MM:SSZ fits after the "T"; no offset needs
    // applying. The size is checked before `(*text)[10]` is read.
    if (text->size() == 20 && text->back() == 'Z' && (*text)[10] == 'T' &&
        Date::parse(std::string_view(*text).substr(0, 10)) && time_after(*text, 10))
        return text;
    if (const auto d = dated(*text)) return stamp_form(*d);
    return std::string(NO_INSTANT);
}

std::optional<std::int64_t> amount(const Value& v) {
    if (const auto* i = integer_of(v)) return *i >= 0 ? std::optional(*i) : std::nullopt;
    // NULL is not covered here and gives none; `optional_amount` handles it before calling this.
    if (const auto* t = text_of(v); t && t->empty()) return 0;
    return std::nullopt;
}

std::optional<std::optional<std::int64_t>> optional_amount(const Value& v) {
    if (null(v)) return std::optional<std::int64_t>{};
    // This has to come before `amount`, which would turn the empty text into 0 instead of a
    // missing amount.
    if (const auto* t = text_of(v); t && t->empty()) return std::optional<std::int64_t>{};
    if (const auto a = amount(v)) return std::optional<std::int64_t>(*a);
    return std::nullopt;
}

std::optional<std::int64_t> number(const Column& c, const Value& v) {
    if (const auto* i = integer_of(v); i && *i >= c.min && *i <= c.max) return *i;
    return std::nullopt;
}

std::optional<bool> flag(const Value& v) {
    if (const auto* i = integer_of(v)) return *i != 0;
    return std::nullopt;
}

std::optional<std::string> choice(const Column& c, const std::optional<std::string>& text) {
    if (text && among(c.values, *text)) return text;
    return std::nullopt;
}

std::vector<std::string> codes(const Column& c, const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    // One unknown code empties the whole answer, because `code_list` accepts a list only entire.
    if (const auto list = code_list(c, *text))
        for (const auto code : *list) out.emplace_back(code);
    return out;
}

}  // namespace crm::stored
