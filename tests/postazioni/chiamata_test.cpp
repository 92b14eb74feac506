#include "postazioni/chiamata.hpp"
#include "fixtures/limits.hpp"
#include "util/json_testo.hpp"

#include <gtest/gtest.h>

#include "crm/backup_file.hpp"
#include "crm/migrations.hpp"
#include "fixtures/temp_dir.hpp"
#include "store/schema.hpp"
#include "util/utf8.hpp"

namespace {

using namespace postazioni::chiamata;
using nlohmann::json;
using store::ops::Key;
using store::ops::TxOp;

TEST(ChiamataJson, ReadsInAnyOrderAndWritesTheCanonicalForm) {
    auto c = Chiamata::leggi(R"({"store":"s","comando":"db_get","key":-3})");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->scrivi(), R"({"comando":"db_get","store":"s","key":-3})");
    EXPECT_EQ(*c, Chiamata(DbGet{"s", Key(-3)}));
}

TEST(ChiamataJson, EveryVariantWritesItsFieldsInOrderAndReadsBack) {
    const json doc = json::parse(R"({"z":1,"a":{"y":[1,"è"],"b":null},"B":true})");
    struct Case {
        Chiamata c;
        std::string text;
    };
    const Case cases[] = {
        {DbGet{"athletes", Key("v1")}, R"({"comando":"db_get","store":"athletes","key":"v1"})"},
        {DbGetAll{"meta"}, R"({"comando":"db_get_all","store":"meta"})"},
        {DbPut{"entries", doc},
         R"({"comando":"db_put","store":"entries","doc":{"B":true,"a":{"b":null,"y":[1,"è"]},"z":1}})"},
        {DbAdd{"imports", json::object()}, R"({"comando":"db_add","store":"imports","doc":{}})"},
        {DbDelete{"imports", Key(INT64_MIN)},
         R"({"comando":"db_delete","store":"imports","key":-9223372036854775808})"},
        {DbGetAllFromIndex{"entries", "byVaultSession", {Key("v"), Key(7)}},
         R"({"comando":"db_get_all_from_index","store":"entries","index":"byVaultSession","query":["v",7]})"},
        {DbGetAllKeysFromIndex{"entries", "byVault", {}},
         R"({"comando":"db_get_all_keys_from_index","store":"entries","index":"byVault","query":[]})"},
        {DbTx{"meta", {TxOp::put(json{{"value", 1}, {"key", "k"}}), TxOp::del(Key("k"))}},
         R"({"comando":"db_tx","store":"meta","ops":[{"op":"put","doc":{"key":"k","value":1}},{"op":"delete","key":"k"}]})"},
        {DbTx{"meta", {}}, R"({"comando":"db_tx","store":"meta","ops":[]})"},
        {DbIsEmpty{}, R"({"comando":"db_is_empty"})"},
        {Crm{"crm_member_search", json{{"q", "ro"}, {"limit", 5}}},
         R"({"comando":"crm","cmd":"crm_member_search","args":{"limit":5,"q":"ro"}})"},
        {Crm{"crm_settings_get", nullptr},
         R"({"comando":"crm","cmd":"crm_settings_get","args":null})"},
        {DbEntries{"v1", "", store::entry_view::View::lean},
         R"({"comando":"db_entries","vaultId":"v1","kind":"","view":"lean"})"},
        {DbEntries{"v1", "strength", store::entry_view::View::heads},
         R"({"comando":"db_entries","vaultId":"v1","kind":"strength","view":"heads"})"},
        {DbGetAllPiece{"meta", "", {}, std::nullopt, false},
         R"({"comando":"db_get_all_piece","store":"meta","index":"","query":[],"after":null,"keys":false})"},
        {DbGetAllPiece{"imports", "byVault", {Key("v")}, Key(-7), true},
         R"({"comando":"db_get_all_piece","store":"imports","index":"byVault","query":["v"],"after":-7,"keys":true})"},
        {DbGetAllPiece{"entries", "byVault", {Key(1)}, Key("v::w::è"), false},
         R"({"comando":"db_get_all_piece","store":"entries","index":"byVault","query":[1],"after":"v::w::è","keys":false})"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.c.scrivi(), k.text);
        EXPECT_EQ(k.c.scrivi(), k.c.scrivi());
        auto back = Chiamata::leggi(k.text);
        ASSERT_TRUE(back.has_value()) << k.text << ": " << back.error();
        EXPECT_EQ(*back, k.c) << k.text;
        EXPECT_EQ(back->scrivi(), k.text);
    }
}

