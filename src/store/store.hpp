#pragma once
// The document store: JSON documents in the eight stores of the catalogue (schema.hpp), over the
// one SQLite connection of the process. IndexedDB-like operations: read one, read all, put, add,
// delete, equality lookups on an index and batches. Every failure is a StoreError.
//
// The store keeps no lock: its owner serialises every call. It keeps its prepared statements
// between calls (always reset, so they hold no lock or snapshot); nothing else is kept. Writes that
// need more than one statement (`add` on `imports`, `apply_batch`) run through
// `store::transazione`, so inside a transaction someone else opened they join it instead of
// committing on their own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/entry_view.hpp"
#include "store/error.hpp"
#include "store/open.hpp"
#include "store/ops.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace store {

using ops::Key;
using ops::TxOp;

template <class T>
using Result = sql::Result<T>;

// The document store's schema version, kept in PRAGMA user_version.
inline constexpr std::int64_t STORE_SCHEMA_VERSION = 1;

// Work the opening hands to its caller's modules (the gym tables live in the same file but their
// code depends on the store, not the other way round).
struct OpenHooks {
    // The gym tables' own pre-migration copy of the file, before the connection is opened.
    std::function<sql::Result<void>(const std::filesystem::path&)> backup_before_migration;
    // Brings the gym tables to their current schema, on the prepared connection.
    std::function<sql::Result<void>(const sql::Connection&)> migrate;
    // Hears the store's own long work (its copy before a migration of its own); the hooks above
    // report theirs as their maker lets them.
    Progress progress;
};

// The bytes of stored text after which a piece of a list read (Store::piece) ends: a piece holds
// less than this beside its last item, whatever the store holds (a document itself is bounded where
// it is written). Below commands::GRANDE, so gathering a store piece by piece is no string of
// large calls.
inline constexpr std::size_t PIECE_BYTES = std::size_t{8} << 20;

// What a piece of a list read takes.
struct PieceRead {
    std::string_view store;
    std::string_view index;           // empty: the whole store
    std::span<const Key> query;       // the index's values, in order (none without an index)
    const Key* after = nullptr;       // the items whose key follows this one; all when null
    bool keys = false;                // the keys alone, without their documents
    std::size_t bytes = PIECE_BYTES;  // the piece ends once its items reach this many bytes
};

// A row of a document: parallel lists of column names and values.
struct Row {
    std::vector<std::string_view> columns;
    std::vector<sql::Value> params;
};

// A document's row worked out before the database is touched (Store::prepare_put, prepare_add):
// its key, its columns with the document's text, and for an entry the figures kept beside it
// (entry_figures.hpp). Writing it is SQLite's work only, so a large document is written out while
// nothing holds the database.
struct PreparedRow {
    const schema::StoreDef* def = nullptr;
    std::optional<Key> key;  // none for an add on a store whose ids the database assigns
    Row row;
    // An entry's figures view, its entry and its samples' figures, when the record is well-formed.
    std::optional<std::pair<std::string, std::string>> figures;
};

namespace detail {
struct StatementCache;
}

class Store {
  public:
    explicit Store(sql::Connection conn);
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Opens the database file, prepares it and runs the hooks (open.cpp). While the store lives the
    // file has its mark beside it (segno_aperto): a store that is closed leaves it only when the
    // file was stopped (shared_map.hpp); the next opening that finds it checks the file first
    // (PRAGMA quick_check, before anything else reads or writes it) and refuses a file that fails,
    // "db/corrupt".
    static sql::Result<Store> open(const std::filesystem::path& path, const OpenHooks& hooks);
    // Pragmas, version check, the eight tables and indexes, user_version, then hooks.migrate.
    static sql::Result<Store> prepare(sql::Connection conn, const OpenHooks& hooks);
    // A read-only store on a database file that `open` has opened and prepared (nothing is
    // created, copied or migrated here): the same busy time-out and page cache, and SQLite refuses
    // every write on it with SQLITE_READONLY before anything changes.
    static sql::Result<Store> open_reader(const std::filesystem::path& path);
    // The store's own copy of a file at a negative user_version, before it is migrated.
    static sql::Result<void> backup_before_migration(const std::filesystem::path& path,
                                                     const Progress& progress = {});

    const sql::Connection& conn() const { return conn_; }

