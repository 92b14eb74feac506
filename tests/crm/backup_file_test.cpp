// The whole-database backup file as the core writes and reads it: the page's envelope with the
// gym export streamed into it, restored into another database with the same rows (plain and under
// a passphrase); the same answers as the page's reader for files made by hand, "altrove" for files
// the page must read itself; a refused restore changes nothing.

#include "crm/backup_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "crm/backup.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"
#include "picco.hpp"
#include "store/schema.hpp"
#include "util/cifra.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"

namespace {

using namespace crm_fixtures;
using crm::backup_file::Lettura;
using Esito = Lettura::Esito;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

const std::string MANIFEST =
    R"({"dbName":"qv-dashboard","dbVersion":2,"athleteCount":1,"counts":{"athletes":1},"exportedAt":"2025-03-01T10:00:00.000Z"})";
const std::string STORES =
    R"({"athletes":[{"vaultId":"a1","displayName":"Anna \"A\""}],"meta":[]})";

std::span<const std::uint8_t> b(std::string_view s) {
    return util::as_bytes(s);
}

std::string gz(std::string_view testo) {
    return util::gzip::comprimi(testo).value();
}

std::string testo_di(const std::string& file) {
    return util::gzip::decomprimi(file, std::size_t{1} << 30).value();
}

std::string sha(std::string_view s) {
    return util::hex_lower(util::sha256(s));
}

class BackupFile : public ::testing::Test {
  protected:
    std::string file_piano_;
    struct Db {
        TempDir dir;
        std::optional<store::Store> store;
        Db() {
            auto s = crm::open_database(dir.path / "bravon.db");
            if (!s) throw std::runtime_error(s.error().message());
            store.emplace(std::move(*s));
        }
        const Connection& c() const { return store->conn(); }
    };

    // Rows in every exported table, texts the writer must escape among them.
    static void popola(const Connection& c) {
        fill(c, 4);
        exec(c, R"(
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  VALUES (1, 'agonistico', '2025-01-01', '2024-01-01T08:00:00Z');
UPDATE members SET checkin_code = 'QR-1', checkin_pin = '0042', notes = 'riga 1
"riga" 2	\ fine' || char(1) || ' «è»' WHERE id = 1;
INSERT INTO crm_devices (id, name, token_hash, paired_at, sign_secret, seq, kind, clock_skew_seconds)
  VALUES (3, 'Ingresso', 'h1', '2024-01-01T08:00:00Z', 'secret', 41, 'tablet', -2);
INSERT INTO crm_visits (member_id, at, direction, source, device_id, created_at, client_id)
  VALUES (1, '2024-03-01T09:00:00', 'in', 'qr', 3, '2024-03-01T08:00:00Z', 'c1'),
         (2, '2024-03-01T10:00:00', 'out', 'reception', NULL, '2024-03-01T09:00:00Z', NULL);
INSERT INTO crm_settings (key, value) VALUES ('stations_enabled', '1');
)");
    }

    // Every exported row and setting, as text, the device secrets aside.
    static std::vector<std::string> righe(const Connection& c) {
        std::vector<std::string> out = dump(
            c, "SELECT key, value FROM crm_settings WHERE key <> 'schema_version' ORDER BY key");
        for (const auto& t : crm::backup::export_tables()) {
            std::string cols;
            for (auto col : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(col);
            for (auto& r : dump(c, fmt::format("SELECT {} FROM {} ORDER BY id", cols, t.name)))
                out.push_back(std::string(t.name) + ": " + r);
        }
        return out;
    }

    static std::string scritto(const Connection& c, std::string_view frase = "") {
        std::string file;
        auto r =
            crm::backup_file::scrivi(c, {"1.0.3", "2025-03-01T10:00:00.000Z"}, MANIFEST, STORES,
                                     b(frase), [&](std::string_view v) { file.append(v); });
        EXPECT_TRUE(r) << r.error().message;
        return file;
    }
};

TEST_F(BackupFile, WritesThePagesEnvelopeWithTheGymExportAsItsJsonLibraryWritesIt) {
    Db a;
    popola(a.c());
    exec(a.c(), "UPDATE members SET first_name = CAST(X'41FF42' AS TEXT) WHERE id = 2");
    const std::string testo = testo_di(scritto(a.c()));
    const auto busta = OJson::parse(testo);
    std::vector<std::string> chiavi;
    for (const auto& [k, v] : busta.items()) chiavi.push_back(k);
    EXPECT_EQ(chiavi, (std::vector<std::string>{"format", "schemaVersion", "appVersion",
                                                "exportedAt", "encrypted", "payload", "checksum"}));
    EXPECT_TRUE(testo.starts_with(
        R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"appVersion":"1.0.3","exportedAt":"2025-03-01T10:00:00.000Z","encrypted":false,"payload":{"manifest":)" +
        MANIFEST + R"(,"stores":)" + STORES + R"(,"crm":)"));
    // The gym part is the export document byte for byte as the page got and wrote it back.
    const std::string gym = crm::backup::crm_export(a.c()).value().dump();
    const std::string payload =
        R"({"manifest":)" + MANIFEST + R"(,"stores":)" + STORES + R"(,"crm":)" + gym + "}";
    EXPECT_EQ(
        testo,
        R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"appVersion":"1.0.3","exportedAt":"2025-03-01T10:00:00.000Z","encrypted":false,"payload":)" +
            payload + R"(,"checksum":"sha256:)" + sha(payload) + R"("})");
    EXPECT_FALSE(gym.contains("secret"));

    const Lettura l = crm::backup_file::leggi(b(scritto(a.c())), {});
    ASSERT_EQ(l.esito, Esito::letto) << l.codice;
    EXPECT_EQ(l.manifest, MANIFEST);
    EXPECT_EQ(l.negozi.at("athletes"), 1);
    EXPECT_EQ(l.negozi.at("meta"), 0);
    EXPECT_EQ(l.negozi.size(), store::schema::stores().size());
    EXPECT_EQ(l.exported_at, R"("2025-03-01T10:00:00.000Z")");
    EXPECT_TRUE(l.gym);
    EXPECT_EQ(l.soci, 3);
    // The rows of every gym table, counted as they pass.
    std::map<std::string, std::int64_t, std::less<>> attese;
    for (const auto& t : crm::backup::export_tables())
        attese[std::string(t.name)] =
            std::stoll(dump(a.c(), fmt::format("SELECT count(*) FROM {}", t.name)).at(0));
    attese["crm_settings"] =
        std::stoll(dump(a.c(),
                        "SELECT count(*) FROM crm_settings WHERE key NOT IN ('schema_version', "
                        "'stored_judged', 'stored_unread')")
                       .at(0));
    EXPECT_EQ(l.righe, attese);
    EXPECT_EQ(l.righe.at("crm_visits"), 2);
}

