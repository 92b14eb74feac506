/*
 * Tests the update path from end to end: controlla reads a feed and leaves a newer version in an
 * InAttesa slot, installa takes it from there, downloads the package, verifies it and replaces the
 * target file. The fixture supplies a local server, a signing key, a signed package and an old
 * program, and its fields let a test change what the server offers between calls. An install
 * therefore needs a successful check before it, since taking the update empties the slot. Tests
 * that need a kill or other privileges run the calls in a forked child and judge it by its exit
 * status and by the files it leaves.
 */
#include "aggiornamenti/aggiornamenti.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <random>

#include <vector>

#include "aggiornamenti/errore.hpp"
#include "aggiornamenti/firma.hpp"
#include "prova_minisign.hpp"
#include "server_prova.hpp"

namespace aggiornamenti {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The trusted comment of a release's signature, as minisign's -t option takes it.
std::string commento(std::string_view versione, std::string_view piattaforma = "linux-test",
                     std::string_view file = "pacchetto") {
    // Tabs separate the three fields, in the order commento_atteso() gives them. The result is a
    // piece of an option line, quotes included, so a caller can put another option in front of it,
    // as the legacy signature case does.
    return fmt::format("-t 'versione:{}\tpiattaforma:{}\tfile:{}'", versione, piattaforma, file);
}

// A runnable script that prints "nuovo", padded to 200,030 bytes so that its download takes many
// pieces. The padding stands on a comment line after `exit 0`, so the shell never runs it.
std::string pacchetto_nuovo() {
    std::string s = "#!/bin/sh\necho nuovo\nexit 0\n# ";
    for (int i = 0; i < 200'000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// A feed server (https, test authority) offering version `versione` of a package, with the
// package, its signature and the key made by minisign.
class Aggiorna : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: the key must exist before anything is signed with it, and the package
        // must be on disk before its signature is made.
        chiave = prova::chiave(dir.path(), "buona");
        ASSERT_FALSE(chiave.empty());
        prova::scrivi(dir / "pacchetto", pacchetto);
        firma = prova::firma(dir.path(), "buona", dir / "pacchetto", commento("1.0.4"));
        ASSERT_FALSE(firma.empty());
        // The program gets a folder of its own, apart from the keys and the package, so that
        // resti_temporanei() can take any other entry there for a leftover.
        fs::create_directory(dir / "app");
        target = dir / "app" / "qv-bravon";
        prova::scrivi(target, "#!/bin/sh\necho vecchio\n");
        // Permissions that a newly created file would hardly get by chance, so that a test can
        // tell that an install carried them over.
        fs::permissions(target, fs::perms(0750));
        imp.versione = "1.0.3";
        imp.chiave = chiave;
        imp.piattaforma = "linux-test";
        imp.rete =
            OpzioniRete{.tempo_feed = 3000ms, .tempo_senza_dati = 3000ms, .autorita = ca.string()};
        imp.destinazione = target;
        // The extra slashes are deliberate: the server answers /base/1/latest.json alone, so the
        // check has to drop them when it builds the feed address.
        imp.base = server.url("/base//");
    }

    // The default time is late in the evening at five hours behind UTC, so in UTC it is already
    // the next day. The first test expects the day as written, without conversion.
    std::string feed_di(std::string_view versione,
                        std::string_view data = "2026-12-01T23:30:00-05:00") {
        // Doubled braces are literal ones for fmt. A value in firma_feed goes in exactly as it
        // stands, which lets a test send text that is not base64; without one, the good signature
        // is encoded here.
        return fmt::format(
            R"({{"versione":"{}","note":"Correzioni","data":"{}","pacchetti":{{"linux-test":{{"url":"{}","firma":"{}"}}}}}})",
            versione, data, server.url(percorso_pacchetto),
            firma_feed.value_or(util::base64_encode(firma)));
    }

    // Notes the path before choosing an answer, so refused requests are counted too. The lock
    // covers `richieste`, which the test reads through the two counting helpers while the server
    // may be at work.
    prova::Risposta rispondi(const std::string& path) {
        std::lock_guard lock(m);
        richieste.push_back(path);
        if (path == "/base/1/latest.json") return prova::Risposta{.corpo = feed_di(versione_feed)};
        if (path == "/pacchetto") return pacchetto_risposta;
        if (path == "/taglio/pacchetto")
            return prova::Risposta{.corpo = pacchetto, .taglia_a = pacchetto.size() / 2};
        // Anything else is not found; the "/altrove" case of the failed checks depends on it.
        return prova::Risposta{.stato = 404};
    }

    std::size_t richieste_pacchetto() {
        std::lock_guard lock(m);
        return static_cast<std::size_t>(
            std::count(richieste.begin(), richieste.end(), "/pacchetto"));
    }

    std::size_t numero_richieste() {
        std::lock_guard lock(m);
        return richieste.size();
    }

    bool resti_temporanei() {
        for (auto& e : fs::directory_iterator(dir / "app"))
            if (e.path() != target) return true;
        return false;
    }

    // Members are initialised in this order, and later ones use earlier ones: ca needs dir, tls
    // needs ca, the answer needs the package. The server comes last, so what its handler reads
    // exists before it starts and outlives it at the end.
    prova::Cartella dir;
    fs::path ca = dir / "ca.pem";
    prova::Tls tls{ca};
    std::mutex m;
    std::vector<std::string> richieste;
    std::string pacchetto = pacchetto_nuovo();
    prova::Risposta pacchetto_risposta{.corpo = pacchetto, .pezzo = 32768};
    std::string versione_feed = "1.0.4";
    std::string percorso_pacchetto = "/pacchetto";
    // Empty means the good signature made in SetUp; a value replaces it in the feed.
    std::optional<std::string> firma_feed;
    std::string chiave, firma;
    fs::path target;
    Impostazioni imp;
    InAttesa attesa;
    prova::Server server{[this](const std::string& p) { return rispondi(p); }, &tls};
};

TEST_F(Aggiorna, CheckFindsOnlyNewerVersions) {
    auto r = controlla(attesa, imp);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    // Comparing the text, not parsed values, also fixes the names and the order of the keys.
    EXPECT_EQ(
        nlohmann::ordered_json(**r).dump(),
        R"({"versione":"1.0.4","attuale":"1.0.3","note":"Correzioni","data":"2026-12-01","installabile":true})");
    EXPECT_FALSE(attesa.vuoto());

    // 1.0.10 shows that the parts are compared as numbers: as text it would sort before 1.0.3. The
    // slot follows the latest check, so one that finds nothing also empties it.
    for (auto [v, found] : {std::pair{"1.0.3", false}, {"1.0.2", false}, {"1.0.10", true}}) {
        versione_feed = v;
        auto again = controlla(attesa, imp);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->has_value(), found) << v;
        EXPECT_EQ(attesa.vuoto(), !found) << v;
    }
    // Found, then nothing: the install has nothing to do.
    versione_feed = "1.0.2";
    // The loop left 1.0.10 pending, so this check has something to clear before the install is
    // tried.
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    auto i = installa(attesa, nullptr, imp);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error(), errore(NESSUNO, "nessun aggiornamento in attesa: controlla di nuovo"));
}

