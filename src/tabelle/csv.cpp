// The CSV path: character set, records, delimiter and the one sheet of a delimited text.

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "tabelle/raccolta.hpp"
#include "tabelle/tabelle.hpp"
#include "tabelle/xlsb_record.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace tabelle {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One UTF-8 sequence at `i`: its code point and length, or a length of 0 when malformed (then
// `bad` is the number of bytes of its maximal valid prefix, at least 1).
struct Seq {
    char32_t c = 0;
    std::size_t len = 0;
    std::size_t bad = 1;
};

Seq next_utf8(Bytes b, std::size_t i) {
    const std::uint8_t x = b[i];
    if (x < 0x80) return {x, 1, 0};
    std::size_t need = 0;
    char32_t c = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (x >= 0xC2 && x <= 0xDF) {
        need = 1;
        c = x & 0x1F;
    } else if (x >= 0xE0 && x <= 0xEF) {
        need = 2;
        c = x & 0x0F;
        if (x == 0xE0) lo = 0xA0;
        if (x == 0xED) hi = 0x9F;  // no surrogates
    } else if (x >= 0xF0 && x <= 0xF4) {
        need = 3;
        c = x & 0x07;
        if (x == 0xF0) lo = 0x90;
        if (x == 0xF4) hi = 0x8F;
    } else {
        return {0, 0, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= b.size()) return {0, 0, k};
        const std::uint8_t y = b[i + k];
        if (y < lo || y > hi) return {0, 0, k};
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (y & 0x3F);
    }
    return {c, need + 1, 0};
}

bool valid_utf8(Bytes b) {
    for (std::size_t i = 0; i < b.size();) {
        const Seq s = next_utf8(b, i);
        if (s.len == 0) return false;
        i += s.len;
    }
    return true;
}

std::string from_utf8(Bytes b) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
        const Seq s = next_utf8(b, i);
        if (s.len == 0) {
            util::aggiungi_utf8(out, REPLACEMENT);
            i += s.bad;
        } else {
            out.append(reinterpret_cast<const char*>(b.data() + i), s.len);
            i += s.len;
        }
    }
    return out;
}

