#pragma once
// The twelve data commands (`db_*` and `crm`) and the argument types they take: each builds one
// Chiamata from its arguments and hands it to the gate on the blocking pool; the contents of
// `doc`, `args`, `query` and `ops` travel unchanged.

#include <optional>
#include <string>

#include "commands/catalogo.hpp"
#include "commands/table.hpp"
#include "store/entry_view.hpp"
#include "store/ops.hpp"

namespace commands {

// A document key: a JSON integer in the signed 64-bit range or a JSON string.
template <>
struct Arg<store::ops::Key> {
    static std::optional<store::ops::Key> read(const Args& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return store::ops::Key(static_cast<std::int64_t>(u));
        }
        if (v.is_number_integer()) return store::ops::Key(v.get<std::int64_t>());
        if (v.is_string()) return store::ops::Key(v.get<std::string>());
        return std::nullopt;
    }
    static std::string kind() { return "una chiave (intero a 64 bit con segno o stringa)"; }
};

// A key or null (`after` of a piece of a list read: null reads from the first item).
template <>
struct Arg<std::optional<store::ops::Key>> {
    static std::optional<std::optional<store::ops::Key>> read(const Args& v) {
        if (v.is_null()) return std::optional<store::ops::Key>{};
        auto k = Arg<store::ops::Key>::read(v);
        if (!k) return std::nullopt;
        return std::optional<store::ops::Key>(std::move(*k));
    }
    static std::string kind() { return Arg<store::ops::Key>::kind() + " o null"; }
};

// One batch operation, read as the document store reads it.
template <>
struct Arg<store::ops::TxOp> {
    static std::optional<store::ops::TxOp> read(Args& v) {
        // An operation holds its document one level below the operation itself.
        if (!util::json_depth::within(v, util::json_depth::MAX_DEPTH + 1)) return std::nullopt;
        auto op = store::ops::read_tx_op(std::move(v));
        if (!op) return std::nullopt;
        return std::move(*op);
    }
    static std::string kind() {
        return "un'operazione {\"op\": \"put\", \"doc\"} o {\"op\": \"delete\", \"key\"}";
    }
};

// A view of the athlete's entries: "heads", "lean" or "figures" (store/entry_view.hpp).
template <>
struct Arg<store::entry_view::View> {
    static std::optional<store::entry_view::View> read(const Args& v) {
        if (!v.is_string()) return std::nullopt;
        return store::entry_view::parse(v.get_ref<const std::string&>());
    }
    static std::string kind() { return "una vista delle voci (\"heads\", \"lean\" o \"figures\")"; }
};

// Registers db_get, db_get_all, db_put, db_add, db_delete, db_get_all_from_index,
// db_get_all_keys_from_index, db_tx, db_is_empty, db_entries, db_get_all_piece and crm.
void aggiungi_dati(Table& t);
// Registers postazioni_stato.
void aggiungi_stato_postazione(Table& t);

// What Table::Entry::kinds holds for an argument of type `tipo`.
std::string kind_of(Tipo tipo);

}  // namespace commands
