#pragma once
// Hostile spreadsheet and CSV files, for the reader's tests and its benchmark: packages whose
// parts are given, long repeats, compound files whose chains go round or whose sheets all walk
// one stream. Each shape takes its size, so tests build it small and the benchmark at the limits.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "writers.hpp"
#include "zip_writer.hpp"

namespace tabelle_test {

inline const std::string REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string ODS_NS =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")";

inline std::string ods(const std::string& rows) {
    return zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml", "<office:document-content " + ODS_NS +
                                       "><office:body><office:spreadsheet><table:table "
                                       "table:name=\"S\">" +
                                       rows +
                                       "</table:table></office:spreadsheet></office:body></"
                                       "office:document-content>"}});
}

// An xlsx from its parts: the <sheet> elements of the workbook, more <Relationship> entries of
// the workbook, the content of its styles part (none without one), the worksheet's sheetData
// content and the shared strings. Every <sheet r:id="s"> points at the one worksheet part.
inline std::string xlsx_di(const std::string& fogli, const std::string& relazioni,
                           const std::string& stili, const std::string& sheet,
                           const std::string& sst) {
    std::vector<std::pair<std::string, std::string>> parts{
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + REL +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>" +
                                fogli + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"s\" Type=\"" + REL +
             "/worksheet\" Target=\"sheet.xml\"/><Relationship Id=\"t\" Type=\"" + REL +
             "/sharedStrings\" Target=\"sst.xml\"/>" +
             (stili.empty()
                  ? ""
                  : "<Relationship Id=\"u\" Type=\"" + REL + "/styles\" Target=\"styles.xml\"/>") +
             relazioni + "</Relationships>"},
        {"xl/sst.xml", "<sst xmlns=\"" + MAIN + "\">" + sst + "</sst>"},
        {"xl/sheet.xml",
         "<worksheet xmlns=\"" + MAIN + "\"><sheetData>" + sheet + "</sheetData></worksheet>"},
    };
    if (!stili.empty())
        parts.emplace_back("xl/styles.xml",
                           "<styleSheet xmlns=\"" + MAIN + "\">" + stili + "</styleSheet>");
    return zip_of(parts);
}

// An xlsx whose `fogli` sheets all point at one worksheet part, with the shared strings given.
inline std::string xlsx(std::size_t fogli, const std::string& sheet, const std::string& sst) {
    std::string sheets;
    for (std::size_t i = 0; i < fogli; ++i)
        sheets += fmt::format(R"(<sheet name="S{}" r:id="s"/>)", i);
    return xlsx_di(sheets, "", "", sheet, sst);
}