TEST(ChiamataJson, ReadingIsStrict) {
    const char* good[] = {
        R"({"comando":"db_get","store":"s","key":9223372036854775807})",
        R"({"key":"","comando":"db_delete","store":""})",
        R"({"comando":"db_is_empty","store":"x","altro":[1]})",  // db_is_empty ignores the rest
        R"({"comando":"crm","cmd":"x","args":[1,2]})",
        R"( {"comando":"db_get_all","store":"s"}  )",
    };
    for (const char* t : good) EXPECT_TRUE(Chiamata::leggi(t).has_value()) << t;

    const char* bad[] = {
        R"({"comando":"db_get","store":"s","key":1.5})",
        R"({"comando":"db_get","store":"s","key":9223372036854775808})",
        R"({"comando":"db_get","store":"s","key":true})",
        R"({"comando":"db_get","store":"s","key":null})",
        R"({"comando":"db_get","store":"s","key":[1]})",
        R"({"comando":"db_get","store":"s"})",
        R"({"comando":"db_get","store":"s","key":1,"doc":{}})",
        R"({"comando":"db_get","store":"s","store":"t","key":1})",
        R"({"comando":"db_get","comando":"db_get","store":"s","key":1})",
        R"({"comando":"db_is_empty","comando":"db_is_empty"})",
        R"({"comando":"DB_GET","store":"s","key":1})",
        R"({"comando":"db_get ","store":"s","key":1})",
        R"({"comando":1,"store":"s","key":1})",
        R"({"store":"s","key":1})",
        R"(["db_get","s",1])",
        R"({"comando":"db_get","store":1,"key":1})",
        R"({"comando":"db_get_all_from_index","store":"s","index":"i","query":"v"})",
        R"({"comando":"db_get_all_from_index","store":"s","index":"i","query":[1.5]})",
        R"({"comando":"db_tx","store":"s","ops":[{"op":"put"}]})",
        R"({"comando":"db_tx","store":"s","ops":[{"op":"delete","key":1,"key":2}]})",
        R"({"comando":"db_tx","store":"s","ops":[{"op":"merge","doc":{}}]})",
        R"({"comando":"crm","cmd":"x"})",
        R"({"comando":"db_entries","vaultId":"v","kind":"","view":"whole"})",
        R"({"comando":"db_entries","vaultId":"v","view":"lean"})",
        R"({"comando":"db_entries","vaultId":"v","kind":1,"view":"lean"})",
        R"({"comando":"db_get_all","store":"s"} x)",
        R"({"comando":"db_get_all_piece","store":"s","index":"","query":[],"after":null})",
        R"({"comando":"db_get_all_piece","store":"s","index":"","query":[],"keys":false})",
        R"({"comando":"db_get_all_piece","store":"s","index":"","query":[],"after":1.5,"keys":false})",
        R"({"comando":"db_get_all_piece","store":"s","index":"","query":[],"after":[],"keys":false})",
        R"({"comando":"db_get_all_piece","store":"s","index":"","query":[],"after":null,"keys":0})",
        R"({"comando":"db_get_all_piece","store":"s","index":null,"query":[],"after":null,"keys":true})",
        "",
    };
    for (const char* t : bad) EXPECT_FALSE(Chiamata::leggi(t).has_value()) << t;
}

