// LibreOffice, the outside check: it reads back the xlsb that the test-only BIFF12 writer makes
// (LibreOffice cannot write xlsb itself), with the values our reader sees. Its own profile per
// call.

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

}  // namespace