inline std::string ripeti(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A compound file whose FAT sectors (all of them, through a DIFAT sector that names itself as
// the next) are one and the same sector, in which the directory's sector is its own successor:
// the directory chain goes round through a table far larger than the file.
inline std::string xls_circolare(std::size_t mib) {
    std::string f = cfb("Workbook", biff8({{"S", ""}}, {}) + std::string(mib << 20, '\0'));
    auto set32 = [&](std::size_t p, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) f[p + k] = static_cast<char>(v >> (8 * k));
    };
    const auto settori = static_cast<std::uint32_t>(f.size() / 512 - 1);
    set32(0x2C, settori);  // that many FAT sectors
    for (int i = 0; i < 109; ++i) set32(0x4C + 4 * i, 0);
    const std::uint32_t difat = 100;  // a sector of the stream's padding
    set32(0x44, difat);
    for (int i = 0; i < 127; ++i) set32((difat + 1) * 512 + 4 * i, 0);
    set32((difat + 1) * 512 + 508, difat);
    set32(512 + 4, 1);  // FAT: the directory (sector 1) follows itself
    return f;
}

// `n` elements opened and never closed.
inline std::string annidati(std::size_t n) {
    return ripeti("<a>", n);
}

// `fogli` sheets on the one worksheet part, each named with `lunghezza` letters.
inline std::string xlsx_nomi_lunghi(std::size_t fogli, std::size_t lunghezza) {
    const std::string nome(lunghezza, 'x');
    std::string sheets;
    for (std::size_t i = 0; i < fogli; ++i)
        sheets += fmt::format(R"(<sheet name="{}{}" r:id="s"/>)", nome, i);
    return xlsx_di(sheets, "", "", R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "");
}

// The workbook's relationships, `n` more of them with distinct ids.
inline std::string xlsx_relazioni(std::size_t n) {
    std::string rels;
    rels.reserve(n * 36);
    for (std::size_t i = 0; i < n; ++i)
        rels += fmt::format(R"(<Relationship Id="x{}" Target="t"/>)", i);
    return xlsx_di(R"(<sheet name="S" r:id="s"/>)", rels, "",
                   R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "");
}

// Styles with `n` number formats of distinct ids.
inline std::string xlsx_formati(std::size_t n) {
    std::string f = "<numFmts>";
    f.reserve(n * 40);
    for (std::size_t i = 0; i < n; ++i)
        f += fmt::format(R"(<numFmt numFmtId="{}" formatCode="0"/>)", 164 + i);
    f += "</numFmts>";
    return xlsx_di(R"(<sheet name="S" r:id="s"/>)", "", f,
                   R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "");
}

// Styles with `n` cell formats.
inline std::string xlsx_xf(std::size_t n) {
    return xlsx_di(R"(<sheet name="S" r:id="s"/>)", "",
                   "<cellXfs>" + ripeti("<xf/>", n) + "</cellXfs>",
                   R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "");
}

// A worksheet whose `n` elements each declare a namespace prefix of their own.
inline std::string xlsx_prefissi(std::size_t n) {
    std::string sheet = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
    sheet.reserve(n * 24);
    for (std::size_t i = 0; i < n; ++i) sheet += fmt::format(R"(<x xmlns:p{}="u"/>)", i);
    return xlsx(1, sheet, "");
}

// One CSV record of about `bytes` bytes: "a,a,a,...".
inline std::string csv_riga(std::size_t bytes) {
    return ripeti("a,", bytes / 2) + "a\n";
}

// A version 4 compound file (4096-byte sectors, as many FAT sectors as the header lists) with
// one stream: large enough for a Workbook stream of 20 MiB.
inline std::string cfb4(const std::string& name, std::string stream) {
    constexpr std::size_t S = 4096;
    if (stream.size() < 4096) stream.resize(4096, '\0');
    const std::size_t dati = (stream.size() + S - 1) / S;
    // FAT sectors of 1024 entries for themselves, the directory and the stream.
    const std::size_t nfat = (dati + 1 + 1022) / 1023;
    std::string out(S, '\0');
    const unsigned char sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), sig, 8);
    auto set16 = [&](std::size_t p, std::uint16_t v) {
        out[p] = static_cast<char>(v);
        out[p + 1] = static_cast<char>(v >> 8);
    };
    auto set32 = [&](std::size_t p, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out[p + k] = static_cast<char>(v >> (8 * k));
    };
    set16(0x18, 0x3E);
    set16(0x1A, 4);
    set16(0x1C, 0xFFFE);
    set16(0x1E, 12);
    set16(0x20, 6);
    set32(0x2C, static_cast<std::uint32_t>(nfat));
    set32(0x30, static_cast<std::uint32_t>(nfat));  // the directory follows the FAT
    set32(0x38, 4096);
    set32(0x3C, 0xFFFFFFFE);
    set32(0x44, 0xFFFFFFFE);
    for (std::size_t i = 0; i < 109; ++i)
        set32(0x4C + 4 * i, i < nfat ? static_cast<std::uint32_t>(i) : 0xFFFFFFFF);
    std::string fat;
    for (std::size_t i = 0; i < nfat; ++i) put32(fat, 0xFFFFFFFD);
    put32(fat, 0xFFFFFFFE);  // the directory, one sector
    const std::size_t primo = nfat + 1;
    for (std::size_t i = 0; i < dati; ++i)
        put32(fat, i + 1 == dati ? 0xFFFFFFFE : static_cast<std::uint32_t>(primo + i + 1));
    fat.resize(nfat * S, '\xFF');
    std::string dir(S, '\0');
    auto entry = [&](std::size_t i, std::string_view n, std::uint8_t type, std::uint32_t start,
                     std::uint64_t size) {
        std::string w = wide(n);
        std::memcpy(dir.data() + 128 * i, w.data(), w.size());
        dir[128 * i + 0x40] = static_cast<char>(w.size() + 2);
        dir[128 * i + 0x42] = static_cast<char>(type);
        for (int k = 0; k < 4; ++k) {
            dir[128 * i + 0x44 + k] = '\xFF';
            dir[128 * i + 0x48 + k] = '\xFF';
            dir[128 * i + 0x4C + k] = '\xFF';
            dir[128 * i + 0x74 + k] = static_cast<char>(start >> (8 * k));
            dir[128 * i + 0x78 + k] = static_cast<char>(size >> (8 * k));
            dir[128 * i + 0x7C + k] = static_cast<char>(size >> (32 + 8 * k));
        }
    };
    entry(0, "Root Entry", 5, 0xFFFFFFFE, 0);
    entry(1, name, 2, static_cast<std::uint32_t>(primo), stream.size());
    dir[0x4C] = 1;
    dir[0x4D] = dir[0x4E] = dir[0x4F] = 0;
    stream.resize(dati * S, '\0');
    return out + fat + dir + stream;
}

