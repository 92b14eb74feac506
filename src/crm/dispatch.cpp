/*
 * Takes a sub-command from its name and JSON record to the operation that carries it out, and
 * brings the outcome back as JSON or as an error. `dispatch` decides about the transaction: a name
 * in WRITE_COMMANDS runs inside `store::transazione`, a name in READ_COMMANDS directly on the
 * connection. Both paths go on to `run`, which finds the name in ROWS, calls that row's body and
 * turns exceptions into errors. A body reads its record into a typed struct, parses the days it
 * needs, calls the operation and wraps the result, stopping at the first error. Compile-time
 * checks keep the table and the command lists in agreement.
 */
#include "crm/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <fmt/format.h>
#include <sqlite3.h>

#include "crm/agenda/range.hpp"
#include "crm/agenda/series.hpp"
#include "crm/backup.hpp"
#include "crm/checkin.hpp"
#include "crm/classes/bookings.hpp"
#include "crm/classes/catalog.hpp"
#include "crm/classes/clashes.hpp"
#include "crm/classes/impact.hpp"
#include "crm/classes/lessons.hpp"
#include "crm/contents.hpp"
#include "crm/devices.hpp"
#include "crm/insights/monthly.hpp"
#include "crm/insights/risk.hpp"
#include "crm/member_delete.hpp"
#include "crm/member_import.hpp"
#include "crm/members.hpp"
#include "crm/opening_judge.hpp"
#include "crm/plans.hpp"
#include "crm/reports.hpp"
#include "crm/settings.hpp"
#include "crm/subscriptions.hpp"
#include "crm/visits.hpp"
#include "util/json_depth.hpp"
#include "util/json_libera.hpp"
#include "util/json_testo.hpp"
#include "util/utf8.hpp"

