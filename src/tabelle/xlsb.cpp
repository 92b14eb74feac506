// Binary workbooks (xlsb): BIFF12 records in the parts of an OOXML package. Each part is read in
// chunks and cut into records as they arrive; a record is held only while it is handled.

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tabelle/formati.hpp"
#include "tabelle/xlsb_record.hpp"

namespace tabelle {

namespace {

namespace rt = xlsb::tipo;

// Runs `each(type, payload)` on every record of a part; `each` answers false to stop, or sets
// an error through its own means. Truncated records are an error. The bytes of a record not yet
// whole are held (a record may declare up to 256 MiB): counted against the held cap until the
// part is read.
std::expected<void, std::string> record_di(
    Contenitore& c, const std::string& part,
    const std::function<bool(std::uint32_t, std::string_view)>& each) {
    xlsb::Divisore div;
    bool stop = false;
    std::string error;
    Budget& budget = c.budget();
    // Total taken from the budget for this part so far. It only grows during the read, and the
    // guard below gives it all back on every way out, errors included.
    std::uint64_t preso = 0;
    struct Rendi {
        Budget& b;
        std::uint64_t& n;
        ~Rendi() { b.rendi(n); }
    } rendi{budget, preso};
    auto r = c.leggi(part, [&](std::string_view chunk, bool last) {
        // The buffer may keep twice what it holds while it grows.
        const std::uint64_t serve = 2 * (div.in_attesa() + chunk.size());
        // Only the growth is taken. With nothing waiting, a 100-byte chunk takes 200; if 150 bytes
        // then wait and 100 more arrive, 500 are needed and 300 more are taken.
        if (serve > preso) {
            if (!budget.prendi(serve - preso)) {
                error = budget.perche();
                return false;
            }
            preso = serve;
        }
        // Drops the bytes already consumed and may move the buffer, so payload views from earlier
        // chunks die here.
        div.aggiungi(chunk);
        for (;;) {
            // Two layers of result: the outer one fails on a malformed type or length, the inner
            // one is empty when the record needs bytes from a later chunk.
            auto rec = div.prossimo();
            if (!rec) {
                error = rec.error();
                return false;
            }
            if (!*rec) break;
            // The payload is a view into the splitter's buffer, so a handler must copy whatever it
            // keeps beyond its own call.
            if (!each((*rec)->tipo, (*rec)->dati)) {
                stop = true;
                return false;
            }
        }
        if (last && !div.vuoto()) error = "record troncato alla fine della parte";
        return true;
    });
    if (!r) return std::unexpected(r.error());
    if (!error.empty()) return std::unexpected(fmt::format("parte «{}»: {}", part, error));
    (void)stop;
    // A stop asked for by `each` leaves no message here, so callers must also check the variables
    // their handler sets.
    return {};
}

// A sheet as the workbook lists it. An empty `part` means its relationship was not found or is not
// a worksheet; the sheet still appears in the result.
struct FoglioXlsb {
    std::string nome;
    std::string part;
};

}  // namespace

Result<std::vector<Foglio>> leggi_xlsb(Contenitore& c, const std::string& workbook) {
    const std::string dir = cartella(workbook);
    auto rels = c.relazioni(rels_di(workbook), dir);
    if (!rels) return std::unexpected(formato(rels.error()));
    std::string sst_part, styles_part;
    // Types are matched by their ending because the transitional and strict forms of OOXML use
    // different URI prefixes.
    for (const auto& [id, r] : *rels) {
        if (r.tipo.ends_with("/sharedStrings")) sst_part = r.target;
        if (r.tipo.ends_with("/styles")) styles_part = r.target;
    }

    bool d1904 = false;
    std::vector<FoglioXlsb> sheets;
    // Kept apart from `bad` because too many sheets is reported through its own error, not as a
    // format error.
    bool troppi = false;
    std::string bad;
    auto wb = record_di(c, workbook, [&](std::uint32_t type, std::string_view d) {
        xlsb::Lettura in(d);
        if (type == rt::WB_PROP) {
            auto flags = in.u32();
            if (flags) d1904 = (*flags & 1) != 0;
        } else if (type == rt::BUNDLE_SH) {
            // Skipping stops at the end of a short payload, so a truncated record shows up as a
            // failed string read below.
            in.salta(8);
            auto rel = in.stringa_nullabile();
            auto name = in.stringa();
            if (!rel || !name) {
                bad = "foglio descritto male nella cartella di lavoro";
                return false;
            }
            FoglioXlsb s{*name, {}};
            auto it = rels->find(*rel);
            if (it != rels->end() && it->second.tipo.ends_with("/worksheet"))
                s.part = it->second.target;
            // Tested before the push: exactly MAX_FOGLI sheets are accepted and the next one stops
            // the read.
            if (sheets.size() == MAX_FOGLI) {
                troppi = true;
                return false;
            }
            if (!c.budget().tieni(s.nome.size() + s.part.size() + COSTO_VOCE)) {
                bad = c.budget().perche();
                return false;
            }
            sheets.push_back(std::move(s));
        }
        return true;
    });
    if (troppi) return std::unexpected(troppo_fogli());
    if (!wb) return std::unexpected(formato(wb.error()));
    if (!bad.empty()) return std::unexpected(formato(bad));

    // Indexed by the style number that cells carry, so each XF record of the cell list must add
    // exactly one entry, in file order.
    std::vector<NumFmt> xf;
    if (!styles_part.empty() && c.ha(styles_part)) {
        std::map<std::uint64_t, NumFmt> custom;
        // XF records also occur in the list of named styles, which cells do not index. Counting
        // those would shift every later entry.
        int in_cellxfs = 0;
        auto st = record_di(c, styles_part, [&](std::uint32_t type, std::string_view d) {
            xlsb::Lettura in(d);
            if (type == rt::FMT) {
                auto id = in.u16();
                auto code = in.stringa();
                // An unreadable custom format is passed over, not fatal; its id then resolves as a
                // predefined one.
                if (!id || !code) return true;
                auto it = custom.find(*id);
                // A repeated id is charged once, and its last definition replaces the earlier one.
                if (it == custom.end()) {
                    if (!c.budget().tieni(COSTO_VOCE)) {
                        bad = c.budget().perche();
                        return false;
                    }
                    it = custom.emplace(*id, NumFmt::nessuno).first;
                }
                it->second = formato_numero(*code);
            } else if (type == rt::BEGIN_CELL_XFS) {
                ++in_cellxfs;
            } else if (type == rt::END_CELL_XFS) {
                --in_cellxfs;
            } else if (type == rt::XF && in_cellxfs > 0) {
                in.salta(2);
                // A payload too short to hold the id counts as format 0, which still adds an entry
                // and keeps later positions right.
                const std::uint64_t id = in.u16().value_or(0);
                auto it = custom.find(id);
                if (!c.budget().tieni(COSTO_STILE)) {
                    bad = c.budget().perche();
                    return false;
                }
                // Resolved now, with custom formats ahead of predefined ones; a custom format read
                // after this record would not affect it.
                xf.push_back(it != custom.end() ? it->second : formato_predefinito(id));
            }
            return true;
        });
        if (!st) return std::unexpected(formato(st.error()));
        if (!bad.empty()) return std::unexpected(formato(bad));
    }

    std::vector<std::string> sst;
    if (!sst_part.empty() && c.ha(sst_part)) {
        // Text bytes plus string objects, charged once through `spend` after the read, besides the
        // `tieni` call made for each string.
        std::uint64_t kept = 0;
        auto ss = record_di(c, sst_part, [&](std::uint32_t type, std::string_view d) {
            if (type != rt::SST_ITEM) return true;
            xlsb::Lettura in(d);
            in.salta(1);  // flags: rich runs and phonetic data follow the text
            auto s = in.stringa();
            if (!s) {
                bad = "stringa condivisa troncata";
                return false;
            }
            // The size must be read before the string is moved into the table below.
            kept += s->size() + sizeof(std::string);
            if (!c.budget().tieni(s->size() + COSTO_CELLA)) {
                bad = c.budget().perche();
                return false;
            }
            sst.push_back(std::move(*s));
            return true;
        });
        if (!ss) return std::unexpected(formato(ss.error()));
        if (!bad.empty()) return std::unexpected(formato(bad));
        if (!c.budget().spend(kept)) return std::unexpected(formato(c.budget().perche()));
    }

    std::vector<Foglio> out;
    for (const auto& s : sheets) {
        Raccolta raccolta(c.budget(), false);
        if (!s.part.empty()) {
            std::string error;
            std::uint64_t row = 0;
            bool have_row = false;
            // Signed and starting at -1 so that column 0 passes the order check; it is reset at
            // each row.
            std::int64_t last_col = -1;
            auto read = record_di(c, s.part, [&](std::uint32_t type, std::string_view d) {
                const auto fail = [&](std::string msg) {
                    error = std::move(msg);
                    return false;
                };
                xlsb::Lettura in(d);
                if (type == rt::ROW_HDR) {
                    auto rw = in.u32();
                    if (!rw) return fail("riga descritta male");
                    // Rows are stored from 0 and handled from 1. Widening first keeps 0xFFFFFFFF
                    // from wrapping round to row 0.
                    const std::uint64_t n = std::uint64_t{*rw} + 1;
                    if (have_row && n <= row) return fail(fmt::format("riga {} fuori ordine", n));
                    row = n;
                    have_row = true;
                    last_col = -1;
                    return true;
                }
                if (!xlsb::e_cella(type)) return true;
                if (!have_row) return fail("cella fuori da una riga");
                // Every cell record opens with column and style, and the value follows. Blank
                // cells are read this far too, so they take part in the order check.
                auto col = in.u32();
                auto style = in.u32();
                if (!col || !style) return fail("cella descritta male");
                // Columns must strictly rise within a row, so a second cell in the same column is
                // refused as well.
                if (static_cast<std::int64_t>(*col) <= last_col)
                    return fail(fmt::format("cella fuori ordine nella riga {}", row));
                last_col = *col;
                // The style index is the low 24 bits: 0x01000005 gives 5.
                const std::uint32_t ixf = *style & 0xFFFFFF;
                // An index beyond the table, or a workbook without styles, leaves the number
                // plain.
                const NumFmt f = ixf < xf.size() ? xf[ixf] : NumFmt::nessuno;
                // Only numeric cells go through here; the format alone decides between a plain
                // number and a date, time or duration.
                const auto number = [&](double v) -> Cella {
                    if (f == NumFmt::nessuno) return Decimale{v};
                    return DataOra{v, d1904, f == NumFmt::durata};
                };
                Cella cell = Vuota{};
                switch (type) {
                    case rt::CELL_BLANK:
                        return true;  // a style only
                    case rt::CELL_RK: {
                        auto rk = in.u32();
                        if (!rk) return fail("numero troncato");
                        // For example 4939 has both low bits set: shifted right by two it is 1234,
                        // then divided by 100 it gives 12.34.
                        cell = number(xlsb::rk(*rk));
                        break;
                    }
                    case rt::CELL_REAL:
                    // Formula records hold the last computed result before the formula itself, so
                    // they are read like constants and the rest is left alone.
                    case rt::FMLA_NUM: {
                        auto v = in.f64();
                        if (!v) return fail("numero troncato");
                        cell = number(*v);
                        break;
                    }
                    case rt::CELL_BOOL:
                    case rt::FMLA_BOOL: {
                        auto b = in.u8();
                        if (!b) return fail("valore troncato");
                        cell = Booleano{*b != 0};
                        break;
                    }
                    case rt::CELL_ERROR:
                    case rt::FMLA_ERROR:
                        // The error code is not read: all error cells give the same value.
                        cell = ErroreCella{};
                        break;
                    case rt::CELL_ST:
                    case rt::FMLA_STRING: {
                        auto t = in.stringa();
                        if (!t) return fail("testo troncato");
                        cell = Testo{std::move(*t)};
                        break;
                    }
                    case rt::CELL_RSTRING: {
                        // One byte precedes the text, as in the shared strings; whatever follows
                        // the text is ignored.
                        in.salta(1);
                        auto t = in.stringa();
                        if (!t) return fail("testo troncato");
                        cell = Testo{std::move(*t)};
                        break;
                    }
                    case rt::CELL_ISST: {
                        auto i = in.u32();
                        // Without a shared string table every index is out of range and the sheet
                        // fails.
                        if (!i || *i >= sst.size())
                            return fail(
                                fmt::format("stringa condivisa inesistente «{}»", i.value_or(0)));
                        // Copied, not moved, since several cells and sheets may point to the same
                        // entry.
                        cell = Testo{sst[*i]};
                        break;
                    }
                    default:
                        return true;
                }
                if (!raccolta.cella(row, *col, cella(cell))) return fail(raccolta.perche());
                return true;
            });
            // Failures of the part itself come first, then those raised by the cell handler; both
            // are reported with the sheet's name.
            if (!read) return std::unexpected(illeggibile(s.nome, read.error()));
            if (!error.empty()) return std::unexpected(illeggibile(s.nome, error));
        }
        // Also reached for a sheet without a part, which ends with no cells collected and keeps
        // its place in the order.
        auto righe = raccolta.fine();
        if (!righe) return std::unexpected(righe.error());
        out.push_back(Foglio{s.nome, std::move(*righe)});
    }
    return out;
}

}  // namespace tabelle
