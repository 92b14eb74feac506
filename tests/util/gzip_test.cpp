// Gzip members in memory: the written header, round trips, the output cap with its probe byte,
// trailing bytes and second members.

#include "util/gzip.hpp"
#include "picco.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace util::gzip;

TEST(GzipTest, HeaderHasNoNameAndMtimeZero) {
    auto z = comprimi(std::string_view("ciao ciao ciao"));
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    EXPECT_EQ((*z)[3], 0);  // flags: no name, no comment
    EXPECT_EQ(z->substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(decomprimi(*z, 100).value(), "ciao ciao ciao");
    EXPECT_EQ(decomprimi(*comprimi(std::string_view("")), 0).value(), "");
}

TEST(GzipTest, CapTrailingBytesAndCorruption) {
    const std::string dati(100'000, 'a');
    const std::string z = *comprimi(dati);
    EXPECT_EQ(decomprimi(z, 100'000).value(), dati);  // exactly the cap
    EXPECT_EQ(decomprimi(z, 99'999).error(), ErroreGzip::TroppoGrande);
    EXPECT_EQ(decomprimi(z + "x", 200'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(z + z, 300'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(z.substr(0, z.size() - 3), 200'000).error(), ErroreGzip::Corrotto);
    std::string bad = z;
    bad[bad.size() - 6] ^= 1;  // checksum
    EXPECT_EQ(decomprimi(bad, 200'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(std::string_view("not gzip"), 10).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(std::string_view(""), 10).error(), ErroreGzip::Corrotto);
}

// Outputs past the first pass's 16 MiB, of text that does not repeat, come back whole (not only
// outputs beyond twice that). Run in a child: the large blocks freed here would change how the
// allocator of this process serves the memory tests.
TEST(GzipTest, OutputsPastTheFirstPassComeBackWhole) {
    for (const std::size_t n :
         {(std::size_t{16} << 20) + 1, std::size_t{20} << 20, (std::size_t{33} << 20) + 7}) {
        const auto p = qvtest::picco_di([n] {
            std::string dati;
            dati.reserve(n + 16);
            for (std::uint64_t i = 0; dati.size() < n; ++i) dati += std::to_string(i * 2654435761u);
            dati.resize(n);
            const auto d = decomprimi(*comprimi(dati, 1), n);
            return d ? (*d == dati ? 1 : 2) : 0;
        });
        EXPECT_EQ(p.esito, 1) << n;
    }
}

// Fed in pieces of any size, the inflater for bytes as they arrive gives the same bytes and the
// same verdict as decoding the whole member at once.
TEST(GzipTest, IncrementalInflaterAgreesWithTheWholeDecode) {
    std::string dati;
    for (int i = 0; i < 20'000; ++i) dati += std::to_string(i * 7919 % 10007) + ",";
    const std::string z = *comprimi(dati);
    std::string bad = z;
    bad[bad.size() - 6] ^= 1;
    struct Caso {
        std::string in;
        std::size_t tetto;
    };
    const Caso casi[] = {
        {z, dati.size()},
        {z, dati.size() - 1},
        {z + "x", 2 * dati.size()},
        {z + z, 3 * dati.size()},
        {z.substr(0, z.size() - 3), 2 * dati.size()},
        {bad, 2 * dati.size()},
        {"not gzip", 10},
        {"", 10},
        {*comprimi(std::string_view("")), 0},
    };
    for (const auto& c : casi) {
        const auto atteso = decomprimi(c.in, c.tetto);
        for (const std::size_t pezzo :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.in.size() + 1}) {
            SCOPED_TRACE(testing::Message()
                         << c.in.size() << " bytes, cap " << c.tetto << ", pieces of " << pezzo);
            Gonfiatore g(c.tetto);
            std::string out;
            std::optional<ErroreGzip> errore;
            for (std::size_t pos = 0; !errore && pos < c.in.size(); pos += pezzo) {
                g.dai(byte_span(std::string_view(c.in).substr(pos, pezzo)));
                for (;;) {
                    auto p = g.prendi();
                    if (!p) {
                        errore = p.error();
                        break;
                    }
                    if (p->empty()) break;
                    out.append(reinterpret_cast<const char*>(p->data()), p->size());
                }
            }
            if (!errore)
                if (auto fine = g.chiudi(); !fine) errore = fine.error();
            ASSERT_EQ(errore.has_value(), !atteso.has_value());
            if (errore)
                EXPECT_EQ(*errore, atteso.error());
            else
                EXPECT_EQ(out, *atteso);
        }
    }
}

// The blocks compressed apart and joined are one member, whatever the threads, the block size and
// the cut of the input; within a few bytes per block of the single-threaded writer.
TEST(GzipTest, ParallelWriterGivesOneMemberOfTheSameBytes) {
    std::string testo;
    for (int i = 0; testo.size() < 3'000'000; ++i)
        testo += "{\"id\":" + std::to_string(i) + ",\"at\":\"2025-03-0" + std::to_string(i % 9) +
                 "T07:00:00\",\"source\":\"reception\"},";
    for (const auto& [fili, blocco, huffman] :
         {std::tuple{1, std::size_t{1} << 20, false}, std::tuple{4, std::size_t{40'000}, false},
          std::tuple{3, std::size_t{1} << 20, true}}) {
        for (const std::string& dati : {testo, std::string(), std::string("x")}) {
            auto c = CompressoreParallelo::crea(
                {.livello = 1, .fili = fili, .blocco = blocco, .solo_huffman = huffman});
            ASSERT_TRUE(c);
            std::string z;
            for (std::size_t i = 0; i < dati.size(); i += 777'777)
                c->dai(std::string_view(dati).substr(i, 777'777), z);
            ASSERT_TRUE(c->fine(z));
            EXPECT_EQ(decomprimi(z, dati.size()).value(), dati) << fili << " " << blocco;
            if (dati.size() == testo.size() && !huffman) {
                const std::size_t uno = comprimi(dati, 1)->size();
                EXPECT_LE(z.size(), uno + 64 * (dati.size() / blocco + 1)) << blocco;
            }
        }
    }
    EXPECT_FALSE(CompressoreParallelo::crea({.livello = 42}));
}

}  // namespace

namespace memoria_gzip {

using qvtest::picco_di;

// Zeros compress about a thousand to one, so a few hundred KiB of input stand for a bomb.
std::string zeri(std::size_t n) {
    return *util::gzip::comprimi(std::string(n, '\0'), 9);
}

TEST(GzipTest, OutputGrowsToTheCapAndNoFurther) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "memory figures under a sanitizer";
    // Refused bombs take the first pass's 16 MiB at most; an accepted output takes its own size
    // (not the doubling of a growing buffer, which reached twice the cap). Beside them the figure
    // holds what the machine's load moves (page tables, the allocator's own pages, the kernel's
    // per-CPU page counts): 4 MiB of it, far below the doubling looked for.
    constexpr std::size_t MiB = 1 << 20;
    constexpr long long SLACK = 4 * MiB;
    struct Caso {
        std::size_t uscita, tetto;
        bool accettato;
        long long massimo;
    };
    const std::vector<Caso> casi = {
        {96 * MiB, 64 * MiB, false, 16 * MiB + SLACK},
        {300 * MiB, 64 * MiB, false, 16 * MiB + SLACK},
        {64 * MiB, 64 * MiB, true, 64 * MiB + SLACK},
        {40 * MiB + 1, 64 * MiB, true, 40 * MiB + SLACK},
        {5 * MiB, 64 * MiB, true, 16 * MiB + SLACK},
    };
    for (const auto& c : casi) {
        const std::string z = zeri(c.uscita);
        const auto p = picco_di([&] {
            auto r = util::gzip::decomprimi(z, c.tetto);
            return r ? (r->size() == c.uscita ? 1 : 2) : 0;
        });
        EXPECT_EQ(p.esito, c.accettato ? 1 : 0) << c.uscita;
        EXPECT_GE(p.crescita, 0);
        EXPECT_LE(p.crescita, c.massimo) << c.uscita << " bytes: peak growth " << p.crescita;
    }
}

}  // namespace memoria_gzip
