// JSON text read with its tree counted as it is built: the value is the one nlohmann's own reader
// gives, the count follows what the tree takes on the heap for every shape, and a text whose
// count passes the bound stops being read there.

#include "util/json_limitato.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "picco.hpp"
#include "util/json_libera.hpp"

namespace {

namespace jl = util::json_limitato;
using nlohmann::json;

constexpr std::size_t SENZA_LIMITE = ~std::size_t{0};

// `n` copies of `item` as the items of an array.
std::string elenco(std::size_t n, std::string_view item) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out + ']';
}

TEST(JsonLimitatoTest, ReadsTheValueNlohmannReads) {
    const char* testi[] = {
        "null",
        "true",
        "-12",
        "18446744073709551615",
        "1.5e300",
        R"("x\u00e8\n")",
        "[]",
        "{}",
        R"([1,[2,[3,{"a":[]}]],"lungo testo di piu' di quindici byte"])",
        R"({"b":{"c":[1,2,3]},"a":"x","lunghissimo nome di membro":null})",
        R"(  {"a" : [ true , false ] }  )",
    };
    for (const char* t : testi) {
        SCOPED_TRACE(t);
        auto v = jl::leggi(t, SENZA_LIMITE);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, json::parse(t));
    }
    // A member given twice keeps its last value, as JSON.parse does.
    auto twice = jl::leggi(R"({"a":[1,2,3],"b":1,"a":{"c":2}})", SENZA_LIMITE);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, json::parse(R"({"a":{"c":2},"b":1})"));

    for (const char* t : {"", "[1,", "{\"a\"}", "[1] 2", "nul"}) {
        SCOPED_TRACE(t);
        auto v = jl::leggi(t, SENZA_LIMITE);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().tipo, jl::Rifiuto::Tipo::sintassi);
        EXPECT_NE(v.error().messaggio.find("parse error"), std::string::npos)
            << v.error().messaggio;
    }
}

// The count against what the tree holds on the heap (glibc's count of the bytes in use, blocks'
// headers included), for the shapes that cost most per character and for records: not below it
// (the bound holds; a large block's rounding to whole pages aside) and not far above it.
TEST(JsonLimitatoTest, TheCountIsWhatTheTreeTakes) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "memory figures under a sanitizer";
    struct Forma {
        const char* nome;
        std::string testo;
    };
    std::string nomi = "{";
    for (int i = 0; i < 100000; ++i) nomi += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    nomi += '}';
    const Forma forme[] = {
        {"single digits", elenco(300000, "7")},
        {"empty arrays", elenco(200000, "[]")},
        {"empty objects", elenco(200000, "{}")},
        {"one-key objects", elenco(100000, R"({"a":1})")},
        {"names of one object", nomi},
        {"long texts", elenco(50000, R"("un testo di piu' di quindici byte")")},
        {"records",
         elenco(
             20000,
             R"({"id":12,"first_name":"Mario","last_name":"Rossi","created_at":"2025-01-01T08:00:00Z","tags":[1,2,3],"note":""})")},
    };
    for (const Forma& f : forme) {
        SCOPED_TRACE(f.nome);
        const std::size_t prima = mallinfo2().uordblks + mallinfo2().hblkhd;
        std::size_t costo = 0;
        auto v = jl::leggi(f.testo, SENZA_LIMITE, &costo);
        ASSERT_TRUE(v);
        const std::size_t tenuto = mallinfo2().uordblks + mallinfo2().hblkhd - prima;
        EXPECT_GE(costo + 16 * 1024, tenuto);
        EXPECT_LE(costo, tenuto + tenuto / 4);
        util::json_libera::libera(*v);
    }
}

// The table the page's own count is held to (web/src/vault/boundedParse.test.ts), so that the page
// refuses a file's part that the core would refuse.
TEST(JsonLimitatoTest, TheCountsThePageHoldsItsOwnTo) {
    std::ifstream f(std::string(QV_FIXTURES) + "/core_cost_cases.json");
    std::stringstream testo;
    testo << f.rdbuf();
    const json casi = json::parse(testo.str());
    ASSERT_FALSE(casi.empty());
    for (const auto& k : casi) {
        const std::string t = k["text"].get<std::string>();
        SCOPED_TRACE(t);
        std::size_t costo = 0;
        ASSERT_TRUE(jl::leggi(t, SENZA_LIMITE, &costo));
        EXPECT_EQ(costo, k["cost"].get<std::size_t>());
    }
}

TEST(JsonLimitatoTest, ATextPastTheBoundStopsWhereTheCountPassesIt) {
    const std::string testo = elenco(100000, R"({"a":[1,2]})");
    std::size_t intero = 0;
    ASSERT_TRUE(jl::leggi(testo, SENZA_LIMITE, &intero));
    EXPECT_TRUE(jl::leggi(testo, intero));
    std::size_t letto = 0;
    auto oltre = jl::leggi(testo, intero / 10, &letto);
    ASSERT_FALSE(oltre);
    EXPECT_EQ(oltre.error().tipo, jl::Rifiuto::Tipo::oltre);
    // Stopped at the first piece past the bound, not at the end of the text.
    EXPECT_GT(letto, intero / 10);
    EXPECT_LT(letto, intero / 10 + intero / 100);
}

}  // namespace
