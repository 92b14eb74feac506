// Replays the spreadsheet reader's fuzz corpora: every file of each corpus gives a sound answer.

#include <gtest/gtest.h>

#include "fixtures/corpus.hpp"

#define QV_FUZZ_REPLAY
#include "../../fuzz/tabelle_base64_fuzz.cpp"
#include "../../fuzz/tabelle_cartella_fuzz.cpp"
#include "../../fuzz/tabelle_csv_fuzz.cpp"
#include "../../fuzz/tabelle_ods_fuzz.cpp"
#include "../../fuzz/tabelle_xls_fuzz.cpp"
#include "../../fuzz/tabelle_xlsb_fuzz.cpp"
#include "../../fuzz/tabelle_xlsx_fuzz.cpp"

namespace {

// Takes the target's function by forwarding reference, so one template serves all the corpora. A
// result of 0 fails too: a corpus that yields no file must not pass as a sound one.
template <class F>
void replay(const char* corpus, F&& one) {
    EXPECT_GT(qvtest::replay_corpus(corpus, one), 0) << corpus;
}

// Each target keeps its `one_input` in its own namespace, so all seven fit in one translation
// unit. `replay` uses EXPECT, so a failed count in one corpus doesn't stop the next.
TEST(TabelleCorpusTest, EveryFileGivesASoundAnswer) {
    replay("tabelle_base64", tabelle_base64_fuzz::one_input);
    replay("tabelle_cartella", tabelle_cartella_fuzz::one_input);
    replay("tabelle_csv", tabelle_csv_fuzz::one_input);
    replay("tabelle_ods", tabelle_ods_fuzz::one_input);
    replay("tabelle_xls", tabelle_xls_fuzz::one_input);
    replay("tabelle_xlsb", tabelle_xlsb_fuzz::one_input);
    replay("tabelle_xlsx", tabelle_xlsx_fuzz::one_input);
}

}  // namespace