namespace crm::dispatch {

namespace {

using Body = Result<Json> (*)(const Connection&, Args&&, std::string_view now);

// The body is a plain function pointer, so a row's lambda cannot capture anything: all it works
// with comes through its parameters. That also lets the table be `constexpr`, which the checks
// below the table depend on.
struct Row {
    std::string_view name;
    Body body;
};

// The sub-commands `run` knows. A name of WRITE_COMMANDS or READ_COMMANDS
// without a row here answers "crm/unknown-command" until its operation exists
// (see dispatch.hpp).
constexpr Row ROWS[] = {
    // Members and certificates.
    {"crm_member_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         // The shape most rows follow: the record is moved into a typed struct, and a record that
         // does not fit returns here, before the operation has touched the database. `now` is
         // passed on as the text it came in.
         auto r = args<Input<members::MemberInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::create(c, r->input, now));
     }},
    {"crm_member_update",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdInputKeep<members::MemberInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // `keep` comes from the record and goes last, after `now`. The certificate and plan
         // updates take `keep` too but no `now`, so the argument lists are not interchangeable.
         return reply(members::update(c, r->id, r->input, now, r->keep));
     }},
    {"crm_member_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<IdListed>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // An absent `listed` counts as false, so a record with just the id gets the plain `get`.
         if (r->listed.value_or(false)) return reply(members::get_listed(c, r->id));
         return reply(members::get(c, r->id));
     }},
    {"crm_members_apart",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Ids>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::apart(c, r->ids));
     }},
    {"crm_member_archive",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdMaybeToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The record goes over whole, with its day still optional and unparsed, together with the
         // two operations to use: the archiving and the cancelling of bookings. They are passed as
         // functions, so `archive_member` is told here which modules it works with.
         return archive_member(c, *r, now, members::archive,
                               classes::bookings::cancel_future_for_member);
     }},
    {"crm_member_delete",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdMaybeToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The day is optional in this record. A missing one is taken from `now`, but one that is
         // present and malformed is an error and is not replaced, so a typing mistake cannot
         // quietly become today.
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(members::remove(c, r->id, *today, now));
     }},
    {"crm_member_restore",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::restore(c, r->id));
     }},
    {"crm_member_link_athlete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Link>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::link_athlete(c, r->id, r->athlete_key));
     }},
    {"crm_member_find_by_athlete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<AthleteKey>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::find_by_athlete(c, r->athlete_key));
     }},
    {"crm_member_import_check",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<ImportRows<members::MemberInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // Takes the same record type as "crm_member_import" below, so a caller can send one set
         // of rows first to the check and then, unchanged, to the import. A change to the record
         // of one should be made to the other.
         return reply(member_import::check(c, r->rows, now));
     }},
    {"crm_member_import",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<ImportRows<members::MemberInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(member_import::apply(c, r->rows, now));
     }},
    {"crm_certificate_add",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<CertArg<members::CertificateInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The id in this record is the member's, as the certificate has none yet; the update and
         // the deletion below take the certificate's own id.
         return reply(members::add_certificate(c, r->member_id, r->input, now));
     }},
    {"crm_certificate_update",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<IdInputKeep<members::CertificateInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::update_certificate(c, r->id, r->input, r->keep));
     }},
    {"crm_certificate_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(members::delete_certificate(c, r->id));
     }},
    // Member list, member page and the deadline reports.
    {"crm_member_search",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Search>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // -1 stands for a limit the record did not give. The filter is built once and used by
         // both readings below, so the full and the compact answers select with the same
         // conditions.
         const members::SearchFilter filter{r->unlinked, r->limit.value_or(-1)};
         // Three shapes of answer: with neither flag the full list, with `compact` rows, with
         // `columns` columns. The full list is the default, so a caller that knows nothing of the
         // flags still gets it.
         if (!r->compact && !r->columns)
             return reply(reports::member_list(c, r->text, r->include_archived, *today, filter));
         // Both compact shapes start from the same lines and differ just in how these are packed
         // afterwards.
         auto lines = reports::list_lines(c, r->text, r->include_archived, *today,
                                          reports::Reading::by_size, filter);
         if (!lines) return std::unexpected(std::move(lines.error()));
         // Tested before falling through to rows, so `columns` wins when the record sets both
         // flags.
         if (r->columns) return reports::compact_columns(std::move(*lines));
         return reports::compact_rows(std::move(*lines));
     }},
    {"crm_member_overview",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<IdToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // This record must carry its day: there is no fallback on `now`, which the lambda does
         // not even name. The split runs through the table: `today_date` where the caller has to
         // say which day it means, `today_or` where it may leave it out.
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(reports::overview(c, r->id, *today));
     }},
    {"crm_certificates_expiring",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Window>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         auto report = reports::certificates_expiring(c, *today, r->days);
         // A failed report and a full one leave by the same return, since `reply` takes the whole
         // `Result`. Past this line the report holds a value, which is what makes the dereference
         // below valid; testing `compact` alone would break that.
         if (!report || !r->compact) return reply(std::move(report));
         return reports::compact_certificates(std::move(*report));
     }},
    {"crm_subscriptions_expiring",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Window>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         auto report = reports::subscriptions_expiring(c, *today, r->days);
         // Same double exit as for certificates: errors and full reports go out here, and below
         // the report is known to hold a value.
         if (!report || !r->compact) return reply(std::move(report));
         return reports::compact_expiring(std::move(*report));
     }},
    // Churn risk and monthly figures (`from` and `to` reach the operation as text).
    {"crm_report_at_risk",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<TodayOnly>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(insights::risk::at_risk(c, *today));
     }},
    {"crm_report_monthly",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MonthRange>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(insights::monthly::monthly(c, r->from, r->to, *today));
     }},
    // Plans.
    {"crm_plan_list",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         // The record is not read at all, so whatever the caller sends with this command is
         // ignored and not refused.
         return reply(plans::list(c));
     }},
    {"crm_plan_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(plans::get(c, r->id));
     }},
    {"crm_plan_create",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Input<plans::PlanInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(plans::create(c, r->input));
     }},
    {"crm_plan_update",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<IdInputKeep<plans::PlanInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(plans::update(c, r->id, r->input, r->keep));
     }},
    {"crm_plan_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(plans::remove(c, r->id));
     }},
    // Settings.
    {"crm_settings_get",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         return reply(settings::get(c));
     }},
    {"crm_settings_set",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<SettingsArg<settings::CrmSettings>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The day may be left out here. It is parsed before the settings are written, so a bad
         // day changes nothing.
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(settings::set(c, r->settings, *today));
     }},
    // Memberships.
    {"crm_subscription_sell",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Sell<subscriptions::SellInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // The operation gets both the caller's day, already parsed, and the instant `now` as
         // text. They come from different sources and need not agree: a record may name a day
         // other than the one in `now`.
         return reply(subscriptions::sell(c, r->input, *today, now));
     }},
    {"crm_subscription_renew",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Renew>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // `mode` and `plan_id` pass through as the record gave them; judging them is left to the
         // operation.
         return reply(subscriptions::renew(c, r->id, r->mode, r->plan_id, *today, now));
     }},
    {"crm_subscription_suspend",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Suspend>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // Just `today` is parsed here. `from_date` goes on as the record holds it, so its errors
         // come from the operation, after those of `today`.
         return reply(subscriptions::suspend(c, r->id, r->from_date, r->reason, *today));
     }},
    {"crm_subscription_resume",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Resume>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(subscriptions::resume(c, r->id, r->to_date, *today));
     }},
    {"crm_subscription_cancel",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Cancel>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // The record is flat while the operation wants its own struct, so the fields are
         // repacked. Their contents are moved out: after this line `cancelled_on` and `reason` of
         // the record must not be read, while `id` is untouched and still used below.
         const subscriptions::CancelInput input{std::move(r->cancelled_on),
                                                std::move(r->reason), r->refund_cents};
         return reply(subscriptions::cancel(c, r->id, input, *today));
     }},
    {"crm_subscription_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // Deletion takes the id alone, without the day or reason that the cancellation above
         // passes on.
         return reply(subscriptions::remove(c, r->id));
     }},
    {"crm_subscription_correct",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<IdInputToday<subscriptions::CorrectInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(subscriptions::correct(c, r->id, r->input, *today));
     }},
    // Agenda of a range, clashes, a member's appointments.
    {"crm_agenda_range",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<RangeArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // All three days are checked together, and the operation receives them as dates. The
         // clash report below uses the same record and the same helper, so a range accepted by one
         // command is accepted by the other as far as its dates go.
         auto d = range_dates(*r);
         if (!d) return std::unexpected(std::move(d.error()));
         return reply(agenda::range::agenda_range(c, d->from, d->to, d->today));
     }},
    {"crm_agenda_conflicts",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<RangeArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto d = range_dates(*r);
         if (!d) return std::unexpected(std::move(d.error()));
         return reply(classes::clashes::agenda_conflicts(c, d->from, d->to, d->today));
     }},
    {"crm_member_appointments",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(agenda::range::member_appointments(c, r->member_id, *today));
     }},
    // Agenda series.
    {"crm_series_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(agenda::series::get(c, r->id));
     }},
    {"crm_series_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Input<agenda::series::SeriesInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(agenda::series::create(c, r->input, now));
     }},
    {"crm_occurrence_set_done",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<SetDone>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The occurrence is named by its series and its date together, the date passed on as
         // given. No day is parsed in this row; the instant `now` is the one time it supplies.
         return reply(
             agenda::series::set_done(c, r->series_id, r->occurrence_date, r->done, now));
     }},
    {"crm_series_update",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<SeriesUpdate<agenda::series::SeriesInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         // Updates and deletions go to `classes::impact`, while reading and creating a series go
         // straight to `agenda::series`. Keep it so when editing these rows: calling the series
         // module directly would go around that layer.
         return reply(classes::impact::update_series(c, r->id, r->input, r->scope,
                                                     r->occurrence_date, *today, now, r->keep));
     }},
    {"crm_series_delete",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<SeriesDelete>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         // Takes the same `scope` and `occurrence_date` as the update, without an input or a
         // `keep`.
         return reply(classes::impact::delete_series(c, r->id, r->scope, r->occurrence_date,
                                                     *today, now));
     }},
    {"crm_series_impact",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<ImpactArg<agenda::series::SeriesInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The preview wants its day in the record, whereas the update and the deletion fall back
         // on `now`. A caller that leaves `today` out can therefore run the change but gets an
         // error from the preview.
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // One command previews more than one kind of change: `action` says which, and `input`
         // travels along with it.
         return reply(classes::impact::preview(c, r->id, r->action, r->input, r->scope,
                                               r->occurrence_date, *today, now));
     }},
    // Lessons and bookings.
    {"crm_lesson_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<LessonArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::lessons::lesson_get(c, r->series_id, r->occurrence_date, *today));
     }},
    {"crm_lesson_conflicts",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<ConflictsArg<agenda::series::SeriesInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // `exclude_series_id` goes on untouched next to the proposed input, so the series need
         // not exist yet: the row asks for an input and not for an id to look up.
         return reply(classes::lessons::conflicts(c, r->input, r->exclude_series_id, *today));
     }},
    {"crm_booking_check",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<BookingArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         auto list =
             classes::bookings::check(c, r->series_id, r->occurrence_date, r->member_id, *today);
         // An error here means that the check could not be made. Reasons found by the check are a
         // successful answer, so a caller must look inside the list and not just at success or
         // failure.
         if (!list) return std::unexpected(std::move(list.error()));
         return reasons(*list);
     }},
    {"crm_booking_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<BookingArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // Takes the same record type as the check, and here `force` is passed on too; the check
         // does not use it.
         return reply(classes::bookings::create(c, r->series_id, r->occurrence_date,
                                                r->member_id, r->force, *today, now));
     }},
    {"crm_booking_cancel",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // `id` is the booking's own, not the member's or the series'. Cancelling needs the day in
         // the record, unlike the deletion further down.
         return reply(classes::bookings::cancel(c, r->id, *today, now));
     }},
    {"crm_booking_set_no_show",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<NoShow>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::bookings::set_no_show(c, r->id, r->no_show, *today));
     }},
    {"crm_booking_set_notified",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // Needs no day, just the instant: the record is a bare id and `now` is handed to the
         // operation.
         return reply(classes::bookings::set_notified(c, r->id, now));
     }},
    {"crm_booking_delete",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdMaybeToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // A missing day is taken from `now`, so a record with the id alone is enough to delete a
         // booking but not to cancel it.
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::bookings::remove(c, r->id, *today, now));
     }},
    {"crm_booking_copy",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<CopyArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         // Source and target are each a series and a date, passed in that order; swapping the
         // pairs would still compile if their types match, so check the order when touching this
         // call. Both dates go on unparsed.
         return reply(classes::bookings::copy(c, r->from_series_id, r->from_date,
                                              r->to_series_id, r->to_date, r->force, *today,
                                              now));
     }},
    {"crm_member_bookings",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberToday>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::bookings::member_bookings(c, r->member_id, *today));
     }},
    {"crm_bookings_to_notify",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<TodayOnly>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         auto today = today_date(r->today);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::bookings::to_notify(c, *today));
     }},
    // Rooms, instructors and courses (the room and instructor lists ignore the record's today).
    {"crm_room_list",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<ListArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::room_list(c, r->include_archived));
     }},
    {"crm_room_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::room_get(c, r->id));
     }},
    {"crm_room_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Input<classes::catalog::RoomInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::room_create(c, r->input, now));
     }},
    {"crm_room_update",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdInputKeep<classes::catalog::RoomInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::room_update(c, r->id, r->input, now, r->keep));
     }},
    {"crm_room_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::room_delete(c, r->id));
     }},
    {"crm_instructor_list",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<ListArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::instructor_list(c, r->include_archived));
     }},
    {"crm_instructor_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::instructor_get(c, r->id));
     }},
    {"crm_instructor_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Input<classes::catalog::InstructorInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::instructor_create(c, r->input, now));
     }},
    {"crm_instructor_update",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdInput<classes::catalog::InstructorInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // This record has no `keep`, unlike those for updating rooms and courses, so `now` is the
         // last argument.
         return reply(classes::catalog::instructor_update(c, r->id, r->input, now));
     }},
    {"crm_instructor_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::instructor_delete(c, r->id));
     }},
    {"crm_course_list",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<ListArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // Courses are listed as of a day, so here the record's `today` is used, or the day of
         // `now` when it is absent. A malformed day therefore fails this list.
         auto today = today_or(r->today, now);
         if (!today) return std::unexpected(std::move(today.error()));
         return reply(classes::catalog::course_list(c, r->include_archived, *today));
     }},
    {"crm_course_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::course_get(c, r->id));
     }},
    {"crm_course_create",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Input<classes::catalog::CourseInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::course_create(c, r->input, now));
     }},
    {"crm_course_update",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<IdInputKeep<classes::catalog::CourseInput>>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::course_update(c, r->id, r->input, now, r->keep));
     }},
    {"crm_course_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(classes::catalog::course_delete(c, r->id));
     }},
    // Front desk: visits and check-in codes.
    {"crm_visit_register",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<VisitArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The record may name the visitor in three ways; this settles which one before anything
         // is written. It empties the code or the PIN out of the record, but `source` and `at`
         // stay in place for the calls below.
         auto key = visit_key(*r);
         if (!key) return std::unexpected(std::move(key.error()));
         // A member id needs no lookup, so the visit is inserted directly. After this return the
         // key can be just a code or a PIN, which is why the choice below has two branches.
         if (key->kind == VisitKey::Kind::Member)
             return reply(visits::insert(c, key->member_id, r->source, std::nullopt, r->at, now));
         auto k = key->kind == VisitKey::Kind::Code ? checkin::CheckinKey::code(std::move(key->key))
                                                    : checkin::CheckinKey::pin(std::move(key->key));
         // The key is resolved to a member by the operation, not here, so an unknown code or PIN
         // is an error of this call.
         return reply(visits::register_by_key(c, k, r->source, std::nullopt, r->at, now));
     }},
    {"crm_visit_delete",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(visits::remove(c, r->id));
     }},
    {"crm_visits_day",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<DateArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The field is called `date` in this record, not `today`, and `day_date` reports it under
         // that name.
         auto date = day_date(*r);
         if (!date) return std::unexpected(std::move(date.error()));
         return reply(visits::day(c, *date));
     }},
    {"crm_member_visits",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<VisitsOfArg>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // An absent limit becomes VISITS_LIMIT; one that is given goes on as it is, with no bound
         // applied here.
         return reply(visits::of_member(c, r->member_id, r->limit.value_or(VISITS_LIMIT)));
     }},
    {"crm_member_checkin_get",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberId>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(checkin::get_codes(c, r->member_id));
     }},
    {"crm_member_checkin_codes",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberId>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(checkin::ensure_codes(c, r->member_id));
     }},
    {"crm_member_set_pin",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberPin>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(checkin::set_pin(c, r->member_id, r->pin));
     }},
    {"crm_member_regenerate_code",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<MemberId>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(checkin::regenerate_code(c, r->member_id));
     }},
    // Entrance devices, export and import.
    {"crm_export",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         // The export document as its text, never as a tree (util/json_testo.hpp).
         auto testo = backup::crm_export_testo(c);
         if (!testo) return std::unexpected(std::move(testo.error()));
         return util::json_testo::avvolgi<Json>(std::move(*testo));
     }},
    {"crm_import",
     [](const Connection& c, Args&& a, std::string_view) -> Result<Json> {
         auto r = args<Import>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // The document is moved, not copied, since an import can be very large. What stays behind
         // in the record is released when `run` returns.
         return reply(backup::crm_import(c, std::move(r->data)));
     }},
    {"crm_gym_counts",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         return reply(contents::counts(c));
     }},
    // The values a person typed that the opening of the database kept with no meaning.
    {"crm_unread_values",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         auto r = stored::unread_values(c);
         if (!r) return std::unexpected(std::move(r.error()));
         // Success and failure are told apart by hand and the value is turned into JSON directly,
         // without `reply`.
         return Json(std::move(*r));
     }},
    {"crm_devices_list",
     [](const Connection& c, Args&&, std::string_view) -> Result<Json> {
         // Lists a single kind, fixed by DEVICES_KIND and not chosen by the caller.
         return reply(devices::list(c, DEVICES_KIND));
     }},
    {"crm_device_revoke",
     [](const Connection& c, Args&& a, std::string_view now) -> Result<Json> {
         auto r = args<Id>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         // Revocation goes by id alone, whatever the kind of the device. Repeating it succeeds and
         // keeps the first instant; an id that does not exist is an error.
         return reply(devices::revoke(c, r->id, now));
     }},
};