TEST_F(Aggiorna, FailedChecksKeepThePendingUpdate) {
    // Fills the slot first; the cases below must then leave it filled.
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    struct Case {
        std::function<void(Impostazioni&)> cambia;
        std::string_view code;
    };
    // The first two settings are refused before anything is sent. The other three fail as network
    // errors: a certificate that is not accepted, a path that is not found and a feed whose
    // version cannot be read.
    std::vector<Case> cases{
        {[](Impostazioni& i) { i.base = "http://h.invalid/x"; }, INDIRIZZO},
        {[](Impostazioni& i) { i.chiave = "QUJD"; }, CONFIGURAZIONE},
        {[](Impostazioni& i) { i.rete.autorita.clear(); }, RETE},  // no system CA signs it
        {[&](Impostazioni& i) { i.base = server.url("/altrove"); }, RETE},
        {[&](Impostazioni&) { versione_feed = "uno"; }, RETE},
    };
    for (auto& c : cases) {
        // Works on a copy, so one case's settings do not reach the next.
        Impostazioni i = imp;
        c.cambia(i);
        std::size_t prima = numero_richieste();
        auto r = controlla(attesa, i);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_FALSE(attesa.vuoto());
        if (c.code != RETE) {
            EXPECT_EQ(numero_richieste(), prima);  // nothing sent
        }
        // The last case changes the feed and not the settings, so the copy above does not undo it.
        versione_feed = "1.0.4";
    }
}

