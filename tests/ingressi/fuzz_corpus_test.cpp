// Replays the fuzz corpora of the request reader and of the gzip body decoder.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/ingressi_decomprimi_fuzz.cpp"
#include "../../fuzz/ingressi_lettura_fuzz.cpp"

namespace {

using qvtest::replay_corpus;

TEST(IngressiCorpusTest, ReaderOutcomesStayWithinTheLimits) {
    EXPECT_GT(replay_corpus("ingressi_lettura", ingressi_lettura_fuzz::una_lettura), 0);
}

TEST(IngressiCorpusTest, DecoderAnswersBytesOrARefusal) {
    EXPECT_GT(replay_corpus("ingressi_decomprimi", ingressi_decomprimi_fuzz::un_caso), 0);
}

}  // namespace