// Rows still to come, each with its record, the dates parsed here (in that order) and the call.
// "text" marks a day passed on unparsed; "today?" is today_or(r.today, now); "-> null" answers
// null. Remove a line when its row goes into ROWS.
// clang-format off
//
// Memberships
// Agenda and series
// Reports
// clang-format on

template <std::size_t N>
constexpr bool listed(const std::array<std::string_view, N>& list, std::string_view cmd) {
    // A linear search that works both at compile time, for the checks below, and at run time,
    // where `dispatch` uses it to choose the path.
    return std::ranges::find(list, cmd) != list.end();
}

// Checks each row against both lists and against the rows after it. It does not ask the reverse,
// that each listed name has a row: such a name compiles and is answered by `run` as unknown.
constexpr bool rows_are_listed_once() {
    for (std::size_t i = 0; i < std::size(ROWS); ++i) {
        const auto name = ROWS[i].name;
        // Equal answers are wrong in both senses: true and true is a name in both lists, false and
        // false a name in neither. Exactly one list gives different answers.
        if (listed(WRITE_COMMANDS, name) == listed(READ_COMMANDS, name)) return false;
        // Starting at i + 1 compares each pair once and keeps a row from being compared with
        // itself.
        for (std::size_t j = i + 1; j < std::size(ROWS); ++j)
            if (ROWS[j].name == name) return false;
    }
    return true;
}