TEST_F(BackupFile, RestoresTheSameRowsIntoAnotherDatabasePlainAndUnderAPassphrase) {
    Db a;
    popola(a.c());
    for (std::string_view frase : {"", "parola d'ordine è"}) {
        const std::string file = scritto(a.c(), frase);
        Db c;
        exec(c.c(),
             "INSERT INTO plans (name, price_cents, duration_n, duration_unit) VALUES ('X', 1, 1, "
             "'day')");
        const auto r = crm::backup_file::ripristina(c.c(), b(file), b(frase));
        ASSERT_EQ(r.lettura.esito, Esito::letto) << r.lettura.codice;
        ASSERT_TRUE(r.importazione && *r.importazione) << r.importazione->error().message;
        EXPECT_EQ(r.lettura.soci, 3);
        EXPECT_EQ(righe(c.c()), righe(a.c())) << frase;
        EXPECT_EQ(dump(c.c(), "SELECT id, sign_secret, seq FROM crm_devices"),
                  std::vector<std::string>{"3|∅|0"});
        EXPECT_FALSE(c.c().in_transaction());
    }
    const std::string cifrato = scritto(a.c(), "giusta");
    EXPECT_TRUE(testo_di(cifrato).contains(
        R"("encrypted":true,"crypto":{"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256","iterations":600000,"salt":")"));
    for (std::string_view frase : {"", "sbagliata"}) {
        const Lettura l = crm::backup_file::leggi(b(cifrato), b(frase));
        EXPECT_EQ(l.esito, Esito::errore);
        EXPECT_EQ(l.codice, "vault/bad-passphrase") << frase;
    }
}

// An envelope around a payload text, with the checksum of that text unless one is given.
std::string busta(std::string_view payload, std::string_view prima = "",
                  std::optional<std::string> checksum = std::nullopt) {
    return std::string(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,)") +
           std::string(prima) + R"("encrypted":false,"payload":)" + std::string(payload) +
           R"(,"checksum":")" + checksum.value_or("sha256:" + sha(payload)) + "\"}";
}

// An envelope whose payload is `interno` encrypted under `frase` (1000 iterations), as the page
// writes it; `crypto` replaces the crypto member when given.
std::string busta_cifrata(std::string_view interno, std::string_view frase,
                          std::optional<std::string> crypto = std::nullopt) {
    const std::string sale = "sale di sedici b", iv = "iv di 12 byte";
    auto k = util::cifra::pbkdf2_sha256(b(frase), b(sale), 1000);
    auto aes =
        util::cifra::AesGcm::crea(util::cifra::AesGcm::Verso::cifra,
                                  std::span<const std::uint8_t, 32>(*k), b(iv.substr(0, 12)));
    std::string c;
    aes->aggiungi(b(interno), c);
    aes->fine(c);
    const std::string payload = util::base64_encode(c);
    const std::string parametri = crypto.value_or(
        R"({"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256","iterations":1000,"salt":")" +
        util::base64_encode(sale) + R"(","iv":")" + util::base64_encode(iv.substr(0, 12)) +
        R"("})");
    return R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"encrypted":true,"crypto":)" +
           parametri + R"(,"payload":")" + payload + R"(","checksum":"sha256:)" + sha(payload) +
           "\"}";
}

// The readers of earlier versions took schema 1 and 2 only, and refused any other as a file of
// another version ("vault/unsupported-version"), before looking at the payload; they could not read
// a compressed plaintext. So the encrypted file, whose plaintext is compressed, says 3; the plain
// one, which they read, says 2; and encrypted files written with 2 before stay readable.
TEST_F(BackupFile, AnEncryptedFileIsOfSchema3WhichEarlierReadersRefuseAsNewerAPlainOneStays2) {
    Db a;
    popola(a.c());
    auto earlier_reader_takes = [](const std::string& testo) {
        const auto v = OJson::parse(testo).at("schemaVersion");
        return v.is_number() && (v.get<double>() == 1 || v.get<double>() == 2);
    };
    const std::string testa = R"({"format":"quorvi.dashboardBackup","schemaVersion":)";
    const std::string cifrato = testo_di(scritto(a.c(), "giusta"));
    const std::string chiaro = testo_di(scritto(a.c()));
    EXPECT_TRUE(cifrato.starts_with(testa + R"(3,"appVersion":"1.0.3",)"));
    EXPECT_TRUE(chiaro.starts_with(testa + R"(2,"appVersion":"1.0.3",)"));
    EXPECT_FALSE(earlier_reader_takes(cifrato));
    EXPECT_TRUE(earlier_reader_takes(chiaro));
    // The same file with the header earlier encrypted files of this version had.
    std::string come_prima = cifrato;
    come_prima.replace(testa.size(), 1, "2");
    for (const auto& testo : {cifrato, come_prima}) {
        const Lettura l = crm::backup_file::leggi(b(gz(testo)), b(std::string_view("giusta")));
        ASSERT_EQ(l.esito, Esito::letto) << l.codice;
        EXPECT_EQ(l.soci, 3);
    }
}

