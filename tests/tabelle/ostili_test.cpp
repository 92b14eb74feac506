// Hostile spreadsheet files, each a few KB to a few MB: what they unpack to, repeat, chain or
// keep would cost hundreds of megabytes to gigabytes if stored. Each is refused (or answered)
// after holding about the cap it is given, measured as the peak resident growth of a child
// process that reads it, and what the reader keeps or walks is counted whatever its kind. The
// benchmark (bench/ostili_bench.cpp) runs the same shapes at the real limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fixtures/limits.hpp"
#include "ostili.hpp"
#include "picco.hpp"
#include "tabelle/formati.hpp"
#include "tabelle/tabelle.hpp"
#include "util/memoria.hpp"

namespace {

using namespace tabelle;
using namespace tabelle_test;

struct Caso {
    const char* nome;
    std::string file;
    std::string errore;        // the expected message
    std::uint64_t tenuti = 0;  // the held cap, when not the test's own
};

// Whether `msg` is `atteso`, or `atteso` with the part whose parser met the cap named before
// its reason.
bool come(const std::string& msg, const std::string& atteso) {
    const auto cut = atteso.rfind(": ");
    return msg == atteso || (cut != std::string::npos && msg.starts_with(atteso.substr(0, cut)) &&
                             msg.ends_with(atteso.substr(cut)));
}

// At an eighth of the real limits, under an eighth of the held cap (8 MiB); a sixty-fourth under
// the sanitizers.
TEST(OstiliTest, RefusedWithinTheHeldCap) {
    constexpr std::size_t PARTE = qvtest::test_size(8, 64);
    constexpr std::uint64_t CAP = MAX_TENUTI / PARTE;
    const std::string oltre = "contenuto oltre il limite di 64 MiB";
    std::vector<Caso> casi;
    // One cell of space runs, each asking for 1024 spaces: 8 times the cap.
    casi.push_back({"ods spaces",
                    ods("<table:table-row><table:table-cell><text:p>" +
                        ripeti(R"(<text:s text:c="1024"/>)", (16 << 20 >> 5) / PARTE) +
                        "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // One row of 200 cells of 200 characters, repeated 20,000 times: 800 MB from 500 bytes.
    casi.push_back({"ods repeated row",
                    ods(R"(<table:table-row table:number-rows-repeated="20000">)"
                        R"(<table:table-cell table:number-columns-repeated="200"><text:p>)" +
                        std::string(200, 'x') + "</text:p></table:table-cell></table:table-row>"),
                    illeggibile("S", oltre).message});
    // Empty shared strings, as many bytes as the cap.
    casi.push_back({"xlsx empty shared strings",
                    xlsx(1, "", ripeti("<si/>", (64 << 20) / 5 / PARTE)), formato(oltre).message});
    // Empty shared-string records.
    casi.push_back({"xlsb empty shared strings",
                    xlsb({{"S", ""}}, std::vector<std::string>((3 << 20) / PARTE, "")),
                    formato(oltre).message});
    // A worksheet that is one 2 MiB comment: a token the parser would scan again at every piece.
    // Under a cap that holds the parser's pieces of 1 MiB.
    casi.push_back(
        {"xlsx one long comment", xlsx(1, "<!--" + std::string(2 << 20, ' ') + "-->", ""),
         illeggibile("S0", "XML non valido alla riga 1: elemento di oltre 1 MiB").message,
         8 << 20});
    casi.push_back({"xlsx 1001 sheets on one part",
                    xlsx(1001, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", ""),
                    troppo_fogli().message});
    casi.push_back({"xls chain in a loop", xls_circolare(std::max<std::size_t>(32 / PARTE, 1)),
                    formato("catena di settori circolare").message});
    // Elements never closed, long sheet names, namespace prefixes.
    casi.push_back(
        {"xlsx nested elements", xlsx(1, annidati(qvtest::DEEP_LEVELS), ""),
         illeggibile("S0", "XML non valido alla riga 1: elementi annidati oltre 256 livelli")
             .message});
    casi.push_back(
        {"xlsx long sheet names", xlsx_nomi_lunghi(40, 2'000'000 / PARTE), formato(oltre).message});
    casi.push_back({"xlsx namespace prefixes", xlsx_prefissi(1'600'000 / PARTE),
                    illeggibile("S0", oltre).message});
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        EXPECT_LT(c.file.size(), MAX_BYTES);
        // 0 when refused with the expected message.
        const std::uint64_t cap = c.tenuti ? c.tenuti : CAP;
        const auto lettura = [&] {
            Budget budget(MAX_WORK, cap);
            const auto r = leggi_foglio_di_calcolo(as_bytes(c.file), budget);
            return !r && come(r.error().message, c.errore) ? 0 : 1;
        };
        if (!qvtest::misure_vere) {
            EXPECT_EQ(lettura(), 0) << c.errore;
            continue;
        }
        // The child would otherwise reuse the heap the files were built in, resident already.
        util::memoria::restituisci();
        const auto p = qvtest::picco_di(lettura);
        EXPECT_EQ(p.esito, 0) << c.errore;
        EXPECT_GE(p.crescita, 0);
        EXPECT_LT(p.crescita, 4 * cap) << "peak growth " << (p.crescita >> 20) << " MiB";
        RecordProperty(std::string("peak_growth_mib ") + c.nome, std::to_string(p.crescita >> 20));
    }
}

// Each shape small, with the caps passed in small beside a sound file that reads under the same
// caps: what the reader keeps (sheet names, relationships, formats, what the XML parser holds, a
// binary record not yet whole) is counted before it is kept, elements nest at most 256 deep, and
// each walk of a sheet's records is work, however many sheets start at the same place.
TEST(OstiliTest, WhatIsKeptOrWalkedIsCounted) {
    constexpr std::uint64_t W = MAX_WORK, T = MAX_TENUTI;
    const std::string oltre = "contenuto oltre il limite di 64 MiB";
    const std::string lavoro = "lettura oltre il limite di 256 MiB";
    const std::string livelli = "XML non valido alla riga 1: elementi annidati oltre 256 livelli";
    const std::string uno = R"(<row r="1"><c r="A1"><v>1</v></c></row>)";
    const auto chiusi = [](std::size_t n) { return ripeti("<a>", n) + ripeti("</a>", n); };
    const struct {
        const char* nome;
        std::string file;
        std::uint64_t lavoro, tenuti;
        std::string codice;  // empty: the file is read
        std::string perche;  // how the message ends
    } casi[] = {
        // Worksheet elements: 2 levels, then those of the case.
        {"xlsx 256 levels", xlsx(1, uno + chiusi(254), ""), W, T, "", ""},
        {"xlsx 257 levels", xlsx(1, uno + annidati(255), ""), W, T, "tabella/illeggibile", livelli},
        // content.xml: 4 levels down to the table.
        {"ods 256 levels", ods(chiusi(252)), W, T, "", ""},
        {"ods 257 levels", ods(annidati(253)), W, T, "tabella/illeggibile", livelli},
        {"xlsx 2 long sheet names", xlsx_nomi_lunghi(2, 10'000), W, 128 << 10, "", ""},
        {"xlsx 20 long sheet names", xlsx_nomi_lunghi(20, 10'000), W, 128 << 10, "tabella/formato",
         oltre},
        {"xlsx 100 relationships", xlsx_relazioni(100), W, 128 << 10, "", ""},
        {"xlsx 2000 relationships", xlsx_relazioni(2000), W, 128 << 10, "tabella/formato", oltre},
        {"xlsx 100 number formats", xlsx_formati(100), W, 128 << 10, "", ""},
        {"xlsx 2000 number formats", xlsx_formati(2000), W, 128 << 10, "tabella/formato", oltre},
        {"xlsx 1000 cell formats", xlsx_xf(1000), W, 128 << 10, "", ""},
        {"xlsx 100000 cell formats", xlsx_xf(100'000), W, 128 << 10, "tabella/formato", oltre},
        {"xlsx 10 namespace prefixes", xlsx_prefissi(10), W, 256 << 10, "", ""},
        {"xlsx 5000 namespace prefixes", xlsx_prefissi(5000), W, 256 << 10, "tabella/illeggibile",
         oltre},
        // Elements cost work beside their bytes: 400 KB of them pass 1 MiB.
        {"xlsx 10000 empty elements", xlsx(1, uno + ripeti("<x/>", 10'000), ""), 1 << 20, T, "",
         ""},
        {"xlsx 100000 empty elements", xlsx(1, uno + ripeti("<x/>", 100'000), ""), 1 << 20, T,
         "tabella/illeggibile", lavoro},
        {"xlsb record of 100 KB", xlsb_record(100'000), W, 1 << 20, "", ""},
        {"xlsb record of 2 MB", xlsb_record(2'000'000), W, 1 << 20, "tabella/illeggibile", oltre},
        // A sheet stream of 64 KB: four walks fit in 1 MiB, forty do not.
        {"xls 4 sheets on one stream", xls_un_flusso(4, 16'000), 1 << 20, T, "", ""},
        {"xls 40 sheets on one stream", xls_un_flusso(40, 16'000), 1 << 20, T,
         "tabella/illeggibile", lavoro},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        Budget budget(c.lavoro, c.tenuti);
        const auto r = leggi_foglio_di_calcolo(as_bytes(c.file), budget);
        if (c.codice.empty()) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        if (r) {
            ADD_FAILURE() << "read";
            continue;
        }
        EXPECT_EQ(r.error().code, c.codice);
        EXPECT_TRUE(r.error().message.ends_with(": " + c.perche)) << r.error().message;
    }
}

TEST(OstiliTest, AThousandSheetsOnOnePartAreRead) {
    const auto r =
        leggi("x", as_bytes(xlsx(1000, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", "")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 1000u);
}

}  // namespace
