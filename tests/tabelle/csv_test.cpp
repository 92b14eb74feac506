// The CSV path of the reader: character sets, records and their line numbers, the delimiter, the
// limits and the sheet's name; and the cleaning of rows shared with the spreadsheets.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures/limits.hpp"
#include "ostili.hpp"
#include "tabelle/tabelle.hpp"

namespace {

using namespace tabelle;

Result<std::vector<Foglio>> read(std::string_view name, std::string_view bytes) {
    return leggi(name, as_bytes(bytes));
}

std::vector<std::vector<std::string>> cells(const Foglio& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : f.righe) out.push_back(r.celle);
    return out;
}
std::vector<std::uint64_t> numbers(const Foglio& f) {
    std::vector<std::uint64_t> out;
    for (const auto& r : f.righe) out.push_back(r.n);
    return out;
}

using Grid = std::vector<std::vector<std::string>>;

TEST(CsvTest, CharacterSetsByByteOrderMarkThenUtf8ThenWindows1252) {
    const struct {
        std::string bytes;
        std::string first;
    } cases[] = {
        {"\xEF\xBB\xBFnome;x", "nome"},                   // mark dropped
        {"\xEF\xBB\xBF\xFFnome;x", "\xEF\xBF\xBDnome"},   // malformed UTF-8 after a mark
        {std::string("\xFF\xFEn\0o\0;\0x\0", 10), "no"},  // UTF-16LE
        {std::string("\xFE\xFF\0n\0o\0;\0x", 10), "no"},  // UTF-16BE
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE;\0x\0", 10), "\xF0\x9F\x98\x80"},  // a pair
        {std::string("\xFF\xFE\x00\xDE;\0x\0", 8), "\xEF\xBF\xBD"},  // a lone surrogate
        {"citt\xC3\xA0;x", "citt\xC3\xA0"},                          // valid UTF-8 as it is
        {"citt\xE0;x", "citt\xC3\xA0"},                              // Windows-1252 E0 is à
        {"\x80\x81\x8D\x8F\x90\x9D\x9F;x",
         "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
        {"\xED\xA0\x80;x", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        auto r = read("a.csv", c.bytes);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ((*r)[0].righe[0].celle[0], c.first) << c.bytes;
    }
}

// A record's number is its row as a spreadsheet opening the file shows it: blank lines are rows
// (empty, so dropped, leaving gaps), a line break inside a quoted field is not (the cell holds two
// lines). Before, the numbers followed the lines of the text: the record after a cell of two lines
// was numbered one more than its row in the sheet. (LibreOfficeTest checks the same numbers
// against LibreOffice's own reading.)
TEST(CsvTest, RecordsAreNumberedByTheRowsASpreadsheetShows) {
    for (std::string eol : {"\n", "\r\n", "\r"}) {
        const struct {
            std::string text;
            std::vector<std::uint64_t> numbers;
        } cases[] = {
            {"a;b" + eol + eol + eol + "\"x" + eol + "y\";c" + eol + "d;\"e\"\"f\"" + eol +
                 "   ;  " + eol + "g;h",
             {1, 4, 5, 7}},
            {"Nome;Note" + eol + "Anna;\"prima" + eol + "seconda\"" + eol + "Bruno;x", {1, 2, 3}},
            {"Nome;Note" + eol + "Anna;\"" + eol + eol + eol + "\"" + eol + "Bruno;\"a" + eol +
                 "b\"" + eol + eol + "Carla;y" + eol,
             {1, 2, 3, 5}},
            // Other line ends inside the cell than between the records.
            {"Nome;Note" + eol + "Anna;\"a\r\nb\nc\rd\"" + eol + "Bruno;x", {1, 2, 3}},
            // A cell holding only line breaks is blank: its row goes, the next keeps its number.
            {"Nome;Note" + eol + "\"" + eol + eol + "\";" + eol + "Bruno;x", {1, 3}},
        };
        for (const auto& c : cases) {
            auto r = read("soci.csv", c.text);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(numbers((*r)[0]), c.numbers) << c.text;
        }
        auto r = read("soci.csv", cases[0].text);
        EXPECT_EQ(cells((*r)[0]),
                  (Grid{{"a", "b"}, {"x" + eol + "y", "c"}, {"d", "e\"f"}, {"g", "h"}}));
    }
}

TEST(CsvTest, UnreadableRecordsFailTheCallButTheDelimiterSearchSkipsThem) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"a;b\n\"c\"x;d\n", "riga 2: testo dopo le virgolette di chiusura di un campo"},
        {"a;b\nc;\"d\ne\n", "riga 2: virgolette aperte e mai chiuse"},
        {"a;\"b\nc\";d\n\"e\"f;g\n", "riga 2: testo dopo le virgolette di chiusura di un campo"},
    };
    for (const auto& c : cases) {
        auto r = read("x.csv", c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (Errore{"tabella/illeggibile", c.message}));
    }
    // A bad record counts toward the 50 and is skipped; the reader then goes on at the next line.
    EXPECT_EQ(separatore("\"a\"b;c\nd;e\nf;g\n"), ';');
    auto l = lettore("\"a\"b;c\nd;e\n", ';');
    auto first = l.prossimo();
    ASSERT_TRUE(first && !*first);
    auto second = l.prossimo();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->riga, 2u);
    EXPECT_EQ((*second)->n_campi, 2u);
    // A quote inside an unquoted field is kept.
    auto q = read("q.csv", "5\" schermo;b");
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[0].righe[0].celle[0], "5\" schermo");
}