TEST_F(BackupFile, AnswersAsThePagesReaderAndSendsUnusualFilesBackToIt) {
    const std::string P =
        R"({"manifest":{},"stores":{"athletes":[]},"crm":{"tables":{},"version":4}})";
    const std::string sale_ok = util::base64_encode(std::string_view("sale di sedici b"));
    const std::string iv_ok = util::base64_encode(std::string_view("iv di 12 byt"));
    auto crypto = [&](std::string_view iterazioni, std::string_view sale, std::string_view iv) {
        return fmt::format(R"({{"iterations":{},"salt":{},"iv":{}}})", iterazioni, sale, iv);
    };
    struct Caso {
        std::string nome, file, frase, atteso;
    };
    const std::vector<Caso> casi = {
        {"plain", gz(busta(P)), "", "letto"},
        {"not compressed", busta(P), "", "letto"},
        {"pretty envelope, canonical payload", gz("{\n  " + busta(P).substr(1)), "", "letto"},
        {"no checksum",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":1,"payload":)" + P + "}"), "",
         "letto"},
        {"another checksum kind", gz(busta(P, "", "md5:x")), "", "letto"},
        {"schema 2.0",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2.0,"payload":)" + P + "}"), "",
         "letto"},
        {"encrypted 0",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"encrypted":0,"payload":)" + P +
            "}"),
         "", "letto"},
        {"wrong checksum", gz(busta(P, "", "sha256:" + std::string(64, '0'))), "",
         "vault/bad-checksum"},
        {"checksum in upper case",
         gz(busta(
             P, "",
             "sha256:" +
                 [&] {
                     auto h = sha(P);
                     for (auto& ch : h) ch = static_cast<char>(std::toupper(ch));
                     return h;
                 }())),
         "", "vault/bad-checksum"},
        {"another format",
         gz(R"({"format":"quorvi.trainingVault","schemaVersion":1,"payload":{}})"), "",
         "vault/bad-schema"},
        {"an array", gz("[1]"), "", "vault/bad-schema"},
        {"schema 3",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":3,"payload":)" + P + "}"), "",
         "letto"},
        {"schema 4", gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":4,"payload":{}})"),
         "", "vault/unsupported-version"},
        {"schema as text",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":"2","payload":{}})"), "",
         "vault/unsupported-version"},
        {"payload an array",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"payload":[]})"), "",
         "vault/malformed"},
        {"no payload", gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2})"), "",
         "vault/malformed"},
        {"not JSON", gz("{nope"), "", "vault/malformed"},
        {"malformed after a wrong format", gz(R"({"format":"x","payload":{)"), "",
         "vault/malformed"},
        {"truncated gzip", gz(busta(P)).substr(0, 30), "", "vault/malformed"},
        {"two gzip members", gz(busta(P)) + gz(busta(P)), "", "vault/malformed"},
        {"empty", "", "", "vault/malformed"},
        // Encrypted: the page's checks in its order.
        {"encrypted, right passphrase", gz(busta_cifrata(P, "pw")), "pw", "letto"},
        {"encrypted, none given", gz(busta_cifrata(P, "pw")), "", "vault/bad-passphrase"},
        {"encrypted, wrong one", gz(busta_cifrata(P, "pw")), "px", "vault/bad-passphrase"},
        {"encrypted \"yes\", none given",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"encrypted":"yes","payload":"x"})"),
         "", "vault/bad-passphrase"},
        {"no crypto",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"encrypted":true,"payload":"x"})"),
         "pw", "vault/bad-schema"},
        {"iterations as text",
         gz(busta_cifrata(P, "pw", crypto("\"1000\"", "\"" + sale_ok + "\"", "\"" + iv_ok + "\""))),
         "pw", "vault/bad-schema"},
        {"payload not text",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"encrypted":true,"crypto":)" +
            crypto("1000", "\"a\"", "\"b\"") + R"(,"payload":{}})"),
         "pw", "vault/malformed"},
        {"iterations 0",
         gz(busta_cifrata(P, "pw", crypto("0", "\"" + sale_ok + "\"", "\"" + iv_ok + "\""))), "pw",
         "vault/bad-passphrase"},
        {"iterations 1.5",
         gz(busta_cifrata(P, "pw", crypto("1.5", "\"" + sale_ok + "\"", "\"" + iv_ok + "\""))),
         "pw", "vault/bad-passphrase"},
        {"salt not base64",
         gz(busta_cifrata(P, "pw", crypto("1000", "\"*\"", "\"" + iv_ok + "\""))), "pw", "base64"},
        {"empty iv", gz(busta_cifrata(P, "pw", crypto("1000", "\"" + sale_ok + "\"", "\"\""))),
         "pw", "vault/bad-passphrase"},
        {"encrypted, wrong checksum",
         [&] {
             auto t = busta_cifrata(P, "pw");
             t.replace(t.size() - 66, 64, std::string(64, 'f'));
             return gz(t);
         }(),
         "pw", "vault/bad-checksum"},
        {"encrypted payload not an object", gz(busta_cifrata("[1]", "pw")), "pw",
         "vault/malformed"},
        {"encrypted payload not JSON", gz(busta_cifrata("{", "pw")), "pw", "vault/malformed"},
        // Written otherwise than the page writes: the page reads these itself.
        {"white space in the payload", gz(busta(R"({"manifest": {}})")), "", "altrove"},
        {"a number written otherwise", gz(busta(R"({"manifest":{"n":1.0}})")), "", "altrove"},
        {"a member name twice in the payload", gz(busta(R"({"stores":{},"stores":{}})")), "",
         "altrove"},
        {"payload twice",
         gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":2,"payload":{},"payload":{}})"),
         "", "vault/malformed"},
        {"format twice",
         gz(R"({"format":"quorvi.dashboardBackup","format":"quorvi.dashboardBackup","schemaVersion":2,"payload":{}})"),
         "", "altrove"},
        {"encrypted payload pretty", gz(busta_cifrata("{ }", "pw")), "pw", "altrove"},
        {"crypto after the payload",
         [&] {
             auto t = busta_cifrata(P, "pw");
             const auto c0 = t.find(R"("crypto":)"), p0 = t.find(R"(,"payload":)");
             const std::string c = t.substr(c0, p0 - c0);
             t.erase(c0, p0 - c0 + 1);
             t.insert(t.size() - 1, "," + c);
             return gz(t);
         }(),
         "pw", "altrove"},
        // The store's own reader cannot hold it: the page decides.
        {"a lone surrogate in the stores",
         gz(busta(R"({"stores":{"meta":[{"value":"\ud83d"}]},"crm":null})")), "", "altrove"},
        {"a lone surrogate in the gym part",
         gz(busta(R"({"crm":{"tables":{"plans":[{"name":"\ud83d"}]},"version":4}})")), "",
         "altrove"},
        {"a line break in the ciphertext",
         [&] {
             auto t = busta_cifrata(P, "pw");
             t.insert(t.find(R"("payload":")") + 15, "\\n");
             return gz(t);
         }(),
         "pw", "altrove"},
    };
    for (const auto& k : casi) {
        const Lettura l = crm::backup_file::leggi(b(k.file), b(k.frase));
        const std::string got = l.esito == Esito::letto     ? "letto"
                                : l.esito == Esito::altrove ? "altrove"
                                                            : l.codice;
        EXPECT_EQ(got, k.atteso) << k.nome;
    }
    const Lettura v = crm::backup_file::leggi(
        b(gz(R"({"format":"quorvi.dashboardBackup","schemaVersion":[3]})")), {});
    EXPECT_EQ(v.versione, "[3]");
}

