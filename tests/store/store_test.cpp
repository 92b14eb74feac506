#include "store/store.hpp"
#include "fixtures/limits.hpp"
#include "store/entry_figures.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <functional>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <optional>

namespace {

using nlohmann::json;
using store::Key;
using store::Store;
using store::StoreError;
using store::TxOp;
using store::sql::Connection;
namespace fs = std::filesystem;

// A database file in a fresh directory with the eight stores and the entries' figures created, as
// the opening does.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / fmt::format("qv-store-{}-{}", ::getpid(), info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "bravon.db").string();
        auto conn = Connection::open(path_);
        ASSERT_TRUE(conn);
        for (const auto& def : store::schema::stores()) {
            ASSERT_TRUE(conn->exec(def.create_table_sql()));
            for (const auto& s : def.create_index_sql()) ASSERT_TRUE(conn->exec(s));
        }
        ASSERT_TRUE(store::entry_figures::create(*conn));
        db_.emplace(std::move(*conn));
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }

    Store& db() { return *db_; }
    std::vector<std::string> keys(const char* table, const char* col = "key") {
        std::vector<std::string> out;
        auto st = db().conn().prepare(fmt::format("SELECT {} FROM \"{}\" ORDER BY 1", col, table));
        while (*st->step()) out.push_back(std::get<std::string>(st->get_value(0)));
        return out;
    }
    std::string raw_doc(const char* table, const Key& key, const char* col = "key") {
        return std::get<std::string>(**db().conn().scalar(
            fmt::format("SELECT doc FROM \"{}\" WHERE {} = ?1", table, col), {key.to_sql()}));
    }

    fs::path dir_;
    std::string path_;
    std::optional<Store> db_;
};

TEST_F(StoreTest, KeysMeetTheTextKeyColumn) {
    for (json doc : {json{{"key", 9}, {"vaultId", "v"}}, json{{"key", 10}, {"vaultId", "v"}},
                     json{{"key", "a"}, {"vaultId", "w"}}})
        ASSERT_TRUE(db().put("entries", doc));
    auto all = db().get_all("entries");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]["key"], 10);
    EXPECT_EQ((*all)[1]["key"], 9);
    EXPECT_EQ((*all)[2]["key"], "a");

    ASSERT_TRUE(db().put("entries", {{"key", "7"}, {"vaultId", "v"}, {"n", 1}}));
    auto got = db().get("entries", Key(7));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)["n"], 1);
    EXPECT_EQ(*db().get("entries", Key("missing")), std::nullopt);

    // An integer key is stored as text and read back from the key column as text.
    auto ks = db().get_all_keys_from_index("entries", "byVault", std::vector<Key>{Key("v")});
    ASSERT_TRUE(ks);
    EXPECT_EQ(*ks, (std::vector<Key>{Key("10"), Key("7"), Key("9")}));
    // A query value compares as text with the index column: 42 matches a stored "42".
    ASSERT_TRUE(db().put("entries", {{"key", "n"}, {"vaultId", 42}}));
    auto by_number = db().get_all_keys_from_index("entries", "byVault", std::vector<Key>{Key(42)});
    EXPECT_EQ(*by_number, std::vector<Key>{Key("n")});

    // The stored text is the compact, sorted form.
    EXPECT_EQ(raw_doc("entries", Key("7")), R"({"key":"7","n":1,"vaultId":"v"})");

    ASSERT_TRUE(db().delete_("entries", Key(7)));
    EXPECT_EQ(*db().get("entries", Key("7")), std::nullopt);
    EXPECT_TRUE(db().delete_("entries", Key("never-there")));
}

TEST_F(StoreTest, AddInsertsOnlyAndAnswersTheKeyAsRead) {
    auto k = db().add("athletes", {{"vaultId", 5}, {"displayName", "A"}});
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, Key(5));  // as read from the document, not as stored
    EXPECT_EQ(keys("athletes"), std::vector<std::string>{"5"});

    auto dup = db().add("athletes", {{"vaultId", "5"}, {"displayName", "B"}});
    ASSERT_FALSE(dup);
    EXPECT_STREQ(dup.error().code(), "db/constraint");
    EXPECT_EQ(dup.error().message(), "chiave gia' presente: add non sovrascrive");
    EXPECT_EQ((**db().get("athletes", Key(5)))["displayName"], "A");

    ASSERT_TRUE(db().put("athletes", {{"vaultId", "5"}, {"displayName", "B"}}));
    EXPECT_EQ((**db().get("athletes", Key(5)))["displayName"], "B");

    for (json doc : {json{{"displayName", "x"}}, json{{"vaultId", nullptr}}, json{{"vaultId", 1.5}},
                     json::array({1})}) {
        auto r = db().add("athletes", doc);
        ASSERT_FALSE(r) << doc.dump();
        EXPECT_EQ(r.error().message(), "documento senza la proprieta' chiave \u00abvaultId\u00bb");
        EXPECT_FALSE(db().put("athletes", doc));
    }
}

