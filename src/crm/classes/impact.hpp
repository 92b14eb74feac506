#pragma once
// What a change to a lesson series does to its bookings. The scoped update and delete of the
// series module (agenda/series.hpp) never touch crm_bookings; this layer wraps them so that
//   - bookings of lessons that still exist after the change follow them (onto the new series a
//     "following" change creates, ids kept),
//   - bookings of lessons that no longer exist are cancelled (a whole-series delete deletes them),
//   - a change that would drop a past lesson holding a "booked" or "no_show" booking (the
//     series' history) is refused as a whole: "crm/lesson-has-history",
//   - waiting lists are promoted into the seats a change frees (nobody ever moves down),
//   - attendance marks of the members concerned are recomputed (crm::attendance).
// Series of other kinds have no bookings: their changes go straight to the series module.
//
// Transactions
// ------------
// `update_series` and `delete_series` run inside the caller's transaction (the dispatcher's
// write transaction) and put their writes inside the savepoint "impact_op" (`atomic`): a refusal
// or failure leaves series, exceptions and bookings as they were, and the outer transaction
// open. `preview` is a reading sub-command: it performs the real change inside the savepoint
// "impact_preview", reads what it cancelled, and always rolls it back. When the preview's
// savepoint opened the transaction (the connection was in autocommit) and its closing
// rollback-and-release fails, it also issues ROLLBACK, so the connection is never left inside a
// transaction holding the tentative change (later writes would join it).
//
// Errors
// ------
//   "crm/series-not-found"     "serie inesistente"
//   "crm/invalid-input"        "una lezione resta una lezione"          lesson series -> other kind
//   "crm/lesson-has-history"   "la serie ha lezioni passate con prenotazioni: cancellala da una
//                              data in poi"
//   "crm/invalid-input"        "anteprima di un'operazione sconosciuta" preview of another action,
//                                                                       or "update" without input
// plus the scope errors of series::scope_of (before anything is written), the input's validation
// errors and the store's codes.

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/agenda/series.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::classes::impact {

using Connection = store::sql::Connection;
using agenda::series::Series;
using agenda::series::SeriesInput;

// The savepoint of a real change and the one of a preview.
inline constexpr std::string_view OP_SAVEPOINT = "impact_op";
inline constexpr std::string_view PREVIEW_SAVEPOINT = "impact_preview";

// An exception a "following" change keeps on the new series. JSON: occurrenceDate, action
// ("skip", "move", "keep"), date and startTime (a move's, else null).
struct KeptException {
    std::string occurrence_date;
    std::string action;
    std::optional<std::string> date;
    std::optional<std::string> start_time;
    bool operator==(const KeptException&) const = default;
};

// What a change would do. JSON in this order: cancelledBookings, lessons, overCapacity, kept.
struct Impact {
    std::int64_t cancelled_bookings = 0;  // not cancelled before, cancelled or gone after
    std::int64_t lessons = 0;             // distinct (series id, occurrence date) among them
    // Lessons from today on holding more seats taken (booked, no-show) than their capacity after
    // the change that did not before it (forced bookings already over capacity are not counted).
    std::int64_t over_capacity = 0;
    // The deletions, moves and done marks from the chosen date on that a "following" change
    // keeps, in date order; empty for any other change.
    std::vector<KeptException> kept;
    bool operator==(const Impact&) const = default;
};

void to_json(nlohmann::json& j, const Impact& i);
void to_json(nlohmann::ordered_json& j, const Impact& i);

// A booking that is not cancelled: id and stored occurrence date text.
struct ActiveBooking {
    std::int64_t id = 0;
    std::string occurrence_date;
    bool operator==(const ActiveBooking&) const = default;
};

// "crm/lesson-has-history" with its message.
CrmError has_history();

namespace detail {
// "SAVEPOINT impact_op"; "RELEASE impact_op"; "ROLLBACK TO impact_op; RELEASE impact_op" (the
// release only when the rollback succeeded).
Result<void> open_op(const Connection& conn);
Result<void> release_op(const Connection& conn);
Result<void> undo_op(const Connection& conn);
}  // namespace detail

// Runs `work()` (returning Result<T>) between "SAVEPOINT impact_op" and "RELEASE impact_op".
// A failing SAVEPOINT is returned at once. On the work's failure the savepoint is rolled back and
// released and the work's error returned (the rollback's error when the rollback fails). A
// failing RELEASE is returned and the work rolled back too, so it never stays half-applied. An
// exception from the work rolls back and goes on.
template <class F>
auto atomic(const Connection& conn, F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (auto b = detail::open_op(conn); !b) return std::unexpected(std::move(b.error()));
    R result = [&]() -> R {
        try {
            return work();
        } catch (...) {
            (void)detail::undo_op(conn);
            throw;
        }
    }();
    if (!result) {
        if (auto u = detail::undo_op(conn); !u) return std::unexpected(std::move(u.error()));
        return result;
    }
    if (auto r = detail::release_op(conn); !r) {
        (void)detail::undo_op(conn);
        return std::unexpected(std::move(r.error()));
    }
    return result;
}

// The series' bookings whose status is "booked" or "no_show" and whose lesson, resolved on
// `today` (lessons::find), is past. Lessons that are gone or skipped ("crm/occurrence-not-found")
// are left out; any other refusal fails. A booking whose stored date has no meaning
// (crm/stored.hpp) belongs to no lesson and is left out, here and in every step of a change.
Result<std::set<std::int64_t>> history(const Connection& conn, std::int64_t series_id, Date today);

// The series' bookings that are not cancelled, in id order.
Result<std::vector<ActiveBooking>> active(const Connection& conn, std::int64_t series_id);

// Promotes the waiting list (bookings::promote) of every distinct occurrence date of the series'
// active bookings, ascending; the first failure stops.
Result<void> promote_all(const Connection& conn, std::int64_t series_id, Date today,
                         std::string_view now);

// Changes a series with a scope ("one", "following", "all") from `occurrence_date`; the answer
// is the series module's (the new series for a "following" split). For a lesson series, inside
// "impact_op": attendance pairs before, the series update, the active bookings in id order
//   one        kept on (S, D), now a moved occurrence
//   following  earlier than F: kept on S; an occurrence of the new series' rule (exceptions not
//              consulted): re-pointed to it, id kept; otherwise refused when in the history,
//              else cancelled
//   all        still an occurrence of the rule: kept; otherwise refused when in the history,
//              else cancelled
// then the waiting lists (one: that lesson; following: the new series; all: the series), then
// the attendance of the merged pairs before and after. The history is taken as of `today`
// before the change.
Result<Series> update_series(const Connection& conn, std::int64_t id, const SeriesInput& input,
                             std::string_view scope,
                             const std::optional<std::string>& occurrence_date, Date today,
                             std::string_view now, std::span<const std::string> keep = {});

// Deletes with a scope. For a lesson series, inside "impact_op", the bookings first
//   one        active bookings of D: refused when in the history, else cancelled
//   following  active bookings of F or later: likewise
//   all        refused when the history is not empty, else every booking row deleted
//              (cancelled ones too)
// then the series module's delete. No promotion, no attendance: the lessons no longer exist.
Result<void> delete_series(const Connection& conn, std::int64_t id, std::string_view scope,
                           const std::optional<std::string>& occurrence_date, Date today,
                           std::string_view now);

// Performs `action` ("update" with `input`, or "delete") inside "impact_preview", reads which
// bookings it cancelled or deleted, which lessons it put over capacity and which exceptions the
// new series of a "following" change kept, and rolls everything back. The answer is the change's
// error when it failed (a refused change previews as its refusal), else the Impact. Bookings
// re-pointed to a new series keep their id and are not counted. Sub-command crm_series_impact.
Result<Impact> preview(const Connection& conn, std::int64_t id, std::string_view action,
                       const std::optional<SeriesInput>& input, std::string_view scope,
                       const std::optional<std::string>& occurrence_date, Date today,
                       std::string_view now);

}  // namespace crm::classes::impact
