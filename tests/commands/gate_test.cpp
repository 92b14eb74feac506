// The data commands and postazioni_stato through the real command table, workers, gate and
// store, in each mode of this computer.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/catalogo.hpp"
#include "commands/dati.hpp"
#include "commands/fixture.hpp"
#include "commands/porta.hpp"
#include "commands/postazione.hpp"
#include "crm/dispatch.hpp"
#include "crm/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::CmdError;
using commands::Db;
using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;
using qvtest::parse;

// Checks that the same calls get the right answer in each mode: run on a SQLite file when local,
// handed to a client on a workstation, refused with a reason when the configuration cannot be
// read. A test builds a Caller from a database slot and a mode, sends calls by name with JSON
// arguments and compares the exact text taken out by rejection. DATA_CALLS is replayed wherever
// all the data commands must share one outcome. Some tests hold the slot, the read connections or
// the change of mode themselves, to force the moments when calls would collide.
const platform::PlatformError NO_DIR{platform::PlatformError::DataDirUnknown{}};

// Valid arguments for every data command.
const std::pair<const char*, const char*> DATA_CALLS[] = {
    {"db_get", R"({"store":"athletes","key":"v1"})"},
    {"db_get_all", R"({"store":"athletes"})"},
    {"db_put", R"({"store":"meta","doc":{"key":"k","value":1}})"},
    {"db_add", R"({"store":"imports","doc":{"name":"x"}})"},
    {"db_delete", R"({"store":"meta","key":"k"})"},
    {"db_get_all_from_index", R"({"store":"entries","index":"byVault","query":["v1"]})"},
    {"db_get_all_keys_from_index", R"({"store":"entries","index":"byVault","query":["v1"]})"},
    {"db_tx", R"({"store":"meta","ops":[{"op":"delete","key":"k"}]})"},
    {"db_is_empty", R"({})"},
    {"db_entries", R"({"vaultId":"v1","kind":"","view":"lean"})"},
    {"crm", R"({"cmd":"crm_settings_get","args":{}})"},
};

