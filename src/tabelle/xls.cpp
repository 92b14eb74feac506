// Compound-file workbooks (xls): our own reader of the compound file (sectors, FAT, mini stream,
// directory) and of the BIFF8 records of its Workbook stream. Encrypted files and files older
// than BIFF8 are refused by name. Cells are kept by coordinates (the later record winning) and
// handed to the row gatherer in order.

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tabelle/formati.hpp"
#include "tabelle/xlsb_record.hpp"

namespace tabelle {

namespace {

constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t MAXREGSECT = 0xFFFFFFFA;

std::uint16_t le16(Bytes b, std::size_t p) {
    return static_cast<std::uint16_t>(b[p] | b[p + 1] << 8);
}
std::uint32_t le32(Bytes b, std::size_t p) {
    return static_cast<std::uint32_t>(b[p]) | static_cast<std::uint32_t>(b[p + 1]) << 8 |
           static_cast<std::uint32_t>(b[p + 2]) << 16 | static_cast<std::uint32_t>(b[p + 3]) << 24;
}

// ---- Compound file ----------------------------------------------------------------------------

class Cfb {
  public:
    static std::expected<Cfb, std::string> apri(Bytes d) {
        if (d.size() < 512) return std::unexpected(std::string("file composto troncato"));
        Cfb c;
        c.d_ = d;
        const auto shift = le16(d, 0x1E);
        if (le16(d, 0x1C) != 0xFFFE || (shift != 9 && shift != 12) || le16(d, 0x20) != 6)
            return std::unexpected(std::string("intestazione del file composto non valida"));
        c.sector_ = std::size_t{1} << shift;
        c.cutoff_ = le32(d, 0x38);
        const std::size_t sectors = d.size() / c.sector_ + 1;
        // The FAT sectors: 109 in the header, the rest in the DIFAT chain.
        std::vector<std::uint32_t> fat_sectors;
        const std::uint32_t nfat = le32(d, 0x2C);
        if (nfat > sectors)
            return std::unexpected(std::string("tabella di allocazione non valida"));
        for (int i = 0; i < 109 && fat_sectors.size() < nfat; ++i)
            fat_sectors.push_back(le32(d, 0x4C + 4 * i));
        std::uint32_t difat = le32(d, 0x44);
        for (std::size_t steps = 0; fat_sectors.size() < nfat && difat <= MAXREGSECT; ++steps) {
            if (steps > sectors) return std::unexpected(std::string("catena DIFAT circolare"));
            auto s = c.settore(difat);
            if (!s) return std::unexpected(std::string("settore DIFAT fuori dal file"));
            const std::size_t per = c.sector_ / 4 - 1;
            for (std::size_t i = 0; i < per && fat_sectors.size() < nfat; ++i)
                fat_sectors.push_back(le32(*s, 4 * i));
            difat = le32(*s, c.sector_ - 4);
        }
        for (auto fs : fat_sectors) {
            auto s = c.settore(fs);
            if (!s) return std::unexpected(std::string("settore FAT fuori dal file"));
            for (std::size_t i = 0; i < c.sector_ / 4; ++i) c.fat_.push_back(le32(*s, 4 * i));
        }
        auto dir = c.catena(le32(d, 0x30), c.fat_, false, SIZE_MAX);
        if (!dir) return std::unexpected(dir.error());
        c.dir_ = std::move(*dir);
        if (c.dir_.size() < 128) return std::unexpected(std::string("directory vuota"));
        // The mini stream lives in the root entry's chain; the mini FAT has its own chain.
        auto minifat = c.catena(le32(d, 0x3C), c.fat_, false, SIZE_MAX);
        if (minifat) {
            for (std::size_t i = 0; i + 4 <= minifat->size(); i += 4)
                c.minifat_.push_back(le32(as_bytes(*minifat), i));
        }
        auto mini = c.catena(le32(as_bytes(c.dir_), 0x74), c.fat_, false, SIZE_MAX);
        if (mini) c.ministream_ = std::move(*mini);
        return c;
    }

