#pragma once
// The judgement of stored values at the opening of a database (crm/stored.hpp,
// crm/judgement.hpp): once per database and per version of the judge, after the schema's
// migration, every value of every table is read as a restore of its backup would receive it and
// judged as that restore judges it:
//   - a value whose meaning is plain is rewritten in the program's form (what a restore stores; a
//     BLOB in a column of free text becomes the text of its bytes);
//   - a value with no meaning in a column the program writes is cleared (crm::stored::missing);
//   - what a restore would refuse in a column a person types (a value with no meaning, a text
//     longer than it takes, a row a unique index refuses once in the program's form, a reference
//     to no row, too many settings) is kept as it is, and named as the restore names it: the first
//     MAX_NAMED, and how many, under the settings key UNREAD_KEY, for the settings page
//     (`unread_values`, the command crm_unread_values); each reader reads such a value as missing.
// The export names what its restore would refuse by the same judgement, so a database whose
// opening named nothing writes a backup its restore takes.
// The mark JUDGED_KEY = JUDGE_VERSION, written in the same transaction, is what each later opening
// reads (one settings row): the whole judgement runs again only for a database an earlier version
// restored into (its restore empties the settings), or once a newer judge is built.
// The export leaves both keys out and the import neither reads nor writes them from a document; it
// keeps the mark (every value it stores is judged) and drops the names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace crm::stored {

inline constexpr std::string_view JUDGED_KEY = "stored_judged";
inline constexpr std::string_view UNREAD_KEY = "stored_unread";
// Raised when the judge learns a rule that changes what an earlier one left (a new kind, a
// narrower range): every database is judged again at its next opening. 2: values of a type their
// column never holds (a BLOB, a real), texts longer than a restore takes, references to no row,
// settings, and the rows a unique index refuses named as the restore names them.
inline constexpr std::int64_t JUDGE_VERSION = 2;
// The values named at most; their number is kept beside them.
inline constexpr std::size_t MAX_NAMED = 1000;

// Whether `key` is one of the judgement's settings keys (never exported, never imported).
bool judge_key(std::string_view key);

// The work of a long step of the opening: the fraction done (0 to 1) and a short word for the
// phase ("valori": the stored values are judged).
using Progress = store::Progress;

// What one judgement did.
struct Judged {
    bool ran = false;           // false: the database was judged already
    std::size_t rewritten = 0;  // values stored in the program's form
    std::size_t cleared = 0;    // values with no meaning cleared in the program's columns
    std::size_t kept = 0;       // values with no meaning kept in a person's columns
};

// Judges the stored values once (see above), in one transaction on the opening's connection: the
// migration's when one is open (the migration and the judgement are then one change), else its
// own.
// `progress`, when given, is told the fraction done now and then (each few thousand rows) and 1
// at the end. A database failure is returned and nothing is changed.
store::sql::Result<Judged> judge_at_opening(const store::sql::Connection& conn,
                                            const Progress& progress = {});

// What the opening named, as it stands now: {"n": how many, "valori": [the fields of each, as a
// restore's refusal names it: motivo, tabella, colonna, riga, id, valore...]}. Each named value is
// judged again (judgement::still): one corrected since (or whose row is gone) is left out and
// counted off. Nothing named: n 0 and no values.
Result<nlohmann::json> unread_values(const store::sql::Connection& conn);

}  // namespace crm::stored