// Names the reader quotes from the text are quoted up to the bound of a quoted value.
TEST(ChiamataJson, LongNamesAreQuotedCut) {
    const std::string lungo(100'000, 'n');
    const std::string citato = util::citazione(lungo);
    EXPECT_EQ(Chiamata::leggi(json{{"comando", lungo}}.dump()).error(),
              "unknown variant `" + citato + "`");
    EXPECT_EQ(
        Chiamata::leggi(json{{"comando", "db_get_all"}, {"store", "s"}, {lungo, 1}}.dump()).error(),
        "unknown field `" + citato + "`");
    EXPECT_EQ(Chiamata::leggi("{\"comando\":\"db_get_all\",\"store\":\"s\",\"" + lungo + "\":1,\"" +
                              lungo + "\":2}")
                  .error(),
              "duplicate field `" + citato + "`");
}

// `depth` arrays, or objects under the member "a", around 1.
std::string nested_text(std::size_t depth, bool objects) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

TEST(ChiamataJson, ValuesPastTheBoundAreRefusedWhereverTheyStand) {
    // Every place on arrays; objects (slower to build) on a document and on CRM arguments.
    for (bool objects : {false, true}) {
        const std::string deep = nested_text(qvtest::DEEP_LEVELS, objects);
        const std::vector<std::string> texts{
            R"({"comando":"db_put","store":"meta","doc":)" + deep + "}",
            R"({"comando":"crm","cmd":"crm_member_get","args":{"id":1,"x":)" + deep + "}}",
            R"({"comando":"db_add","store":"imports","doc":)" + deep + "}",
            R"({"comando":"db_tx","store":"meta","ops":[{"op":"put","doc":)" + deep + "}]}",
            R"({"comando":"crm","cmd":"crm_plan_list","args":)" + deep + "}",
        };
        for (std::size_t i = 0; i < (objects ? 2 : texts.size()); ++i) {
            auto c = Chiamata::leggi(texts[i]);
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error(), "nesting deeper than 512 levels");
        }
        if (objects) continue;
        // Elsewhere the value is of a wrong type or a member the variant does not have.
        EXPECT_FALSE(Chiamata::leggi(R"({"comando":"db_get","store":"s","key":)" + deep + "}"));
        EXPECT_FALSE(
            Chiamata::leggi(R"({"comando":"db_get","store":"s","key":1,"x":)" + deep + "}"));
        EXPECT_FALSE(Chiamata::leggi(deep));
        EXPECT_TRUE(Chiamata::leggi(R"({"comando":"db_is_empty","x":)" + deep + "}"));
    }
    // The bound itself passes and writes back the same text.
    const std::string at =
        R"({"comando":"crm","cmd":"crm_plan_list","args":)" + nested_text(512, true) + "}";
    auto c = Chiamata::leggi(at);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->scrivi(), at);
}

TEST(ChiamataClass, WritingReadingAndMainOnly) {
    EXPECT_EQ(Chiamata(DbPut{"s", {}}).scrittura(), true);
    EXPECT_EQ(Chiamata(DbAdd{"s", {}}).scrittura(), true);
    EXPECT_EQ(Chiamata(DbDelete{"s", Key(1)}).scrittura(), true);
    EXPECT_EQ(Chiamata(DbTx{"s", {}}).scrittura(), true);
    EXPECT_EQ(Chiamata(DbGet{"s", Key(1)}).scrittura(), false);
    EXPECT_EQ(Chiamata(DbIsEmpty{}).scrittura(), false);
    EXPECT_EQ(Chiamata(Crm{"crm_device_revoke", {}}).scrittura(), true);
    EXPECT_EQ(Chiamata(Crm{"crm_devices_list", {}}).scrittura(), false);
    for (const char* name : {"crm_nonexistent", "crm_export ", "CRM_EXPORT", ""}) {
        auto r = Chiamata(Crm{name, {}}).scrittura();
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), (util::Errore{"crm/unknown-command",
                                           std::string("operazione sconosciuta: ") + name}));
    }

    for (const char* name : {"crm_device_revoke", "crm_devices_list", "crm_export", "crm_import"})
        EXPECT_TRUE(Chiamata(Crm{name, {}}).solo_principale()) << name;
    for (const char* name : {"crm_export ", "CRM_IMPORT", "crm_member_search", "crm_nonexistent"})
        EXPECT_FALSE(Chiamata(Crm{name, {}}).solo_principale()) << name;
    EXPECT_FALSE(Chiamata(DbDelete{"s", Key(1)}).solo_principale());
}

