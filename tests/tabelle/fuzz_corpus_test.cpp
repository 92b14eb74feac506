// Replays the spreadsheet reader's fuzz corpora: every file of each corpus gives a sound answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/tabelle_base64_fuzz.cpp"
#include "../../fuzz/tabelle_csv_fuzz.cpp"
#include "../../fuzz/tabelle_ods_fuzz.cpp"
#include "../../fuzz/tabelle_xls_fuzz.cpp"
#include "../../fuzz/tabelle_xlsb_fuzz.cpp"
#include "../../fuzz/tabelle_xlsx_fuzz.cpp"

namespace {

void replay(const char* corpus, const std::function<std::string(std::string_view)>& one) {
    const std::filesystem::path dir =
        std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" / "corpus" / corpus;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(one(bytes), "");
        ++files;
    }
    EXPECT_GT(files, 0) << corpus;
}

TEST(TabelleCorpusTest, EveryFileGivesASoundAnswer) {
    replay("tabelle_base64", tabelle_base64_fuzz::one_input);
    replay("tabelle_csv", tabelle_csv_fuzz::one_input);
    replay("tabelle_ods", tabelle_ods_fuzz::one_input);
    replay("tabelle_xls", tabelle_xls_fuzz::one_input);
    replay("tabelle_xlsb", tabelle_xlsb_fuzz::one_input);
    replay("tabelle_xlsx", tabelle_xlsx_fuzz::one_input);
}

}  // namespace
