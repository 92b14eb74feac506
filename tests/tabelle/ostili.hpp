#pragma once
// Hostile spreadsheet files, for the reader's tests and its benchmark: packages whose one part
// is given, long repeats, and a compound file whose chains go round.

#include <cstdint>
#include <string>
#include <string_view>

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

// An xlsx whose `fogli` sheets all point at one worksheet part, with the shared strings given.
inline std::string xlsx(std::size_t fogli, const std::string& sheet, const std::string& sst) {
    std::string wb = "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>";
    for (std::size_t i = 0; i < fogli; ++i) wb += fmt::format(R"(<sheet name="S{}" r:id="s"/>)", i);
    wb += "</sheets></workbook>";
    return zip_of({
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + REL +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"s\" Type=\"" + REL +
             "/worksheet\" Target=\"sheet.xml\"/><Relationship Id=\"t\" Type=\"" + REL +
             "/sharedStrings\" Target=\"sst.xml\"/></Relationships>"},
        {"xl/sst.xml", "<sst xmlns=\"" + MAIN + "\">" + sst + "</sst>"},
        {"xl/sheet.xml",
         "<worksheet xmlns=\"" + MAIN + "\"><sheetData>" + sheet + "</sheetData></worksheet>"},
    });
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

}  // namespace tabelle_test
