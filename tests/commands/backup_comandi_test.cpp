// The backup commands through the real command table, workers and store: a file written by the
// core comes back in parts, a file handed in parts is read and its gym part restored; deposits are
// few and closed; a secondary workstation refuses writing, reading and restoring.

#include <gtest/gtest.h>

#include "commands/backup.hpp"
#include "commands/depositi.hpp"
#include "commands/fixture.hpp"
#include "fixtures/crm/builders.hpp"
#include "fixtures/limits.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

std::string rifiuto(const Answer& a) {
    if (a.ok) return "resolved: " + a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.value("code", a.value.dump());
}

Json esporta(std::string_view frase) {
    return Json{{"appVersion", "1.0.3"},
                {"exportedAt", "2025-03-01T10:00:00.000Z"},
                {"manifest", R"({"exportedAt":"2025-03-01T10:00:00.000Z"})"},
                {"stores", R"({"athletes":[{"vaultId":"a1"}]})"},
                {"frase", util::base64_encode(frase)}};
}

std::size_t soci(Caller& c) {
    Answer a = c.call("crm", Json::parse(R"({"cmd":"crm_export","args":{}})"));
    EXPECT_TRUE(a.ok) << rifiuto(a);
    return a.ok ? a.value["tables"]["members"].size() : 0;
}

// The whole deposit, read part by part.
std::string leggi_tutto(Caller& c, const std::string& file) {
    std::string out;
    for (;;) {
        Answer a = c.call("backup_parte", Json{{"file", file}, {"da", out.size()}});
        EXPECT_TRUE(a.ok) << rifiuto(a);
        if (!a.ok) return out;
        auto bytes = util::base64_decode(a.value["dati"].get<std::string>());
        out.append(bytes->begin(), bytes->end());
        if (a.value["fine"].get<bool>()) return out;
    }
}

// The file `backup_esporta` writes for `args`, read whole; its deposit closed.
std::string esportato(Caller& c, const Json& args) {
    Answer a = c.call("backup_esporta", args);
    EXPECT_TRUE(a.ok) << rifiuto(a);
    if (!a.ok) return std::string();
    const std::string bytes = leggi_tutto(c, a.value["file"].get<std::string>());
    c.call("backup_chiudi", Json{{"file", a.value["file"]}});
    return bytes;
}

TEST(BackupCommands, WrittenReadAndRestoredThroughTheTable) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    ASSERT_TRUE(
        c.call(
             "crm",
             Json::parse(
                 R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})"))
            .ok);

    for (std::string_view frase : {"", "pw"}) {
        Answer scritto = c.call("backup_esporta", esporta(frase));
        ASSERT_TRUE(scritto.ok) << rifiuto(scritto);
        const std::string file = scritto.value["file"].get<std::string>();
        EXPECT_TRUE(commands::depositi(c.app()).leggi(file).has_value());
        const std::string bytes = leggi_tutto(c, file);
        EXPECT_EQ(bytes.size(), scritto.value["byte"].get<std::size_t>());
        ASSERT_TRUE(c.call("backup_chiudi", Json{{"file", file}}).ok);
        EXPECT_EQ(rifiuto(c.call("backup_parte", Json{{"file", file}, {"da", 0}})),
                  "backup/file-sconosciuto");

        // Back in, in two parts, then read and restored over a gym that changed meanwhile.
        const std::string meta = bytes.substr(0, bytes.size() / 2);
        Answer primo = c.call(
            "backup_carica",
            Json{{"file", ""}, {"dati", util::base64_encode(meta)}, {"totale", bytes.size()}});
        ASSERT_TRUE(primo.ok) << rifiuto(primo);
        const std::string caricato = primo.value["file"].get<std::string>();
        ASSERT_TRUE(
            c.call("backup_carica",
                   Json{{"file", caricato},
                        {"dati", util::base64_encode(std::string_view(bytes).substr(meta.size()))},
                        {"totale", 0}})
                .ok);
        EXPECT_EQ(rifiuto(c.call("backup_carica",
                                 Json{{"file", caricato}, {"dati", "QQ=="}, {"totale", 0}})),
                  "backup/troppo-grande");
        Answer letto =
            c.call("backup_leggi", Json{{"file", caricato}, {"frase", util::base64_encode(frase)}});
        ASSERT_TRUE(letto.ok) << rifiuto(letto);
        EXPECT_EQ(letto.value["esito"], "letto");
        EXPECT_EQ(letto.value["negozi"]["athletes"], 1);
        EXPECT_EQ(letto.value["negozi"].size(), 8u);
        EXPECT_EQ(letto.value["soci"], 1);
        EXPECT_EQ(letto.value["counts"]["members"], 1);
        EXPECT_EQ(letto.value["counts"]["crm_rooms"], 0);
        EXPECT_EQ(letto.value["counts"].size(), 14u);
        // The question is open: nothing is written until it is answered.
        EXPECT_EQ(
            rifiuto(c.call(
                "crm",
                Json::parse(
                    R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Bea","lastName":"Blu"}}})"))),
            "db/restore-running");
        Answer fatto = c.call("backup_ripristina",
                              Json{{"file", caricato}, {"frase", util::base64_encode(frase)}});
        ASSERT_TRUE(fatto.ok) << rifiuto(fatto);
        EXPECT_EQ(fatto.value["esito"], "letto");
        EXPECT_EQ(soci(c), 1u);
        // The stores are the file's too.
        Answer atleta = c.call("db_get", Json{{"store", "athletes"}, {"key", "a1"}});
        EXPECT_EQ(atleta.value, Json::parse(R"({"vaultId":"a1"})"));
        c.call("backup_chiudi", Json{{"file", caricato}});
    }

    // A refused import rejects with the import's error, the gym as it was.
    const std::string payload =
        R"({"crm":{"tables":{"plans":[{"id":1,"active":true}]},"version":4}})";
    const std::string rotto =
        R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"payload":)" + payload + "}";
    Answer dentro =
        c.call("backup_carica",
               Json{{"file", ""}, {"dati", util::base64_encode(rotto)}, {"totale", rotto.size()}});
    ASSERT_TRUE(dentro.ok);
    Answer no = c.call("backup_ripristina", Json{{"file", dentro.value["file"]}, {"frase", ""}});
    ASSERT_FALSE(no.ok);
    EXPECT_EQ(
        no.value,
        Json::parse(
            R"({"code":"crm/invalid-input","message":"valore non ammesso in plans.active: true",
                  "dati":{"colonna":"active","id":1,"motivo":"tipo","riga":1,"tabella":"plans","valore":"true"}})"));
    EXPECT_EQ(soci(c), 1u);
}

