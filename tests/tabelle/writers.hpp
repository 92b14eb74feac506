/*
 * These helpers build whole binary workbooks in memory, as strings of bytes, for the reader under
 * test to parse. The lowest layer appends little-endian numbers and UTF-16 text to a string; above
 * it, one family frames records for a zipped package and another for a compound file. A test makes
 * row and cell records and passes them as a sheet's body to xlsb or biff8, which add the workbook,
 * string and style records around them. The result of biff8 is only a stream and has to go through
 * cfb to become a file, while xlsb returns the finished package.
 */
#pragma once
// Test-only writers of the binary formats: BIFF12 records in an xlsb package, and a compound file
// holding a BIFF8 Workbook stream (xls). They write just what the reader needs.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zip_writer.hpp"

namespace tabelle_test {

// Low byte first, whatever the host's byte order, because the value is shifted apart rather than
// copied from memory.
inline void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// The low half goes first, so 0x00010002 becomes the bytes 02 00 01 00.
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
// The bits of the double are copied into an integer with memcpy, which is the defined way to
// reinterpret them, then written low word first.
inline void put64f(std::string& s, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}
// UTF-8 text (Basic Multilingual Plane) as UTF-16LE units.
inline std::string wide(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<std::uint8_t>(utf8[i]);
        std::uint16_t u = c;
        std::size_t n = 1;
        // A sequence cut off at the end of the text fails the length test and its bytes are
        // written one by one as units of their own, so nothing is read past the end. For a whole
        // one, E3 83 AD gives 3 << 12 | 3 << 6 | 0x2D, that is 0x30ED.
        if (c >= 0xE0 && i + 2 < utf8.size()) {
            u = static_cast<std::uint16_t>((c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 |
                                           (utf8[i + 2] & 0x3F));
            n = 3;
        } else if (c >= 0xC0 && i + 1 < utf8.size()) {
            u = static_cast<std::uint16_t>((c & 0x1F) << 6 | (utf8[i + 1] & 0x3F));
            n = 2;
        }
        put16(out, u);
        i += n;
    }
    return out;
}

// ---- BIFF12 -------------------------------------------------------------------------------------

inline std::string b12(std::uint32_t type, const std::string& payload) {
    std::string out;
    do {
        std::uint8_t b = type & 0x7F;
        type >>= 7;
        if (type) b |= 0x80;
        out += static_cast<char>(b);
    } while (type);
    std::uint32_t size = static_cast<std::uint32_t>(payload.size());
    do {
        std::uint8_t b = size & 0x7F;
        size >>= 7;
        if (size) b |= 0x80;
        out += static_cast<char>(b);
    } while (size);
    return out + payload;
}
// The prefix counts UTF-16 units, not bytes, hence the division by two.
inline std::string xlwide(std::string_view utf8) {
    const std::string w = wide(utf8);
    std::string s;
    put32(s, static_cast<std::uint32_t>(w.size() / 2));
    return s + w;
}
// The 8-byte cell header: column and style.
inline std::string b12cell(std::uint32_t col, std::uint32_t style) {
    std::string s;
    put32(s, col);
    put32(s, style);
    return s;
}
// BrtRowHdr: row, style, height (15 pt), flags, no column spans.
inline std::string b12row(std::uint32_t row0) {
    std::string s;
    put32(s, row0);
    put32(s, 0);
    // The height is in twentieths of a point: 300 / 20 = 15.
    put16(s, 300);
    s += std::string(3, '\0');
    put32(s, 0);
    return b12(0x00, s);
}

// An xlsb package: one sheet per (name, sheet records), shared strings, styles with the formats
// 0 general, 1 date (14), 2 "[h]:mm".
inline std::string xlsb(const std::vector<std::pair<std::string, std::string>>& sheets,
                        const std::vector<std::string>& shared, bool d1904 = false) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::vector<std::pair<std::string, std::string>> parts;
    std::string types =
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Override PartName="/xl/workbook.bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>)"
        R"(<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/>)"
        R"(<Override PartName="/xl/styles.bin" ContentType="application/vnd.ms-excel.styles"/>)";
    // Sheet parts are numbered from 1, and the same i + 1 names the part here, in its relationship
    // and in the package, so the three must change together.
    for (std::size_t i = 0; i < sheets.size(); ++i)
        types += fmt::format(
            R"(<Override PartName="/xl/worksheets/sheet{}.bin" ContentType="application/vnd.ms-excel.worksheet"/>)",
            i + 1);
    types += "</Types>";
    parts.emplace_back("[Content_Types].xml", types);
    parts.emplace_back(
        "_rels/.rels",
        fmt::format(
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.bin"/></Relationships>)",
            rel));
    std::string wb;
    std::string props;
    // The lowest bit of the first four bytes selects the 1904 date system; the rest of the record
    // is zero.
    put32(props, d1904 ? 1 : 0);
    props += std::string(8, '\0');
    wb += b12(0x83, "");  // BrtBeginBook
    wb += b12(0x99, props);
    wb += b12(0x8F, "");  // BrtBeginBundleShs
    std::string rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        std::string sh;
        // A zero state means a visible sheet. Then come the sheet's id, the relationship id that
        // leads to its part, and its name.
        put32(sh, 0);
        put32(sh, static_cast<std::uint32_t>(i + 1));
        sh += xlwide(fmt::format("rId{}", i + 1)) + xlwide(sheets[i].first);
        wb += b12(0x9C, sh);
        rels += fmt::format(
            R"(<Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.bin"/>)",
            i + 1, rel, i + 1);
        // The caller supplies only row and cell records; the records that open and close the sheet
        // and its data are put around them here.
        parts.emplace_back(
            fmt::format("xl/worksheets/sheet{}.bin", i + 1),
            b12(0x81, "") + b12(0x91, "") + sheets[i].second + b12(0x92, "") + b12(0x82, ""));
    }
    wb += b12(0x90, "") + b12(0x84, "");  // BrtEndBundleShs, BrtEndBook
    rels += fmt::format(
        R"(<Relationship Id="rS" Type="{}/sharedStrings" Target="sharedStrings.bin"/>)", rel);
    rels += fmt::format(R"(<Relationship Id="rT" Type="{}/styles" Target="styles.bin"/>)", rel);
    rels += "</Relationships>";
    std::string counts;
    // Two counts, the references to strings and the distinct strings. Both are given the number of
    // entries, however often the cells use them.
    put32(counts, static_cast<std::uint32_t>(shared.size()));
    put32(counts, static_cast<std::uint32_t>(shared.size()));
    std::string sst = b12(0x9F, counts);  // BrtBeginSst
    // The leading zero byte says that the string has neither formatting runs nor phonetic text
    // after it.
    for (const auto& s : shared) sst += b12(0x13, std::string(1, '\0') + xlwide(s));
    sst += b12(0xA0, "");  // BrtEndSst
    std::string fmt_rec;
    put16(fmt_rec, 164);
    fmt_rec += xlwide("[h]:mm");
    std::string one, three;
    put32(one, 1);
    put32(three, 3);
    // Each collection opens with a record that carries its count, so the 1 and the 3 must match
    // the formats and cell formats actually written.
    std::string styles =
        b12(0x116, "") + b12(0x267, one) + b12(0x2C, fmt_rec) + b12(0x268, "") + b12(0x269, three);
    // A cell's style is an index into this list, so the order here is what makes style 1 a date
    // and style 2 a duration.
    for (std::uint16_t id : {0, 14, 164}) {
        std::string xf;
        put16(xf, 0);
        put16(xf, id);
        xf += std::string(12, '\0');
        styles += b12(0x2F, xf);
    }
    styles += b12(0x26A, "") + b12(0x117, "");
    parts.emplace_back("xl/workbook.bin", wb);
    parts.emplace_back("xl/_rels/workbook.bin.rels", rels);
    parts.emplace_back("xl/sharedStrings.bin", sst);
    parts.emplace_back("xl/styles.bin", styles);
    return zip_of(parts);
}