class ChiamataEsegui : public ::testing::Test {
  protected:
    ChiamataEsegui() {
        auto s = crm::open_database(dir_.path() / "bravon.db");
        if (!s) throw std::runtime_error(s.error().message());
        store_.emplace(std::move(*s));
    }
    // The value as the page gets it (a list of documents comes as its text).
    std::expected<Risposta, util::Errore> run(Chiamata c) {
        auto r = std::move(c).esegui(*store_, "2024-05-06T07:08:09Z");
        if (r) *r = util::json_testo::valore(std::move(*r));
        return r;
    }
    std::string ok(Chiamata c) {
        auto r = run(std::move(c));
        EXPECT_TRUE(r.has_value()) << r.error().code << " " << r.error().message;
        return r ? r->dump() : "";
    }
    std::string code(Chiamata c) {
        auto r = run(std::move(c));
        EXPECT_FALSE(r.has_value());
        return r ? "" : r.error().code + " " + r.error().message;
    }

    qvtest::TempDir dir_;
    std::optional<store::Store> store_;
};

TEST_F(ChiamataEsegui, DocumentStoreOperations) {
    EXPECT_EQ(ok(DbGet{"athletes", Key("v1")}), "null");
    EXPECT_EQ(ok(DbIsEmpty{}), "true");
    EXPECT_EQ(ok(DbPut{"meta", json{{"key", "theme"}, {"value", "dark"}}}), "null");
    EXPECT_EQ(ok(DbIsEmpty{}), "true");  // only the athletes store counts
    EXPECT_EQ(ok(DbGet{"meta", Key("theme")}), R"({"key":"theme","value":"dark"})");

    EXPECT_EQ(ok(DbAdd{"imports", json{{"name", "a.vault"}}}), "1");
    EXPECT_EQ(ok(DbGet{"imports", Key(1)}), R"({"id":1,"name":"a.vault"})");

    EXPECT_EQ(ok(DbPut{"athletes", json{{"vaultId", "v1"}, {"displayName", "Ada"}}}), "null");
    EXPECT_EQ(ok(DbIsEmpty{}), "false");
    EXPECT_EQ(ok(DbAdd{"athletes", json{{"vaultId", "v2"}}}), R"("v2")");
    EXPECT_EQ(code(DbAdd{"athletes", json{{"vaultId", "v2"}}}),
              "db/constraint chiave gia' presente: add non sovrascrive");

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ok(DbPut{"entries", json{{"key", "e" + std::to_string(i)},
                                           {"vaultId", "v1"},
                                           {"kind", "cardio"},
                                           {"id", std::to_string(i)}}}),
                  "null");
    }
    EXPECT_EQ(ok(DbGetAllKeysFromIndex{"entries", "byVault", {Key("v1")}}), R"(["e0","e1"])");
    EXPECT_EQ(ok(DbGetAllFromIndex{"entries", "byVault", {Key("v9")}}), "[]");
    // Records without an entry read as null through a view.
    EXPECT_EQ(ok(DbEntries{"v1", "", store::entry_view::View::lean}),
              R"({"entries":[null,null],"samples":[null,null]})");
    EXPECT_EQ(ok(DbEntries{"v9", "cardio", store::entry_view::View::heads}),
              R"({"entries":[],"samples":[]})");
    EXPECT_EQ(code(DbGetAllFromIndex{"entries", "nope", {Key("v1")}}),
              "db/unknown-index indice sconosciuto: nope");
    EXPECT_EQ(code(DbGet{"nope", Key(1)}), "db/unknown-store store sconosciuto: nope");

    // A batch stops at its first failure and leaves nothing behind.
    EXPECT_EQ(ok(DbTx{"meta", {}}), "null");
    EXPECT_EQ(code(DbTx{"meta", {TxOp::put(json{{"key", "a"}}), TxOp::put(json{{"x", 1}})}}),
              "db/missing-key documento senza la proprieta' chiave «key»");
    EXPECT_EQ(ok(DbGet{"meta", Key("a")}), "null");
    EXPECT_EQ(code(DbTx{"nope", {}}), "db/unknown-store store sconosciuto: nope");
    EXPECT_EQ(ok(DbDelete{"meta", Key("theme")}), "null");
    EXPECT_EQ(ok(DbDelete{"meta", Key("theme")}), "null");
    EXPECT_EQ(ok(DbGetAll{"meta"}), "[]");
}

