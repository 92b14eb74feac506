// The names and paths of the page's downloads: "/" and control characters made "_", cut to 255
// bytes between whole characters with the extension and a copy's " (n)" kept; the free path in a
// real folder, and why there is none.

#include "commands/scaricamenti.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/fixture.hpp"
#include "util/utf8.hpp"

namespace {

namespace sc = commands::scaricamenti;

std::string volte(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ScaricamentiTest, NamesAreCutToWhatTheFileSystemTakes) {
    const std::string a254 = std::string(250, 'a') + ".png";
    const std::string qr = "qr-" + volte("\u00e0", 200) + "-" + volte("\u00e8", 100) + ".png";
    const std::string emoji = "x" + volte("\U0001F600", 100) + ".pdf";
    struct Caso {
        std::string suggerito;
        int copia;
        std::string atteso;
    };
    const Caso casi[] = {
        {"soci.csv", 0, "soci.csv"},
        {"soci.csv", 2, "soci (2).csv"},
        // "/" and control characters are replaced, never cut at: every part of the name stays.
        {"a/b/soci.csv", 0, "a_b_soci.csv"},
        {"qr-dell'orto/bianchi-anna.png", 0, "qr-dell'orto_bianchi-anna.png"},
        {"qr-rossi-\t\x7f/.png", 1, "qr-rossi-___ (1).png"},
        {"/", 0, "_"},
        {"", 0, "download"},
        {"..", 1, "download (1)"},
        {".config", 1, ".config (1)"},
        // 254 bytes are taken as they are; the copy's four bytes come off the part before the
        // extension, as do seven for the last copy.
        {a254, 0, a254},
        {a254, 1, std::string(247, 'a') + " (1).png"},
        {a254, sc::COPIE_MASSIME, std::string(244, 'a') + " (9999).png"},
        // Two-byte and four-byte characters, never split.
        {qr, 0, "qr-" + volte("\u00e0", 124) + ".png"},
        {qr, 1, "qr-" + volte("\u00e0", 122) + " (1).png"},
        {emoji, 0, "x" + volte("\U0001F600", 62) + ".pdf"},
        // An extension that leaves no room is cut with the rest.
        {"a." + std::string(300, 'b'), 0, "a." + std::string(253, 'b')},
    };
    for (const auto& c : casi) {
        const std::string n = sc::nome(c.suggerito, c.copia);
        EXPECT_EQ(n, c.atteso) << c.suggerito.size() << " bytes, copy " << c.copia;
        EXPECT_LE(n.size(), sc::NOME_MASSIMO);
        EXPECT_TRUE(util::utf8_valido(n));
    }
}

TEST(ScaricamentiTest, AFreePathNamesNothingThereOrSaysWhyThereIsNone) {
    namespace fs = std::filesystem;
    qvtest::TempDir d;
    const std::string lungo = "qr-" + volte("\u00e0", 200) + ".png";
    std::vector<fs::path> presi;
    for (int i = 0; i < 3; ++i) {
        auto p = sc::percorso_libero(d.path(), lungo);
        ASSERT_TRUE(p) << p.error().testo;
        EXPECT_EQ(p->filename().string(), sc::nome(lungo, i));
        // A file of that name can be made, and the next one must not name it (nor a dangling link).
        if (i == 1)
            fs::create_symlink(d.path() / "altrove", *p);
        else
            ASSERT_TRUE(std::ofstream(*p).good()) << *p;
        presi.push_back(*p);
    }
    EXPECT_EQ(sc::percorso_libero(d.path(), lungo, 2).error().codice, "nome");
    EXPECT_EQ(sc::percorso_libero(d.path(), lungo, 2).error().testo,
              fmt::format("nessun nome libero per {} nella cartella {}", sc::nome(lungo),
                          d.path().string()));
    EXPECT_EQ(sc::percorso_libero(d.path() / "manca", "a.csv").error().codice, "cartella");
    EXPECT_EQ(sc::percorso_libero(d.path() / "manca", "a.csv").error().testo,
              fmt::format("impossibile scrivere nella cartella {}: No such file or directory",
                          (d.path() / "manca").string()));
}

}  // namespace