TEST_F(Aggiorna, FeedThatNeverAnswers) {
    prova::Server muto([](const std::string&) { return prova::Risposta{.muto = true}; });
    imp.base = muto.url("/");
    // Shorter than the fixture's three seconds, to keep the wait for the silent server brief.
    imp.rete.tempo_feed = 300ms;
    auto r = controlla(attesa, imp);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, RETE);
}

TEST_F(Aggiorna, GoodPackageReplacesTheProgram) {
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    std::vector<Progresso> eventi;
    auto r = installa(
        attesa, [&](const Progresso& p) { eventi.push_back(p); }, imp);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, target);
    EXPECT_EQ(prova::leggi(target), pacchetto);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_FALSE(resti_temporanei());
    ASSERT_FALSE(eventi.empty());
    // Starts at 0 and is compared strictly, so a report of no progress, or the same count twice,
    // fails the test.
    std::uint64_t prima = 0;
    for (auto& e : eventi) {
        EXPECT_GT(e.scaricati, prima);
        prima = e.scaricati;
        EXPECT_EQ(e.totale, pacchetto.size());
    }
    EXPECT_EQ(eventi.back().scaricati, pacchetto.size());
    EXPECT_EQ(nlohmann::ordered_json(eventi.back()).dump(),
              fmt::format(R"({{"scaricati":{0},"totale":{0}}})", pacchetto.size()));
    // A successful install uses up the pending update, so the second round below has to check
    // again.
    EXPECT_TRUE(attesa.vuoto());

    // Without Content-Length the total is null; a stale temporary file goes.
    pacchetto_risposta.lunghezza = false;
    prova::scrivi(file_temporaneo(target), "resto di un'installazione interrotta");
    // Finds 1.0.4 once more although it is already installed, because the current version comes
    // from imp.versione, still 1.0.3, and not from the file.
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    eventi.clear();
    ASSERT_TRUE(installa(
                    attesa, [&](const Progresso& p) { eventi.push_back(p); }, imp)
                    .has_value());
    ASSERT_FALSE(eventi.empty());
    EXPECT_EQ(eventi.back().totale, std::nullopt);
    EXPECT_EQ(nlohmann::ordered_json(eventi.back()).dump(),
              fmt::format(R"({{"scaricati":{},"totale":null}})", pacchetto.size()));
    EXPECT_FALSE(resti_temporanei());
}

TEST_F(Aggiorna, BadPackagesLeaveTheProgramAlone) {
    std::string vecchio = prova::leggi(target);
    std::string altro_pacchetto = pacchetto;
    // Flipping one bit inside the padding keeps the length, so the size cannot give the change
    // away and the signature has to.
    altro_pacchetto[1000] ^= 1;
    std::string con_altra_chiave, commento_alterato, vecchio_tipo;
    {
        prova::chiave(dir.path(), "altra");
        // Same package and same comment, so the key is the one thing wrong.
        con_altra_chiave = util::base64_encode(
            prova::firma(dir.path(), "altra", dir / "pacchetto", commento("1.0.4")));
        // Signed for 1.0.3, its comment rewritten to name 1.0.4: the global signature fails.
        std::string s = prova::firma(dir.path(), "buona", dir / "pacchetto", commento("1.0.3"));
        const auto at = s.find("versione:1.0.3");
        // Both texts have 14 characters, so the rest of the signature file stays as it was.
        s.replace(at, 14, "versione:1.0.4");
        commento_alterato = util::base64_encode(s);
        vecchio_tipo = util::base64_encode(
            prova::firma(dir.path(), "buona", dir / "pacchetto", "-l " + commento("1.0.4")));
    }
    struct Case {
        const char* name;
        std::function<void()> prepara;
    };
    std::vector<Case> cases{
        {"one byte changed", [&] { pacchetto_risposta.corpo = altro_pacchetto; }},
        {"another key", [&] { firma_feed = con_altra_chiave; }},
        {"trusted comment altered", [&] { firma_feed = commento_alterato; }},
        {"legacy signature", [&] { firma_feed = vecchio_tipo; }},
        {"signature not base64", [&] { firma_feed = "non è base64"; }},
        {"download cut at half", [&] { percorso_pacchetto = "/taglio/pacchetto"; }},
    };
    for (auto& c : cases) {
        // Puts the good state back before each case, so that one fault at a time is tested.
        pacchetto_risposta.corpo = pacchetto;
        firma_feed.reset();
        percorso_pacchetto = "/pacchetto";
        c.prepara();
        // The check succeeds even with a bad signature in the feed; the refusal is expected from
        // the install.
        ASSERT_TRUE(controlla(attesa, imp).has_value()) << c.name;
        auto r = installa(attesa, nullptr, imp);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().code, INSTALLAZIONE) << c.name;
        EXPECT_EQ(prova::leggi(target), vecchio) << c.name;
        EXPECT_FALSE(resti_temporanei()) << c.name;
        // A failed install does not put the update back: trying again without a new check finds
        // nothing pending.
        auto again = installa(attesa, nullptr, imp);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().code, NESSUNO) << c.name;
    }
}

