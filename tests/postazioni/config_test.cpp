/*
 * Checks how settings travel between a ConfigPostazione and the file postazione.json in a
 * directory. The tests turn on one fixture pair: sample() is the value and SAMPLE_TEXT its exact
 * text, so saving is compared byte for byte and reading is tried on small edits of that text.
 * salva writes a temporary file and renames it over the target, analizza judges text in memory,
 * and leggi applies the same rules to the file on disk. Tests that touch the disk work in a
 * TempDir of their own.
 */
#include "postazioni/config.hpp"
#include "fixtures/limits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace postazioni::config;

// Must stay in step with SAMPLE_TEXT: a field changed here without the same change there breaks
// the byte comparisons.
ConfigPostazione sample() {
    return ConfigPostazione{
        "Cassa 2",
        Principale{"Reception è qui", {"192.168.1.10", "10.0.0.2"}, 8787, "AB:CD", "MIIB=="},
        std::string(64, 'a'), std::string(64, 'b'), 0};
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// read sees the whole text. Existing content is truncated.
void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

constexpr std::string_view SAMPLE_TEXT = R"({
  "nome": "Cassa 2",
  "principale": {
    "nome": "Reception è qui",
    "indirizzi": [
      "192.168.1.10",
      "10.0.0.2"
    ],
    "porta": 8787,
    "impronta": "AB:CD",
    "radice": "MIIB=="
  },
  "token": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "segreto": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "seq_tetto": 0
})";

TEST(ConfigSalva, ExactFormatMode0600AndIdenticalBytes) {
    qvtest::TempDir tmp;
    // Neither level exists yet, so salva has to create the whole path.
    const fs::path dir = tmp.path() / "nuova" / "cartella";
    ASSERT_TRUE(salva(dir, sample()).has_value());
    const fs::path file = dir / "postazione.json";
    EXPECT_EQ(slurp(file), SAMPLE_TEXT);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving the same value over an existing file must succeed and give the same bytes.
    ASSERT_TRUE(salva(dir, sample()).has_value());
    EXPECT_EQ(slurp(file), SAMPLE_TEXT);
    EXPECT_EQ(leggi(dir), sample());
    EXPECT_FALSE(fs::exists(dir / "postazione.json.tmp"));
}

TEST(ConfigSalva, StaleTemporaryFilesAndFailedRenames) {
    qvtest::TempDir tmp;
    const fs::path dir = tmp.path();
    // A leftover from an interrupted save must not block the next one, nor survive it.
    write(dir / "postazione.json.tmp", "vecchio");
    ASSERT_TRUE(salva(dir, sample()).has_value());
    EXPECT_FALSE(fs::exists(dir / "postazione.json.tmp"));

    // A rename over a non-empty directory fails: the temporary file stays, the next save goes.
    qvtest::TempDir other;
    fs::create_directories(other.path() / "postazione.json" / "x");
    auto r = salva(other.path(), sample());
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test. The system's
    // own wording after the path is left open.
    EXPECT_EQ(r.error().rfind((other.path() / "postazione.json").string() + ": ", 0), 0u)
        << r.error();
    EXPECT_TRUE(fs::exists(other.path() / "postazione.json.tmp"));
    fs::remove_all(other.path() / "postazione.json");
    ASSERT_TRUE(salva(other.path(), sample()).has_value());
    EXPECT_FALSE(fs::exists(other.path() / "postazione.json.tmp"));
    EXPECT_EQ(slurp(other.path() / "postazione.json"), SAMPLE_TEXT);
}

TEST(ConfigSalva, EmptyAddressListRoundTrips) {
    qvtest::TempDir tmp;
    auto c = sample();
    c.principale.indirizzi.clear();
    // The largest unsigned 64-bit value, 18446744073709551615, must come back exactly; a detour
    // through a double or a signed integer would change it.
    c.seq_tetto = UINT64_MAX;
    ASSERT_TRUE(salva(tmp.path(), c).has_value());
    EXPECT_NE(slurp(tmp.path() / "postazione.json").find("\"indirizzi\": [],"), std::string::npos);
    EXPECT_EQ(leggi(tmp.path()), c);
}

TEST(ConfigSalva, TheEpochAndTheRefusalFollowTheCeilingOnlyWhenThereAreAny) {
    qvtest::TempDir tmp;
    auto c = sample();
    c.epoca = std::string(32, '7');
    c.rifiuto = util::Errore{"postazione/non-autorizzata", "il principale non riconosce \"lei\""};
    ASSERT_TRUE(salva(tmp.path(), c).has_value());
    const std::string testo = slurp(tmp.path() / "postazione.json");
    EXPECT_TRUE(testo.ends_with(R"("seq_tetto": 0,
  "epoca": "77777777777777777777777777777777",
  "rifiuto": {
    "code": "postazione/non-autorizzata",
    "message": "il principale non riconosce \"lei\""
  }
})")) << testo;
    EXPECT_EQ(leggi(tmp.path()), c);
    // A refusal of the wrong shape is left out; an epoch of the wrong type is not.
    const std::string base(SAMPLE_TEXT);
    // Puts extra members right after the ceiling. The 14 is the length of "seq_tetto": 0 with its
    // quotes, colon and space.
    auto with = [&](std::string_view altro) {
        std::string t = base;
        t.replace(t.find("\"seq_tetto\": 0"), 14,
                  std::string("\"seq_tetto\": 0, ") + std::string(altro));
        return t;
    };
    // Three wrong shapes: not an object, a code that is not a string, and a missing message. The
    // rest of the file is still accepted.
    for (const char* r : {R"("rifiuto": "no")", R"("rifiuto": {"code": 1, "message": "m"})",
                          R"("rifiuto": {"code": "c"})"}) {
        auto letta = analizza(with(r));
        ASSERT_TRUE(letta) << r;
        EXPECT_EQ(letta->rifiuto, std::nullopt);
    }
    EXPECT_FALSE(analizza(with(R"("epoca": 7)")));
    // A file without the member is valid and gives an empty epoch.
    EXPECT_EQ(analizza(base)->epoca, "");
}

