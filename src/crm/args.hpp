#pragma once
// The argument records of the `crm` sub-commands: what each sub-command reads from its JSON
// arguments before it does anything else. Each record lists its keys once, in field order, with
// their presence rule (see crm/json_read.hpp for the reading rules and messages); read one with
// `crm::dispatch::args<T>(json)` or `crm::json_read::read<T>(json)`.
//
// Reading checks JSON kinds and presence only. Day texts stay texts here: the dispatcher turns
// `today`, `date` and the `from`/`to` of RangeArg into dates; every other day or month text is
// checked by the operation that receives it.
//
// Records that carry an input object of another module are templates over that input type
// (`Input<MemberInput>`, `CertArg<CertificateInput>`, `SeriesUpdate<SeriesInput>` ...). The input
// type must be default-constructible and readable through `crm::json_read::Reader<T>` (either a
// record with `json_fields()` or its own specialisation); its reader's message is the message of
// the whole reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/json_read.hpp"
#include "util/json_libera.hpp"

namespace crm::dispatch {

// ---- Identifier and day records ----

struct Id {
    std::int64_t id = 0;
    static constexpr std::string_view json_name = "Id";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &Id::id)};
    }
};

struct IdToday {
    std::int64_t id = 0;
    std::string today;
    static constexpr std::string_view json_name = "IdToday";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdToday::id), required("today", &IdToday::today)};
    }
};

// A member by id; `listed`: as a list carries it (members::get_listed), for a line beside a name.
struct IdListed {
    std::int64_t id = 0;
    std::optional<bool> listed;
    static constexpr std::string_view json_name = "IdListed";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdListed::id), optional("listed", &IdListed::listed)};
    }
};

// Members by id, as many as a list shows.
struct Ids {
    std::vector<std::int64_t> ids;
    static constexpr std::string_view json_name = "Ids";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("ids", &Ids::ids)};
    }
};

struct IdMaybeToday {
    std::int64_t id = 0;
    std::optional<std::string> today;
    static constexpr std::string_view json_name = "IdMaybeToday";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdMaybeToday::id),
                          optional("today", &IdMaybeToday::today)};
    }
};

struct MemberId {
    std::int64_t member_id = 0;
    static constexpr std::string_view json_name = "MemberId";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &MemberId::member_id)};
    }
};

struct MemberPin {
    std::int64_t member_id = 0;
    std::string pin;
    static constexpr std::string_view json_name = "MemberPin";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &MemberPin::member_id),
                          secret(required("pin", &MemberPin::pin))};
    }
};

struct MemberToday {
    std::int64_t member_id = 0;
    std::string today;
    static constexpr std::string_view json_name = "MemberToday";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &MemberToday::member_id),
                          required("today", &MemberToday::today)};
    }
};

struct AthleteKey {
    std::string athlete_key;
    static constexpr std::string_view json_name = "AthleteKey";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("athleteKey", &AthleteKey::athlete_key)};
    }
};

struct Link {
    std::int64_t id = 0;
    std::optional<std::string> athlete_key;  // not given: the link is removed
    static constexpr std::string_view json_name = "Link";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &Link::id), nullable("athleteKey", &Link::athlete_key)};
    }
};

struct TodayOnly {
    std::string today;
    static constexpr std::string_view json_name = "TodayOnly";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("today", &TodayOnly::today)};
    }
};

struct DateArg {
    std::string date;
    static constexpr std::string_view json_name = "DateArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("date", &DateArg::date)};
    }
};

// `from` and `to` are months (YYYY-MM), passed on as text.
struct MonthRange {
    std::string from;
    std::string to;
    std::string today;
    static constexpr std::string_view json_name = "MonthRange";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("from", &MonthRange::from), required("to", &MonthRange::to),
                          required("today", &MonthRange::today)};
    }
};

struct RangeArg {
    std::string from;
    std::string to;
    std::string today;
    static constexpr std::string_view json_name = "RangeArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("from", &RangeArg::from), required("to", &RangeArg::to),
                          required("today", &RangeArg::today)};
    }
};

struct Window {
    std::string today;
    std::int64_t days = 0;
    bool compact = false;  // only the fields the home draws (reports::compact_expiring)
    static constexpr std::string_view json_name = "Window";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("today", &Window::today), required("days", &Window::days),
                          defaulted("compact", &Window::compact)};
    }
};

// ---- List and search records ----

struct ListArg {
    bool include_archived = false;
    std::optional<std::string> today;
    static constexpr std::string_view json_name = "ListArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{defaulted("includeArchived", &ListArg::include_archived),
                          optional("today", &ListArg::today)};
    }
};

