// LibreOffice, the outside check: it reads back the xlsb that the test-only BIFF12 writer makes
// (LibreOffice cannot write xlsb itself), with the values our reader sees; and it opens a CSV file
// as a spreadsheet does, whose rows our reader numbers alike. Its own profile per call.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tabelle/tabelle.hpp"
#include "writers.hpp"

namespace {

using namespace tabelle_test;

TEST(LibreOfficeTest, ReadsTheXlsbOfTheTestWriter) {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "soffice is missing";
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("qv-lo-xlsb-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto real = [](std::uint32_t col, double v) {
        std::string s = b12cell(col, 0);
        put64f(s, v);
        return b12(0x05, s);
    };
    std::string isst = b12cell(2, 0);
    put32(isst, 0);
    const std::string file = xlsb({{"Soci", b12row(2) + b12(0x07, isst) + real(3, 42) +
                                                real(5, 0.5) + b12row(4) + real(2, -3.25)},
                                   {"Vuoto", ""}},
                                  {" Rossi "});
    std::ofstream(dir / "soci.xlsb", std::ios::binary) << file;
    const std::string cmd = fmt::format(
        "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to "
        "'csv:Text - txt - csv (StarCalc):59,34,76' --outdir {0} {0}/soci.xlsb >/dev/null 2>&1",
        dir.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "soci.csv", std::ios::binary);
    const std::string csv{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove_all(dir);
    EXPECT_EQ(csv, ";;;;;\n;;;;;\n;; Rossi ;42;;0.5\n;;;;;\n;;-3.25;;;\n");

    // Our reader sees the same cells.
    auto r = tabelle::leggi("soci.xlsb", tabelle::as_bytes(file));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0].righe[0].celle, (std::vector<std::string>{"Rossi", "42", "", "0.5"}));
    EXPECT_EQ((*r)[0].righe[1].celle, (std::vector<std::string>{"-3.25", "", "", ""}));
}

// The rows of a CSV file are numbered as a spreadsheet opening it shows them: LibreOffice turns the
// file into a workbook, whose rows our reader numbers by the sheet's own row numbers, and the CSV
// read directly gives the same numbers and cells (blank lines are rows, a line break inside a
// quoted cell is not), for every kind of line end.
TEST(LibreOfficeTest, NumbersTheRowsOfACsvAsTheSpreadsheetDoes) {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "soffice is missing";
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("qv-lo-csv-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string eol[] = {"\n", "\r\n", "\r"};
    for (int i = 0; i < 3; ++i) {
        const std::string& e = eol[i];
        const std::string csv = "Nome;Note" + e + "Anna;\"prima" + e + "seconda\"" + e + e +
                                "Bruno;\"a" + e + e + "b\"\"c\"" + e + "   ;  " + e +
                                "Carla;\"x\r\ny\"" + e + e + e + "Dario;z" + e;
        const std::string name = fmt::format("soci{}", i);
        std::ofstream(dir / (name + ".csv"), std::ios::binary) << csv;
        const std::string cmd = fmt::format(
            "soffice -env:UserInstallation=file://{0}/profile --headless --infilter='Text - txt - "
            "csv (StarCalc):59,34,76' --convert-to xlsx --outdir {0} {0}/{1}.csv >/dev/null 2>&1",
            dir.string(), name);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(dir / (name + ".xlsx"), std::ios::binary);
        const std::string xlsx{std::istreambuf_iterator<char>(in), {}};

        auto ours = tabelle::leggi(name + ".csv", tabelle::as_bytes(csv));
        auto theirs = tabelle::leggi(name + ".xlsx", tabelle::as_bytes(xlsx));
        ASSERT_TRUE(ours) << ours.error().message;
        ASSERT_TRUE(theirs) << theirs.error().message;
        std::vector<std::pair<std::uint64_t, std::string>> a, b;
        for (const auto& r : (*ours)[0].righe) a.emplace_back(r.n, r.celle[0]);
        for (const auto& r : (*theirs)[0].righe) b.emplace_back(r.n, r.celle[0]);
        EXPECT_EQ(a, b) << i;
        EXPECT_EQ(a.back(), (std::pair<std::uint64_t, std::string>{9, "Dario"})) << i;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
