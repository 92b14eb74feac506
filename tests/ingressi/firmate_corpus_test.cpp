// Replays the fuzz corpus of the signed-request header check and the tablet body readers.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/ingressi_firmate_fuzz.cpp"

namespace {

TEST(FirmateCorpusTest, HeaderCheckAndBodyReadersKeepTheirRules) {
    EXPECT_GE(qvtest::replay_corpus("ingressi_firmate", ingressi_firmate_fuzz::un_caso), 10);
}

}  // namespace