template <std::size_t N>
constexpr bool each_once(const std::array<std::string_view, N>& list) {
    // Each name is counted over the whole list, itself included, so 1 is the right count and a
    // repeated name gives 2. An empty list passes.
    for (auto name : list)
        if (std::ranges::count(list, name) != 1) return false;
    return true;
}

// `dispatch` asks the write list first, so a name in both would run as a write and its entry among
// the reads would have no effect. Looking from one side is enough, as a shared name is found from
// either.
constexpr bool lists_are_disjoint() {
    for (auto name : WRITE_COMMANDS)
        if (listed(READ_COMMANDS, name)) return false;
    return each_once(WRITE_COMMANDS) && each_once(READ_COMMANDS);
}

// Checked before the rows, so that the next check can rely on lists without overlaps or
// repetitions.
static_assert(lists_are_disjoint(), "a sub-command is listed twice");
// A misspelt name in a new row, or a row added without its entry in a list, stops the build here
// instead of leaving a command that cannot be reached through `dispatch`.
static_assert(rows_are_listed_once(), "every row is in exactly one list, once");

// A trial sub-command has to be among the reads, which `dispatch` runs without opening a
// transaction. Moving one to the write list stops the build.
constexpr bool trials_are_reads() {
    for (auto name : TRIAL_COMMANDS)
        if (!listed(READ_COMMANDS, name)) return false;
    return each_once(TRIAL_COMMANDS);
}

