// Replays the committed corpus of every fuzz target (fuzz/corpus/<target>): each file must keep
// its target's invariant, as under the fuzzer.

#include <gtest/gtest.h>

#define QV_FUZZ_REPLAY
// Replays saved fuzz inputs as ordinary tests. The fuzz sources are compiled into this unit, after
// the macros they are built with here, and each test passes its target's one_input to replay,
// which loads that target's files and expects an empty answer for each. Targets that work on a
// database get it from the test, either one for the whole corpus or one per input.
#define QV_FUZZ_CORPUS (std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" / "corpus")
#include "../../fuzz/backup_file_fuzz.cpp"
#include "../../fuzz/chiamata_fuzz.cpp"
#include "../../fuzz/crm_import_fuzz.cpp"
#include "../../fuzz/db_tx_fuzz.cpp"
#include "../../fuzz/entry_view_fuzz.cpp"
#include "../../fuzz/json_strict_fuzz.cpp"
#include "../../fuzz/page_message_fuzz.cpp"
#include "../../fuzz/postazione_config_fuzz.cpp"
#include "../../fuzz/store_ops_fuzz.cpp"

namespace {

// Every file of the target's corpus through `check`, which answers what went wrong or "".
template <class F>
void replay(std::string_view target, F&& check) {
    const auto files = fuzz_support::corpus(target);
    // Without this check an empty corpus would pass, because the loop would have nothing to test.
    EXPECT_FALSE(files.empty()) << target;
    for (const auto& [name, bytes] : files) {
        // Adds target and file name to a failure, so the offending input can be found.
        SCOPED_TRACE(std::string(target) + "/" + name);
        EXPECT_EQ(check(bytes), "");
    }
}

TEST(FuzzCorpusTest, StoreKeysAndBatchOperations) {
    replay("store_ops", store_ops_fuzz::one_input);
}

TEST(FuzzCorpusTest, StrictJson) {
    replay("json_strict", json_strict_fuzz::one_input);
}

TEST(FuzzCorpusTest, EntryViews) {
    replay("entry_view", entry_view_fuzz::one_input);
}

TEST(FuzzCorpusTest, ForwardedCall) {
    replay("chiamata", chiamata_fuzz::one_input);
}

TEST(FuzzCorpusTest, WorkstationFile) {
    replay("postazione_config", postazione_config_fuzz::one_input);
}

TEST(FuzzCorpusTest, PageMessages) {
    replay("page_message", page_message_fuzz::one_input);
}

TEST(FuzzCorpusTest, DbTxBatchesOnOneFile) {
    // One scratch serves the whole corpus, so the lambda takes it by reference.
    db_tx_fuzz::Scratch scratch;
    replay("db_tx", [&](std::string_view bytes) { return db_tx_fuzz::one_input(scratch, bytes); });
}

TEST(FuzzCorpusTest, CrmImportOnAGymWithData) {
    replay("crm_import", [](std::string_view bytes) {
        // Created inside the lambda, so each input gets a connection from its own call.
        const auto conn = crm_import_fuzz::scratch_database();
        return crm_import_fuzz::one_input(conn, bytes);
    });
}

TEST(FuzzCorpusTest, BackupFileOnAGymWithData) {
    const auto conn = backup_file_fuzz::scratch_database();
    replay("backup_file",
           [&](std::string_view bytes) { return backup_file_fuzz::one_input(conn, bytes); });
}

}  // namespace