TEST_F(Aggiorna, ASignatureBindsItsVersionPlatformAndFileName) {
    // A package signed for one release offered as another: refused before it is downloaded.
    const std::string vecchio = prova::leggi(target);
    const auto firmata = [&](std::string opzioni) {
        return util::base64_encode(
            prova::firma(dir.path(), "buona", dir / "pacchetto", std::move(opzioni)));
    };
    struct Case {
        const char* name;
        std::function<void()> prepara;
    };
    // The signatures here are made with the right key over the right bytes; what fails to match is
    // the signed comment against the version, platform or file name on offer.
    const std::vector<Case> cases{
        {"offered under a higher version", [&] { versione_feed = "9.9.9"; }},
        {"signed for another platform",
         [&] { firma_feed = firmata(commento("1.0.4", "linux-aarch64")); }},
        {"offered under another file name", [&] { percorso_pacchetto = "/qv-bravon-1.0.2"; }},
        {"signed without our comment", [&] { firma_feed = firmata(""); }},
    };
    for (const auto& c : cases) {
        versione_feed = "1.0.4";
        firma_feed.reset();
        percorso_pacchetto = "/pacchetto";
        c.prepara();
        ASSERT_TRUE(controlla(attesa, imp).has_value()) << c.name;
        // Taken after the check, so the comparison below covers the install alone.
        const auto prima = richieste_pacchetto();
        auto r = installa(attesa, nullptr, imp);
        ASSERT_FALSE(r.has_value()) << c.name;
        // FIRMA, where a package refused after its download gives INSTALLAZIONE.
        EXPECT_EQ(r.error().code, FIRMA) << c.name;
        EXPECT_EQ(richieste_pacchetto(), prima) << c.name;
        EXPECT_EQ(prova::leggi(target), vecchio) << c.name;
        EXPECT_FALSE(resti_temporanei()) << c.name;
    }
    // The file name is the last part of the path, without the query and the fragment.
    EXPECT_EQ(commento_atteso("1.0.4", "linux-x86_64", "https://h/x/qv-bravon?t=1#f"),
              "versione:1.0.4\tpiattaforma:linux-x86_64\tfile:qv-bravon");
}

