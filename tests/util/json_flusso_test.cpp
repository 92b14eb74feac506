// JSON text read in pieces: syntax, the page's canonical form (checked against what the page's
// JSON.stringify(JSON.parse(text)) gives), where values begin and end, and their bytes handed to
// sinks, whatever the cut of the pieces.

#include "util/json_flusso.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace util::json_flusso;

struct Nessuno final : Ascoltatore {};

enum class Esito { canonico, difforme, malformato };

// The verdict on a text given whole, and given one byte at a time (which must agree).
Esito verdetto(std::string_view testo) {
    auto leggi = [&](std::size_t passo) {
        Nessuno a;
        Lettore l(a);
        bool ok = true;
        for (std::size_t i = 0; ok && i < testo.size(); i += passo)
            ok = l.dai(testo.substr(i, passo));
        ok = ok && l.fine();
        if (!ok) return Esito::malformato;
        return l.difformi() == 0 ? Esito::canonico : Esito::difforme;
    };
    const Esito intero = leggi(testo.size() + 1);
    EXPECT_EQ(leggi(1), intero) << testo;
    return intero;
}

TEST(JsonFlusso, SyntaxAndTheCanonicalFormAsThePageWritesIt) {
    const std::pair<std::string_view, Esito> casi[] = {
        {R"({"a":1})", Esito::canonico},
        {R"({"a": 1})", Esito::difforme},
        {"[1]\n", Esito::canonico},  // white space after the value is outside it
        // Numbers as the page prints the nearest double.
        {"[1.0]", Esito::difforme},
        {"[-0]", Esito::difforme},
        {"[1e2]", Esito::difforme},
        {"[1E2]", Esito::difforme},
        {"[1e21]", Esito::difforme},
        {"[1e+21]", Esito::canonico},
        {"[0.000001]", Esito::canonico},
        {"[1e-7]", Esito::canonico},
        {"[-1.5e-10]", Esito::canonico},
        {"[123456789012345680000]", Esito::canonico},
        {"[9007199254740993]", Esito::difforme},
        {"[12345678901234567890]", Esito::difforme},
        {"[1e400]", Esito::difforme},
        // Escapes: the control characters only, short forms first, lower-case hex.
        {R"(["\u001f"])", Esito::canonico},
        {R"(["\u001F"])", Esito::difforme},
        {R"(["\n\t\"\\"])", Esito::canonico},
        {R"(["\u000a"])", Esito::difforme},
        {R"(["\/"])", Esito::difforme},
        {R"(["\u00e9"])", Esito::difforme},
        // Surrogates: alone in lower case as the page writes them; a pair as its character.
        {R"(["\ud800"])", Esito::canonico},
        {R"(["\udc00x\ud83d"])", Esito::canonico},
        {R"(["\uD800"])", Esito::difforme},
        {R"(["\ud83d\ude00"])", Esito::difforme},
        {"[\"\xC3\xA9\"]", Esito::canonico},
        {"[\"\xC3\"]", Esito::difforme},          // not UTF-8: the page's decoder replaces it
        {"[\"\xED\xA0\x80\"]", Esito::difforme},  // a surrogate in UTF-8
        // Member names: array indices first and ascending, each name once.
        {R"({"b":1,"a":2})", Esito::canonico},
        {R"({"a":1,"a":2})", Esito::difforme},
        {R"({"b":1,"a":2,"c":3,"a":4})", Esito::difforme},
        {R"({"1":1,"0":2})", Esito::difforme},
        {R"({"0":1,"1":2,"a":3})", Esito::canonico},
        {R"({"a":1,"0":2})", Esito::difforme},
        {R"({"01":1,"a":2})", Esito::canonico},
        {R"({"4294967295":1,"0":2})", Esito::difforme},
        {R"({"4294967294":1,"a":2})", Esito::canonico},
        // A byte-order mark may open the text, as the page's decoder drops it.
        {"\xEF\xBB\xBF{}", Esito::canonico},
        // Malformed.
        {"", Esito::malformato},
        {"  ", Esito::malformato},
        {"\xEF\xBB\xBF", Esito::malformato},
        {"\xEF\xBB{}", Esito::malformato},
        {R"({"a":1,})", Esito::malformato},
        {"[1,]", Esito::malformato},
        {"[01]", Esito::malformato},
        {"[1.]", Esito::malformato},
        {"[-]", Esito::malformato},
        {"[1e]", Esito::malformato},
        {R"(["\x"])", Esito::malformato},
        {R"(["\u12g4"])", Esito::malformato},
        {"[\"a\x01\"]", Esito::malformato},
        {"[1 2]", Esito::malformato},
        {"[tru]", Esito::malformato},
        {R"({"a"})", Esito::malformato},
        {"[1]x", Esito::malformato},
        {"[1][2]", Esito::malformato},
        {"1 2", Esito::malformato},
        {"-", Esito::malformato},
        {"12", Esito::canonico},
        {"null", Esito::canonico},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(verdetto(testo), atteso) << testo;
}

