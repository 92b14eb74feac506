// Replays the crm dispatcher's fuzz corpus: each file is one call on a fresh scratch database.

#include <gtest/gtest.h>

#include <string_view>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/crm_dispatch_fuzz.cpp"

namespace {

TEST(DispatchCorpusTest, EveryFileAnswersAValueOrACrmError) {
    const int files = qvtest::replay_corpus("crm_dispatch", [](std::string_view bytes) {
        const auto conn = crm_dispatch_fuzz::scratch_database();
        return crm_dispatch_fuzz::one_call(conn, bytes);
    });
    EXPECT_GT(files, 0);
}

}  // namespace