TEST(CsvTest, DelimiterIsTheEarliestCandidateWithTheBestMode) {
    const struct {
        std::string text;
        char delim;
    } cases[] = {
        {"a;b,c\nd;e,f\n", ';'},                        // tie: ";" comes first
        {"Rossi, Mario\nBianchi\nVerdi\nNeri\n", ','},  // every mode is one field
        {"a\tb\tc\nd\te\tf\n", '\t'},
        {"a|b\nc|d\n", '|'},
        {"a,b;c\nd,e\nf,g\n", ','},  // ";" splits only one line
        {"", ','},
    };
    for (const auto& c : cases) EXPECT_EQ(separatore(c.text), c.delim) << c.text;
    auto r = read("l.csv", "Rossi, Mario\nBianchi\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(cells((*r)[0]), (Grid{{"Rossi", "Mario"}, {"Bianchi", ""}}));
}

TEST(CsvTest, NamesPathsAndLimits) {
    const struct {
        std::string name;
        std::string sheet;
    } names[] = {{"C:\\dati\\soci.2024.csv", "soci.2024"},
                 {"/home/a/SOCI.CSV", "SOCI"},
                 {"soci.xlsx.txt", "soci.xlsx"},
                 {"x.TSV", "x"}};
    for (const auto& c : names) {
        auto r = read(c.name, "a;b");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ((*r)[0].nome, c.sheet);
    }
    // No extension, or another one: the spreadsheet path, which refuses a text.
    for (const char* name : {"soci", "soci.xlsx", "csv"}) {
        auto r = read(name, "a;b");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, "tabella/formato") << name;
    }
    // Size: exactly 20 MiB is read, one byte more is refused.
    std::string big(MAX_BYTES, 'a');
    for (std::size_t i = 2000; i < big.size(); i += 2000) big[i] = '\n';
    auto ok = read("big.csv", big);
    ASSERT_TRUE(ok) << ok.error().message;
    big.push_back('a');
    EXPECT_EQ(read("big.csv", big).error(),
              (Errore{"tabella/troppo-grande", "il file supera i 20 MB"}));

    EXPECT_EQ(read("e.csv", "").error(), (Errore{"tabella/vuota", "il file non contiene righe"}));
    EXPECT_EQ(read("e.csv", " ; \n\n;;\n").error(),
              (Errore{"tabella/vuota", "il file non contiene righe"}));
}

TEST(CsvTest, RowsAndColumnsLimits) {
    std::string rows;
    for (int i = 0; i < 20000; ++i) rows += "x;" + std::to_string(i) + "\n";
    auto ok = read("r.csv", rows + "\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].righe.size(), 20000u);
    EXPECT_EQ(read("r.csv", rows + "y;1\n").error(),
              (Errore{"tabella/troppo-grande", "il file ha piu' di 20000 righe"}));
    std::string empties;
    for (int i = 0; i < 20001; ++i) empties += ";;;\n";
    EXPECT_EQ(read("r.csv", "a;b\n" + empties).error(),
              (Errore{"tabella/troppo-grande", "il file ha piu' di 20000 righe"}));

    std::string wide(199, ';');
    auto w = read("w.csv", wide + "z\n" + wide + ";;;;\n");
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)[0].righe[0].celle.size(), 200u);
    EXPECT_EQ((*w)[0].righe[0].celle[199], "z");
    EXPECT_EQ(read("w.csv", wide + ";z\n").error(),
              (Errore{"tabella/troppo-grande", "il file ha piu' di 200 colonne"}));
    // Ten million delimiters on one line (a million under the sanitizers) cost no more than the
    // fields that hold something.
    std::string many(qvtest::test_size(10'000'000, 1'000'000), ';');
    EXPECT_EQ(read("m.csv", "a" + many + "b").error(),
              (Errore{"tabella/troppo-grande", "il file ha piu' di 200 colonne"}));
    auto m = read("m.csv", "a;b\n" + many);
    ASSERT_TRUE(m);
    EXPECT_EQ(cells((*m)[0]), (Grid{{"a", "b"}}));
}

