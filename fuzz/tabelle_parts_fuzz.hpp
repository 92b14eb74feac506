#pragma once
// Packages around fuzzed parts: the input becomes the sheet of an xlsx or xlsb, the content.xml of
// an ods, or the workbook, its relationships and its styles of an xlsx; the rest of the package
// is fixed.

#include <string>

#include "../tests/tabelle/writers.hpp"

namespace tabelle_fuzz {

inline std::string xlsx_with_sheet(std::string_view sheet_xml) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    return tabelle_test::zip_of({
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + rel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"S\" r:id=\"s\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"s\" Type=\"" + rel +
             "/worksheet\" Target=\"sheet.xml\"/><Relationship Id=\"t\" Type=\"" + rel +
             "/sharedStrings\" Target=\"sst.xml\"/><Relationship Id=\"u\" Type=\"" + rel +
             "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/sst.xml",
         "<sst xmlns=\"" + main + "\"><si><t>a</t></si><si><r><t>b</t></r></si></sst>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + main +
                              "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf "
                              "numFmtId=\"46\"/></cellXfs></styleSheet>"},
        {"xl/sheet.xml", std::string(sheet_xml)},
    });
}

// The input cut at each "\n--\n" into the workbook part, its relationships and the styles part
// (a missing piece is empty); the worksheet and the shared strings are fixed.
inline std::string xlsx_with_workbook_parts(std::string_view input) {
    std::string_view piece[3];
    for (auto& p : piece) {
        const auto cut = input.find("\n--\n");
        p = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4);
    }
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return tabelle_test::zip_of({
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + rel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", std::string(piece[0])},
        {"xl/_rels/workbook.xml.rels", std::string(piece[1])},
        {"xl/styles.xml", std::string(piece[2])},
        {"xl/sst.xml", "<sst><si><t>a</t></si></sst>"},
        {"xl/sheet.xml",
         R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"><v>45352</v></c></row></sheetData></worksheet>)"},
    });
}

inline std::string ods_with_content(std::string_view content) {
    return tabelle_test::zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                 {"content.xml", std::string(content)}});
}

inline std::string xlsb_with_sheet(std::string_view records) {
    return tabelle_test::xlsb({{"S", std::string(records)}}, {"a", "b"});
}

}  // namespace tabelle_fuzz
