// Replays the crm dispatcher's fuzz corpus: each file is one call on a fresh scratch database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/crm_dispatch_fuzz.cpp"

namespace {

TEST(DispatchCorpusTest, EveryFileAnswersAValueOrACrmError) {
    const std::filesystem::path dir =
        std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" / "corpus" / "crm_dispatch";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        const auto conn = crm_dispatch_fuzz::scratch_database();
        EXPECT_EQ(crm_dispatch_fuzz::one_call(conn, bytes), "");
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
