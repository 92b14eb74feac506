/*
 * Updates and deletes agenda series while keeping lesson bookings in step, and can preview either
 * change without leaving a trace. `update_series` and `delete_series` hand other kinds of series
 * straight on; for lessons they first collect the past bookings in `history`, then change series
 * and bookings together inside `atomic`. Bookings that no longer fall on a lesson are cancelled,
 * unless they belong to that history, in which case the whole change is refused with
 * `has_history`. `preview` runs the same functions inside a savepoint, reads the outcome, rolls
 * back and compares it with what it read beforehand.
 */
#include "crm/classes/impact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "crm/agenda/recurrence.hpp"
#include "crm/attendance.hpp"
#include "crm/classes/bookings.hpp"
#include "crm/classes/lessons.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"

namespace crm::classes::impact {

namespace {

namespace db = crm::query;
namespace series = agenda::series;
namespace recurrence = agenda::recurrence;
using agenda::series::Scope;
using store::sql::Value;

using db::fail;

template <class J>
void impact_json(J& j, const Impact& i) {
    j["cancelledBookings"] = i.cancelled_bookings;
    j["lessons"] = i.lessons;
    j["overCapacity"] = i.over_capacity;
    J kept = J::array();
    for (const auto& k : i.kept) {
        J e;
        e["occurrenceDate"] = k.occurrence_date;
        e["action"] = k.action;
        // Both branches are wrapped in `J` because the conditional operator needs one common type;
        // a missing value becomes JSON null.
        e["date"] = k.date ? J(*k.date) : J(nullptr);
        e["startTime"] = k.start_time ? J(*k.start_time) : J(nullptr);
        kept.push_back(std::move(e));
    }
    j["kept"] = std::move(kept);
}

// The occurrence dates of the series' lessons, from today on, whose seats taken exceed their
// capacity (a lesson without a capacity is never over).
Result<std::set<std::string>> over_capacity(const Connection& conn,
                                            const std::set<std::int64_t>& ids, Date today) {
    // A lesson moved to today or later from up to a year before still counts: its bookings are
    // read from there and its own date decides.
    auto counts = lessons::counts_between(conn, ids, (today - 366).to_string(), "9999-12-31");
    if (!counts) return fail(counts);
    // The seats taken are already in `counts`, so nothing below reads them from the lookup. The
    // cache is shared by all lookups of this pass.
    lessons::FindCache cache;
    cache.counts = false;
    std::set<std::string> out;
    for (const auto& [key, c] : *counts) {
        // An empty lesson cannot be over its capacity, which saves its lookup.
        if (c.booked == 0) continue;
        const auto date = stored::date(key.date);
        if (!date) continue;
        auto lesson = lessons::find(conn, key.series_id, *date, today, &cache);
        if (!lesson) {
            // Bookings may remain on a date that is no longer a lesson of the series; they are
            // passed over and do not fail the whole count.
            if (lesson.error().code == "crm/occurrence-not-found") continue;
            return fail(lesson);
        }
        if (lesson->past || lesson->info.capacity <= 0) continue;
        // Strictly more: 10 booked of 10 is full, 11 is over. The key is the rule's date even for
        // a moved lesson, and the same date in two of the given series counts once.
        if (c.booked > lesson->info.capacity) out.insert(key.date);
    }
    return out;
}

const char* action_text(recurrence::Action a) {
    switch (a) {
        case recurrence::Action::skip:
            return "skip";
        case recurrence::Action::move:
            return "move";
        case recurrence::Action::keep:
            break;
    }
    return "keep";
}

// Attendance pairs of the series before and after a change, recomputed together.
Result<attendance::Coppie> pairs_of(const Connection& conn, std::span<const std::int64_t> ids,
                                    Date today) {
    return attendance::coppie_delle_serie(conn, ids, today);
}

// The booking step of an update, by scope; `u` is the updated series.
Result<void> follow_update(const Connection& conn, std::int64_t s, const series::ResolvedScope& rs,
                           const Series& u, const std::set<std::int64_t>& past_booked,
                           std::string_view now) {
    // Changing a single occurrence neither moves nor cancels bookings, so the rule is not even
    // read.
    if (rs.scope == Scope::one) return {};
    auto rule = series::rule_of(u);
    if (!rule) return fail(rule);
    auto list = active(conn, s);
    if (!list) return fail(list);
    for (const auto& b : *list) {
        const auto date = stored::date(b.occurrence_date);
        if (!date) continue;
        // Days before the split stay with the old series, and so do their bookings.
        if (rs.scope == Scope::following && *date < *rs.date) continue;
        // The date still is a lesson under the new rule, so the booking lives on. With scope "all"
        // it already points at the right series; with "following" it is handed to the updated one.
        if (recurrence::is_occurrence(*rule, *date)) {
            if (rs.scope == Scope::all) continue;
            if (auto r = db::run(conn, "UPDATE crm_bookings SET series_id = ?1 WHERE id = ?2",
                                 {Value(u.id), Value(b.id)});
                !r)
                return r;
            continue;
        }
        // The booking has lost its lesson. If a weekly series goes from Monday to Tuesday, one for
        // Monday 2024-05-06 ends up here: cancelled normally, but refused when it is part of the
        // history.
        if (past_booked.contains(b.id)) return std::unexpected(has_history());
        if (auto r = bookings::cancel_row(conn, b.id, now); !r) return r;
    }
    return {};
}

// The booking step of a delete, by scope.
Result<void> follow_delete(const Connection& conn, std::int64_t s, const series::ResolvedScope& rs,
                           const std::set<std::int64_t>& past_booked, std::string_view now) {
    // Deleting the whole series removes its booking rows outright, cancelled ones included, so
    // history has to be ruled out first. The narrower scopes below keep the rows and mark them
    // cancelled.
    if (rs.scope == Scope::all) {
        if (!past_booked.empty()) return std::unexpected(has_history());
        return db::run(conn, "DELETE FROM crm_bookings WHERE series_id = ?1", {Value(s)});
    }
    auto list = active(conn, s);
    if (!list) return fail(list);
    // `rs.date` is read without a check: a scope other than "all" must come with a date.
    const std::string day = rs.date->to_string();
    for (const auto& b : *list) {
        if (rs.scope == Scope::one) {
            if (b.occurrence_date != day) continue;
        } else {
            const auto date = stored::date(b.occurrence_date);
            if (!date) continue;
            if (*date < *rs.date) continue;
        }
        // Tested for each booking in scope only, so history before the chosen day does not block a
        // delete from that day on.
        if (past_booked.contains(b.id)) return std::unexpected(has_history());
        if (auto r = bookings::cancel_row(conn, b.id, now); !r) return r;
    }
    return {};
}

// One booking that was not cancelled when a preview began.
struct Live {
    std::int64_t id = 0;
    std::int64_t series_id = 0;
    std::string occurrence_date;
};

// Reads every series and not just the one being changed, so that `preview` counts a cancellation
// wherever it happens. Series and date are kept because the rows may have changed or gone by the
// time they are compared.
Result<std::vector<Live>> live_bookings(const Connection& conn) {
    auto st = db::prepare(
        conn,
        "SELECT id, series_id, occurrence_date FROM crm_bookings WHERE status <> 'cancelled'");
    if (!st) return fail(st);
    std::vector<Live> out;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        Live l{r.integer(0), r.integer(1), r.text(2)};
        out.push_back(std::move(l));
    });
    if (!walked) return fail(walked);
    return out;
}

