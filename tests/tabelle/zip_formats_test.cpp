// The ZIP-based workbooks written by the test itself: xlsx (typed cells, shared and inline strings,
// number formats, both date systems) and ods (typed cells, repeats, merged cells), the content
// deciding the format, the Part's limits, streaming of huge declared ranges and the work cap.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tabelle/formati.hpp"
#include "tabelle/tabelle.hpp"
#include "zip_writer.hpp"

namespace {

using namespace tabelle;
using tabelle_test::zip_of;
using Grid = std::vector<std::vector<std::string>>;

// Drops the row numbers and keeps the text, so that a sheet can be compared with a literal grid.
// Tests that care about the numbers check `n` separately.
Grid cells(const Foglio& f) {
    Grid out;
    for (const auto& r : f.righe) out.push_back(r.celle);
    return out;
}

constexpr std::string_view MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// The common stem of the relationship types; each use appends its own last segment, such as
// /worksheet.
constexpr std::string_view REL =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// An xlsx with the given sheets (name, sheetData content) and shared strings.
std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                 const std::vector<std::string>& shared = {}, bool d1904 = false) {
    std::vector<std::pair<std::string, std::string>> parts;
    // The package has no [Content_Types].xml: the workbook is reached from this relationship and
    // everything else from the workbook's own.
    parts.emplace_back(
        "_rels/.rels",
        fmt::format(
            R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
            REL));
    std::string wb =
        fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><workbookPr date1904="{}"/><sheets>)",
                    MAIN, REL, d1904 ? "1" : "0");
    std::string rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        // Names are put into the attribute unescaped, so a test must not use quotes, ampersands or
        // angle brackets in them.
        wb += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rS{}"/>)", sheets[i].first, i + 1,
                          i + 1);
        rels += fmt::format(
            R"(<Relationship Id="rS{}" Type="{}/worksheet" Target="worksheets/sheet{}.xml"/>)",
            i + 1, REL, i + 1);
        // Every sheet declares the largest possible range, whatever it holds, so a reader that
        // sized anything from the dimension would show it in each test.
        parts.emplace_back(
            fmt::format("xl/worksheets/sheet{}.xml", i + 1),
            fmt::format(
                R"(<worksheet xmlns="{}"><dimension ref="A1:XFD1048576"/><sheetData>{}</sheetData></worksheet>)",
                MAIN, sheets[i].second));
    }
    wb += "</sheets></workbook>";
    // The three targets are written in three ways on purpose of coverage: relative for the sheets,
    // absolute here and with a leading "./" for the styles. All must resolve to parts under xl/.
    rels += fmt::format(
        R"(<Relationship Id="rT" Type="{}/sharedStrings" Target="/xl/sharedStrings.xml"/>)", REL);
    rels += fmt::format(R"(<Relationship Id="rU" Type="{}/styles" Target="./styles.xml"/>)", REL);
    rels += "</Relationships>";
    std::string sst = fmt::format(R"(<sst xmlns="{}">)", MAIN);
    // Each entry is raw XML, not text, so that a test can give plain text, formatted runs or
    // phonetic runs; the caller supplies the <t> elements.
    for (const auto& s : shared) sst += "<si>" + s + "</si>";
    sst += "</sst>";
    // Styles: 0 general, 1 date (14), 2 custom date-time, 3 custom duration, 4 quoted text only.
    const std::string styles = fmt::format(
        R"(<styleSheet xmlns="{}"><numFmts count="3">)"
        R"(<numFmt numFmtId="164" formatCode="dd/mm/yyyy\ hh:mm"/>)"
        R"(<numFmt numFmtId="165" formatCode="[h]:mm"/>)"
        R"(<numFmt numFmtId="166" formatCode="&quot;day&quot;\ 0;[Red]0"/></numFmts>)"
        R"(<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/></cellXfs></styleSheet>)",
        MAIN);
    parts.emplace_back("xl/workbook.xml", wb);
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
    parts.emplace_back("xl/sharedStrings.xml", sst);
    parts.emplace_back("xl/styles.xml", styles);
    return zip_of(parts);
}

