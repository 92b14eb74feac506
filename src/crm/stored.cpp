#include "crm/stored.hpp"

#include "crm/codes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace crm::stored {

namespace {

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

// "HH:MM" at `from`, as minutes.
std::optional<int> hh_mm(std::string_view t, std::size_t from) {
    int h = 0, m = 0;
    if (!digits(t, from, 2, 23, &h) || t.size() < from + 5 || t[from + 2] != ':' ||
        !digits(t, from + 3, 2, 59, &m))
        return std::nullopt;
    return h * 60 + m;
}

// The time of day after a date (from its 11th character: "T" or a blank, then HH:MM, optionally
// ":SS" and a fraction, then optionally "Z" or an offset), in seconds; none when it is not one.
std::optional<std::int64_t> time_after_date(std::string_view t) {
    if (t.size() < 11 || (t[10] != 'T' && t[10] != ' ')) return std::nullopt;
    const auto minutes = hh_mm(t, 11);
    if (!minutes) return std::nullopt;
    std::int64_t seconds = std::int64_t{*minutes} * 60;
    std::size_t i = 16;
    if (i < t.size() && t[i] == ':') {
        int s = 0;
        if (!digits(t, i + 1, 2, 59, &s)) return std::nullopt;
        seconds += s;
        i += 3;
        if (i < t.size() && t[i] == '.') {
            const std::size_t first = ++i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            if (i == first) return std::nullopt;
        }
    }
    if (i == t.size()) return seconds;
    if (t[i] == 'Z') return i + 1 == t.size() ? std::optional(seconds) : std::nullopt;
    if ((t[i] == '+' || t[i] == '-') && i + 6 == t.size() && hh_mm(t, i + 1)) return seconds;
    return std::nullopt;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

constexpr std::array<std::string_view, 7> CODES = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

std::optional<std::uint32_t> weekday(std::string_view code) {
    if (code.size() != 2) return std::nullopt;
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
    if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (ec == std::errc() && end == d.data() + d.size() && n <= most + (negative ? 1 : 0))
            return Value(negative ? static_cast<std::int64_t>(0 - n)
                                  : static_cast<std::int64_t>(n));
    }
    // A real literal: digits with a point or an exponent.
    const bool real_chars = std::all_of(d.begin(), d.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    if (!real_chars || (!(d.front() >= '0' && d.front() <= '9') && d.front() != '.'))
        return Value(std::move(text));
    const std::string copy(t);
    char* end = nullptr;
    const double r = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !std::isfinite(r)) return Value(std::move(text));
    if (r == std::floor(r) && std::fabs(r) < 9.2e18) return Value(static_cast<std::int64_t>(r));
    return Value(r);
}

enum class Kind { free, date, optional_date, time, weekdays, instant, amount, optional_amount };

struct Column {
    std::string_view table, column;
    Kind kind;
    bool nullable;  // the column may hold NULL
};

constexpr Column COLUMNS[] = {
    {"members", "birth_date", Kind::optional_date, true},
    {"medical_certificates", "expires_on", Kind::optional_date, false},
    {"plans", "price_cents", Kind::amount, false},
    {"subscriptions", "price_cents", Kind::amount, false},
    {"subscriptions", "enrollment_fee_cents", Kind::amount, false},
    {"subscriptions", "refund_cents", Kind::optional_amount, true},
    {"subscriptions", "start_date", Kind::date, false},
    {"subscriptions", "end_date", Kind::date, false},
    {"subscriptions", "cancelled_on", Kind::optional_date, true},
    {"subscription_suspensions", "from_date", Kind::date, false},
    {"subscription_suspensions", "to_date", Kind::optional_date, true},
    {"agenda_series", "start_date", Kind::date, false},
    {"agenda_series", "until_date", Kind::optional_date, true},
    {"agenda_series", "start_time", Kind::time, true},
    {"agenda_series", "by_weekday", Kind::weekdays, true},
    {"agenda_exceptions", "original_date", Kind::date, false},
    {"agenda_exceptions", "date", Kind::optional_date, true},
    {"agenda_exceptions", "start_time", Kind::time, true},
    {"crm_bookings", "occurrence_date", Kind::date, false},
    {"crm_visits", "at", Kind::instant, false},
};

const Column* column_of(std::string_view table, std::string_view column) {
    for (const auto& c : COLUMNS)
        if (c.table == table && c.column == column) return &c;
    return nullptr;
}

Restored refuse(Refusal r) {
    return Restored{std::nullopt, r};
}

}  // namespace

std::optional<Date> date(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    const auto d = Date::parse(text.substr(0, 10));
    if (!d) return std::nullopt;
    if (text.size() == 10 || time_after_date(text)) return d;
    return std::nullopt;
}

