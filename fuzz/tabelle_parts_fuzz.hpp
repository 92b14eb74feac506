#pragma once
// Packages around one fuzzed part: the input becomes the sheet of an xlsx or xlsb, or the
// content.xml of an ods, and the rest of the package is fixed.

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

inline std::string ods_with_content(std::string_view content) {
    return tabelle_test::zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                 {"content.xml", std::string(content)}});
}

inline std::string xlsb_with_sheet(std::string_view records) {
    return tabelle_test::xlsb({{"S", std::string(records)}}, {"a", "b"});
}

}  // namespace tabelle_fuzz