// A database an earlier version filled may hold a value the restore refuses: the export writes the
// file and names each such value (its fields, the first few, and how many); reading that file is
// refused with the same fields, which the page says in the screen's language.
TEST(BackupCommands, AnExportNamesTheValuesItsRestoreRefuses) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    for (const char* nome : {"Anna", "Bruno"})
        ASSERT_TRUE(c.call("crm", Json::parse(fmt::format(
                                      R"({{"cmd":"crm_member_create","args":{{"input":
                                         {{"firstName":"{}","lastName":"Neri"}}}}}})",
                                      nome)))
                        .ok);
    auto vecchio = [](store::Store& s) -> std::expected<void, commands::CmdError> {
        if (auto r = s.conn().exec("UPDATE members SET birth_date = '1990-02-30' WHERE id = 2"); !r)
            return std::unexpected(commands::cmd_error_from_store(r.error()));
        return {};
    };
    ASSERT_TRUE(commands::with_store(c.app().state().get<commands::Db>(), vecchio));

    Answer scritto = c.call("backup_esporta", esporta(""));
    ASSERT_TRUE(scritto.ok) << rifiuto(scritto);
    const Json dati = Json::parse(
        R"({"colonna":"birth_date","id":2,"motivo":"data","riga":2,"tabella":"members","valore":"1990-02-30"})");
    EXPECT_EQ(scritto.value["nRifiutati"], 1);
    EXPECT_EQ(scritto.value["rifiutati"], Json::array({dati}));
    const std::string file = leggi_tutto(c, scritto.value["file"].get<std::string>());
    c.call("backup_chiudi", Json{{"file", scritto.value["file"]}});

    Answer dentro =
        c.call("backup_carica",
               Json{{"file", ""}, {"dati", util::base64_encode(file)}, {"totale", file.size()}});
    ASSERT_TRUE(dentro.ok) << rifiuto(dentro);
    Answer letto = c.call("backup_leggi", Json{{"file", dentro.value["file"]}, {"frase", ""}});
    ASSERT_FALSE(letto.ok);
    EXPECT_EQ(letto.value["code"], "crm/invalid-input");
    EXPECT_EQ(letto.value["dati"], dati);
    c.call("backup_chiudi", Json{{"file", dentro.value["file"]}});
    // Written from a database without such a value, the answer names none.
    Answer pulito = c.call("crm", Json::parse(R"({"cmd":"crm_member_delete","args":{"id":2}})"));
    ASSERT_TRUE(pulito.ok) << rifiuto(pulito);
    scritto = c.call("backup_esporta", esporta(""));
    ASSERT_TRUE(scritto.ok) << rifiuto(scritto);
    EXPECT_EQ(scritto.value["nRifiutati"], 0);
    EXPECT_EQ(scritto.value["rifiutati"], Json::array());
    c.call("backup_chiudi", Json{{"file", scritto.value["file"]}});
}

TEST(BackupCommands, FewDepositsAndTheirLimits) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    std::vector<std::string> nomi;
    for (int i = 0; i < 5; ++i) {
        Answer a = c.call("backup_carica", Json{{"file", ""}, {"dati", "QQ=="}, {"totale", 1}});
        ASSERT_TRUE(a.ok) << rifiuto(a);
        nomi.push_back(a.value["file"].get<std::string>());
    }
    // The fifth dropped the one used least recently.
    EXPECT_EQ(rifiuto(c.call("backup_parte", Json{{"file", nomi[0]}, {"da", 0}})),
              "backup/file-sconosciuto");
    Answer ultimo = c.call("backup_parte", Json{{"file", nomi[4]}, {"da", 0}});
    ASSERT_TRUE(ultimo.ok);
    EXPECT_EQ(ultimo.value, Json::parse(R"({"dati":"QQ==","fine":true})"));
    for (const auto& [args, codice] : std::vector<std::pair<Json, std::string>>{
             {Json{{"file", ""}, {"dati", ""}, {"totale", std::int64_t{1} << 60}}, "backup/spazio"},
             {Json{{"file", ""}, {"dati", "QQ=="}, {"totale", 0}}, "backup/troppo-grande"},
             {Json{{"file", ""}, {"dati", "not base64!"}, {"totale", 5}}, "backup/argomento"},
             {Json{{"file", "nessuno"}, {"dati", "QQ=="}, {"totale", 1}},
              "backup/file-sconosciuto"},
         })
        EXPECT_EQ(rifiuto(c.call("backup_carica", args)), codice) << args.dump();
    // Read before it is whole: an empty file, malformed.
    Answer mezzo = c.call("backup_carica", Json{{"file", ""}, {"dati", "QQ=="}, {"totale", 2}});
    Answer letto = c.call("backup_leggi", Json{{"file", mezzo.value["file"]}, {"frase", ""}});
    ASSERT_TRUE(letto.ok);
    EXPECT_EQ(letto.value["codice"], "vault/malformed");
    EXPECT_FALSE(commands::deposito_servito("/qv-deposito/").has_value());
    EXPECT_FALSE(commands::deposito_servito("/qv-deposito/a/b").has_value());
    EXPECT_EQ(commands::deposito_servito("/qv-deposito/ab"), "ab");
}

std::vector<std::string> rimasti(const std::filesystem::path& cartella) {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(cartella))
        out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Files an earlier run left in the deposits' folder go when the deposits are made, unless a live
// process holds them (its lock).
TEST(BackupCommands, LeftoversOfAnEarlierRunGo) {
    qvtest::TempDir tmp;
    const auto cartella = tmp / "temporanei";
    std::filesystem::create_directories(cartella);
    for (const char* nome :
         {"deposito-vecchio", "deposito-vecchio.db", "deposito-vecchio.db-shm", "deposito-tenuto",
          "deposito-tenuto.db", "deposito-andato.2.db", "deposito-andato.3.db", "altro"})
        std::ofstream(cartella / nome) << "x";
    const int tenuto = ::open((cartella / "deposito-tenuto").c_str(), O_RDONLY);
    ASSERT_GE(tenuto, 0);
    ASSERT_EQ(::flock(tenuto, LOCK_EX | LOCK_NB), 0);
    {
        // A prepared database still in use after its deposit went keeps its lock, and its file.
        commands::Preparato usato(cartella / "deposito-andato.3.db");
        usato.blocca();
        commands::Depositi d(cartella);
        EXPECT_EQ(rimasti(cartella),
                  (std::vector<std::string>{"altro", "deposito-andato.3.db", "deposito-tenuto",
                                            "deposito-tenuto.db"}));
    }
    ::close(tenuto);
}