TEST_F(StoreTest, ImportsGetFreshIdsNeverReused) {
    auto first = db().add("imports", {{"vaultId", "v"}, {"id", 99}, {"file", "a"}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->is_int());
    EXPECT_NE(first->as_int(), 99);
    auto doc = db().get("imports", *first);
    EXPECT_EQ((**doc)["id"], first->as_int());
    EXPECT_TRUE((**doc)["id"].is_number_integer());

    auto second = db().add("imports", {{"vaultId", "v"}});
    ASSERT_TRUE(second);
    EXPECT_GT(second->as_int(), first->as_int());
    ASSERT_TRUE(db().delete_("imports", *second));
    auto third = db().add("imports", {{"vaultId", "v"}});
    ASSERT_TRUE(third);
    EXPECT_GT(third->as_int(), second->as_int());
    EXPECT_FALSE(db().conn().in_transaction());

    // A document that is not an object is stored unchanged under its new id.
    auto odd = db().add("imports", json::array({1, 2}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(**db().get("imports", *odd), json::array({1, 2}));

    // Integer keys come back from the integer id; a text key reads as a number.
    auto ks = db().get_all_keys_from_index("imports", "byVault", std::vector<Key>{Key("v")});
    EXPECT_EQ(*ks, (std::vector<Key>{*first, *third}));
    EXPECT_TRUE(*db().get("imports", Key(std::to_string(first->as_int()))));
    EXPECT_EQ(*db().get("imports", Key("abc")), std::nullopt);

    auto no_id = db().put("imports", {{"vaultId", "v"}});
    ASSERT_FALSE(no_id);
    EXPECT_STREQ(no_id.error().code(), "db/missing-key");
    EXPECT_EQ(no_id.error().message(), "documento senza la proprieta' chiave \u00abid\u00bb");
    auto mismatch = db().put("imports", {{"id", "abc"}});
    ASSERT_FALSE(mismatch);
    EXPECT_STREQ(mismatch.error().code(), "db/io");
    EXPECT_EQ(mismatch.error().message(), "errore di accesso al file: datatype mismatch");
}

// Past the last id (2^63 - 1, the rows' or the counter's) `add` answers a sentence of its own
// before it inserts: SQLite's own answer was "database or disk is full", and it rolled back the
// whole transaction the add had joined. Up to the last one every id is given.
TEST_F(StoreTest, ImportsIdsEndWithASentenceOfTheirOwn) {
    ASSERT_TRUE(db().put("imports", {{"id", INT64_MAX - 1}}));
    auto last = db().add("imports", {{"vaultId", "v"}});
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(*last, Key(INT64_MAX));

    ASSERT_TRUE(db().conn().exec("BEGIN"));
    ASSERT_TRUE(db().put("meta", {{"key", "before"}}));
    auto none = db().add("imports", {{"vaultId", "v"}});
    ASSERT_FALSE(none);
    EXPECT_STREQ(none.error().code(), "db/ids-exhausted");
    EXPECT_EQ(none.error().message(),
              "nessun nuovo identificativo in \u00abimports\u00bb: l'ultimo possibile "
              "(9223372036854775807) e' gia' stato assegnato");
    EXPECT_TRUE(db().conn().in_transaction());
    EXPECT_TRUE(*db().get("meta", Key("before")));  // the outer work stays for its owner
    ASSERT_TRUE(db().conn().exec("COMMIT"));

    // The counter keeps the end when its row goes.
    ASSERT_TRUE(db().delete_("imports", Key(INT64_MAX)));
    auto after = db().add("imports", {{"vaultId", "v"}});
    ASSERT_FALSE(after);
    EXPECT_STREQ(after.error().code(), "db/ids-exhausted");
    EXPECT_FALSE(db().conn().in_transaction());
}

TEST_F(StoreTest, IndexQueries) {
    for (json doc : {json{{"key", "3"}, {"vaultId", "a"}, {"sessionId", "b"}},
                     json{{"key", "1"}, {"vaultId", "a"}, {"sessionId", "b"}},
                     json{{"key", "2"}, {"vaultId", "a"}, {"sessionId", "c"}},
                     json{{"key", "4"}, {"vaultId", "a"}}})
        ASSERT_TRUE(db().put("setLogs", doc));
    std::vector<Key> ab{Key("a"), Key("b")};
    auto docs = db().get_all_from_index("setLogs", "byVaultSession", ab);
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0]["key"], "1");
    EXPECT_EQ((*docs)[1]["key"], "3");

    auto one = db().get_all_from_index("setLogs", "byVaultSession", std::vector<Key>{Key("a")});
    ASSERT_FALSE(one);
    EXPECT_STREQ(one.error().code(), "db/io");
    EXPECT_EQ(one.error().message(),
              "errore di accesso al file: Wrong number of parameters passed to query. Got 1, "
              "needed 2");
    auto three = db().get_all_keys_from_index("setLogs", "byVaultSession",
                                              std::vector<Key>{Key("a"), Key("b"), Key("c")});
    EXPECT_EQ(three.error().text, "Wrong number of parameters passed to query. Got 3, needed 2");

    auto unknown = db().get_all_from_index("entries", "byVaultStarted", ab);
    ASSERT_FALSE(unknown);
    EXPECT_STREQ(unknown.error().code(), "db/unknown-index");
    EXPECT_EQ(unknown.error().message(), "indice sconosciuto: byVaultStarted");
    auto no_store = db().get_all_keys_from_index("entry", "byVault", ab);
    EXPECT_STREQ(no_store.error().code(), "db/unknown-store");
    EXPECT_EQ(no_store.error().message(), "store sconosciuto: entry");
}

// A read in pieces gathered whole: its items, the pieces' sizes (in stored bytes) and how many.
struct Gathered {
    std::vector<json> docs;
    std::vector<Key> keys;
    std::vector<std::size_t> sizes;
    std::size_t pieces = 0;
};

// Every piece of a read, each asked after the key the one before answered, up to the last.
Gathered gather(const Store& s, store::PieceRead read) {
    Gathered g;
    std::optional<Key> after;
    for (;;) {
        read.after = after ? &*after : nullptr;
        std::size_t bytes = 0, before_last = 0, items = 0;
        auto next = s.piece(read, [&](const Key& k, std::string_view doc) {
            g.keys.push_back(k);
            if (!read.keys) g.docs.push_back(json::parse(doc));
            before_last = bytes;
            bytes += read.keys ? (k.is_text() ? k.as_text().size() : 8) : doc.size();
            ++items;
        });
        EXPECT_TRUE(next) << next.error().message();
        if (!next) return g;
        ++g.pieces;
        // A piece ends at the item that reaches its bytes, and only there while items follow.
        EXPECT_LT(before_last, read.bytes) << bytes << " in " << items << " items";
        if (*next) {
            EXPECT_GE(bytes, read.bytes) << bytes << " in " << items << " items";
        }
        g.sizes.push_back(bytes);
        if (!*next) return g;
        EXPECT_EQ(**next, g.keys.back());
        after = std::move(*next);
    }
}

std::vector<Key> keys_of(const std::vector<json>& docs, const char* path) {
    std::vector<Key> out;
    for (const auto& d : docs) out.push_back(*Store::key_of(path, d));
    return out;
}

// Whatever the size of a piece, the pieces of a read hold exactly the whole read's items, in its
// order, each once: the whole store, an index's query, its keys, the integer keys of `imports`.
TEST_F(StoreTest, PiecesGatherTheWholeReadInItsOrder) {
    for (int i = 0; i < 12; ++i) {
        const std::string vault = i % 3 == 0 ? "b" : "a";
        ASSERT_TRUE(db().put("entries", {{"key", fmt::format("{}::w::{}", vault, 11 - i)},
                                         {"vaultId", vault},
                                         {"text", std::string(100 + 37 * i, 'x')}}));
        ASSERT_TRUE(db().put(
            "setLogs",
            {{"key", std::to_string(i)}, {"vaultId", "a"}, {"sessionId", i % 2 ? "s1" : "s2"}}));
        ASSERT_TRUE(db().add("imports", {{"vaultId", vault}, {"n", i}}));
    }
    ASSERT_TRUE(db().delete_("imports", Key(5)));
    const std::vector<Key> a{Key("a")};
    const std::vector<Key> s1{Key("a"), Key("s1")};
    for (const std::size_t bytes :
         {std::size_t{1}, std::size_t{150}, std::size_t{500}, std::size_t{1} << 20}) {
        SCOPED_TRACE(bytes);
        auto entries = gather(db(), {.store = "entries", .bytes = bytes});
        EXPECT_EQ(entries.docs, *db().get_all("entries"));
        auto of_a =
            gather(db(), {.store = "entries", .index = "byVault", .query = a, .bytes = bytes});
        EXPECT_EQ(of_a.docs, *db().get_all_from_index("entries", "byVault", a));
        EXPECT_EQ(of_a.keys, *db().get_all_keys_from_index("entries", "byVault", a));
        auto keys = gather(
            db(),
            {.store = "entries", .index = "byVault", .query = a, .keys = true, .bytes = bytes});
        EXPECT_EQ(keys.keys, *db().get_all_keys_from_index("entries", "byVault", a));
        EXPECT_TRUE(keys.docs.empty());
        auto logs = gather(
            db(), {.store = "setLogs", .index = "byVaultSession", .query = s1, .bytes = bytes});
        EXPECT_EQ(logs.docs, *db().get_all_from_index("setLogs", "byVaultSession", s1));
        auto imports = gather(db(), {.store = "imports", .bytes = bytes});
        EXPECT_EQ(imports.docs, *db().get_all("imports"));
        EXPECT_EQ(imports.keys, keys_of(imports.docs, "id"));
        EXPECT_TRUE(imports.keys.front().is_int());
        // One item a piece when none fits beside another; one piece when all fit.
        if (bytes == 1) {
            EXPECT_EQ(entries.pieces, 12u);
        }
        if (bytes == std::size_t{1} << 20) {
            EXPECT_EQ(entries.pieces, 1u);
        }
    }
    // After a key that names no item, and after an integer for the text keys: what follows it.
    const Key after("a::w::2");
    std::vector<std::string> seen;
    ASSERT_TRUE(db().piece({.store = "entries", .after = &after, .keys = true},
                           [&](const Key& k, std::string_view) { seen.push_back(k.as_text()); }));
    EXPECT_EQ(seen.front(), "a::w::3");
    const Key three(3);
    auto n = db().piece({.store = "imports", .index = "byVault", .query = a, .after = &three},
                        [&](const Key& k, std::string_view) { EXPECT_GT(k.as_int(), 3); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, std::nullopt);
    // An empty store, an empty query: one empty piece.
    auto none = gather(db(), {.store = "analyses"});
    EXPECT_EQ(none.pieces, 1u);
    EXPECT_TRUE(none.keys.empty());
}

// A read in pieces refuses what the whole read refuses, before it hands out anything but the items
// before a damaged one; a document larger than a piece comes alone.
TEST_F(StoreTest, PiecesRefuseAsTheWholeReadDoes) {
    const auto piece = [&](store::PieceRead read) {
        return db().piece(read, [](const Key&, std::string_view) {});
    };
    EXPECT_EQ(piece({.store = "entry"}).error().message(), "store sconosciuto: entry");
    EXPECT_EQ(piece({.store = "entries", .index = "byVaultStarted"}).error().message(),
              "indice sconosciuto: byVaultStarted");
    const std::vector<Key> one{Key("a")};
    EXPECT_EQ(piece({.store = "entries", .query = one}).error().text,
              "Wrong number of parameters passed to query. Got 1, needed 0");
    EXPECT_EQ(piece({.store = "setLogs", .index = "byVaultSession", .query = one}).error().text,
              "Wrong number of parameters passed to query. Got 1, needed 2");

    ASSERT_TRUE(
        db().put("entries", {{"key", "1"}, {"vaultId", "v"}, {"big", std::string(4096, 'b')}}));
    ASSERT_TRUE(db().put("entries", {{"key", "2"}, {"vaultId", "v"}}));
    std::vector<std::string> seen;
    auto big =
        db().piece({.store = "entries", .bytes = 100}, [&](const Key& k, std::string_view doc) {
            seen.push_back(k.as_text());
            EXPECT_GT(doc.size(), 4096u);
        });
    ASSERT_TRUE(big);
    EXPECT_EQ(seen, std::vector<std::string>{"1"});
    const Key after = **big;
    auto rest = db().piece({.store = "entries", .after = &after, .bytes = 100},
                           [&](const Key& k, std::string_view) { seen.push_back(k.as_text()); });
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

    ASSERT_TRUE(db().conn().run(
        R"(INSERT INTO "entries" (key, vault_id, doc) VALUES ('3', 'v', '{"key":'))"));
    auto damaged = piece({.store = "entries"});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), StoreError::corrupt("invalid JSON document"));
    // Its keys alone read: no document is.
    seen.clear();
    ASSERT_TRUE(db().piece({.store = "entries", .keys = true},
                           [&](const Key& k, std::string_view) { seen.push_back(k.as_text()); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(StoreTest, UnknownStoreBeforeAnythingElse) {
    json doc = {{"key", "a"}};
    std::vector<TxOp> none;
    std::vector<StoreError> errors = {
        db().get("Entries", Key("a")).error(), db().get_all("").error(),
        db().put("entry", doc).error(),        db().add("entry", json::array()).error(),
        db().delete_("entry", Key(1)).error(), db().apply_batch("entry", none).error(),
    };
    for (const auto& e : errors) EXPECT_STREQ(e.code(), "db/unknown-store");
}

// A row prepared without the connection (before the store is taken) writes what the direct call
// writes: the same columns, text and figures. A preparation that failed fails as the direct call
// would, in a batch when its put comes, and the batch writes nothing.
TEST_F(StoreTest, PreparedRowsWriteWhatTheDirectCallsWrite) {
    const json doc = json::parse(
        R"({"key":"v::cardio::a","vaultId":"v","entry":{"id":"a","payload":{"samples":[{"t":1,"hr":100}],"gpsPoints":[1]}}})");
    auto rows = [&] {
        std::vector<std::string> out;
        for (const char* q :
             {"SELECT key, vault_id, doc FROM entries ORDER BY key",
              "SELECT key, CAST(version AS TEXT), entry || samples FROM entry_figures"}) {
            auto st = db().conn().prepare(q);
            while (*st->step())
                out.push_back(*st->get_text(0) + "|" + *st->get_text(1) + "|" + *st->get_text(2));
        }
        return out;
    };
    ASSERT_TRUE(db().put("entries", doc));
    const auto direct = rows();
    ASSERT_EQ(direct.size(), 2u);
    using store::Store;
    for (auto write : std::vector<std::function<bool()>>{
             [&] { return bool(db().put(*Store::prepare_put("entries", doc))); },
             [&] { return bool(db().add(*Store::prepare_add("entries", doc), doc)); },
             [&] {
                 std::vector<TxOp> ops{TxOp::put(doc)};
                 std::vector<store::Result<store::PreparedRow>> puts;
                 puts.push_back(Store::prepare_put("entries", doc));
                 return bool(db().apply_batch("entries", ops, puts));
             }}) {
        ASSERT_TRUE(db().delete_("entries", Key("v::cardio::a")));
        ASSERT_TRUE(write());
        EXPECT_EQ(rows(), direct);
    }
    // An id the database gives is written into the stored document.
    auto imp = Store::prepare_add("imports", {{"name", "x"}});
    ASSERT_TRUE(imp);
    auto id = db().add(*imp, {{"name", "x"}});
    ASSERT_TRUE(id);
    EXPECT_EQ(db().get("imports", *id)->value()["id"], id->as_int());

    EXPECT_STREQ(Store::prepare_put("entry", doc).error().code(), "db/unknown-store");
    EXPECT_STREQ(Store::prepare_add("entries", {{"nokey", 1}}).error().code(), "db/missing-key");
    std::vector<TxOp> ops{TxOp::put({{"key", "new"}}), TxOp::put({{"nokey", 1}}),
                          TxOp::del("v::cardio::a")};
    std::vector<store::Result<store::PreparedRow>> puts;
    puts.push_back(Store::prepare_put("entries", {{"key", "new"}}));
    puts.push_back(Store::prepare_put("entries", {{"nokey", 1}}));
    auto r = db().apply_batch("entries", ops, puts);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "db/missing-key");
    EXPECT_EQ(rows(), direct);
}

TEST_F(StoreTest, BatchIsAllOrNothing) {
    ASSERT_TRUE(db().put("entries", {{"key", "keep"}, {"v", 1}}));
    std::vector<TxOp> ops{TxOp::put({{"key", "new"}}), TxOp::put({{"nokey", 1}}),
                          TxOp::del("keep")};
    auto r = db().apply_batch("entries", ops);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "db/missing-key");
    EXPECT_EQ(keys("entries"), std::vector<std::string>{"keep"});
    EXPECT_FALSE(db().conn().in_transaction());

    std::vector<TxOp> good{TxOp::put({{"key", "new"}, {"vaultId", "v"}}), TxOp::del("keep"),
                           TxOp::put({{"key", "new"}, {"vaultId", "w"}})};
    ASSERT_TRUE(db().apply_batch("entries", good));
    EXPECT_EQ(keys("entries"), std::vector<std::string>{"new"});
    EXPECT_EQ(keys("entries", "vault_id"), std::vector<std::string>{"w"});
    EXPECT_TRUE(db().apply_batch("entries", std::vector<TxOp>{}));

    // A stored text that is not JSON: reads fail whole with the reader's message.
    ASSERT_TRUE(db().conn().run(R"(INSERT INTO "entries" (key, doc) VALUES ('bad', '{"a":'))"));
    auto all = db().get_all("entries");
    ASSERT_FALSE(all);
    EXPECT_STREQ(all.error().code(), "db/corrupt");
    EXPECT_NE(all.error().message().find("database illeggibile o corrotto: [json.exception"),
              std::string::npos);
    EXPECT_STREQ(db().get("entries", Key("bad")).error().code(), "db/corrupt");
}

TEST_F(StoreTest, SQLiteFailuresByKind) {
    // Another connection holds the write lock: the write waits for the busy time-out.
    ASSERT_TRUE(db().conn().exec("PRAGMA busy_timeout=5000"));
    auto other = Connection::open(path_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto start = std::chrono::steady_clock::now();
    auto locked = db().put("meta", {{"key", "theme"}});
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(locked);
    EXPECT_STREQ(locked.error().code(), "db/locked");
    EXPECT_EQ(locked.error().message(), "database occupato da un altro processo");
    EXPECT_GE(waited, std::chrono::seconds(4));
    ASSERT_TRUE(other->exec("ROLLBACK"));
    EXPECT_TRUE(db().put("meta", {{"key", "theme"}}));

    // A full database file.
    ASSERT_TRUE(db().conn().exec("PRAGMA max_page_count = 20"));
    std::optional<StoreError> full;
    for (int i = 0; i < 100 && !full; ++i) {
        auto r =
            db().put("sections", {{"key", std::to_string(i)}, {"blob", std::string(4000, 'x')}});
        if (!r) full = r.error();
    }
    ASSERT_TRUE(full);
    EXPECT_STREQ(full->code(), "db/io");
    EXPECT_EQ(full->message(), "errore di accesso al file: database or disk is full");
    // The batch's own transaction rolled back on the same failure.
    std::vector<TxOp> big{TxOp::put({{"key", "x1"}}),
                          TxOp::put({{"key", "x2"}, {"blob", std::string(200000, 'y')}})};
    EXPECT_STREQ(db().apply_batch("sections", big).error().code(), "db/io");
    EXPECT_EQ(*db().get("sections", Key("x1")), std::nullopt);
    EXPECT_FALSE(db().conn().in_transaction());
}

// An athlete's entries through a view: in key order, of one kind when asked, other athletes' left
// out (also one whose id begins with this one's), a damaged record failing the read.
TEST_F(StoreTest, AnAthletesEntriesThroughAView) {
    auto entry = [](std::string vault, std::string kind, std::string id) {
        json e = json::parse(R"({"payload":{"samples":[{"t":1,"alt":2}],"gpsPoints":[1]}})");
        e["kind"] = kind;
        e["id"] = id;
        return json{{"key", vault + "::" + kind + "::" + id}, {"vaultId", vault}, {"entry", e}};
    };
    for (const json& doc :
         {entry("v", "strength", "s1"), entry("v", "cardio", "c2"), entry("v", "cardio", "c1"),
          entry("v:", "cardio", "c3"), entry("w", "cardio", "c4"), entry("v", "strength::x", "s2")})
        ASSERT_TRUE(db().put("entries", doc));
    auto read = [&](std::string_view vault, std::string_view kind, store::entry_view::View view) {
        std::vector<std::string> out;
        auto n =
            db().for_each_entry(vault, kind, view, [&](std::string_view e, std::string_view c) {
                out.push_back(std::string(e) + " " + std::string(c));
            });
        EXPECT_TRUE(n) << n.error().message();
        EXPECT_EQ(n.value_or(0), out.size());
        return out;
    };
    using store::entry_view::View;
    const std::string lean = R"("payload":{}} {"t":[1],"hr":[null],"dM":[null]})";
    EXPECT_EQ(read("v", "", View::lean),
              (std::vector<std::string>{R"({"id":"c1","kind":"cardio",)" + lean,
                                        R"({"id":"c2","kind":"cardio",)" + lean,
                                        R"({"id":"s1","kind":"strength",)" + lean,
                                        R"({"id":"s2","kind":"strength::x",)" + lean}));
    EXPECT_EQ(read("v", "cardio", View::heads),
              (std::vector<std::string>{R"({"id":"c1","kind":"cardio"} null)",
                                        R"({"id":"c2","kind":"cardio"} null)"}));
    EXPECT_EQ(read("v", "strength", View::heads).size(), 2u);
    EXPECT_TRUE(read("nobody", "", View::lean).empty());

    ASSERT_TRUE(db().conn().run(
        R"(INSERT INTO "entries" (key, vault_id, doc) VALUES ('v::cardio::c0', 'v', '{"entry":'))"));
    auto damaged = db().for_each_entry("v", "cardio", View::heads, [](auto, auto) {});
    ASSERT_FALSE(damaged);
    EXPECT_STREQ(damaged.error().code(), "db/corrupt");
    // Another kind does not read the damaged record.
    EXPECT_EQ(read("v", "strength", View::heads).size(), 2u);
}

// An entry's figures are kept beside it by every write of the store, read from there by the
// figures view, and never stale whoever writes the entries: a write by other means (a statement of
// another program, a restore) drops them, and the read works them out from the record again.
TEST_F(StoreTest, EntriesKeepTheirFiguresBesideThemNeverStale) {
    using store::entry_view::View;
    auto entry = [](std::string id, int hr) {
        return json::parse(
            fmt::format(R"({{"key":"v::cardio::{0}","vaultId":"v","entry":{{"id":"{0}",)"
                        R"("payload":{{"samples":[{{"t":1,"hr":{1}}}],"gpsPoints":[1]}}}}}})",
                        id, hr));
    };
    auto figures = [](const json& doc) {
        std::string e, c;
        EXPECT_TRUE(store::entry_view::append(doc.dump(), View::figures, e, c));
        return e + " " + c;
    };
    auto read = [&] {
        std::vector<std::string> out;
        auto n = db().for_each_entry("v", "", View::figures, [&](auto e, auto c) {
            out.push_back(std::string(e) + " " + std::string(c));
        });
        EXPECT_TRUE(n) << n.error().message();
        return out;
    };
    auto kept = [&] {
        std::vector<std::string> out;
        auto st = db().conn().prepare(
            "SELECT key, entry, samples FROM entry_figures WHERE version = 1 ORDER BY key");
        while (*st->step())
            out.push_back(*st->get_text(0) + " " + *st->get_text(1) + " " + *st->get_text(2));
        return out;
    };
    // Written by a put, an add and a batch: kept as the view sees the records.
    ASSERT_TRUE(db().put("entries", entry("a", 100)));
    ASSERT_TRUE(db().add("entries", entry("b", 110)));
    ASSERT_TRUE(db().apply_batch(
        "entries", std::vector<TxOp>{TxOp::put(entry("c", 120)), TxOp::put(entry("a", 130))}));
    EXPECT_EQ(kept(), (std::vector<std::string>{"v::cardio::a " + figures(entry("a", 130)),
                                                "v::cardio::b " + figures(entry("b", 110)),
                                                "v::cardio::c " + figures(entry("c", 120))}));
    const std::vector<std::string> seen{figures(entry("a", 130)), figures(entry("b", 110)),
                                        figures(entry("c", 120))};
    EXPECT_EQ(read(), seen);
    // The read takes them from beside the record.
    ASSERT_TRUE(
        db().conn().run("UPDATE entry_figures SET samples = '1' WHERE key = 'v::cardio::c'"));
    EXPECT_EQ(read().back(), R"({"id":"c","payload":{}} 1)");
    // Figures of another form (another version's) count as none.
    ASSERT_TRUE(db().conn().run("UPDATE entry_figures SET version = 0 WHERE key = 'v::cardio::c'"));
    EXPECT_EQ(read(), seen);
    // Writes by other means drop them: a change, a replacement, a deletion, an insertion.
    ASSERT_TRUE(db().conn().run("UPDATE entries SET doc = ?1 WHERE key = 'v::cardio::c'",
                                {store::sql::Value(entry("c", 140).dump())}));
    ASSERT_TRUE(db().conn().run(
        "INSERT OR REPLACE INTO entries (key, vault_id, doc) VALUES ('v::cardio::a', 'v', ?1)",
        {store::sql::Value(entry("a", 150).dump())}));
    ASSERT_TRUE(db().conn().run("DELETE FROM entries WHERE key = 'v::cardio::b'"));
    ASSERT_TRUE(
        db().conn().run("INSERT INTO entries (key, vault_id, doc) VALUES ('v::cardio::d', 'v', ?1)",
                        {store::sql::Value(entry("d", 160).dump())}));
    EXPECT_EQ(kept(), std::vector<std::string>{});
    const std::vector<std::string> now{figures(entry("a", 150)), figures(entry("c", 140)),
                                       figures(entry("d", 160))};
    EXPECT_EQ(read(), now);
    // The opening keeps the missing ones again; a damaged record keeps none, and fails the read.
    ASSERT_TRUE(db().conn().run(
        R"(INSERT INTO entries (key, vault_id, doc) VALUES ('v::cardio::e', 'v', '{"entry":'))"));
    EXPECT_EQ(store::entry_figures::fill(db().conn()).value_or(99), 3u);
    EXPECT_EQ(kept().size(), 3u);
    EXPECT_EQ(store::entry_figures::fill(db().conn()).value_or(99), 0u);
    EXPECT_STREQ(db().for_each_entry("v", "", View::figures, [](auto, auto) {}).error().code(),
                 "db/corrupt");
    ASSERT_TRUE(db().delete_("entries", Key("v::cardio::e")));
    ASSERT_TRUE(db().delete_("entries", Key("v::cardio::d")));
    EXPECT_EQ(kept().size(), 2u);
    EXPECT_EQ(read(), (std::vector<std::string>{now[0], now[1]}));
}

// Prepared statements are kept between calls: none may stay in the middle of a run (holding a
// read snapshot or lock) after an operation ends, whether it succeeded or not.
TEST_F(StoreTest, NoStatementLeftRunning) {
    auto running = [&] {
        int n = 0;
        for (sqlite3_stmt* st = sqlite3_next_stmt(db().conn().handle(), nullptr); st;
             st = sqlite3_next_stmt(db().conn().handle(), st))
            n += sqlite3_stmt_busy(st);
        return n;
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db().put("entries", {{"key", std::to_string(i)}, {"vaultId", "v"}}));
    EXPECT_TRUE(*db().get("entries", Key("1")));
    EXPECT_EQ(running(), 0);
    ASSERT_TRUE(
        db().conn().run(R"(INSERT INTO "entries" (key, vault_id, doc) VALUES ('3', 'v', '{'))"));
    EXPECT_FALSE(db().get_all("entries"));  // stops at the damaged row
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(db().get_all_from_index("entries", "byVault", std::vector<Key>{Key("v")}));
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(db().for_each_entry("v", "", store::entry_view::View::lean, [](auto, auto) {}));
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(db().piece({.store = "entries"}, [](auto&, auto) {}));
    EXPECT_EQ(running(), 0);
    const std::vector<Key> v{Key("v")};
    EXPECT_TRUE(db().piece({.store = "entries", .index = "byVault", .query = v, .bytes = 1},
                           [](auto&, auto) {}));
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(db().add("entries", {{"key", "1"}}));
    EXPECT_EQ(running(), 0);

    // No lock is left behind: another connection writes and commits at once.
    auto other = Connection::open(path_);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; DELETE FROM entries; COMMIT;"));
    EXPECT_EQ(*db().get("entries", Key("1")), std::nullopt);
}

// Statements the connection runs, as SQLite traces them.
int trace(unsigned, void* ctx, void* p, void*) {
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
        out->push_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

bool transaction_control(const std::string& s) {
    return s.starts_with("BEGIN") || s.starts_with("COMMIT") || s.starts_with("ROLLBACK") ||
           s.starts_with("END") || s.starts_with("SAVEPOINT") || s.starts_with("RELEASE");
}

TEST_F(StoreTest, TransazioneJoinsAnOpenTransaction) {
    std::vector<std::string> traced;
    sqlite3_trace_v2(db().conn().handle(), SQLITE_TRACE_STMT, trace, &traced);

    // Alone: its own BEGIN and COMMIT.
    ASSERT_TRUE(db().add("imports", {{"vaultId", "v"}}));
    std::vector<std::string> control;
    for (const auto& s : traced)
        if (transaction_control(s)) control.push_back(s);
    EXPECT_EQ(control, (std::vector<std::string>{"BEGIN DEFERRED", "COMMIT"}));

    // Inside a transaction someone else opened: none of its own, and a failure leaves the
    // outer transaction open for its owner.
    ASSERT_TRUE(db().conn().exec("BEGIN"));
    traced.clear();
    int runs = 0;
    using R = std::expected<int, StoreError>;
    auto step = store::transazione(db().conn(), [&](const Connection&) -> R {
        ++runs;
        if (auto k = db().add("imports", {{"vaultId", "w"}}); !k) return std::unexpected(k.error());
        std::vector<TxOp> ops{TxOp::put({{"key", "a"}}), TxOp::put({{"nokey", 1}})};
        if (auto b = db().apply_batch("entries", ops); !b) return std::unexpected(b.error());
        return 1;
    });
    ASSERT_FALSE(step);
    EXPECT_STREQ(step.error().code(), "db/missing-key");
    EXPECT_EQ(runs, 1);
    for (const auto& s : traced) EXPECT_FALSE(transaction_control(s)) << s;
    EXPECT_FALSE(traced.empty());
    EXPECT_TRUE(db().conn().in_transaction());
    EXPECT_TRUE(*db().get("entries", Key("a")));  // the part already applied stays in it
    ASSERT_TRUE(db().conn().exec("ROLLBACK"));
    EXPECT_EQ(*db().get("entries", Key("a")), std::nullopt);
    sqlite3_trace_v2(db().conn().handle(), 0, nullptr, nullptr);
}

// Any error type built from a StoreError can be the step's error.
struct OtherError {
    std::string code;
    OtherError(const StoreError& e) : code(e.code()) {}  // NOLINT(google-explicit-constructor)
    explicit OtherError(std::string c) : code(std::move(c)) {}
};

TEST_F(StoreTest, TransazioneWithAnotherErrorType) {
    auto ok =
        store::transazione(db().conn(), [&](const Connection&) -> std::expected<void, OtherError> {
            if (auto r = db().put("meta", {{"key", "a"}}); !r) return std::unexpected(r.error());
            return {};
        });
    EXPECT_TRUE(ok);
    auto failed =
        store::transazione(db().conn(), [&](const Connection&) -> std::expected<void, OtherError> {
            (void)db().put("meta", {{"key", "b"}});
            return std::unexpected(OtherError("x/own"));
        });
    EXPECT_EQ(failed.error().code, "x/own");
    EXPECT_EQ(keys("meta"), std::vector<std::string>{"a"});

    // A write refused inside the step (another connection holds the write lock and this one has
    // no busy wait) comes back as the caller's error type, and the transaction is rolled back.
    auto other = Connection::open(path_);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    auto busy =
        store::transazione(db().conn(), [&](const Connection&) -> std::expected<void, OtherError> {
            if (auto r = db().put("meta", {{"key", "c"}}); !r) return std::unexpected(r.error());
            return {};
        });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "db/locked");
    EXPECT_FALSE(db().conn().in_transaction());
    ASSERT_TRUE(other->exec("ROLLBACK"));
}

// `depth` arrays, or objects under the member "a", around 1.
std::string nested_text(std::size_t depth, bool objects) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

TEST_F(StoreTest, StoredDocumentsPastTheBoundReadAsADamagedStore) {
    // Written by other means than the store, which its callers keep within the bound.
    auto insert = [&](const char* key, const std::string& doc) {
        auto st = db().conn().prepare("INSERT INTO meta (key, doc) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string(key)));
        ASSERT_TRUE(st->bind(2, doc));
        ASSERT_TRUE(st->step());
    };
    insert("deep", R"({"key":"deep","v":)" + nested_text(qvtest::DEEP_LEVELS, false) + "}");
    auto one = db().get("meta", Key("deep"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), StoreError::corrupt("nesting deeper than 512 levels"));
    auto all = db().get_all("meta");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().code(), std::string("db/corrupt"));
    const auto piece = [&] { return db().piece({.store = "meta"}, [](auto&, auto) {}); };
    EXPECT_EQ(piece().error().code(), std::string("db/corrupt"));
    // A document of 512 levels reads back.
    ASSERT_TRUE(db().delete_("meta", Key("deep")));
    insert("ok", R"({"key":"ok","v":)" + nested_text(511, true) + "}");
    auto ok = db().get("meta", Key("ok"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(ok->has_value());
    EXPECT_TRUE(piece());
}

// Whether the athletes are none is answered from the rows' presence: a document is never read, so
// a damaged one (or a huge one) costs nothing.
TEST_F(StoreTest, IsEmptyReadsNoDocument) {
    EXPECT_TRUE(*db().is_empty("athletes"));
    ASSERT_TRUE(db().put("meta", {{"key", "theme"}}));
    EXPECT_TRUE(*db().is_empty("athletes"));
    const auto* def = store::schema::store_def("athletes");
    ASSERT_TRUE(def);
    ASSERT_TRUE(db().conn().run(fmt::format(
        R"(INSERT INTO "athletes" ("{}", doc) VALUES ('v1', '{{'))", def->key_column())));
    EXPECT_FALSE(db().get_all("athletes"));  // the document is damaged
    auto empty = db().is_empty("athletes");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_FALSE(*empty);
    ASSERT_TRUE(db().delete_("athletes", Key("v1")));
    EXPECT_TRUE(*db().is_empty("athletes"));
    EXPECT_STREQ(db().is_empty("nope").error().code(), "db/unknown-store");
}

// A store or index name in a message is quoted up to the bound of a quoted value.
TEST_F(StoreTest, UnknownNamesAreQuotedCut) {
    const std::string lungo(100'000, 's');
    const std::string citato = util::citazione(lungo);
    EXPECT_EQ(db().get_all(lungo).error().message(), "store sconosciuto: " + citato);
    EXPECT_EQ(db().get_all_from_index("entries", lungo, std::vector<Key>{}).error().message(),
              "indice sconosciuto: " + citato);
}

}  // namespace
