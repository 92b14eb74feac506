// Hostile input at the real limits, each case in a child process of its own: the time it takes
// and the child's peak resident growth (VmHWM over the resident size at its start), and what is
// still resident above the start once the work has returned. Beside each hostile case, a sound
// one of the same reader as the baseline of the same run:
// - spreadsheets and CSV through the tabella_leggi command body (base64, the reader, the
//   answer), beside the 20,000-member xlsx;
// - gzip request bodies under the 256 MiB cap: a 300 MiB bomb and an output of exactly the cap,
//   beside zlib inflating the same member into memory sized in advance;
// - the entrance server: 32 connections from 8 addresses each sending a 32 MiB body to a route
//   that is switched off, beside 8 connections whose 32 MiB bodies are read and handled;
// - the first-run question (db_is_empty) on a store whose one athlete document is 50 MiB, beside
//   plain SQLite asking the same, and beside reading every document (what the question once did);
// - a crm argument of 50 MiB refused with a message that quotes it (a room's colour), beside
//   reading the same arguments' JSON text alone;
// - every document of a store whose one athlete is 50 MiB, and of one written by a single batch
//   of ten documents of 100 MiB: in one answer of db_get_all, in the pieces of db_get_all_piece,
//   and plain SQLite stepping the same texts.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/tabelle/ostili.hpp"
#include "commands/tabella.hpp"
#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "fixtures/temp_dir.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/http.hpp"
#include "ingressi/trasporto.hpp"
#include "picco.hpp"
#include "postazioni/chiamata.hpp"
#include "store/store.hpp"
#include "tabelle/base64.hpp"
#include "util/gzip.hpp"
#include "util/json_testo.hpp"
#include "util/memoria.hpp"

