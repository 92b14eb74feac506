#pragma once
// Export and import of all gym data as one JSON document:
//   {"tables": {"agenda_exceptions": [...], ..., "crm_settings": [{"key","value"}...], ...},
//    "version": 4}
// Objects keep their members in ascending byte order of the keys. Devices travel without their
// signing secret and request counter; the replies kept for replaying workstation calls and the
// stored schema version never travel.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::backup {

using Json = nlohmann::json;
using store::sql::Connection;

// The version written by the export; the import reads 1 to 4.
inline constexpr std::int64_t EXPORT_VERSION = 4;

// The longest text the import restores in one column, in bytes: far above anything this program
// writes (10,000 characters of notes) or wrote before its length rules. A longer one is refused,
// naming the table, column and row: "testo troppo lungo in {table}.{column} (riga {n}): al
// massimo 4 MiB". The texts of a whole file are bounded by the file's size (its reader's bound).
inline constexpr std::size_t MAX_TESTO_CAMPO = std::size_t{4} << 20;
// The most "crm_settings" rows a document may hold (this version knows seven keys): "troppe
// impostazioni nel backup CRM: al massimo 10.000 righe".
inline constexpr std::size_t MAX_IMPOSTAZIONI = 10'000;
// Names of skipped settings keys kept for the outcome.
inline constexpr std::size_t MAX_IGNORATE = 20;

struct ExportTable {
    std::string_view name;
    std::span<const std::string_view> columns;
};

// The exported tables with their exported columns, in export and insertion order (the import
// deletes in the reverse order).
std::span<const ExportTable> export_tables();

// The whole export document.
Result<Json> crm_export(const Connection& conn);

// The export document as its text (what scrivi_export writes), in one buffer sized by a first
// pass: what `crm_export` answers, never held as a tree. "app/memoria" "memoria esaurita" when the
// text does not fit (the buffer is freed, nothing else was built).
Result<std::vector<std::uint8_t>> crm_export_testo(const Connection& conn);

// The export document as compact JSON text, written as the page writes back the value it reads
// (JSON.stringify after JSON.parse): members in byte order of their names, texts with bytes that
// are not UTF-8 as U+FFFD, integers beyond 2^53 and reals as the page prints the nearest double.
// `scrivi` gets the text in pieces of about 64 KiB; the document is never held whole. `righe`, when
// given, is told the number of rows written so far with each piece. `rifiutato`, when given, is
// told each value the import of this document would refuse (only a database an earlier version
// filled holds one), with the import's error: a text past MAX_TESTO_CAMPO, a value in which the
// program's reader of its column finds no meaning (crm::stored).
Result<void> scrivi_export(const Connection& conn,
                           const std::function<void(std::string_view)>& scrivi,
                           const std::function<void(std::size_t)>& righe = {},
                           const std::function<void(const CrmError&)>& rifiutato = {});

// Replaces all gym data with the document's content, inside one transaction (joining the caller's
// when one is open): the gym data is either wholly replaced or left exactly as it was. A
// "crm_settings" key other than those of crm::settings (a newer or older program's) is skipped, as
// are an empty key and "schema_version"; a known key's value is kept whatever its text (its reader
// gives every text a meaning). A column's value is taken as the column holds it (a text of digits
// in an INTEGER column is a number, a number in a TEXT column a text) and judged by the program's
// reader of its kind (crm::stored): kept, or stored in the program's form where statements compare
// it (dates, a visit's instant, an empty amount), or refused when that reader finds no meaning in
// it: "valore non ammesso in {table}.{column} (riga {n}): {value}". Refused besides the document's
// own faults: a text above MAX_TESTO_CAMPO, more than MAX_IMPOSTAZIONI settings rows, and a row
// breaking a constraint of the schema: "db/constraint" "vincolo {not null|check|unique|foreign
// key} non rispettato in {table} (riga {n}): {what SQLite names}". Rows count from 1 in the order
// of the table's list. Every refusal carries its fields (`dati`: `motivo` and, as it has them,
// `tabella`, `colonna`, `riga`, `valore`, `massimo`, `vincolo`, `id`, `n`), for the page to say it
// in the screen's language.
Result<void> crm_import(const Connection& conn, const Json& document);

// The import of a document whose parts arrive in any order of its tables (as a text lists them),
// one row at a time. Runs inside the caller's transaction, which the caller rolls back unless
// `finisci` succeeds. The answer is the import's: the failure found first in the order the whole
// document is imported in (the version, the tables object, then "crm_settings" and the tables of
// export_tables() in order, each list in its own order), whatever order the parts came in; rows
// of a table after its first failure are not written.
class Importatore {
  public:
    // `max_testo`: the longest text of a column (tests give a smaller one).
    explicit Importatore(const Connection& conn, std::size_t max_testo = MAX_TESTO_CAMPO);
    ~Importatore();
    Importatore(const Importatore&) = delete;
    Importatore& operator=(const Importatore&) = delete;

    // The next element of "crm_settings".
    void impostazione(const Json& elemento);
    // The next row of the table at `t` in export_tables().
    void riga(std::size_t t, const Json& row);
    // The member `table` ("crm_settings" or an exported table) is not an array.
    void non_elenco(std::string_view table);
    // A failure is known that ends the import (a document read in order need not go on).
    bool fallito() const;
    // Whether the rows of "crm_settings" (`t` none) or of the table at `t` can still change the
    // answer: no failure is known of that list or of one imported before it.
    bool serve(std::optional<std::size_t> t) const;
    // The end of the document: its "version" member (nullptr when missing) and whether its
    // "tables" member is an object. The references of every row are checked then, table by
    // table; `verifica`, when given, is told how far (its work done of the whole, now and then).
    using Verifica = std::function<void(std::size_t fatto, std::size_t totale)>;
    Result<void> finisci(const Json* version, bool tables_oggetto, const Verifica& verifica = {});
    // Settings keys skipped as unknown: the first MAX_IGNORATE names and how many rows.
    const std::vector<std::string>& ignorate() const;
    std::int64_t n_ignorate() const;

  private:
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// The row values of one table of the "tables" object: none when the table is absent.
Result<std::vector<const Json*>> rows(const Json& tables, std::string_view table);

// One column value of an imported row (nullptr: the member is missing) as an SQL value. A value
// that cannot be stored is refused with "valore non ammesso in {table}.{column}: {value}", the
// value's compact JSON cut to its first 200 bytes ("…" after a cut).
Result<store::sql::Value> to_sql(std::string_view table, std::string_view column,
                                 const Json* value);

// An array or object known by its first bytes as written only (a reader that did not keep it
// whole): `to_sql` refuses it as a value it cannot store, quoting those bytes.
Json valore_troncato(std::string_view inizio);
// A text a reader did not keep because it passed MAX_TESTO_CAMPO: the import refuses it as too
// long.
Json testo_oltre();

// "?1", "?2" ... "?n".
std::vector<std::string> placeholders(std::size_t n);

}  // namespace crm::backup