// The prefixes that the fragments in the tests rely on. They are declared once on the root, so a
// fragment needs its own declaration only for a foreign namespace.
constexpr std::string_view ODS_NS =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0")";

// Each pair is a table's name and the XML of its rows, inserted as it stands. The package has just
// the two entries, with no manifest and no styles.
std::string ods(const std::vector<std::pair<std::string, std::string>>& tables) {
    std::string content =
        fmt::format(R"(<office:document-content {}><office:body><office:spreadsheet>)", ODS_NS);
    for (const auto& [name, rows] : tables)
        content += fmt::format(R"(<table:table table:name="{}">{}</table:table>)", name, rows);
    content += "</office:spreadsheet></office:body></office:document-content>";
    return zip_of(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// The usual way in for these tests. Those about the work cap call leggi_foglio_di_calcolo instead,
// because it takes the Budget.
Result<std::vector<Foglio>> read(const std::string& bytes, std::string_view name = "file") {
    return leggi(name, as_bytes(bytes));
}

TEST(XlsxTest, TypedCellsFromTheFirstUsedRowAndColumn) {
    // Row 3 covers the cell types: shared and inline strings, a boolean, an error that reads as
    // empty, a formula of which only the value counts, and -0, which becomes 0. Row 5 covers dates
    // and styled cells without a value. Row 7 has only an empty string and a string of spaces, so
    // it is no row of the result.
    const std::string data =
        R"(<row r="3"><c r="C3" t="s"><v>0</v></c><c r="D3" t="inlineStr"><is><t> in </t><r><t>linea</t></r></is></c>)"
        R"(<c r="E3" t="b"><v>1</v></c><c r="F3" t="e"><v>#DIV/0!</v></c><c r="G3"><f>1+1</f><v>42</v></c>)"
        R"(<c r="H3" s="4"><v>-0</v></c></row>)"
        R"(<row r="5"><c r="C5" s="1"><v>45352</v></c><c r="D5" s="2"><v>45352.438194444445</v></c>)"
        R"(<c r="E5" s="3"><v>1.5</v></c><c r="F5" t="d"><v>2024-03-01T00:00:00</v></c><c r="G5"><v>0.1</v></c>)"
        R"(<c r="H5" s="1"/><c r="J5" s="1"/></row>)"
        R"(<row r="7"><c r="C7" t="str"><v></v></c><c r="D7" t="s"><v>1</v></c></row>)";
    // The formatted runs join into "Rossi", and the phonetic run is left out.
    auto r =
        read(xlsx({{"Soci", data}},
                  {R"(<r><t>Ros</t></r><r><t>si</t></r><rPh><t>ロッシ</t></rPh>)", "<t>  </t>"}));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].nome, "Soci");
    // Row numbers are those of the sheet, not positions in the result: the first row kept is row 3
    // and the next is row 5.
    EXPECT_EQ((*r)[0].righe[0].n, 3u);
    EXPECT_EQ((*r)[0].righe[1].n, 5u);
    // The grid runs from C to H. H5 is there as an empty string because H3 has a value, while J5
    // has only a style and does not widen it. For D5, 0.438194444445 of a day is 10:31, and E5
    // stays the number 1.5 because its format is a duration, not a date.
    EXPECT_EQ(cells((*r)[0]),
              (Grid{{"Rossi", "in linea", "true", "", "42", "0"},
                    {"2024-03-01", "2024-03-01T10:31:00", "1.5", "2024-03-01", "0.1", ""}}));

    // The 1904 system.
    auto b =
        read(xlsx({{"S", R"(<row r="1"><c r="A1" s="2"><v>43890.4375</v></c></row>)"}}, {}, true));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(cells((*b)[0]), (Grid{{"2024-03-01T10:30:00"}}));
}