std::string from_utf16(Bytes b, bool big_endian) {
    std::string out;
    out.reserve(b.size() * 3 / 2);
    const auto unit = [&](std::size_t i) -> char32_t {
        return big_endian ? char32_t(b[i] << 8 | b[i + 1]) : char32_t(b[i + 1] << 8 | b[i]);
    };
    std::size_t i = 0;
    while (i + 1 < b.size()) {
        const char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < b.size()) {
                const char32_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    util::aggiungi_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            util::aggiungi_utf8(out, REPLACEMENT);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            util::aggiungi_utf8(out, REPLACEMENT);
        } else {
            util::aggiungi_utf8(out, u);
        }
    }
    if (i < b.size()) util::aggiungi_utf8(out, REPLACEMENT);  // an odd last byte
    return out;
}

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves undefined map to the C1
// control of the same value.
constexpr std::array<char32_t, 32> CP1252_HIGH{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string from_cp1252(Bytes b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (const std::uint8_t x : b) {
        if (x >= 0x80 && x <= 0x9F)
            util::aggiungi_utf8(out, CP1252_HIGH[x - 0x80]);
        else
            util::aggiungi_utf8(out, x);
    }
    return out;
}

bool starts(Bytes b, std::initializer_list<std::uint8_t> prefix) {
    if (b.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (auto x : prefix)
        if (b[i++] != x) return false;
    return true;
}

// The field trimmed, moved when there is nothing to cut.
std::string trimmed(std::string&& s) {
    const auto t = util::unicode::trim(s);
    if (t.size() == s.size()) return std::move(s);
    return std::string(t);
}

// C:\dati\soci.2024.csv -> soci.2024
std::string nome_foglio(std::string_view nome) {
    std::string_view s = nome;
    if (auto dot = s.rfind('.'); dot != std::string_view::npos) s = s.substr(0, dot);
    if (auto slash = s.find_last_of("/\\"); slash != std::string_view::npos)
        s = s.substr(slash + 1);
    return std::string(s);
}

}  // namespace

std::string decodifica(Bytes dati) {
    if (starts(dati, {0xEF, 0xBB, 0xBF})) return from_utf8(dati.subspan(3));
    if (starts(dati, {0xFF, 0xFE})) return from_utf16(dati.subspan(2), false);
    if (starts(dati, {0xFE, 0xFF})) return from_utf16(dati.subspan(2), true);
    if (valid_utf8(dati))
        return std::string(reinterpret_cast<const char*>(dati.data()), dati.size());
    return from_cp1252(dati);
}

// ---- Records ----

Lettore lettore(std::string_view testo, char delimitatore) {
    return Lettore(testo, delimitatore);
}

void Lettore::salta_fine_riga(std::size_t fine) {
    while (pos_ < fine && testo_[pos_] != '\r' && testo_[pos_] != '\n') ++pos_;
    if (pos_ < fine) {
        if (testo_[pos_] == '\r' && pos_ + 1 < fine && testo_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++riga_;
    } else if (fine < testo_.size()) {
        finito_ = true;
    }
}

std::optional<std::expected<Record, std::string>> Lettore::prossimo() {
    if (finito_) return std::nullopt;
    std::size_t n = testo_.size();
    const auto line_end = [&]() {
        // At CR or LF: one line end (CR LF counts once).
        if (testo_[pos_] == '\r' && pos_ + 1 < n && testo_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++riga_;
    };
    // Blank lines give no record.
    while (pos_ < n && (testo_[pos_] == '\r' || testo_[pos_] == '\n')) line_end();
    if (pos_ >= n) return std::nullopt;
    // The record is read up to `lunghezza` bytes: the text ends there for it.
    const bool tagliato = misura_.lunghezza < n - pos_;
    if (tagliato) n = pos_ + misura_.lunghezza;
    const std::string_view t = testo_.substr(0, n);
    const char fine_campo[] = {delim_, '\r', '\n'};
    static constexpr char fine_citato[] = {'"', '\r', '\n'};

    Record rec;
    rec.riga = riga_;
    std::uint64_t index = 0;
    bool tiene = misura_.campi;  // fields are still kept
    bool a_capo = false;         // the record ended at a line end
    std::string field;
    for (;;) {
        field.clear();
        if (pos_ < n && t[pos_] == '"') {
            ++pos_;
            for (;;) {
                if (pos_ >= n) {
                    if (tagliato) break;
                    return std::unexpected(
                        fmt::format("riga {}: virgolette aperte e mai chiuse", rec.riga));
                }
                const auto stop = std::min(t.find_first_of(fine_citato, pos_, 3), n);
                if (tiene) field.append(t.substr(pos_, stop - pos_));
                pos_ = stop;
                if (pos_ >= n) continue;
                const char c = t[pos_];
                if (c == '"') {
                    if (pos_ + 1 < n && t[pos_ + 1] == '"') {
                        if (tiene) field += '"';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                // A line break inside the field: the record stays on its row, as a spreadsheet
                // opening the file shows it (one cell of two lines), so the rows after it are
                // numbered as the sheet numbers them, not by the lines of the text.
                if (tiene) field += c;
                if (c == '\r' && pos_ + 1 < n && t[pos_ + 1] == '\n') {
                    if (tiene) field += '\n';
                    ++pos_;
                }
                ++pos_;
            }
            if (pos_ < n && t[pos_] != delim_ && t[pos_] != '\r' && t[pos_] != '\n') {
                const auto at = riga_;
                salta_fine_riga(n);
                return std::unexpected(
                    fmt::format("riga {}: testo dopo le virgolette di chiusura di un campo", at));
            }
        } else {
            // An unquoted field; a quote inside it is kept as it is.
            const auto stop = std::min(t.find_first_of(fine_campo, pos_, 3), n);
            if (tiene) field.assign(t.substr(pos_, stop - pos_));
            pos_ = stop;
        }
        if (tiene && !field.empty()) {
            if (index > UINT32_MAX) return std::unexpected(std::string("troppi campi"));
            if (index < misura_.colonne) {
                rec.campi.emplace_back(static_cast<std::uint32_t>(index), std::move(field));
            } else if (!util::unicode::trim(field).empty()) {
                // Past the columns a sheet may have: this field is the last one kept.
                rec.campi.emplace_back(static_cast<std::uint32_t>(index), std::move(field));
                tiene = false;
            }
        }
        ++index;
        if (pos_ < n && t[pos_] == delim_) {
            ++pos_;
            continue;
        }
        if (pos_ < n) {
            line_end();
            a_capo = true;
        }
        break;
    }
    if (tagliato && !a_capo) finito_ = true;
    rec.n_campi = index;
    return rec;
}

char separatore(std::string_view testo, std::size_t lunghezza) {
    static constexpr char candidates[] = {';', ',', '\t', '|'};
    std::size_t best = 0;
    char chosen = ',';
    for (const char d : candidates) {
        std::map<std::uint64_t, std::size_t> counts;
        Lettore l(testo, d, Misura{.lunghezza = lunghezza, .campi = false});
        for (int read = 0; read < 50; ++read) {
            auto r = l.prossimo();
            if (!r) break;
            if (*r) ++counts[(*r)->n_campi];
        }
        std::uint64_t mode = 0;
        std::size_t mode_count = 0;
        for (const auto& [fields, count] : counts) {
            // Ascending field counts: an equal count later means more fields, which wins.
            if (count >= mode_count) {
                mode = fields;
                mode_count = count;
            }
        }
        const std::size_t score = mode >= 2 ? mode_count : 0;
        if (score > best) {
            best = score;
            chosen = d;
        }
    }
    return chosen;
}

Result<Foglio> leggi_csv(std::string_view nome, Bytes dati) {
    const std::string testo = decodifica(dati);
    const char delim = separatore(testo);
    Budget budget;
    Raccolta raccolta(budget, true);
    // A record keeps its fields up to the first one that makes it too wide, which the rows
    // are told of: the width error is certain, and a line of millions of fields costs none.
    Lettore l(testo, delim, Misura{.colonne = MAX_COLUMNS});
    std::size_t records = 0;
    while (auto r = l.prossimo()) {
        if (!*r) return std::unexpected(Errore{"tabella/illeggibile", std::move(r->error())});
        raccolta.riga((*r)->riga);
        for (auto& [col, campo] : (*r)->campi) {
            if (!raccolta.cella((*r)->riga, col, trimmed(std::move(campo))))
                return std::unexpected(Errore{"tabella/illeggibile", budget.perche()});
        }
        if (++records > MAX_ROWS) return std::unexpected(troppo_righe());
    }
    auto righe = raccolta.fine();
    if (!righe) return std::unexpected(std::move(righe.error()));
    return Foglio{nome_foglio(nome), std::move(*righe)};
}

}  // namespace tabelle

namespace tabelle::xlsb {

std::string utf16le(std::string_view bytes) {
    return tabelle::from_utf16(tabelle::as_bytes(bytes), false);
}

}  // namespace tabelle::xlsb