// Reduces an answer to text that can be compared whole. A refusal that is a plain string comes
// back without quotes, one that is an object comes back as its JSON, and a success gets the prefix
// "resolved: " so that it cannot pass for a refusal.
std::string rejection(const Answer& a) {
    if (a.ok) return "resolved: " + a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

class LocalGate : public ::testing::Test {
  protected:
    // Must stay above caller_: members are built in order and destroyed in reverse, so the folder
    // exists before the database is opened in it and outlives the workers.
    qvtest::TempDir tmp_;
    Caller caller_{commands::apri_db(false, tmp_ / "bravon.db"), postazioni::Locale{}};
};

TEST_F(LocalGate, KeyArgumentsOfDbGet) {
    // A key is a string or a signed 64-bit integer. 9223372036854775808 is one more than the
    // largest such integer, so it must be refused, not wrapped to a negative number; an explicit
    // null is refused too.
    for (const char* key : {"3.5", "true", "null", "9223372036854775808", "[1]", "{}"}) {
        auto a = caller_.call("db_get", Json{{"store", "athletes"}, {"key", Json::parse(key)}});
        ASSERT_FALSE(a.ok) << key;
        ASSERT_TRUE(a.value.is_string()) << key << ": " << a.value.dump();
        const auto text = a.value.get<std::string>();
        // The message has to name both the command and the argument; the rest of its wording is
        // left free here.
        EXPECT_NE(text.find("db_get"), std::string::npos) << text;
        EXPECT_NE(text.find("key"), std::string::npos) << text;
    }
    // The largest signed 64-bit value, a negative number and a string are all valid keys. Nothing
    // is stored under them, so the call succeeds with null instead of failing.
    for (const char* key : {"9223372036854775807", "-1", "\"v1\""}) {
        auto a = caller_.call("db_get", Json{{"store", "athletes"}, {"key", Json::parse(key)}});
        EXPECT_TRUE(a.ok && a.value.is_null()) << key << " " << rejection(a);
    }
    // Names are matched exactly: other case, a trailing space or a newline makes the command
    // unknown, and the message repeats the name unchanged.
    for (const char* name : {"DB_GET", "db_get ", "db_get\n"}) {
        auto a = caller_.call(name, parse(R"({"store":"athletes","key":1})"));
        EXPECT_EQ(rejection(a), std::string("comando sconosciuto: ") + name);
    }
    EXPECT_EQ(rejection(caller_.call("db_get", parse(R"({"store":"athletes"})"))),
              "comando db_get: manca l'argomento obbligatorio «key»");
    // The string "v1" is not taken as a one-element array; the message also spells out the element
    // type expected.
    EXPECT_EQ(
        rejection(caller_.call("db_get_all_from_index",
                               parse(R"({"store":"entries","index":"byVault","query":"v1"})"))),
        "comando db_get_all_from_index: argomento «query» non valido, atteso un array di "
        "elementi di tipo: una chiave (intero a 64 bit con segno o stringa)");
    EXPECT_FALSE(caller_.call("db_put", parse(R"({"store":"meta"})")).ok);
    // For crm a null args is accepted, while a missing or null key for db_get is an error.
    EXPECT_TRUE(
        caller_.call("crm", parse(R"({"cmd":"crm_settings_get","args":null})")).value.is_object());
}

TEST_F(LocalGate, DocumentsRoundTripAndExtraMembersAreIgnored) {
    // The extra "key":5 must not decide where the document goes: the read below finds it under
    // "v1", its vaultId.
    auto put = caller_.call(
        "db_put",
        parse(
            R"({"store":"athletes","doc":{"vaultId":"v1","displayName":"Ada","z":[1,2]},"key":5})"));
    ASSERT_TRUE(put.ok) << rejection(put);
    EXPECT_TRUE(put.value.is_null());
    auto get = caller_.call("db_get", parse(R"({"store":"athletes","key":"v1","doc":{"x":1}})"));
    ASSERT_TRUE(get.ok) << rejection(get);
    // The document was sent with vaultId first and comes back with its members in alphabetical
    // order, so the comparison is on that order.
    EXPECT_EQ(get.value.dump(), R"({"displayName":"Ada","vaultId":"v1","z":[1,2]})");
    EXPECT_EQ(caller_.call("db_is_empty", Json::object()).value, false);
    EXPECT_EQ(caller_.call("db_add", parse(R"({"store":"imports","doc":{"n":1}})")).value, 1);
    // An unknown store passes the argument checks and fails later, so the refusal is an object
    // with a code and not a plain string.
    EXPECT_EQ(rejection(caller_.call("db_get", parse(R"({"store":"nope","key":1})"))),
              R"({"code":"db/unknown-store","message":"store sconosciuto: nope"})");
    // Proves that the shared arguments are valid on an open database. The other tests rely on
    // this: when they see these calls refused, the cause is the slot or the mode, not the
    // arguments.
    for (const auto& [name, args] : DATA_CALLS)
        EXPECT_TRUE(caller_.call(name, parse(args)).ok) << name;
}

TEST(ClosedGate, WithoutADataDirectory) {
    // The slot can be built from an error in place of a path; it then keeps the reason and gives
    // it to each call that needs the database.
    Caller caller(commands::apri_db(false, std::unexpected(NO_DIR)), postazioni::Locale{});
    const std::string unavailable =
        R"({"code":"db/unavailable","message":"database non disponibile (percorso non determinabile): cartella dati non determinabile"})";
    for (const auto& [name, args] : DATA_CALLS)
        EXPECT_EQ(rejection(caller.call(name, parse(args))), unavailable) << name;
    // The args are empty here and null for the reads below, yet the closed slot is what gets
    // reported, whatever arguments a command would need.
    for (const auto cmd : crm::dispatch::WRITE_COMMANDS)
        EXPECT_EQ(rejection(caller.call("crm",
                                        Json{{"cmd", std::string(cmd)}, {"args", Json::object()}})),
                  unavailable);
    for (const auto cmd : crm::dispatch::READ_COMMANDS)
        EXPECT_EQ(rejection(caller.call("crm", Json{{"cmd", std::string(cmd)}, {"args", nullptr}})),
                  unavailable);
    // An unknown name keeps its own code even with the database closed, because the name is
    // checked first.
    EXPECT_EQ(rejection(caller.call("crm", parse(R"({"cmd":"crm_nope","args":{}})"))),
              R"({"code":"crm/unknown-command","message":"operazione sconosciuta: crm_nope"})");

    // The status does not need the database: it still resolves, as "autonomo" with the other
    // members null.
    auto stato = caller.call("postazioni_stato", Json::object());
    ASSERT_TRUE(stato.ok);
    EXPECT_EQ(
        stato.value.dump(),
        R"({"modo":"autonomo","principale":null,"raggiungibile":null,"ultimoContatto":null,"errore":null,"versionePrincipale":null,"bloccataFino":null,"orologio":null,"validoDal":null,"validoAl":null})");
}

TEST_F(LocalGate, StatusFollowsTheWorkstationsSwitch) {
    // Asks again through the command table at each use, so a change of the setting has to show in
    // the next answer.
    auto modo = [&] { return caller_.call("postazioni_stato", Json::object()).value["modo"]; };
    EXPECT_EQ(modo(), "autonomo");
    // Just the exact text "1" turns the switch on. It comes first so that the following "true"
    // must also bring the mode back from "principale" to "autonomo".
    for (auto [value, want] : {std::pair{"1", "principale"},
                               {"true", "autonomo"},
                               {" 1", "autonomo"},
                               {"01", "autonomo"},
                               {"0", "autonomo"}}) {
        auto w = commands::with_store(
            caller_.db(), [&](store::Store& s) -> std::expected<void, CmdError> {
                // The settings layer has its own error type, so code and message are copied into
                // the CmdError that the body returns.
                auto r = crm::settings::write_setting(s.conn(), "stations_enabled", value);
                if (!r) return std::unexpected(CmdError{r.error().code, r.error().message});
                return {};
            });
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(modo(), want) << value;
    }
}

TEST_F(LocalGate, UnknownCrmNamesAreRefusedBeforeTheSlotIsTouched) {
    auto held = caller_.db().prendi();  // another holder keeps the slot
    auto a = caller_.start("crm", parse(R"({"cmd":"crm_nope","args":{}})"));
    // held lives until the end of the test, so a call that needed the slot could not finish. The
    // time limit turns such a wait into a failure instead of a hang.
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rejection(a.get()),
              R"({"code":"crm/unknown-command","message":"operazione sconosciuta: crm_nope"})");
}

