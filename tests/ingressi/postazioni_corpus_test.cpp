// Replays the fuzz corpus of the main workstation's five body readers.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/ingressi_postazioni_fuzz.cpp"

namespace {

TEST(PostazioniCorpusTest, BodyReadersKeepTheirRules) {
    EXPECT_GE(qvtest::replay_corpus("ingressi_postazioni", ingressi_postazioni_fuzz::un_caso), 10);
}

}  // namespace
