// Replays the fuzz corpus of the main workstation's five body readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/ingressi_postazioni_fuzz.cpp"

namespace {

TEST(PostazioniCorpusTest, BodyReadersKeepTheirRules) {
    const std::filesystem::path dir = std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" /
                                      "corpus" / "ingressi_postazioni";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(ingressi_postazioni_fuzz::un_caso(bytes), "");
        ++files;
    }
    EXPECT_GE(files, 10);
}

}  // namespace