std::optional<std::optional<Date>> optional_date(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::optional<Date>{};
    if (auto d = date(*text)) return std::optional<Date>(*d);
    return std::nullopt;
}

std::string date_text(std::string text) {
    if (text.size() == 10) return text;
    if (auto d = date(text)) return d->to_string();
    return text;
}

std::optional<std::string> optional_date_text(std::optional<std::string> text) {
    if (!text || text->empty()) return std::nullopt;
    return date_text(std::move(*text));
}

std::optional<int> time(std::string_view t) {
    // One digit for the hour: read as with its leading zero.
    std::string padded;
    if (t.size() >= 4 && t[1] == ':') {
        padded = "0";
        padded += t;
        t = padded;
    }
    const auto minutes = hh_mm(t, 0);
    if (!minutes) return std::nullopt;
    if (t.size() == 5) return minutes;
    int s = 0;
    if (t.size() == 8 && t[5] == ':' && digits(t, 6, 2, 59, &s)) return minutes;
    return std::nullopt;
}

std::string time_text(int minutes) {
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::optional<std::string> optional_time_text(std::optional<std::string> text) {
    if (!text || text->empty()) return std::nullopt;
    if (text->size() == 5 && text->at(2) == ':') return text;
    if (auto m = time(*text)) return time_text(*m);
    return text;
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
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> weekday_codes(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    if (const auto days = weekdays(*text)) {
        for (const auto n : *days) out.emplace_back(CODES[n - 1]);
        return out;
    }
    return split_codes(text);
}

std::optional<Instant> instant(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    const auto d = Date::parse(text.substr(0, 10));
    if (!d) return std::nullopt;
    if (text.size() == 10) return Instant{*d, std::nullopt};
    const auto seconds = time_after_date(text);
    if (!seconds) return std::nullopt;
    return Instant{*d, *seconds};
}

std::string instant_text(std::string text) {
    if (text.size() > 10 && text[10] == ' ' && instant(text)) text[10] = 'T';
    return text;
}

std::optional<std::int64_t> amount(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* t = std::get_if<std::string>(&v); t && t->empty()) return 0;
    return std::nullopt;
}

std::optional<std::optional<std::int64_t>> optional_amount(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::optional<std::int64_t>{};
    if (const auto* t = std::get_if<std::string>(&v); t && t->empty())
        return std::optional<std::int64_t>{};
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::optional<std::int64_t>(*i);
    return std::nullopt;
}

bool read_by_kind(std::string_view table, std::string_view column) {
    return column_of(table, column) != nullptr;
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
    }
    return "intero";
}

Restored restored(std::string_view table, std::string_view column, bool integer_column,
                  Value value) {
    // As the column holds it.
    if (integer_column) {
        if (auto* t = std::get_if<std::string>(&value)) value = integer_affinity(std::move(*t));
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        value = Value(std::to_string(*i));
    } else if (const auto* r = std::get_if<double>(&value)) {
        value = Value(fmt::format("{}", *r));
    }
    const Column* c = column_of(table, column);
    const Kind kind = c ? c->kind : Kind::free;
    if (std::holds_alternative<std::monostate>(value)) return Restored{std::move(value)};
    const auto* text = std::get_if<std::string>(&value);
    switch (kind) {
        case Kind::free:
            // A whole number where the program reads one.
            if (integer_column && !std::holds_alternative<std::int64_t>(value))
                return refuse(Refusal::integer);
            return Restored{std::move(value)};
        case Kind::amount:
            if (auto a = amount(value)) return Restored{Value(*a)};
            return refuse(Refusal::integer);
        case Kind::optional_amount:
            if (auto a = optional_amount(value))
                return Restored{*a ? Value(**a) : Value(std::monostate{})};
            return refuse(Refusal::integer);
        case Kind::date:
            if (auto d = date(*text)) return Restored{Value(d->to_string())};
            return refuse(Refusal::date);
        case Kind::optional_date: {
            const auto d = optional_date(*text);
            if (!d) return refuse(Refusal::date);
            if (*d) return Restored{Value((*d)->to_string())};
            // Nothing: NULL where the column may hold it, else the empty text as it was.
            return Restored{c->nullable ? Value(std::monostate{}) : std::move(value)};
        }
        case Kind::time:
            if (text->empty() || time(*text)) return Restored{std::move(value)};
            return refuse(Refusal::time);
        case Kind::weekdays:
            if (weekdays(*text)) return Restored{std::move(value)};
            return refuse(Refusal::weekdays);
        case Kind::instant:
            if (!instant(*text)) return refuse(Refusal::instant);
            return Restored{Value(instant_text(std::move(*std::get_if<std::string>(&value))))};
    }
    return Restored{std::move(value)};
}

}  // namespace crm::stored
