// Hostile files at the real limits, each a few KB to a few MB: what they unpack to, repeat or
// chain would cost hundreds of megabytes to gigabytes if stored. Each is refused (or answered)
// after holding at most the reader's 64 MiB, measured as the peak resident growth of a child
// process that reads it.

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "picco.hpp"
#include "tabelle/tabelle.hpp"
#include "writers.hpp"
#include "zip_writer.hpp"

namespace {

using namespace tabelle;
using namespace tabelle_test;

const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string ODS_NS = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
                           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")";

std::string ods(const std::string& rows) {
    return zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml", "<office:document-content " + ODS_NS +
                                       "><office:body><office:spreadsheet><table:table "
                                       "table:name=\"S\">" +
                                       rows +
                                       "</table:table></office:spreadsheet></office:body></"
                                       "office:document-content>"}});
}

// An xlsx whose `fogli` sheets all point at one worksheet part, with the shared strings given.
std::string xlsx(std::size_t fogli, const std::string& sheet, const std::string& sst) {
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

std::string ripeti(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A compound file whose FAT sectors (all of them, through a DIFAT sector that names itself as
// the next) are one and the same sector, in which the directory's sector is its own successor:
// the directory chain goes round through a table far larger than the file.
std::string xls_circolare() {
    std::string f = cfb("Workbook", biff8({{"S", ""}}, {}) + std::string(4 << 20, '\0'));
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

struct Caso {
    const char* nome;
    std::string file;
    std::string errore;  // the expected message
};

TEST(OstiliTest, RefusedWithinTheHeldCap) {
    const std::string oltre = "contenuto oltre il limite di 64 MiB";
    std::vector<Caso> casi;
    // One cell of 12 MiB of space runs, each asking for 1024 spaces (512 MiB of text).
    casi.push_back({"ods spaces",
                    ods("<table:table-row><table:table-cell><text:p>" +
                        ripeti(R"(<text:s text:c="1024"/>)", 16 << 20 >> 5) +
                        "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // One row of 200 cells of 200 characters, repeated 20,000 times: 800 MB from 500 bytes.
    casi.push_back({"ods repeated row",
                    ods(R"(<table:table-row table:number-rows-repeated="20000">)"
                        R"(<table:table-cell table:number-columns-repeated="200"><text:p>)" +
                        std::string(200, 'x') + "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // 64 MiB of empty shared strings.
    casi.push_back({"xlsx empty shared strings", xlsx(1, "", ripeti("<si/>", (64 << 20) / 5)),
                    formato(oltre).message});
    // Empty shared-string records, 24 MiB of them.
    casi.push_back({"xlsb empty shared strings",
                    xlsb({{"S", ""}}, std::vector<std::string>(3 << 20, "")),
                    formato(oltre).message});
    // A worksheet that is one 64 MiB comment: a token the parser would scan again at every piece.
    casi.push_back({"xlsx one long comment",
                    xlsx(1, "<!--" + std::string(64 << 20, ' ') + "-->", ""),
                    illeggibile("S0", "XML non valido alla riga 1: elemento di oltre 1 MiB").message});
    casi.push_back({"xlsx 1001 sheets on one part",
                    xlsx(1001, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", ""),
                    troppo_fogli().message});
    casi.push_back(
        {"xls chain in a loop", xls_circolare(), formato("catena di settori circolare").message});
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        EXPECT_LT(c.file.size(), MAX_BYTES);
        const auto r = leggi("x", as_bytes(c.file));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.errore);
        if (!qvtest::misure_vere) continue;
        const auto p = qvtest::picco_di([&] { return leggi("x", as_bytes(c.file)) ? 1 : 0; });
        EXPECT_EQ(p.esito, 0);
        EXPECT_GE(p.crescita, 0);
        EXPECT_LT(p.crescita, 160ll << 20) << "peak growth " << (p.crescita >> 20) << " MiB";
        RecordProperty(std::string("peak_growth_mib ") + c.nome, std::to_string(p.crescita >> 20));
    }
}

TEST(OstiliTest, AThousandSheetsOnOnePartAreRead) {
    const auto r =
        leggi("x", as_bytes(xlsx(1000, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 1000u);
}

}  // namespace