namespace {

using namespace tabelle_test;
using Orologio = std::chrono::steady_clock;
constexpr double MiB = 1024.0 * 1024.0;

// Runs `lavoro` once in a child and reports its figures; the work answers 1 for the outcome this
// version gives.
// The processor time of the children reaped so far, in ms.
double cpu_figli_ms() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

void misura(benchmark::State& state, const std::function<int()>& lavoro) {
    for (auto _ : state) {
        // Building the input left free heap behind, resident: the child would reuse it unseen.
        util::memoria::restituisci();
        const double cpu0 = cpu_figli_ms();
        const auto t0 = Orologio::now();
        const auto p = qvtest::picco_di(lavoro);
        const double ms = std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
        // Wall time and, on a shared machine, the child's own processor time.
        state.counters["cpu_ms"] = cpu_figli_ms() - cpu0;
        // 1: answered or refused as this version should; 0 otherwise (an older reader that
        // answers a hostile file), -1 when the child died.
        state.counters["atteso"] = p.esito;
        state.counters["ms"] = ms;
        state.counters["picco_mib"] = static_cast<double>(p.crescita) / MiB;
        state.counters["dopo_mib"] = static_cast<double>(p.dopo) / MiB;
    }
}

// ---- Spreadsheets -------------------------------------------------------------------------------

// 20,000 members: first and last name as shared strings, tax code, e-mail, birth date.
std::string soci() {
    std::string sst, sheet;
    for (int i = 0; i < 20'000; ++i) {
        sst += fmt::format("<si><t>Nome{}</t></si><si><t>Cognome{}</t></si>", i, i);
        sheet += fmt::format(
            "<row r=\"{0}\"><c t=\"s\"><v>{1}</v></c><c t=\"s\"><v>{2}</v></c>"
            "<c t=\"inlineStr\"><is><t>RSSMRA{3:02}A01H{4:04}U</t></is></c>"
            "<c t=\"inlineStr\"><is><t>socio{4}@example.it</t></is></c><c><v>{5}</v></c></row>",
            i + 1, 2 * i, 2 * i + 1, i % 100, i, 25000 + i % 9000);
    }
    return xlsx(1, sheet, sst);
}

std::string base64(const std::string& s) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
                       static_cast<unsigned char>(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += A[(v >> k) & 63];
    }
    if (const std::size_t resto = s.size() - i; resto > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16;
        if (resto == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        out += resto == 2 ? A[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// tabella_leggi on the file: 1 when it answers (`ok`) or refuses (`!ok`) as expected.
void tabella(benchmark::State& state, const std::string& nome, const std::string& file, bool ok) {
    const std::string dati = base64(file);
    state.counters["file_kib"] = static_cast<double>(file.size()) / 1024;
    misura(state, [&] {
        auto r = commands::tabella_leggi(nome, dati);
        return r.has_value() == ok ? 1 : 0;
    });
}

void BM_Tabella_Soci20000(benchmark::State& state) {
    tabella(state, "soci.xlsx", soci(), true);
}
void BM_Tabella_OdsSpazi16MiB(benchmark::State& state) {
    tabella(state, "x.ods",
            ods("<table:table-row><table:table-cell><text:p>" +
                ripeti(R"(<text:s text:c="1024"/>)", (16 << 20) / 23) +
                "</text:p></table:table-cell></table:table-row>"),
            false);
}
void BM_Tabella_OdsRigaRipetuta(benchmark::State& state) {
    tabella(state, "x.ods",
            ods(R"(<table:table-row table:number-rows-repeated="20000">)"
                R"(<table:table-cell table:number-columns-repeated="200"><text:p>)" +
                std::string(200, 'x') + "</text:p></table:table-cell></table:table-row>"),
            false);
}
void BM_Tabella_XlsxSiVuote64MiB(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx(1, "", ripeti("<si/>", (64 << 20) / 5)), false);
}
void BM_Tabella_XlsbSstVuote(benchmark::State& state) {
    tabella(state, "x.xlsb", xlsb({{"S", ""}}, std::vector<std::string>(8 << 20)), false);
}
void BM_Tabella_XlsCatena16MiB(benchmark::State& state) {
    tabella(state, "x.xls", xls_circolare(16), false);
}
void BM_Tabella_Xlsx100000Fogli(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx(100'000, R"(<row r="1"><c r="A1"><v>1</v></c></row>)", ""),
            false);
}
// A worksheet part that inflates past the 1 GiB work cap, in small elements: the time bound.
void BM_Tabella_XlsxBomba1GiB(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx(1, ripeti("<x/>", (1100u << 20) / 4), ""), false);
}
// One comment of 64 MiB: a token the parser scans again at every piece it is given.
void BM_Tabella_XlsxCommento64MiB(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx(1, "<!--" + std::string(64u << 20, ' ') + "-->", ""), false);
}

// Elements opened and never closed: 5 million levels in a 16 KB file.
void BM_Tabella_XlsxAnnidati5M(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx(1, annidati(5'000'000), ""), false);
}
void BM_Tabella_OdsAnnidati5M(benchmark::State& state) {
    tabella(state, "x.ods", ods(annidati(5'000'000)), false);
}
// 1000 sheets, each named with 250 KB.
void BM_Tabella_Xlsx1000NomiLunghi(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx_nomi_lunghi(1000, 250'000), false);
}
void BM_Tabella_XlsxRelazioni3M(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx_relazioni(3'000'000), false);
}
void BM_Tabella_XlsxFormati5M(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx_formati(5'000'000), false);
}
void BM_Tabella_XlsxXf50M(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx_xf(50'000'000), false);
}
void BM_Tabella_XlsxPrefissi3M(benchmark::State& state) {
    tabella(state, "x.xlsx", xlsx_prefissi(3'000'000), false);
}
// One line of 20 MB of "a,a,a,...".
void BM_Tabella_CsvRiga20MB(benchmark::State& state) {
    tabella(state, "x.csv", csv_riga(20'000'000), false);
}
// 1000 sheets that all walk one sheet stream of 4.75 million records (19 MB).
void BM_Tabella_Xls1000FogliUnFlusso(benchmark::State& state) {
    tabella(state, "x.xls", xls_un_flusso(1000, 4'750'000), false);
}

// A binary record of 200 MB, gathered before it is handled.
void BM_Tabella_XlsbRecord200MB(benchmark::State& state) {
    tabella(state, "x.xlsb", xlsb_record(200'000'000), false);
}
// A shared-string table followed by 4.75 million empty CONTINUE records (19 MB).
void BM_Tabella_XlsSstContinue(benchmark::State& state) {
    tabella(state, "x.xls", xls_sst_continue(4'750'000), true);
}

BENCHMARK(BM_Tabella_Soci20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxAnnidati5M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_OdsAnnidati5M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_Xlsx1000NomiLunghi)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxRelazioni3M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxFormati5M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxXf50M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxPrefissi3M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_CsvRiga20MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_Xls1000FogliUnFlusso)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsbRecord200MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsSstContinue)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_OdsSpazi16MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_OdsRigaRipetuta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxSiVuote64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsbSstVuote)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsCatena16MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_Xlsx100000Fogli)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxBomba1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabella_XlsxCommento64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Gzip bodies --------------------------------------------------------------------------------

std::string zeri_gzip(std::size_t n) {
    return *util::gzip::comprimi(std::string(n, '\0'), 9);
}