// Ids are enough for the second reading: `preview` only asks which of the earlier bookings are
// still there.
Result<std::vector<std::int64_t>> live_ids(const Connection& conn) {
    auto st = db::prepare(conn, "SELECT id FROM crm_bookings WHERE status <> 'cancelled'");
    if (!st) return fail(st);
    std::vector<std::int64_t> out;
    auto walked = db::each_row(*st, [&](db::Row&) -> Result<void> {
        auto id = query::int_of(*st, 0);
        if (!id) return std::unexpected(CrmError(id.error()));
        out.push_back(*id);
        return {};
    });
    if (!walked) return fail(walked);
    return out;
}

// A set of booking ids for membership tests: a bitmap over [lowest, highest] when the ids are
// dense enough for it to take no more words than there are ids (row ids usually are), else the
// ids sorted.
class IdSet {
  public:
    explicit IdSet(std::vector<std::int64_t> ids) {
        if (ids.empty()) return;
        const auto [lo, hi] = std::ranges::minmax(ids);
        // Subtracted as unsigned numbers, since the distance between a very low and a very high id
        // can exceed the signed range.
        const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        // Ids 100 to 163 have span 63, and 63 / 64 = 0, so a single word holds them. Ids 1 and
        // 1000 have span 999, and 999 / 64 = 15 is more than 2, so they go to the sorted list.
        if (span / 64 <= ids.size()) {
            lowest_ = lo;
            bits_.assign(span / 64 + 1, 0);
            for (const auto id : ids) {
                // With lowest id 1, id 130 is at offset 129: word 2, bit 1.
                const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lo);
                bits_[at / 64] |= std::uint64_t{1} << (at % 64);
            }
            return;
        }
        std::ranges::sort(ids);
        sorted_ = std::move(ids);
    }

    bool contains(std::int64_t id) const {
        if (!bits_.empty()) {
            // Ids outside the bitmap on either side are answered here and below, before any word
            // is read.
            if (id < lowest_) return false;
            const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lowest_);
            if (at / 64 >= bits_.size()) return false;
            return (bits_[at / 64] >> (at % 64)) & 1U;
        }
        // Also the path of an empty set, where both vectors are empty and the search finds
        // nothing.
        return std::ranges::binary_search(sorted_, id);
    }

  private:
    std::int64_t lowest_ = 0;
    std::vector<std::uint64_t> bits_;
    std::vector<std::int64_t> sorted_;
};

