#pragma once
// One data call of the web UI as a value: a document-store operation (`db_*`) with its arguments,
// or a `crm` sub-command with its arguments. The same value runs on the local store, travels to
// the main workstation as JSON, and runs there through the same `esegui`.
//
// JSON form (the wire format towards the main): a compact object whose first member is
// "comando" with the tag, then the variant's fields in the order of the structs below. `doc`
// and `args` are written with the members of every object in ascending byte order of their
// names (they are held as nlohmann::json, which keeps them so). A `Key` is a JSON integer or a
// JSON string; `ops` elements are {"op":"put","doc":...} or {"op":"delete","key":...}. The same
// call always gives the same bytes.
//
// `db_entries` writes its fields as "vaultId", "kind" and "view" ("heads", "lean" or
// "figures");
// `db_get_all_piece` as "store", "index", "query", "after" (a key or null) and "keys" (a boolean).
//
// Reading (`leggi`, the main's side) is strict: the tag must be one of the twelve, every field of
// the variant is required, a member given twice or a member the variant does not have is refused
// (`db_is_empty` ignores everything but "comando"), keys are integers in the signed 64-bit range
// or strings, `ops` elements are batch operations as the store reads them; a `doc` or `args`
// nested deeper than util::json_depth::MAX_DEPTH is refused ("nesting deeper than 512 levels").

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/ops.hpp"
#include "store/store.hpp"
#include "util/errore.hpp"

namespace postazioni::chiamata {

using store::ops::Key;
using store::ops::TxOp;
// What an executed call answers: a JSON value whose objects keep the order they were written in.
using Risposta = nlohmann::ordered_json;
using CmdError = util::Errore;

struct DbGet {
    std::string store;
    Key key;
    bool operator==(const DbGet&) const = default;
};
struct DbGetAll {
    std::string store;
    bool operator==(const DbGetAll&) const = default;
};
struct DbPut {
    std::string store;
    nlohmann::json doc;
    bool operator==(const DbPut&) const = default;
};
struct DbAdd {
    std::string store;
    nlohmann::json doc;
    bool operator==(const DbAdd&) const = default;
};
struct DbDelete {
    std::string store;
    Key key;
    bool operator==(const DbDelete&) const = default;
};
struct DbGetAllFromIndex {
    std::string store;
    std::string index;
    std::vector<Key> query;
    bool operator==(const DbGetAllFromIndex&) const = default;
};
struct DbGetAllKeysFromIndex {
    std::string store;
    std::string index;
    std::vector<Key> query;
    bool operator==(const DbGetAllKeysFromIndex&) const = default;
};
struct DbTx {
    std::string store;
    std::vector<TxOp> ops;
    bool operator==(const DbTx&) const = default;
};
struct DbIsEmpty {
    bool operator==(const DbIsEmpty&) const = default;
};
// An athlete's entries as the athlete pages read them (store/entry_view.hpp): of one kind, or of
// every kind when `kind` is empty.
struct DbEntries {
    std::string vault_id;
    std::string kind;
    store::entry_view::View view;
    bool operator==(const DbEntries&) const = default;
};
// A piece of a list read (store::Store::piece): the documents of the store, or of an index's
// query when `index` is not empty, or only their keys, that follow the key `after` (from the first
// when none), up to store::PIECE_BYTES of them and the item that reaches it; answered as
// {"items": [...], "next": the key to go on after, or null when nothing follows}.
struct DbGetAllPiece {
    std::string store;
    std::string index;
    std::vector<Key> query;
    std::optional<Key> after;
    bool keys = false;
    bool operator==(const DbGetAllPiece&) const = default;
};
struct Crm {
    std::string cmd;
    nlohmann::json args;
    bool operator==(const Crm&) const = default;
};

// The CRM sub-commands that only the main workstation runs.
inline constexpr std::string_view SOLO_PRINCIPALE[] = {"crm_device_revoke", "crm_devices_list",
                                                       "crm_export", "crm_import"};

// What a write of documents works out without the database, before the store is taken: the
// refusal of its checks (a key, then a document's size), else the rows of its documents, one for
// each in order (store::Store::prepare_put / prepare_add; a failure there is the store's, told when
// the write comes to it).
struct Preparazione {
    std::optional<CmdError> rifiuto;
    std::vector<store::Result<store::PreparedRow>> righe;
};

class Chiamata {
  public:
    using Variante =
        std::variant<DbGet, DbGetAll, DbPut, DbAdd, DbDelete, DbGetAllFromIndex,
                     DbGetAllKeysFromIndex, DbTx, DbIsEmpty, Crm, DbEntries, DbGetAllPiece>;

    template <class V>
    requires std::is_constructible_v<Variante, V&&> Chiamata(V&& v)  // NOLINT
        : v_(std::forward<V>(v)) {}
    Chiamata(Chiamata&&) noexcept = default;
    Chiamata& operator=(Chiamata&&) noexcept = default;
    Chiamata(const Chiamata&) = default;
    Chiamata& operator=(const Chiamata&) = default;
    // A call's `doc` or `args` may be large: freed without a stack of its size
    // (util/json_libera.hpp), also while a failure unwinds.
    ~Chiamata();

    const Variante& variante() const { return v_; }
    // The tag: "db_get", ..., "crm", "db_entries", "db_get_all_piece".
    std::string_view comando() const;

    // Writing (true) or reading (false). `crm` goes by the CRM dispatcher's own lists; a name in
    // neither answers "crm/unknown-command" "operazione sconosciuta: {cmd}".
    std::expected<bool, CmdError> scrittura() const;
    // True only for `crm` with one of SOLO_PRINCIPALE, compared byte for byte.
    bool solo_principale() const;
    // True only for `crm` with one of crm::dispatch::TRIAL_COMMANDS: a reading call that needs
    // the writing connection.
    bool prova_sul_file() const;

    // Runs the call on the open store at the instant `now` (YYYY-MM-DDTHH:MM:SSZ, used by `crm`
    // only). Takes no lock: the caller holds the store for the whole call. Store failures become
    // their "db/..." CmdError, CRM failures keep their code and message. Keys in the answer
    // (`db_add`'s, `db_get_all_keys_from_index`'s, a piece's items and `next`) are JSON integers
    // but those past 2^53 - 1 either way, which go as the text of their digits: the page's JSON
    // reads no larger integer exactly, and the store reads the text back as the same key.
    std::expected<Risposta, CmdError> esegui(const store::Store& s, std::string_view now) &&;
    // The same with the call's preparation made beforehand (`prepara`), so that the store is held
    // for SQLite's work only.
    std::expected<Risposta, CmdError> esegui(const store::Store& s, std::string_view now,
                                             Preparazione p) &&;
    // The checks and rows of a db_put, db_add or db_tx; nothing for another call.
    Preparazione prepara() const;

    // The canonical JSON text (see above).
    std::string scrivi() const;
    // Reads a call from JSON text; the text of the first rule broken otherwise.
    static std::expected<Chiamata, std::string> leggi(std::string_view text);

    bool operator==(const Chiamata&) const = default;

  private:
    Variante v_;
};

// A result of the store or of the CRM dispatcher as the answer's JSON; a value the writer cannot
// take gives "app/serializzazione" with the writer's text. The one conversion between the two
// JSON kinds on the way out of a data call.
std::expected<Risposta, CmdError> in_json(const nlohmann::json& value);

// Set only by the test bridge: the bytes after which a piece of a list read (DbGetAllPiece) ends,
// in place of store::PIECE_BYTES, so that tests of many pieces move kilobytes; none: the store's.
void pezzo_di_prova(std::optional<std::size_t> byte);

}  // namespace postazioni::chiamata
