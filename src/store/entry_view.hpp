#pragma once
// What the athlete pages read of an athlete's entries: the `entry` of each record of the entries
// store ({key, vaultId, startedAt, entry}), seen through a view, written as JSON text straight from
// the stored text, without building the document.
//
//   heads  the entry without its `payload` (kind, id, storageKey, the four timestamps, hash): what
//          the merge of an import compares.
//   lean   the entry whose payload leaves out `gpsPoints` and its list of `samples`, which comes
//          apart as columns of the members `t`, `hr` and `dM` of each sample (time, heart rate,
//          distance: what the training models read of a sample), {"t":[...],"hr":[...],"dM":[...]},
//          null where a sample lacks the member; about half the text of the same samples as
//          objects. A sample with none of them (or no object) takes no place in the columns: when
//          there is one, the columns also carry the number of samples and the places of those they
//          hold, {"t":[...],"hr":[...],"dM":[...],"n":N,"at":[...]}, so the columns of an entry
//          never take more than about three times its samples' text (a sample `0` took `null`
//          three times). Everything else as stored.
//
// A value the view keeps is copied as stored, byte for byte; a value it changes keeps its members'
// order (a member given twice stays twice: a reader keeps the last, as the page and the store do;
// the columns are those of the last list of samples, and none when a later `samples` is no list).
// The whole record is checked as the store's reader checks it (JSON syntax, escapes and surrogate
// pairs, UTF-8, containers at most util::json_depth::MAX_DEPTH deep), the parts left out too, so a
// damaged record is refused by every view as the whole read refuses it. A record that is not an
// object, or has no `entry`, reads as null.

#include <optional>
#include <string>
#include <string_view>

namespace store::entry_view {

enum class View { heads, lean };

// "heads" or "lean"; nullopt for any other text.
std::optional<View> parse(std::string_view name);

// Appends the view of one stored record to `out` and the columns of its samples to `columns` (null
// for the heads, and without a list of samples); false when the record is not well-formed (both
// are then as they were).
bool append(std::string_view record, View view, std::string& out, std::string& columns);

// Whether `record` is one JSON value the store's reader reads: the check every view makes of the
// whole record, for readers that copy a stored record as it is.
bool well_formed(std::string_view record);

}  // namespace store::entry_view