// Rolls the preview back. When the preview's savepoint opened the transaction and the rollback
// fails, the transaction is rolled back whole: the tentative change must never stay open on the
// connection for later writes to join.
Result<void> close_preview(const Connection& conn, bool opened_transaction) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released too.
    // Both are in one exec so that a failed rollback does not go on to the release, which would
    // commit the change if this savepoint is the outermost.
    auto r = conn.exec("ROLLBACK TO impact_preview; RELEASE impact_preview");
    // A transaction that was open before the preview belongs to the caller and is left to it. The
    // result of this second rollback is dropped because the first error is the one reported.
    if (!r && opened_transaction && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    if (!r) return std::unexpected(CrmError(r.error()));
    return {};
}

// Performs the change; the answer is the id of the series the change answers (the new one of a
// "following" update), the series' own for a delete.
Result<std::int64_t> perform(const Connection& conn, std::int64_t id, std::string_view action,
                             const std::optional<SeriesInput>& input, std::string_view scope,
                             const std::optional<std::string>& occurrence_date, Date today,
                             std::string_view now) {
    // An "update" without input falls through to the invalid-input error at the end.
    if (action == "update" && input) {
        auto u = update_series(conn, id, *input, scope, occurrence_date, today, now);
        if (!u) return fail(u);
        return u->id;
    }
    if (action == "delete") {
        if (auto r = delete_series(conn, id, scope, occurrence_date, today, now); !r)
            return fail(r);
        return id;
    }
    return std::unexpected(CrmError::invalid_input("anteprima di un'operazione sconosciuta"));
}

// What the change did besides its cancellations, read inside the preview before it is undone.
struct Seen {
    std::set<std::string> over;
    std::vector<KeptException> kept;
};

Result<Seen> seen_after(const Connection& conn, std::int64_t id, std::int64_t answered,
                        Date today) {
    Seen out;
    // After a "following" update the lessons are split between two series, so both are checked.
    // Otherwise the two ids are equal and the set holds one.
    auto over = over_capacity(conn, {id, answered}, today);
    if (!over) return fail(over);
    out.over = std::move(*over);
    // The same id means that no new series was made, so there are no carried-over exceptions to
    // list.
    if (answered == id) return out;
    auto kept = series::exceptions_of(conn, answered, Texts::listed);
    if (!kept) return fail(kept);
    for (const auto& e : *kept) {
        KeptException k{e.original_date.to_string(), action_text(e.action), std::nullopt,
                        std::nullopt};
        // Only a move has a new date or time to show; for skip and keep both stay null.
        if (e.action == recurrence::Action::move) {
            if (e.date) k.date = e.date->to_string();
            k.start_time = e.start_time;
        }
        out.kept.push_back(std::move(k));
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Impact& i) {
    impact_json(j, i);
}
void to_json(nlohmann::ordered_json& j, const Impact& i) {
    impact_json(j, i);
}

// Shared by the update and delete paths, so callers meet one error code whichever change was
// refused.
CrmError has_history() {
    return CrmError("crm/lesson-has-history",
                    "la serie ha lezioni passate con prenotazioni: cancellala da una data in poi");
}

namespace detail {

// A savepoint works both on its own and inside an open transaction, which lets the change run
// nested in the savepoint of `preview`.
Result<void> open_op(const Connection& conn) {
    return db::run(conn, "SAVEPOINT impact_op");
}

Result<void> release_op(const Connection& conn) {
    return db::run(conn, "RELEASE impact_op");
}

Result<void> undo_op(const Connection& conn) {
    // One exec: the release runs only when the rollback succeeded.
    if (auto r = conn.exec("ROLLBACK TO impact_op; RELEASE impact_op"); !r)
        return std::unexpected(CrmError(r.error()));
    return {};
}

}  // namespace detail

// Returns the ids of bookings, booked or no-show, whose lesson is past; waiting and cancelled ones
// are no history. It must run before the series changes, because each date is looked up under the
// rule as it stands.
Result<std::set<std::int64_t>> history(const Connection& conn, std::int64_t series_id, Date today) {
    auto st = db::prepare(conn,
                          "SELECT id, occurrence_date FROM crm_bookings WHERE series_id = ?1 AND "
                          "status IN ('booked','no_show')",
                          {Value(series_id)});
    if (!st) return fail(st);
    std::vector<ActiveBooking> rows;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        ActiveBooking b{r.integer(0), r.text(1)};
        rows.push_back(std::move(b));
    });
    if (!walked) return fail(walked);
    // One read-only pass: the lookups share what they load, and only the past flag is read.
    lessons::FindCache cache;
    cache.counts = false;
    std::set<std::int64_t> out;
    for (const auto& b : rows) {
        const auto date = stored::date(b.occurrence_date);
        if (!date) continue;
        auto lesson = lessons::find(conn, series_id, *date, today, &cache);
        if (!lesson) {
            // A booking whose date is no lesson of the series is left out of the history, so it
            // does not block a change.
            if (lesson.error().code == "crm/occurrence-not-found") continue;
            return fail(lesson);
        }
        // The lesson's own flag decides and not the booking's date, since the two can differ for a
        // moved lesson.
        if (lesson->past) out.insert(b.id);
    }
    return out;
}