TEST_F(BackupFile, ARefusedRestoreChangesNothingAndNamesTheFirstFailureOfTheImportsOrder) {
    Db a;
    popola(a.c());
    const auto prima = righe(a.c());
    auto con_gym = [](std::string_view gym) {
        return gz(busta(R"({"manifest":{},"stores":{},"crm":)" + std::string(gym) + "}"));
    };
    struct Caso {
        std::string nome, file, codice, messaggio;
    };
    const std::vector<Caso> casi = {
        // crm_bookings comes before plans in the file; plans is imported first.
        {"two bad tables",
         con_gym(
             R"({"tables":{"crm_bookings":[{"id":1.5}],"plans":[{"id":1,"active":true}]},"version":4})"),
         "crm/invalid-input", "valore non ammesso in plans.active: true"},
        {"a missing member",
         con_gym(
             R"({"tables":{"crm_visits":[{"id":1,"member_id":9,"at":"2024-01-01T08:00:00","direction":"in","source":"qr","warnings":"[]","created_at":"x"}]},"version":4})"),
         "crm/invalid-input", "riferimento senza destinazione in crm_visits.member_id (id 1): 9"},
        {"version last, and wrong", con_gym(R"({"tables":{"plans":[]},"version":5})"),
         "crm/invalid-input", "versione del backup CRM sconosciuta"},
        {"a gym part that is a number", con_gym("5"), "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {"tables not an object", con_gym(R"({"tables":[],"version":4})"), "crm/invalid-input",
         "backup CRM senza tabelle"},
        {"settings not a list", con_gym(R"({"tables":{"crm_settings":{}},"version":4})"),
         "crm/invalid-input", "la tabella crm_settings non e' un elenco"},
        {"a duplicate setting",
         con_gym(
             R"({"tables":{"crm_settings":[{"key":"checkin_port","value":"1"},{"key":"checkin_port","value":"2"}]},"version":4})"),
         "db/constraint", ""},
        {"a wrong checksum",
         gz(busta(R"({"crm":{"tables":{},"version":4}})", "", "sha256:" + std::string(64, '0'))),
         "vault/bad-checksum", ""},
    };
    for (const auto& k : casi) {
        const auto r = crm::backup_file::ripristina(a.c(), b(k.file), {});
        if (k.codice.starts_with("vault/")) {
            EXPECT_EQ(r.lettura.codice, k.codice) << k.nome;
            EXPECT_FALSE(r.importazione) << k.nome;
        } else {
            ASSERT_EQ(r.lettura.esito, Esito::letto) << k.nome;
            ASSERT_TRUE(r.importazione && !*r.importazione) << k.nome;
            EXPECT_EQ(r.importazione->error().code, k.codice) << k.nome;
            if (!k.messaggio.empty()) {
                EXPECT_EQ(r.importazione->error().message, k.messaggio) << k.nome;
            }
        }
        EXPECT_FALSE(a.c().in_transaction()) << k.nome;
        EXPECT_EQ(righe(a.c()), prima) << k.nome;
    }
    // No gym part, or a null one: the gym data stays as it was.
    for (std::string_view payload : {R"({"stores":{}})", R"({"crm":null})"}) {
        const auto r = crm::backup_file::ripristina(a.c(), b(gz(busta(payload))), {});
        EXPECT_EQ(r.lettura.esito, Esito::letto);
        EXPECT_FALSE(r.lettura.gym);
        EXPECT_TRUE(r.importazione && *r.importazione);
        EXPECT_EQ(righe(a.c()), prima);
    }
}

// A restore that replaces the page's stores too.
crm::backup_file::Ripristino con_negozi(const Connection& c, std::string_view file,
                                        std::string_view frase,
                                        std::size_t max = crm::backup_file::MAX_DOCUMENTO) {
    crm::backup_file::FonteMemoria f(b(file));
    return crm::backup_file::ripristina(c, f, b(frase), {.negozi = true, .max_documento = max});
}

// The page's stores, as the store holds them: each table's keys and documents.
std::vector<std::string> negozi(const Connection& c) {
    std::vector<std::string> out;
    for (const auto& d : store::schema::stores())
        for (auto& r :
             dump(c, fmt::format("SELECT {}, doc FROM \"{}\" ORDER BY 1", d.key_column(), d.name)))
            out.push_back(std::string(d.name) + ": " + r);
    return out;
}