// A list read in pieces: the documents as stored, or the keys, and the key to go on after; an
// item of the store's own key column (integers in `imports`, texts elsewhere).
TEST_F(ChiamataEsegui, ListsInPieces) {
    const auto piece = [](std::string store, std::string index, std::vector<Key> query,
                          std::optional<Key> after, bool keys) {
        return DbGetAllPiece{std::move(store), std::move(index), std::move(query), std::move(after),
                             keys};
    };
    EXPECT_EQ(ok(piece("meta", "", {}, std::nullopt, false)), R"({"items":[],"next":null})");
    EXPECT_EQ(ok(DbPut{"meta", json{{"key", "a"}, {"v", "è\"\x01"}}}), "null");
    EXPECT_EQ(ok(DbPut{"meta", json{{"key", 7}}}), "null");
    EXPECT_EQ(ok(piece("meta", "", {}, std::nullopt, false)),
              R"({"items":[{"key":7},{"key":"a","v":"è\"\u0001"}],"next":null})");
    EXPECT_EQ(ok(piece("meta", "", {}, Key(7), true)), R"({"items":["a"],"next":null})");
    EXPECT_EQ(ok(DbAdd{"imports", json{{"vaultId", "v"}}}), "1");
    EXPECT_EQ(ok(piece("imports", "byVault", {Key("v")}, std::nullopt, true)),
              R"({"items":[1],"next":null})");

    // Past the bound of a piece: two documents of just over half a piece fill one, the third goes
    // on.
    const std::string big(store::PIECE_BYTES / 2 + 100, 'x');
    for (const char* k : {"b", "c", "d"})
        ASSERT_EQ(ok(DbPut{"meta", json{{"key", k}, {"big", big}}}), "null");
    std::vector<std::string> keys;
    std::optional<Key> after;
    int pieces = 0;
    do {
        auto r = run(piece("meta", "", {}, after, false));
        ASSERT_TRUE(r) << r.error().message;
        ++pieces;
        for (const auto& d : (*r)["items"]) keys.push_back(d["key"].dump());
        after.reset();
        if (!(*r)["next"].is_null()) after = Key((*r)["next"].get<std::string>());
    } while (after);
    EXPECT_EQ(keys, (std::vector<std::string>{"7", R"("a")", R"("b")", R"("c")", R"("d")"}));
    EXPECT_EQ(pieces, 2);

    EXPECT_EQ(code(piece("meta", "byVault", {}, std::nullopt, false)),
              "db/unknown-index indice sconosciuto: byVault");
    EXPECT_EQ(code(piece("nope", "", {}, std::nullopt, false)),
              "db/unknown-store store sconosciuto: nope");
}