struct Search {
    std::string text;
    bool include_archived = false;
    std::string today;
    bool compact = false;               // only the fields a list draws (reports::compact_rows)
    bool columns = false;               // the same, one array per field (reports::compact_columns)
    bool unlinked = false;              // only members no athlete is linked to
    std::optional<std::int64_t> limit;  // at most so many members (SQLite's LIMIT: negative, all)
    static constexpr std::string_view json_name = "Search";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{defaulted("text", &Search::text),
                          defaulted("includeArchived", &Search::include_archived),
                          required("today", &Search::today),
                          defaulted("compact", &Search::compact),
                          defaulted("columns", &Search::columns),
                          defaulted("unlinked", &Search::unlinked),
                          nullable("limit", &Search::limit)};
    }
};

// ---- Records that carry an input object ----

template <class T>
struct Input {
    T input{};
    static constexpr std::string_view json_name = "Input";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("input", &Input::input)};
    }
};

template <class T>
struct IdInput {
    std::int64_t id = 0;
    T input{};
    static constexpr std::string_view json_name = "IdInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdInput::id), required("input", &IdInput::input)};
    }
};

// An id and its record's input, with the fields the form showed as stored without a meaning and the
// person left (`keep`: their columns stay as stored), for the updates of the forms that show such
// values. Read as IdInput: an array of three is the id, the input and the fields.
template <class T>
struct IdInputKeep {
    std::int64_t id = 0;
    T input{};
    std::vector<std::string> keep;
    static constexpr std::string_view json_name = "IdInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdInputKeep::id), required("input", &IdInputKeep::input),
                          defaulted("keep", &IdInputKeep::keep)};
    }
};

// An id, its record's input and the UI's day (crm_subscription_correct).
template <class T>
struct IdInputToday {
    std::int64_t id = 0;
    T input{};
    std::string today;
    static constexpr std::string_view json_name = "IdInputToday";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &IdInputToday::id),
                          required("input", &IdInputToday::input),
                          required("today", &IdInputToday::today)};
    }
};

// T: the medical certificate input.
template <class T>
struct CertArg {
    std::int64_t member_id = 0;
    T input{};
    static constexpr std::string_view json_name = "CertArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &CertArg::member_id),
                          required("input", &CertArg::input)};
    }
};

// T: the CRM settings object.
template <class T>
struct SettingsArg {
    T settings{};
    std::optional<std::string> today;
    static constexpr std::string_view json_name = "SettingsArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("settings", &SettingsArg::settings),
                          optional("today", &SettingsArg::today)};
    }
};

// T: the membership sale input.
template <class T>
struct Sell {
    T input{};
    std::string today;
    static constexpr std::string_view json_name = "Sell";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("input", &Sell::input), required("today", &Sell::today)};
    }
};

// T: the member input, one per row.
template <class T>
struct ImportRows {
    std::vector<T> rows;
    static constexpr std::string_view json_name = "ImportRows";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("rows", &ImportRows::rows)};
    }
};

// The export document to load, any JSON value; the import reads it. It may be a gigabyte: freed
// without a stack of its size, also while a failure unwinds.
struct Import {
    nlohmann::json data;

    Import() = default;
    Import(Import&&) noexcept = default;
    Import& operator=(Import&&) noexcept = default;
    Import(const Import&) = default;
    Import& operator=(const Import&) = default;
    ~Import() { util::json_libera::libera(data); }

    static constexpr std::string_view json_name = "Import";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("data", &Import::data)};
    }
};

// ---- Membership records ----

struct Renew {
    std::int64_t id = 0;
    std::string mode;
    std::optional<std::int64_t> plan_id;  // not given: the membership's own plan
    std::string today;
    static constexpr std::string_view json_name = "Renew";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &Renew::id), required("mode", &Renew::mode),
                          nullable("planId", &Renew::plan_id), required("today", &Renew::today)};
    }
};

struct Suspend {
    std::int64_t id = 0;
    std::string from_date;
    std::string reason;
    std::string today;
    static constexpr std::string_view json_name = "Suspend";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &Suspend::id), required("fromDate", &Suspend::from_date),
                          defaulted("reason", &Suspend::reason),
                          required("today", &Suspend::today)};
    }
};

struct Resume {
    std::int64_t id = 0;
    std::string to_date;
    std::string today;
    static constexpr std::string_view json_name = "Resume";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &Resume::id), required("toDate", &Resume::to_date),
                          required("today", &Resume::today)};
    }
};

struct Cancel {
    std::int64_t id = 0;
    std::string cancelled_on;
    std::string reason;
    std::optional<std::int64_t> refund_cents;  // not given: no refund stated
    std::string today;
    static constexpr std::string_view json_name = "Cancel";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{
            required("id", &Cancel::id), required("cancelledOn", &Cancel::cancelled_on),
            defaulted("reason", &Cancel::reason), nullable("refundCents", &Cancel::refund_cents),
            required("today", &Cancel::today)};
    }
};

// ---- Visit records ----