TEST_F(Aggiorna, DownloadsAreBoundedInSizeTimeAndRate) {
    // Scaled down: 1.5 s for the whole download, 16 KiB in every 0.5 s, and a size limit.
    const std::string vecchio = prova::leggi(target);
    const std::string grande(150'000, 'x');
    struct Case {
        const char* name;
        prova::Risposta risposta;
        std::uint64_t massimo;
        std::string_view errore;  // the beginning of the message
    };
    // 150,000 bytes against a limit of 100,000 break the size rule, with and without an announced
    // length. The trickle brings about 5,000 bytes in half a second where 16,384 are required. The
    // steady case needs eleven pieces, hence about two seconds of pauses against a deadline of
    // 1.5. The limit of 1 << 20 lies well above the package, so size plays no part in the last
    // two.
    const std::vector<Case> cases{
        {"announced above the limit", {.corpo = grande}, 100'000, "il pacchetto supera il limite"},
        {"grows above the limit unannounced",
         {.corpo = grande, .lunghezza = false},
         100'000,
         "il pacchetto supera il limite"},
        {"a trickle",
         {.corpo = pacchetto, .pezzo = 1000, .pausa = 100ms},
         1 << 20,
         "scaricamento troppo lento"},
        // Every piece alone is above the span's minimum and the pause far below the span, so a
        // busy machine that delays a piece cannot make this case look slow instead.
        {"steady but past the deadline",
         {.corpo = pacchetto, .pezzo = 20000, .pausa = 200ms},
         1 << 20,
         "scaricamento non concluso entro"},
    };
    imp.rete.tempo_pacchetto = 1500ms;
    imp.rete.finestra = 500ms;
    imp.rete.minimo_per_finestra = 16 * 1024;
    for (const auto& c : cases) {
        pacchetto_risposta = c.risposta;
        imp.rete.massimo_pacchetto = c.massimo;
        ASSERT_TRUE(controlla(attesa, imp).has_value()) << c.name;
        auto r = installa(attesa, nullptr, imp);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().code, INSTALLAZIONE) << c.name;
        // The four cases share one error code, so the start of the message is what tells which
        // limit stopped the download.
        EXPECT_TRUE(r.error().message.starts_with(c.errore)) << c.name << ": " << r.error().message;
        EXPECT_EQ(prova::leggi(target), vecchio) << c.name;
        EXPECT_FALSE(resti_temporanei()) << c.name;
    }
}

TEST_F(Aggiorna, UnwritableFolderIsRefusedBeforeDownloading) {
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    // Without write permission no file can be created in or renamed into the program's folder. The
    // parent folder is opened to others so that the child can still reach it after giving up its
    // user.
    fs::permissions(dir / "app", fs::perms(0555));
    fs::permissions(dir.path(), fs::perms(0755));
    // The check runs in a child without privileges (tests may run as root, who writes anywhere).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // The check already says so: the update is for the package manager.
        auto c = controlla(attesa, imp);
        if (!c || !*c || (*c)->installabile) _exit(3);
        auto r = installa(attesa, nullptr, imp);
        // Assertions in the child would not reach the parent's results, so the exit status carries
        // them: 0 as expected, 1 install not refused as it should be, 2 privileges not dropped, 3
        // check failed or update called installable. _exit also skips the destructors of the
        // fixture, which belong to the parent.
        _exit(!r.has_value() && r.error().code == INSTALLAZIONE ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Restored before the assertions, which may leave the test early: a user other than root could
    // not delete the entries of a read-only folder.
    fs::permissions(dir / "app", fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Counted in the parent's memory, where the requests of the child are recorded as well.
    EXPECT_EQ(richieste_pacchetto(), 0u);
    EXPECT_FALSE(resti_temporanei());
}

TEST_F(Aggiorna, OverlappingInstallsTakeThePendingUpdateOnce) {
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    // Stretches the download, so that the inner calls really happen while it is under way.
    pacchetto_risposta.pausa = 20ms;
    std::optional<std::expected<fs::path, util::Errore>> second;
    auto first = installa(
        attesa,
        [&](const Progresso&) {
            // Runs at the first progress report alone. Starting the second install from inside the
            // first one's callback makes the overlap certain without another thread; it also means
            // that installa must not hold a lock during the callback that the inner calls need.
            if (!second) {
                second = installa(attesa, nullptr, imp);
                // A check ending during the install refills the slot; the install goes on.
                EXPECT_TRUE(controlla(attesa, imp).has_value());
            }
        },
        imp);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error().code, NESSUNO);
    // The slot holds what the inner check found: the first install took its update at the start
    // and does not clear the slot when it ends.
    EXPECT_FALSE(attesa.vuoto());
    EXPECT_EQ(prova::leggi(target), pacchetto);
}

// The output of running the program file.
std::string esegui(const fs::path& p) {
    std::string out;
    // Error output is merged in, so a damaged program shows up as text that matches neither
    // expected answer. The quotes keep a path with spaces in one piece.
    FILE* f = ::popen(("'" + p.string() + "' 2>&1").c_str(), "r");
    if (f == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
    return out;
}

TEST_F(Aggiorna, KilledInstallsLeaveTheOldOrTheNewProgram) {
    // Small pieces, 49 for the whole package, give the kill many different points of the download
    // to hit.
    pacchetto_risposta.pezzo = 4096;
    // A fixed seed repeats the same random numbers; the moments still vary with the measured
    // length.
    std::mt19937 rng(42);
    int old_seen = 0, new_seen = 0;
    const std::string vecchio = prova::leggi(target);
    // One install in a child process, killed after `dopo` (never when nullopt).
    auto prova_una = [&](std::optional<std::chrono::microseconds> dopo) {
        // Each trial starts from the old program. Temporary files of earlier trials are left in
        // place, so later installs have to cope with them.
        prova::scrivi(target, vecchio);
        fs::permissions(target, fs::perms(0750));
        pid_t pid = fork();
        if (pid == 0) {
            InAttesa mia;
            if (!controlla(mia, imp)) _exit(3);
            // The status matters for the run that is not killed; timed trials ignore it and look
            // at the file.
            _exit(installa(mia, nullptr, imp) ? 0 : 1);
        }
        if (dopo) {
            std::this_thread::sleep_for(*dopo);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        // Waiting until the child is gone ensures that nothing still writes to the target when the
        // trial reads it.
        waitpid(pid, &status, 0);
        return status;
    };
    // The kill moments spread over the length of a whole install on this machine, and a bit more.
    auto t0 = std::chrono::steady_clock::now();
    int status = prova_una(std::nullopt);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto durata = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    // On a loaded machine one install can take much longer than the measured one: past the first
    // 50 trials, more (at most 50, over three times the measured length) until both ends were seen.
    for (int trial = 0; trial < 100 && (trial < 50 || old_seen == 0 || new_seen == 0); ++trial) {
        // With a measured length of 100 ms, the first 50 kills fall between 0 and 130 ms, later
        // ones between 0 and 300 ms. The + 1 below includes the upper end.
        const auto campo = trial < 50 ? durata.count() * 13 / 10 : durata.count() * 3;
        prova_una(std::chrono::microseconds(rng() % (campo + 1)));
        std::string now = prova::leggi(target);
        // A half-written file would equal neither text, so this is the proof that the replacement
        // happens in one step.
        ASSERT_TRUE(now == vecchio || now == pacchetto) << "trial " << trial;
        EXPECT_EQ(esegui(target), now == vecchio ? "vecchio\n" : "nuovo\n") << "trial " << trial;
        (now == vecchio ? old_seen : new_seen)++;
    }
    // Both ends were reached at least once across the trials.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    // The next install clears what a killed one left.
    prova::scrivi(target, vecchio);
    // The children filled slots in their own memory, so the one here is still empty and needs a
    // check.
    ASSERT_TRUE(controlla(attesa, imp).has_value());
    ASSERT_TRUE(installa(attesa, nullptr, imp).has_value());
    EXPECT_FALSE(resti_temporanei());
    EXPECT_EQ(esegui(target), "nuovo\n");
}

TEST(Destinazione, AppImageWhenItIsARegularFile) {
    prova::Cartella dir;
    prova::scrivi(dir / "Bravon.AppImage", "x");
    fs::create_directory(dir / "cartella");
    // Looks up the target with APPIMAGE set to `v`, or unset for null, and clears the variable
    // afterwards so that no case affects the next. No result becomes an empty path, which matches
    // none of the expected ones.
    auto con = [](const char* v) {
        if (v) {
            setenv("APPIMAGE", v, 1);
        } else {
            unsetenv("APPIMAGE");
        }
        auto d = trova_destinazione();
        unsetenv("APPIMAGE");
        return d.value_or("");
    };
    EXPECT_EQ(con((dir / "Bravon.AppImage").c_str()), dir / "Bravon.AppImage");
    // Otherwise the running executable.
    fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(con(nullptr), self);
    // A variable that is empty, names a folder or names nothing counts as not set.
    EXPECT_EQ(con(""), self);
    EXPECT_EQ(con((dir / "cartella").c_str()), self);
    EXPECT_EQ(con((dir / "manca").c_str()), self);
    // `con` has left the variable unset, so this too must give the running executable.
    EXPECT_EQ(destinazione().value_or(""), self);
}

}  // namespace
}  // namespace aggiornamenti