// Keys past what the page's JSON reads exactly (2^53 - 1) answer as the text of their digits, which
// reads back as the same key: a piece's `next` read as the page reads it and sent back as `after`
// moves on, a get and a delete by that text find the document. Keys within stay integers.
TEST_F(ChiamataEsegui, KeysPastThePagesIntegersAnswerAsText) {
    const std::int64_t limite = (std::int64_t{1} << 53) - 1;
    ASSERT_EQ(ok(DbPut{"imports", json{{"id", -limite - 2}, {"vaultId", "w"}}}), "null");
    // Three documents of just over half a piece: the first piece ends at the second.
    const std::string big(store::PIECE_BYTES / 2 + 100, 'x');
    for (const std::int64_t id : {limite, limite + 2, limite + 4})
        ASSERT_EQ(ok(DbPut{"imports", json{{"id", id}, {"vaultId", "v"}, {"big", big}}}), "null");
    EXPECT_EQ(ok(DbAdd{"imports", json{{"vaultId", "w"}}}), R"("9007199254740996")");
    EXPECT_EQ(ok(DbGetAllKeysFromIndex{"imports", "byVault", {Key("w")}}),
              R"(["-9007199254740993","9007199254740996"])");

    // The page's JSON reads a number as a double.
    const auto as_page_reads = [](const json& v) {
        return v.is_string() ? Key(v.get<std::string>())
                             : Key(static_cast<std::int64_t>(v.get<double>()));
    };
    std::vector<std::string> ids;
    std::optional<Key> after;
    for (int piece = 0; piece < 4; ++piece) {
        auto r = run(DbGetAllPiece{"imports", "byVault", {Key("v")}, after, false});
        ASSERT_TRUE(r) << r.error().message;
        for (const auto& d : (*r)["items"]) ids.push_back(d["id"].dump());
        if ((*r)["next"].is_null()) break;
        after = as_page_reads((*r)["next"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"9007199254740991", "9007199254740993",
                                             "9007199254740995"}));
    EXPECT_EQ(ok(DbGetAllPiece{"imports", "", {}, Key("9007199254740993"), true}),
              R"({"items":["9007199254740995","9007199254740996"],"next":null})");
    EXPECT_EQ(ok(DbGet{"imports", Key("9007199254740996")}),
              R"({"id":9007199254740996,"vaultId":"w"})");
    EXPECT_EQ(ok(DbDelete{"imports", Key("9007199254740996")}), "null");
    EXPECT_EQ(ok(DbGet{"imports", Key(limite + 5)}), "null");
}

// The keys of `imports` are integers: a key there is an integer or the exact decimal text of one,
// whatever road it comes by (a get, a delete, the id of a put, a batch's delete or put, the place a
// piece goes on after); any other text is refused as an argument before the store is touched.
// Before, " 5", "00012" and "1e3" were stored under 5, 12 and 1000 (the document keeping its own
// text), and "", "0x10" or a number past 2^63 - 1 failed as "errore di accesso al file: datatype
// mismatch". The other stores keep any text as its own key.
TEST_F(ChiamataEsegui, IntegerKeysAreIntegersOrTheirExactDigits) {
    ASSERT_EQ(ok(DbPut{"imports", json{{"id", 5}, {"vaultId", "v"}}}), "null");
    ASSERT_EQ(ok(DbPut{"imports", json{{"id", 12}, {"vaultId", "v"}}}), "null");
    const std::string prima = ok(DbGetAll{"imports"});
    for (const std::string testo :
         {" 5", "5 ", "00012", "+12", "-0", "1e3", "12.0", "", "0x10", "9223372036854775808",
          "-9223372036854775809", "99999999999999999999", "١٢", "5\n"}) {
        const std::string rifiuto = "db/invalid-argument chiave \u00ab" + testo +
                                    "\u00bb non valida per \u00abimports\u00bb: serve un numero "
                                    "intero o il testo esatto delle sue cifre";
        const Key k(testo);
        const json doc = {{"id", testo}, {"vaultId", "v"}};
        EXPECT_EQ(code(DbGet{"imports", k}), rifiuto);
        EXPECT_EQ(code(DbDelete{"imports", k}), rifiuto);
        EXPECT_EQ(code(DbPut{"imports", doc}), rifiuto);
        EXPECT_EQ(code(DbTx{"imports", {TxOp::del(Key(7)), TxOp::del(k)}}), rifiuto);
        EXPECT_EQ(code(DbTx{"imports", {TxOp::put(doc)}}), rifiuto);
        EXPECT_EQ(code(DbGetAllPiece{"imports", "", {}, k, true}), rifiuto);
        // Elsewhere the same text is a key of its own.
        const json proprio = {{"key", testo}};
        EXPECT_EQ(ok(DbPut{"meta", proprio}), "null");
        EXPECT_EQ(ok(DbGet{"meta", k}), proprio.dump());
    }
    EXPECT_EQ(ok(DbGetAll{"imports"}), prima);

    // The exact digits name the same document as the integer, at both ends of the range too.
    EXPECT_EQ(ok(DbGet{"imports", Key("12")}), R"({"id":12,"vaultId":"v"})");
    EXPECT_EQ(ok(DbGetAllPiece{"imports", "", {}, Key("5"), true}),
              R"({"items":[12],"next":null})");
    for (const std::int64_t id : {INT64_MAX, INT64_MIN, std::int64_t{-7}, std::int64_t{0}}) {
        const std::string cifre = std::to_string(id);
        ASSERT_EQ(ok(DbTx{"imports", {TxOp::put(json{{"id", cifre}, {"vaultId", "w"}})}}), "null")
            << cifre;
        const json atteso = {{"id", cifre}, {"vaultId", "w"}};
        EXPECT_EQ(ok(DbGet{"imports", Key(id)}), atteso.dump());
        EXPECT_EQ(ok(DbDelete{"imports", Key(cifre)}), "null");
        EXPECT_EQ(ok(DbGet{"imports", Key(id)}), "null");
    }

    // The end of the ids: a sentence of its own, not a full disk.
    ASSERT_EQ(ok(DbPut{"imports", json{{"id", INT64_MAX}}}), "null");
    const std::string finiti =
        "db/ids-exhausted nessun nuovo identificativo in \u00abimports\u00bb: l'ultimo possibile "
        "(9223372036854775807) e' gia' stato assegnato";
    EXPECT_EQ(code(DbAdd{"imports", json{{"vaultId", "v"}}}), finiti);
    EXPECT_EQ(ok(DbDelete{"imports", Key(INT64_MAX)}), "null");
    EXPECT_EQ(code(DbAdd{"imports", json{{"vaultId", "v"}}}), finiti);  // ids are never reused
}

