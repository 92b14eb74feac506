/*
 * Registers the bodies of the data commands and of postazioni_stato, and gives the text that
 * describes each argument type. A data command moves its arguments into one Chiamata and passes it
 * to porta, which yields the answer; calls that may write go through con_ricevuta, so that the
 * answer can carry a receipt. They are all registered for the pool, since porta may wait.
 */
#include "commands/dati.hpp"

// g++ 12 reports moves of store::ops::Key (a std::variant) through the argument tuple as "may be
// used uninitialized"; the value is always constructed by the argument reader before the body.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "commands/porta.hpp"
#include "commands/postazione.hpp"

namespace commands {

namespace ch = postazioni::chiamata;
using store::ops::Key;
using store::ops::TxOp;
using Any = nlohmann::json;  // `doc` and `args`: held with their members in byte order
using Esito = std::expected<Json, CmdError>;

namespace {

// A call that may write: on a secondary, a write the main ran comes back with its receipt.
std::expected<ConRicevuta, CmdError> con_ricevuta(AppHandle& app, Chiamata c) {
    // porta writes through this pointer, so the string must outlive the call. It stays empty when
    // porta sets nothing, and is dropped when the call fails.
    std::string ricevuta;
    auto r = porta(app, std::move(c), &ricevuta);
    if (!r) return std::unexpected(std::move(r.error()));
    return ConRicevuta{std::move(*r), std::move(ricevuta)};
}

}  // namespace

// The names in braces stand in the same order as the parameters that follow `app` in the body. A
// change to a name, a type or the order must be made in CATALOGO too, because the tests compare
// the two.
void aggiungi_dati(Table& t) {
    t.add("db_get", Runs::pool, {"store", "key"}, [](AppHandle& app, std::string store, Key key) {
        return porta(app, ch::DbGet{std::move(store), std::move(key)});
    });
    t.add("db_get_all", Runs::pool, {"store"}, [](AppHandle& app, std::string store) {
        return porta(app, ch::DbGetAll{std::move(store)});
    });
    t.add("db_put", Runs::pool, {"store", "doc"}, [](AppHandle& app, std::string store, Any doc) {
        return con_ricevuta(app, ch::DbPut{std::move(store), std::move(doc)});
    });
    t.add("db_add", Runs::pool, {"store", "doc"}, [](AppHandle& app, std::string store, Any doc) {
        return con_ricevuta(app, ch::DbAdd{std::move(store), std::move(doc)});
    });
    t.add("db_delete", Runs::pool, {"store", "key"},
          [](AppHandle& app, std::string store, Key key) {
              return con_ricevuta(app, ch::DbDelete{std::move(store), std::move(key)});
          });
    t.add("db_get_all_from_index", Runs::pool, {"store", "index", "query"},
          [](AppHandle& app, std::string store, std::string index, std::vector<Key> query) {
              return porta(
                  app, ch::DbGetAllFromIndex{std::move(store), std::move(index), std::move(query)});
          });
    t.add("db_get_all_keys_from_index", Runs::pool, {"store", "index", "query"},
          [](AppHandle& app, std::string store, std::string index, std::vector<Key> query) {
              return porta(app, ch::DbGetAllKeysFromIndex{std::move(store), std::move(index),
                                                          std::move(query)});
          });
    // The whole batch travels in a single DbTx: splitting it into several calls would give each
    // part its own outcome and its own receipt.
    t.add("db_tx", Runs::pool, {"store", "ops"},
          [](AppHandle& app, std::string store, std::vector<TxOp> ops) {
              return con_ricevuta(app, ch::DbTx{std::move(store), std::move(ops)});
          });
    t.add("db_is_empty", Runs::pool, [](AppHandle& app) { return porta(app, ch::DbIsEmpty{}); });
    t.add("db_entries", Runs::pool, {"vaultId", "kind", "view"},
          [](AppHandle& app, std::string vault_id, std::string kind, store::entry_view::View view) {
              return porta(app, ch::DbEntries{std::move(vault_id), std::move(kind), view});
          });
    // `after` is optional twice while it is read: an outer empty value means the argument was
    // refused, an inner one means JSON null. The body sees just the inner one.
    t.add("db_get_all_piece", Runs::pool, {"store", "index", "query", "after", "keys"},
          [](AppHandle& app, std::string store, std::string index, std::vector<Key> query,
             std::optional<Key> after, bool keys) {
              return porta(app, ch::DbGetAllPiece{std::move(store), std::move(index),
                                                  std::move(query), std::move(after), keys});
          });
    // This body does not look into `cmd`, so it cannot tell a read from a write; con_ricevuta
    // covers both, with an empty receipt when porta gives none.
    t.add("crm", Runs::pool, {"cmd", "args"}, [](AppHandle& app, std::string cmd, Any args) {
        return con_ricevuta(app, ch::Crm{std::move(cmd), std::move(args)});
    });
}

void aggiungi_stato_postazione(Table& t) {
    // Does not pass through porta: the answer is built from the Db and ModoApp held in this
    // process.
    t.add("postazioni_stato", Runs::pool,
          [](AppHandle& app) -> std::expected<StatoPostazione, CmdError> {
              return stato_postazione(app.state().get<Db>(),
                                      app.state().get<postazioni::ModoApp>());
          });
}

// Takes each text from the Arg specialisation that also reads the type, so description and reader
// stay together. With no default case, a compiler can warn when a new Tipo is left out.
std::string kind_of(Tipo tipo) {
    switch (tipo) {
        case Tipo::stringa:
            return Arg<std::string>::kind();
        case Tipo::chiave:
            return Arg<Key>::kind();
        case Tipo::qualsiasi:
            return Arg<Any>::kind();
        case Tipo::chiavi:
            return Arg<std::vector<Key>>::kind();
        case Tipo::operazioni:
            return Arg<std::vector<TxOp>>::kind();
        case Tipo::booleano:
            return Arg<bool>::kind();
        case Tipo::intero:
            return Arg<std::int64_t>::kind();
        case Tipo::vista:
            return Arg<store::entry_view::View>::kind();
        case Tipo::dopo:
            return Arg<std::optional<Key>>::kind();
    }
    // Reached just by a value that is none of the enumerators; it gives an empty text.
    return {};
}

}  // namespace commands