// The stores' records go into the file as they are read (written by a function, never held as one
// text) and a restore puts them back with the gym data, in one transaction: plain and under a
// passphrase, whose payload is compressed before it is encrypted, so its file is about as small.
TEST_F(BackupFile, StoresRecordsPassOneAtATimeAndARestoreReplacesEveryStore) {
    constexpr int ENTRIES = 40;  // each of about 40 KiB
    Db a;
    popola(a.c());
    auto record = [](int i) {
        std::string campioni;
        for (int k = 0; k < 4000; ++k)
            campioni += fmt::format("{}{}.{}", k ? "," : "", 60 + k % 90, 1 + k % 7);
        return fmt::format(
            R"({{"key":"a1::cardio::s{}","vaultId":"a1","samples":[{}],"note":"è ā 🙂 \"q\""}})",
            i, campioni);
    };
    auto scrivi_negozi = [&](const crm::backup_file::Uscita& u,
                             const crm::backup_file::Avanzamento& scritti) -> crm::Result<void> {
        u(R"({"athletes":[{"vaultId":"a1","displayName":"Anna"},null],"entries":[)");
        for (int i = 0; i < ENTRIES; ++i) {
            u((i ? "," : "") + record(i));
            scritti(static_cast<std::size_t>(i + 1));
        }
        u(R"(],"setLogs":[{"key":"a1::s1::0","vaultId":"a1","sessionId":"s1","kg":40}],"imports":[{"id":7,"vaultId":"a1"}],"altro":[{"x":1}]})");
        return {};
    };
    std::vector<std::size_t> avanzamenti;
    for (std::string_view frase : {"", "pw"}) {
        std::string file;
        ASSERT_TRUE(crm::backup_file::scrivi(
            a.c(), {"1.0.3", "2025-03-01T10:00:00.000Z"}, MANIFEST, scrivi_negozi, b(frase),
            [&](std::string_view v) { file.append(v); }, crm::backup_file::LIVELLO,
            [&](std::size_t n) { avanzamenti.push_back(n); }));
        if (!frase.empty()) {
            // Compressed before it was encrypted: its text is the base64 of the gzip'd payload.
            EXPECT_LT(file.size(), 2 * file_piano_.size());
        } else {
            file_piano_ = file;
        }
        Db c;
        exec(c.c(), R"(INSERT INTO meta (key, doc) VALUES ('theme', '{"key":"theme"}');
                       INSERT INTO entries (key, vault_id, doc) VALUES ('x', 'z', '{"key":"x"}'))");
        const auto r = con_negozi(c.c(), file, frase);
        ASSERT_EQ(r.lettura.esito, Esito::letto) << r.lettura.codice;
        ASSERT_TRUE(r.importazione && *r.importazione) << r.importazione->error().message;
        EXPECT_EQ(r.lettura.negozi.at("athletes"), 1);  // a null element is dropped
        EXPECT_EQ(r.lettura.negozi.at("entries"), ENTRIES);
        EXPECT_EQ(r.lettura.negozi.at("meta"), 0);
        EXPECT_EQ(righe(c.c()), righe(a.c()));
        // Every store holds the file's records, as written; the others are empty.
        EXPECT_EQ(int_of(c.c(), "SELECT count(*) FROM entries"), ENTRIES);
        EXPECT_EQ(text_of(c.c(), "SELECT doc FROM entries WHERE key = 'a1::cardio::s3'"),
                  record(3));
        EXPECT_EQ(dump(c.c(), "SELECT vault_id, session_id FROM setLogs"),
                  std::vector<std::string>{"a1|s1"});
        EXPECT_EQ(dump(c.c(), "SELECT id, vault_id FROM imports"),
                  std::vector<std::string>{"7|a1"});
        EXPECT_EQ(int_of(c.c(), "SELECT count(*) FROM meta"), 0);
        EXPECT_FALSE(c.c().in_transaction());
        // Read back through the store, the records are the values the page wrote.
        auto doc = c.store->get("entries", store::Key(std::string("a1::cardio::s3")));
        ASSERT_TRUE(doc && *doc);
        EXPECT_EQ(**doc, Json::parse(record(3)));
    }
    EXPECT_EQ(avanzamenti.front(), 1u);
    EXPECT_GE(avanzamenti.back(), static_cast<std::size_t>(ENTRIES));
}

// A file in memory whose third piece comes only once `lascia` says so (a slow disk, or a piece
// whose records take long to import: the reading stands inside one piece either way).
class FonteFerma final : public crm::backup_file::Fonte {
  public:
    FonteFerma(std::string_view file, std::function<void()> ferma)
        : file_(util::as_bytes(file)), ferma_(std::move(ferma)) {}
    std::size_t dimensione() const override { return file_.dimensione(); }
    std::optional<std::span<const std::uint8_t>> prossimi() override {
        if (++chiamate_ == 3) ferma_();
        return file_.prossimi();
    }

  private:
    crm::backup_file::FonteMemoria file_;
    std::function<void()> ferma_;
    int chiamate_ = 0;
};

