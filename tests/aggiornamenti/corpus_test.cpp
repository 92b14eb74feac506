// Replays the fuzz corpora of the feed reader and the signature-file reader.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/aggiornamenti_feed_fuzz.cpp"
#include "../../fuzz/aggiornamenti_firma_fuzz.cpp"

namespace {

using qvtest::replay_corpus;

TEST(CorpusTest, FeedDocuments) {
    EXPECT_GT(replay_corpus("aggiornamenti_feed", aggiornamenti_feed_fuzz::one_feed), 0);
}

TEST(CorpusTest, SignatureFilesAndKeys) {
    EXPECT_GT(replay_corpus("aggiornamenti_firma", aggiornamenti_firma_fuzz::one_signature), 0);
}

}  // namespace
