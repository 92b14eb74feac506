// Replays the fuzz corpora of the feed reader and the signature-file reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/aggiornamenti_feed_fuzz.cpp"
#include "../../fuzz/aggiornamenti_firma_fuzz.cpp"

namespace {

int replay(std::string_view name, const std::function<std::string(std::string_view)>& one) {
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

TEST(CorpusTest, FeedDocuments) {
    EXPECT_GT(replay("aggiornamenti_feed", aggiornamenti_feed_fuzz::one_feed), 0);
}

TEST(CorpusTest, SignatureFilesAndKeys) {
    EXPECT_GT(replay("aggiornamenti_firma", aggiornamenti_firma_fuzz::one_signature), 0);
}

}  // namespace
