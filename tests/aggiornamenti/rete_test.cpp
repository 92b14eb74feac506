/*
 * Drives the HTTP client against a small local server whose handler picks a response by path.
 * Short documents come back whole as a string, while downloads are streamed to a callback along
 * with the announced total. The fixture supplies a certificate authority and 2-second limits;
 * tests copy those options before shortening a limit or dropping the authority. Timing checks
 * bound the elapsed time from above, to show which limit ended the transfer.
 */
#include "aggiornamenti/rete.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "prova_minisign.hpp"
#include "server_prova.hpp"

namespace aggiornamenti {
namespace {

using namespace std::chrono_literals;

std::string corpo(std::size_t n) {
    std::string s(n, '\0');
    // 31 is odd, so each run of 256 bytes holds every byte value once, zero included; text
    // handling that stops at a zero would show.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 % 256);
    return s;
}

struct Ricevuto {
    std::string dati;
    std::vector<std::optional<std::uint64_t>> totali;
    // The callback captures `this`, so the object must stay in place until the download ends. It
    // copies the bytes at once and records the total given with each call.
    Pezzo pezzo() {
        return [this](std::span<const std::uint8_t> p, std::optional<std::uint64_t> t) {
            dati.append(reinterpret_cast<const char*>(p.data()), p.size());
            totali.push_back(t);
            return true;
        };
    }
};

class Rete : public ::testing::Test {
  protected:
    // Declaration order matters: ca is built from dir, and tls and opzioni from ca. Destruction
    // runs in reverse, so the folder goes last.
    prova::Cartella dir;
    std::filesystem::path ca = dir / "ca.pem";
    prova::Tls tls{ca};
    OpzioniRete opzioni{.tempo_feed = 2000ms, .tempo_senza_dati = 2000ms, .autorita = ca.string()};
};

TEST_F(Rete, FeedOverVerifiedTls) {
    prova::Server s(
        [&](const std::string& path) {
            if (path == "/rinvio")
                return prova::Risposta{.stato = 302, .extra = fmt::format("Location: /f\r\n")};
            if (path == "/f") return prova::Risposta{.corpo = "{\"a\":1}"};
            if (path == "/grande") return prova::Risposta{.corpo = corpo(2 << 20)};
            return prova::Risposta{.stato = 404, .corpo = "no"};
        },
        &tls);
    auto r = scarica_testo(s.url("/f"), opzioni);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "{\"a\":1}");
    r = scarica_testo(s.url("/rinvio"), opzioni);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "{\"a\":1}");
    // A 404 is a failure even though it carries a body, and the 2 MiB document is refused for its
    // size.
    EXPECT_FALSE(scarica_testo(s.url("/manca"), opzioni).has_value());
    EXPECT_FALSE(scarica_testo(s.url("/grande"), opzioni).has_value());

    // The same server with the system's authorities only: its certificate is not trusted.
    OpzioniRete sistema = opzioni;
    sistema.autorita.clear();
    EXPECT_FALSE(scarica_testo(s.url("/f"), sistema).has_value());
}

TEST_F(Rete, RedirectsMustStayOnAllowedAddresses) {
    prova::Server s([](const std::string& path) {
        if (path == "/fuori")
            return prova::Risposta{.stato = 302, .extra = "Location: http://h.invalid/f\r\n"};
        if (path == "/giro") return prova::Risposta{.stato = 302, .extra = "Location: /giro\r\n"};
        return prova::Risposta{.corpo = "ok"};
    });
    auto r = scarica_testo(s.url("/fuori"), opzioni);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(s.richieste(), 1);  // the outside address is never asked
    EXPECT_FALSE(scarica_testo(s.url("/giro"), opzioni).has_value());
    // The counter spans both calls: one request for /fuori, one for the first /giro, then at most
    // massimo_rinvii followed redirects.
    EXPECT_LE(s.richieste(), 1 + 1 + opzioni.massimo_rinvii);
}

TEST_F(Rete, FeedThatNeverAnswersTimesOut) {
    prova::Server s([](const std::string&) { return prova::Risposta{.muto = true}; });
    OpzioniRete breve = opzioni;
    breve.tempo_feed = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(scarica_testo(s.url("/f"), breve).has_value());
    // 1900 ms is below the fixture's 2000 ms, so passing shows that the shortened limit took
    // effect.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST_F(Rete, DownloadStreamsWithAnnouncedSize) {
    std::string dati = corpo(300'000);
    prova::Server s(
        [&](const std::string& path) {
            prova::Risposta r{.corpo = dati, .pezzo = 50'000};
            if (path == "/senza") r.lunghezza = false;
            if (path == "/taglio") r.taglia_a = dati.size() / 2;
            // Sends pieces of 1000 bytes with a pause of 5000 ms, far beyond the 400 ms silence
            // allowed below.
            if (path == "/lento") {
                r.taglia_a = 1000;
                r.pezzo = 1000;
                r.pausa = 5000ms;
            }
            return r;
        },
        &tls);
    Ricevuto a;
    ASSERT_TRUE(scarica(s.url("/con"), opzioni, a.pezzo()).has_value());
    EXPECT_EQ(a.dati, dati);
    ASSERT_FALSE(a.totali.empty());
    // Each call gets the size of the whole body, not what remains.
    for (auto t : a.totali) EXPECT_EQ(t, dati.size());

    Ricevuto b;
    ASSERT_TRUE(scarica(s.url("/senza"), opzioni, b.pezzo()).has_value());
    EXPECT_EQ(b.dati, dati);
    // Without an announced length the total is empty. The data check above already proves that
    // calls were made, so this loop cannot pass on an empty list.
    for (auto t : b.totali) EXPECT_EQ(t, std::nullopt);

    Ricevuto c;
    // A body shorter than announced is an error although the callback has already received bytes,
    // so a receiver must not treat them as complete until success is returned.
    EXPECT_FALSE(scarica(s.url("/taglio"), opzioni, c.pezzo()).has_value());

    // No byte for longer than the limit: the download gives up.
    OpzioniRete breve = opzioni;
    breve.tempo_senza_dati = 400ms;
    Ricevuto d;
    auto t0 = std::chrono::steady_clock::now();
    auto r = scarica(s.url("/lento"), breve, d.pezzo());
    ASSERT_FALSE(r.has_value());
    // The message tells a stalled server from a cut connection.
    EXPECT_EQ(r.error(), "il server non invia più dati");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);

    // The receiver can stop it.
    int chunks = 0;
    EXPECT_FALSE(scarica(s.url("/con"), opzioni,
                         [&](std::span<const std::uint8_t>, std::optional<std::uint64_t>) {
                             // Accepts the first piece and refuses the second, so the body has to
                             // arrive in at least two calls; a refusal must surface as a failed
                             // download.
                             return ++chunks < 2;
                         })
                     .has_value());
}

}  // namespace
}  // namespace aggiornamenti
