/*
 * Builds, on first call, one table that pairs each command name with a description of its argument
 * record. For a row, the record's own json_fields() tuple is walked at run time, while the type of
 * each bound member picks a word for its value through the Kind templates at compile time. Key and
 * presence are copied from the field descriptor, so a field added to a record shows up here
 * without an edit. The command names and the choice of record per command are written by hand, so
 * a new or changed command needs its row touched as well.
 */
#include "crm/arg_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "crm/agenda/range.hpp"
#include "crm/agenda/series.hpp"
#include "crm/backup.hpp"
#include "crm/checkin.hpp"
#include "crm/classes/bookings.hpp"
#include "crm/classes/catalog.hpp"
#include "crm/classes/clashes.hpp"
#include "crm/classes/impact.hpp"
#include "crm/classes/lessons.hpp"
#include "crm/dispatch.hpp"
#include "crm/insights/monthly.hpp"
#include "crm/insights/risk.hpp"
#include "crm/member_delete.hpp"
#include "crm/members.hpp"
#include "crm/plans.hpp"
#include "crm/reports.hpp"
#include "crm/settings.hpp"
#include "crm/subscriptions.hpp"
#include "crm/visits.hpp"

namespace crm::dispatch {

namespace {

// The word for a member's type, chosen by specialisation. This primary template is the fallback: a
// type without a specialisation below is reported as "a record", as the input objects and the
// settings object are. A new scalar type in a record therefore needs its own specialisation, or it
// is described as an object with no compile error.
template <class M>
struct Kind {
    static constexpr std::string_view name = "a record";
};
// Inherits the word of the wrapped type, so an optional integer is still "i64" and an optional
// input object is still "a record". That the value may be left out is told by the field's
// presence, not by its kind.
template <class M>
struct Kind<std::optional<M>> : Kind<M> {};
template <>
struct Kind<std::int64_t> {
    static constexpr std::string_view name = "i64";
};
template <>
struct Kind<std::string> {
    static constexpr std::string_view name = "a string";
};
template <>
struct Kind<bool> {
    static constexpr std::string_view name = "a boolean";
};
// Matches a member that holds raw JSON, such as Import::data, where no particular kind is asked
// for.
template <>
struct Kind<nlohmann::json> {
    static constexpr std::string_view name = "any";
};
// The element type is dropped: a list of ids, a list of strings and a list of input rows all give
// "a sequence".
template <class T>
struct Kind<std::vector<T>> {
    static constexpr std::string_view name = "a sequence";
};

// Describes record R for one command. For example, row<IdListed>("crm_member_get") gives the
// record name "IdListed" and two fields: "id" of kind "i64" and "listed" of kind "a boolean". The
// views are stored without copying the text, so cmd must outlive the table; the callers pass
// string literals.
template <json_read::Record R>
ArgRecord row(std::string_view cmd) {
    // The fold below runs left to right, so the fields keep the order of json_fields(). Reading a
    // member through its pointer yields a reference type, which has to be stripped first: Kind of
    // a reference would match the fallback and call everything "a record". The expression sits in
    // decltype, so no R is ever constructed.
    ArgRecord out{cmd, R::json_name, {}};
    std::apply(
        [&](const auto&... f) {
            (out.fields.push_back(ArgField{
                 f.key, f.presence,
                 Kind<std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>>::name}),
             ...);
        },
        R::json_fields());
    return out;
}

}  // namespace

// Rows with empty braces stand for commands that read no record. A record name does not identify a
// field list by itself: IdInput and IdInputKeep both report "IdInput", but only the second has
// "keep".
const std::vector<ArgRecord>& argument_records() {
    // A local static is initialised once, even when several threads make the first call together,
    // and lives until the program ends, so callers may hold the returned reference and the views
    // in it.
    static const std::vector<ArgRecord> records{
        row<Input<members::MemberInput>>("crm_member_create"),
        row<IdInputKeep<members::MemberInput>>("crm_member_update"),
        row<IdListed>("crm_member_get"),
        row<Ids>("crm_members_apart"),
        row<IdMaybeToday>("crm_member_archive"),
        row<IdMaybeToday>("crm_member_delete"),
        row<Id>("crm_member_restore"),
        row<Link>("crm_member_link_athlete"),
        row<AthleteKey>("crm_member_find_by_athlete"),
        row<ImportRows<members::MemberInput>>("crm_member_import_check"),
        row<ImportRows<members::MemberInput>>("crm_member_import"),
        row<CertArg<members::CertificateInput>>("crm_certificate_add"),
        row<Id>("crm_certificate_delete"),
        row<IdInputKeep<members::CertificateInput>>("crm_certificate_update"),
        row<Search>("crm_member_search"),
        row<IdToday>("crm_member_overview"),
        row<Window>("crm_certificates_expiring"),
        row<Window>("crm_subscriptions_expiring"),
        row<TodayOnly>("crm_report_at_risk"),
        row<MonthRange>("crm_report_monthly"),
        ArgRecord{"crm_plan_list", {}, {}},
        row<Id>("crm_plan_get"),
        row<Input<plans::PlanInput>>("crm_plan_create"),
        row<IdInputKeep<plans::PlanInput>>("crm_plan_update"),
        row<Id>("crm_plan_delete"),
        ArgRecord{"crm_settings_get", {}, {}},
        row<SettingsArg<settings::CrmSettings>>("crm_settings_set"),
        row<Sell<subscriptions::SellInput>>("crm_subscription_sell"),
        row<Renew>("crm_subscription_renew"),
        row<Suspend>("crm_subscription_suspend"),
        row<Resume>("crm_subscription_resume"),
        row<Cancel>("crm_subscription_cancel"),
        row<Id>("crm_subscription_delete"),
        row<IdInputToday<subscriptions::CorrectInput>>("crm_subscription_correct"),
        row<RangeArg>("crm_agenda_range"),
        row<RangeArg>("crm_agenda_conflicts"),
        row<MemberToday>("crm_member_appointments"),
        row<Id>("crm_series_get"),
        row<Input<agenda::series::SeriesInput>>("crm_series_create"),
        row<SetDone>("crm_occurrence_set_done"),
        row<SeriesUpdate<agenda::series::SeriesInput>>("crm_series_update"),
        row<SeriesDelete>("crm_series_delete"),
        row<ImpactArg<agenda::series::SeriesInput>>("crm_series_impact"),
        row<LessonArg>("crm_lesson_get"),
        row<ConflictsArg<agenda::series::SeriesInput>>("crm_lesson_conflicts"),
        row<BookingArg>("crm_booking_check"),
        row<BookingArg>("crm_booking_create"),
        row<IdToday>("crm_booking_cancel"),
        row<NoShow>("crm_booking_set_no_show"),
        row<Id>("crm_booking_set_notified"),
        row<IdMaybeToday>("crm_booking_delete"),
        row<CopyArg>("crm_booking_copy"),
        row<MemberToday>("crm_member_bookings"),
        row<TodayOnly>("crm_bookings_to_notify"),
        row<ListArg>("crm_room_list"),
        row<Id>("crm_room_get"),
        row<Input<classes::catalog::RoomInput>>("crm_room_create"),
        row<IdInputKeep<classes::catalog::RoomInput>>("crm_room_update"),
        row<Id>("crm_room_delete"),
        row<ListArg>("crm_instructor_list"),
        row<Id>("crm_instructor_get"),
        row<Input<classes::catalog::InstructorInput>>("crm_instructor_create"),
        row<IdInput<classes::catalog::InstructorInput>>("crm_instructor_update"),
        row<Id>("crm_instructor_delete"),
        row<ListArg>("crm_course_list"),
        row<Id>("crm_course_get"),
        row<Input<classes::catalog::CourseInput>>("crm_course_create"),
        row<IdInputKeep<classes::catalog::CourseInput>>("crm_course_update"),
        row<Id>("crm_course_delete"),
        row<VisitArg>("crm_visit_register"),
        row<Id>("crm_visit_delete"),
        row<DateArg>("crm_visits_day"),
        row<VisitsOfArg>("crm_member_visits"),
        row<MemberId>("crm_member_checkin_get"),
        row<MemberId>("crm_member_checkin_codes"),
        row<MemberPin>("crm_member_set_pin"),
        row<MemberId>("crm_member_regenerate_code"),
        ArgRecord{"crm_export", {}, {}},
        row<Import>("crm_import"),
        ArgRecord{"crm_gym_counts", {}, {}},
        ArgRecord{"crm_unread_values", {}, {}},
        ArgRecord{"crm_devices_list", {}, {}},
        row<Id>("crm_device_revoke"),
    };
    return records;
}

}  // namespace crm::dispatch