// An xls whose `fogli` sheets all start at one sheet stream: a number in A1, then `record`
// empty records.
inline std::string xls_un_flusso(std::size_t fogli, std::size_t record) {
    std::string globals = b8bof(0x0005);
    std::vector<std::size_t> fix;
    for (std::size_t i = 0; i < fogli; ++i) {
        const std::string nome = fmt::format("S{}", i);
        std::string bs;
        put32(bs, 0);
        bs += '\0';
        bs += '\0';
        bs += static_cast<char>(nome.size());
        bs += '\0';
        bs += nome;
        fix.push_back(globals.size() + 4);
        globals += b8(0x0085, bs);
    }
    globals += b8(0x000A, "");
    const auto pos = static_cast<std::uint32_t>(globals.size());
    for (const auto f : fix)
        for (int k = 0; k < 4; ++k) globals[f + k] = static_cast<char>(pos >> (8 * k));
    std::string numero = b8cell(0, 0, 0);
    put64f(numero, 1);
    std::string stream = globals + b8bof(0x0010) + b8(0x0203, numero);
    stream.reserve(stream.size() + record * 4 + 4);
    const std::string vuoto = b8(0x0208, "");  // a ROW record without its fields
    for (std::size_t i = 0; i < record; ++i) stream += vuoto;
    stream += b8(0x000A, "");
    return cfb4("Workbook", std::move(stream));
}

// An xls whose shared-string table is followed by `n` empty CONTINUE records, then one sheet with
// a number in A1.
inline std::string xls_sst_continue(std::size_t n) {
    std::string sst;
    put32(sst, 1);
    put32(sst, 1);
    sst += b8str("a");
    std::string records = b8(0x00FC, sst);
    records.reserve(records.size() + 4 * n);
    const std::string vuoto = b8(0x003C, "");
    for (std::size_t i = 0; i < n; ++i) records += vuoto;
    std::string numero = b8cell(0, 0, 0);
    put64f(numero, 1);
    return cfb4("Workbook", biff8({{"S", b8(0x0203, numero)}}, records));
}

// An xlsb whose sheet holds a number in A1, then one record of `n` bytes of a type the reader
// skips.
inline std::string xlsb_record(std::size_t n) {
    std::string numero = b12cell(0, 0);
    put64f(numero, 1);
    return xlsb({{"S", b12row(0) + b12(0x05, numero) + b12(0x0194, std::string(n, '\0'))}}, {});
}

}  // namespace tabelle_test