// At start-up the program removes what a killed run left of its backup files, sparing what a
// live process holds: the test bridge started on a data folder with such leftovers.
TEST(BackupCommands, AtStartUpTheLeftoversOfAKilledRunGo) {
    std::error_code ec;
    const auto ponte =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
        "qv-ipc-bridge";
    if (ec || !std::filesystem::exists(ponte)) GTEST_SKIP() << "no qv-ipc-bridge: " << ponte;
    qvtest::TempDir tmp;
    for (const char* d : {"home", "data", "config", "cache"})
        std::filesystem::create_directories(tmp / d);
    const auto cartella = tmp / "data" / "quorvi-bravon" / "temporanei";
    std::filesystem::create_directories(cartella);
    for (const char* nome : {"deposito-ucciso", "deposito-ucciso.1.db", "deposito-ucciso.1.db-wal",
                             "deposito-solo.4.db", "deposito-tenuto"})
        std::ofstream(cartella / nome) << std::string(4096, 'x');
    const int tenuto = ::open((cartella / "deposito-tenuto").c_str(), O_RDONLY);
    ASSERT_GE(tenuto, 0);
    ASSERT_EQ(::flock(tenuto, LOCK_EX | LOCK_NB), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
        ::setenv("QV_AGGIORNAMENTI_BASE", "http://127.0.0.1:9/", 1);
        const int nulla = ::open("/dev/null", O_WRONLY);
        ::dup2(nulla, 1);
        ::dup2(nulla, 2);
        ::execl(ponte.c_str(), "qv-ipc-bridge", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // No backup command is ever sent: the start alone cleans. The files go one after the other,
    // so the wait is for the whole folder to be as the cleaning leaves it.
    const std::vector<std::string> atteso{"deposito-tenuto"};
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rimasti(cartella) != atteso && std::chrono::steady_clock::now() < fine)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(tenuto);
    EXPECT_EQ(rimasti(cartella), atteso);
}

// Runs `f` in a child process with a mount namespace of its own in which `cartella` is a new
// file system in memory of `byte` bytes (read-only with `sola_lettura`); what `f` returns, or
// nullopt with `perche` when this system does not let the test make one.
std::optional<std::string> in_disco_piccolo(const std::filesystem::path& cartella, std::size_t byte,
                                            bool sola_lettura,
                                            const std::function<std::string()>& f,
                                            std::string& perche) {
    int tubo[2];
    if (::pipe(tubo) != 0) return perche = "pipe", std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(tubo[0]);
        auto manda = [&](char esito, const std::string& testo) {
            std::string out(1, esito);
            out += testo;
            for (std::size_t at = 0; at < out.size();) {
                const ssize_t n = ::write(tubo[1], out.data() + at, out.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0) manda('-', "unshare(CLONE_NEWNS) non permesso");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            manda('-', "mount privato non permesso");
        const std::string opzioni = fmt::format("size={},mode=0700", byte);
        if (::mount("qvtest", cartella.c_str(), "tmpfs", sola_lettura ? MS_RDONLY : 0,
                    opzioni.c_str()) != 0)
            manda('-', "tmpfs non montabile");
        manda('+', f());
    }
    ::close(tubo[1]);
    std::string letto;
    char buf[4096];
    for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;)
        letto.append(buf, static_cast<std::size_t>(n));
    ::close(tubo[0]);
    ::waitpid(pid, nullptr, 0);
    if (letto.empty()) return perche = "il processo figlio non ha risposto", std::nullopt;
    if (letto[0] == '-') return perche = letto.substr(1), std::nullopt;
    return letto.substr(1);
}

// A data folder the deposits cannot be made or written in is named, with the cause in words.
TEST(BackupCommands, AFolderThatCannotBeWrittenIsNamedWithItsCause) {
    qvtest::TempDir tmp;
    // A file where the data folder should be.
    std::ofstream(tmp / "dati") << "x";
    {
        commands::Depositi d(tmp / "dati" / "temporanei");
        const std::string atteso = fmt::format(
            "impossibile creare la cartella {} per il file del backup: al posto di "
            "una cartella del percorso c'\u00e8 un file",
            (tmp / "dati" / "temporanei").string());
        auto s = d.scrivi();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "backup/scrittura");
        EXPECT_EQ(s.error().message, atteso);
        auto a = d.apri(10);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, atteso);
    }
    // A data folder on a disk mounted read-only.
    std::filesystem::create_directories(tmp / "sola");
    std::string perche;
    auto letto = in_disco_piccolo(
        tmp / "sola", 1 << 20, true,
        [&] {
            commands::Depositi d(tmp / "sola" / "temporanei");
            auto s = d.scrivi();
            return s ? std::string("scritto") : s.error().code + " " + s.error().message;
        },
        perche);
    if (!letto) GTEST_SKIP() << perche;
    EXPECT_EQ(*letto, fmt::format("backup/scrittura impossibile creare la cartella {} per il file "
                                  "del backup: il disco \u00e8 in sola lettura",
                                  (tmp / "sola" / "temporanei").string()));
}

// A deposit declares its size but holds on the disk only what it was sent; the sizes still to
// come of the deposits kept together never promise more than the disk's free room.
TEST(BackupCommands, DepositsHoldOnlyWhatTheyWereSent) {
    constexpr std::size_t D = 1 << 20;
    qvtest::TempDir tmp;
    const auto cartella = tmp / "temporanei";
    commands::Depositi d(cartella);
    d.spazio_libero = 3 * D;
    std::vector<std::string> nomi;
    for (int i = 0; i < 3; ++i) {
        auto n = d.apri(D);
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_EQ(d.aggiungi(*n, "x"), commands::Depositi::Esito::fatto);
        nomi.push_back(*n);
    }
    std::uintmax_t occupati = 0;
    for (const auto& f : std::filesystem::directory_iterator(cartella)) {
        struct stat st {};
        ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
        occupati += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    EXPECT_LT(occupati, 64u << 10);
    // A fourth would promise more than the free room: refused, nothing kept.
    auto quarto = d.apri(D);
    ASSERT_FALSE(quarto);
    EXPECT_EQ(quarto.error().code, "backup/spazio");
    EXPECT_EQ(rimasti(cartella).size(), 3u);
    // A deposit dropped, or filled, promises nothing more.
    d.chiudi(nomi[0]);
    ASSERT_TRUE(d.apri(D));
    EXPECT_FALSE(d.apri(D));
    ASSERT_EQ(d.aggiungi(nomi[1], std::string(D - 1, 'y')), commands::Depositi::Esito::fatto);
    EXPECT_TRUE(d.apri(D));
}

TEST(BackupCommands, RawPiecesAtTheDepositsAddressMakeAFile) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    auto& dep = commands::depositi(c.app());
    const std::string file = R"({"format":"quorvi.dashboardBackup","schemaVersion":2,)"
                             R"("encrypted":false,"payload":{"stores":{}}})";
    auto primo = commands::ricevi_pezzo(dep, "/qv-deposito/", std::to_string(file.size()),
                                        std::string_view(file).substr(0, 10));
    ASSERT_TRUE(primo);
    auto secondo = commands::ricevi_pezzo(dep, "/qv-deposito/" + *primo, std::nullopt,
                                          std::string_view(file).substr(10));
    ASSERT_TRUE(secondo);
    EXPECT_EQ(*secondo, *primo);
    Answer letto = c.call("backup_leggi", Json{{"file", *primo}, {"frase", ""}});
    ASSERT_TRUE(letto.ok) << rifiuto(letto);
    EXPECT_EQ(letto.value["esito"], "letto");
    EXPECT_EQ(letto.value["negozi"]["athletes"], 0);

    struct Caso {
        std::string path;
        std::optional<std::string> totale;
        std::string dati;
        int stato;
        std::string codice;
    };
    for (const Caso& k : std::vector<Caso>{
             {"/qv-deposito/" + *primo, std::nullopt, "x", 413, "backup/troppo-grande"},
             {"/qv-deposito/nessuno", std::nullopt, "x", 404, "backup/file-sconosciuto"},
             {"/qv-deposito/", std::nullopt, "x", 400, "backup/argomento"},
             {"/qv-deposito/", "12a", "x", 400, "backup/argomento"},
             {"/qv-deposito/", "-1", "x", 400, "backup/argomento"},
             {"/qv-deposito/", "99999999999999999999", "x", 400, "backup/argomento"},
             {"/qv-deposito/", std::to_string(std::uint64_t{1} << 60), "x", 507, "backup/spazio"},
             {"/qv-deposito/", "0", "x", 413, "backup/troppo-grande"},
             {"/altro", std::nullopt, "x", 400, "backup/argomento"},
         }) {
        SCOPED_TRACE(k.path + " " + k.totale.value_or("-"));
        auto r = commands::ricevi_pezzo(dep, k.path, k.totale, k.dati);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().stato, k.stato);
        EXPECT_EQ(r.error().errore.code, k.codice);
    }
}

