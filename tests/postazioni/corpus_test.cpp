// Replays the fuzz corpora of the workstation client's reply reader and pairing-code decoder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#define QV_FUZZ_REPLAY
#include "../../fuzz/postazioni_codice_fuzz.cpp"
#include "../../fuzz/postazioni_risposta_fuzz.cpp"

namespace {

template <class F>
int replay(const char* nome, F&& un_caso) {
    const std::filesystem::path dir =
        std::filesystem::path(QV_FIXTURES) / ".." / ".." / "fuzz" / "corpus" / nome;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(un_caso(bytes), "");
        ++files;
    }
    return files;
}

TEST(PostazioniCorpus, ReplyReaderKeepsItsRules) {
    EXPECT_GE(replay("postazioni_risposta", postazioni_risposta_fuzz::un_caso), 10);
}

TEST(PostazioniCorpus, PairingCodeDecoderKeepsItsRules) {
    EXPECT_GE(replay("postazioni_codice", postazioni_codice_fuzz::un_caso), 8);
}

}  // namespace