TEST_F(LocalGate, ABodyFailingWhileHoldingTheSlotLocksItForGood) {
    std::promise<std::expected<int, CmdError>> done;
    // The body runs on the blocking pool and its outcome goes to the second function. The
    // exception must not escape the pool thread: it arrives as an error with code "app/thread"
    // that carries the original text.
    commands::bloccante(
        caller_.workers().blocking,
        [&]() {
            return commands::with_store(caller_.db(),
                                        [](store::Store&) -> std::expected<int, CmdError> {
                                            throw std::runtime_error("a meta' strada");
                                        });
        },
        [&](std::expected<int, CmdError> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "app/thread");
    EXPECT_NE(r.error().message.find("a meta' strada"), std::string::npos);
    // The slot stays marked after the failed body, so later calls are refused instead of working
    // on a store left halfway. Reads are refused as well as writes.
    for (const auto& [name, args] : DATA_CALLS)
        EXPECT_EQ(rejection(caller_.call(name, parse(args))),
                  R"({"code":"db/locked","message":"accesso al database non disponibile"})");
    // The status folds the marked slot into "autonomo".
    EXPECT_EQ(caller_.call("postazioni_stato", Json::object()).value["modo"], "autonomo");
}

// Counts statements in flight on the store's connection from any thread.
struct Overlaps {
    // Goes up when a statement starts and down when it ends.
    std::atomic<int> active = 0;
    // Highest value active has reached; above 1 means that two statements overlapped on the
    // connection.
    std::atomic<int> max = 0;
    std::atomic<int> statements = 0;
    // Has the signature sqlite3_trace_v2 asks for; ctx is the counter given when the callback was
    // installed. SQLite calls it on the thread that runs the statement, hence the atomics.
    static int trace(unsigned type, void* ctx, void*, void*) {
        auto* o = static_cast<Overlaps*>(ctx);
        if (type == SQLITE_TRACE_STMT) {
            int now = ++o->active;
            ++o->statements;
            // Raises max to now without a lock. When another thread changes max first, the failed
            // exchange reloads seen and the loop tries again, stopping once seen is at least now.
            // With now 2 and seen 1 it stores 2; if another thread has stored 3 meanwhile, it
            // leaves 3.
            int seen = o->max.load();
            while (now > seen && !o->max.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(200us);  // widen the window another call would hit
        } else {
            // The other event asked for is SQLITE_TRACE_PROFILE, sent when a statement finishes.
            // Both must be in the mask, or active would only ever move one way.
            --o->active;
        }
        return 0;
    }
};

TEST_F(LocalGate, NoConnectionServesTwoCallsAtOnce) {
    // The writer and every read connection the slot may lend, each traced by its own counter.
    std::vector<std::unique_ptr<Overlaps>> counters;
    // Kept so that each callback can be removed at the end.
    std::vector<sqlite3*> traced;
    auto trace = [&](sqlite3* handle) {
        // Each counter is allocated on its own because SQLite keeps its address, and the vector
        // may move its elements as it grows.
        counters.push_back(std::make_unique<Overlaps>());
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Overlaps::trace,
                         counters.back().get());
        traced.push_back(handle);
    };
    // The writer is traced first, which makes it counters[0] below. The lock taken by prendi() is
    // a temporary and ends with this statement.
    trace(caller_.db().prendi()->store->conn().handle());
    {
        // All the loans are held together so that the slot must lend a different connection each
        // time; giving one back before asking again could trace the same one twice. The block ends
        // before the calls start, which returns them all.
        std::vector<Db::Lettura> lent;
        for (std::size_t i = 0; i < commands::LETTURE_MAX; ++i) {
            auto l = caller_.db().leggi();
            ASSERT_TRUE(l.has_value()) << l.error().message;
            trace(l->store().conn().handle());
            lent.push_back(std::move(*l));
        }
    }
    std::vector<std::future<Answer>> calls;
    // Sixty calls, split by i % 3 into 20 writes, 20 reads by key and 20 crm reads. All are
    // started before any is awaited, so they compete for the connections.
    for (int i = 0; i < 60; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (i % 3 == 0)
            calls.push_back(caller_.start(
                "db_put", Json{{"store", "meta"}, {"doc", {{"key", key}, {"value", i}}}}));
        else if (i % 3 == 1)
            calls.push_back(caller_.start("db_get", Json{{"store", "meta"}, {"key", key}}));
        else
            calls.push_back(caller_.start("crm", parse(R"({"cmd":"crm_settings_get","args":{}})")));
    }
    // Waits for each answer, so the counters are read after all the calls have run.
    for (auto& c : calls) EXPECT_TRUE(c.get().ok);
    EXPECT_GE(counters[0]->statements.load(), 20);  // every write went to the writer
    int statements = 0;
    for (const auto& o : counters) {
        EXPECT_LE(o->max.load(), 1);
        statements += o->statements.load();
    }
    // Guards against an empty success: with the callbacks not firing, every max would be 0 and the
    // overlap check would pass.
    EXPECT_GT(statements, 60);
    // The connections belong to the fixture and outlive the counters, so the callbacks must go
    // before the counters are freed.
    for (sqlite3* h : traced) sqlite3_trace_v2(h, 0, nullptr, nullptr);
}

// Waits until the only blocking-pool thread has been asleep for a while (waiting on a lock).
bool pool_thread_waits() {
    // Number of consecutive samples that found the thread asleep. Thirty in a row, about 1 ms
    // apart, count as waiting; after 5000 samples the function gives up and returns false.
    int asleep = 0;
    for (int i = 0; i < 5000 && asleep < 30; ++i) {
        bool waiting = false;
        // On Linux this folder has one entry for each thread of the process.
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d)) {
                std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
                std::string text;
                std::getline(stat, text);
                // The thread name sits in parentheses and may itself contain some, hence the first
                // "(" and the last ")". In "71 (qv-bloccante) S" they are at 3 and 16, and the
                // state letter is at close + 2, which is 18.
                auto open = text.find('('), close = text.rfind(')');
                // Skips entries that give no such line: "." and "..", or a thread that ended after
                // it was listed.
                if (open == std::string::npos || close == std::string::npos) continue;
                if (text.compare(open + 1, 12, "qv-bloccante") == 0 && text[close + 2] == 'S')
                    waiting = true;
            }
            ::closedir(d);
        }
        // One sample awake starts the count again, so a brief pause between two steps is not taken
        // for a wait.
        asleep = waiting ? asleep + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    return asleep >= 30;
}