// The export's stores sent gzip'd at the deposits' address: the file is the one written from the
// same text given in the call; the deposit is taken once; what is not a whole gzip member is
// refused.
TEST(BackupCommands, TheExportTakesItsStoresFromADeposit) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    auto& dep = commands::depositi(c.app());
    auto deposito = [&](std::string_view dati) {
        auto nome = commands::ricevi_pezzo(dep, "/qv-deposito/", std::to_string(dati.size()), dati);
        EXPECT_TRUE(nome);
        return nome.value_or("");
    };
    const Json testo = esporta("");
    const auto gz = util::gzip::comprimi(testo["stores"].get<std::string>(), 1);
    ASSERT_TRUE(gz);
    Json args = testo;
    const std::string nome = deposito(*gz);
    args["stores"] = Json{{"deposito", nome}};
    EXPECT_EQ(esportato(c, args), esportato(c, testo));
    EXPECT_FALSE(dep.leggi(nome).has_value());

    const std::string troncato = gz->substr(0, gz->size() - 4);
    for (const auto& [stores, codice] : std::vector<std::pair<Json, std::string>>{
             {Json{{"deposito", nome}}, "backup/file-sconosciuto"},
             {Json{{"deposito", deposito(troncato)}}, "backup/argomento"},
             {Json{{"deposito", deposito("{}")}}, "backup/argomento"},
             {Json{{"deposito", 3}}, "backup/argomento"},
             {Json::array(), "backup/argomento"},
         }) {
        args["stores"] = stores;
        EXPECT_EQ(rifiuto(c.call("backup_esporta", args)), codice) << stores.dump();
    }
}

// The export reading the stores itself: each record written as the page's JSON.stringify writes
// what its JSON.parse reads (index names first, numbers through the nearest double, the page's
// escapes), the records the page gives as given, and the manifest's counts filled in; the file is
// the one written from the same texts given whole. Malformed store lists are refused.
TEST(BackupCommands, TheExportReadsTheStoresAsThePageWritesThem) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    Answer messo = c.call("db_put", Json{{"store", "athletes"}, {"doc", Json::parse(R"({
        "vaultId": "a1", "name": "Zo\u00eb \"Z\"\n\t\u0001\u007f", "10": "dieci", "9": "nove",
        "a": 1.0, "b": 1e21, "c": 1e-7, "d": 123456789012345678, "e": -0.0, "f": 0.1,
        "g": [1, 2.50, null, true, {"2": "x", "1": "y", "01": "z"}]})")}});
    ASSERT_TRUE(messo.ok) << rifiuto(messo);
    // A document stored as the page writes it goes into the file as it is.
    ASSERT_TRUE(c.call("db_put",
                       Json{{"store", "exerciseMap"},
                            {"doc", Json::parse(R"({"key":"*::squat","w":0.5,"group":"gambe"})")}})
                    .ok);
    Json args = esporta("");
    args["manifest"] =
        R"({"dbName":"qv","dbVersion":3,"athleteCount":0,"counts":{},"exportedAt":"2025-03-01T10:00:00.000Z"})";
    args["stores"] = Json{{"negozi", Json::array({"athletes", "exerciseMap", "meta"})},
                          {"dati", {{"meta", R"([{"key":"k","value":{"b":1,"a":2}}])"}}}};
    Json atteso = args;
    atteso["manifest"] =
        R"({"dbName":"qv","dbVersion":3,"athleteCount":1,"counts":{"athletes":1,"exerciseMap":1,"meta":1},"exportedAt":"2025-03-01T10:00:00.000Z"})";
    atteso["stores"] =
        "{\"athletes\":[{\"9\":\"nove\",\"10\":\"dieci\",\"a\":1,\"b\":1e+21,\"c\":1e-7,"
        "\"d\":123456789012345680,\"e\":0,\"f\":0.1,"
        "\"g\":[1,2.5,null,true,{\"1\":\"y\",\"2\":\"x\",\"01\":\"z\"}],"
        "\"name\":\"Zo\xc3\xab \\\"Z\\\"\\n\\t\\u0001\x7f\",\"vaultId\":\"a1\"}],"
        "\"exerciseMap\":[{\"group\":\"gambe\",\"key\":\"*::squat\",\"w\":0.5}],"
        "\"meta\":[{\"key\":\"k\",\"value\":{\"b\":1,\"a\":2}}]}";
    const std::string letto = esportato(c, args);
    EXPECT_FALSE(letto.empty());
    EXPECT_EQ(letto, esportato(c, atteso));

    for (const auto& [stores, codice] : std::vector<std::pair<Json, std::string>>{
             {Json{{"negozi", Json::array()}}, "backup/argomento"},
             {Json{{"negozi", "athletes"}}, "backup/argomento"},
             {Json{{"negozi", Json::array({"athletes", "athletes"})}}, "backup/argomento"},
             {Json{{"negozi", Json::array({"athletes"})}, {"dati", {{"meta", "[]"}}}},
              "backup/argomento"},
             {Json{{"negozi", Json::array({"meta"})}, {"dati", {{"meta", "{}"}}}},
              "backup/argomento"},
             {Json{{"negozi", Json::array({"meta"})}, {"dati", {{"meta", 3}}}}, "backup/argomento"},
             {Json{{"negozi", Json::array({"nessuno"})}}, "db/unknown-store"},
         }) {
        args["stores"] = stores;
        EXPECT_EQ(rifiuto(c.call("backup_esporta", args)), codice) << stores.dump();
    }
    args["stores"] = Json{{"negozi", Json::array({"athletes"})}};
    args["manifest"] = "[]";
    EXPECT_EQ(rifiuto(c.call("backup_esporta", args)), "backup/argomento");
}

// What another computer of the gym holds after a file of this one is read and restored: large
// athlete documents (their size a parameter: three of 50 MiB in the benchmark), a member's notes
// written before the length rules, a setting of another version of the program (skipped, named);
// plain and under a passphrase. The deposit and the prepared restore are files of the user alone,
// gone once the deposit is closed.
TEST(BackupCommands, LargeDocumentsOldRowsAndAnotherVersionsSettingRoundTrip) {
    constexpr std::size_t DOC = qvtest::test_size(std::size_t{1} << 20, std::size_t{256} << 10);
    constexpr std::size_t NOTE = 100 * 1024;
    // Documents compare as values (the core writes their members in its own order).
    auto valore = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
    qvtest::TempDir da;
    Caller a(commands::apri_db(false, da / "bravon.db"), postazioni::Locale{});
    std::vector<Json> documenti;
    for (int i = 0; i < 3; ++i) {
        Json campioni = Json::array();
        while (campioni.size() * 8 < DOC)
            campioni.push_back(100.25 + static_cast<double>(campioni.size() % 997));
        documenti.push_back({{"key", fmt::format("a1::cardio::s{}", i)},
                             {"vaultId", "a1"},
                             {"kind", "cardio"},
                             {"samples", std::move(campioni)}});
        ASSERT_TRUE(a.call("db_put", Json{{"store", "entries"}, {"doc", documenti.back()}}).ok);
    }
    ASSERT_TRUE(a.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "a1"}}}}).ok);
    ASSERT_TRUE(a.call("crm", Json::parse(R"({"cmd":"crm_member_create","args":{"input":
                              {"firstName":"Anna","lastName":"Neri"}}})"))
                    .ok);
    auto sql = [](store::Store& s) -> std::expected<void, commands::CmdError> {
        for (auto r : {s.conn().run("UPDATE members SET notes = ?1, last_name = ?1",
                                    {store::sql::text(std::string(NOTE, 'n'))}),
                       s.conn().exec("INSERT INTO crm_settings (key, value) VALUES "
                                     "('tema_futuro', 'scuro')")})
            if (!r) return std::unexpected(commands::cmd_error_from_store(r.error()));
        return {};
    };
    ASSERT_TRUE(commands::with_store(a.app().state().get<commands::Db>(), sql));
    for (std::string_view frase : {"", "pw"}) {
        SCOPED_TRACE(frase);
        Json args = esporta(frase);
        args["stores"] =
            Json{{"negozi", Json::array({"athletes", "entries", "sections", "analyses", "imports",
                                         "meta", "setLogs", "exerciseMap"})},
                 {"dati", {{"meta", "[]"}}}};
        Answer scritto = a.call("backup_esporta", args);
        ASSERT_TRUE(scritto.ok) << rifiuto(scritto);
        // Compressed before it is encrypted: both files are far smaller than the documents.
        EXPECT_LT(scritto.value["byte"].get<std::size_t>(), DOC);
        const std::string file = leggi_tutto(a, scritto.value["file"].get<std::string>());
        a.call("backup_chiudi", Json{{"file", scritto.value["file"]}});

        qvtest::TempDir verso;
        Caller b(commands::apri_db(false, verso / "bravon.db"), postazioni::Locale{});
        auto& dep = commands::depositi(b.app());
        auto nome = commands::ricevi_pezzo(dep, "/qv-deposito/", std::to_string(file.size()),
                                           std::string_view(file).substr(0, file.size() / 2));
        ASSERT_TRUE(nome);
        ASSERT_TRUE(commands::ricevi_pezzo(dep, "/qv-deposito/" + *nome, std::nullopt,
                                           std::string_view(file).substr(file.size() / 2)));
        Answer letto =
            b.call("backup_leggi", Json{{"file", *nome}, {"frase", util::base64_encode(frase)}});
        ASSERT_TRUE(letto.ok) << rifiuto(letto);
        EXPECT_EQ(letto.value["esito"], "letto");
        EXPECT_EQ(letto.value["negozi"]["entries"], 3);
        EXPECT_EQ(letto.value["counts"]["members"], 1);
        EXPECT_EQ(letto.value["ignorate"], Json::array({"tema_futuro"}));
        EXPECT_EQ(letto.value["nIgnorate"], 1);
        // The deposit and the prepared restore: the user's alone, in a folder of the user alone.
        const auto cartella = verso / "temporanei";
        EXPECT_EQ(std::filesystem::status(cartella).permissions(),
                  std::filesystem::perms::owner_all);
        std::size_t tenuti = 0;
        for (const auto& f : std::filesystem::directory_iterator(cartella)) {
            ++tenuti;
            EXPECT_EQ(f.status().permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << f.path();
        }
        EXPECT_EQ(tenuti, 2u);

        Answer fatto = b.call("backup_ripristina",
                              Json{{"file", *nome}, {"frase", util::base64_encode(frase)}});
        ASSERT_TRUE(fatto.ok) << rifiuto(fatto);
        EXPECT_EQ(fatto.value["ignorate"], Json::array({"tema_futuro"}));
        for (const Json& d : documenti) {
            const Answer g = b.call("db_get", Json{{"store", "entries"}, {"key", d["key"]}});
            EXPECT_TRUE(valore(g.value) == valore(d)) << d["key"];
        }
        Answer socio = b.call("crm", Json::parse(R"({"cmd":"crm_member_get","args":{"id":1}})"));
        ASSERT_TRUE(socio.ok) << rifiuto(socio);
        EXPECT_EQ(socio.value["notes"].get<std::string>().size(), NOTE);
        EXPECT_EQ(socio.value["lastName"].get<std::string>().size(), NOTE);
        // The restore's copy wrote the list copies of the rows it brought.
        Answer elenco = b.call("crm", Json::parse(R"({"cmd":"crm_member_search","args":
                                  {"text":"","includeArchived":true,"today":"2025-03-01"}})"));
        ASSERT_TRUE(elenco.ok) << rifiuto(elenco);
        EXPECT_EQ(elenco.value[0]["member"]["lastName"], std::string(200, 'n'));
        std::vector<std::string> sbagliate;
        std::int64_t cifre = 0;
        ASSERT_TRUE(commands::with_store(
            b.app().state().get<commands::Db>(),
            [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                sbagliate = crm_fixtures::wrong_list_copies(s.conn());
                // And the entries' figures, which the athlete pages read.
                cifre =
                    std::get<std::int64_t>(**s.conn().scalar("SELECT count(*) FROM entry_figures"));
                return {};
            }));
        EXPECT_EQ(sbagliate, std::vector<std::string>{});
        EXPECT_EQ(cifre, 3);
        b.call("backup_chiudi", Json{{"file", *nome}});
        EXPECT_TRUE(std::filesystem::is_empty(cartella));
    }
}