// ---- BIFF8 in a compound file
// ---------------------------------------------------------------------

inline std::string b8(std::uint16_t type, const std::string& payload) {
    std::string out;
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    return out + payload;
}
// The first six bytes of a cell record; the caller adds the value and frames it with b8.
inline std::string b8cell(std::uint16_t row0, std::uint16_t col, std::uint16_t xf) {
    std::string s;
    put16(s, row0);
    put16(s, col);
    put16(s, xf);
    return s;
}
// 0x0600 marks BIFF8. The argument tells what the substream holds: biff8 passes 5 for the globals
// and 0x10 for a worksheet.
inline std::string b8bof(std::uint16_t dt) {
    std::string s;
    put16(s, 0x0600);
    put16(s, dt);
    s += std::string(12, '\0');
    return b8(0x0809, s);
}
// XLUnicodeString with 8-bit characters.
inline std::string b8str(std::string_view latin1) {
    std::string s;
    // The count is in characters, which here equals bytes, and the zero flag after it says that
    // each takes one byte.
    put16(s, static_cast<std::uint16_t>(latin1.size()));
    s += '\0';
    return s + std::string(latin1);
}

// A workbook stream: globals (formats: XF 0 general, 1 date (14), 2 "[h]:mm"), the SST records
// given whole (so a test may split them with CONTINUE), then the sheets.
inline std::string biff8(const std::vector<std::pair<std::string, std::string>>& sheets,
                         const std::string& sst_records, bool d1904 = false) {
    std::string globals = b8bof(0x0005);
    std::string dm;
    put16(dm, d1904 ? 1 : 0);
    globals += b8(0x0022, dm);
    std::string fmt_rec;
    put16(fmt_rec, 164);
    fmt_rec += b8str("[h]:mm");
    globals += b8(0x041E, fmt_rec);
    for (std::uint16_t id : {0, 14, 164}) {
        std::string xf;
        put16(xf, 0);
        put16(xf, id);
        xf += std::string(16, '\0');
        globals += b8(0x00E0, xf);
    }
    // BOUNDSHEET records with positions filled in below.
    std::vector<std::size_t> fix;
    for (const auto& [name, body] : sheets) {
        std::string bs;
        // Four bytes kept for the sheet's position, which is unknown until the globals are
        // complete.
        put32(bs, 0);
        bs += '\0';
        bs += '\0';
        // The name's length is a single byte, so a name may have at most 255 characters, each of
        // one byte.
        bs += static_cast<char>(name.size());
        bs += '\0';
        bs += name;
        // Taken before the record is appended: its header is 4 bytes long, so the position field
        // starts at the current end plus 4.
        fix.push_back(globals.size() + 4);
        globals += b8(0x0085, bs);
    }
    globals += sst_records + b8(0x000A, "");
    std::string stream = globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // Measured before the sheet is appended, so it is the offset of the sheet's BOF from the
        // start of the stream. The offsets in fix still hold because stream begins with the
        // globals unchanged.
        const auto pos = static_cast<std::uint32_t>(stream.size());
        for (int k = 0; k < 4; ++k) stream[fix[i] + k] = static_cast<char>(pos >> (8 * k));
        stream += b8bof(0x0010) + sheets[i].second + b8(0x000A, "");
    }
    return stream;
}

