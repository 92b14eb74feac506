// ZIP-based workbooks: xlsx/xlsm (workbook part in XML), xlsb (binary workbook part) and ods.
// Every part is inflated in chunks straight into expat (or the record reader): nothing is read
// whole, declared sizes and <dimension> are never trusted, and every inflated byte counts against
// the call's budget.

#include <expat.h>
#include <zip.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "tabelle/formati.hpp"
#include "tabelle/xml.hpp"

namespace tabelle {

// Keeps the trailing slash, so a file name can be appended directly: "xl/workbook.xml" gives
// "xl/". A part at the root of the archive gives an empty string, which also works as a prefix.
std::string cartella(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Builds the name of the part that lists the relationships of `part`: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels". For a root part the folder is empty, so "a.xml" gives
// "_rels/a.xml.rels".
std::string rels_di(const std::string& part) {
    const auto dir = cartella(part);
    return dir + "_rels/" + part.substr(dir.size()) + ".rels";
}

namespace {

// ---- The archive ------------------------------------------------------------------------------

struct ZipCloser {
    // The archive is opened for reading, so it is discarded instead of closed: nothing has to be
    // written back.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns the open libzip handle and reads parts by name. The budget is held by reference and must
// outlive the object.
class Archivio final : public Contenitore {
  public:
    static std::expected<Archivio, std::string> apri(Bytes dati, Budget& budget) {
        zip_error_t err;
        zip_error_init(&err);
        // The 0 tells libzip not to free the buffer. It doesn't copy it either, so the memory
        // behind `dati` must stay valid for as long as the archive is open.
        zip_source_t* src = zip_source_buffer_create(dati.data(), dati.size(), 0, &err);
        if (!src) {
            std::string msg = zip_error_strerror(&err);
            zip_error_fini(&err);
            return std::unexpected(msg);
        }
        zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
        if (!z) {
            std::string msg = zip_error_strerror(&err);
            zip_error_fini(&err);
            // A failed open leaves the source with the caller, so it is freed here. After a
            // successful open the archive owns it, and discarding the archive releases it.
            zip_source_free(src);
            return std::unexpected("archivio zip non valido: " + msg);
        }
        zip_error_fini(&err);
        return Archivio(z, budget);
    }

    bool ha(const std::string& nome) const override {
        // The lookup gives the entry's index, or -1 when the name isn't found, so index 0 counts
        // as present.
        return zip_name_locate(z_.get(), nome.c_str(), 0) >= 0;
    }

    // Inflates the part chunk by chunk into `sink` (false from the sink stops). Errors: the part is
    // missing, damaged, or passes the budget.
    std::expected<void, std::string> leggi(
        const std::string& nome, const std::function<bool(std::string_view, bool)>& sink) override {
        std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen(z_.get(), nome.c_str(), 0));
        if (!f) return std::unexpected(fmt::format("parte «{}» mancante o illeggibile", nome));
        // One 64 KiB buffer serves the whole part. Each view given to the sink points into it and
        // is overwritten by the next read, so a sink must copy what it wants to keep.
        std::string buf(1 << 16, '\0');
        for (;;) {
            const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
            if (n < 0)
                return std::unexpected(
                    fmt::format("parte «{}» danneggiata: {}", nome,
                                zip_error_strerror(zip_file_get_error(f.get()))));
            // The bytes are charged before the sink sees them, so a part that inflates enormously
            // stops at the budget and not after it has been processed.
            if (!budget_.spend(static_cast<std::uint64_t>(n)))
                return std::unexpected(budget_.perche());
            // The end of the part reaches the sink as an empty piece with the flag true, which
            // lets the XML parser finish and report a truncated document. A sink that returns
            // false ends the read as a success, so callers must check afterwards why their sink
            // stopped.
            if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)), n == 0)) return {};
            if (n == 0) return {};
        }
    }

    // The first `n` bytes of a part (less when it is shorter).
    std::expected<std::string, std::string> inizio(const std::string& nome, std::size_t n) {
        std::string out;
        auto r = leggi(nome, [&](std::string_view chunk, bool) {
            // `out` can't pass `n`: with n = 64 and 60 bytes already held, just 4 more are taken.
            // The sink returns false once `n` is reached, so the rest of the part isn't inflated.
            out.append(chunk.substr(0, n - out.size()));
            return out.size() < n;
        });
        if (!r) return std::unexpected(r.error());
        return out;
    }

    Budget& budget() override { return budget_; }

    std::expected<Relazioni, std::string> relazioni(const std::string& rels,
                                                    const std::string& base_dir) override;

  private:
    Archivio(zip_t* z, Budget& budget) : z_(z), budget_(budget) {}
    std::unique_ptr<zip_t, ZipCloser> z_;
    Budget& budget_;
};