void BM_Gzip_Bomba300MiB(benchmark::State& state) {
    const std::string z = zeri_gzip(300u << 20);
    misura(state, [&] { return ingressi::http::decomprimi(z).has_value() ? 0 : 1; });
}
void BM_Gzip_Tetto256MiB(benchmark::State& state) {
    const std::string z = zeri_gzip(256u << 20);
    misura(state, [&] {
        auto r = ingressi::http::decomprimi(z);
        return r && r->size() == (256u << 20) ? 1 : 0;
    });
}
// zlib alone into memory of the right size, allocated in advance.
void BM_Gzip_Tetto256MiB_Grezzo(benchmark::State& state) {
    const std::string z = zeri_gzip(256u << 20);
    misura(state, [&] {
        std::string out(256u << 20, '\0');
        z_stream s{};
        inflateInit2(&s, 15 + 16);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
        s.avail_in = static_cast<uInt>(z.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&s, Z_FINISH);
        inflateEnd(&s);
        benchmark::DoNotOptimize(out);
        return rc == Z_STREAM_END ? 1 : 0;
    });
}

BENCHMARK(BM_Gzip_Bomba300MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip_Tetto256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gzip_Tetto256MiB_Grezzo)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Entrance server ----------------------------------------------------------------------------

class ArchivioAssente final : public ingressi::Archivio {
  public:
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>&) override {
        return std::unexpected(std::string("assente"));
    }
    std::expected<void, std::string> store(const std::function<void(store::Store&)>&) override {
        return std::unexpected(std::string("assente"));
    }
};

// `connessioni` connections, from 8 addresses, each sending a ping with a 32 MiB body; 1 when
// every one got `stato`.
int inondazione(bool spenta, int connessioni, int stato) {
    ::signal(SIGPIPE, SIG_IGN);
    qvtest::TempDir dir;
    auto orologio = std::make_shared<ingressi::guardie::OrologioFinto>();
    // Made by the system clock, as a start makes them; the fake clock runs the server.
    auto cert = ingressi::certificato::carica_o_crea(dir.path(), {},
                                                     ingressi::guardie::OrologioDiSistema{}.unix());
    if (!cert) return 2;
    auto ctx = std::make_shared<ingressi::Contesto>(std::make_unique<ArchivioAssente>(), orologio,
                                                    cert->radice_der().value(), nullptr);
    // A route switched off: no handler plugged in, answered 503 "disabled".
    if (!spenta)
        ctx->gestori.ping = [](const ingressi::Richiesta& q, ingressi::Contesto&, std::int64_t) {
            return ingressi::Esito(ingressi::json_resp(200, nlohmann::json{{"n", q.corpo.size()}}));
        };
    auto g = ingressi::http::avvia_su(ctx, {*ingressi::Ip::parse("127.0.0.1")}, 0, *cert);
    if (!g) return 3;
    const auto dest = (*g)->locali().at(0);
    SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
    const std::string corpo(32u << 20, 'x');
    const std::string testa = fmt::format(
        "POST /api/postazione/ping HTTP/1.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        corpo.size());
    std::atomic<int> giuste{0};
    std::vector<std::thread> fili;
    for (int i = 0; i < connessioni; ++i) {
        fili.emplace_back([&, i] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in src{}, dst{};
            src.sin_family = dst.sin_family = AF_INET;
            src.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(2 + i % 8));
            dst.sin_addr.s_addr = htonl(dest.ip.v4_value());
            dst.sin_port = htons(dest.porta);
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
                ::close(fd);
                return;
            }
            SSL* ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            std::size_t n = 0;
            std::string risposta;
            if (SSL_connect(ssl) == 1 && SSL_write_ex(ssl, testa.data(), testa.size(), &n) == 1 &&
                SSL_write_ex(ssl, corpo.data(), corpo.size(), &n) == 1) {
                char buf[4096];
                while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) risposta.append(buf, n);
            }
            if (risposta.starts_with(fmt::format("HTTP/1.1 {}", stato))) ++giuste;
            SSL_free(ssl);
            ::close(fd);
        });
    }
    for (auto& t : fili) t.join();
    SSL_CTX_free(tls);
    g->reset();
    return giuste.load() == connessioni ? 1 : 0;
}

void BM_Ingressi_32CorpiRottaSpenta(benchmark::State& state) {
    misura(state, [] { return inondazione(true, 32, 503); });
}
void BM_Ingressi_8CorpiLetti(benchmark::State& state) {
    misura(state, [] { return inondazione(false, 8, 200); });
}

