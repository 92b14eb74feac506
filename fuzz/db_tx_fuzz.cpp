// A whole `db_tx` batch through the command table, on a scratch database file. Input: the argument
// object as JSON text (text that does not parse goes in as a JSON string). The command answers
// the command layer's plain refusal, a "db/" error or null; a refusal or an error leaves every
// table byte for byte as it was; an accepted batch reads back as written (each key holds the
// document of its last put, or nothing after a delete), no other store changes, and the figures
// kept beside the entries are those of the records as stored.

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/db.hpp"
#include "commands/ipc.hpp"
#include "commands/table.hpp"
#include "postazioni/modo.hpp"
#include "store/entry_view.hpp"
#include "store/schema.hpp"
#include "support.hpp"

namespace db_tx_fuzz {

using commands::Json;
namespace fs = std::filesystem;

// The application's command table with a database slot on a file of its own and the local mode.
class Scratch : public commands::AppHandle {
  public:
    Scratch() : dir_(fs::temp_directory_path() / ("qv-fuzz-db-tx-" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto db = std::make_shared<commands::Db>(commands::Db::apri(dir_ / "bravon.db"));
        if (!db->prendi()->store) std::abort();
        db_ = db;
        state_.manage(std::move(db));
        state_.manage(std::make_shared<postazioni::ModoApp>(postazioni::Locale{}));
    }
    ~Scratch() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void emit(std::string_view, const Json&) override {}
    void restart() override {}
    commands::State& state() override { return state_; }

    const commands::Table& table() const { return table_; }
    // The digest of the database (leaving out the tables `skip`).
    std::string digest(const std::vector<std::string_view>& skip = {}) const {
        auto presa = db_->prendi();
        return fuzz_support::database_digest(presa->store->conn(), skip);
    }
    // Whether every record of `entries` has its figures beside it, as the view sees it, and no
    // figures stand without their record.
    bool figures_follow() const {
        auto presa = db_->prendi();
        const auto& c = presa->store->conn();
        auto lone = c.scalar(
            "SELECT count(*) FROM entry_figures AS f WHERE NOT EXISTS "
            "(SELECT 1 FROM entries AS e WHERE e.key = f.key)");
        if (!lone || !*lone || std::get<std::int64_t>(**lone) != 0) return false;
        auto st = c.prepare(
            "SELECT e.doc, f.entry, f.samples FROM entries AS e LEFT JOIN entry_figures AS f ON "
            "f.key = e.key");
        if (!st) std::abort();
        for (;;) {
            auto row = st->step();
            if (!row) std::abort();
            if (!*row) return true;
            std::string entry, samples;
            if (!store::entry_view::append(*st->get_text(0), store::entry_view::View::figures,
                                           entry, samples) ||
                st->is_null(1) || *st->get_text(1) != entry || *st->get_text(2) != samples)
                return false;
        }
    }
    std::optional<nlohmann::json> get(const std::string& store, const store::Key& key) const {
        auto presa = db_->prendi();
        auto r = presa->store->get(store, key);
        if (!r) std::abort();
        return *r;
    }

  private:
    fs::path dir_;
    commands::State state_;
    std::shared_ptr<commands::Db> db_;
    commands::Table table_ = commands::ipc_table();
};

// The key as the store's key column compares it: in a store with key paths the column is text,
// so the integer 7 and the text "7" are one key; in the store with automatic keys the column is
// the integer row id, so a text holding an integer is that integer.
inline store::Key as_stored(const store::schema::StoreDef& def, const store::Key& key) {
    if (def.key_kind == store::schema::KeyKind::KeyPath)
        return key.is_int() ? store::Key(std::to_string(key.as_int())) : key;
    if (key.is_text()) {
        const std::string& t = key.as_text();
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && end == t.data() + t.size()) return store::Key(v);
    }
    return key;
}

// The tables a batch on `def` may change: its own, the automatic keys' counter, and the entries'
// figures kept beside them.
inline std::vector<std::string_view> own_tables(const store::schema::StoreDef* def) {
    if (def == nullptr) return {};
    if (def->key_kind == store::schema::KeyKind::AutoIncrement)
        return {def->name, "sqlite_sequence"};
    if (def->name == "entries") return {def->name, "entry_figures"};
    return {def->name};
}

// What went wrong with one batch, or an empty text.
inline std::string one_input(Scratch& s, std::string_view text) {
    Json args = Json::parse(text, nullptr, false);
    if (args.is_discarded()) args = std::string(text);

    const std::string before = s.digest();
    // The other stores, when the arguments name one.
    const auto store_it = args.is_object() ? args.find("store") : args.end();
    const std::string name = store_it != args.end() && store_it->is_string()
                                 ? store_it->get<std::string>()
                                 : std::string();
    const auto* def = store::schema::store_def(name);
    const std::string others_before = s.digest(own_tables(def));
    auto bound = s.table().find("db_tx")->prepare(args);
    if (!bound) {
        if (!bound.error().starts_with("comando db_tx: ")) return "refusal: " + bound.error();
        return s.digest() == before ? "" : "a refused batch changed data";
    }
    auto r = (*bound)(s);
    if (!r) {
        if (!r.error().code.starts_with("db/") || r.error().message.empty())
            return "unexpected error: " + r.error().code + " " + r.error().message;
        return s.digest() == before ? "" : "a failed batch changed data";
    }
    if (!r->value.is_null()) return "a batch answered " + r->value.dump();

    // What each key must hold now: the document of its last put, or nothing.
    if (def == nullptr) return "a batch on an unknown store succeeded";
    auto ops = store::ops::read_tx_ops(nlohmann::json(args["ops"]));
    if (!ops) return "the command took operations the store refuses";
    std::vector<std::pair<store::Key, std::optional<nlohmann::json>>> expected;
    auto set = [&](const store::Key& key, std::optional<nlohmann::json> doc) {
        for (auto& [k, d] : expected) {
            if (k == key) {
                d = std::move(doc);
                return;
            }
        }
        expected.emplace_back(key, std::move(doc));
    };
    for (const auto& op : *ops) {
        if (const auto* put = std::get_if<store::ops::Put>(&op.op)) {
            auto key = store::Store::key_of(def->key_path, put->doc);
            if (!key) return "a put without its key succeeded";
            set(as_stored(*def, *key), put->doc);
        } else {
            set(as_stored(*def, std::get<store::ops::Delete>(op.op).key), std::nullopt);
        }
    }
    for (const auto& [key, doc] : expected) {
        if (s.get(name, key) != doc) return "a batch does not read back as written";
    }
    if (s.digest(own_tables(def)) != others_before) return "a batch changed another store";
    if (!s.figures_follow()) return "entries whose figures are not those of their records";
    return {};
}

}  // namespace db_tx_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static db_tx_fuzz::Scratch scratch;
    if (!db_tx_fuzz::one_input(scratch, {reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