// The replacement tells how far it has come by the rows it deletes and copies, piece by piece:
// the figure never goes back, moves at least once for each piece of rows and ends at the whole.
// (The page hears it at most every 100 ms; when it first hears it, writes are refused already:
// BackupAccanto.)
TEST(BackupCommands, TheReplacementReportsItsRowsAsItGoes) {
    static constexpr int PASSAGGI = 22'000;  // more than four pieces of 5,000 rows
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    ASSERT_TRUE(c.call("crm", Json::parse(R"({"cmd":"crm_member_create","args":{"input":
                              {"firstName":"Anna","lastName":"Neri"}}})"))
                    .ok);
    auto passaggi = [](store::Store& s) -> std::expected<void, commands::CmdError> {
        if (auto r = s.conn().exec(fmt::format(
                "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < {} - 1) "
                "INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                "SELECT 1, '2025-01-01T08:00:00', 'in', 'reception', '2025-01-01T08:00:00Z' "
                "FROM n",
                PASSAGGI));
            !r)
            return std::unexpected(commands::cmd_error_from_store(r.error()));
        return {};
    };
    ASSERT_TRUE(commands::with_store(c.db(), passaggi));
    const std::string file = esportato(c, esporta(""));
    crm::backup_file::FonteMemoria fonte(util::as_bytes(file));
    auto preparato = commands::prepara(tmp / "preparato.db", fonte, {}, {});
    ASSERT_TRUE(preparato && preparato->importazione && *preparato->importazione);
    auto conn = commands::connessione_ripristino(tmp / "bravon.db");
    ASSERT_TRUE(conn);

    std::vector<commands::Lavoro> avvisi;
    auto fatto = commands::sostituisci(*conn, tmp / "preparato.db", true,
                                       [&](commands::Lavoro l) { avvisi.push_back(l); });
    ASSERT_TRUE(fatto) << fatto.error().message;
    ASSERT_FALSE(avvisi.empty());
    std::size_t mosse = 0;
    for (std::size_t i = 1; i < avvisi.size(); ++i) {
        EXPECT_EQ(avvisi[i].totale, avvisi[0].totale);
        EXPECT_GE(avvisi[i].fatto, avvisi[i - 1].fatto) << i;
        if (avvisi[i].fatto > avvisi[i - 1].fatto) ++mosse;
    }
    // Deleted and copied in pieces: at least that many moves, whatever the machine's speed.
    EXPECT_GE(mosse, 2u * ((PASSAGGI + 4999) / 5000));
    EXPECT_EQ(avvisi.back().fatto, avvisi.back().totale);
    std::int64_t righe = 0;
    ASSERT_TRUE(commands::with_store(
        c.db(), [&](store::Store& s) -> std::expected<void, commands::CmdError> {
            auto n = s.conn().scalar("SELECT count(*) FROM crm_visits", {});
            if (n && *n) righe = std::get<std::int64_t>(**n);
            return {};
        }));
    EXPECT_EQ(righe, PASSAGGI);
}