static_assert(trials_are_reads(), "a trial sub-command is a reading one, listed once");

}  // namespace

// The same error serves a name in no list, a listed name without a row, and a direct call to `run`
// with a name it does not have.
CrmError unknown_command(std::string_view cmd) {
    std::string message = "operazione sconosciuta: ";
    message.append(util::citazione(cmd));
    return CrmError("crm/unknown-command", std::move(message));
}

// Opens no transaction: a caller that runs a writing command through here and not through
// `dispatch` has to open its own. `a` is taken by value, so the record belongs to this call and is
// released with it.
Result<Json> run(const Connection& conn, std::string_view cmd, Args a, std::string_view now) {
    // What the record does not take goes when the call ends, whichever way, without a stack of
    // its size (an import's document may be a gigabyte).
    util::json_libera::Libera<Args> rest(a);
    // The name is looked up first, so an unknown command is refused without walking its record,
    // however deep that is.
    const auto row = std::ranges::find(ROWS, cmd, &Row::name);
    if (row == std::end(ROWS)) return std::unexpected(unknown_command(cmd));
    // Reading the record and the operations walk the value by recursion, once per level: a value
    // past the core's bound is refused before that.
    if (!util::json_depth::within(a))
        return std::unexpected(CrmError::invalid_input("argomenti non validi: " +
                                                       std::string(util::json_depth::TOO_DEEP)));
    // Booking changes recompute attendance, which resolves lessons through this lookup.
    classes::lessons::install_lesson_lookup();
    // An exception never leaves the dispatcher: it would skip the transaction's
    // rollback.
    try {
        // `std::move` does not empty the record by itself, as the body takes it by reference. A
        // row that ignores its arguments leaves them in `a`, and `rest` then releases them.
        auto out = row->body(conn, std::move(a), now);
        // SQLite out of memory (its caches, a row's values) is the same failure as the heap's.
        if (!out && out.error().code == "db/io" &&
            out.error().message.ends_with(sqlite3_errstr(SQLITE_NOMEM)))
            return std::unexpected(CrmError::out_of_memory());
        // Errors returned by the operation pass unchanged, apart from the one case above.
        return out;
    } catch (const Json::exception& e) {
        // The order of the handlers matters: JSON exceptions and `bad_alloc` both derive from
        // `std::exception`, so the general handler placed first would report a wrong argument or a
        // lack of memory as an internal error. A JSON exception is put down to the record, hence
        // the invalid-input answer.
        return std::unexpected(CrmError::invalid_input(e.what()));
    } catch (const std::bad_alloc&) {
        // Gives the same error as SQLite's own lack of memory above, so callers have one case to
        // handle.
        return std::unexpected(CrmError::out_of_memory());
    } catch (const std::exception& e) {
        return std::unexpected(
            CrmError("crm/internal", fmt::format("errore interno: {}", e.what())));
    } catch (...) {
        // Catches what does not derive from `std::exception`, which has no text to quote.
        return std::unexpected(CrmError("crm/internal", "errore interno"));
    }
}