TEST(XlsxTest, EmptySheetsAreDroppedAndOrderIsChecked) {
    // The empty sheet comes first, so the result must skip it rather than stop there.
    auto r = read(
        xlsx({{"Vuoto", ""},
              {"Pieno", R"(<row r="2"><c r="B2" t="inlineStr"><is><t>x</t></is></c></row>)"}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].nome, "Pieno");
    // A cell with a style but no value does not count as content, so both sheets are empty and the
    // whole file is refused.
    EXPECT_EQ(read(xlsx({{"A", ""}, {"B", R"(<row r="1"><c r="A1" s="1"/></row>)"}})).error(),
              vuota());

    const struct {
        std::string data;
        std::string message;
    } bad[] = {
        {R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="1"><c r="A1"><v>1</v></c></row>)",
         "foglio «F»: riga 1 fuori ordine"},
        {R"(<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>1</v></c></row>)",
         "foglio «F»: cella fuori ordine nella riga 1"},
        {R"(<row r="1"><c r="A1" t="s"><v>7</v></c></row>)",
         "foglio «F»: stringa condivisa inesistente «7»"},
        {R"(<row r="1"><c r="A1"><v>1</v></c>)",
         "foglio «F»: XML non valido alla riga 1: mismatched tag"},
    };
    for (const auto& c : bad) {
        auto e = read(xlsx({{"F", c.data}}));
        ASSERT_FALSE(e) << c.data;
        EXPECT_EQ(e.error(), (Errore{"tabella/illeggibile", c.message})) << c.data;
    }
}

TEST(XlsxTest, FormatIsFoundFromTheContent) {
    // The encrypted archive also lacks both _rels/.rels and mimetype, yet gets the message about
    // the password, so that check has to come before the general one.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"", "non e' un foglio di calcolo leggibile: formato non riconosciuto"},
        {"PK\x03\x04 rotto",
         "non e' un foglio di calcolo leggibile: archivio zip non valido: Not a zip archive"},
        {zip_of({{"a.txt", "x"}}),
         "non e' un foglio di calcolo leggibile: archivio zip senza _rels/.rels ne' mimetype"},
        {zip_of({{"EncryptionInfo", "x"}, {"EncryptedPackage", "y"}}),
         "non e' un foglio di calcolo leggibile: il file e' protetto da password"},
        {zip_of({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
         "non e' un foglio di calcolo leggibile: documento OpenDocument che non e' un foglio di "
         "calcolo"},
    };
    for (const auto& c : cases) {
        // The .xlsx name is given in every case and must not turn any of them into another error.
        auto r = read(c.bytes, "soci.xlsx");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (Errore{"tabella/formato", c.message}));
    }
    // The name says nothing: an xlsx called .ods or without extension is read as xlsx.
    const auto x = xlsx({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}});
    EXPECT_TRUE(read(x, "soci.ods"));
    EXPECT_TRUE(read(x, "soci"));
}

// A row with just two filled cells, at its ends: row_cells(1, "B", "GS") fills B1 and GS1.
// Whatever lies between is for the reader to count.
std::string row_cells(std::uint64_t row, std::string_view from, std::string_view to) {
    return fmt::format(R"(<row r="{0}"><c r="{1}{0}"><v>1</v></c><c r="{2}{0}"><v>2</v></c></row>)",
                       row, from, to);
}

TEST(XlsxTest, LimitsWithoutExpandingRanges) {
    // B..GS is 200 columns, B..GT 201.
    auto ok = read(xlsx({{"S", row_cells(1, "B", "GS")}}));
    ASSERT_TRUE(ok) << ok.error().message;
    // Only two cells were written; the 198 between them are filled in as empty strings.
    EXPECT_EQ((*ok)[0].righe[0].celle.size(), 200u);
    EXPECT_EQ(read(xlsx({{"S", row_cells(1, "B", "GT")}})).error(), troppo_colonne());
    // A1 and XFD1048576: two cells, one answer, no rectangle.
    EXPECT_EQ(read(xlsx({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                               R"(<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>)"}}))
                  .error(),
              troppo_colonne());
    // 20,001 non-empty rows and a cell in column 300: the rows error comes first.
    std::string many;
    // Every row needs a value, since empty rows would not count toward the limit.
    for (int i = 1; i <= 20001; ++i)
        many += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c></row>)", i);
    // KN is 11 * 26 + 14 = 300, so this row alone would make the sheet too wide.
    many += R"(<row r="20002"><c r="KN20002"><v>1</v></c></row>)";
    EXPECT_EQ(read(xlsx({{"S", many}})).error(), troppo_righe());
}