TEST(JsonFlusso, WritesNumbersAndTextsAsThePage) {
    const std::pair<double, std::string_view> numeri[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {123.456, "123.456"},
        {0.1, "0.1"},
        {1152921504606846976.0, "1152921504606847000"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {100, "100"},
        {-1.5e-10, "-1.5e-10"},
        {0.000001, "0.000001"},
        {1234567890123456789012.0, "1.2345678901234568e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.0 / 0.0, "null"},
    };
    for (const auto& [v, atteso] : numeri) {
        std::string out;
        scrivi_numero(out, v);
        EXPECT_EQ(out, atteso) << atteso;
        if (atteso != "null") {
            EXPECT_TRUE(numero_canonico(atteso)) << atteso;
        }
    }
    std::string out;
    scrivi_stringa(out, std::string_view("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\xE2\x80\xA8\xC3\xA9"));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xE2\x80\xA8\xC3\xA9\"");
    EXPECT_EQ(verdetto("[" + out + "]"), Esito::canonico);
}

// Records where values begin and end, and keeps the text of every member of the top object.
struct Registro final : Ascoltatore {
    struct Testo final : Pozzo {
        std::string t;
        void scrivi(std::string_view v) override { t.append(v); }
    };
    explicit Registro(Lettore*& l) : lettore(l) {}
    Lettore*& lettore;
    std::vector<std::string> eventi;
    std::vector<Testo> testi = std::vector<Testo>(8);
    std::size_t n = 0;
    void inizio(const Posto& p) override {
        eventi.push_back("+" + std::to_string(p.profondita) +
                         (p.in_oggetto ? std::string(p.chiave) : std::to_string(p.indice)));
        if (p.profondita == 1) lettore->manda(&testi[n++]);
    }
    void fine(const Posto& p) override { eventi.push_back("-" + std::to_string(p.profondita)); }
};

TEST(JsonFlusso, TellsWhereValuesAreAndHandsTheirBytesWhateverTheCut) {
    const std::string testo = R"({"a":[1,{"b\u0041":"x\"y"}],"c" : null,"d":-12.5e3,"e":"é"} )";
    std::vector<std::string> primi;
    for (std::size_t passo : {testo.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        Lettore* ptr = nullptr;
        Registro r(ptr);
        Lettore l(r);
        ptr = &l;
        for (std::size_t i = 0; i < testo.size(); i += passo)
            ASSERT_TRUE(l.dai(testo.substr(i, passo)));
        ASSERT_TRUE(l.fine());
        ASSERT_EQ(r.n, 4u);
        EXPECT_EQ(r.testi[0].t, R"([1,{"b\u0041":"x\"y"}])") << passo;
        EXPECT_EQ(r.testi[1].t, "null") << passo;
        EXPECT_EQ(r.testi[2].t, "-12.5e3") << passo;
        EXPECT_EQ(r.testi[3].t, "\"é\"") << passo;
        if (primi.empty()) primi = r.eventi;
        EXPECT_EQ(r.eventi, primi) << passo;
    }
    // Member names decoded; positions in arrays.
    EXPECT_EQ(primi, (std::vector<std::string>{"+00", "+1a", "+20", "-2", "+21", "+3bA", "-3", "-2",
                                               "-1", "+1c", "-1", "+1d", "-1", "+1e", "-1", "-0"}));
}

