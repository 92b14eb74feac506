// The XML reader under the spreadsheet parts: how deep elements nest, what expat holds of its own
// (at most a given size, and counted against the call's held cap while the parser lives), the
// work each element costs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ostili.hpp"
#include "tabelle/xml.hpp"

namespace {

using namespace tabelle;
using tabelle_test::ripeti;
using xml::MAX_MEMORIA_XML;

// Elements named by `nome(i)`, `n` of them, inside one root.
template <class F>
std::string elementi(std::size_t n, F nome) {
    std::string out = "<r>";
    for (std::size_t i = 0; i < n; ++i) out += nome(i);
    return out + "</r>";
}

// The parser's error on `xml`, empty when it reads to the end.
std::string errore(const std::string& xml, Budget& budget, std::uint64_t memoria) {
    xml::Parser p(budget, memoria);
    p.feed(xml, true);
    return p.error();
}

TEST(XmlTest, NestingOwnMemoryAndElementsAreBounded) {
    constexpr std::uint64_t W = MAX_WORK, T = MAX_TENUTI, M = MAX_MEMORIA_XML;
    const std::string nomi =
        "XML non valido alla riga 1: oltre 1 MiB di nomi, prefissi ed elementi";
    const auto prefissi =
        elementi(20'000, [](auto i) { return fmt::format(R"(<x xmlns:p{}="u"/>)", i); });
    const struct {
        const char* nome;
        std::string xml;
        std::uint64_t lavoro, tenuti, memoria;
        std::string errore;
    } casi[] = {
        {"256 levels", ripeti("<a>", 256) + ripeti("</a>", 256), W, T, M, ""},
        {"257 levels never closed", ripeti("<a>", 257), W, T, M,
         "XML non valido alla riga 1: elementi annidati oltre 256 livelli"},
        {"a few names", elementi(100, [](auto i) { return fmt::format("<x{}/>", i); }), W,
         256 << 10, 1 << 20, ""},
        {"distinct prefixes", prefissi, W, T, 1 << 20, nomi},
        {"distinct element names",
         elementi(20'000, [](auto i) { return fmt::format("<x{}/>", i); }), W, T, 1 << 20, nomi},
        {"distinct attribute names",
         elementi(40'000, [](auto i) { return fmt::format(R"(<x a{}=""/>)", i); }), W, T, 1 << 20,
         nomi},
        // What expat holds counts with what the call holds.
        {"prefixes past the held cap", prefissi, W, 256 << 10, M,
         "contenuto oltre il limite di 64 MiB"},
        // Each element costs 16 bytes of work beside its bytes: 4,001 fit in 64 KiB, 5,001 do not.
        {"elements within the work", elementi(4000, [](auto) { return "<x/>"; }), 64 << 10, T, M,
         ""},
        {"elements past the work", elementi(5000, [](auto) { return "<x/>"; }), 64 << 10, T, M,
         "lettura oltre il limite di 256 MiB"},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        Budget budget(c.lavoro, c.tenuti);
        EXPECT_EQ(errore(c.xml, budget, c.memoria), c.errore);
    }
}

TEST(XmlTest, AParsersMemoryGoesBackWhenItEnds) {
    // Each parser holds a few hundred KiB of names; ten in turn fit in 1 MiB only if each gives
    // its memory back.
    Budget budget(MAX_WORK, 1 << 20);
    const auto xml = elementi(2000, [](auto i) { return fmt::format("<x{}/>", i); });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(errore(xml, budget, MAX_MEMORIA_XML), "") << i;
    EXPECT_FALSE(budget.over());
}

}  // namespace