// Exactly one of member_id, code and pin must be given; the dispatcher checks it (visit_key).
struct VisitArg {
    std::optional<std::int64_t> member_id;
    std::optional<std::string> code;
    std::optional<std::string> pin;
    std::string source;
    std::string at;
    static constexpr std::string_view json_name = "VisitArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{nullable("memberId", &VisitArg::member_id),
                          nullable("code", &VisitArg::code),
                          secret(nullable("pin", &VisitArg::pin)),
                          required("source", &VisitArg::source), required("at", &VisitArg::at)};
    }
};

struct VisitsOfArg {
    std::int64_t member_id = 0;
    std::optional<std::int64_t> limit;  // not given: VISITS_LIMIT
    static constexpr std::string_view json_name = "VisitsOfArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &VisitsOfArg::member_id),
                          nullable("limit", &VisitsOfArg::limit)};
    }
};

// ---- Lesson, booking and series records ----

struct LessonArg {
    std::int64_t series_id = 0;
    std::string occurrence_date;
    std::string today;
    static constexpr std::string_view json_name = "LessonArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("seriesId", &LessonArg::series_id),
                          required("occurrenceDate", &LessonArg::occurrence_date),
                          required("today", &LessonArg::today)};
    }
};

struct BookingArg {
    std::int64_t series_id = 0;
    std::string occurrence_date;
    std::int64_t member_id = 0;
    bool force = false;
    std::string today;
    static constexpr std::string_view json_name = "BookingArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("seriesId", &BookingArg::series_id),
                          required("occurrenceDate", &BookingArg::occurrence_date),
                          required("memberId", &BookingArg::member_id),
                          defaulted("force", &BookingArg::force),
                          required("today", &BookingArg::today)};
    }
};

struct CopyArg {
    std::int64_t from_series_id = 0;
    std::string from_date;
    std::int64_t to_series_id = 0;
    std::string to_date;
    bool force = false;
    std::string today;
    static constexpr std::string_view json_name = "CopyArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("fromSeriesId", &CopyArg::from_series_id),
                          required("fromDate", &CopyArg::from_date),
                          required("toSeriesId", &CopyArg::to_series_id),
                          required("toDate", &CopyArg::to_date),
                          defaulted("force", &CopyArg::force),
                          required("today", &CopyArg::today)};
    }
};

struct NoShow {
    std::int64_t id = 0;
    bool no_show = false;
    std::string today;
    static constexpr std::string_view json_name = "NoShow";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &NoShow::id), required("noShow", &NoShow::no_show),
                          required("today", &NoShow::today)};
    }
};

// T: the series input.
template <class T>
struct ConflictsArg {
    T input{};
    std::optional<std::int64_t> exclude_series_id;
    std::string today;
    static constexpr std::string_view json_name = "ConflictsArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("input", &ConflictsArg::input),
                          optional("excludeSeriesId", &ConflictsArg::exclude_series_id),
                          required("today", &ConflictsArg::today)};
    }
};

// T: the series input.
template <class T>
struct ImpactArg {
    std::int64_t id = 0;
    std::string action;
    std::optional<T> input;
    std::string scope;
    std::optional<std::string> occurrence_date;
    std::string today;
    static constexpr std::string_view json_name = "ImpactArg";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &ImpactArg::id),
                          required("action", &ImpactArg::action),
                          optional("input", &ImpactArg::input),
                          required("scope", &ImpactArg::scope),
                          optional("occurrenceDate", &ImpactArg::occurrence_date),
                          required("today", &ImpactArg::today)};
    }
};

// T: the series input.
template <class T>
struct SeriesUpdate {
    std::int64_t id = 0;
    T input{};
    std::string scope;
    std::optional<std::string> occurrence_date;
    std::optional<std::string> today;
    // Fields the form showed as stored without a meaning and the person left (crm::agenda::series
    // `update`).
    std::vector<std::string> keep;
    static constexpr std::string_view json_name = "SeriesUpdate";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &SeriesUpdate::id),
                          required("input", &SeriesUpdate::input),
                          required("scope", &SeriesUpdate::scope),
                          optional("occurrenceDate", &SeriesUpdate::occurrence_date),
                          optional("today", &SeriesUpdate::today),
                          defaulted("keep", &SeriesUpdate::keep)};
    }
};

struct SeriesDelete {
    std::int64_t id = 0;
    std::string scope;
    std::optional<std::string> occurrence_date;
    std::optional<std::string> today;
    static constexpr std::string_view json_name = "SeriesDelete";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("id", &SeriesDelete::id),
                          required("scope", &SeriesDelete::scope),
                          optional("occurrenceDate", &SeriesDelete::occurrence_date),
                          optional("today", &SeriesDelete::today)};
    }
};

struct SetDone {
    std::int64_t series_id = 0;
    std::string occurrence_date;
    bool done = false;
    static constexpr std::string_view json_name = "SetDone";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("seriesId", &SetDone::series_id),
                          required("occurrenceDate", &SetDone::occurrence_date),
                          required("done", &SetDone::done)};
    }
};

}  // namespace crm::dispatch