// Everything but cancelled, so waiting and no-show bookings are included. The rows are read to the
// end before returning, so callers can write to the same table while they loop over the list.
Result<std::vector<ActiveBooking>> active(const Connection& conn, std::int64_t series_id) {
    auto st = db::prepare(conn,
                          "SELECT id, occurrence_date FROM crm_bookings WHERE series_id = ?1 AND "
                          "status <> 'cancelled' ORDER BY id",
                          {Value(series_id)});
    if (!st) return fail(st);
    std::vector<ActiveBooking> out;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        ActiveBooking b{r.integer(0), r.text(1)};
        out.push_back(std::move(b));
    });
    if (!walked) return fail(walked);
    return out;
}

Result<void> promote_all(const Connection& conn, std::int64_t series_id, Date today,
                         std::string_view now) {
    auto list = active(conn, series_id);
    if (!list) return fail(list);
    std::set<std::string> dates;
    // Several bookings of one lesson collapse into one date, so each lesson is promoted once, in
    // date order.
    for (auto& b : *list) dates.insert(std::move(b.occurrence_date));
    // Promotions write only booking rows: the lessons' lookups can share the series.
    lessons::FindCache cache;
    for (const auto& d : dates)
        if (auto p = bookings::promote(conn, series_id, d, today, now, &cache); !p) return p;
    return {};
}

Result<Series> update_series(const Connection& conn, std::int64_t id, const SeriesInput& input,
                             std::string_view scope,
                             const std::optional<std::string>& occurrence_date, Date today,
                             std::string_view now, std::span<const std::string> keep) {
    auto s = series::get(conn, id);
    if (!s) return fail(s);
    // Other kinds have no bookings to follow, so the series is updated alone, without history or
    // attendance work.
    if (s->kind != "lesson")
        return series::update(conn, id, input, scope, occurrence_date, now, keep);
    if (input.kind != "lesson")
        return std::unexpected(CrmError::invalid_input("una lezione resta una lezione"));
    auto rs = series::resolve_scope(*s, scope, occurrence_date);
    if (!rs) return fail(rs);
    // Taken from the old rule. After the update a past lesson may no longer be found, and its
    // bookings would then look free to cancel.
    auto past_booked = history(conn, id, today);
    if (!past_booked) return fail(past_booked);

    return atomic(conn, [&]() -> Result<Series> {
        const std::array<std::int64_t, 1> before_ids{id};
        // Read before anything is written: bookings cancelled or moved below may leave pairs that
        // no later reading would return.
        auto before = pairs_of(conn, before_ids, today);
        if (!before) return fail(before);
        auto u = series::update(conn, id, input, scope, occurrence_date, now, keep);
        if (!u) return u;
        if (auto r = follow_update(conn, id, *rs, *u, *past_booked, now); !r) return fail(r);
        Result<void> promoted;
        // Promotion comes after `follow_update`, when cancellations and any new capacity are in
        // place. It covers just the part that changed: the one day, the new series of a
        // "following" update, or the whole series.
        switch (rs->scope) {
            case Scope::one:
                promoted = bookings::promote(conn, id, rs->date->to_string(), today, now);
                break;
            case Scope::following:
                promoted = promote_all(conn, u->id, today, now);
                break;
            case Scope::all:
                promoted = promote_all(conn, id, today, now);
                break;
        }
        if (!promoted) return fail(promoted);
        const std::array<std::int64_t, 2> both{id, u->id};
        // When the update kept the same series, the span is cut to one id so that it is not read
        // twice.
        auto after = pairs_of(conn, std::span(both.data(), u->id == id ? 1 : 2), today);
        if (!after) return fail(after);
        // Adds the earlier pairs that are missing from the later ones, so attendance is also
        // recomputed for pairs that the change left without a booking.
        after->merge(*before);
        if (auto r = attendance::ricalcola_tutte(conn, *after); !r) return fail(r);
        return u;
    });
}