// A version 3 compound file (512-byte sectors) with one stream; padded past the mini-stream cutoff.
inline std::string cfb(const std::string& name, std::string stream) {
    // A stream shorter than the cutoff would have to live in the mini stream, which this file does
    // not have. The padding counts as part of the stream, since the directory records the size
    // after it.
    if (stream.size() < 4096) stream.resize(4096, '\0');
    const std::size_t data_sectors = (stream.size() + 511) / 512;
    std::string out(512, '\0');
    const unsigned char sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), sig, 8);
    auto set16 = [&](std::size_t p, std::uint16_t v) {
        out[p] = static_cast<char>(v);
        out[p + 1] = static_cast<char>(v >> 8);
    };
    auto set32 = [&](std::size_t p, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out[p + k] = static_cast<char>(v >> (8 * k));
    };
    // Minor and major version, byte order mark, then sector sizes as powers of two: 9 for 512
    // bytes and 6 for mini sectors of 64.
    set16(0x18, 0x3E);
    set16(0x1A, 3);
    set16(0x1C, 0xFFFE);
    set16(0x1E, 9);
    set16(0x20, 6);
    set32(0x2C, 1);           // one FAT sector
    set32(0x30, 1);           // directory at sector 1
    set32(0x38, 4096);        // mini stream cutoff
    set32(0x3C, 0xFFFFFFFE);  // no mini FAT
    set32(0x44, 0xFFFFFFFE);  // no DIFAT sectors
    // The header's own list of FAT sectors: the first entry points to sector 0 and the other 108
    // are free. It ends exactly at byte 512, as 0x4C + 4 * 109 = 512.
    for (int i = 0; i < 109; ++i) set32(0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    // FAT (sector 0).
    std::string fat;
    // Sector 0 is marked as the FAT itself, and sector 1, the directory, as a chain of one sector.
    put32(fat, 0xFFFFFFFD);
    put32(fat, 0xFFFFFFFE);
    // Data sector i is sector 2 + i of the file, so its successor is 3 + i. A stream of 5000 bytes
    // takes 10 sectors, chained from 2 to 11. The single FAT sector has 128 entries and two are
    // taken, so a stream may fill at most 126 sectors, 64,512 bytes.
    for (std::size_t i = 0; i < data_sectors; ++i)
        put32(fat, i + 1 == data_sectors ? 0xFFFFFFFE : static_cast<std::uint32_t>(3 + i));
    fat.resize(512, '\xFF');
    // Directory (sector 1): root entry and the stream.
    std::string dir(512, '\0');
    auto entry = [&](std::size_t i, std::string_view n, std::uint8_t type, std::uint32_t start,
                     std::uint32_t size) {
        std::string w = wide(n);
        std::memcpy(dir.data() + 128 * i, w.data(), w.size());
        // The length is in bytes and includes a two-byte terminator, already zero in the buffer:
        // "Root Entry" gives 20 + 2 = 22.
        dir[128 * i + 0x40] = static_cast<char>(w.size() + 2);
        dir[128 * i + 0x42] = static_cast<char>(type);
        for (int k = 0; k < 4; ++k) {
            // Left sibling, right sibling and child all start as "none".
            dir[128 * i + 0x44 + k] = '\xFF';
            dir[128 * i + 0x48 + k] = '\xFF';
            dir[128 * i + 0x4C + k] = '\xFF';
            dir[128 * i + 0x74 + k] = static_cast<char>(start >> (8 * k));
            dir[128 * i + 0x78 + k] = static_cast<char>(size >> (8 * k));
        }
    };
    entry(0, "Root Entry", 5, 0xFFFFFFFE, 0);
    entry(1, name, 2, 2, static_cast<std::uint32_t>(stream.size()));
    // Must follow entry(0, ...), which set all four bytes of the child field to 0xFF.
    dir[0x4C] = 1;  // root's child
    dir[0x4D] = dir[0x4E] = dir[0x4F] = 0;
    // Filled up to whole sectors only after the directory has recorded the size, so the filler is
    // not counted as content.
    stream.resize(data_sectors * 512, '\0');
    // This order fixes the sector numbers used above: the header comes before sector 0, then the
    // FAT is 0, the directory 1 and the data starts at 2.
    return out + fat + dir + stream;
}

}  // namespace tabelle_test
