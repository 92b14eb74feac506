#pragma once
// The application's 46 IPC commands: name, how they run and their arguments (JSON name and
// type), in the order of their areas. The command table registers a body only for the commands
// that have one; the others are refused as commands that do not exist until theirs arrives.
// Tests hold every registered command to this list.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "commands/table.hpp"

namespace commands {

enum class Tipo {
    stringa,     // JSON string
    chiave,      // a document key: integer in the signed 64-bit range, or string
    qualsiasi,   // any JSON value, null included
    chiavi,      // array of keys
    operazioni,  // array of batch operations {op: "put", doc} / {op: "delete", key}
    booleano,    // JSON boolean
    intero,      // integer in the signed 64-bit range
    vista,       // a view of an athlete's entries: "heads", "lean" or "figures"
    dopo,        // a document key, or null
};

struct Argomento {
    std::string_view nome;
    Tipo tipo;
};

struct Voce {
    std::string_view nome;
    Runs runs;
    std::array<Argomento, 5> argomenti_;
    std::size_t n = 0;
    constexpr std::span<const Argomento> argomenti() const { return {argomenti_.data(), n}; }
};

inline constexpr std::array<Voce, 46> CATALOGO{{
    {"db_get", Runs::pool, {{{"store", Tipo::stringa}, {"key", Tipo::chiave}}}, 2},
    {"db_get_all", Runs::pool, {{{"store", Tipo::stringa}}}, 1},
    {"db_put", Runs::pool, {{{"store", Tipo::stringa}, {"doc", Tipo::qualsiasi}}}, 2},
    {"db_add", Runs::pool, {{{"store", Tipo::stringa}, {"doc", Tipo::qualsiasi}}}, 2},
    {"db_delete", Runs::pool, {{{"store", Tipo::stringa}, {"key", Tipo::chiave}}}, 2},
    {"db_get_all_from_index",
     Runs::pool,
     {{{"store", Tipo::stringa}, {"index", Tipo::stringa}, {"query", Tipo::chiavi}}},
     3},
    {"db_get_all_keys_from_index",
     Runs::pool,
     {{{"store", Tipo::stringa}, {"index", Tipo::stringa}, {"query", Tipo::chiavi}}},
     3},
    {"db_tx", Runs::pool, {{{"store", Tipo::stringa}, {"ops", Tipo::operazioni}}}, 2},
    {"db_is_empty", Runs::pool, {}, 0},
    {"db_entries",
     Runs::pool,
     {{{"vaultId", Tipo::stringa}, {"kind", Tipo::stringa}, {"view", Tipo::vista}}},
     3},
    {"crm", Runs::pool, {{{"cmd", Tipo::stringa}, {"args", Tipo::qualsiasi}}}, 2},
    {"db_get_all_piece",
     Runs::pool,
     {{{"store", Tipo::stringa},
       {"index", Tipo::stringa},
       {"query", Tipo::chiavi},
       {"after", Tipo::dopo},
       {"keys", Tipo::booleano}}},
     5},
    {"tabella_leggi", Runs::pool, {{{"nome", Tipo::stringa}, {"dati", Tipo::stringa}}}, 2},
    {"postazioni_stato", Runs::pool, {}, 0},
    {"postazione_dati_locali", Runs::pool, {}, 0},
    {"postazione_collega", Runs::pool, {{{"codice", Tipo::stringa}, {"nome", Tipo::stringa}}}, 2},
    {"postazione_scollega", Runs::pool, {}, 0},
    {"postazione_riprova", Runs::pool, {}, 0},
    {"postazione_ricevuta", Runs::pool, {{{"ricevuta", Tipo::stringa}}}, 1},
    {"postazioni_imposta", Runs::pool, {{{"attivo", Tipo::booleano}}}, 1},
    {"postazioni_collega", Runs::task, {}, 0},
    {"postazioni_chiudi_collegamento", Runs::task, {}, 0},
    {"postazioni_elenco", Runs::task, {}, 0},
    {"postazioni_scollega", Runs::task, {{{"id", Tipo::intero}}}, 1},
    {"ingressi_stato", Runs::task, {}, 0},
    {"ingressi_imposta", Runs::pool, {{{"attivo", Tipo::booleano}}}, 1},
    {"ingressi_collega", Runs::task, {}, 0},
    {"ingressi_chiudi_collegamento", Runs::task, {}, 0},
    {"ingressi_dispositivi", Runs::task, {}, 0},
    {"ingressi_scollega", Runs::task, {{{"id", Tipo::intero}}}, 1},
    {"ingressi_rigenera_certificato", Runs::pool, {}, 0},
    {"ingressi_rigenera_radice", Runs::pool, {}, 0},
    {"ingressi_certificato", Runs::pool, {}, 0},
    {"aggiornamento_controlla", Runs::pool, {}, 0},
    {"aggiornamento_installa", Runs::pool, {}, 0},
    {"backup_esporta",
     Runs::pool,
     {{{"appVersion", Tipo::stringa},
       {"exportedAt", Tipo::stringa},
       {"manifest", Tipo::stringa},
       {"stores", Tipo::qualsiasi},
       {"frase", Tipo::stringa}}},
     5},
    {"backup_parte", Runs::pool, {{{"file", Tipo::stringa}, {"da", Tipo::intero}}}, 2},
    {"backup_carica",
     Runs::pool,
     {{{"file", Tipo::stringa}, {"dati", Tipo::stringa}, {"totale", Tipo::intero}}},
     3},
    {"backup_leggi", Runs::pool, {{{"file", Tipo::stringa}, {"frase", Tipo::stringa}}}, 2},
    {"backup_ripristina", Runs::pool, {{{"file", Tipo::stringa}, {"frase", Tipo::stringa}}}, 2},
    {"backup_domanda", Runs::task, {{{"file", Tipo::stringa}}}, 1},
    {"backup_chiudi", Runs::pool, {{{"file", Tipo::stringa}}}, 1},
    {"avvio_stato", Runs::task, {}, 0},
    {"avvio_copie_dette", Runs::task, {}, 0},
    {"chiamata_parte",
     Runs::pool,
     {{{"id", Tipo::stringa}, {"testo", Tipo::stringa}, {"fine", Tipo::booleano}}},
     3},
    {"risposta_parte", Runs::pool, {{{"id", Tipo::stringa}}}, 1},
}};

// The voice of `name`, or nullptr.
constexpr const Voce* voce(std::string_view name) {
    for (const Voce& v : CATALOGO)
        if (v.nome == name) return &v;
    return nullptr;
}

}  // namespace commands