TEST(XlsxTest, WorkCapRefusesInflationAndHugeAnswers) {
    // Scaled down: a 4 MiB cap. A part that inflates past it fails as a workbook-level part;
    // a sheet whose cells repeat one long shared string past it fails as the sheet.
    const std::string bomb(5 << 20, ' ');
    const auto bombed = xlsx({{"S", bomb}});
    EXPECT_LT(bombed.size(), 64u << 10);
    Budget small(4 << 20);
    auto b = leggi_foglio_di_calcolo(as_bytes(bombed), small);
    ASSERT_FALSE(b);
    // The message names the real limit of 256 MiB even under the 4 MiB cap, since its text does
    // not follow the Budget.
    EXPECT_EQ(b.error(), illeggibile("S", "lettura oltre il limite di 256 MiB"));

    // 100 rows of 200 cells, each pointing to the same string of 300 characters: the answer would
    // have 6,000,000 characters, past the cap of 4,194,304, while the cells' own XML is only about
    // 420 KB. Cells carry no reference here, so the reader places them by their order.
    std::string rows;
    for (int r = 1; r <= 100; ++r) {
        rows += fmt::format(R"(<row r="{}">)", r);
        for (int c = 1; c <= 200; ++c) rows += R"(<c t="s"><v>0</v></c>)";
        rows += "</row>";
    }
    const auto big = xlsx({{"S", rows}}, {"<t>" + std::string(300, 'x') + "</t>"});
    Budget cap(4 << 20);
    auto h = leggi_foglio_di_calcolo(as_bytes(big), cap);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), illeggibile("S", "lettura oltre il limite di 256 MiB"));
    // The same file reads under the default cap, which shows that the refusal above came from the
    // cap and not from the content.
    Budget enough;
    EXPECT_TRUE(leggi_foglio_di_calcolo(as_bytes(big), enough));
}

TEST(OdsTest, TypedCellsRepeatsAndMergedCells) {
    // The two empty rows at the top are skipped but counted, so the first filled row is row 3. The
    // last element stands for over a million empty rows of 1024 cells, which must add neither rows
    // nor columns.
    const std::string rows =
        R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="5"/></table:table-row>)"
        R"(<table:table-row><table:table-cell/><table:table-cell/>)"
        R"(<table:table-cell office:value-type="string"><text:p>Ros<text:span>si</text:span></text:p><text:p>bis</text:p></table:table-cell>)"
        R"(<table:table-cell office:value-type="float" office:value="42"><text:p>42,00</text:p></table:table-cell>)"
        R"(<table:table-cell office:value-type="date" office:date-value="2024-03-01T10:31:00"/>)"
        R"(<table:table-cell office:value-type="date" office:date-value="2024-03-01T00:00:00"/>)"
        R"(<table:table-cell office:value-type="time" office:time-value="PT10H30M"/>)"
        R"(<table:table-cell office:value-type="boolean" office:boolean-value="false"/>)"
        R"(<table:table-cell office:value-type="percentage" office:value="0.5"/>)"
        // Formula errors, with and without a value type: no text, as in the other formats.
        R"(<table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>)"
        R"(<table:table-cell table:formula="of:=1/0" office:string-value="" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>)"
        R"(<table:table-cell><text:p>fine</text:p></table:table-cell></table:table-row>)"
        R"(<table:table-row table:number-rows-repeated="3"><table:table-cell/><table:table-cell/>)"
        R"(<table:table-cell table:number-columns-spanned="2"><text:p>a<text:s text:c="2"/>b</text:p></table:table-cell>)"
        R"(<table:covered-table-cell><text:p>nascosto</text:p></table:covered-table-cell><table:table-cell office:value-type="float" office:value="1"><office:annotation><text:p>nota</text:p></office:annotation></table:table-cell></table:table-row>)"
        R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)";
    auto r = read(ods({{"Vuoto", ""}, {"Soci", rows}}));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Foglio& f = (*r)[0];
    EXPECT_EQ(f.nome, "Soci");
    // Rows 4, 5 and 6 come from a single element repeated three times, and each gets its own
    // number.
    std::vector<std::uint64_t> ns;
    for (const auto& x : f.righe) ns.push_back(x.n);
    EXPECT_EQ(ns, (std::vector<std::uint64_t>{3, 4, 5, 6}));
    // Columns count from the first used one (C): cells without value are not used.
    EXPECT_EQ(cells(f)[0],
              (std::vector<std::string>{"Rossi\nbis", "42", "2024-03-01T10:31:00", "2024-03-01",
                                        "PT10H30M", "false", "0.5", "", "", "fine"}));
    // The text:s element stands for two spaces. The cell covered by the merge keeps its column but
    // loses its text, the annotation is not part of the cell, and the row is padded to the width
    // of the sheet.
    EXPECT_EQ(cells(f)[1], (std::vector<std::string>{"a  b", "", "1", "", "", "", "", "", "", ""}));
    // Index 3 is row 6 and index 1 is row 4, the last and the first copy of the repeated row.
    EXPECT_EQ(cells(f)[3], cells(f)[1]);
}