TEST(BackupCommands, ASecondaryWorkstationRefusesWritingReadingAndRestoring) {
    qvtest::TempDir tmp;
    auto client = std::make_shared<qvtest::RecordingClient>();
    Caller c(commands::apri_db(true, tmp / "bravon.db"), postazioni::Postazione{client});
    Answer dentro = c.call("backup_carica", Json{{"file", ""}, {"dati", "e30="}, {"totale", 2}});
    ASSERT_TRUE(dentro.ok);
    EXPECT_EQ(rifiuto(c.call("backup_esporta", esporta(""))), "postazione/solo-principale");
    for (const char* cmd : {"backup_leggi", "backup_ripristina"})
        EXPECT_EQ(rifiuto(c.call(cmd, Json{{"file", dentro.value["file"]}, {"frase", ""}})),
                  "postazione/solo-principale")
            << cmd;
    EXPECT_TRUE(client->calls().empty());
}

// The restore reads the file with the passphrase it is given: a wrong one after a right reading
// changes nothing, and the question's mark goes with it.
TEST(BackupCommands, TheRestoreUsesItsOwnPassphrase) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    const Json socio = Json::parse(
        R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})");
    ASSERT_TRUE(c.call("crm", socio).ok);
    const std::string bytes = esportato(c, esporta("giusta"));
    ASSERT_TRUE(c.call("crm", socio).ok);
    Answer dentro =
        c.call("backup_carica",
               Json{{"file", ""}, {"dati", util::base64_encode(bytes)}, {"totale", bytes.size()}});
    ASSERT_TRUE(dentro.ok);
    const Json file = dentro.value["file"];
    Answer letto =
        c.call("backup_leggi", Json{{"file", file}, {"frase", util::base64_encode("giusta")}});
    ASSERT_EQ(letto.value["esito"], "letto") << letto.value.dump();
    Answer no =
        c.call("backup_ripristina", Json{{"file", file}, {"frase", util::base64_encode("errata")}});
    ASSERT_TRUE(no.ok) << rifiuto(no);
    EXPECT_EQ(no.value["esito"], "errore");
    EXPECT_EQ(no.value["codice"], "vault/bad-passphrase");
    EXPECT_EQ(soci(c), 2u);
    // Nothing is held any more: the desk writes, and the right passphrase restores.
    ASSERT_TRUE(c.call("crm", socio).ok);
    Answer si =
        c.call("backup_ripristina", Json{{"file", file}, {"frase", util::base64_encode("giusta")}});
    ASSERT_TRUE(si.ok) << rifiuto(si);
    EXPECT_EQ(si.value["esito"], "letto");
    EXPECT_EQ(soci(c), 1u);
}

// A core with one member and a file of it: each `letto` hands the file over as a new deposit and
// reads it, asking the question before its restore.
struct Domande {
    qvtest::TempDir tmp;
    Caller c{commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{}};
    const Json socio = Json::parse(
        R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})");
    std::string bytes;
    commands::Depositi& dep = commands::depositi(c.app());

    Domande() {
        EXPECT_TRUE(c.call("crm", socio).ok);
        bytes = esportato(c, esporta(""));
    }
    std::string carica() {
        Answer dentro = c.call(
            "backup_carica",
            Json{{"file", ""}, {"dati", util::base64_encode(bytes)}, {"totale", bytes.size()}});
        EXPECT_TRUE(dentro.ok) << rifiuto(dentro);
        return dentro.value.value("file", "");
    }
    // The reading's `scadenza`.
    std::int64_t leggi(const std::string& file) {
        Answer l = c.call("backup_leggi", Json{{"file", file}, {"frase", ""}});
        EXPECT_EQ(l.value.value("esito", ""), "letto") << l.value.dump();
        return l.value.value("scadenza", std::int64_t{-1});
    }
    std::string letto() {
        std::string file = carica();
        leggi(file);
        return file;
    }
    bool aperta(const std::string& file) {
        Answer a = c.call("backup_domanda", Json{{"file", file}});
        EXPECT_TRUE(a.ok) << rifiuto(a);
        return a.value.value("aperta", false);
    }
    // A write of the desk: "" when answered ok, else its refusal.
    std::string scrive() {
        Answer a = c.call("crm", socio);
        return a.ok ? "" : rifiuto(a);
    }
};

// The question before a restore lives while the page that asked says it still shows it: every
// write is refused meanwhile. A page that goes (reloaded, closed, crashed) stops saying so, and the
// question lapses within its life: the desk writes at once, the restore of that reading is refused
// and its deposit, with the database prepared for it, goes with the next deposit made. No word
// from the page keeps a question past its time.
TEST(BackupCommands, AQuestionLivesWhileItsPageSaysSo) {
    Domande d;
    auto& c = d.c;
    auto& dep = d.dep;
    auto preparati = [&] {
        std::size_t n = 0;
        for (const auto& f : std::filesystem::directory_iterator(d.tmp / "temporanei"))
            n += f.path().extension() == ".db";
        return n;
    };

    // The page is there.
    dep.vita_domanda = std::chrono::hours(1);
    const std::string primo = d.letto();
    EXPECT_TRUE(d.aperta(primo));
    EXPECT_EQ(d.scrive(), "db/restore-running");
    ASSERT_TRUE(c.call("backup_chiudi", Json{{"file", primo}}).ok);  // Cancel
    EXPECT_FALSE(d.aperta(primo));
    ASSERT_EQ(d.scrive(), "");

    // The page is gone: nothing keeps the question past its life.
    dep.vita_domanda = std::chrono::seconds(0);
    const std::string secondo = d.letto();
    EXPECT_EQ(preparati(), 1u);
    ASSERT_EQ(d.scrive(), "");
    EXPECT_FALSE(d.aperta(secondo));
    dep.vita_domanda = std::chrono::hours(1);
    const std::string terzo = d.letto();
    EXPECT_EQ(rifiuto(c.call("backup_parte", Json{{"file", secondo}, {"da", 0}})),
              "backup/file-sconosciuto");
    EXPECT_EQ(preparati(), 1u);
    ASSERT_TRUE(c.call("backup_chiudi", Json{{"file", terzo}}).ok);
    EXPECT_EQ(soci(c), 3u);

    // Nor past its time, however often the page asks.
    dep.durata_domanda = std::chrono::seconds(0);
    const std::string quarto = d.letto();
    EXPECT_FALSE(d.aperta(quarto));
    ASSERT_EQ(d.scrive(), "");
    EXPECT_EQ(rifiuto(c.call("backup_ripristina", Json{{"file", quarto}, {"frase", ""}})),
              "backup/domanda-scaduta");
    EXPECT_EQ(soci(c), 4u);
}