TEST(CsvTest, ARecordKeepsFieldsUpToItsFirstNonEmptyOnePastTheLimit) {
    // Past 3 columns: blanks (Unicode ones too) are skipped, "d" is kept as the last field, what
    // follows is only counted.
    auto l = Lettore("a;b;c;;  ;\xC2\xA0;d;e;\"f\"\ng;h\n", ';', Misura{.colonne = 3});
    auto r = l.prossimo();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->campi, (std::vector<std::pair<std::uint32_t, std::string>>{
                               {0, "a"}, {1, "b"}, {2, "c"}, {6, "d"}}));
    EXPECT_EQ((*r)->n_campi, 9u);
    auto next = l.prossimo();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->riga, 2u);
    // A line of a million fields keeps 201 of them.
    const std::string line = tabelle_test::csv_riga(2'000'000);
    auto big = Lettore(line, ',', Misura{.colonne = MAX_COLUMNS});
    auto one = big.prossimo();
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->campi.size(), 201u);
    EXPECT_EQ((*one)->n_campi, 1'000'001u);

    // The call still reads every record: an unreadable one or the 20,001st after a record too
    // wide gives its own error, as when the width is decided after reading.
    const std::string wide = std::string(200, ';') + "x";
    std::string many;
    for (int i = 0; i < 20'001; ++i) many += "a;b\n";
    const struct {
        std::string text;
        Errore errore;  // empty code: read, 200 columns wide
    } cases[] = {
        {std::string(199, ';') + "z;  ;\xC2\xA0;\t;\"\"\n", {}},
        {wide + "\n", troppo_colonne()},
        {wide + "\n\"a\"b;c\n",
         {"tabella/illeggibile", "riga 2: testo dopo le virgolette di chiusura di un campo"}},
        {wide + "\n" + many, troppo_righe()},
    };
    for (const auto& c : cases) {
        auto res = read("w.csv", c.text);
        if (c.errore.code.empty()) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ((*res)[0].righe[0].celle.size(), 200u);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error(), c.errore);
        }
    }
}

TEST(CsvTest, TheDelimiterChoiceReadsEachRecordOnlySoFar) {
    // Read whole, ";" splits the last two lines; read 64 bytes far, the long second record is
    // the last one the choice reads, and "," splits the first.
    const std::string text = "a,b\nc" + std::string(100, 'x') + "\ne;f\ng;h\n";
    EXPECT_EQ(separatore(text), ';');
    EXPECT_EQ(separatore(text, 64), ',');
    // A cut record counts the fields begun within the bytes read, and ends the reading.
    auto l = Lettore("a;b;c;d;e;f\ng;h\n", ';', Misura{.lunghezza = 5, .campi = false});
    auto r = l.prossimo();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->n_campi, 3u);
    EXPECT_TRUE((*r)->campi.empty());
    EXPECT_FALSE(l.prossimo());
}

TEST(CleanTest, DropsEmptyRowsCutsTrailingColumnsAndKeepsInnerOnes) {
    auto r = ripulisci({{3, {"a", "", "c", "", ""}}, {4, {"", "", ""}}, {5, {}}, {7, {"", "b"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<Riga>{{3, {"a", "", "c"}}, {7, {"", "b", ""}}}));

    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> many;
    for (std::uint32_t i = 1; i <= 20001; ++i) many.push_back({i, {"x"}});
    many.push_back({20002, std::vector<std::string>(300, "y")});
    EXPECT_EQ(ripulisci(many).error(), troppo_righe());
    // Rows still count once the width limit has stopped storing them.
    many.erase(many.begin());
    std::rotate(many.begin(), many.end() - 1, many.end());
    EXPECT_EQ(ripulisci(many).error(), troppo_righe());
    many.pop_back();
    EXPECT_EQ(ripulisci(many).error(), troppo_colonne());
}

}  // namespace