// ---- Paths and relationships -----------------------------------------------------------------

// A relationship target resolved against the folder of its source part; "." and ".." folded.
std::string risolvi(const std::string& base_dir, std::string target) {
    // A leading slash means the target starts at the archive root, so the base folder is ignored.
    // Archive names carry no leading slash, hence it is dropped.
    std::string path = target.starts_with('/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Cuts the path at each slash and rebuilds it from the pieces kept: base "xl/" and target
    // "../xl/./styles.xml" give the pieces xl, .., xl, ., styles.xml and finally "xl/styles.xml".
    // The `<=` allows a last empty piece after a trailing slash, which is then dropped.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string piece = path.substr(start, slash - start);
        if (piece == "..") {
            // A ".." with nothing left to remove is ignored, so the result stays a path from the
            // archive root.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Id -> relationship of a .rels part.
std::expected<Relazioni, std::string> relazioni_di(Archivio& a, const std::string& rels,
                                                   const std::string& base_dir) {
    Relazioni out;
    Budget& budget = a.budget();
    bool oltre = false;
    xml::Parser p(budget);
    p.on_start = [&](std::string_view name, const xml::Attrs& at) {
        if (name != "Relationship") return;
        auto id = at.get("Id");
        auto target = at.get("Target");
        if (!id || !target) return;
        // An external target is an address outside the archive, not a part name, so it is left out
        // of the map.
        if (at.get("TargetMode").value_or("") == "External") return;
        Relazione r{std::string(at.get("Type").value_or("")),
                    risolvi(base_dir, std::string(*target))};
        // The entry is counted before it is stored. The flag is needed because stopping from a
        // callback leaves the parser's ok() true and the read successful; without it a partial map
        // would be returned as complete.
        if (!budget.tieni(id->size() + r.tipo.size() + r.target.size() + COSTO_VOCE)) {
            oltre = true;
            return p.stop();
        }
        // When an id occurs twice, the later relationship replaces the earlier one.
        out.insert_or_assign(std::string(*id), std::move(r));
    };
    auto r = a.leggi(rels, [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    // The order of the checks matters: first a failure of the archive or the work budget, then the
    // memory limit noted by the callback, and last an XML error.
    if (!r) return std::unexpected(r.error());
    if (oltre) return std::unexpected(budget.perche());
    if (!p.ok()) return std::unexpected(fmt::format("parte «{}»: {}", rels, p.error()));
    return out;
}

// Compares just the end of the type URI, since the same relationship is written with different URI
// prefixes in different variants of the format.
bool tipo_finisce(const Relazione& r, std::string_view suffix) {
    return std::string_view(r.tipo).ends_with(suffix);
}

std::expected<Relazioni, std::string> Archivio::relazioni(const std::string& rels,
                                                          const std::string& base_dir) {
    return tabelle::relazioni_di(*this, rels, base_dir);
}

// ---- Numbers ------------------------------------------------------------------------------------

std::optional<double> come_numero(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Stricter than come_numero: digits alone, with no sign, white space or trailing characters. An
// empty string or a value beyond 64 bits gives none.
std::optional<std::uint64_t> come_intero(std::string_view s) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// "BC12" -> column 54 (0-based) and row 12; none when malformed.
struct Rif {
    std::uint32_t col;
    std::uint64_t riga;
};
// Reads the letters as a base 26 number whose digits run from 1 to 26, then subtracts 1. For
// "BC12", B gives 2, C gives 2 * 26 + 3 = 55, so the column is 54; the row stays 1-based. Letters
// alone, digits alone and row 0 are refused.
std::optional<Rif> riferimento(std::string_view r) {
    std::uint64_t col = 0;
    std::size_t i = 0;
    while (i < r.size() && ((r[i] >= 'A' && r[i] <= 'Z') || (r[i] >= 'a' && r[i] <= 'z'))) {
        // Clearing bit 0x20 turns an ASCII lower case letter into upper case; the loop condition
        // has already ensured that it is a letter.
        const char c = static_cast<char>(r[i] & ~0x20);
        col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
        // Checked after each letter, so a long run of letters can't overflow `col` and the later
        // narrowing to 32 bits loses nothing.
        if (col > 1'000'000) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == r.size()) return std::nullopt;
    auto row = come_intero(r.substr(i));
    if (!row || *row == 0) return std::nullopt;
    return Rif{static_cast<std::uint32_t>(col - 1), *row};
}

// ---- xlsx / xlsm ------------------------------------------------------------------------------

struct Stili {
    std::vector<NumFmt> xf;  // per cellXfs index: date / duration / none
};

// Builds the table that turns a cell's style index into its kind of number format. Custom formats
// are collected by id first, and each xf then looks up its id there, so the numFmt elements must
// come before cellXfs, as they do in the spreadsheet schema.
std::expected<Stili, std::string> stili(Archivio& a, const std::string& part) {
    Stili out;
    std::map<std::uint64_t, NumFmt> custom;
    int in_cellxfs = 0;
    Budget& budget = a.budget();
    bool oltre = false;
    xml::Parser p(budget);
    // Formats and cell formats are counted as they are kept: a styles part may list millions.
    const auto tieni = [&](std::uint64_t n) {
        if (budget.tieni(n)) return true;
        oltre = true;
        p.stop();
        return false;
    };
    p.on_start = [&](std::string_view name, const xml::Attrs& at) {
        if (name == "numFmt") {
            auto id = come_intero(at.get("numFmtId").value_or(""));
            if (!id) return;
            const NumFmt f = formato_numero(at.get("formatCode").value_or(""));
            // A repeated id replaces the format in place and isn't counted again, because the map
            // doesn't grow.
            if (auto it = custom.find(*id); it != custom.end())
                it->second = f;
            else if (tieni(COSTO_VOCE))
                custom.emplace(*id, f);
        } else if (name == "cellXfs") {
            // Other lists in a styles part, such as cellStyleXfs, hold xf elements as well.
            // Counting those would shift the positions that the cells refer to.
            ++in_cellxfs;
        } else if (name == "xf" && in_cellxfs > 0) {
            const auto id = come_intero(at.get("numFmtId").value_or("0")).value_or(0);
            auto it = custom.find(id);
            // One entry is added per xf, even for a format that is neither date nor duration,
            // since the position in the vector is the index used by cells. Ids without a custom
            // definition fall back to the predefined formats.
            if (tieni(COSTO_STILE))
                out.xf.push_back(it != custom.end() ? it->second : formato_predefinito(id));
        }
    };
    p.on_end = [&](std::string_view name, std::string_view) {
        if (name == "cellXfs") --in_cellxfs;
    };
    auto r = a.leggi(part, [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    if (!r) return std::unexpected(r.error());
    if (oltre) return std::unexpected(budget.perche());
    if (!p.ok()) return std::unexpected(fmt::format("parte «{}»: {}", part, p.error()));
    return out;
}

// Shared strings: rich runs joined, phonetic runs dropped.
std::expected<std::vector<std::string>, std::string> stringhe(Archivio& a,
                                                              const std::string& part) {
    std::vector<std::string> out;
    std::string cur;
    int in_si = 0, in_rph = 0, in_t = 0;
    Budget& budget = a.budget();
    std::string error;
    xml::Parser p(budget);
    const auto fail = [&] {
        if (error.empty()) error = budget.perche();
        p.stop();
    };
    p.on_start = [&](std::string_view name, const xml::Attrs&) {
        if (name == "si") {
            ++in_si;
            cur.clear();
        } else if (name == "rPh") {
            ++in_rph;
        } else if (name == "t") {
            ++in_t;
        }
    };
    p.on_end = [&](std::string_view name, std::string_view) {
        if (name == "si") {
            --in_si;
            // Each string is counted as it is stored: a table of empty strings costs memory too.
            if (!budget.tieni(cur.size() + COSTO_CELLA)) return fail();
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before being used
            // again.
            cur.clear();
        } else if (name == "rPh") {
            --in_rph;
        } else if (name == "t") {
            --in_t;
        }
    };
    p.on_text = [&](std::string_view text) {
        // Text counts inside a t of an si, outside phonetic runs. White space between the elements
        // is thus skipped, and several t elements in one si are joined: "Ro" and "ma" become
        // "Roma".
        if (in_si <= 0 || in_t <= 0 || in_rph != 0) return;
        // Expat may deliver one text in many pieces, so the whole length reached so far is tested
        // each time, not just the new piece.
        if (!budget.tiene(cur.size() + text.size())) return fail();
        cur.append(text);
    };
    auto r = a.leggi(part, [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    if (!r) return std::unexpected(r.error());
    if (!error.empty()) return std::unexpected(error);
    if (!p.ok()) return std::unexpected(fmt::format("parte «{}»: {}", part, p.error()));
    return out;
}

struct FoglioXlsx {
    std::string nome;
    std::string part;  // empty for a sheet that is not a worksheet
};

// One worksheet, streamed into `raccolta`. Rows and cells must ascend.
std::expected<void, std::string> foglio_xlsx(Archivio& a, const std::string& part,
                                             const std::vector<std::string>& sst, const Stili& st,
                                             bool d1904, Raccolta& raccolta) {
    std::uint64_t row = 0;       // current row number
    std::uint64_t last_row = 0;  // last row number seen
    // Starts at -1 so that column 0 passes the test for ascending order, and so that last_col + 1
    // is the default position of a first cell without a reference.
    std::int64_t last_col = -1;  // last column seen in the current row
    bool in_sheetdata = false;
    // The cell being read.
    bool in_c = false, has_value = false;
    int in_v = 0, in_is = 0, in_t = 0, in_rph = 0;
    std::string type, value;
    std::uint64_t style = 0;
    std::uint32_t col = 0;
    std::string error;

    xml::Parser p(a.budget());
    const auto fail = [&](std::string msg) {
        // The first message is kept, so a later failure can't hide the cause.
        if (error.empty()) error = std::move(msg);
        p.stop();
    };
    p.on_start = [&](std::string_view name, const xml::Attrs& at) {
        if (name == "sheetData") {
            in_sheetdata = true;
        } else if (!in_sheetdata) {
            return;
        } else if (name == "row") {
            // A row without a number follows the last one seen: after row 7 it is row 8. An
            // explicit number may skip rows but must be greater than the last; a repeated or
            // smaller one is an error.
            std::uint64_t n = last_row + 1;
            if (auto r = at.get("r")) {
                auto v = come_intero(*r);
                if (!v || *v == 0) return fail(fmt::format("numero di riga non valido «{}»", *r));
                n = *v;
            }
            if (n <= last_row) return fail(fmt::format("riga {} fuori ordine", n));
            row = last_row = n;
            last_col = -1;
        } else if (name == "c") {
            in_c = true;
            // The state of the previous cell is reset here, because a cell without a value returns
            // early from its end handler and cleans up nothing.
            has_value = false;
            type = std::string(at.get("t").value_or("n"));
            value.clear();
            style = come_intero(at.get("s").value_or("0")).value_or(0);
            // Without a reference the cell takes the column after the last one: if the last was C
            // (2), this one is D (3).
            std::uint64_t c = static_cast<std::uint64_t>(last_col + 1);
            if (auto r = at.get("r")) {
                auto ref = riferimento(*r);
                if (!ref) return fail(fmt::format("riferimento di cella non valido «{}»", *r));
                // The reference wins over the enclosing row when it names a later one: in row 3, a
                // cell "B5" moves the position to row 5 and the column order starts afresh. "B2"
                // there is refused, since row 2 already lies behind.
                if (row == 0 || ref->riga != row) {
                    // A cell outside a <row>, or in a row the file did not open: take its row.
                    if (ref->riga <= last_row && !(ref->riga == row && row != 0))
                        return fail(fmt::format("cella {} fuori ordine", *r));
                    row = last_row = ref->riga;
                    last_col = -1;
                }
                c = ref->col;
            }
            if (static_cast<std::int64_t>(c) <= last_col)
                return fail(fmt::format("cella fuori ordine nella riga {}", row));
            // A cell with neither a reference nor a row before it belongs to row 1.
            if (row == 0) row = last_row = 1;
            col = static_cast<std::uint32_t>(c);
            last_col = static_cast<std::int64_t>(c);
        } else if (in_c && name == "v") {
            ++in_v;
            // Set by the element and not by its text, so an empty v or is still counts as a value.
            has_value = true;
        } else if (in_c && name == "is") {
            ++in_is;
            has_value = true;
        } else if (in_is > 0 && name == "rPh") {
            ++in_rph;
        } else if (in_is > 0 && name == "t") {
            ++in_t;
        }
    };
    p.on_text = [&](std::string_view text) {
        // Two sources feed the value: the text of v, and for inline strings the t elements inside
        // is, leaving out phonetic runs. Formula text in f matches neither and is skipped.
        if (!(in_v > 0 || (in_is > 0 && in_t > 0 && in_rph == 0))) return;
        if (!raccolta.tiene(value.size() + text.size())) return fail(raccolta.perche());
        value.append(text);
    };
    p.on_end = [&](std::string_view name, std::string_view) {
        if (name == "sheetData") {
            in_sheetdata = false;
        } else if (name == "v") {
            if (in_v > 0) --in_v;
        } else if (name == "is") {
            if (in_is > 0) --in_is;
        } else if (name == "t") {
            if (in_t > 0) --in_t;
        } else if (name == "rPh") {
            if (in_rph > 0) --in_rph;
        } else if (name == "c" && in_c) {
            in_c = false;
            if (!has_value) return;  // a style only
            Cella cell = Vuota{};
            if (type == "s") {
                // The value is an index into the shared strings: with 3 strings, 0 to 2 are valid.
                // An empty or malformed index fails the sheet just like one past the end.
                auto i = come_intero(value);
                if (!i || *i >= sst.size())
                    return fail(fmt::format("stringa condivisa inesistente «{}»", value));
                cell = Testo{sst[*i]};
            } else if (type == "str" || type == "inlineStr") {
                cell = Testo{value};
            } else if (type == "b") {
                cell = Booleano{value == "1" || value == "true"};
            } else if (type == "e") {
                cell = ErroreCella{};
            } else if (type == "d") {
                cell = DataIso{value};
            } else {
                auto v = come_numero(value);
                if (!v) {
                    // A numeric cell whose content isn't a number keeps its text instead of
                    // failing the sheet, for example "1e999", which no double can hold.
                    cell = value.empty() ? Cella(Vuota{}) : Cella(Testo{value});
                } else {
                    // A style index beyond the table means no date format, so the number is kept
                    // as it stands. This also covers a workbook without a styles part.
                    const NumFmt f = style < st.xf.size() ? st.xf[style] : NumFmt::nessuno;
                    if (f == NumFmt::nessuno)
                        cell = Decimale{*v};
                    else
                        cell = DataOra{*v, d1904, f == NumFmt::durata};
                }
            }
            if (!raccolta.cella(row, col, cella(cell))) fail(raccolta.perche());
        }
    };
    auto r = a.leggi(part, [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    if (!r) return std::unexpected(r.error());
    // Tested before the parser's own state, because fail() stops the parser without making ok()
    // false.
    if (!error.empty()) return std::unexpected(error);
    if (!p.ok()) return std::unexpected(p.error());
    return {};
}

// Reads in the order the data depends on: relationships, then the sheet list with the date system,
// then styles and shared strings, and last the sheets themselves. The result keeps the order of
// the sheets in the workbook part.
Result<std::vector<Foglio>> leggi_xlsx(Archivio& a, const std::string& workbook) {
    const std::string dir = cartella(workbook);
    auto rels = relazioni_di(a, rels_di(workbook), dir);
    if (!rels) return std::unexpected(formato(rels.error()));
    std::string sst_part, styles_part;
    for (const auto& [id, r] : *rels) {
        // Should several relationships have the same type, the last one visited is used.
        if (tipo_finisce(r, "/sharedStrings")) sst_part = r.target;
        if (tipo_finisce(r, "/styles")) styles_part = r.target;
    }

    bool d1904 = false;
    bool troppi = false, oltre = false;
    std::vector<FoglioXlsx> sheets;
    Budget& budget = a.budget();
    xml::Parser p(budget);
    p.on_start = [&](std::string_view name, const xml::Attrs& at) {
        if (name == "workbookPr") {
            const auto v = at.get("date1904").value_or("");
            d1904 = v == "1" || v == "true";
        } else if (name == "sheet") {
            FoglioXlsx s{std::string(at.get("name").value_or("")), {}};
            // The sheet's id attribute is the one in the relationships namespace. An id that is
            // unknown or leads to something other than a worksheet leaves the part empty.
            if (auto id = at.get_ns("id", "relationships")) {
                auto it = rels->find(std::string(*id));
                if (it != rels->end() && tipo_finisce(it->second, "/worksheet"))
                    s.part = it->second.target;
            }
            // Tested before adding, so exactly MAX_FOGLI sheets are accepted and the next one
            // stops the parse.
            if (sheets.size() == MAX_FOGLI) {
                troppi = true;
                return p.stop();
            }
            // A name and a part of up to a megabyte each, a thousand times.
            if (!budget.tieni(s.nome.size() + s.part.size() + COSTO_VOCE)) {
                oltre = true;
                return p.stop();
            }
            sheets.push_back(std::move(s));
        }
    };
    auto r =
        a.leggi(workbook, [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    if (!r) return std::unexpected(formato(r.error()));
    if (troppi) return std::unexpected(troppo_fogli());
    if (oltre) return std::unexpected(formato(budget.perche()));
    if (!p.ok())
        return std::unexpected(formato(fmt::format("parte «{}»: {}", workbook, p.error())));

    Stili st;
    // A workbook may lack this part, and then no cell is taken as a date or duration. In the same
    // way a missing string table leaves `sst` empty, which becomes an error as soon as a cell
    // refers to it.
    if (!styles_part.empty() && a.ha(styles_part)) {
        auto s = stili(a, styles_part);
        if (!s) return std::unexpected(formato(s.error()));
        st = std::move(*s);
    }
    std::vector<std::string> sst;
    if (!sst_part.empty() && a.ha(sst_part)) {
        auto s = stringhe(a, sst_part);
        if (!s) return std::unexpected(formato(s.error()));
        sst = std::move(*s);
        std::uint64_t kept = 0;
        for (const auto& x : sst) kept += x.size() + sizeof(std::string);
        if (!a.budget().spend(kept)) return std::unexpected(formato(a.budget().perche()));
    }

    std::vector<Foglio> out;
    for (const auto& s : sheets) {
        Raccolta raccolta(a.budget(), false);
        // A sheet without a worksheet part still gets an entry with its name and no cells, so the
        // sheets after it keep their positions.
        if (!s.part.empty()) {
            auto read = foglio_xlsx(a, s.part, sst, st, d1904, raccolta);
            if (!read) return std::unexpected(illeggibile(s.nome, read.error()));
        }
        auto righe = raccolta.fine();
        if (!righe) return std::unexpected(righe.error());
        out.push_back(Foglio{s.nome, std::move(*righe)});
    }
    return out;
}

// ---- ods ----------------------------------------------------------------------------------------

std::uint64_t ripetizioni(const xml::Attrs& at, std::string_view name) {
    auto v = at.get_ns(name, "table");
    if (!v) return 1;
    auto n = come_intero(*v);
    if (!n || *n == 0) return 1;
    return std::min<std::uint64_t>(*n, 1ull << 32);
}

// Reads all sheets in a single pass over content.xml. A table start opens a Raccolta, rows and
// cells fill it, and the table end turns it into a Foglio. Positions aren't written in the file:
// they follow from counting rows and cells with their repetitions.
Result<std::vector<Foglio>> leggi_ods(Archivio& a) {
    std::vector<Foglio> out;
    std::optional<Raccolta> raccolta;
    std::string sheet_name;
    int depth_table = 0;
    std::uint64_t row = 0;  // number of the current row
    std::uint64_t row_repeat = 1;
    std::uint64_t col = 0;  // next column
    // The cell being read.
    bool in_cell = false;
    bool covered = false;  // a cell hidden by a merge: its content is not read
    std::uint64_t cell_repeat = 1;
    std::optional<Cella> typed;  // from office:value-type
    std::string text;
    int in_p = 0;
    int in_annotation = 0;
    bool first_p = true;
    std::string error;
    // Holds errors that are already complete, such as too many sheets. Those in `error` are plain
    // messages that still need the sheet's name around them.
    std::optional<Errore> sheet_error;

    xml::Parser p(a.budget());
    const auto fail = [&](std::string msg) {
        if (error.empty()) error = std::move(msg);
        p.stop();
    };
    p.on_start = [&](std::string_view name, const xml::Attrs& at) {
        // The namespaces are recognised by a part of their URI, not by the prefix, which each
        // document may choose freely.
        const bool table_ns = at.ns_of_element().find("table") != std::string_view::npos;
        const bool text_ns = at.ns_of_element().find(":text:") != std::string_view::npos;
        if (table_ns && name == "table") {
            if (depth_table++ > 0) return;  // a table inside a cell (ignored)
            if (out.size() == MAX_FOGLI) {
                if (!sheet_error) sheet_error = troppo_fogli();
                return p.stop();
            }
            sheet_name = std::string(at.get_ns("name", "table").value_or(""));
            if (!a.budget().tieni(sheet_name.size() + COSTO_VOCE)) {
                if (!sheet_error) sheet_error = formato(a.budget().perche());
                return p.stop();
            }
            raccolta.emplace(a.budget(), false);
            row = 0;
            return;
        }
        // Outside a table there is nothing to read, and at a greater depth the elements belong to
        // a table nested in a cell, which must not move the row and column of the outer one.
        if (depth_table != 1) return;
        if (table_ns && name == "table-row") {
            row_repeat = ripetizioni(at, "number-rows-repeated");
            ++row;
            col = 0;
            raccolta->riga(row);
        } else if (table_ns && (name == "table-cell" || name == "covered-table-cell")) {
            in_cell = true;
            cell_repeat = ripetizioni(at, "number-columns-repeated");
            typed.reset();
            text.clear();
            first_p = true;
            covered = name == "covered-table-cell";
            if (covered) return;  // merged: the value stays top-left
            const auto type = at.get_ns("value-type", "office").value_or("");
            const auto value = at.get_ns("value", "office");
            const bool errore = at.get_ns("value-type", "calcext").value_or("") == "error";
            if (errore) {
                // A formula's error: the paragraph shows its code (#DIV/0!), the cell holds none.
                typed = ErroreCella{};
            } else if (type == "float" || type == "percentage" || type == "currency") {
                // The number comes from the attribute; the paragraph holds the formatted display
                // text, such as "12,50 €" for 12.5. A missing or malformed number gives an empty
                // cell.
                auto v = come_numero(value.value_or(""));
                typed = v ? Cella(Decimale{*v}) : Cella(Vuota{});
            } else if (type == "date") {
                typed = DataIso{std::string(at.get_ns("date-value", "office").value_or(""))};
            } else if (type == "time") {
                typed = DurataIso{std::string(at.get_ns("time-value", "office").value_or(""))};
            } else if (type == "boolean") {
                const auto b = at.get_ns("boolean-value", "office").value_or("");
                typed = Booleano{b == "true" || b == "1"};
            } else if (type == "string" || type.empty()) {
                typed.reset();  // the paragraphs' text
            }
            // XML text can't contain a NUL character, so this first byte can't be confused with
            // content. The end handler removes it, and it makes a typed cell count as used even
            // when it has no paragraph.
            if (!type.empty() || errore) text.push_back('\0');  // marks a cell with a value type
        } else if (in_cell && name == "annotation") {
            ++in_annotation;
        } else if (in_cell && in_annotation == 0 && text_ns && name == "p") {
            // Paragraphs are joined by a line break, with none before the first: "a" and "b" give
            // "a\nb".
            if (!first_p) text += '\n';
            first_p = false;
            ++in_p;
        } else if (in_p > 0 && in_annotation == 0 && text_ns) {
            if (name == "s") {
                auto c = come_intero(at.get_ns("c", "text").value_or("1")).value_or(1);
                // ODF writes runs of spaces as an element with a count. The limit of 1024 keeps a
                // tiny element from asking for a huge string.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c, 1024));
                if (!raccolta->tiene(text.size() + n)) return fail(raccolta->perche());
                text.append(n, ' ');
            } else if (name == "tab") {
                text += '\t';
            } else if (name == "line-break") {
                text += '\n';
            }
        }
    };
    p.on_text = [&](std::string_view t) {
        // Text inside an annotation is a comment attached to the cell, not its value, so it is
        // left out even though it sits in paragraphs too.
        if (!raccolta || in_p == 0 || in_annotation != 0) return;
        if (!raccolta->tiene(text.size() + t.size())) return fail(raccolta->perche());
        text.append(t);
    };
    p.on_end = [&](std::string_view name, std::string_view ns) {
        // As at the start: a table, row or cell of another namespace is none of ours.
        const bool table_ns = ns.find("table") != std::string_view::npos;
        const bool text_ns = ns.find(":text:") != std::string_view::npos;
        if (table_ns && name == "table") {
            // Just the end of the outermost table closes the sheet; the count mirrors the one made
            // at the start.
            if (--depth_table > 0) return;
            auto righe = raccolta->fine();
            if (!righe) {
                if (!sheet_error) sheet_error = righe.error();
                p.stop();
                return;
            }
            out.push_back(Foglio{sheet_name, std::move(*righe)});
            // From here until the next table no sheet is open. The checks after the read use this
            // to decide whether an error names a sheet.
            raccolta.reset();
            return;
        }
        if (depth_table != 1) return;
        if (name == "annotation") {
            if (in_annotation > 0) --in_annotation;
        } else if (text_ns && name == "p") {
            if (in_p > 0) --in_p;
        } else if (table_ns && (name == "table-cell" || name == "covered-table-cell")) {
            if (!in_cell) return;
            in_cell = false;
            const bool has_type = !text.empty() && text[0] == '\0';
            if (has_type) text.erase(0, 1);
            // A cell with neither a value type nor a paragraph is filler, often with a huge repeat
            // count, and isn't stored. A covered cell isn't stored either.
            const bool used = !covered && (has_type || !first_p);
            if (used) {
                const std::string value = typed ? cella(*typed) : cella(Testo{text});
                // The column was counted in 64 bits, so it is tested before being narrowed;
                // otherwise it would wrap around to a low column.
                if (col > UINT32_MAX) return fail("troppe colonne");
                if (!raccolta->celle(row, static_cast<std::uint32_t>(col), cell_repeat, value))
                    return fail(raccolta->perche());
            }
            // Unused and covered cells advance the column as well. After a filler repeated 5 times
            // from column 0, the next cell is in column 5.
            col += cell_repeat;
        } else if (table_ns && name == "table-row") {
            if (row_repeat > 1) {
                // The row itself is already stored, so one repetition fewer is asked for. With row
                // 5 repeated 3 times, 2 copies are added, `row` becomes 7 and the next row starts
                // at 8.
                if (!raccolta->ripeti_riga(row_repeat - 1)) return fail(raccolta->perche());
                row += row_repeat - 1;
            }
        }
    };
    auto r = a.leggi("content.xml",
                     [&](std::string_view chunk, bool last) { return p.feed(chunk, last); });
    if (!r) {
        if (raccolta) return std::unexpected(illeggibile(sheet_name, r.error()));
        return std::unexpected(formato(r.error()));
    }
    if (sheet_error) return std::unexpected(*sheet_error);
    if (!error.empty()) return std::unexpected(illeggibile(sheet_name, error));
    if (!p.ok()) {
        if (raccolta) return std::unexpected(illeggibile(sheet_name, p.error()));
        return std::unexpected(formato(fmt::format("parte «content.xml»: {}", p.error())));
    }
    return out;
}

}  // namespace

// Decides the format from the archive's content, not from a file name. The mimetype entry settles
// OpenDocument files; otherwise the root relationships lead to the workbook part, whose first
// bytes separate XML from binary.
Result<std::vector<Foglio>> leggi_zip(Bytes dati, Budget& budget) {
    auto opened = Archivio::apri(dati, budget);
    if (!opened) return std::unexpected(formato(opened.error()));
    Archivio& a = *opened;

    if (a.ha("mimetype")) {
        auto m = a.inizio("mimetype", 64);
        // The prefix test also accepts longer types that begin the same way, such as spreadsheet
        // templates. It must come before the shorter test below, which matches spreadsheets too.
        // An unreadable or different mimetype isn't an error: the search goes on with the root
        // relationships.
        if (m && m->starts_with("application/vnd.oasis.opendocument.spreadsheet"))
            return leggi_ods(a);
        if (m && m->starts_with("application/vnd.oasis.opendocument"))
            return std::unexpected(
                formato("documento OpenDocument che non e' un foglio di calcolo"));
    }
    if (a.ha("EncryptionInfo") || a.ha("EncryptedPackage"))
        return std::unexpected(formato("il file e' protetto da password"));
    if (!a.ha("_rels/.rels"))
        return std::unexpected(formato("archivio zip senza _rels/.rels ne' mimetype"));
    auto root = relazioni_di(a, "_rels/.rels", "");
    if (!root) return std::unexpected(formato(root.error()));
    std::string workbook;
    for (const auto& [id, r] : *root)
        if (tipo_finisce(r, "/officeDocument")) workbook = r.target;
    if (workbook.empty() || !a.ha(workbook))
        return std::unexpected(formato("cartella di lavoro non trovata"));

    // XML or binary: the first bytes tell.
    auto peek = a.inizio(workbook, 16);
    if (!peek) return std::unexpected(formato(peek.error()));
    const std::string head = std::move(*peek);
    std::string_view h = head;
    // A UTF-8 byte order mark and white space may precede the first "<" of an XML part. What
    // doesn't start with "<" within the 16 bytes read is passed to the binary reader.
    if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
    while (!h.empty() &&
           (h.front() == ' ' || h.front() == '\r' || h.front() == '\n' || h.front() == '\t'))
        h.remove_prefix(1);
    if (h.starts_with("<")) return leggi_xlsx(a, workbook);
    return leggi_xlsb(a, workbook);
}

}  // namespace tabelle