// A question's time runs from the first question after the last restore or cancel: reading the
// file again, or another file, gives the desk no longer wait; a cancel or a restore gives the next
// question its whole time, and so does a desk left free of questions as long again.
TEST(BackupCommands, AQuestionNeverOutlivesItsTimeFromTheFirstReading) {
    Domande d;
    auto& c = d.c;
    auto& dep = d.dep;
    dep.vita_domanda = std::chrono::hours(1);  // the page keeps saying it shows the question
    auto ora = std::chrono::steady_clock::now();
    dep.orologio = [&] { return ora; };
    using std::chrono::seconds;

    const std::string a = d.letto();
    EXPECT_EQ(d.leggi(a), 120);
    ora += seconds(90);
    EXPECT_EQ(d.leggi(a), 30);  // read again: what is left
    EXPECT_EQ(d.scrive(), "db/restore-running");
    ora += seconds(31);
    EXPECT_EQ(d.leggi(a), 0);  // past its time: lapsed as soon as asked
    EXPECT_FALSE(d.aperta(a));
    EXPECT_EQ(d.scrive(), "");
    EXPECT_EQ(rifiuto(c.call("backup_ripristina", Json{{"file", a}, {"frase", ""}})),
              "backup/domanda-scaduta");
    // Another deposit, its file read while the first question's time is over.
    ora += seconds(60);
    const std::string b = d.carica();
    EXPECT_EQ(d.leggi(b), 0);
    EXPECT_EQ(d.scrive(), "");

    // A cancel: the next question has its whole time, in whichever deposit.
    ASSERT_TRUE(c.call("backup_chiudi", Json{{"file", b}}).ok);
    const std::string e = d.letto();
    EXPECT_EQ(d.leggi(e), 120);
    // Closing a file no question was asked about is no cancel.
    ora += seconds(100);
    const std::string esportato_ora = c.call("backup_esporta", esporta("")).value.value("file", "");
    ASSERT_TRUE(c.call("backup_chiudi", Json{{"file", esportato_ora}}).ok);
    EXPECT_EQ(d.leggi(e), 20);

    // A restore: the same.
    const auto membri = soci(c);
    ASSERT_TRUE(c.call("backup_ripristina", Json{{"file", e}, {"frase", ""}}).ok);
    EXPECT_EQ(soci(c), 1u);
    EXPECT_EQ(membri, 3u);
    const std::string f = d.letto();
    EXPECT_EQ(d.leggi(f), 120);

    // The page went away mid-question; once the desk has gone as long again without a question,
    // the next one is a first one again.
    dep.vita_domanda = seconds(0);
    EXPECT_EQ(d.leggi(f), 120);
    EXPECT_FALSE(d.aperta(f));
    dep.vita_domanda = std::chrono::hours(1);
    ora += seconds(200);
    EXPECT_EQ(d.leggi(f), 0);
    ora += seconds(40);
    EXPECT_EQ(d.leggi(f), 120);
    EXPECT_TRUE(d.aperta(f));
}

