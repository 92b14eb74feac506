// The fixtures written by LibreOffice from one flat ODS (tests/fixtures/tabelle/genera.sh): the
// same sheet read from xlsx, xlsm, xls and ods, in the 1900 and 1904 date systems, and as CSV; and
// the xlsb made by the test-only BIFF12 writer with the same cells.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tabelle/tabelle.hpp"
#include "writers.hpp"

namespace {

using namespace tabelle;
using Grid = std::vector<std::vector<std::string>>;

std::string bytes_of(const std::string& name) {
    std::ifstream in(std::filesystem::path(QV_FIXTURES) / "tabelle" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const Grid SOCI{
    {"Rossi", "42", "", "0.5", "1000000000000000", "2024-03-01", "2024-03-01T10:31:00", "2"},
    {"Città d'Arte", "-3.25", "", "", "", "", "", ""},
};

TEST(FixturesTest, OneSheetInEveryFormatAndDateSystem) {
    for (const char* name : {"soci.xlsx", "soci.xlsm", "soci.xls", "soci.ods", "soci1904.xlsx",
                             "soci1904.xlsm", "soci1904.xls", "soci1904.ods"}) {
        SCOPED_TRACE(name);
        const std::string b = bytes_of(name);
        ASSERT_FALSE(b.empty());
        // The name plays no part: the content tells the format.
        auto r = leggi("senza-estensione", as_bytes(b));
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->size(), 1u);  // the empty sheet is dropped
        EXPECT_EQ((*r)[0].nome, "Soci");
        Grid g;
        std::vector<std::uint64_t> ns;
        for (const auto& row : (*r)[0].righe) {
            g.push_back(row.celle);
            ns.push_back(row.n);
        }
        EXPECT_EQ(ns, (std::vector<std::uint64_t>{3, 5}));
        EXPECT_EQ(g, SOCI);
    }
}

TEST(FixturesTest, TheCsvExportAndTheSameCellsAsXlsb) {
    auto r = leggi("soci.csv", as_bytes(bytes_of("soci.csv")));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    const Foglio& f = (*r)[0];
    EXPECT_EQ(f.nome, "soci");
    ASSERT_EQ(f.righe.size(), 2u);
    EXPECT_EQ(f.righe[0].n, 3u);
    EXPECT_EQ(f.righe[1].n, 5u);
    // Columns count from A; the text keeps what the export wrote.
    EXPECT_EQ(f.righe[0].celle,
              (std::vector<std::string>{"", "", "Rossi", "42", "", "0.5", "1000000000000000",
                                        "2024-03-01", "2024-03-01 10:31:00", "2"}));
    EXPECT_EQ(f.righe[1].celle,
              (std::vector<std::string>{"", "", "Città d'Arte", "-3.25", "", "", "", "", "", ""}));

    using namespace tabelle_test;
    const auto real = [](std::uint32_t col, std::uint32_t style, double v) {
        std::string s = b12cell(col, style);
        put64f(s, v);
        return b12(0x05, s);
    };
    const auto isst = [](std::uint32_t col, std::uint32_t i) {
        std::string s = b12cell(col, 0);
        put32(s, i);
        return b12(0x07, s);
    };
    std::string formula = b12cell(9, 0);
    put64f(formula, 2);
    formula += std::string(2, '\0');
    const std::string sheet = b12row(2) + isst(2, 0) + real(3, 0, 42) + real(5, 0, 0.5) +
                              real(6, 0, 1e15) + real(7, 1, 45352) +
                              real(8, 1, 45352.0 + (10 * 60 + 31) / 1440.0) + b12(0x09, formula) +
                              b12row(4) + isst(2, 1) + real(3, 0, -3.25);
    for (bool d1904 : {false, true}) {
        std::string s = sheet;
        if (d1904) {
            // The same days in the 1904 system.
            s = b12row(2) + isst(2, 0) + real(3, 0, 42) + real(5, 0, 0.5) + real(6, 0, 1e15) +
                real(7, 1, 43890) + real(8, 1, 43890.0 + (10 * 60 + 31) / 1440.0) +
                b12(0x09, formula) + b12row(4) + isst(2, 1) + real(3, 0, -3.25);
        }
        auto x = leggi("soci.xlsb", as_bytes(xlsb({{"Soci", s}, {"Vuoto", ""}},
                                                  {" Rossi ", "Citt\xC3\xA0 d'Arte"}, d1904)));
        ASSERT_TRUE(x) << x.error().message;
        ASSERT_EQ(x->size(), 1u);
        Grid g;
        for (const auto& row : (*x)[0].righe) g.push_back(row.celle);
        EXPECT_EQ(g, SOCI) << d1904;
    }
}

}  // namespace
