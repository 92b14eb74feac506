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
//   figures the entry whose payload leaves out `gpsPoints` and `samples`, in whose place, when
//          the samples are a list, the figures the training models read of them come apart (what
//          the athlete pages draw; web/src/db/sampleFigures.ts reduces samples the same way, step
//          by step in the same order, so every figure is the same double):
//            {"lastT": the `t` of the last sample (null when it is no object with a number there),
//             "hr": [count, sum] of the heart rates from 30 to 220,
//             "hrAbove0": [count, sum] of the heart rates above 0,
//             "hrMax": the highest heart rate or null,
//             "efforts": the fastest time over 1000, 1609, 5000 and 10000 m (null where the
//                        samples with a time and a distance never cover it, or are fewer than two),
//             "threshold": [pace in s/km, mean heart rate or null] of the fastest window of at
//                          least 1200 s, or null},
//          a figure past a double's range as the text "Infinity", "-Infinity" or "NaN". A few
//          hundred bytes a session, whatever its samples.
//
// A value the view keeps is copied as stored, byte for byte; a value it changes keeps its members'
// order (a member given twice stays twice: a reader keeps the last, as the page and the store do;
// the columns or figures are those of the last list of samples, and none when a later `samples`
// is no list).
// The whole record is checked as the store's reader checks it (JSON syntax, escapes and surrogate
// pairs, UTF-8, containers at most util::json_depth::MAX_DEPTH deep), the parts left out too, so a
// damaged record is refused by every view as the whole read refuses it. A record that is not an
// object, or has no `entry`, reads as null.

#include <optional>
#include <string>
#include <string_view>

namespace store::entry_view {

enum class View { heads, lean, figures };

// "heads", "lean" or "figures"; nullopt for any other text.
std::optional<View> parse(std::string_view name);
// The name `parse` reads as `view`.
std::string_view name(View view);

// Appends the view of one stored record to `out` and what the view makes of its samples (their
// columns, or their figures) to `columns` (null for the heads, and without a list of samples);
// false when the record is not well-formed (both are then as they were).
bool append(std::string_view record, View view, std::string& out, std::string& columns);

// Whether `record` is one JSON value the store's reader reads: the check every view makes of the
// whole record, for readers that copy a stored record as it is.
bool well_formed(std::string_view record);

}  // namespace store::entry_view
