// Peak memory of the client while it takes a large reply from the main: the process's own peak
// (VmHWM, reset before the call) against the reply's decoded size. The body is parsed as it
// arrives and a long text is gathered apart from the parser, so a reply of one long text is held
// about once; a compressed bomb is measured before it is parsed, and refused holding little.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "fixtures/limits.hpp"
#include "fixtures/temp_dir.hpp"
#include "picco.hpp"
#include "postazioni/https.hpp"
#include "principale_finto.hpp"
#include "util/gzip.hpp"

namespace {

using namespace postazioni::cliente;
using qvtest::Azione;
using qvtest::Cert;
using qvtest::PrincipaleFinto;
using qvtest::Richiesta;

// "VmHWM:" or "VmRSS:" of this process, in bytes; -1 when unreadable.
long long stato_kb(const std::string& campo) {
    std::ifstream f("/proc/self/status");
    std::string riga;
    while (std::getline(f, riga))
        if (riga.starts_with(campo)) return std::stoll(riga.substr(campo.size())) * 1024;
    return -1;
}

// Resets the peak to the current size; false where the kernel does not allow it.
bool azzera_picco() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

TEST(Memoria, ALargeReplyPeaksWithinOneAndAHalfTimesItsSizePlus32MiB) {
    Cert ca = qvtest::crea_cert("Bravon CA", nullptr, "");
    Cert foglia = qvtest::crea_cert("Bravon", &ca, "IP:127.0.0.1");
    qvtest::TempDir dir;
    PrincipaleFinto m(foglia, {ca});
    postazioni::config::ConfigPostazione cfg;
    cfg.nome = "Cassa";
    cfg.principale = {"Reception", {"127.0.0.1"}, m.porta(), ca.impronta(), ca.radice_b64()};
    cfg.token = "tok";
    cfg.segreto = std::string(64, 'a');
    // The longest reply given at 128 MiB in place of 256: the bomb below goes past it.
    Opzioni opzioni;
    opzioni.risposta.corpo_massimo = std::uint64_t{128} << 20;
    // What is measured is memory: on a loaded machine moving 96 MiB may take longer than a
    // call's own deadline, so the deadlines here are far ones.
    opzioni.scadenza = std::chrono::minutes(10);
    opzioni.silenzio = std::chrono::minutes(5);
    ClienteHttps c(dir.path(), cfg, nullptr, opzioni);

    // A document of 96 MiB, one long text (the parser's buffers grow by doubling: just above a
    // power of two they briefly hold one more copy). Under the sanitizers, whose quarantine keeps
    // freed memory, the reply is smaller and only read back: their peak is not the program's.
    const std::size_t n = qvtest::test_size(std::size_t{96} << 20, std::size_t{8} << 20);
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        std::string corpo = R"({"ok":{"nota":")" + std::string(n, 'x') + "\"}}";
        const std::size_t decodificato = corpo.size();
        if (gzip) corpo = *util::gzip::comprimi(corpo, 6);
        auto dati = std::make_shared<const std::string>(std::move(corpo));
        m.script([&](const Richiesta&) {
            return Azione{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n",
                                      dati->size(), gzip ? "Content-Encoding: gzip\r\n" : ""),
                          false, false, std::chrono::milliseconds(0), dati};
        });
        if (!azzera_picco()) GTEST_SKIP() << "the peak cannot be reset here";
        const long long prima = stato_kb("VmRSS:");
        auto r = c.chiama(postazioni::chiamata::DbGet{"athletes", 1});
        const long long picco = stato_kb("VmHWM:");
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ((*r)["nota"].get_ref<const std::string&>().size(), n);
        r = {};
        const double crescita = static_cast<double>(picco - prima);
        fmt::print("reply of {} MiB ({}): peak growth {:.0f} MiB ({:.2f}x)\n", decodificato >> 20,
                   gzip ? "gzip" : "plain", crescita / (1 << 20),
                   crescita / static_cast<double>(decodificato));
        if (qvtest::misure_vere) {
            EXPECT_LE(crescita, 1.5 * static_cast<double>(decodificato) + (32 << 20));
        }
    }

    // A compressed reply of 150 MiB of text, beyond the 128 MiB a body may decode to here (as 300
    // MiB is beyond the real 256): refused holding at most an eighth of the bound.
    if (!qvtest::misure_vere) return;
    std::string testo = R"({"ok":{"nota":")" + std::string(std::size_t{150} << 20, 'x') + "\"}}";
    auto bomba = std::make_shared<const std::string>(*util::gzip::comprimi(testo, 9));
    testo = std::string();
    m.script([&](const Richiesta&) {
        return Azione{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                  "Content-Encoding: gzip\r\n\r\n",
                                  bomba->size()),
                      false, false, std::chrono::milliseconds(0), bomba};
    });
    ASSERT_TRUE(azzera_picco());
    const long long prima = stato_kb("VmRSS:");
    auto r = c.chiama(postazioni::chiamata::DbGet{"athletes", 1});
    const long long picco = stato_kb("VmHWM:");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "postazione/irraggiungibile");
    EXPECT_EQ(r.error().message, "risposta del principale non valida: troppo grande");
    const double crescita = static_cast<double>(picco - prima);
    fmt::print("gzip bomb of {} KiB: peak growth {:.1f} MiB\n", bomba->size() >> 10,
               crescita / (1 << 20));
    EXPECT_LE(crescita, static_cast<double>(opzioni.risposta.corpo_massimo / 8));
}

}  // namespace