TEST(OdsTest, ElementsOfAnotherNamespaceAreNoTablesRowsOrCells) {
    // Their end closed the sheet (and a paragraph that went on read a sheet no longer there) or
    // the cell.
    auto r = read(ods(
        {{"S",
          R"(<table:table-row><table:table-cell><text:p>a<x:table xmlns:x="u"/>b</text:p></table:table-cell>)"
          R"(<table:table-cell><text:p>c<x:table-cell xmlns:x="u"/>d<x:p xmlns:x="u"/>e</text:p></table:table-cell>)"
          R"(<x:table-row xmlns:x="u"/></table:table-row>)"}}));
    ASSERT_TRUE(r) << r.error().message;
    // The text on both sides of each foreign element stays in one paragraph: x:p brings no line
    // break, x:table-cell no extra cell, and x:table-row no extra row.
    EXPECT_EQ(cells((*r)[0]), (Grid{{"ab", "cde"}}));
}

TEST(OdsTest, RepeatsCountTowardTheLimitsWithoutBeingExpanded) {
    // Wraps the rows of a single table, so that each case below shows only its repeats.
    const auto one = [](std::string cells) { return ods({{"T", cells}}); };
    // A1 and XFD1048576 written with repeats.
    EXPECT_EQ(
        read(
            one(R"(<table:table-row><table:table-cell office:value-type="float" office:value="1"/></table:table-row>)"
                R"(<table:table-row table:number-rows-repeated="1048574"><table:table-cell/></table:table-row>)"
                R"(<table:table-row><table:table-cell table:number-columns-repeated="16383"/>)"
                R"(<table:table-cell office:value-type="float" office:value="1"/></table:table-row>)"))
            .error(),
        troppo_colonne());
    // One filled cell repeated 200 times is 200 columns; 201 is too wide.
    const auto wide = [&](int n) {
        return one(fmt::format(
            R"(<table:table-row><table:table-cell table:number-columns-repeated="{}"><text:p>x</text:p></table:table-cell></table:table-row>)",
            n));
    };
    auto ok = read(wide(200));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].righe[0].celle, std::vector<std::string>(200, "x"));
    EXPECT_EQ(read(wide(201)).error(), troppo_colonne());
    // A billion copies must get the same answer as 201, from the count alone rather than from
    // storing the cells.
    EXPECT_EQ(read(wide(1'000'000'000)).error(), troppo_colonne());
    // A filled row repeated: 20,000 rows are read, 20,001 are too many.
    const auto tall = [&](int n) {
        return one(fmt::format(
            R"(<table:table-row table:number-rows-repeated="{}"><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row>)",
            n));
    };
    auto rows = read(tall(20000));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].righe.size(), 20000u);
    // Numbering goes on through the repeat, so the last copy is row 20,000.
    EXPECT_EQ((*rows)[0].righe.back().n, 20000u);
    EXPECT_EQ(read(tall(20001)).error(), troppo_righe());
    EXPECT_EQ(read(tall(2'000'000'000)).error(), troppo_righe());
}

}  // namespace
