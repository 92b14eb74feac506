// The reply reader and the classification, over bytes in memory.
#include "postazioni/scambio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/gzip.hpp"

namespace {

using namespace postazioni::cliente;

// Reads one reply as a whole body. The piece size of 7 is shorter than a status line, so heads and
// bodies are split across reads unless a test asks for more.
std::expected<RispostaHttp, std::string> leggi(const std::string& dati, std::size_t pezzo = 7) {
    FlussoMemoria f(dati, pezzo);
    return scambia(f, "HEAD", "BODY");
}

// The failure of reading `dati`, the same whether the body is read whole or parsed as it arrives.
std::string err(const std::string& dati) {
    auto r = leggi(dati);
    EXPECT_FALSE(r) << dati;
    FlussoMemoria f(dati, 7);
    // A second stream over the same bytes, because leggi consumed its own.
    auto v = scambia_valore(f, "HEAD", "BODY");
    EXPECT_FALSE(v) << dati;
    if (!r && !v) {
        // Compared only when both failed: error() may not be called on a result that holds a
        // value.
        EXPECT_EQ(v.error(), r.error()) << dati;
    }
    // A reply that was read after all gives "ok", which matches no expected message, so the
    // caller's comparison fails too.
    return r ? std::string("ok") : r.error();
}

// The plain path of an exchange: what is written, where the body ends, when the connection must
// close, and which loose spellings are accepted.
TEST(Scambia, WritesHeadThenBodyAndReadsOneReply) {
    // Four bytes follow the two announced ones. They must stay out of the body, which ends by
    // Content-Length and not by the end of the data.
    FlussoMemoria f("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Altro: y\r\n\r\n{}tail", 3);
    auto r = scambia(f, "HEAD\r\n", "BODY");
    ASSERT_TRUE(r) << r.error();
    // Head and body go out back to back with nothing added between them, so the blank line that
    // ends a real head is the caller's to supply.
    EXPECT_EQ(f.scritto, "HEAD\r\nBODY");
    EXPECT_EQ(r->stato, 200);
    EXPECT_EQ(r->corpo, "{}");
    EXPECT_FALSE(r->chiudi);

    // An announced length of 0 is a valid empty body, unlike a missing Content-Length, which the
    // next test expects to be refused.
    auto vuota = leggi("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(vuota);
    EXPECT_EQ(vuota->corpo, "");
    // HTTP/1.0 means closing even without a Connection header, while the 1.1 reply above stays
    // open.
    EXPECT_TRUE(leggi("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")->chiudi);
    // Connection is read as a comma-separated list without regard to case, so CLOSE counts even as
    // the second item after keep-alive.
    EXPECT_TRUE(
        leggi("HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\nContent-Length: 0\r\n\r\n")
            ->chiudi);
    // Leniencies kept on purpose by this check: a plus sign before a number, a status line without
    // a reason, header names in either case, and the last of two lengths winning. With the first
    // length, 1, the body would be "a" and not "ab".
    EXPECT_EQ(leggi("HTTP/1.1 +503\r\nContent-Length: +1\r\ncontent-length: 2\r\n\r\nab")->corpo,
              "ab");

    const std::string z = *util::gzip::comprimi(std::string("{\"ok\":1}"));
    // The coding name is matched without regard to case. Content-Length counts the compressed
    // bytes, while the body handed back is the decompressed text.
    auto g = leggi("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " +
                   std::to_string(z.size()) + "\r\n\r\n" + z);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->corpo, "{\"ok\":1}");
}

// One broken reply for each fault, with the exact message. Since err runs both readers, a message
// changed in only one of them fails here as well.
TEST(Scambia, BrokenRepliesNameTheirFault) {
    // Opens the messages about a malformed reply; a closed connection and bad gzip data have texts
    // of their own.
    const std::string pre = "risposta del principale non valida: ";
    struct Caso {
        std::string dati, errore;
    };
    // Several values sit just past a limit. 65536 is one more than a 16-bit status can hold, the
    // twenty nines overflow 64 bits, and 268435457 is 256 MiB plus one byte. That last reply
    // carries no body, so it must be refused on the announced length alone; reading on would
    // report a closed connection instead. An unknown coding is refused even when the body is
    // empty.
    const Caso casi[] = {
        {"", "connessione chiusa dal principale"},
        {"HTTP/2 200\r\n\r\n", pre + "non e' HTTP/1"},
        {"HTTP/1.1\r\n\r\n", pre + "stato"},
        {"HTTP/1.1 65536 X\r\n\r\n", pre + "stato"},
        {"HTTP/1.1 2x0 X\r\n\r\n", pre + "stato"},
        {"HTTP/1.1 200 OK\r\nsenza due punti\r\n\r\n", pre + "intestazione"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", pre + "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", pre + "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n",
         pre + "codifica sconosciuta"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", pre + "chunked"},
        {"HTTP/1.1 200 OK\r\n\r\n", pre + "senza Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", pre + "troppo grande"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
         "connessione chiusa dal principale prima della fine della risposta"},
        {"HTTP/1.1 200 OK\r\nX: \xC3\x28\r\n\r\n", pre + "intestazioni non UTF-8"},
        {"HTTP/1.1 200 OK\r\nContent-Len", pre + "intestazioni troppo lunghe o troncate"},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         "gzip: corpo compresso non valido"},
    };
    for (const auto& c : casi) EXPECT_EQ(err(c.dati), c.errore) << c.dati;
}

// Parsed while it arrives, with long texts set apart at every small size: the value, or the
// failure, of the whole body read first and parsed then.
TEST(Scambia, ParsedAsItArrivesLikeTheWholeBody) {
    // Builds a complete reply; the length is taken after compression, so it matches the bytes
    // really sent.
    const auto risposta = [](const std::string& corpo, bool gzip = false) {
        const std::string b = gzip ? *util::gzip::comprimi(corpo) : corpo;
        return "HTTP/1.1 200 OK\r\n" + std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
               "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    };
    // Mixes what a text split at arbitrary points can get wrong: escapes, surrogate pairs in both
    // letter cases, raw multi-byte characters, an escaped key, and an empty and a short text.
    const std::string testi =
        R"({"ok":{"n\u00e8me lunga":"ab\"c\\d\/e\u00e8\ud83d\ude00 è€😀xy\n","k":)"
        R"(["\uD834\uDD1E\t12345","","corta"]}})";
    const std::string z = *util::gzip::comprimi(std::string(R"({"ok":"abcdefghijkl"})"));
    struct Caso {
        std::string dati;
        // The two flags are separate: 600 nested arrays are well-formed, so json is true, but they
        // pass the nesting bound, so profondo is true as well.
        bool json, profondo;
    };
    // Apart from the overlong form and the empty body, the broken texts put at least eight letters
    // before the fault. That is more than the longest threshold tried below, 6, so the fault comes
    // when the text already counts as long.
    const Caso casi[] = {
        {risposta(testi), true, false},
        {risposta(testi, true), true, false},
        {risposta(R"(["abcdefgh\ud83d xyz"])"), false, false},  // a lone high surrogate
        {risposta(R"(["abcdefgh\ud83d\u0041"])"), false, false},
        {risposta(R"(["abcdefgh\udc00 xyz"])"), false, false},  // a lone low surrogate
        {risposta(R"(["abcdefgh\u00zz"])"), false, false},
        {risposta(R"(["abcdefgh\q"])"), false, false},
        {risposta("[\"abcdefgh\xe2\x82\"]"), false, false},  // a character cut short
        {risposta("[\"\xc0\xaf"
                  "abcdefgh\"]"),
         false, false},  // an overlong form
        {risposta("[\"abcdefgh\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"
                  "\x80\x80\x80\x80\x80\"]"),
         false, false},
        {risposta("[\"abcdefgh\x01\"]"), false, false},
        {risposta(R"(["abcdefghij\u00)"), false, false},
        {risposta(R"(["abcdefghij"] x)"), false, false},
        {risposta(R"({"error":"busy","x":)" + std::string(600, '[') + std::string(600, ']') + "}"),
         true, true},
        {risposta(""), false, false},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.dati);
        // The reference result: the body is read whole and then parsed by analizza. It is checked
        // against the table first, so a wrong expectation shows up before the readers are
        // compared.
        FlussoMemoria intera(c.dati);
        const auto r = scambia(intera, "", "");
        ASSERT_TRUE(r);
        const RispostaLetta atteso = analizza(r->corpo);
        ASSERT_EQ(atteso.json, c.json);
        ASSERT_EQ(atteso.profondo, c.profondo);
        // Starts with the defaults, then the defaults with compressed bodies parsed as they arrive
        // instead of measured first.
        std::vector<Soglie> soglie = {Soglie{}, Soglie{.compresso_preso = 0}};
        // Adds 6 times 5 settings to those two, 32 in all. Odd piece sizes turn measuring first
        // off and even ones keep its default, so both ways meet small pieces.
        for (std::size_t lungo = 1; lungo <= 6; ++lungo)
            for (std::size_t pezzo = 1; pezzo <= 5; ++pezzo)
                soglie.push_back({lungo, pezzo, pezzo % 2 ? 0 : Soglie{}.compresso_preso});
        for (const Soglie& s : soglie) {
            // A second reply follows directly, so a reader that takes a byte too many or too few
            // of the first body fails on the next call.
            FlussoMemoria f(c.dati + "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 5);
            const auto v = scambia_valore(f, "", "", s);
            // Malformed JSON is not a failed exchange: the call succeeds and the json flag tells.
            // Failures are kept for the connection, the head, the size and the compression.
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(v->json, c.json) << s.testo_lungo << "/" << s.pezzo;
            EXPECT_EQ(v->profondo, c.profondo);
            // Compared for broken bodies too, so both readers must leave the same value behind
            // after a parse failure.
            EXPECT_EQ(v->valore, atteso.valore) << s.testo_lungo << "/" << s.pezzo;
            // The body was taken whole: the next reply reads from where it ended.
            const auto dopo = scambia_valore(f, "", "", s);
            ASSERT_TRUE(dopo);
            EXPECT_EQ(dopo->stato, 204);
        }
    }
    // The value's texts are the reply's.
    FlussoMemoria f(risposta(testi, true));
    // The loop only compares the two readers with each other, so a decoding mistake common to both
    // would pass it. Here the texts are checked against literals.
    const auto v = scambia_valore(f, "", "", Soglie{2, 3});
    ASSERT_TRUE(v && v->json);
    EXPECT_EQ(v->valore["ok"]["nème lunga"], "ab\"c\\d/eè😀 è€😀xy\n");
    // The escaped pair D834 DD1E must join into the single character U+1D11E, not remain two
    // halves.
    EXPECT_EQ(v->valore["ok"]["k"][0], "𝄞\t12345");
    // Faults of the compressed data come after a cut connection, and over the whole body,
    // whether the compressed body is measured first or not.
    for (const std::size_t preso : {std::size_t{0}, Soglie{}.compresso_preso}) {
        const Soglie s{.compresso_preso = preso};
        // The length covers the gzip stream plus one stray byte. The first stream delivers that
        // byte, so the body is complete but has data after the end of the gzip stream. The second
        // lacks it: its gzip data is whole, yet the body is one byte short, and the cut connection
        // is what must be reported.
        const std::string coda = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(z.size() + 1) + "\r\n\r\n" + z + "x";
        FlussoMemoria a(coda, 3), b(coda.substr(0, coda.size() - 1), 3);
        const auto ra = scambia_valore(a, "", "", s), rb = scambia_valore(b, "", "", s);
        ASSERT_FALSE(ra);
        EXPECT_EQ(ra.error(), "gzip: corpo compresso non valido");
        ASSERT_FALSE(rb);
        EXPECT_EQ(rb.error(), "connessione chiusa dal principale prima della fine della risposta");
    }
    // The same stray byte through err, which also covers the reader that takes the body whole.
    EXPECT_EQ(err("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(z.size() + 1) + "\r\n\r\n" + z + "x"),
              "gzip: corpo compresso non valido");
    // The data is wrong from its first byte, and 3 of the announced bytes are missing (size plus 5
    // announced, size plus 2 sent). The cut connection must win, so bad data may not be reported
    // before the body has ended.
    EXPECT_EQ(err("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(z.size() + 5) + "\r\n\r\nxx" + z),
              "connessione chiusa dal principale prima della fine della risposta");
}

// A reply's body is held to the longest one, as announced and once decompressed, whether a
// compressed body is measured first or parsed as it arrives (the bound given small).
TEST(Scambia, BodiesPastTheLongestAreRefused) {
    constexpr std::size_t massimo = std::size_t{1} << 20;
    // The 9 subtracted below are the seven characters before the filler and the two after it. For
    // a limit of 1048576 bytes the text is 1048567 letters long.
    const auto risposta = [](std::size_t n, bool gzip) {
        // A JSON text of exactly `n` bytes.
        std::string corpo = R"({"ok":")" + std::string(n - 9, 'x') + "\"}";
        if (gzip) corpo = *util::gzip::comprimi(corpo);
        return "HTTP/1.1 200 OK\r\n" + std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
               "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
    };
    for (const std::size_t preso : {std::size_t{0}, Soglie{}.compresso_preso}) {
        const Soglie s{.compresso_preso = preso, .corpo_massimo = massimo};
        for (const bool gzip : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (gzip ? "gzip" : "plain") << ", measured first up to " << preso);
            // A body of exactly the limit is still accepted; the bound is inclusive.
            FlussoMemoria intero(risposta(massimo, gzip), 4096);
            const auto v = scambia_valore(intero, "", "", s);
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(v->valore["ok"].get_ref<const std::string&>().size(), massimo - 9);
            // One byte more is refused in two different ways. The plain reply already announces
            // too much, but the gzip one announces a small length, since a run of one letter
            // shrinks to very little, so only counting the decompressed bytes can catch it.
            FlussoMemoria oltre(risposta(massimo + 1, gzip), 4096);
            const auto r = scambia_valore(oltre, "", "", s);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "risposta del principale non valida: troppo grande");
        }
    }
}

TEST(Scambia, HeadBudgetIs16384BytesWithTheBlankLine) {
    // Status line + one filler header + Content-Length + blank line = exactly `totale` bytes.
    auto testa = [](std::size_t totale) {
        // The fixed parts take 17, 19 and 2 bytes. For a total of 16384 the filler is 16341
        // letters, and its line with name and line end is 16346 bytes, which brings the sum to
        // 16384.
        const std::string s = "HTTP/1.1 200 OK\r\n", cl = "Content-Length: 0\r\n", fine = "\r\n";
        const std::size_t resto =
            totale - s.size() - cl.size() - fine.size() - 6;  // "X: " + "\r\n" + 1
        return s + "X: " + std::string(resto + 1, 'a') + "\r\n" + cl + fine;
    };
    // Guards the arithmetic of the helper, since the limits below mean nothing if its sizes are
    // off by one.
    ASSERT_EQ(testa(16384).size(), 16384u);
    // The header lines take 16382 bytes, leaving exactly the two that the blank line needs.
    EXPECT_TRUE(leggi(testa(16384), 4096));
    // One byte of the budget is left for a blank line of two.
    EXPECT_EQ(err(testa(16385)),
              "risposta del principale non valida: intestazioni troppo lunghe o troncate");
    // The header lines take exactly 16384 bytes: the budget is 0 where the blank line starts.
    EXPECT_EQ(err(testa(16386)),
              "risposta del principale non valida: intestazioni troppo lunghe o troncate");
}

// Maps status and body to one of four outcomes: a valid value, a refusal, a rejection of this one
// request, or an action reserved to the main. Callers can tell them apart by type, so the
// alternative matters as much as the code and message.
TEST(Classifica, StatusAndBodyDecide) {
    struct Caso {
        int stato;
        std::string corpo, codice, messaggio;
    };
    // Rows that must all end as Rifiuto. An error starting with "postazione/" is passed on as the
    // code itself, even when nothing follows the slash; other errors are judged by status. An
    // error that is absent, unreadable or not a string, such as 7, appears as empty text in the
    // message.
    const Caso casi[] = {
        {200, "ok", "postazione/irraggiungibile", "risposta del principale illeggibile"},
        {200, "", "postazione/irraggiungibile", "risposta del principale illeggibile"},
        {401, "x", "postazione/non-autorizzata", "il principale non riconosce questa postazione"},
        {403, R"({"error":"unauthorized"})", "postazione/codice-non-valido",
         "codice di collegamento scaduto o gia' usato"},
        {403, R"({"error":"forbidden"})", "postazione/non-autorizzata",
         "il principale rifiuta questo indirizzo (forbidden)"},
        {403, "nope", "postazione/non-autorizzata", "il principale rifiuta questo indirizzo ()"},
        {403, R"({"error":"postazione/"})", "postazione/", "rifiutata dal principale: postazione/"},
        {403, R"({"error":"postazione/xyz"})", "postazione/xyz",
         "rifiutata dal principale: postazione/xyz"},
        {404, "", "postazione/versione", "il principale non conosce le postazioni: va aggiornato"},
        {409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})",
         "postazione/versione", "versione diversa: principale 1.0.3, postazione 1.0.7"},
        {409, R"({"error":"postazione/versione"})", "postazione/versione",
         "versione diversa: principale ?, postazione 1.0.7"},
        {409, R"({"error":"conflict"})", "postazione/irraggiungibile",
         "il principale ha risposto 409 conflict"},
        {409, R"({"error":"postazione/altro"})", "postazione/altro",
         "rifiutata dal principale: postazione/altro"},
        {503, R"({"error":"disabled"})", "postazione/spente",
         "le postazioni sono spente sul principale"},
        {503, R"({"error":"busy"})", "postazione/irraggiungibile",
         "il principale ha risposto 503 busy"},
        {500, R"({"error":7})", "postazione/irraggiungibile", "il principale ha risposto 500 "},
    };
    for (const auto& c : casi) {
        auto e = classifica(static_cast<std::uint16_t>(c.stato), c.corpo);
        auto* no = std::get_if<Rifiuto>(&e);
        ASSERT_TRUE(no) << c.stato << " " << c.corpo;
        EXPECT_EQ(no->errore.code, c.codice) << c.corpo;
        EXPECT_EQ(no->errore.message, c.messaggio) << c.corpo;
    }
    // Blanks around the JSON are allowed, and an empty array is a usable value rather than a
    // missing one.
    auto v = classifica(200, " [] ");
    ASSERT_TRUE(std::holds_alternative<Valido>(v));
    EXPECT_EQ(std::get<Valido>(v).valore, Valore::array());
    auto o = classifica(200, R"({"b":1,"a":2})");
    EXPECT_EQ(std::get<Valido>(o).valore.dump(), R"({"b":1,"a":2})");  // order kept
    // The exception to the prefix rule in the table: this code has its own alternative instead of
    // becoming a Rifiuto.
    auto solo = classifica(403, R"({"error":"postazione/solo-principale"})");
    ASSERT_TRUE(std::holds_alternative<SoloPrincipale>(solo));
    EXPECT_EQ(std::get<SoloPrincipale>(solo).errore.message, "si fa solo sul principale");
    // The main's version is also handed over as a field, so a caller need not take it out of the
    // message.
    EXPECT_EQ(
        std::get<Rifiuto>(
            classifica(409, R"({"error":"postazione/versione","versionePrincipale":"1.0.3"})"))
            .versione,
        "1.0.3");
    // A 404 carries the same version code, but the main has not said which version it runs, so the
    // field stays empty.
    EXPECT_EQ(std::get<Rifiuto>(classifica(404, "")).versione, std::nullopt);
    // Refusals of one request by a main that works, whatever the body.
    for (const auto& [stato, codice] : {std::pair{413, "postazione/troppo-grande"},
                                        std::pair{429, "postazione/troppe-richieste"}})
        for (const char* corpo : {R"({"error":"x"})", ""}) {
            // Here the status alone decides: the JSON error and the empty body must give the same
            // code.
            auto r = classifica(static_cast<std::uint16_t>(stato), corpo);
            ASSERT_TRUE(std::holds_alternative<Respinta>(r)) << stato;
            EXPECT_EQ(std::get<Respinta>(r).errore.code, codice);
        }
    // A request the main cannot read (an older main lacks a newer command) is a version problem
    // of that one request; any other 400 still reads as a main that answers wrongly.
    auto ignota = classifica(400, R"({"error":"bad-request"})");
    ASSERT_TRUE(std::holds_alternative<Respinta>(ignota));
    EXPECT_EQ(std::get<Respinta>(ignota).errore.code, "postazione/versione");
    EXPECT_EQ(std::get<Respinta>(ignota).errore.message,
              "il principale non riconosce questa richiesta: va aggiornato alla versione di "
              "questa postazione (" +
                  std::string(VERSIONE) + ")");
    EXPECT_EQ(std::get<Rifiuto>(classifica(400, R"({"error":"bad-name"})")).errore.code,
              "postazione/irraggiungibile");
    // A pairing refused while the main restores its data says so; a main unavailable otherwise
    // (or an older one) still reads as not reachable.
    auto ripristino = classifica(503, R"({"error":"unavailable","ripristino":true})");
    ASSERT_TRUE(std::holds_alternative<Respinta>(ripristino));
    EXPECT_EQ(std::get<Respinta>(ripristino).errore.code, "postazione/ripristino");
    // Same status and error word, without the ripristino flag: the flag alone makes the difference
    // between the two outcomes.
    EXPECT_EQ(std::get<Rifiuto>(classifica(503, R"({"error":"unavailable"})")).errore.code,
              "postazione/irraggiungibile");
    // A value nested beyond the bound is no usable JSON.
    EXPECT_TRUE(std::holds_alternative<Rifiuto>(
        classifica(200, std::string(600, '[') + std::string(600, ']'))));
}

}  // namespace