    // The stream of a top-level entry called `name` (ASCII, case-insensitive), or none.
    std::optional<std::expected<std::string, std::string>> stream(std::string_view name) const {
        const Bytes dir = as_bytes(dir_);
        for (std::size_t e = 0; e + 128 <= dir.size(); e += 128) {
            const auto len = le16(dir, e + 0x40);
            if (len < 2 || len > 64 || dir[e + 0x42] != 2) continue;
            std::string n;
            for (std::size_t i = 0; i + 2 < len; i += 2) {
                const auto ch = le16(dir, e + i);
                n += ch < 0x80 ? static_cast<char>(ch) : '?';
            }
            if (n.size() != name.size() ||
                !std::equal(n.begin(), n.end(), name.begin(),
                            [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
                continue;
            const std::uint32_t start = le32(dir, e + 0x74);
            std::uint64_t size = le32(dir, e + 0x78);
            if (sector_ == 4096) size |= std::uint64_t{le32(dir, e + 0x7C)} << 32;
            if (size > d_.size() * 2 + 4096)
                return std::expected<std::string, std::string>(
                    std::unexpected(std::string("flusso piu' lungo del file")));
            const bool small = size < cutoff_;
            auto s = catena(start, small ? minifat_ : fat_, small, static_cast<std::size_t>(size));
            if (!s) return std::expected<std::string, std::string>(std::unexpected(s.error()));
            if (s->size() < size)
                return std::expected<std::string, std::string>(
                    std::unexpected(std::string("flusso troncato")));
            s->resize(static_cast<std::size_t>(size));
            return std::expected<std::string, std::string>(std::move(*s));
        }
        return std::nullopt;
    }

  private:
    std::optional<Bytes> settore(std::uint32_t n) const {
        const std::size_t off = (std::size_t{n} + 1) * sector_;
        // Whole sectors only: every reader of a sector reads all of it.
        if (n > MAXREGSECT || off > d_.size() || d_.size() - off < sector_) return std::nullopt;
        return d_.subspan(off, sector_);
    }

    // The bytes of a chain of sectors (or of mini sectors within the mini stream), at most `limit`.
    std::expected<std::string, std::string> catena(std::uint32_t start,
                                                   const std::vector<std::uint32_t>& table,
                                                   bool mini, std::size_t limit) const {
        std::string out;
        const std::size_t unit = mini ? 64 : sector_;
        // A chain that visits more sectors than the file (or the mini stream) holds goes round
        // in a loop: it is refused before it has copied more than the file's own size.
        const std::size_t unita = mini ? ministream_.size() / 64 : d_.size() / sector_;
        const std::size_t massimo = std::min(table.size(), unita);
        std::uint32_t s = start;
        for (std::size_t steps = 0; s != ENDOFCHAIN && s != FREESECT; ++steps) {
            if (steps >= massimo + 1 || s >= table.size())
                return std::unexpected(std::string(steps > massimo
                                                       ? "catena di settori circolare"
                                                       : "settore fuori dalla tabella"));
            if (mini) {
                const std::size_t off = std::size_t{s} * 64;
                if (off + 64 > ministream_.size())
                    return std::unexpected(std::string("mini settore fuori dal flusso"));
                out.append(ministream_, off, 64);
            } else {
                auto b = settore(s);
                if (!b) return std::unexpected(std::string("settore fuori dal file"));
                out.append(reinterpret_cast<const char*>(b->data()), b->size());
            }
            if (out.size() >= limit) break;
            s = table[s];
        }
        (void)unit;
        return out;
    }

    Bytes d_;
    std::size_t sector_ = 512;
    std::uint32_t cutoff_ = 4096;
    std::vector<std::uint32_t> fat_, minifat_;
    std::string dir_, ministream_;
};

// ---- BIFF8
// ----------------------------------------------------------------------------------------

namespace rec {
constexpr std::uint16_t FORMULA = 0x0006;
constexpr std::uint16_t EOF_ = 0x000A;
constexpr std::uint16_t DATEMODE = 0x0022;
constexpr std::uint16_t FILEPASS = 0x002F;
constexpr std::uint16_t CONTINUE = 0x003C;
constexpr std::uint16_t BOUNDSHEET = 0x0085;
constexpr std::uint16_t MULRK = 0x00BD;
constexpr std::uint16_t RSTRING = 0x00D6;
constexpr std::uint16_t XF = 0x00E0;
constexpr std::uint16_t SST = 0x00FC;
constexpr std::uint16_t LABELSST = 0x00FD;
constexpr std::uint16_t NUMBER = 0x0203;
constexpr std::uint16_t LABEL = 0x0204;
constexpr std::uint16_t BOOLERR = 0x0205;
constexpr std::uint16_t STRING = 0x0207;
constexpr std::uint16_t RK = 0x027E;
constexpr std::uint16_t FORMAT = 0x041E;
constexpr std::uint16_t BOF = 0x0809;
}  // namespace rec

struct Rec {
    std::uint16_t type;
    std::size_t pos;  // offset of the record header in the stream
    std::string_view data;
};

// The records of a stream from `pos` up to `fine` (a sheet's records end where the next
// substream begins). Each record walked is charged to the work budget, every time it is walked:
// sheets may all start at one stream. A record that runs past `fine`, or a few bytes left
// before it, is an error: the records that follow a length that lies would be read from the
// middle of others.
class Records {
  public:
    Records(std::string_view s, std::size_t pos, Budget& budget)
        : Records(s, pos, s.size(), budget) {}
    Records(std::string_view s, std::size_t pos, std::size_t fine, Budget& budget)
        : s_(s.substr(0, fine)), pos_(pos), oltre_(fine < s.size()), budget_(budget) {}
    std::optional<std::expected<Rec, std::string>> next() {
        if (pos_ >= s_.size()) return std::nullopt;
        const auto b = as_bytes(s_);
        const std::size_t len = pos_ + 4 <= s_.size() ? le16(b, pos_ + 2) : s_.size();
        if (pos_ + 4 + len > s_.size())
            return std::expected<Rec, std::string>(std::unexpected(std::string(
                oltre_ ? "record oltre l'inizio del foglio seguente" : "record troncato")));
        Rec r{le16(b, pos_), pos_, {}};
        if (!budget_.spend(4 + len))
            return std::expected<Rec, std::string>(std::unexpected(budget_.perche()));
        r.data = s_.substr(pos_ + 4, len);
        pos_ += 4 + len;
        return std::expected<Rec, std::string>(r);
    }

  private:
    std::string_view s_;
    std::size_t pos_;
    bool oltre_;  // another substream begins at the end of `s_`
    Budget& budget_;
};

std::string latin1_or_utf16(std::string_view bytes, bool wide) {
    if (wide) return xlsb::utf16le(bytes);
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reads strings that may run across CONTINUE records (SST, STRING): the first piece is the
// record's own data, each later one the data of the next CONTINUE record of the stream, taken when
// it is reached (a record may be followed by millions of them). At the start of each later piece,
// the characters carry a new flags byte.
class Pezzi {
  public:
    // `dopo`: where the record that gives `primo` ends in `stream`.
    Pezzi(std::string_view stream, std::string_view primo, std::size_t dopo)
        : s_(stream), cur_(primo), dopo_(dopo) {}
    bool fine() { return !avanza(); }
    std::optional<std::uint8_t> u8() {
        if (!avanza()) return std::nullopt;
        return static_cast<std::uint8_t>(cur_[o_++]);
    }
    std::optional<std::uint16_t> u16() {
        auto a = u8(), b = u8();
        if (!a || !b) return std::nullopt;
        return static_cast<std::uint16_t>(*a | *b << 8);
    }
    std::optional<std::uint32_t> u32() {
        auto a = u16(), b = u16();
        if (!a || !b) return std::nullopt;
        return static_cast<std::uint32_t>(*a | std::uint32_t{*b} << 16);
    }
    bool salta(std::uint64_t n) {
        while (n > 0) {
            if (!avanza()) return false;
            const auto k = std::min<std::uint64_t>(n, cur_.size() - o_);
            o_ += static_cast<std::size_t>(k);
            n -= k;
        }
        return true;
    }
    // `cch` characters, the first piece with `wide`, each later piece with its own flags byte.
    std::optional<std::string> caratteri(std::uint32_t cch, bool wide) {
        std::string out;
        while (cch > 0) {
            if (!avanza()) return std::nullopt;
            const std::size_t per = wide ? 2 : 1;
            const std::size_t avail = (cur_.size() - o_) / per;
            if (avail == 0) return std::nullopt;
            const auto take = std::min<std::size_t>(avail, cch);
            out += latin1_or_utf16(cur_.substr(o_, take * per), wide);
            o_ += take * per;
            cch -= static_cast<std::uint32_t>(take);
            if (cch > 0) {
                if (o_ < cur_.size()) return std::nullopt;  // an odd byte left
                if (!prossimo()) return std::nullopt;
                auto flags = u8();
                if (!flags) return std::nullopt;
                wide = (*flags & 1) != 0;
            }
        }
        return out;
    }

  private:
    // The next CONTINUE record's data as the current piece; false when none follows.
    bool prossimo() {
        const auto b = as_bytes(s_);
        if (dopo_ + 4 > s_.size() || le16(b, dopo_) != rec::CONTINUE) return false;
        const std::size_t len = le16(b, dopo_ + 2);
        if (dopo_ + 4 + len > s_.size()) return false;
        cur_ = s_.substr(dopo_ + 4, len);
        o_ = 0;
        dopo_ += 4 + len;
        return true;
    }
    bool avanza() {
        while (o_ >= cur_.size())
            if (!prossimo()) return false;
        return true;
    }
    std::string_view s_;
    std::string_view cur_;
    std::size_t dopo_;
    std::size_t o_ = 0;
};

// XLUnicodeRichExtendedString (SST entries, STRING records).
std::optional<std::string> stringa_ricca(Pezzi& in) {
    auto cch = in.u16();
    auto flags = in.u8();
    if (!cch || !flags) return std::nullopt;
    std::uint16_t runs = 0;
    std::uint32_t ext = 0;
    if (*flags & 0x8) {
        auto r = in.u16();
        if (!r) return std::nullopt;
        runs = *r;
    }
    if (*flags & 0x4) {
        auto e = in.u32();
        if (!e) return std::nullopt;
        ext = *e;
    }
    auto s = in.caratteri(*cch, (*flags & 1) != 0);
    if (!s) return std::nullopt;
    if (!in.salta(std::uint64_t{runs} * 4 + ext)) return std::nullopt;
    return s;
}

// XLUnicodeString inside one record: cch u16, flags, characters.
std::optional<std::string> stringa_breve(std::string_view d, std::size_t p,
                                         bool short_count = false) {
    std::size_t cch;
    if (short_count) {
        if (p + 2 > d.size()) return std::nullopt;
        cch = static_cast<std::uint8_t>(d[p]);
        p += 1;
    } else {
        if (p + 3 > d.size()) return std::nullopt;
        cch = le16(as_bytes(d), p);
        p += 2;
    }
    const bool wide = (static_cast<std::uint8_t>(d[p]) & 1) != 0;
    ++p;
    const std::size_t bytes = cch * (wide ? 2 : 1);
    if (p + bytes > d.size()) return std::nullopt;
    return latin1_or_utf16(d.substr(p, bytes), wide);
}

// Whether a cell record has the size its kind has: NUMBER 14 bytes, RK and LABELSST 10, BOOLERR
// 8, MULRK 6 and 6 for each cell (at least one), FORMULA at least 20 (its formula follows), LABEL
// and RSTRING at least the 9 of an empty text. Any other record passes.
bool misura_giusta(std::uint16_t tipo, std::size_t n) {
    switch (tipo) {
        case rec::NUMBER:
            return n == 14;
        case rec::RK:
        case rec::LABELSST:
            return n == 10;
        case rec::BOOLERR:
            return n == 8;
        case rec::MULRK:
            return n >= 12 && (n - 6) % 6 == 0;
        case rec::FORMULA:
            return n >= 20;
        case rec::LABEL:
        case rec::RSTRING:
            return n >= 9;
        default:
            return true;
    }
}

struct FoglioXls {
    std::string nome;
    std::uint32_t pos;
    bool worksheet;
};

struct Voce {
    std::uint32_t riga;
    std::uint16_t col;
    std::uint32_t ordine;  // record order in the stream
    std::string testo;
};

}  // namespace

Result<std::vector<Foglio>> leggi_xls(Bytes dati, Budget& budget) {
    auto cfb = Cfb::apri(dati);
    if (!cfb) return std::unexpected(formato(cfb.error()));
    if (cfb->stream("EncryptedPackage") || cfb->stream("EncryptionInfo"))
        return std::unexpected(formato("il file e' protetto da password"));
    auto wb = cfb->stream("Workbook");
    if (!wb) {
        if (cfb->stream("Book"))
            return std::unexpected(
                formato("file xls precedente a Excel 97 (BIFF5), non supportato"));
        return std::unexpected(formato("nessun flusso Workbook nel file composto"));
    }
    if (!*wb) return std::unexpected(formato(wb->error()));
    const std::string& s = **wb;
    // Copied out of its sectors: work, beside every walk of its records.
    if (!budget.spend(s.size())) return std::unexpected(formato(budget.perche()));

    // Workbook globals.
    bool d1904 = false;
    std::map<std::uint16_t, NumFmt> custom;
    std::vector<std::uint16_t> xf_fmt;
    std::vector<FoglioXls> sheets;
    std::vector<std::string> sst;
    {
        Records rs(s, 0, budget);
        bool first = true;
        while (auto r = rs.next()) {
            if (!*r) return std::unexpected(formato((*r).error()));
            const Rec& x = **r;
            const auto b = as_bytes(x.data);
            if (first) {
                if (x.type != rec::BOF || x.data.size() < 4)
                    return std::unexpected(formato("il flusso Workbook non inizia con BOF"));
                if (le16(b, 0) != 0x0600)
                    return std::unexpected(
                        formato("file xls precedente a Excel 97 (BIFF5), non supportato"));
                first = false;
                continue;
            }
            if (x.type == rec::EOF_) break;
            if (x.type == rec::FILEPASS)
                return std::unexpected(formato("il file e' protetto da password"));
            if (x.type == rec::DATEMODE && x.data.size() >= 2) d1904 = le16(b, 0) == 1;
            if (x.type == rec::FORMAT && x.data.size() >= 2) {
                auto code = stringa_breve(x.data, 2);
                if (code && !custom.contains(le16(b, 0)) && !budget.tieni(COSTO_VOCE))
                    return std::unexpected(formato(budget.perche()));
                if (code) custom[le16(b, 0)] = formato_numero(*code);
            }
            if (x.type == rec::XF && x.data.size() >= 4) {
                if (!budget.tieni(2 * sizeof(std::uint16_t)))
                    return std::unexpected(formato(budget.perche()));
                xf_fmt.push_back(le16(b, 2));
            }
            if (x.type == rec::BOUNDSHEET) {
                if (x.data.size() < 8)
                    return std::unexpected(formato("record di un foglio troppo corto"));
                auto name = stringa_breve(x.data, 6, true);
                if (!name) return std::unexpected(formato("nome di foglio non valido"));
                if (sheets.size() == MAX_FOGLI) return std::unexpected(troppo_fogli());
                if (!budget.tieni(name->size() + COSTO_VOCE))
                    return std::unexpected(formato(budget.perche()));
                sheets.push_back(
                    FoglioXls{*name, le32(b, 0), static_cast<std::uint8_t>(x.data[5]) == 0});
            }
            if (x.type == rec::SST && x.data.size() >= 8) {
                Pezzi in(s, x.data.substr(8), x.pos + 4 + x.data.size());
                const std::uint32_t unique = le32(b, 4);
                std::uint64_t kept = 0;
                for (std::uint32_t i = 0; i < unique && !in.fine(); ++i) {
                    auto str = stringa_ricca(in);
                    if (!str) return std::unexpected(formato("tabella delle stringhe danneggiata"));
                    kept += str->size() + sizeof(std::string);
                    if (!budget.tieni(str->size() + COSTO_CELLA))
                        return std::unexpected(formato(budget.perche()));
                    sst.push_back(std::move(*str));
                }
                if (!budget.spend(kept)) return std::unexpected(formato(budget.perche()));
            }
        }
    }
    const auto fmt_of = [&](std::uint16_t ixfe) {
        if (ixfe >= xf_fmt.size()) return NumFmt::nessuno;
        const auto id = xf_fmt[ixfe];
        auto it = custom.find(id);
        return it != custom.end() ? it->second : formato_predefinito(id);
    };

    // Each sheet's records end where the next substream begins (the nearest sheet start beyond
    // its own), or with the stream.
    std::vector<std::size_t> inizi;
    for (const auto& sh : sheets) inizi.push_back(sh.pos);
    std::ranges::sort(inizi);
    const auto fine_di = [&](std::size_t pos) {
        const auto it = std::ranges::upper_bound(inizi, pos);
        return it == inizi.end() ? s.size() : std::min(*it, s.size());
    };

    std::vector<Foglio> out;
    for (const auto& sh : sheets) {
        Raccolta raccolta(budget, false);
        std::vector<Voce> voci;
        std::string error;
        if (sh.worksheet && sh.pos >= s.size()) error = "il foglio inizia oltre la fine del flusso";
        if (sh.worksheet && error.empty()) {
            Records rs(s, sh.pos, fine_di(sh.pos), budget);
            bool chiuso = false;  // its EOF record was met
            std::uint32_t order = 0;
            bool first = true;
            bool pending_string = false;  // a FORMULA whose text follows in STRING
            std::uint16_t pending_row = 0, pending_col = 0;
            const auto keep = [&](std::uint32_t row, std::uint16_t col, const Cella& c) {
                std::string t = cella(c);
                if (!budget.spend(t.size() + sizeof(Voce)) ||
                    !budget.tieni(t.size() + sizeof(Voce))) {
                    error = budget.perche();
                    return false;
                }
                voci.push_back(Voce{row, col, order++, std::move(t)});
                return true;
            };
            const auto number = [&](std::uint16_t ixfe, double v) -> Cella {
                const NumFmt f = fmt_of(ixfe);
                if (f == NumFmt::nessuno) return Decimale{v};
                return DataOra{v, d1904, f == NumFmt::durata};
            };
            while (auto r = rs.next()) {
                if (!*r) {
                    error = (*r).error();
                    break;
                }
                const Rec& x = **r;
                const auto b = as_bytes(x.data);
                if (first) {
                    if (x.type != rec::BOF || x.data.size() < 4) {
                        error = "il foglio non inizia con BOF";
                        break;
                    }
                    first = false;
                    continue;
                }
                if (x.type == rec::EOF_) {
                    chiuso = true;
                    break;
                }
                if (!misura_giusta(x.type, x.data.size())) {
                    error = fmt::format("record di cella di {} byte (tipo {:#06x})", x.data.size(),
                                        x.type);
                    break;
                }
                const bool cell6 = x.data.size() >= 6;
                const std::uint16_t row = cell6 ? le16(b, 0) : 0, col = cell6 ? le16(b, 2) : 0,
                                    ixfe = cell6 ? le16(b, 4) : 0;
                bool ok = true;
                const auto testo = [&](std::uint32_t riga, std::uint16_t colonna,
                                       const std::optional<std::string>& t) {
                    if (t) return keep(riga, colonna, Testo{*t});
                    error = "testo di una cella danneggiato";
                    return false;
                };
                switch (x.type) {
                    case rec::LABELSST: {
                        const auto i = le32(b, 6);
                        if (i >= sst.size()) {
                            error = fmt::format("stringa condivisa inesistente «{}»", i);
                            ok = false;
                        } else {
                            ok = keep(row, col, Testo{sst[i]});
                        }
                        break;
                    }
                    case rec::NUMBER: {
                        double v;
                        std::memcpy(&v, x.data.data() + 6, 8);
                        ok = keep(row, col, number(ixfe, v));
                        break;
                    }
                    case rec::RK:
                        ok = keep(row, col, number(ixfe, xlsb::rk(le32(b, 6))));
                        break;
                    case rec::MULRK: {
                        const std::size_t n = (x.data.size() - 6) / 6;
                        for (std::size_t k = 0; k < n && ok; ++k) {
                            const auto xf = le16(b, 4 + 6 * k);
                            const auto v = le32(b, 6 + 6 * k);
                            ok = keep(row, static_cast<std::uint16_t>(col + k),
                                      number(xf, xlsb::rk(v)));
                        }
                        break;
                    }
                    case rec::BOOLERR:
                        if (x.data[7] != 0)
                            ok = keep(row, col, ErroreCella{});
                        else
                            ok = keep(row, col, Booleano{x.data[6] != 0});
                        break;
                    case rec::LABEL:
                    case rec::RSTRING:
                        ok = testo(row, col, stringa_breve(x.data, 6));
                        break;
                    case rec::FORMULA:
                        if (le16(b, 12) == 0xFFFF) {
                            const auto kind = static_cast<std::uint8_t>(x.data[6]);
                            if (kind == 0) {
                                pending_string = true;
                                pending_row = row;
                                pending_col = col;
                            } else if (kind == 1)
                                ok = keep(row, col, Booleano{x.data[8] != 0});
                            else if (kind == 2)
                                ok = keep(row, col, ErroreCella{});
                            else if (kind == 3)
                                ok = keep(row, col, Testo{""});
                        } else {
                            double v;
                            std::memcpy(&v, x.data.data() + 6, 8);
                            ok = keep(row, col, number(ixfe, v));
                        }
                        break;
                    case rec::STRING:
                        if (pending_string) {
                            Pezzi in(s, x.data, x.pos + 4 + x.data.size());
                            auto cch = in.u16();
                            auto flags = in.u8();
                            std::optional<std::string> t;
                            if (cch && flags) t = in.caratteri(*cch, (*flags & 1) != 0);
                            ok = testo(pending_row, pending_col, t);
                            pending_string = false;
                        }
                        break;
                    default:
                        break;
                }
                if (!ok) break;
            }
            // A walk that ends without the sheet's EOF has run out of its bytes: a length that lied
            // has put the records after it out of step.
            if (error.empty() && !chiuso) error = "il foglio non termina con EOF";
        }
        if (!error.empty()) return std::unexpected(illeggibile(sh.nome, error));
        // By coordinates; the later record wins.
        std::stable_sort(voci.begin(), voci.end(), [](const Voce& a, const Voce& b) {
            return std::tie(a.riga, a.col) < std::tie(b.riga, b.col);
        });
        for (std::size_t i = 0; i < voci.size(); ++i) {
            if (i + 1 < voci.size() && voci[i + 1].riga == voci[i].riga &&
                voci[i + 1].col == voci[i].col)
                continue;
            if (!raccolta.cella(std::uint64_t{voci[i].riga} + 1, voci[i].col,
                                std::move(voci[i].testo)))
                return std::unexpected(illeggibile(sh.nome, budget.perche()));
        }
        auto righe = raccolta.fine();
        if (!righe) return std::unexpected(righe.error());
        out.push_back(Foglio{sh.nome, std::move(*righe)});
    }
    return out;
}

}  // namespace tabelle