// The one document's bound is judged on the text the store writes: a document whose text is the
// bound's size is stored, one a byte longer is refused with the page's code by every write, before
// anything is written. At the real bound (a text of 126 MiB).
TEST_F(ChiamataEsegui, DocumentsAreJudgedOnTheTextTheStoreWrites) {
    constexpr std::size_t MAX = crm::backup_file::MAX_DOCUMENTO;
    // {"key":"k","v":"…"}: 18 bytes and the text's.
    json doc = {{"key", "k"}, {"v", std::string(MAX - 18, 'a')}};
    ASSERT_EQ(store::schema::doc_text(doc).size(), MAX);
    EXPECT_EQ(ok(DbPut{"meta", doc}), "null");
    EXPECT_EQ(ok(DbDelete{"meta", Key("k")}), "null");
    // A control character is six bytes of text ("\u0001"): one of them past the bound.
    doc["v"].get_ref<std::string&>().replace(0, 2, "\x01");
    ASSERT_EQ(store::schema::doc_text(doc).size(), MAX + 4);
    const std::string rifiuto =
        "db/invalid-argument documento non accettato in meta: oltre 126 MiB";
    EXPECT_EQ(code(DbPut{"meta", doc}), rifiuto);
    EXPECT_EQ(code(DbAdd{"meta", doc}), rifiuto);
    EXPECT_EQ(code(DbTx{"meta", {TxOp::put(json{{"key", "a"}}), TxOp::put(std::move(doc))}}),
              rifiuto);
    EXPECT_EQ(ok(DbGetAll{"meta"}), "[]");
}

TEST_F(ChiamataEsegui, CrmGoesThroughTheDispatcher) {
    auto settings = run(Crm{"crm_settings_get", json::object()});
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    EXPECT_TRUE(settings->is_object());
    EXPECT_TRUE(settings->contains("enrollmentFeeCents"));
    EXPECT_EQ(code(Crm{"crm_nonexistent", json::object()}),
              "crm/unknown-command operazione sconosciuta: crm_nonexistent");
    EXPECT_EQ(code(Crm{"crm_settings_set", json{{"enrollmentFeeCents", -1}}}).rfind("crm/", 0), 0u);
}

}  // namespace
