#include "store/entry_view.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/json_depth.hpp"
#include "util/json_flusso.hpp"
#include "util/utf8.hpp"

namespace store::entry_view {

namespace {

using util::json_depth::MAX_DEPTH;

// The one-letter escapes of JSON but for `"`, `\` and `/`, and the characters they stand for.
constexpr std::string_view SIMPLE_ESCAPES = "bfnrt";
constexpr std::string_view SIMPLE_ESCAPED = "\b\f\n\r\t";

// The members of a sample the lean view keeps, and the figures read (in this order).
constexpr std::array<std::string_view, 3> SAMPLE_MEMBERS{"t", "hr", "dM"};

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A strict reader of one JSON text that checks values as it passes them and hands back where each
// began, so that a kept value is copied as written.
class Reader {
  public:
    explicit Reader(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    const char* at() const { return reinterpret_cast<const char*>(p_); }
    // Where the next value begins, past white space.
    const char* value_start() {
        space();
        return at();
    }
    bool ended() {
        space();
        return p_ == end_;
    }
    bool next_is(unsigned char c) {
        space();
        return p_ < end_ && *p_ == c;
    }
    bool take(unsigned char c) {
        if (!next_is(c)) return false;
        ++p_;
        return true;
    }

    // One value of any kind, checked; `depth` is the containers around it.
    bool skip(std::size_t depth) {
        space();
        if (p_ == end_) return false;
        if (*p_ != '{' && *p_ != '[') return scalar();
        // Containers without recursion: the open ones' kinds, innermost last.
        std::string open;
        for (;;) {
            // A value is expected here.
            space();
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '{' || c == '[') {
                if (depth + open.size() + 1 > MAX_DEPTH) return false;
                ++p_;
                if (!take(c == '{' ? '}' : ']')) {
                    open.push_back(static_cast<char>(c));
                    if (c == '{' && (!name() || !take(':'))) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, then the next member or element.
            for (;;) {
                if (open.empty()) return true;
                const bool object = open.back() == '{';
                if (take(',')) {
                    if (object && (!name() || !take(':'))) return false;
                    break;
                }
                if (!take(object ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

    // A member name, checked; `decoded` gets its text (escapes resolved) when asked for.
    bool name(std::string* decoded = nullptr) {
        space();
        const unsigned char* start = p_;
        if (!string()) return false;
        if (decoded) decode(start, p_, *decoded);
        return true;
    }

  private:
    void space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    bool scalar() {
        switch (*p_) {
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size()) return false;
        if (std::string_view(reinterpret_cast<const char*>(p_), w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    bool digits() {
        const unsigned char* s = p_;
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return p_ > s;
    }

    bool number() {
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        bool exponent = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            exponent = true;
        }
        // The store's reader refuses a number past the range of a double; only an exponent or
        // more digits than a double's largest value has can take one there.
        if (exponent || p_ - start > 300) return within_double(start, p_);
        return true;
    }

    // Whether the number token [from, to) stays below the largest double in magnitude (a value
    // too small for a double reads as zero, which the store's reader takes).
    static bool within_double(const unsigned char* from, const unsigned char* to) {
        // The power of ten of its first significant digit.
        long long whole_digits = 0, zeros_after_point = 0;
        bool seen_point = false, significant = false;
        const unsigned char* q = from;
        for (; q < to && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                seen_point = true;
            } else if (*q >= '0' && *q <= '9') {
                if (!seen_point) {
                    if (significant || *q != '0') {
                        significant = true;
                        ++whole_digits;
                    }
                } else if (!significant) {
                    if (*q == '0')
                        ++zeros_after_point;
                    else
                        significant = true;
                }
            }
        }
        if (!significant) return true;
        long long order = whole_digits > 0 ? whole_digits - 1 : -(zeros_after_point + 1);
        if (q < to) {
            ++q;
            const bool minus = *q == '-';
            if (*q == '+' || *q == '-') ++q;
            long long e = 0;
            for (; q < to && e < 1'000'000; ++q) e = e * 10 + (*q - '0');
            order += minus ? -e : e;
        }
        if (order < 308) return true;
        if (order > 308) return false;
        double v = 0;
        const auto r = std::from_chars(reinterpret_cast<const char*>(from) + (*from == '-'),
                                       reinterpret_cast<const char*>(to), v);
        return r.ec != std::errc::result_out_of_range;
    }

    // Four hex digits after "\u"; -1 when they are not.
    long escape_u() {
        if (end_ - p_ < 4) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }

    bool string() {
        if (p_ == end_ || *p_ != '"') return false;
        const unsigned char* start = ++p_;
        bool beyond_ascii = false;
        for (;;) {
            // Eight bytes at a time while none of them is a quote, a backslash or a control
            // character (long texts of a record are most of its bytes).
            constexpr std::uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
            while (end_ - p_ >= 8) {
                std::uint64_t w = 0;
                std::memcpy(&w, p_, 8);
                const std::uint64_t quote = w ^ (ONES * '"');
                const std::uint64_t backslash = w ^ (ONES * '\\');
                // A byte is zero in `quote` or `backslash`, or below 0x20 in `w`.
                const std::uint64_t stop = ((quote - ONES) & ~quote) |
                                           ((backslash - ONES) & ~backslash) |
                                           ((w - ONES * 0x20) & ~w);
                if ((stop & HIGHS) != 0) break;
                beyond_ascii = beyond_ascii || (w & HIGHS) != 0;
                p_ += 8;
            }
            while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') {
                beyond_ascii = beyond_ascii || *p_ >= 0x80;
                ++p_;
            }
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '"') {
                const std::string_view inside(reinterpret_cast<const char*>(start),
                                              static_cast<std::size_t>(p_ - start));
                ++p_;
                return !beyond_ascii || util::utf8_valido(inside);
            }
            if (c < 0x20) return false;
            // An escape.
            if (end_ - p_ < 2) return false;
            const unsigned char e = p_[1];
            p_ += 2;
            if (e == '"' || e == '\\' || e == '/' ||
                SIMPLE_ESCAPES.find(static_cast<char>(e)) != std::string_view::npos)
                continue;
            if (e != 'u') return false;
            const long u = escape_u();
            if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate needs its low half next.
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                const long low = escape_u();
                if (low < 0xDC00 || low > 0xDFFF) return false;
            }
        }
    }

    // The text of a checked string token [from, to), quotes included, with its escapes resolved.
    static void decode(const unsigned char* from, const unsigned char* to, std::string& out) {
        out.clear();
        for (const unsigned char* q = from + 1; q < to - 1;) {
            if (*q != '\\') {
                out.push_back(static_cast<char>(*q++));
                continue;
            }
            const unsigned char e = q[1];
            q += 2;
            if (const auto k = SIMPLE_ESCAPES.find(static_cast<char>(e));
                k != std::string_view::npos) {
                out.push_back(SIMPLE_ESCAPED[k]);
                continue;
            }
            if (e != 'u') {
                out.push_back(static_cast<char>(e));  // `"`, `\\` or `/`
                continue;
            }
            auto four = [&] {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex(q[i]));
                q += 4;
                return v;
            };
            std::uint32_t cp = four();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                q += 2;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (four() - 0xDC00);
            }
            util::aggiungi_utf8(out, cp);
        }
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

// The number a checked JSON value stands for, when it is a number (as a page's JSON reader reads
// it: the nearest double; one too small for a double is zero).
std::optional<double> number_of(std::string_view v) {
    if (v.empty() || (v[0] != '-' && !is_digit(static_cast<unsigned char>(v[0]))))
        return std::nullopt;
    double x = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    // The reader has refused whatever lies past a double's largest value: only a number too small
    // for one is out of its range.
    if (r.ec == std::errc::result_out_of_range) return v[0] == '-' ? -0.0 : 0.0;
    return x;
}

// What the training models read of a session's samples, reduced as the page reduces them
// (web/src/db/sampleFigures.ts): the same steps in the same order, so that every sum
// and every difference is the same double.
class SampleFigures {
  public:
    static constexpr std::array<double, 4> EFFORT_DISTANCES{1000, 1609, 5000, 10000};
    static constexpr double THRESHOLD_WINDOW_SEC = 1200;
    static constexpr double HR_VALID_MIN = 30, HR_VALID_MAX = 220;

    // Ready for the samples of another session (the points' room is kept).
    void clear() {
        last_t_.reset();
        hr_valid_ = {};
        hr_above0_ = {};
        hr_max_.reset();
        points_.clear();
    }

    // One sample: whether it is an object, and its `t`, `hr` and `dM` when they are numbers.
    void add(bool object, std::optional<double> t, std::optional<double> hr,
             std::optional<double> dm) {
        last_t_ = object ? t : std::nullopt;
        if (hr) {
            if (*hr >= HR_VALID_MIN && *hr <= HR_VALID_MAX) hr_valid_.add(*hr);
            if (*hr > 0) hr_above0_.add(*hr);
            if (!hr_max_ || *hr > *hr_max_) hr_max_ = *hr;
        }
        if (t && dm) points_.push_back({*t, *dm, hr});
    }

    // {"lastT":...,"hr":[n,sum],"hrAbove0":[n,sum],"hrMax":...,"efforts":[...],"threshold":...}
    void write(std::string& out) const {
        out += R"({"lastT":)";
        put(out, last_t_);
        out += R"(,"hr":)";
        hr_valid_.write(out);
        out += R"(,"hrAbove0":)";
        hr_above0_.write(out);
        out += R"(,"hrMax":)";
        put(out, hr_max_);
        out += R"(,"efforts":[)";
        for (std::size_t k = 0; k < EFFORT_DISTANCES.size(); ++k) {
            if (k > 0) out.push_back(',');
            put(out, points_.size() < 2 ? std::nullopt : fastest_over(EFFORT_DISTANCES[k]));
        }
        out += R"(],"threshold":)";
        threshold(out);
        out.push_back('}');
    }

  private:
    struct Point {
        double t, dm;
        std::optional<double> hr;
    };
    struct Tally {
        std::uint64_t n = 0;
        double sum = 0;
        void add(double v) {
            ++n;
            sum += v;
        }
        void write(std::string& out) const {
            out += fmt::format("[{},", n);
            put(out, sum);
            out.push_back(']');
        }
    };

    // A double as JSON writes it (the shortest text that reads back as the same double); one JSON
    // has no number for as the text the page reads as it.
    static void put(std::string& out, double v) {
        if (std::isnan(v))
            out += R"("NaN")";
        else if (std::isinf(v))
            out += v > 0 ? R"("Infinity")" : R"("-Infinity")";
        else
            fmt::format_to(std::back_inserter(out), "{}", v);
    }
    static void put(std::string& out, std::optional<double> v) {
        if (v)
            put(out, *v);
        else
            out += "null";
    }

    // The shortest time in which the points cover `d` metres.
    std::optional<double> fastest_over(double d) const {
        std::optional<double> best;
        std::size_t j = 0;
        for (std::size_t i = 0; i < points_.size(); ++i) {
            while (j < points_.size() && points_[j].dm - points_[i].dm < d) ++j;
            if (j >= points_.size()) break;
            const double time = points_[j].t - points_[i].t;
            if (!best || time < *best) best = time;
        }
        return best;
    }

    // [pace, mean heart rate] of the fastest window of at least THRESHOLD_WINDOW_SEC, or null.
    void threshold(std::string& out) const {
        if (points_.size() < 2) {
            out += "null";
            return;
        }
        std::optional<double> pace;
        std::size_t from = 0, to = 0;
        std::size_t j = 0;
        for (std::size_t i = 0; i < points_.size(); ++i) {
            if (j < i) j = i;
            while (j < points_.size() && points_[j].t - points_[i].t < THRESHOLD_WINDOW_SEC) ++j;
            if (j >= points_.size()) break;
            const double dist = points_[j].dm - points_[i].dm;
            if (!(dist > 0)) continue;
            const double p = ((points_[j].t - points_[i].t) / dist) * 1000;
            if (!pace || p < *pace) {
                pace = p;
                from = i;
                to = j;
            }
        }
        if (!pace) {
            out += "null";
            return;
        }
        double sum = 0;
        std::uint64_t n = 0;
        for (std::size_t k = from; k <= to; ++k) {
            if (points_[k].hr) {
                sum += *points_[k].hr;
                ++n;
            }
        }
        out.push_back('[');
        put(out, *pace);
        out.push_back(',');
        put(out, n > 0 ? std::optional<double>(sum / static_cast<double>(n)) : std::nullopt);
        out.push_back(']');
    }

    std::optional<double> last_t_;
    Tally hr_valid_, hr_above0_;
    std::optional<double> hr_max_;
    std::vector<Point> points_;  // the samples with a time and a distance, in their order
};

// Writes views of values into `out` while the reader passes them, and for the lean view the columns
// of the record's samples into `columns`.
class Projection {
  public:
    Projection(Reader& r, View view, std::string& out, std::string& columns)
        : r_(r), view_(view), out_(out), columns_(columns) {}

    // The record: the view of its last `entry`, else null; then its columns.
    bool record() {
        const std::size_t start = out_.size();
        has_columns_ = false;
        if (!r_.next_is('{')) {
            if (!r_.skip(0)) return false;
            out_ += "null";
        } else {
            bool found = false;
            const bool ok = members(0, [&](std::string_view name, std::size_t depth) {
                if (name != "entry") return r_.skip(depth);
                // A later `entry` replaces an earlier one, as every reader of the record takes it.
                out_.resize(start);
                has_columns_ = false;
                found = true;
                return entry(depth);
            });
            if (!ok) return false;
            if (!found) out_ += "null";
        }
        if (!r_.ended()) return false;
        put_columns();
        return true;
    }

  private:
    using Member = bool (Projection::*)(std::size_t);
    // What becomes of a member: left out (no `write`), written under its name, or read by `write`
    // without a trace in the entry (`named` false).
    struct Action {
        Member write = nullptr;
        bool named = true;
    };

    // Each member of the object the reader is at: `f(name, depth)` reads its value.
    template <class F>
    bool members(std::size_t depth, F&& f) {
        if (!r_.take('{')) return false;
        if (depth + 1 > MAX_DEPTH) return false;
        if (r_.take('}')) return true;
        std::string name;  // short names stay in the string itself
        do {
            if (!r_.name(&name) || !r_.take(':')) return false;
            if (!f(std::string_view(name), depth + 1)) return false;
        } while (r_.take(','));
        return r_.take('}');
    }

    // Each element of the array the reader is at: `f(depth)` reads it.
    template <class F>
    bool elements(std::size_t depth, F&& f) {
        if (!r_.take('[')) return false;
        if (depth + 1 > MAX_DEPTH) return false;
        if (r_.take(']')) return true;
        do {
            if (!f(depth + 1)) return false;
        } while (r_.take(','));
        return r_.take(']');
    }

    // The value at the reader as written.
    bool span(std::size_t depth, std::string_view& v) {
        const char* from = r_.value_start();
        if (!r_.skip(depth)) return false;
        v = std::string_view(from, static_cast<std::size_t>(r_.at() - from));
        return true;
    }

    // The value at the reader, copied as written.
    bool copy(std::size_t depth) {
        std::string_view v;
        if (!span(depth, v)) return false;
        out_.append(v);
        return true;
    }

    // An object whose members go through `choose(name)` (called with the reader at the member's
    // value). Anything but an object is copied.
    template <class Choose>
    bool object(std::size_t depth, Choose&& choose) {
        if (!r_.next_is('{')) return copy(depth);
        out_.push_back('{');
        bool first = true;
        const bool ok = members(depth, [&](std::string_view name, std::size_t d) {
            const Action a = choose(name);
            if (a.write == nullptr) return r_.skip(d);
            if (a.named) {
                if (!first) out_.push_back(',');
                first = false;
                util::json_flusso::scrivi_stringa(out_, name);
                out_.push_back(':');
            }
            return (this->*a.write)(d);
        });
        out_.push_back('}');
        return ok;
    }

    bool entry(std::size_t depth) {
        return object(depth, [&](std::string_view name) -> Action {
            if (name != "payload") return {&Projection::copy};
            if (view_ == View::heads) return {};
            // A later payload replaces an earlier one and its samples.
            has_columns_ = false;
            return {&Projection::payload};
        });
    }

    bool payload(std::size_t depth) {
        return object(depth, [&](std::string_view name) -> Action {
            if (name == "gpsPoints") return {};
            if (name != "samples") return {&Projection::copy};
            // A list of samples leaves the payload for the columns or the figures; anything else
            // named so stays (the figures view leaves it out too), and replaces a list before it.
            if (r_.next_is('['))
                return {view_ == View::figures ? &Projection::figures : &Projection::samples,
                        false};
            has_columns_ = false;
            return view_ == View::figures ? Action{} : Action{&Projection::copy};
        });
    }

    // The members of each sample the view keeps, one column each; null where a sample lacks one.
    // A sample that keeps none (no object, or none of the members) has no place in the columns:
    // the places of those that do are listed apart (`at`) with the number of samples (`n`), so the
    // columns never cost more than the samples they come from (a sample `0` was `null` three
    // times).
    bool samples(std::size_t depth) {
        for (auto& c : column_) c.clear();
        at_.clear();
        total_ = 0;
        kept_ = 0;
        bool first = true;
        const bool ok = elements(depth, [&](std::size_t d) {
            std::array<std::string_view, SAMPLE_MEMBERS.size()> found{};
            const bool read = r_.next_is('{')
                                  ? members(d,
                                            [&](std::string_view name, std::size_t dd) {
                                                for (std::size_t k = 0; k < found.size(); ++k)
                                                    if (name == SAMPLE_MEMBERS[k])
                                                        return span(dd, found[k]);
                                                return r_.skip(dd);
                                            })
                                  : r_.skip(d);
            if (!read) return false;
            const std::size_t place = total_++;
            if (std::ranges::all_of(found, [](std::string_view v) { return v.empty(); }))
                return true;
            if (!first) at_.push_back(',');
            at_ += std::to_string(place);
            ++kept_;
            for (std::size_t k = 0; k < found.size(); ++k) {
                if (!first) column_[k].push_back(',');
                column_[k].append(found[k].empty() ? std::string_view("null") : found[k]);
            }
            first = false;
            return true;
        });
        has_columns_ = ok;
        return ok;
    }

    // The figures of the samples (SampleFigures), in place of their columns.
    bool figures(std::size_t depth) {
        figures_.clear();
        const bool ok = elements(depth, [&](std::size_t d) {
            std::array<std::string_view, SAMPLE_MEMBERS.size()> found{};
            const bool object = r_.next_is('{');
            if (!(object ? members(d,
                                   [&](std::string_view name, std::size_t dd) {
                                       for (std::size_t k = 0; k < found.size(); ++k)
                                           if (name == SAMPLE_MEMBERS[k]) return span(dd, found[k]);
                                       return r_.skip(dd);
                                   })
                         : r_.skip(d)))
                return false;
            figures_.add(object, number_of(found[0]), number_of(found[1]), number_of(found[2]));
            return true;
        });
        has_columns_ = ok;
        return ok;
    }

    // {"t":[...],"hr":[...],"dM":[...]} (or the figures), or null without a list of samples.
    void put_columns() {
        if (!has_columns_) {
            columns_ += "null";
            return;
        }
        if (view_ == View::figures) {
            figures_.write(columns_);
            return;
        }
        columns_.push_back('{');
        for (std::size_t k = 0; k < column_.size(); ++k) {
            if (k > 0) columns_.push_back(',');
            columns_.push_back('"');
            columns_.append(SAMPLE_MEMBERS[k]);
            columns_ += "\":[";
            columns_.append(column_[k]);
            columns_.push_back(']');
        }
        if (kept_ < total_) {
            columns_ += ",\"n\":";
            columns_ += std::to_string(total_);
            columns_ += ",\"at\":[";
            columns_ += at_;
            columns_.push_back(']');
        }
        columns_.push_back('}');
    }

    Reader& r_;
    View view_;
    std::string& out_;
    std::string& columns_;
    bool has_columns_ = false;
    std::array<std::string, SAMPLE_MEMBERS.size()> column_;
    std::string at_;  // the places of the samples in the columns, when some have none
    std::size_t total_ = 0, kept_ = 0;
    SampleFigures figures_;
};

}  // namespace

std::optional<View> parse(std::string_view name) {
    if (name == "heads") return View::heads;
    if (name == "lean") return View::lean;
    if (name == "figures") return View::figures;
    return std::nullopt;
}

std::string_view name(View view) {
    switch (view) {
        case View::heads:
            return "heads";
        case View::lean:
            return "lean";
        case View::figures:
            return "figures";
    }
    return {};
}

bool append(std::string_view record, View view, std::string& out, std::string& columns) {
    const std::size_t start = out.size();
    const std::size_t columns_start = columns.size();
    Reader reader(record);
    Projection projection(reader, view, out, columns);
    if (projection.record()) return true;
    out.resize(start);
    columns.resize(columns_start);
    return false;
}

bool well_formed(std::string_view record) {
    Reader reader(record);
    return reader.skip(0) && reader.ended();
}

}  // namespace store::entry_view