TEST(ModeChange, ACallWaitingForAChangeOfModeDoesNotRun) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    auto client = std::make_shared<qvtest::RecordingClient>();
    auto cambio = caller.modo().cambio();  // a pairing holds the change lock
    auto call = caller.start("db_put", parse(R"({"store":"meta","doc":{"key":"k"}})"));
    // Without this the mode could change before the call had reached the lock, and the call would
    // simply run in the new mode.
    ASSERT_TRUE(pool_thread_waits());
    ASSERT_EQ(call.wait_for(0s), std::future_status::timeout);
    // The new mode is set while the change is still held. Moving cambio into the inner block then
    // ends it there, and the waiting call goes on to find a mode different from the one it started
    // in.
    cambio.imposta(postazioni::Postazione{client});
    { auto done = std::move(cambio); }
    EXPECT_EQ(
        rejection(call.get()),
        R"({"code":"postazione/modo-cambiato","message":"Bravon e' passato a un altro modo mentre la chiamata aspettava: non e' partita"})");
    // The write must have gone nowhere: not to the new main, checked here, nor to the local
    // database, checked next.
    EXPECT_TRUE(client->calls().empty());
    // Reads the slot directly, because a db_get through the table would now go to the client.
    auto stored = commands::with_store(caller.db(), [](store::Store& s) {
        return std::expected<bool, CmdError>(s.get("meta", store::ops::Key("k"))->has_value());
    });
    // Compares the whole result with false, so a failure to open or read the store also fails the
    // test.
    EXPECT_EQ(stored, false);
}

