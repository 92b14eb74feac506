// Hostile files at the real limits, each a few KB to a few MB: what they unpack to, repeat or
// chain would cost hundreds of megabytes to gigabytes if stored. Each is refused (or answered)
// after holding at most the reader's 64 MiB, measured as the peak resident growth of a child
// process that reads it.

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "ostili.hpp"
#include "picco.hpp"
#include "tabelle/tabelle.hpp"

namespace {

using namespace tabelle;
using namespace tabelle_test;

struct Caso {
    const char* nome;
    std::string file;
    std::string errore;  // the expected message
};

TEST(OstiliTest, RefusedWithinTheHeldCap) {
    const std::string oltre = "contenuto oltre il limite di 64 MiB";
    std::vector<Caso> casi;
    // One cell of 12 MiB of space runs, each asking for 1024 spaces (512 MiB of text).
    casi.push_back({"ods spaces",
                    ods("<table:table-row><table:table-cell><text:p>" +
                        ripeti(R"(<text:s text:c="1024"/>)", 16 << 20 >> 5) +
                        "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // One row of 200 cells of 200 characters, repeated 20,000 times: 800 MB from 500 bytes.
    casi.push_back({"ods repeated row",
                    ods(R"(<table:table-row table:number-rows-repeated="20000">)"
                        R"(<table:table-cell table:number-columns-repeated="200"><text:p>)" +
                        std::string(200, 'x') + "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // 64 MiB of empty shared strings.
    casi.push_back({"xlsx empty shared strings", xlsx(1, "", ripeti("<si/>", (64 << 20) / 5)),
                    formato(oltre).message});
    // Empty shared-string records, 24 MiB of them.
    casi.push_back({"xlsb empty shared strings",
                    xlsb({{"S", ""}}, std::vector<std::string>(3 << 20, "")),
                    formato(oltre).message});
    // A worksheet that is one 64 MiB comment: a token the parser would scan again at every piece.
    casi.push_back(
        {"xlsx one long comment", xlsx(1, "<!--" + std::string(64 << 20, ' ') + "-->", ""),
         illeggibile("S0", "XML non valido alla riga 1: elemento di oltre 1 MiB").message});
    casi.push_back({"xlsx 1001 sheets on one part",
                    xlsx(1001, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", ""),
                    troppo_fogli().message});
    casi.push_back(
        {"xls chain in a loop", xls_circolare(4), formato("catena di settori circolare").message});
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        EXPECT_LT(c.file.size(), MAX_BYTES);
        const auto r = leggi("x", as_bytes(c.file));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.errore);
        if (!qvtest::misure_vere) continue;
        const auto p = qvtest::picco_di([&] { return leggi("x", as_bytes(c.file)) ? 1 : 0; });
        EXPECT_EQ(p.esito, 0);
        EXPECT_GE(p.crescita, 0);
        EXPECT_LT(p.crescita, 160ll << 20) << "peak growth " << (p.crescita >> 20) << " MiB";
        RecordProperty(std::string("peak_growth_mib ") + c.nome, std::to_string(p.crescita >> 20));
    }
}

TEST(OstiliTest, AThousandSheetsOnOnePartAreRead) {
    const auto r =
        leggi("x", as_bytes(xlsx(1000, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 1000u);
}

}  // namespace