// The normal way in: it adds to `run` the choice between a transaction and the bare connection.
// Names are tested against the lists and not against ROWS, so a listed name without a row still
// goes to `run` and gets its error there.
Result<Json> dispatch(const Connection& conn, std::string_view cmd, Args a, std::string_view now) {
    // `run` guards its own copy; this guard covers the ways out where the record has not been
    // moved on, such as an unknown name or a transaction that does not call its body.
    util::json_libera::Libera<Args> rest(a);
    if (listed(WRITE_COMMANDS, cmd)) {
        // Since `run` turns exceptions into errors, the transaction sees a failed operation as a
        // returned error.
        return store::transazione(conn, [&](const Connection& c) -> Result<Json> {
            // The record is captured by reference and moved out at this point, so the body can do
            // its work just once: a second call would find the record already emptied.
            return run(c, cmd, std::move(a), now);
        });
    }
    // No transaction is opened for a read, so an operation made of several statements runs them
    // one after the other on the connection as it stands.
    if (listed(READ_COMMANDS, cmd)) return run(conn, cmd, std::move(a), now);
    return std::unexpected(unknown_command(cmd));
}

// The record's day wins when present, even if it is wrong: its parse error is returned and `now`
// is not tried.
Result<Date> today_or(const std::optional<std::string>& today, std::string_view now) {
    if (today) return parse_date("today", *today);
    std::string_view text = now;
    // The date part of the instant, unless cutting there would split a character.
    if (now.size() > 10 && (static_cast<unsigned char>(now[10]) & 0xC0) != 0x80)
        text = now.substr(0, 10);
    // With 2024-05-03T10:15:00Z byte 10 is T, 0x54, and 0x54 & 0xC0 is 0x40, so the text is cut to
    // 2024-05-03. A `now` of ten bytes or fewer, or one whose byte 10 continues a UTF-8 character,
    // goes on whole for `parse_date` to judge. A failure is reported under "today" although the
    // text came from `now`.
    return parse_date("today", text);
}

