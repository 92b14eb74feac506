// Replays the fuzz corpora of the request reader and of the gzip body decoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/ingressi_decomprimi_fuzz.cpp"
#include "../../fuzz/ingressi_lettura_fuzz.cpp"

namespace {

template <class F>
int replay(const char* name, F&& one) {
    const std::filesystem::path dir =
        std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" / "corpus" / name;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(one(bytes), "");
        ++files;
    }
    return files;
}

TEST(IngressiCorpusTest, ReaderOutcomesStayWithinTheLimits) {
    EXPECT_GT(replay("ingressi_lettura", ingressi_lettura_fuzz::una_lettura), 0);
}

TEST(IngressiCorpusTest, DecoderAnswersBytesOrARefusal) {
    EXPECT_GT(replay("ingressi_decomprimi", ingressi_decomprimi_fuzz::un_caso), 0);
}

}  // namespace