    // The document under `key`, or nullopt when there is none.
    Result<std::optional<nlohmann::json>> get(std::string_view store, const Key& key) const;
    // Every document, ascending by the key column.
    Result<std::vector<nlohmann::json>> get_all(std::string_view store) const;
    // Every document, as get_all, handed to `fn` one at a time; answers how many.
    Result<std::size_t> for_each(std::string_view store,
                                 const std::function<void(nlohmann::json&&)>& fn) const;
    // Whether the store holds no document; no document is read.
    Result<bool> is_empty(std::string_view store) const;
    // Inserts or replaces the document under the key read from it.
    Result<void> put(std::string_view store, const nlohmann::json& doc) const;
    // Inserts only; answers the key (on `imports` the new id, also written into the document).
    Result<Key> add(std::string_view store, const nlohmann::json& doc) const;
    // The row `put` (`add`) writes for `doc`, worked out without the connection; failures as
    // theirs (UnknownStore, then MissingKey).
    static Result<PreparedRow> prepare_put(std::string_view store, const nlohmann::json& doc);
    static Result<PreparedRow> prepare_add(std::string_view store, const nlohmann::json& doc);
    // `put` and `add` of a prepared row (`doc` is the one it was prepared from).
    Result<void> put(const PreparedRow& row) const;
    Result<Key> add(const PreparedRow& row, const nlohmann::json& doc) const;
    // Deletes the document under `key`; no document is no error.
    Result<void> delete_(std::string_view store, const Key& key) const;
    // Documents whose index columns equal the query values, by index columns then key.
    Result<std::vector<nlohmann::json>> get_all_from_index(std::string_view store,
                                                           std::string_view index,
                                                           std::span<const Key> query) const;
    // The same documents handed to `fn` one at a time; answers how many.
    Result<std::size_t> for_each_from_index(std::string_view store, std::string_view index,
                                            std::span<const Key> query,
                                            const std::function<void(nlohmann::json&&)>& fn) const;
    // The athlete's entries (of one kind when `kind` is not empty), in key order, each the `entry`
    // of its record seen through `view` (entry_view.hpp) handed to `fn` as JSON text with the
    // columns of its samples, both valid for the call only; answers how many. A record that is
    // not well-formed: Corrupt.
    Result<std::size_t> for_each_entry(
        std::string_view vault_id, std::string_view kind, entry_view::View view,
        const std::function<void(std::string_view entry, std::string_view columns)>& fn) const;
    // The keys of the same documents, in the same order.
    Result<std::vector<Key>> get_all_keys_from_index(std::string_view store, std::string_view index,
                                                     std::span<const Key> query) const;
    // A piece of a list read: the items of `get_all` (`get_all_from_index`, or the keys of
    // `get_all_keys_from_index`, with an index) whose key follows `after`, in the same order, each
    // handed to `fn` with its key as read back from the key column and its document as stored
    // (empty for keys), checked as the store's reader checks it (Corrupt otherwise), until their
    // texts (or keys) reach `bytes`: a piece is never empty while items follow, and its last item
    // is the one that reached the bound. Answers the key to go on after when an item follows, else
    // nullopt. Nothing is held between pieces: a read in pieces sees each item as committed when
    // its piece was read.
    Result<std::optional<Key>> piece(
        const PieceRead& read,
        const std::function<void(const Key& key, std::string_view doc)>& fn) const;
    // Applies the operations in order in one transaction (joining an open one); all or nothing.
    Result<void> apply_batch(std::string_view store, std::span<const TxOp> ops) const;
    // The same with the rows of its puts prepared beforehand (prepare_put), one for each put in
    // order: a failed preparation fails the batch when its put comes.
    Result<void> apply_batch(std::string_view store, std::span<const TxOp> ops,
                             std::span<const Result<PreparedRow>> puts) const;

    // The key a document carries under `key_path`: a JSON integer in the signed 64-bit range or a
    // string; anything else is MissingKey.
    static Result<Key> key_of(std::string_view key_path, const nlohmann::json& doc);
    // The store and index, or UnknownStore / UnknownIndex.
    static Result<std::pair<const schema::StoreDef*, const schema::IndexDef*>> index_of(
        std::string_view store, std::string_view index);
    // The key column (when `key` is given), the index columns and `doc`, with their values.
    static Row columns_and_params(const schema::StoreDef& def, const nlohmann::json& doc,
                                  const Key* key);
    // "?1, ?2, ... ?n"
    static std::string placeholders(std::size_t n);
    // "vault_id = ?1 AND session_id = ?2"
    static std::string index_where(const schema::IndexDef& index);
    // "\"vault_id\", \"key\""
    static std::string index_order_by(const schema::StoreDef& def, const schema::IndexDef& index);

  private:
    // The mark goes when the store closes, unless its file was stopped.
    void chiudi();

    static PreparedRow prepare_row(const schema::StoreDef& def, const nlohmann::json& doc,
                                   std::optional<Key> key);
    Result<void> put_row(const PreparedRow& row) const;
    Result<void> batch(std::string_view store, std::span<const TxOp> ops,
                       const std::span<const Result<PreparedRow>>* puts) const;
    Result<void> delete_row(const schema::StoreDef& def, const Key& key) const;

    sql::Connection conn_;
    // The store's own prepared statements by SQL text, reset after every use. Declared after the
    // connection so that they are finalised first.
    std::unique_ptr<detail::StatementCache> cache_;
    // The database file and its mark of a store made by `open`; empty otherwise.
    std::filesystem::path db_;
    std::filesystem::path segno_;
};

// The mark beside the database file at `db` while a store made by Store::open has it open:
// "bravon.db-aperto". Found at an opening, the run before ended without closing the store (a
// kill, a power cut) or stopped the file: the opening checks the file first.
std::filesystem::path segno_aperto(const std::filesystem::path& db);

}  // namespace store