BENCHMARK(BM_Ingressi_32CorpiRottaSpenta)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingressi_8CorpiLetti)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The first-run question and a refused argument ----------------------------------------------

// A database file with the gym tables and one athlete whose document is 50 MiB (its name).
struct ArchivioGrande {
    qvtest::TempDir dir;
    std::filesystem::path file = dir.path() / "bravon.db";
    ArchivioGrande() {
        auto s = crm::open_database(file);
        if (!s) throw std::runtime_error(s.error().message());
        const nlohmann::json atleta = {{"vaultId", "v1"}, {"name", std::string(50u << 20, 'n')}};
        if (auto r = s->put("athletes", atleta); !r) throw std::runtime_error(r.error().message());
    }
};

ArchivioGrande& archivio_grande() {
    static ArchivioGrande a;
    return a;
}

void BM_DbIsEmpty_Atleta50MiB(benchmark::State& state) {
    const auto file = archivio_grande().file;
    misura(state, [&] {
        auto s = store::Store::open_reader(file);
        if (!s) return 2;
        auto r = postazioni::chiamata::Chiamata(postazioni::chiamata::DbIsEmpty{})
                     .esegui(*s, "2025-03-01T10:00:00Z");
        return r && *r == nlohmann::json(false) ? 1 : 0;
    });
}
// Plain SQLite: a connection on the file and whether the athletes table has a row.
void BM_DbIsEmpty_Atleta50MiB_Grezzo(benchmark::State& state) {
    const auto file = archivio_grande().file;
    misura(state, [&] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return 2;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT 1 FROM athletes LIMIT 1", -1, &st, nullptr);
        const bool riga = st && sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return riga ? 1 : 0;
    });
}
// Every athlete document read and parsed: what the question cost when it asked for them all.
void BM_DbIsEmpty_Atleta50MiB_LeggendoTutto(benchmark::State& state) {
    const auto file = archivio_grande().file;
    misura(state, [&] {
        auto s = store::Store::open_reader(file);
        if (!s) return 2;
        auto r = s->get_all("athletes");
        return r && r->size() == 1 ? 1 : 0;
    });
}

BENCHMARK(BM_DbIsEmpty_Atleta50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbIsEmpty_Atleta50MiB_Grezzo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbIsEmpty_Atleta50MiB_LeggendoTutto)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- A whole store: in one answer, in pieces, and plain SQLite ----------------------------------

// A store written by one batch: QV_BENCH_PEZZI_DOCS documents (10) whose text is
// QV_BENCH_PEZZI_DOC_MIB MiB each (100), as a page's db_tx stores them.
struct ArchivioEnorme {
    qvtest::TempDir dir;
    std::filesystem::path file = dir.path() / "bravon.db";
    std::size_t docs = 10, mib = 100;
    ArchivioEnorme() {
        if (const char* v = std::getenv("QV_BENCH_PEZZI_DOCS")) docs = std::stoul(v);
        if (const char* v = std::getenv("QV_BENCH_PEZZI_DOC_MIB")) mib = std::stoul(v);
        auto s = crm::open_database(file);
        if (!s) throw std::runtime_error(s.error().message());
        std::vector<store::ops::TxOp> ops;
        for (std::size_t i = 0; i < docs; ++i)
            ops.push_back(store::ops::TxOp::put(
                {{"key", fmt::format("v1::s{}", i)},
                 {"vaultId", "v1"},
                 {"value", std::string(mib << 20, static_cast<char>('0' + i % 10))}}));
        if (auto r = s->apply_batch("sections", ops); !r)
            throw std::runtime_error(r.error().message());
    }
};

ArchivioEnorme& archivio_enorme() {
    static ArchivioEnorme a;
    return a;
}

