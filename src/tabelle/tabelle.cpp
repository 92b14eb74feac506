/*
 * Turns the bytes of a file into sheets of text cells, and those sheets into JSON. The file name
 * chooses between the delimited-text reader and the spreadsheet reader, and sheets left without
 * rows are dropped before the result is returned. Typed cell values become text through one
 * visitor, which hands numbers and dates to the helpers above it. Rows that are already split into
 * cells can instead go through the same gathering step that the CSV reader uses.
 */
#include "tabelle/tabelle.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tabelle/raccolta.hpp"
#include "util/unicode.hpp"

namespace tabelle {

void to_json(nlohmann::ordered_json& j, const Riga& r) {
    j = nlohmann::ordered_json::object();
    j["n"] = r.n;
    j["celle"] = r.celle;
}

void to_json(nlohmann::ordered_json& j, const Foglio& f) {
    j = nlohmann::ordered_json::object();
    j["nome"] = f.nome;
    // This reference points into j, so no key may be added to j while it is in use: ordered_json
    // keeps its members in a vector that can reallocate.
    auto& righe = j["righe"] = nlohmann::ordered_json::array();
    for (const auto& r : f.righe) righe.push_back(r);
}

// Builds the same shape as the to_json functions, with keys in the same order, but moves the texts
// instead of copying them. The caller's sheets are used up and the vector is left empty.
nlohmann::ordered_json in_json(std::vector<Foglio>&& fogli) {
    using J = nlohmann::ordered_json;
    J out = J::array();
    for (auto& f : fogli) {
        J foglio = J::object();
        foglio["nome"] = std::move(f.nome);
        J righe = J::array();
        for (auto& r : f.righe) {
            J celle = J::array();
            for (auto& c : r.celle) celle.push_back(std::move(c));
            r.celle = {};
            J riga = J::object();
            riga["n"] = r.n;
            riga["celle"] = std::move(celle);
            righe.push_back(std::move(riga));
        }
        f.righe = {};
        foglio["righe"] = std::move(righe);
        out.push_back(std::move(foglio));
    }
    fogli.clear();
    return out;
}

// ---- Errors ----

Errore troppo_grande_file() {
    // The four limit errors from here on share one code and differ only in their text.
    return {"tabella/troppo-grande",
            fmt::format("il file supera i {} MB", MAX_BYTES / (1024 * 1024))};
}
Errore troppo_righe() {
    return {"tabella/troppo-grande", fmt::format("il file ha piu' di {} righe", MAX_ROWS)};
}
Errore troppo_colonne() {
    return {"tabella/troppo-grande", fmt::format("il file ha piu' di {} colonne", MAX_COLUMNS)};
}
Errore troppo_fogli() {
    return {"tabella/troppo-grande", fmt::format("il file ha piu' di {} fogli", MAX_FOGLI)};
}
Errore vuota() {
    return {"tabella/vuota", "il file non contiene righe"};
}
Errore formato(std::string_view reader_text) {
    return {"tabella/formato",
            fmt::format("non e' un foglio di calcolo leggibile: {}", reader_text)};
}
Errore illeggibile(std::string_view sheet, std::string_view reader_text) {
    return {"tabella/illeggibile", fmt::format("foglio «{}»: {}", sheet, reader_text)};
}

// ---- leggi ----

namespace {

// Only ASCII letters are lowered, whatever the locale: "SOCI.CSV" gives "csv". A name with no dot,
// or ending in one, gives an empty extension, which leggi sends to the spreadsheet reader.
std::string estensione(std::string_view nome) {
    const auto dot = nome.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(nome.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

}  // namespace

Result<std::vector<Foglio>> leggi(std::string_view nome, Bytes dati) {
    if (dati.size() > MAX_BYTES) return std::unexpected(troppo_grande_file());
    // The extension only separates delimited text from the rest; the kind of spreadsheet is found
    // from the content, so a ZIP workbook named .xls is still read as a ZIP. A workbook named
    // .csv, though, is read as text.
    const std::string ext = estensione(nome);
    std::vector<Foglio> fogli;
    if (ext == "csv" || ext == "tsv" || ext == "txt") {
        auto f = leggi_csv(nome, dati);
        if (!f) return std::unexpected(std::move(f.error()));
        fogli.push_back(std::move(*f));
    } else {
        auto f = leggi_foglio_di_calcolo(dati);
        if (!f) return std::unexpected(std::move(f.error()));
        fogli = std::move(*f);
    }
    std::erase_if(fogli, [](const Foglio& f) { return f.righe.empty(); });
    if (fogli.empty()) return std::unexpected(vuota());
    return fogli;
}

// ---- Cells ----

std::string numero(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Also catches negative zero, which to_chars would write as "-0".
    if (v == 0) return "0";
    char buf[1100];
    // Writes the shortest digits that read back as v, without an exponent: 1e21 becomes a 1 and 21
    // zeros. The longest result for a double is under 350 characters, so the buffer suffices and
    // r.ec is not checked.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

namespace {

std::string decimale(double v) {
    // Below 1e15 a whole double is exact and fits an int64, so 1250.0 prints as 1250. Fractions
    // and larger values go to numero.
    if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v))
        return fmt::format("{}", static_cast<std::int64_t>(v) == 0 ? std::int64_t{0}
                                                                   : static_cast<std::int64_t>(v));
    return numero(v);
}

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void civil(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin to 1 March of year 0, so that a leap day falls at the end of its year, and
    // then works in eras of 400 years, or 146097 days. For z = 0: era 4, doe 135080, yoe 369, doy
    // 306 and mp 10 give day 1 of month 1, and the year 1969 becomes 1970 in the last step.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::string data_ora(const DataOra& c) {
    // The 1904 system counts from 1904-01-01, 1462 days after the 1900 system's day 0.
    const double serial = c.sistema_1904 ? c.seriale + 1462 : c.seriale;
    constexpr double MS_PER_DAY = 86400000.0;
    // Day 2958465 is 9999-12-31, the last day a date has four digits of year.
    constexpr double LAST_DAY = 2958465;
    // Beyond year 9999, before 1900 or not a number: the serial itself.
    if (!std::isfinite(serial) || serial < 0 || serial >= LAST_DAY + 1) return numero(c.seriale);
    // To the millisecond first: 10:31 is stored as .43819444..., just below the minute.
    const auto total = static_cast<std::int64_t>(std::llround(serial * MS_PER_DAY));
    std::int64_t day = total / 86400000;
    // The last millisecond of 9999-12-31 rounds up into the year 10000.
    if (day > static_cast<std::int64_t>(LAST_DAY)) return numero(c.seriale);
    // Day and time both come from the rounded total, so a time that rounds up to midnight carries
    // into the next day.
    const std::int64_t ms = total % 86400000;
    // Day 0 is 1899-12-30 (a time of day alone); before 1 March 1900 the 1900 system counts a
    // 29 February that never was, so its days 1..59 are one later.
    if (!c.sistema_1904 && day >= 1 && day < 60) day += 1;
    // 25569 is the 1900-system serial of 1970-01-01. Serial 45292.5 gives 19723, which is
    // 2024-01-01, with 12:00:00 left over; serial 1, raised to 2 above, gives -25567, which is
    // 1900-01-01.
    const std::int64_t unix_day = day - 25569;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil(unix_day, y, m, d);
    const auto secs = ms / 1000;
    const auto hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
    if (hh == 0 && mm == 0 && ss == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, hh, mm, ss);
}

}  // namespace

std::string cella(const Cella& c) {
    struct V {
        std::string operator()(const Vuota&) const { return {}; }
        std::string operator()(const ErroreCella&) const { return {}; }
        std::string operator()(const Intero& i) const { return fmt::format("{}", i.v); }
        std::string operator()(const Decimale& f) const { return decimale(f.v); }
        std::string operator()(const Testo& t) const {
            return std::string(util::unicode::trim(t.v));
        }
        std::string operator()(const Booleano& b) const { return b.v ? "true" : "false"; }
        std::string operator()(const DataOra& d) const {
            // A duration stays a count of days: 36 hours is written as 1.5.
            return d.durata ? numero(d.seriale) : data_ora(d);
        }
        std::string operator()(const DataIso& t) const {
            constexpr std::string_view midnight = "T00:00:00";
            // Drops the nine characters of a midnight time, so an ISO date reads like one from
            // data_ora: "2024-03-01T00:00:00" becomes "2024-03-01".
            if (t.v.size() >= 9 && std::string_view(t.v).ends_with(midnight))
                return t.v.substr(0, t.v.size() - 9);
            return t.v;
        }
        std::string operator()(const DurataIso& t) const { return t.v; }
    };
    return std::visit(V{}, c);
}

// ---- Cleaning ----

Result<std::vector<Riga>> ripulisci(
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> righe) {
    // Rows must come in ascending order, as Raccolta expects. Columns count from 0, so empty
    // leading ones stay, while rows without text and trailing empty columns go: row 1 {"a","",""},
    // row 2 all empty and row 4 {"","b",""} become row 1 {"a",""} and row 4 {"","b"}.
    Budget budget;
    Raccolta raccolta(budget, true);
    for (auto& [n, celle] : righe) {
        raccolta.riga(n);
        for (std::size_t i = 0; i < celle.size(); ++i) {
            if (!raccolta.cella(n, static_cast<std::uint32_t>(i), std::move(celle[i])))
                return std::unexpected(Errore{"tabella/illeggibile", budget.perche()});
        }
    }
    return raccolta.fine();
}

}  // namespace tabelle