// The reading tells how far it has come by the bytes, at least every FETTA_LETTURA of them, and by
// the time while they take long: standing inside a piece, the figure still moves, a little less
// each time, never back and never to the end of the bytes being read. Before, it was told once per
// piece of the file (a MiB from the deposit), so the bar stood still while a piece was imported.
// The stand ends when the figure has moved three times (a reading that tells nothing meanwhile
// fails here after a minute), not after a time.
TEST_F(BackupFile, TheReadingTellsItsProgressByTheBytesAndByTheTime) {
    Db a;
    std::string negozi = R"({"athletes":[{"vaultId":"a1"}],"entries":[)";
    for (int i = 0; i < 40; ++i)
        negozi += fmt::format(R"({}{{"key":"a1::cardio::{}","vaultId":"a1","note":"{}"}})",
                              i ? "," : "", i, std::string(40'000, 'a' + i % 26));
    negozi += "]}";
    std::string file;
    ASSERT_TRUE(crm::backup_file::scrivi(a.c(), {"1.0.3", "2025-03-01T10:00:00.000Z"}, MANIFEST,
                                         negozi, {}, [&](std::string_view v) { file.append(v); }));
    const std::string testo = testo_di(file);  // plain text: each byte of it is read as it is
    const std::size_t fetta = crm::backup_file::FETTA_LETTURA;
    ASSERT_GT(testo.size(), 20 * fetta);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> figure;
    std::optional<std::size_t> ferma_da;  // the figures' count when the stand began
    auto mossi = [&] {
        std::size_t n = 0;
        for (std::size_t i = *ferma_da + 1; i < figure.size(); ++i) n += figure[i] > figure[i - 1];
        return n;
    };
    bool sciolta = false;
    FonteFerma fonte(testo, [&] {
        std::unique_lock l(m);
        ferma_da = figure.size() - 1;
        sciolta = cv.wait_for(l, std::chrono::minutes(1), [&] { return mossi() >= 3; });
    });
    const Lettura l = crm::backup_file::leggi(fonte, {}, {.avanzamento = [&](std::size_t fatto) {
                                                  std::lock_guard g(m);
                                                  figure.push_back(fatto);
                                                  cv.notify_all();
                                              }});
    ASSERT_EQ(l.esito, Esito::letto) << l.codice;
    EXPECT_TRUE(sciolta) << "nothing moved while the third piece was awaited";
    ASSERT_TRUE(ferma_da);
    EXPECT_TRUE(std::is_sorted(figure.begin(), figure.end()));
    EXPECT_EQ(figure.front(), 0u);
    EXPECT_EQ(figure.back(), testo.size());
    // While it stood, within the bytes it was about to read.
    const std::size_t prima = figure[*ferma_da];
    for (std::size_t i = *ferma_da + 1; i < *ferma_da + 4 && i < figure.size(); ++i) {
        EXPECT_GT(figure[i], prima) << i;
        EXPECT_LT(figure[i], prima + fetta) << i;
    }
    // By the bytes: at least one figure for each slice of the file.
    std::set<std::size_t> diversi(figure.begin(), figure.end());
    EXPECT_GE(diversi.size(), testo.size() / fetta);
}

// Each record is checked as the page's store takes a document (nesting, its text's size as stored,
// its key; an athlete's identity without "::"), the first refused is the answer, nothing is
// written; the size bound is a parameter.
TEST_F(BackupFile, RecordsAreCheckedAsThePagesStoreTakesADocument) {
    constexpr std::size_t MAX = std::size_t{1} << 20;
    Db a;
    popola(a.c());
    exec(a.c(), R"(INSERT INTO meta (key, doc) VALUES ('theme', '{"key":"theme"}'))");
    const auto prima = righe(a.c());
    const auto negozi_prima = negozi(a.c());
    auto con = [](std::string_view stores) {
        return gz(busta(R"({"manifest":{},"stores":)" + std::string(stores) + R"(,"crm":null})"));
    };
    // {"key":"k","v":"…"} is 18 bytes of text and its string's.
    auto misurato = [](std::size_t caratteri, std::string_view c = "a") {
        std::string v;
        for (std::size_t i = 0; i < caratteri; ++i) v += c;
        return R"({"meta":[{"key":"k","v":")" + v + R"("}]})";
    };
    auto annidato = [](std::size_t livelli) {
        return R"({"meta":[{"key":"k","v":)" + std::string(livelli - 1, '[') +
               std::string(livelli - 1, ']') + "}]}";
    };
    struct Caso {
        std::string nome, stores, codice, messaggio;
    };
    const std::string oltre = "documento non accettato in meta (elemento 1): oltre 1 MiB";
    const std::vector<Caso> casi = {
        {"at the bound", misurato(MAX - 18), "", ""},
        {"a byte over", misurato(MAX - 17), "db/invalid-argument", oltre},
        // Bytes of text: two a character of two bytes, six an escape of six.
        {"two-byte characters at the bound", misurato((MAX - 18) / 2, "\xc3\xa9"), "", ""},
        {"two-byte characters over", misurato((MAX - 18) / 2 + 1, "\xc4\x81"),
         "db/invalid-argument", oltre},
        {"escapes over", misurato((MAX - 18) / 6 + 1, "\\u0001"), "db/invalid-argument", oltre},
        {"512 levels", annidato(512), "", ""},
        {"513 levels", annidato(513), "db/invalid-argument",
         "documento non accettato in meta (elemento 1): annidato oltre 512 livelli"},
        {"no key", R"({"meta":[null,{"k":"x"}]})", "db/missing-key",
         "documento non accettato in meta (elemento 2): senza una chiave valida"},
        {"a key that is no key", R"({"meta":[{"key":1.5}]})", "db/missing-key", ""},
        {"not an object", R"({"meta":[5]})", "db/missing-key", ""},
        {"an athlete across others", R"({"athletes":[{"vaultId":"a::b"}]})", "vault/malformed",
         "documento non accettato in athletes (elemento 1): un'identita' d'atleta con "
         "\u00ab::\u00bb"},
        {"an unknown store and nulls", R"({"altro":[{"x":{}}],"meta":[null]})", "", ""},
        {"stores not an object", R"([])", "", ""},
    };
    for (const auto& k : casi) {
        const auto r = con_negozi(a.c(), con(k.stores), "", MAX);
        ASSERT_EQ(r.lettura.esito, Esito::letto) << k.nome;
        ASSERT_TRUE(r.importazione) << k.nome;
        if (k.codice.empty()) {
            EXPECT_TRUE(*r.importazione) << k.nome << ": " << r.importazione->error().message;
            EXPECT_EQ(int_of(a.c(), "SELECT count(*) FROM meta"),
                      k.stores.contains("\"v\"") ? 1 : 0)
                << k.nome;
            exec(
                a.c(),
                R"(DELETE FROM meta; INSERT INTO meta (key, doc) VALUES ('theme', '{"key":"theme"}'))");
            continue;
        }
        ASSERT_FALSE(*r.importazione) << k.nome;
        EXPECT_EQ(r.importazione->error().code, k.codice) << k.nome;
        if (!k.messaggio.empty()) {
            EXPECT_EQ(r.importazione->error().message, k.messaggio) << k.nome;
        }
        EXPECT_EQ(righe(a.c()), prima) << k.nome;
        EXPECT_EQ(negozi(a.c()), negozi_prima) << k.nome;
    }
}

// The store's writes and the reader judge a document alike, on the text the store writes: each
// document, as the store writes it, is taken at its own size and refused a byte below it.
TEST_F(BackupFile, TheWritesAndTheReaderJudgeTheSameText) {
    Db a;
    // As the page writes them (JSON.stringify): characters as they are, not escaped.
    const std::vector<std::string> documenti = {
        R"({"key":"k"})",
        R"({"key":"k","v":"èè"})",
        R"({"key":"k","v":"aā\u0001"})",
        R"({"key":"k","è":"😀","n":[1,2.5,true,null,{},[],"x",-0.001,12.345]})",
        R"({"key":"k","v":[0,1,2,3,4,5,6,7,8,9,10,11],"w":{"a":{"b":{"c":false}}}})",
    };
    for (const auto& d : documenti) {
        const std::string testo = store::schema::doc_text(nlohmann::json::parse(d));
        const std::string file =
            gz(busta(R"({"manifest":{},"stores":{"meta":[)" + testo + R"(]},"crm":null})"));
        for (const std::size_t max : {testo.size(), testo.size() - 1}) {
            const auto r = con_negozi(a.c(), file, "", max);
            ASSERT_EQ(r.lettura.esito, Esito::letto) << d;
            ASSERT_TRUE(r.importazione) << d;
            EXPECT_EQ(r.importazione->has_value(), max == testo.size()) << d << " " << max;
        }
    }
}

// Settings keys and tables of another version are skipped and named (a table only when it holds
// rows: an empty one loses nothing); a document of more settings rows than any program writes is
// refused at the row past the bound.
TEST_F(BackupFile, UnknownSettingsAndTablesAreSkippedAndNamed) {
    Db a;
    auto con_impostazioni = [](const std::string& righe) {
        return gz(busta(R"({"crm":{"tables":{"crm_settings":[)" + righe + R"(]},"version":4}})"));
    };
    const auto r = crm::backup_file::ripristina(
        a.c(),
        b(con_impostazioni(
            R"({"key":"checkin_port","value":"9000"},{"key":"tema_futuro","value":"x"},{"key":"tema_futuro","value":"y"},{"key":"altro","value":""})")),
        {});
    ASSERT_TRUE(r.importazione && *r.importazione) << r.importazione->error().message;
    EXPECT_EQ(r.ignorate, (std::vector<std::string>{"tema_futuro", "altro"}));
    EXPECT_EQ(r.n_ignorate, 3);
    EXPECT_EQ(text_of(a.c(), "SELECT value FROM crm_settings WHERE key = 'checkin_port'"), "9000");
    EXPECT_EQ(
        int_of(a.c(), "SELECT count(*) FROM crm_settings WHERE key IN ('tema_futuro', 'altro')"),
        0);
    EXPECT_TRUE(r.tabelle_ignorate.empty());

    const auto tabelle = crm::backup_file::ripristina(
        a.c(),
        b(gz(busta(
            R"({"crm":{"tables":{"a_futura":[{"x":1},{"x":[2,{"y":3}]}],"b_vuota":[],)"
            R"("crm_settings":[{"key":"checkin_port","value":"9001"}],"plans":[{"active":1,)"
            R"("duration_n":1,"duration_unit":"month","id":1,"name":"Mese","price_cents":100,)"
            R"("rules":"{}"}],)"
            R"("tornei":[7]},"version":4}})"))),
        {});
    ASSERT_TRUE(tabelle.importazione && *tabelle.importazione)
        << tabelle.importazione->error().message;
    EXPECT_EQ(tabelle.tabelle_ignorate, (std::vector<std::string>{"a_futura", "tornei"}));
    EXPECT_EQ(tabelle.righe_ignorate, 3);
    EXPECT_EQ(text_of(a.c(), "SELECT value FROM crm_settings WHERE key = 'checkin_port'"), "9001");
    EXPECT_EQ(int_of(a.c(), "SELECT count(*) FROM plans"), 1);

    std::string molte;
    for (std::size_t i = 0; i <= crm::backup::MAX_IMPOSTAZIONI; ++i)
        molte += fmt::format(R"({}{{"key":"k{}","value":""}})", i ? "," : "", i);
    const auto troppe = crm::backup_file::ripristina(a.c(), b(con_impostazioni(molte)), {});
    ASSERT_TRUE(troppe.importazione && !*troppe.importazione);
    EXPECT_EQ(troppe.importazione->error().message,
              "troppe impostazioni nel backup CRM: al massimo 10.000 righe");
    EXPECT_EQ(text_of(a.c(), "SELECT value FROM crm_settings WHERE key = 'checkin_port'"), "9001");
}

// Rows pass one at a time with only their columns' values kept: a text above the import's ceiling
// is refused as the whole-document import refuses it, whatever its length in the file, and the
// names of a row that are not columns cost nothing.
TEST_F(BackupFile, RestoredRowsKeepOnlyTheirColumnsUpToTheCeiling) {
    // The ceiling is a parameter: the program's is 4 MiB.
    const std::size_t MAX = 64 * 1024;
    auto ripristina = [&](const Connection& c, const std::string& file) {
        crm::backup_file::FonteMemoria f(b(file));
        return crm::backup_file::ripristina(c, f, {}, {.max_testo = MAX});
    };
    Db a;
    popola(a.c());
    const auto prima = righe(a.c());
    const std::string originale = scritto(a.c());
    auto con_soci = [](const std::string& soci) {
        return gz(busta(R"({"manifest":{},"stores":{},"crm":{"tables":{"members":[)" + soci +
                        R"(]},"version":4}})"));
    };
    auto socio = [](int id, const std::string& nome_json, std::string_view altro = "") {
        return fmt::format(
            R"({{{}"created_at":"x","first_name":{},"id":{},"last_name":"B","notes":""}})", altro,
            nome_json, id);
    };
    // Each byte written in the longest way: the ceiling's text is six times as long.
    std::string escape_al_tetto = "\"";
    for (std::size_t i = 0; i < MAX; ++i) escape_al_tetto += "\\u0001";
    escape_al_tetto += '"';
    const std::string escape_oltre =
        escape_al_tetto.substr(0, escape_al_tetto.size() - 1) + "\\u0001\"";
    std::string lunga = "[1";
    for (std::size_t i = 0; i < 300; ++i) lunga += ",1";
    lunga += "]";
    struct Caso {
        std::string nome, soci, messaggio;
    };
    const std::vector<Caso> casi = {
        {"at the ceiling, escaped", socio(1, escape_al_tetto), ""},
        {"at the ceiling", socio(1, "\"" + std::string(MAX, 'a') + "\""), ""},
        {"a byte more", socio(1, "\"A\"") + "," + socio(2, "\"" + std::string(MAX + 1, 'a') + "\""),
         "testo troppo lungo in members.first_name (riga 2): al massimo 65.536 byte"},
        {"a byte more, escaped", socio(1, escape_oltre),
         "testo troppo lungo in members.first_name (riga 1): al massimo 65.536 byte"},
        {"fifty times the ceiling", socio(1, "\"" + std::string(50 * MAX, 'a') + "\""),
         "testo troppo lungo in members.first_name (riga 1): al massimo 65.536 byte"},
        {"a long array", socio(1, lunga),
         "valore non ammesso in members.first_name: " + lunga.substr(0, 200) + "\u2026"},
        {"names that are no columns",
         socio(1, "\"A\"", R"("a":[1,{"b":2}],"aa":"x",)" + std::string(R"("b":null,)")), ""},
    };
    for (const auto& k : casi) {
        const auto r = ripristina(a.c(), con_soci(k.soci));
        ASSERT_EQ(r.lettura.esito, Esito::letto) << k.nome;
        ASSERT_TRUE(r.importazione) << k.nome;
        if (k.messaggio.empty()) {
            EXPECT_TRUE(*r.importazione) << k.nome << ": " << r.importazione->error().message;
            EXPECT_EQ(
                dump(a.c(), "SELECT length(first_name) FROM members WHERE id = 1"),
                std::vector<std::string>{k.nome.starts_with("names") ? "1" : std::to_string(MAX)})
                << k.nome;
            ASSERT_TRUE(*ripristina(a.c(), originale).importazione);
            continue;
        }
        ASSERT_FALSE(*r.importazione) << k.nome;
        EXPECT_EQ(r.importazione->error().code, "crm/invalid-input") << k.nome;
        EXPECT_EQ(r.importazione->error().message, k.messaggio) << k.nome;
        EXPECT_EQ(righe(a.c()), prima) << k.nome;
    }
}

// Names do not cost memory: an envelope member of many names is read (in order or not: the page
// does not look at it), stores of many names out of order are left to the page at once, and a gym
// row of many names besides its columns restores; the reader's peak stays small whatever the
// number of names (a parameter).
TEST_F(BackupFile, ManyNamesCostNoMemory) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "memory figures under a sanitizer";
    constexpr std::size_t NOMI = 1'000'000;
    constexpr long long TETTO = 16ll << 20;
    auto nomi = [](bool in_ordine, std::string_view dopo) {
        std::string out = "{";
        for (std::size_t i = 0; i < NOMI; ++i)
            out += fmt::format(R"({}"a{:07}":0)", i ? "," : "", in_ordine ? i : NOMI - 1 - i);
        return out + std::string(dopo) + "}";
    };
    const std::string P = R"({"manifest":{},"stores":{},"crm":null})";
    const std::string in_ordine = gz(busta(P, R"("x":)" + nomi(true, "") + ","));
    const std::string sparsi = gz(busta(P, R"("x":)" + nomi(false, "") + ","));
    const std::string sparsi_nelle_parti =
        gz(busta(R"({"manifest":{},"stores":)" + nomi(false, "") + R"(,"crm":null})"));
    const std::string riga = gz(busta(
        R"({"manifest":{},"stores":{},"crm":{"tables":{"plans":[)" +
        nomi(
            true,
            R"(,"active":1,"duration_n":1,"duration_unit":"month","id":1,"name":"X","price_cents":1,"rules":"{}")") +
        R"(]},"version":4}})"));
    Db a;
    for (const auto& [nome, lavoro] : std::vector<std::pair<std::string, std::function<int()>>>{
             {"in order",
              [&] { return crm::backup_file::leggi(b(in_ordine), {}).esito == Esito::letto; }},
             {"out of order",
              [&] { return crm::backup_file::leggi(b(sparsi), {}).esito == Esito::letto; }},
             {"out of order in the stores",
              [&] {
                  return crm::backup_file::leggi(b(sparsi_nelle_parti), {}).esito == Esito::altrove;
              }},
             {"a row",
              [&] {
                  auto r = crm::backup_file::ripristina(a.c(), b(riga), {});
                  return r.importazione && *r.importazione &&
                         dump(a.c(), "SELECT name FROM plans") == std::vector<std::string>{"X"};
              }},
         }) {
        const auto p = qvtest::picco_di([&] { return lavoro() ? 1 : 0; });
        EXPECT_EQ(p.esito, 1) << nome;
        EXPECT_LT(p.crescita, TETTO) << nome;
    }
}

TEST_F(BackupFile, DerivesTheKeyOnceForAReadingAndTheRestoreOfTheSameFile) {
    const std::string P =
        R"({"manifest":{},"stores":{},"crm":{"tables":{"plans":[]},"version":4}})";
    const std::string file = gz(busta_cifrata(P, "pw"));
    Db a;
    crm::backup_file::Chiavi chiavi;
    const Lettura l = crm::backup_file::leggi(b(file), b("pw"), &chiavi);
    ASSERT_EQ(l.esito, Esito::letto) << l.codice;
    EXPECT_EQ(l.righe.at("plans"), 0);
    EXPECT_EQ(chiavi.derivazioni(), 1u);
    const auto r = crm::backup_file::ripristina(a.c(), b(file), b("pw"), &chiavi);
    ASSERT_TRUE(r.importazione && *r.importazione);
    EXPECT_EQ(chiavi.derivazioni(), 1u);
    // Another passphrase is another key; a wrong one is refused as before.
    EXPECT_EQ(crm::backup_file::leggi(b(file), b("px"), &chiavi).codice, "vault/bad-passphrase");
    EXPECT_EQ(chiavi.derivazioni(), 2u);
    // Kept for a short time only.
    crm::backup_file::Chiavi brevi(std::chrono::seconds(0));
    crm::backup_file::leggi(b(file), b("pw"), &brevi);
    crm::backup_file::leggi(b(file), b("pw"), &brevi);
    EXPECT_EQ(brevi.derivazioni(), 2u);

    // Payloads one after the other: refused at the second, before it derives again (the count is
    // a parameter: a case at the writer's own rounds would hold a reader for minutes).
    const std::string una = busta_cifrata(P, "pw");
    const auto p0 = una.find(R"(,"payload":)");
    const auto c0 = una.find(R"(,"checksum":)");
    const std::string payload = una.substr(p0, c0 - p0);
    for (int n : {2, 1000}) {
        std::string molti = una.substr(0, p0);
        for (int i = 0; i < n; ++i) molti += payload;
        molti += una.substr(c0);
        crm::backup_file::Chiavi conta;
        const Lettura m = crm::backup_file::leggi(b(gz(molti)), b("pw"), &conta);
        EXPECT_EQ(m.codice, "vault/malformed") << n;
        EXPECT_EQ(conta.derivazioni(), 1u) << n;
        const auto rr = crm::backup_file::ripristina(a.c(), b(gz(molti)), b("pw"), &conta);
        EXPECT_EQ(rr.lettura.codice, "vault/malformed") << n;
        EXPECT_FALSE(rr.importazione);
    }
}

}  // namespace