TEST(ConfigLeggi, ReadingRules) {
    const std::string base(SAMPLE_TEXT);
    // Swaps the first occurrence of from. It has to occur in the sample text, since replace throws
    // std::out_of_range when find returns npos.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = base;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_TRUE(analizza(base).has_value());
    // Unknown members are skipped, and even a name repeated inside one does no harm, whereas
    // repeating a known member is refused below.
    EXPECT_TRUE(
        analizza(with("\"seq_tetto\": 0", "\"seq_tetto\": 0, \"altro\": {\"x\": 1, \"x\": 2}"))
            .has_value());
    EXPECT_TRUE(analizza(base + "\n  \n").has_value());

    // Each entry is the valid text with one thing wrong, or no object at all. 70000 exceeds the
    // 65535 of a 16-bit port, 1.0 is not written as an integer, and the byte \xff can never occur
    // in UTF-8.
    const std::string bad[] = {
        with(",\n  \"seq_tetto\": 0", ""),
        with("\"porta\": 8787", "\"porta\": 70000"),
        with("\"porta\": 8787", "\"porta\": -1"),
        with("\"seq_tetto\": 0", "\"seq_tetto\": -1"),
        with("\"seq_tetto\": 0", "\"seq_tetto\": 1.0"),
        with("\"seq_tetto\": 0", "\"seq_tetto\": \"0\""),
        with("\"nome\": \"Cassa 2\"", "\"nome\": \"Cassa 2\", \"nome\": \"Cassa 3\""),
        with("\"porta\": 8787", "\"porta\": 8787, \"porta\": 8788"),
        with("\"10.0.0.2\"", "10"),
        with("\"token\"", "\"tokens\""),
        base + " x",
        with("Cassa 2", "Cassa \xff"),
        "",
        "[]",
    };
    for (const auto& t : bad) EXPECT_FALSE(analizza(t).has_value()) << t;

    qvtest::TempDir tmp;
    // leggi gives the same empty answer for a missing file as for one whose content is refused.
    EXPECT_EQ(leggi(tmp.path()), std::nullopt);
    write(tmp.path() / "postazione.json", with("\"porta\": 8787", "\"porta\": 70000"));
    EXPECT_EQ(leggi(tmp.path()), std::nullopt);
    write(tmp.path() / "postazione.json", base);
    EXPECT_EQ(leggi(tmp.path()), sample());
}

TEST(ConfigCancella, MissingCountsAsRemoved) {
    qvtest::TempDir tmp;
    ASSERT_TRUE(salva(tmp.path(), sample()).has_value());
    EXPECT_TRUE(cancella(tmp.path()).has_value());
    EXPECT_FALSE(fs::exists(tmp.path() / "postazione.json"));
    EXPECT_TRUE(cancella(tmp.path()).has_value());

    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_TRUE(salva(tmp.path(), sample()).has_value());
    // Removing a file needs write permission on its directory, not on the file, so taking that
    // away makes the deletion fail.
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = cancella(tmp.path());
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // directory read-only.
    fs::permissions(tmp.path(), fs::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (tmp.path() / "postazione.json").string() + ": Permission denied");
}

// `depth` arrays, or objects under the member "a", around 1.
std::string nested_text(std::size_t depth, bool objects) {
    // Built with loops so the helper itself never recurses. Depth 2 gives [[1]] or {"a":{"a":1}}.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

TEST(ConfigLeggi, AMillionLevelsAnywhereInTheFileAnswerWithoutACrash) {
    qvtest::TempDir dir;
    for (bool objects : {false, true}) {
        const std::string deep = nested_text(qvtest::DEEP_LEVELS, objects);
        // As a member the file does not have; on arrays also as a field and as the whole file.
        std::string extra(SAMPLE_TEXT);
        // Replacing zero characters is an insertion, so the deep value becomes a member just
        // before the ceiling. It must be skipped without using stack for each level.
        extra.replace(extra.find("\"seq_tetto\""), 0, "\"x\": " + deep + ",\n  ");
        auto read = analizza(extra);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->nome, "Cassa 2");
        if (objects) continue;
        std::string as_field(SAMPLE_TEXT);
        // The 9 covers "Cassa 2" with both quotes, so the deep array takes the place of a string
        // and has to be refused as the wrong type.
        as_field.replace(as_field.find("\"Cassa 2\""), 9, deep);
        EXPECT_FALSE(analizza(as_field));
        EXPECT_FALSE(analizza(deep));
        write(percorso(dir.path()), deep);
        EXPECT_FALSE(leggi(dir.path()));
    }
}

}  // namespace