// A restore asks the disk first: with too little room it is "backup/spazio" and nothing changes.
// Once done, the write-ahead log is cut to nothing and the file keeps no more than the restored
// data (a small gym restored over a big one gives its pages back).
TEST(BackupCommands, TheRestoreAsksForItsRoomAndGivesTheDiskBack) {
    qvtest::TempDir tmp;
    const auto db = tmp / "bravon.db";
    Caller c(commands::apri_db(false, db), postazioni::Locale{});
    const Json socio = Json::parse(
        R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})");
    ASSERT_TRUE(c.call("crm", socio).ok);
    const std::string bytes = esportato(c, esporta(""));
    // The program's data grows well past the file's.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(c.call("db_put", Json{{"store", "athletes"},
                                          {"doc",
                                           {{"vaultId", fmt::format("g{}", i)},
                                            {"note", std::string(100'000, 'n')}}}})
                        .ok);
    const auto wal = std::filesystem::path(db.string() + "-wal");
    ASSERT_GT(std::filesystem::file_size(wal), 1u << 20);
    ASSERT_GT(std::filesystem::file_size(db), 2u << 20);
    Answer dentro =
        c.call("backup_carica",
               Json{{"file", ""}, {"dati", util::base64_encode(bytes)}, {"totale", bytes.size()}});
    ASSERT_TRUE(dentro.ok);
    const Json file = dentro.value["file"];

    auto& dep = commands::depositi(c.app());
    dep.spazio_libero = 4096;
    EXPECT_EQ(rifiuto(c.call("backup_ripristina", Json{{"file", file}, {"frase", ""}})),
              "backup/spazio");
    EXPECT_TRUE(c.call("db_get", Json{{"store", "athletes"}, {"key", "g7"}}).value.is_object());
    ASSERT_TRUE(c.call("crm", socio).ok);  // nothing held
    EXPECT_EQ(soci(c), 2u);

    dep.spazio_libero.reset();
    Answer fatto = c.call("backup_ripristina", Json{{"file", file}, {"frase", ""}});
    ASSERT_TRUE(fatto.ok) << rifiuto(fatto);
    EXPECT_EQ(soci(c), 1u);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    EXPECT_LT(std::filesystem::file_size(db), 1u << 20);
}

// A read that began before the restore and holds on past its end keeps the log as the restore left
// it, every page it wrote; once that read lets go the log is cut and the file gives its free pages
// back, the desk writing meanwhile: its check-ins, one after the other from the restore's answer
// until past the cut, are all registered (the cut takes the writer's turn, never refusing them).
TEST(BackupCommands, TheLogIsCutOnceAReadOfBeforeTheRestoreLetsGo) {
    qvtest::TempDir tmp;
    const auto db = tmp / "bravon.db";
    Caller c(commands::apri_db(false, db), postazioni::Locale{});
    const Json socio = Json::parse(
        R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})");
    ASSERT_TRUE(c.call("crm", socio).ok);
    const std::string bytes = esportato(c, esporta(""));
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(c.call("db_put", Json{{"store", "athletes"},
                                          {"doc",
                                           {{"vaultId", fmt::format("g{}", i)},
                                            {"note", std::string(100'000, 'n')}}}})
                        .ok);
    Answer dentro =
        c.call("backup_carica",
               Json{{"file", ""}, {"dati", util::base64_encode(bytes)}, {"totale", bytes.size()}});
    ASSERT_TRUE(dentro.ok);

    auto lettura = c.db().leggi();
    ASSERT_TRUE(lettura);
    const auto& conn = lettura->store().conn();
    ASSERT_TRUE(conn.exec("BEGIN"));
    ASSERT_TRUE(conn.scalar("SELECT count(*) FROM athletes", {}));  // its snapshot taken
    Answer fatto = c.call("backup_ripristina", Json{{"file", dentro.value["file"]}, {"frase", ""}});
    ASSERT_TRUE(fatto.ok) << rifiuto(fatto);
    EXPECT_EQ(soci(c), 1u);
    const auto wal = std::filesystem::path(db.string() + "-wal");
    EXPECT_GT(std::filesystem::file_size(wal), 1u << 20);
    ASSERT_TRUE(c.call("crm", socio).ok);

    // The desk: a check-in of the restored member after another, each a minute after the last.
    std::atomic<bool> basta = false;
    std::atomic<int> registrati = 0;
    std::vector<std::string> rifiuti;
    std::thread banco([&] {
        for (int k = 0; !basta; ++k) {
            const Json args = {{"memberId", 1},
                               {"source", "reception"},
                               {"at", fmt::format("2026-03-{:02}T{:02}:{:02}:00", 1 + k / 1440,
                                                  k / 60 % 24, k % 60)}};
            Answer r = c.call("crm", Json{{"cmd", "crm_visit_register"}, {"args", args}});
            if (r.ok)
                ++registrati;
            else
                rifiuti.push_back(rifiuto(r));
        }
    });
    ASSERT_TRUE(conn.exec("ROLLBACK"));
    lettura = std::unexpected(commands::CmdError{});
    const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto& taglio = commands::taglio_log(c.app());
    while (taglio.in_corso() && std::chrono::steady_clock::now() < fine)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cut (the log held nothing more, then the desk's check-ins again), and the file gave back
    // what it no longer needs.
    EXPECT_FALSE(taglio.in_corso());
    EXPECT_LT(std::filesystem::file_size(db), 1u << 20);
    const int al_taglio = registrati;
    while (registrati < al_taglio + 20 && std::chrono::steady_clock::now() < fine)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    basta = true;
    banco.join();
    EXPECT_EQ(soci(c), 2u);
    EXPECT_TRUE(rifiuti.empty()) << rifiuti.size() << " check-ins refused, the first "
                                 << (rifiuti.empty() ? "" : rifiuti.front());
}

// A copy that fills a real disk: the data folder on a small file system in memory, shrunk once the
// file is read to leave less room than the copy needs (the check before the copy told that the
// room is there). The restore answers "backup/spazio", nothing changes, the desk writes again and
// the disk gets its room back.
TEST(BackupCommands, ARestoreThatFillsTheDiskChangesNothingAndGivesTheRoomBack) {
    // Athletes whose notes fill about 6 MiB once restored.
    std::string stores = R"({"athletes":[)";
    for (int i = 0; i < 60; ++i)
        stores += fmt::format(R"({}{{"note":"{}","vaultId":"g{}"}})", i ? "," : "",
                              std::string(100'000, static_cast<char>('a' + i % 26)), i);
    stores += "]}";
    Json args = esporta("");
    args["stores"] = stores;
    std::string file;
    {
        qvtest::TempDir da;
        Caller a(commands::apri_db(false, da / "bravon.db"), postazioni::Locale{});
        file = esportato(a, args);
    }
    ASSERT_FALSE(file.empty());

    qvtest::TempDir tmp;
    const auto cartella = tmp / "piccolo";
    std::filesystem::create_directories(cartella);
    auto libero = [&] {
        struct statvfs v {};
        ::statvfs(cartella.c_str(), &v);
        return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    };
    std::string perche;
    auto esito = in_disco_piccolo(
        cartella, std::size_t{64} << 20, false,
        [&]() -> std::string {
            Caller c(commands::apri_db(false, cartella / "bravon.db"), postazioni::Locale{});
            const Json socio = Json::parse(
                R"({"cmd":"crm_member_create","args":{"input":{"firstName":"Anna","lastName":"Neri"}}})");
            if (!c.call("crm", socio).ok) return "socio non creato";
            Answer dentro = c.call(
                "backup_carica",
                Json{{"file", ""}, {"dati", util::base64_encode(file)}, {"totale", file.size()}});
            if (!dentro.ok) return "deposito: " + rifiuto(dentro);
            const Json nome = dentro.value["file"];
            Answer letto = c.call("backup_leggi", Json{{"file", nome}, {"frase", ""}});
            if (!letto.ok || letto.value["esito"] != "letto") return "lettura: " + rifiuto(letto);
            // The disk shrunk to 2 MiB above what it holds; the check before the copy told the
            // room is there.
            struct statvfs v {};
            ::statvfs(cartella.c_str(), &v);
            const std::uint64_t usati =
                static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
            const std::string misura = fmt::format("size={}", usati + (std::uint64_t{2} << 20));
            if (::mount("qvtest", cartella.c_str(), "tmpfs", MS_REMOUNT, misura.c_str()) != 0)
                return "tmpfs non ridotto";
            commands::depositi(c.app()).spazio_libero = std::uint64_t{1} << 40;
            const std::uint64_t prima = libero();
            const std::string codice =
                rifiuto(c.call("backup_ripristina", Json{{"file", nome}, {"frase", ""}}));
            const std::uint64_t dopo = libero();
            const bool atleta =
                c.call("db_get", Json{{"store", "athletes"}, {"key", "g7"}}).value.is_object();
            const bool scrive = c.call("crm", socio).ok;
            return fmt::format("{} soci={} atleta={} scrive={} spazio_reso={}", codice, soci(c),
                               atleta, scrive, dopo + (std::uint64_t{256} << 10) >= prima);
        },
        perche);
    if (!esito) GTEST_SKIP() << perche;
    EXPECT_EQ(*esito, "backup/spazio soci=2 atleta=false scrive=true spazio_reso=true");
}

// A restore refused for room on a real disk leaves it as it found it: emptying the log into the
// file grows the file to the pages of its last state, and that is counted before it is done (it
// used the disk's last free bytes, and only then was the restore refused).
TEST(BackupCommands, ARestoreRefusedForRoomLeavesTheDiskAsItFoundIt) {
    std::string file;
    {
        qvtest::TempDir da;
        Caller a(commands::apri_db(false, da / "bravon.db"), postazioni::Locale{});
        file = esportato(a, esporta(""));
    }
    ASSERT_FALSE(file.empty());

    qvtest::TempDir tmp;
    const auto cartella = tmp / "piccolo";
    std::filesystem::create_directories(cartella);
    std::string perche;
    auto esito = in_disco_piccolo(
        cartella, std::size_t{64} << 20, false,
        [&]() -> std::string {
            const auto db = cartella / "bravon.db";
            Caller c(commands::apri_db(false, db), postazioni::Locale{});
            // About 3 MiB of rows in the log past the file's end (below the automatic
            // checkpoint): emptying the log grows the file by as much.
            for (int i = 0; i < 30; ++i)
                if (!c.call("db_put", Json{{"store", "athletes"},
                                           {"doc",
                                            {{"vaultId", fmt::format("g{}", i)},
                                             {"note", std::string(100'000, 'n')}}}})
                         .ok)
                    return "atleta non scritto";
            const auto wal = std::filesystem::path(db.string() + "-wal");
            if (std::filesystem::file_size(db) > (1u << 20) ||
                std::filesystem::file_size(wal) < (2u << 20))
                return "il log non tiene le righe";
            Answer dentro = c.call(
                "backup_carica",
                Json{{"file", ""}, {"dati", util::base64_encode(file)}, {"totale", file.size()}});
            if (!dentro.ok) return "deposito: " + rifiuto(dentro);
            Answer letto =
                c.call("backup_leggi", Json{{"file", dentro.value["file"]}, {"frase", ""}});
            if (!letto.ok || letto.value["esito"] != "letto") return "lettura: " + rifiuto(letto);
            // 1 MiB free: less than the log adds to the file.
            struct statvfs v {};
            ::statvfs(cartella.c_str(), &v);
            const std::uint64_t usati =
                static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
            const std::string misura = fmt::format("size={}", usati + (std::uint64_t{1} << 20));
            if (::mount("qvtest", cartella.c_str(), "tmpfs", MS_REMOUNT, misura.c_str()) != 0)
                return "tmpfs non ridotto";
            ::statvfs(cartella.c_str(), &v);
            const std::uint64_t prima = v.f_bavail;
            const std::string codice = rifiuto(
                c.call("backup_ripristina", Json{{"file", dentro.value["file"]}, {"frase", ""}}));
            ::statvfs(cartella.c_str(), &v);
            const bool uguale = v.f_bavail == prima;
            const bool atleta =
                c.call("db_get", Json{{"store", "athletes"}, {"key", "g7"}}).value.is_object();
            return fmt::format("{} spazio_uguale={} atleta={}", codice, uguale, atleta);
        },
        perche);
    if (!esito) GTEST_SKIP() << perche;
    EXPECT_EQ(*esito, "backup/spazio spazio_uguale=true atleta=true");
}

}  // namespace