Result<void> delete_series(const Connection& conn, std::int64_t id, std::string_view scope,
                           const std::optional<std::string>& occurrence_date, Date today,
                           std::string_view now) {
    auto s = series::get(conn, id);
    if (!s) return fail(s);
    if (s->kind != "lesson") return series::remove(conn, id, scope, occurrence_date);
    auto rs = series::resolve_scope(*s, scope, occurrence_date);
    if (!rs) return fail(rs);
    auto past_booked = history(conn, id, today);
    if (!past_booked) return fail(past_booked);

    return atomic(conn, [&]() -> Result<void> {
        // Bookings come first, so a refusal over history returns before the series itself is
        // touched.
        if (auto r = follow_delete(conn, id, *rs, *past_booked, now); !r) return r;
        return series::remove(conn, id, scope, occurrence_date);
    });
}

Result<Impact> preview(const Connection& conn, std::int64_t id, std::string_view action,
                       const std::optional<SeriesInput>& input, std::string_view scope,
                       const std::optional<std::string>& occurrence_date, Date today,
                       std::string_view now) {
    // The state to compare with, read before the tentative change starts.
    auto before = live_bookings(conn);
    if (!before) return fail(before);
    auto over_before = over_capacity(conn, {id}, today);
    if (!over_before) return fail(over_before);

    // Asked before the savepoint, because outside a transaction SAVEPOINT opens one itself and the
    // answer would then be true either way.
    const bool opened_transaction = !conn.in_transaction();
    if (auto b = conn.exec("SAVEPOINT impact_preview"); !b)
        return std::unexpected(CrmError(b.error()));
    // Declared outside the `try` so that they outlive the rollback. Their errors are looked at
    // only after the preview is closed; an early return would leave the savepoint open.
    Result<std::int64_t> change;
    Result<std::vector<std::int64_t>> after;
    Result<Seen> seen;
    try {
        change = perform(conn, id, action, input, scope, occurrence_date, today, now);
        if (change) {
            // Must be read before `close_preview`, which takes the changed state away.
            after = live_ids(conn);
            seen = seen_after(conn, id, *change, today);
        }
    } catch (...) {
        (void)close_preview(conn, opened_transaction);
        throw;
    }
    // A failed rollback is reported ahead of any error of the change itself.
    if (auto c = close_preview(conn, opened_transaction); !c) return fail(c);
    if (!change) return fail(change);
    if (!after) return fail(after);
    if (!seen) return fail(seen);

    const IdSet live(std::move(*after));
    Impact out;
    // The views point into the strings of `before`, which stays unchanged while this set is in
    // use.
    std::set<std::pair<std::int64_t, std::string_view>> lessons;
    for (const auto& row : *before) {
        // A booking counts as cancelled when it is missing among the live ids, whether it was
        // marked cancelled or its row was deleted. Three such bookings over two lessons give 3
        // cancelled bookings and 2 lessons.
        if (live.contains(row.id)) continue;
        ++out.cancelled_bookings;
        lessons.emplace(row.series_id, row.occurrence_date);
    }
    out.lessons = static_cast<std::int64_t>(lessons.size());
    // Lessons already over before the change are not blamed on it: {"2024-05-06"} before and
    // {"2024-05-06", "2024-05-13"} after give 1.
    for (const auto& date : seen->over)
        if (!over_before->contains(date)) ++out.over_capacity;
    out.kept = std::move(seen->kept);
    return out;
}

}  // namespace crm::classes::impact