TEST(JsonFlusso, CountsLoneSurrogatesApart) {
    Nessuno a;
    Lettore l(a);
    ASSERT_TRUE(l.dai(R"(["\ud83d", "\udc00", "\ud83d\ude00", "\ud83dx", {"\ud800": 1}])"));
    ASSERT_TRUE(l.fine());
    EXPECT_EQ(l.surrogati(), 4u);
}

TEST(JsonFlusso, LimitsStopTheReaderWithoutCallingTheTextMalformed) {
    Nessuno a;
    Lettore l(a, Limiti{.profondita = 3});
    EXPECT_FALSE(l.dai("[[[[1]]]]"));
    EXPECT_TRUE(l.oltre_limite());
    EXPECT_FALSE(l.malformato());
    Lettore k(a, Limiti{.chiave = 4});
    EXPECT_FALSE(k.dai(R"({"abcde":1})"));
    EXPECT_TRUE(k.oltre_limite());
}

// Names out of order are checked while the object is small; past that the object is a departure,
// and in order nothing but the previous name is held, whatever the number of names.
TEST(JsonFlusso, NamesAreCheckedInBoundedMemory) {
    auto oggetto = [](std::size_t n, bool in_ordine, std::string_view doppio = "") {
        std::string out = "{";
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = in_ordine ? i : n - 1 - i;
            out += fmt::format(R"({}"k{:07}":0)", i ? "," : "", k);
        }
        if (!doppio.empty()) out += fmt::format(R"(,"{}":0)", doppio);
        return out + "}";
    };
    struct Caso {
        std::string nome;
        std::size_t nomi;
        bool in_ordine;
        std::string doppio;
        Esito atteso;
    };
    const std::size_t N = 8;  // names kept out of order, as a parameter of the reader
    const std::vector<Caso> casi = {
        {"in order, many", 100'000, true, "", Esito::canonico},
        {"in order, the last twice", 100'000, true, "k0099999", Esito::difforme},
        {"in order, a name of the start again", 100'000, true, "k0000003", Esito::difforme},
        {"out of order, few", N, false, "", Esito::canonico},
        {"out of order, few, one twice", N - 1, false, "k0000003", Esito::difforme},
        {"out of order, one too many", N + 1, false, "", Esito::difforme},
        {"in order, then one out of order among the first kept", N - 1, true, "a", Esito::canonico},
        {"in order past the kept ones, then one out of order", N + 1, true, "a", Esito::difforme},
    };
    for (const auto& k : casi) {
        const std::string testo = oggetto(k.nomi, k.in_ordine, k.doppio);
        Nessuno a;
        Lettore l(a, Limiti{.nomi_sparsi = N});
        std::size_t picco = 0;
        bool ok = true;
        for (std::size_t i = 0; ok && i < testo.size(); i += 4096) {
            ok = l.dai(std::string_view(testo).substr(i, 4096));
            picco = std::max(picco, l.byte_nomi());
        }
        ASSERT_TRUE(ok && l.fine()) << k.nome;
        EXPECT_EQ(l.difformi() == 0 ? Esito::canonico : Esito::difforme, k.atteso) << k.nome;
        EXPECT_LE(picco, N * (8 + sizeof(std::uint32_t)) + 8) << k.nome;
        EXPECT_EQ(l.byte_nomi(), 0u) << k.nome;
    }
    // Names held at once along a nesting, as a parameter: past it the reader stops.
    std::string profondo;
    for (int i = 0; i < 10; ++i) profondo += R"({")" + std::string(100, 'a') + R"(":)";
    Nessuno a;
    Lettore l(a, Limiti{.byte_chiavi = 500});
    EXPECT_FALSE(l.dai(profondo));
    EXPECT_TRUE(l.oltre_limite());
    EXPECT_FALSE(l.malformato());
}

}  // namespace
