// Replays the fuzz corpora of the workstation client's reply reader and pairing-code decoder.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/postazioni_codice_fuzz.cpp"
#include "../../fuzz/postazioni_risposta_fuzz.cpp"

namespace {

using qvtest::replay_corpus;

TEST(PostazioniCorpus, ReplyReaderKeepsItsRules) {
    EXPECT_GE(replay_corpus("postazioni_risposta", postazioni_risposta_fuzz::un_caso), 10);
}

TEST(PostazioniCorpus, PairingCodeDecoderKeepsItsRules) {
    EXPECT_GE(replay_corpus("postazioni_codice", postazioni_codice_fuzz::un_caso), 8);
}

}  // namespace
