// The text of each kind of spreadsheet cell, and the strict base64 decoder of the command.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tabelle/base64.hpp"
#include "tabelle/tabelle.hpp"

namespace {

using namespace tabelle;

TEST(CellTest, TextOfEveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
    // 2024-03-01 is day 45352 of the 1900 system and day 43890 of the 1904 one.
    const struct {
        Cella cell;
        std::string text;
    } cases[] = {
        {Vuota{}, ""},
        {ErroreCella{}, ""},
        {Intero{-42}, "-42"},
        {Decimale{42.0}, "42"},
        {Decimale{-0.0}, "0"},
        {Decimale{0.5}, "0.5"},
        {Decimale{0.1}, "0.1"},
        {Decimale{3.5}, "3.5"},
        {Decimale{1e15}, "1000000000000000"},
        {Decimale{-123456789012345.0}, "-123456789012345"},
        {Decimale{1.5e-7}, "0.00000015"},
        {Decimale{1e20}, "100000000000000000000"},
        {Decimale{std::nan("")}, "NaN"},
        {Decimale{inf}, "inf"},
        {Decimale{-inf}, "-inf"},
        {Testo{"\u00a0 Mario \t"}, "Mario"},
        {Booleano{true}, "true"},
        {Booleano{false}, "false"},
        {DataOra{45352.0}, "2024-03-01"},
        {DataOra{45352.4375}, "2024-03-01T10:30:00"},
        // 10:31 stored as a fraction just below the minute: rounded to the millisecond first.
        {DataOra{45352.0 + (10 * 60 + 31) / 1440.0}, "2024-03-01T10:31:00"},
        {DataOra{45352.0 + 0.0004 / 86400}, "2024-03-01"},  // milliseconds are not a time
        {DataOra{43890.4375, true}, "2024-03-01T10:30:00"},
        {DataOra{0.0, true}, "1904-01-01"},
        {DataOra{1.0}, "1900-01-01"},
        {DataOra{59.0}, "1900-02-28"},
        {DataOra{0.4375}, "1899-12-30T10:30:00"},  // a time of day alone: day 0 does not move
        {DataOra{0.0}, "1899-12-30"},
        {DataOra{61.0}, "1900-03-01"},
        // The last day with a four-digit year; from the next one on, the serial as a number.
        {DataOra{2958465.0}, "9999-12-31"},
        {DataOra{2958465.5}, "9999-12-31T12:00:00"},
        {DataOra{2958465.0 + 86399999.6 / 86400000.0}, "2958465.9999999953"},
        {DataOra{2958466.0}, "2958466"},
        {DataOra{2958466.5}, "2958466.5"},
        {DataOra{2957003.0, true}, "9999-12-31"},
        {DataOra{2957004.0, true}, "2957004"},
        {DataOra{0.5, false, true}, "0.5"},
        {DataOra{30.0, false, true}, "30"},
        {DataIso{"2024-03-01T00:00:00"}, "2024-03-01"},
        {DataIso{"2024-03-01T10:31:00"}, "2024-03-01T10:31:00"},
        {DataIso{"T00:00:00"}, ""},
        {DurataIso{"PT10H30M"}, "PT10H30M"},
    };
    for (const auto& c : cases) EXPECT_EQ(cella(c.cell), c.text) << c.text;
}

TEST(Base64Test, StrictAndSaysWhy) {
    const struct {
        std::string text;
        std::string result;  // decoded bytes, or the error
        bool ok;
    } cases[] = {
        {"", "", true},
        {"YQ==", "a", true},
        {"YWI=", "ab", true},
        {"YWJj", "abc", true},
        {"+/+/", "\xFB\xFF\xBF", true},
        {"YQ=",
         "base64 non valido: la lunghezza 3 non e' un multiplo di 4 (manca il riempimento «=»)",
         false},
        {"YWJj\nYWJj", "base64 non valido: a capo alla posizione 5", false},
        {"YWJj\r\n", "base64 non valido: a capo alla posizione 5", false},
        {"QR==", "base64 non valido: bit di avanzo non nulli nell'ultimo gruppo", false},
        {"YWJ=", "base64 non valido: bit di avanzo non nulli nell'ultimo gruppo", false},
        {"YW=j", "base64 non valido: «=» fuori posto alla posizione 3", false},
        {"Y===", "base64 non valido: «=» fuori posto alla posizione 2", false},
        {"YQ==YQ==", "base64 non valido: «=» fuori posto alla posizione 3", false},
        {"YW-j", "base64 non valido: carattere «-» alla posizione 3", false},
        {"YW j", "base64 non valido: carattere 0x20 alla posizione 3", false},
    };
    for (const auto& c : cases) {
        auto r = base64_rigoroso(c.text);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(std::string(r->begin(), r->end()), c.result);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.result);
        }
    }
}

}  // namespace