TEST(SecondaryGate, ForwardsUnchangedAndRefusesMainOnlyCalls) {
    qvtest::TempDir tmp;
    auto client = std::make_shared<qvtest::RecordingClient>();
    Caller caller(commands::apri_db(true, tmp / "bravon.db"), postazioni::Postazione{client});
    // Opened for a workstation, the slot must not create a local database file.
    EXPECT_FALSE(fs::exists(tmp / "bravon.db"));

    // These are refused on the workstation itself; the empty list of calls checked after the loop
    // shows that the main was not asked.
    for (const char* cmd : {"crm_export", "crm_import", "crm_devices_list", "crm_device_revoke"}) {
        EXPECT_EQ(
            rejection(
                caller.call("crm", Json{{"cmd", std::string(cmd)}, {"args", Json::object()}})),
            R"({"code":"postazione/solo-principale","message":"su una postazione questa operazione non c'e': si fa sul principale"})");
    }
    EXPECT_TRUE(client->calls().empty());

    auto a =
        caller.call("crm", parse(R"({"cmd":"crm_member_search","args":{"q":"ro","limit":5}})"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, "dal principale");
    // Unlike in local mode, an unknown crm name is forwarded: judging it is left to the main.
    auto b = caller.call("crm", parse(R"({"cmd":"crm_nope","args":null})"));
    EXPECT_TRUE(b.ok);
    // Here query comes before index, while the forwarded text has index first: the order of the
    // members is set by the call's own writer, not by the page.
    auto c = caller.call("db_get_all_from_index",
                         parse(R"({"store":"entries","query":["v1",-2],"index":"byVault"})"));
    EXPECT_TRUE(c.ok);
    const std::vector<std::string> want{
        postazioni::chiamata::Chiamata(
            postazioni::chiamata::Crm{"crm_member_search",
                                      nlohmann::json{{"q", "ro"}, {"limit", 5}}})
            .scrivi(),
        R"({"comando":"crm","cmd":"crm_nope","args":null})",
        R"({"comando":"db_get_all_from_index","store":"entries","index":"byVault","query":["v1",-2]})",
    };
    EXPECT_EQ(client->calls(), want);
    // Pins the first expected text literally, since it was built with the same writer that the
    // client uses. nlohmann::json sorts object keys, so limit comes before q although q was given
    // first.
    EXPECT_EQ(want[0],
              R"({"comando":"crm","cmd":"crm_member_search","args":{"limit":5,"q":"ro"}})");

    // These fields are not covered by the client's mutex, so they are changed here, when the
    // earlier calls have already been answered.
    client->stato_.raggiungibile = true;
    client->stato_.ultimo_contatto = 1700000000;
    client->stato_.versione_principale = "1.0.7";
    EXPECT_EQ(
        caller.call("postazioni_stato", Json::object()).value.dump(),
        R"({"modo":"postazione","principale":{"indirizzo":"192.168.1.10","nome":"Reception"},"raggiungibile":true,"ultimoContatto":1700000000,"errore":null,"versionePrincipale":"1.0.7","bloccataFino":null,"orologio":null,"validoDal":null,"validoAl":null})");
    // With no address left the main is still named and indirizzo becomes null.
    client->principale_.indirizzi.clear();
    EXPECT_EQ(caller.call("postazioni_stato", Json::object()).value["principale"].dump(),
              R"({"indirizzo":null,"nome":"Reception"})");
}

// A write the main ran comes back with the client's receipt beside the result, as the bridges
// carry it to the page; the page's postazione_ricevuta hands it back to the client.
TEST(SecondaryGate, AWriteTheMainRanCarriesItsReceiptAndThePageHandsItBack) {
    qvtest::TempDir tmp;
    auto client = std::make_shared<qvtest::RecordingClient>();
    // The client gives this receipt to any call that asks for one, so its absence from a read's
    // reply below is decided by the calling side.
    client->ricevuta_ = "0123456789abcdef0123456789abcdef";
    Caller caller(commands::apri_db(true, tmp / "bravon.db"), postazioni::Postazione{client});
    const auto scrittura = parse(R"({"store":"athletes","doc":{"id":"a1"}})");
    // start_text is needed because the receipt is written beside the result in the reply, and call
    // returns just the answer with its value.
    EXPECT_EQ(caller.start_text("db_put", scrittura).get(),
              R"({"ok":"dal principale","ricevuta":"0123456789abcdef0123456789abcdef"})");
    // Reads leave nothing to hand back.
    EXPECT_EQ(caller.start_text("db_get", parse(R"({"store":"athletes","key":"a1"})")).get(),
              R"({"ok":"dal principale"})");
    auto a = caller.call("postazione_ricevuta",
                         parse(R"({"ricevuta":"0123456789abcdef0123456789abcdef"})"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(client->ricevute(), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

TEST(UnreadableConfiguration, EveryDataCallNamesTheReason) {
    qvtest::TempDir tmp;
    // Leaves an empty file: it exists, so the mode cannot fall back to local, but it is not valid
    // JSON.
    std::ofstream(tmp / "postazione.json").close();
    auto slot = std::make_shared<commands::AppSlot>();
    // Counts how often a client is made; it must still be 0 at the end, as neither configuration
    // could be read.
    int made = 0;
    auto crea = [&](const fs::path&, postazioni::config::ConfigPostazione, auto) {
        ++made;
        return std::make_shared<qvtest::RecordingClient>();
    };
    postazioni::Modo modo = commands::modo_all_avvio(tmp.path(), slot, crea);
    ASSERT_TRUE(std::holds_alternative<postazioni::ConfigIlleggibile>(modo));
    const std::string reason = std::get<postazioni::ConfigIlleggibile>(modo).motivo;
    // The reason starts with fixed text and the full path. What follows comes from the parser, so
    // it is only searched for "parse error".
    const std::string prefix = "configurazione della postazione illeggibile (" +
                               (tmp / "postazione.json").string() + "): ";
    ASSERT_EQ(reason.rfind(prefix, 0), 0u) << reason;
    EXPECT_NE(reason.find("parse error"), std::string::npos) << reason;

    // An unreadable configuration does not count as local, so the slot is opened as on a
    // workstation and no database file may appear.
    Caller caller(commands::apri_db(!postazioni::locale(modo), tmp / "bravon.db"), modo);
    const std::string want =
        Json{{"code", "postazione/config-illeggibile"}, {"message", reason}}.dump();
    for (const auto& [name, args] : DATA_CALLS)
        EXPECT_EQ(rejection(caller.call(name, parse(args))), want) << name;
    // Even an unknown crm name gets the configuration error: it is neither judged here nor
    // forwarded.
    EXPECT_EQ(rejection(caller.call("crm", parse(R"({"cmd":"crm_nope","args":{}})"))), want);
    EXPECT_FALSE(fs::exists(tmp / "bravon.db"));
    // The status resolves and reports the problem in errore as a bare code, without the longer
    // message.
    EXPECT_EQ(
        caller.call("postazioni_stato", Json::object()).value.dump(),
        R"({"modo":"postazione","principale":null,"raggiungibile":false,"ultimoContatto":null,"errore":"postazione/config-illeggibile","versionePrincipale":null,"bloccataFino":null,"orologio":null,"validoDal":null,"validoAl":null})");

    // A directory in the file's place: the read error is the reason.
    qvtest::TempDir other;
    // The path exists but cannot be read as a file, so the reason ends with the system's error
    // text instead of a parser message.
    fs::create_directory(other / "postazione.json");
    modo = commands::modo_all_avvio(other.path(), slot, crea);
    ASSERT_TRUE(std::holds_alternative<postazioni::ConfigIlleggibile>(modo));
    EXPECT_EQ(std::get<postazioni::ConfigIlleggibile>(modo).motivo,
              "configurazione della postazione illeggibile (" +
                  (other / "postazione.json").string() + "): Is a directory");
    EXPECT_EQ(made, 0);
}

TEST(StartMode, FromTheConfigurationFile) {
    qvtest::TempDir tmp;
    auto slot = std::make_shared<commands::AppSlot>();
    // Receives the configuration that start-up hands to the client factory, to compare it with the
    // saved one.
    std::optional<postazioni::config::ConfigPostazione> given;
    auto crea = [&](const fs::path& dir, postazioni::config::ConfigPostazione c,
                    std::shared_ptr<commands::AppSlot> s) {
        EXPECT_EQ(dir, tmp.path());
        EXPECT_EQ(s, slot);
        given = std::move(c);
        return std::make_shared<qvtest::RecordingClient>();
    };
    // With no configuration file in the folder the computer starts in local mode.
    EXPECT_TRUE(postazioni::locale(commands::modo_all_avvio(tmp.path(), slot, crea)));
    postazioni::config::ConfigPostazione c{
        "Cassa", {"Reception", {}, 8787, "AA", "BB"}, "t", "s", 3};
    ASSERT_TRUE(postazioni::config::salva(tmp.path(), c).has_value());
    auto modo = commands::modo_all_avvio(tmp.path(), slot, crea);
    EXPECT_TRUE(std::holds_alternative<postazioni::Postazione>(modo));
    // Saving and reading back must lose nothing: the factory gets a configuration equal to the one
    // written.
    EXPECT_EQ(given, c);
    // A file that reads now but did not at start-up.
    EXPECT_EQ(commands::perche_illeggibile(tmp / "postazione.json"),
              "configurazione della postazione illeggibile (" + (tmp / "postazione.json").string() +
                  "): illeggibile all'avvio");
}

TEST(Catalogue, RegisteredCommandsMatchTheirEntriesAndTheRestDoNotExist) {
    const commands::Table table = commands::ipc_table();
    EXPECT_EQ(table.size(), commands::CATALOGO.size());
    for (const auto& v : commands::CATALOGO) {
        const auto* e = table.find(v.nome);
        if (e == nullptr) continue;
        EXPECT_EQ(e->runs, v.runs) << v.nome;
        // Stops the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(e->arguments.size(), v.argomenti().size()) << v.nome;
        for (std::size_t i = 0; i < v.argomenti().size(); ++i) {
            // Compared by position, so the order of the arguments counts as well as their names
            // and kinds.
            EXPECT_EQ(e->arguments[i], v.argomenti()[i].nome) << v.nome;
            EXPECT_EQ(e->kinds[i], commands::kind_of(v.argomenti()[i].tipo)) << v.nome;
        }
    }
    // The opposite direction: a registered command without a catalogue entry would escape the loop
    // above.
    for (const auto& name : table.names()) EXPECT_NE(commands::voce(name), nullptr) << name;

    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    for (const auto& v : commands::CATALOGO) {
        if (table.find(v.nome)) continue;
        EXPECT_EQ(rejection(caller.call(std::string(v.nome), Json::object())),
                  "comando sconosciuto: " + std::string(v.nome));
    }
}

}  // namespace