// The three ways to read every document of `negozio` in `file`, each in a child of its own: the
// whole store in one answer of db_get_all (as the page read it), every piece of db_get_all_piece
// one after the other, each answer dropped before the next (as the page gathers them), and plain
// SQLite stepping the documents' texts on a connection opened as the store's (its file map
// included), the floor. Time (ms, and the children's processor time) and peak resident growth of
// each; the ratios are to the floor's.
void tre_letture(benchmark::State& state, const std::filesystem::path& file,
                 const std::string& negozio) {
    using postazioni::chiamata::Chiamata;
    const auto intera = [&] {
        auto s = store::Store::open_reader(file);
        if (!s) return 2;
        auto r =
            Chiamata(postazioni::chiamata::DbGetAll{negozio}).esegui(*s, "2025-03-01T10:00:00Z");
        return r ? 1 : 0;
    };
    const auto pezzi = [&] {
        auto s = store::Store::open_reader(file);
        if (!s) return 2;
        std::optional<store::ops::Key> dopo;
        for (;;) {
            auto r = Chiamata(postazioni::chiamata::DbGetAllPiece{negozio, "", {}, dopo, false})
                         .esegui(*s, "2025-03-01T10:00:00Z");
            if (!r) return 0;
            // The key to go on after, from the end of the answer's text: {"items":[...],"next":k}
            const auto* t = util::json_testo::testo(*r);
            if (!t) return 0;
            const std::string_view testo(reinterpret_cast<const char*>(t->data()), t->size());
            const auto seguito = nlohmann::json::parse(testo.substr(
                testo.rfind(R"("next":)") + 7, testo.size() - 1 - testo.rfind(R"("next":)") - 7));
            if (seguito.is_null()) return 1;
            dopo = store::ops::Key(seguito.get<std::string>());
        }
    };
    const auto grezza = [&] {
        auto s = store::Store::open_reader(file);
        if (!s) return 2;
        sqlite3_stmt* st = nullptr;
        const std::string sql = fmt::format("SELECT doc FROM \"{}\" ORDER BY key", negozio);
        sqlite3_prepare_v2(s->conn().handle(), sql.c_str(), -1, &st, nullptr);
        std::size_t byte = 0;
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
            byte += static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        return byte > 0 ? 1 : 0;
    };
    for (auto _ : state) {
        struct Figura {
            double ms, cpu_ms, picco_mib;
            int esito;
        };
        const auto figura = [&](const std::function<int()>& lavoro) {
            util::memoria::restituisci();
            const double cpu0 = cpu_figli_ms();
            const auto t0 = Orologio::now();
            const auto p = qvtest::picco_di(lavoro);
            return Figura{std::chrono::duration<double, std::milli>(Orologio::now() - t0).count(),
                          cpu_figli_ms() - cpu0, static_cast<double>(p.crescita) / MiB, p.esito};
        };
        const Figura g = figura(grezza), i = figura(intera), p = figura(pezzi);
        state.counters["grezza_ms"] = g.ms;
        state.counters["grezza_picco_mib"] = g.picco_mib;
        state.counters["intera_ms"] = i.ms;
        state.counters["intera_cpu_ms"] = i.cpu_ms;
        state.counters["intera_picco_mib"] = i.picco_mib;
        state.counters["pezzi_ms"] = p.ms;
        state.counters["pezzi_cpu_ms"] = p.cpu_ms;
        state.counters["pezzi_picco_mib"] = p.picco_mib;
        state.counters["x_intera"] = i.ms / g.ms;
        state.counters["x_pezzi"] = p.ms / g.ms;
        // 1: each read answered every document; otherwise what went wrong (-1: the child died).
        state.counters["esiti"] = g.esito == 1 && i.esito == 1 && p.esito == 1 ? 1 : -1;
    }
}

void BM_Negozio_Atleta50MiB(benchmark::State& state) {
    tre_letture(state, archivio_grande().file, "athletes");
}
void BM_Negozio_DocumentiDa100MiB(benchmark::State& state) {
    tre_letture(state, archivio_enorme().file, "sections");
}

BENCHMARK(BM_Negozio_Atleta50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Negozio_DocumentiDa100MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The arguments of crm_room_create with a 50 MiB colour, as the page sends them.
std::string sala_colore_50mib() {
    return nlohmann::json{{"input", {{"name", "Sala"}, {"color", std::string(50u << 20, 'c')}}}}
        .dump();
}

void BM_Crm_Colore50MiB(benchmark::State& state) {
    const std::string testo = sala_colore_50mib();
    const auto file = archivio_grande().file;
    misura(state, [&] {
        auto conn = store::sql::Connection::open(file.string());
        if (!conn) return 2;
        auto r = crm::dispatch::dispatch(*conn, "crm_room_create", nlohmann::json::parse(testo),
                                         "2025-03-01T10:00:00Z");
        // Refused, with a message of a few hundred bytes.
        return !r && r.error().code == "crm/invalid-input" && r.error().message.size() < 300 ? 1
                                                                                             : 0;
    });
}
// The same arguments' text read into JSON, as every call of the page is.
void BM_Crm_Colore50MiB_SoloJson(benchmark::State& state) {
    const std::string testo = sala_colore_50mib();
    misura(state, [&] {
        auto j = nlohmann::json::parse(testo);
        benchmark::DoNotOptimize(j);
        return j.is_object() ? 1 : 0;
    });
}

BENCHMARK(BM_Crm_Colore50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crm_Colore50MiB_SoloJson)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