// For records where the day is required. The first argument is the field's name, which should
// match the record's, as in the other helpers here.
Result<Date> today_date(std::string_view today) {
    return parse_date("today", today);
}

Result<Date> day_date(const DateArg& a) {
    return parse_date("date", a.date);
}

// Parsed in the order from, to, today, so with several bad days the first of these is the one
// reported. Whether `from` comes before `to` is not checked: the operations receive the range as
// it was given.
Result<RangeDates> range_dates(const RangeArg& a) {
    auto from = parse_date("from", a.from);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = parse_date("to", a.to);
    if (!to) return std::unexpected(std::move(to.error()));
    auto today = parse_date("today", a.today);
    if (!today) return std::unexpected(std::move(today.error()));
    return RangeDates{*from, *to, *today};
}

// Takes the record by non-const reference because it moves the code or the PIN out of it. The
// caller must use the returned key and not read those two fields again.
Result<VisitKey> visit_key(VisitArg& a) {
    // Counts the fields that are present, not those that are filled: an empty code still counts.
    // None gives 0, a code with a PIN gives 2, and both are refused, so the tests below can take
    // the first one they find.
    const int given =
        int(a.member_id.has_value()) + int(a.code.has_value()) + int(a.pin.has_value());
    if (given != 1)
        return std::unexpected(CrmError::invalid_input("serve uno solo fra memberId, code e pin"));
    if (a.member_id) return VisitKey{VisitKey::Kind::Member, *a.member_id, {}};
    // The member id is 0 here and for a PIN, just to fill the struct; `kind` says which of the
    // other two members has a meaning.
    if (a.code) return VisitKey{VisitKey::Kind::Code, 0, std::move(*a.code)};
    return VisitKey{VisitKey::Kind::Pin, 0, std::move(*a.pin)};
}

Json reasons(const std::vector<std::string>& list) {
    // Made an array from the start: a default JSON value is null, and an empty list would then
    // answer null in place of [].
    Json arr = Json::array();
    for (const auto& r : list) arr.push_back(r);
    // The outer braces hold one pair whose first element is a string, which the library reads as
    // an object: no reasons give {"reasons":[]}, not a bare array.
    return Json{{"reasons", std::move(arr)}};
}

}  // namespace crm::dispatch
