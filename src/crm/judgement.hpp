#pragma once
// The one judgement of the gym's stored values, shared by the three that must agree on it: the
// restore of a backup (crm::backup, what it stores or refuses), the export (the values it names as
// ones its restore would refuse) and the opening of a database (crm/opening_judge.hpp: what it
// rewrites, clears, or keeps and names). What the export names is what its restore refuses, and
// what the opening kept and named is what the export of that database names: a database whose
// opening named nothing writes a backup its restore takes.
//
// A value is judged as the restore receives it (`received`): the text the export writes for it,
// read back as the import reads it. So besides the meaning each kind's judge gives
// (crm/stored.hpp), the restore's every reason is judged here:
//   - a text longer than the restore takes (MAX_TEXT): "testo-lungo";
//   - a value of a type SQLite stores but the column's kind never holds: a real with a fraction
//     where an integer belongs (written as that number, whose type the import cannot store:
//     "tipo"); a BLOB, written as its bytes in a column of free text (whose meaning they are, and
//     the opening stores them as that text) and elsewhere as its SQL literal X'..', which has no
//     meaning in any kind (the kind's reason: "data", "intero"...);
//   - rows that a unique index refuses once their values are in the program's form (two bookings
//     of one member for one lesson, one stored with a time: "vincolo" "unique", the later row
//     by id, as the restore inserts them in that order) (`Table`);
//   - references to no row ("riferimento") (`Table`);
//   - more settings rows than the restore takes, a settings text longer than it takes
//     ("impostazioni", "testo-lungo").
// The document's own faults ("versione", "senza-tabelle", "non-elenco") never come from the
// program's export.

#include <cstddef>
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
#include "crm/stored.hpp"
#include "store/sqlite.hpp"

namespace crm::judgement {

using store::sql::Connection;
using store::sql::Value;
using stored::Column;

// The longest text a restore takes in one column, in bytes (crm::backup::MAX_TESTO_CAMPO).
inline constexpr std::size_t MAX_TEXT = std::size_t{4} << 20;
// The most settings rows a restore takes (crm::backup::MAX_IMPOSTAZIONI).
inline constexpr std::size_t MAX_SETTINGS = 10'000;

// A text for JSON: bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid part.
std::string valid_utf8(std::string s);

// A stored value as the restore of the program's backup receives it, as the column holds it
// (stored::as_held). `json` is set when the import cannot store the JSON the export writes for it
// (a number with a fraction where an integer belongs, an integer past the signed range once the
// page has printed it): that JSON's text, which the restore refuses as "tipo".
struct Received {
    Value value;
    std::optional<std::string> json;
};
Received received(const Column& c, const Value& stored);
Received received(const Column& c, Value&& stored);
// A column of free text: any text is its meaning (its length aside), a BLOB's bytes too.
bool free_text(const Column& c);

// What the program makes of a value as a restore receives it.
struct Judged {
    // Its meaning in the program's form; none when it has none (or is too long).
    std::optional<Value> meaning;
    // What a restore stores: the meaning, or the column's missing value for a program's column
    // where that is harmless (stored::Column::missing_on_restore); none: the restore refuses it.
    std::optional<Value> restored;
};
Judged judge(const Column& c, const Received& r, std::size_t max_text = MAX_TEXT);

// The restore's refusal of a value it does not store (`judge` gave no `restored`), naming the
// value's row (its place in its table's list, from 1) and, when known, its id.
CrmError refusal(const Column& c, const Received& r, std::size_t row,
                 std::optional<std::int64_t> id, std::size_t max_text = MAX_TEXT);

// The refusals themselves, as the restore words them.
CrmError too_long(std::string_view table, std::string_view column, std::size_t row,
                  std::size_t max);
CrmError not_storable(std::string_view table, std::string_view column, std::string_view json);
CrmError too_many_settings(std::size_t max = MAX_SETTINGS);
// A row breaking a constraint: "vincolo {kind} non rispettato in {table} (riga {row}): {detail}".
CrmError constraint(std::string_view kind, std::string_view table, std::size_t row,
                    std::string_view detail);
// "riferimento senza destinazione in {table}.{column} (id {id}): {value}".
CrmError dangling(std::string_view table, std::string_view column, std::string_view id,
                  std::string_view value);
// A refusal of a value of a row with the row's place and id in its fields.
CrmError with_row(CrmError e, std::size_t row, std::optional<std::int64_t> id);

// The judgement of one table's rows, walked in id order as a restore inserts them, beyond each
// value's own: which rows a unique index refuses once their values are in the program's form, and
// which references lead to no row. The opening and the export each walk the table and tell every
// row; what this finds is told through `name` (the restore's refusal, with the row's place and id
// in its fields), in the order the walk meets it (a row's references with the row, the rows a
// unique index refuses once the table ends).
class Table {
  public:
    // `columns`: the table's columns the walk reads, in the order of the values it tells.
    Table(const Connection& conn, std::string_view table, std::span<const Column* const> columns);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The columns of a unique index (a value of one of them that changes waits for `end`).
    bool in_unique_index(std::size_t column) const;
    // The columns whose values `row` reads (a unique index's, a reference's); of the others it
    // reads only whether a restore takes them.
    bool reads(std::size_t column) const;

    // A row, with its stored values and what each becomes (none: no meaning, kept as stored;
    // what a restore stores otherwise). Its references to no row are told to `name`.
    void row(std::int64_t id, std::size_t place, std::span<const Value> stored,
             std::span<const std::optional<Value>> after);

    // The end of the table: the rows a unique index refuses are told to `name`. Answers the ids
    // of the rows whose values in a unique index must stay as stored: they meet another row's.
    Result<std::vector<std::int64_t>> end();

    std::function<void(CrmError)> name;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// Whether the row `id` of `table` still has a value the named refusal `fields` names (as `Table`,
// `judge` and the settings' check named it): the opening's list as it stands now.
Result<bool> still(const Connection& conn, const nlohmann::json& fields);

// The settings rows an export carries: all but the schema's version and the keys of the
// opening's judgement (crm/opening_judge.hpp).
inline constexpr std::string_view EXPORTED_SETTINGS =
    "key NOT IN ('schema_version', 'stored_judged', 'stored_unread')";

// The settings an export carries, in its order (by key): their count past MAX_SETTINGS, and each
// value longer than MAX_TEXT (named with its place and its rowid as id), told to `name`.
Result<void> settings(const Connection& conn, const std::function<void(CrmError)>& name,
                      std::size_t max_text = MAX_TEXT);

}  // namespace crm::judgement
