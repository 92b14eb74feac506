#pragma once
// The judgement of stored values at the opening of a database (crm/stored.hpp): once per database
// and per version of the judge, after the schema's migration, every value of every judged column
// is read by the judge of its kind:
//   - a value whose meaning is plain is rewritten in the program's form (what a restore stores);
//   - a value with no meaning in a column the program writes is cleared (crm::stored::missing);
//   - a value with no meaning in a column a person types is kept as it is, and named: the first
//     MAX_NAMED of them, and how many, under the settings key UNREAD_KEY, for the settings page
//     (`unread_values`, the command crm_unread_values); each reader reads it as missing.
// A rewrite that would meet a unique index (two bookings of one member, one of them stored with a
// time) keeps the value as it is, read by its meaning, and is named as the restore names a row
// breaking the index.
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
// narrower range): every database is judged again at its next opening.
inline constexpr std::int64_t JUDGE_VERSION = 1;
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
// restore's refusal names a value: motivo, tabella, colonna, riga, id, valore...]}. Each named
// value is looked up again: one corrected since (or whose row is gone) is left out and counted
// off. Nothing named: n 0 and no values.
Result<nlohmann::json> unread_values(const store::sql::Connection& conn);

}  // namespace crm::stored
