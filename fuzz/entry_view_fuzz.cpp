// store::entry_view::append on any text: it accepts exactly what the store's own reader reads
// (nlohmann::json within util::json_depth::MAX_DEPTH; that reader stops at a NUL byte, which no
// stored text holds, so such texts only have to be refused or read), and each view, the columns put
// back into the samples (the figures beside the payload), is the view worked out on the parsed
// record; `well_formed` says the same of the whole record.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/entry_view.hpp"
#include "util/json_depth.hpp"

namespace entry_view_fuzz {

using nlohmann::json;
using store::entry_view::View;

// A figure as the view writes it: a number, or the text of one JSON has no number for.
inline json figure(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return v;
}
inline json figure(std::optional<double> v) {
    return v ? figure(*v) : json(nullptr);
}

// The figures of a list of parsed samples, reduced as the page's models reduce them.
inline json figures_of(const json& samples) {
    auto num = [](const json& s, const char* m) -> std::optional<double> {
        if (!s.is_object() || !s.contains(m) || !s[m].is_number()) return std::nullopt;
        return s[m].get<double>();
    };
    struct Point {
        double t, dm;
        std::optional<double> hr;
    };
    std::vector<Point> points;
    std::uint64_t n_valid = 0, n_above0 = 0;
    double valid = 0, above0 = 0;
    std::optional<double> hr_max;
    for (const json& s : samples) {
        const auto hr = num(s, "hr");
        if (hr && *hr >= 30 && *hr <= 220) ++n_valid, valid += *hr;
        if (hr && *hr > 0) ++n_above0, above0 += *hr;
        if (hr && (!hr_max || *hr > *hr_max)) hr_max = hr;
        const auto t = num(s, "t");
        const auto dm = num(s, "dM");
        if (t && dm) points.push_back({*t, *dm, hr});
    }
    json efforts = json::array();
    for (double d : {1000.0, 1609.0, 5000.0, 10000.0}) {
        std::optional<double> best;
        for (std::size_t i = 0, j = 0; points.size() >= 2 && i < points.size(); ++i) {
            while (j < points.size() && points[j].dm - points[i].dm < d) ++j;
            if (j >= points.size()) break;
            const double time = points[j].t - points[i].t;
            if (!best || time < *best) best = time;
        }
        efforts.push_back(figure(best));
    }
    json threshold = nullptr;
    for (std::size_t i = 0, j = 0; points.size() >= 2 && i < points.size(); ++i) {
        j = std::max(j, i);
        while (j < points.size() && points[j].t - points[i].t < 1200) ++j;
        if (j >= points.size()) break;
        const double dist = points[j].dm - points[i].dm;
        if (!(dist > 0)) continue;
        const double pace = ((points[j].t - points[i].t) / dist) * 1000;
        if (!threshold.is_null() && !(pace < threshold["pace"].get<double>())) continue;
        double sum = 0;
        std::uint64_t n = 0;
        for (std::size_t k = i; k <= j; ++k)
            if (points[k].hr) sum += *points[k].hr, ++n;
        threshold = {{"pace", pace}, {"hr", n > 0 ? figure(sum / static_cast<double>(n)) : json()}};
    }
    const json& last = samples.empty() ? json() : samples.back();
    return {{"lastT", figure(num(last, "t"))},
            {"hr", {n_valid, figure(valid)}},
            {"hrAbove0", {n_above0, figure(above0)}},
            {"hrMax", figure(hr_max)},
            {"efforts", efforts},
            {"threshold", threshold.is_null()
                              ? threshold
                              : json{figure(threshold["pace"].get<double>()), threshold["hr"]}}};
}

// The view on the parsed record: the lean view's samples as {t, hr, dM}, null for what one lacks;
// the figures view's samples as their figures, beside the payload under "figures".
inline json expected(const json& record, View view) {
    if (!record.is_object() || !record.contains("entry")) return nullptr;
    json e = record.at("entry");
    if (!e.is_object() || !e.contains("payload")) return e;
    if (view == View::heads) {
        e.erase("payload");
        return e;
    }
    json& p = e["payload"];
    if (!p.is_object()) return e;
    p.erase("gpsPoints");
    if (view == View::figures) {
        if (p.contains("samples") && p["samples"].is_array())
            e["figures"] = figures_of(p["samples"]);
        p.erase("samples");
        return e;
    }
    if (p.contains("samples") && p["samples"].is_array()) {
        for (json& s : p["samples"]) {
            json kept = json::object();
            for (const char* m : {"t", "hr", "dM"})
                kept[m] = s.is_object() && s.contains(m) ? s[m] : json(nullptr);
            s = std::move(kept);
        }
    }
    return e;
}

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    const bool nul = text.find('\0') != std::string_view::npos;
    const json parsed = json::parse(text, nullptr, false);
    const bool valid = !nul && !parsed.is_discarded() && util::json_depth::within(parsed);
    if (store::entry_view::well_formed(text) != valid && !nul)
        return valid ? "finds ill-formed a record the store reads"
                     : "finds well-formed a record the store refuses";
    for (View view : {View::heads, View::lean, View::figures}) {
        std::string out = "x", columns = "y";
        const bool ok = store::entry_view::append(text, view, out, columns);
        if (!ok) {
            if (valid) return "refuses a record the store reads";
            if (out != "x" || columns != "y") return "leaves text behind after a refusal";
            continue;
        }
        if (!valid && !nul) return "accepts a record the store refuses";
        json e = json::parse(out.substr(1), nullptr, false);
        const json c = json::parse(columns.substr(1), nullptr, false);
        if (e.is_discarded() || c.is_discarded()) return "writes text that is not JSON";
        if (nul) continue;
        if (!c.is_null() && view == View::figures) {
            e["figures"] = c;
            // A few hundred bytes whatever the samples.
            if (columns.size() > 1024) return "figures past a kilobyte";
        } else if (!c.is_null()) {
            if (view == View::heads) return "columns for the heads";
            json rows = json::array();
            for (std::size_t i = 0; i < c.at("t").size(); ++i)
                rows.push_back({{"t", c["t"][i]}, {"hr", c["hr"][i]}, {"dM", c["dM"][i]}});
            // Samples with none of the members take no place: `n` of them, those kept `at`.
            if (c.contains("n")) {
                const json none = {{"t", nullptr}, {"hr", nullptr}, {"dM", nullptr}};
                json all = json::array();
                for (std::size_t i = 0; i < c.at("n").get<std::size_t>(); ++i) all.push_back(none);
                const json& at = c.at("at");
                if (at.size() != rows.size() || at.size() >= all.size())
                    return "places that do not match the columns";
                for (std::size_t i = 0; i < at.size(); ++i)
                    all.at(at[i].get<std::size_t>()) = rows[i];
                rows = std::move(all);
            }
            e["payload"]["samples"] = rows;
            // The columns cost what the samples cost, within a bound per entry.
            if (columns.size() > 3 * text.size() + 64) return "columns past three times the record";
        }
        if (e != expected(parsed, view)) return "a view other than the parsed record's";
    }
    return {};
}

}  // namespace entry_view_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!entry_view_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
