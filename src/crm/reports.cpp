/*
 * Builds the member lists, a member's page and the two expiry reports by joining, in memory and by
 * member id, what the members and subscriptions modules load. Each query function returns on the
 * first failing load, so a caller gets a whole answer or an error. A membership's status is judged
 * against all the memberships of its member, which is why they are grouped first and passed around
 * as lists. The results become JSON in two ways: full records through the to_json overloads, or
 * compact forms that consume the result and move its texts into the output.
 */
#include "crm/reports.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/stored.hpp"

namespace crm::reports {

namespace {

using subscriptions::List;
using subscriptions::Sub;
using subscriptions::SubscriptionView;

template <class T>
Result<T> fail(CrmError e) {
    return std::unexpected(std::move(e));
}

// A record of another module as a value of J: those modules write nlohmann::json, whose object is
// carried over as it stands.
template <class J, class T>
J nested(const T& v) {
    // For ordered_json the record passes through nlohmann::json first, so its keys come out in
    // ascending order while the keys written in this code keep their insertion order.
    if constexpr (std::is_same_v<J, nlohmann::json>)
        return J(v);
    else
        return J(nlohmann::json(v));
}

template <class J, class T>
J nested(const std::optional<T>& v) {
    // An empty optional becomes JSON null, so the key stays present in the output.
    if (!v) return J(nullptr);
    return nested<J>(*v);
}

template <class J, class T>
J nested_list(const std::vector<T>& items) {
    J arr = J::array();
    for (const auto& i : items) arr.push_back(nested<J>(i));
    return arr;
}

// Unlike nested_list, this calls the to_json overload for J itself, so the items keep the key
// order their writers below give them in ordered_json.
template <class J, class T>
J own_list(const std::vector<T>& items) {
    J arr = J::array();
    for (const auto& i : items) {
        J one;
        to_json(one, i);
        arr.push_back(std::move(one));
    }
    return arr;
}

template <class J>
void row_json(J& j, const MemberRow& r) {
    j = J::object();
    j["member"] = nested<J>(r.member);
    j["current"] = nested<J>(r.current);
    j["certificate"] = nested<J>(r.certificate);
    // The key appears only when something could not be read; a reader must take its absence as
    // zero.
    if (r.unreadable > 0) j["unreadable"] = r.unreadable;
}

template <class J>
void overview_json(J& j, const MemberOverview& o) {
    j = J::object();
    j["member"] = nested<J>(o.member);
    j["certificate"] = nested<J>(o.certificate);
    j["current"] = nested<J>(o.current);
    j["history"] = nested_list<J>(o.history);
    j["unreadable"] = nested_list<J>(o.unreadable);
    j["unreadableCertificates"] = nested_list<J>(o.unreadable_certificates);
}

template <class J>
void cert_item_json(J& j, const CertificateItem& i) {
    j = J::object();
    j["member"] = nested<J>(i.member);
    j["certificate"] = nested<J>(i.certificate);
}

template <class J>
void cert_report_json(J& j, const CertificateReport& r) {
    j = J::object();
    j["upcoming"] = own_list<J>(r.upcoming);
    j["missing"] = own_list<J>(r.missing);
}

template <class J>
void expiring_item_json(J& j, const ExpiringItem& i) {
    j = J::object();
    j["member"] = nested<J>(i.member);
    j["subscription"] = nested<J>(i.subscription);
}

template <class J>
void expiring_report_json(J& j, const ExpiringReport& r) {
    j = J::object();
    j["upcoming"] = own_list<J>(r.upcoming);
    j["expired"] = own_list<J>(r.expired);
}

Result<void> check_window(std::int64_t days) {
    // Both ends are allowed: 0 asks for today alone. The reports call this before they touch the
    // database.
    if (days < 0 || days > MAX_WINDOW_DAYS) return std::unexpected(window_out_of_range());
    return {};
}

// The memberships of a member in a grouped map, or an empty list.
List list_of(const std::unordered_map<std::int64_t, std::vector<Sub>>& grouped,
             std::int64_t member) {
    // A find, because a member without memberships has no entry in the map and must read as an
    // empty list.
    const auto it = grouped.find(member);
    if (it == grouped.end()) return {};
    return it->second;
}

// Every membership of the gym, grouped by member, as a list carries it (the plan's name and the
// reasons as their list copies; the membership's page reads them whole through the member's
// overview).
Result<std::unordered_map<std::int64_t, std::vector<Sub>>> load_grouped(
    const Connection& conn, std::unordered_map<std::int64_t, std::int64_t>* unreadable = nullptr) {
    // No member id means the whole gym. When the caller passes a map, it receives the count of
    // unreadable memberships for each member concerned; a null pointer asks for no counts.
    auto all = subscriptions::load(conn, std::nullopt, subscriptions::EntryDays::read,
                                   Texts::listed, unreadable);
    if (!all) return std::unexpected(std::move(all.error()));
    return reports::by_member(std::move(*all));
}

std::optional<SubscriptionView> current_view(List list, Date today) {
    const Sub* current = pick_current(list, today);
    // Null only for an empty list; any membership at all, even an expired one, yields a current
    // view.
    if (!current) return std::nullopt;
    return subscriptions::view(*current, list, today);
}

}  // namespace

CrmError window_out_of_range() {
    return CrmError::invalid_input(
        fmt::format("finestra fuori dai limiti (0-{} giorni)", MAX_WINDOW_DAYS));
}

// Each pair of overloads shares one template, so both JSON types carry the same keys and a field
// is added in one place.
void to_json(nlohmann::json& j, const MemberRow& r) {
    row_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const MemberRow& r) {
    row_json(j, r);
}
void to_json(nlohmann::json& j, const MemberOverview& o) {
    overview_json(j, o);
}
void to_json(nlohmann::ordered_json& j, const MemberOverview& o) {
    overview_json(j, o);
}
void to_json(nlohmann::json& j, const CertificateItem& i) {
    cert_item_json(j, i);
}
void to_json(nlohmann::ordered_json& j, const CertificateItem& i) {
    cert_item_json(j, i);
}
void to_json(nlohmann::json& j, const CertificateReport& r) {
    cert_report_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const CertificateReport& r) {
    cert_report_json(j, r);
}
void to_json(nlohmann::json& j, const ExpiringItem& i) {
    expiring_item_json(j, i);
}
void to_json(nlohmann::ordered_json& j, const ExpiringItem& i) {
    expiring_item_json(j, i);
}
void to_json(nlohmann::json& j, const ExpiringReport& r) {
    expiring_report_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const ExpiringReport& r) {
    expiring_report_json(j, r);
}

std::unordered_map<std::int64_t, std::vector<Sub>> by_member(std::vector<Sub>&& all) {
    return subscriptions::by_member(std::move(all));
}

// Chooses the membership that stands for the member: the first active or suspended one in list
// order, else the future one that starts soonest, else the one that started last. With an expired
// one from January and future ones from April and May, April wins. The pointer refers to an
// element of the list, so the storage behind the list must outlive it; an empty list gives null.
const Sub* pick_current(List list, Date today) {
    const Sub* future = nullptr;
    for (const auto& s : list) {
        const Status st = subscriptions::status(s, list, today);
        // Returning at once lets a running membership win over a future one met earlier in the
        // loop.
        if (st == Status::active || st == Status::suspended) return &s;
        // The strict comparison keeps the first of several future memberships that start on the
        // same day.
        if (st == Status::future && (!future || s.start_date < future->start_date)) future = &s;
    }
    if (future) return future;
    // The list runs by start_date, then id: the last one has the latest start, ties the higher id.
    const Sub* latest = nullptr;
    // Reached only when none is active, suspended or future. Comparing the pairs makes the choice
    // hold even if the list came in another order.
    for (const auto& s : list)
        if (!latest || std::pair(s.start_date, s.id) > std::pair(latest->start_date, latest->id))
            latest = &s;
    return latest;
}

Result<std::vector<MemberRow>> member_list(const Connection& conn, std::string_view text,
                                           bool include_archived, Date today,
                                           const members::SearchFilter& filter) {
    auto found = members::search(conn, text, include_archived, filter);
    if (!found) return std::unexpected(std::move(found.error()));
    std::unordered_map<std::int64_t, std::int64_t> unreadable;
    // Loads the memberships of the whole gym, however few members the search found; list_lines is
    // the variant that can restrict the load.
    auto grouped = load_grouped(conn, &unreadable);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    auto certificates = members::latest_certificates(conn);
    if (!certificates) return std::unexpected(std::move(certificates.error()));

    std::vector<MemberRow> out;
    out.reserve(found->size());
    for (auto& m : *found) {
        MemberRow row;
        row.current = current_view(list_of(*grouped, m.id), today);
        if (const auto it = unreadable.find(m.id); it != unreadable.end())
            row.unreadable = it->second;
        if (const auto it = certificates->find(m.id); it != certificates->end())
            row.certificate = it->second;
        // The member is moved last because its id is the key of the look-ups above.
        row.member = std::move(m);
        out.push_back(std::move(row));
    }
    return out;
}

Result<std::vector<ListLine>> list_lines(const Connection& conn, std::string_view text,
                                         bool include_archived, Date today, Reading reading,
                                         const members::SearchFilter& filter) {
    auto found = members::search_summaries(conn, text, include_archived, filter);
    if (!found) return std::unexpected(std::move(found.error()));
    // by_size is settled here into one of the other two modes, so the code below deals only with
    // those.
    if (reading == Reading::by_size) {
        auto members = query::lift(conn.scalar("SELECT count(*) FROM members"));
        if (!members) return std::unexpected(std::move(members.error()));
        // A count that is absent or not an integer becomes 0, which makes the test below false and
        // selects the whole walk.
        const auto total = *members && std::holds_alternative<std::int64_t>(**members)
                               ? std::get<std::int64_t>(**members)
                               : 0;
        // Found members must be under a quarter of the table to be loaded alone. With 1000
        // members, 249 found gives 996 < 1000 and found_only; 250 gives 1000, not less, and
        // whole_walk.
        reading = static_cast<std::int64_t>(found->size()) * 4 < total ? Reading::found_only
                                                                       : Reading::whole_walk;
    }
    std::vector<std::int64_t> ids;
    std::optional<std::span<const std::int64_t>> only;
    if (reading == Reading::found_only) {
        ids.reserve(found->size());
        for (const auto& m : *found) ids.push_back(m.id);
        // The span views `ids`, so it is set once the vector is complete, and `ids` must stay
        // unchanged until both loads below are done. A search that found nobody gives an empty
        // span, which differs from no span: the latter means every member.
        only = ids;
    }
    std::unordered_map<std::int64_t, std::int64_t> unreadable;
    auto grouped = subscriptions::load_for_status(conn, only, &unreadable);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    auto expiries = members::latest_expiries(conn, only);
    if (!expiries) return std::unexpected(std::move(expiries.error()));

    std::vector<ListLine> out;
    out.reserve(found->size());
    for (auto& m : *found) {
        ListLine& line = out.emplace_back();
        const List list = list_of(*grouped, m.id);
        // Status, end and entries are worked out here from the whole list, so the line carries
        // finished values and needs no membership afterwards. Without memberships `current` stays
        // empty.
        if (const Sub* current = pick_current(list, today))
            line.current = ListLine::Current{subscriptions::status(*current, list, today),
                                             subscriptions::effective_end(*current, today),
                                             subscriptions::entries_of(*current, list, today)};
        if (const auto it = expiries->find(m.id); it != expiries->end())
            line.expires_on = std::move(it->second);
        if (const auto it = unreadable.find(m.id); it != unreadable.end())
            line.unreadable = it->second;
        line.member = std::move(m);
    }
    return out;
}

namespace {

using Compact = nlohmann::ordered_json;

// An object of `n` members written straight into its vector: the keys are distinct by
// construction, so the per-key look-up of an insertion, and the copies of a braced list, are
// spared (a whole list holds some 40,000 of these objects).
Compact::object_t::Container& members_of(Compact& object, std::size_t n) {
    // Whatever the value held is dropped, and it must be an object before get_ref, which throws on
    // a type mismatch.
    object = Compact::object();
    // The cast reaches the vector beneath the ordered map, whose emplace_back does not look for an
    // equal key. A key written twice by a caller would therefore appear twice in the output.
    auto& members =
        static_cast<Compact::object_t::Container&>(object.get_ref<Compact::object_t&>());
    // Callers keep references to values inside this vector while they add more, so `n` must be at
    // least the number of members they add: growth would move the elements and leave those
    // references dangling.
    members.reserve(n);
    return members;
}

template <class T>
Compact text_or_null(std::optional<T>&& v) {
    return v ? Compact(std::move(*v)) : Compact(nullptr);
}

// {id, firstName, lastName, phone}, written as `write_MemberSummary` does, the texts moved.
void compact_member(Compact& into, members::MemberSummary&& m) {
    auto& member = members_of(into, 4);
    member.emplace_back("id", m.id);
    member.emplace_back("firstName", std::move(m.first_name));
    member.emplace_back("lastName", std::move(m.last_name));
    member.emplace_back("phone", text_or_null(std::move(m.phone)));
}

// An array of `n` values written straight into its vector.
Compact::array_t& items_of(Compact& array, std::size_t n) {
    // As in members_of, the value is replaced first; the reference returned stays good until the
    // value is assigned again.
    array = Compact::array();
    auto& items = array.get_ref<Compact::array_t&>();
    items.reserve(n);
    return items;
}

}  // namespace

// Writes one object per line, in the order of the lines, and leaves the lines with their texts
// moved out.
nlohmann::ordered_json compact_rows(std::vector<ListLine>&& lines) {
    Compact out;
    auto& items = items_of(out, lines.size());
    for (auto& l : lines) {
        // The size follows the same test as the optional last member below; the two must change
        // together.
        auto& fields = members_of(items.emplace_back(), l.unreadable > 0 ? 4 : 3);

        // Each nested value is added as null to fix its place in the key order, then filled
        // through the reference.
        compact_member(fields.emplace_back("member", nullptr).second, std::move(l.member));

        // Stays null for a member without memberships, so the key is there on each row.
        Compact& current = fields.emplace_back("current", nullptr).second;
        if (l.current) {
            auto& c = members_of(current, 3);
            c.emplace_back("status", std::string(status_name(l.current->status)));
            c.emplace_back("effectiveEnd", l.current->effective_end.to_string());
            c.emplace_back("entries", or_null<Compact>(l.current->entries));
        }

        // Null when there is no expiry text, otherwise an object with that one key.
        Compact& certificate = fields.emplace_back("certificate", nullptr).second;
        if (l.expires_on)
            members_of(certificate, 1).emplace_back("expiresOn", std::move(*l.expires_on));
        if (l.unreadable > 0) fields.emplace_back("unreadable", l.unreadable);
    }
    return out;
}

// Writes the same data as one object of parallel arrays, which spares repeating the keys on each
// row. Position i of each array belongs to line i, so each pass of the loop must add exactly one
// value to each column. For two members of whom the second has no membership, `status` holds a
// name and then null.
nlohmann::ordered_json compact_columns(std::vector<ListLine>&& lines) {
    Compact out;
    // Nine is the number of columns made below. The references to earlier columns are held while
    // later ones are added, so a new column needs a higher number here, or growth could invalidate
    // them.
    auto& fields = members_of(out, 9);
    const auto column = [&](const char* name) -> Compact::array_t& {
        return items_of(fields.emplace_back(name, nullptr).second, lines.size());
    };
    auto& id = column("id");
    auto& first = column("firstName");
    auto& last = column("lastName");
    auto& phone = column("phone");
    auto& status = column("status");
    auto& end = column("effectiveEnd");
    auto& entries = column("entries");
    auto& expires = column("expiresOn");
    auto& unreadable = column("unreadable");
    for (auto& l : lines) {
        id.emplace_back(l.member.id);
        first.emplace_back(std::move(l.member.first_name));
        last.emplace_back(std::move(l.member.last_name));
        phone.push_back(text_or_null(std::move(l.member.phone)));
        if (l.current) {
            status.emplace_back(std::string(status_name(l.current->status)));
            end.emplace_back(l.current->effective_end.to_string());
            entries.push_back(or_null<Compact>(l.current->entries));
        } else {
            // The nulls keep these three columns aligned with the others.
            status.emplace_back(nullptr);
            end.emplace_back(nullptr);
            entries.emplace_back(nullptr);
        }
        expires.push_back(text_or_null(std::move(l.expires_on)));
        // Written even when it is 0, unlike in compact_rows, because a column cannot skip a line.
        unreadable.emplace_back(l.unreadable);
    }
    return out;
}

namespace {

// Each item as {member, <second>}: the member's summary, then what `write` makes of the item.
template <class Item, class Write>
Compact compact_items(std::vector<Item>&& list, const char* second, Write write) {
    Compact out;
    auto& items = items_of(out, list.size());
    for (auto& i : list) {
        auto& fields = members_of(items.emplace_back(), 2);
        // The names and phone are moved out of the item here, so `write` must not read its member.
        compact_member(fields.emplace_back("member", nullptr).second, std::move(i.member));
        write(fields.emplace_back(second, nullptr).second, i);
    }
    return out;
}

Compact compact_expiring_items(std::vector<ExpiringItem>&& list) {
    return compact_items(std::move(list), "subscription", [](Compact& into, ExpiringItem& i) {
        auto& sub = members_of(into, 4);
        sub.emplace_back("id", i.subscription.id);
        sub.emplace_back("status", std::string(status_name(i.subscription.status)));
        sub.emplace_back("effectiveEnd", i.subscription.effective_end.to_string());
        sub.emplace_back("entries", or_null<Compact>(i.subscription.entries));
    });
}

Compact compact_certificate_items(std::vector<CertificateItem>&& list) {
    return compact_items(std::move(list), "certificate", [](Compact& into, CertificateItem& i) {
        // Without a certificate the value stays the null that compact_items put there. An item of
        // the missing list can still have one, expired or with an unreadable date.
        if (i.certificate)
            members_of(into, 1).emplace_back("expiresOn", std::move(i.certificate->expires_on));
    });
}

// A report's two lists as {first, second}.
Compact two_lists(const char* first, Compact&& a, const char* second, Compact&& b) {
    Compact out;
    auto& fields = members_of(out, 2);
    fields.emplace_back(first, std::move(a));
    fields.emplace_back(second, std::move(b));
    return out;
}

}  // namespace

// The arguments may be evaluated in either order: each one moves from a different list of the
// report.
nlohmann::ordered_json compact_expiring(ExpiringReport&& report) {
    return two_lists("upcoming", compact_expiring_items(std::move(report.upcoming)), "expired",
                     compact_expiring_items(std::move(report.expired)));
}

nlohmann::ordered_json compact_certificates(CertificateReport&& report) {
    return two_lists("upcoming", compact_certificate_items(std::move(report.upcoming)), "missing",
                     compact_certificate_items(std::move(report.missing)));
}

// Gathers one member's page: the record, the latest certificate, the memberships as views and the
// rows that could not be read. Only this member's memberships are loaded.
Result<MemberOverview> overview(const Connection& conn, std::int64_t id, Date today) {
    // Comes first so that a failed look-up of the member ends the call before anything else is
    // loaded.
    auto member = members::get(conn, id);
    if (!member) return std::unexpected(std::move(member.error()));
    auto list = subscriptions::load(conn, id);
    if (!list) return std::unexpected(std::move(list.error()));
    auto certificate = members::latest_certificate(conn, id);
    if (!certificate) return std::unexpected(std::move(certificate.error()));

    MemberOverview out;
    out.member = std::move(*member);
    out.certificate = std::move(*certificate);
    out.current = current_view(*list, today);
    out.history.reserve(list->size());
    // The list runs by start date and then id, so walking it backwards puts the newest membership
    // first. Each view still gets the list in its own order.
    for (const auto& s : std::ranges::reverse_view(*list))
        out.history.push_back(subscriptions::view(s, *list, today));
    auto unreadable = subscriptions::unreadable(conn, id);
    if (!unreadable) return std::unexpected(std::move(unreadable.error()));
    out.unreadable = std::move(*unreadable);
    auto certificates = members::unreadable_certificates(conn, id);
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    out.unreadable_certificates = std::move(*certificates);
    return out;
}

// Splits members by their latest certificate. One that expires within the window is upcoming; an
// absent, undated or expired one is missing, but only if the member has an active membership. A
// certificate that expires after the window puts its member in neither list.
Result<CertificateReport> certificates_expiring(const Connection& conn, Date today,
                                                std::int64_t days) {
    if (auto w = check_window(days); !w) return std::unexpected(std::move(w.error()));
    auto summaries = members::summaries(conn);
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    auto certificates = members::latest_certificates(conn);
    if (!certificates) return std::unexpected(std::move(certificates.error()));

    // Keeps the parsed date beside the item, whose certificate holds only text, so the sort
    // compares dates.
    struct Upcoming {
        Date expires;
        CertificateItem item;
    };
    std::vector<Upcoming> upcoming;
    // Members without a valid certificate, by id: listed as missing when a membership of theirs
    // is active.
    std::vector<std::int64_t> unchecked;
    // The last day counts: with today 1 March and 30 days, a certificate that expires on 31 March
    // is still listed.
    const Date last = today + days;
    // The summaries come by member id: ties of both sorts keep that order.
    for (const auto& [id, summary] : *summaries) {
        const members::Certificate* cert = nullptr;
        if (const auto it = certificates->find(id); it != certificates->end()) cert = &it->second;
        // Text that does not read as a date gives none, and the member is then handled like one
        // without a certificate.
        const std::optional<Date> expires =
            cert ? stored::date(cert->expires_on) : std::optional<Date>{};

        // A date here implies a certificate, so `cert` is not null when it is dereferenced.
        if (expires && *expires >= today && *expires <= last)
            upcoming.push_back({*expires, {summary, *cert}});
        // A certificate that expires today is still valid, so it is upcoming and not missing.
        if (!expires || *expires < today) unchecked.push_back(id);
    }

    CertificateReport out;
    if (!unchecked.empty()) {
        // Only their statuses are needed: their memberships alone when they are few (a gym that
        // keeps its certificates), the whole gym's through its one scan of the entries otherwise.
        const bool few = unchecked.size() * 4 < summaries->size();
        // The quarter rule of list_lines applies: of 1000 members, 249 unchecked are loaded alone,
        // while 250 cause the whole gym to be read. The span views `unchecked`, which must not
        // change during the call.
        auto grouped = subscriptions::load_for_status(
            conn, few ? std::optional<std::span<const std::int64_t>>(unchecked) : std::nullopt);
        if (!grouped) return std::unexpected(std::move(grouped.error()));
        for (const auto id : unchecked) {
            const List list = list_of(*grouped, id);
            // Only active counts here: a member whose memberships are suspended, future or over is
            // not asked for a certificate, nor is one with no memberships.
            const bool active = std::ranges::any_of(list, [&](const Sub& s) {
                return subscriptions::status(s, list, today) == Status::active;
            });
            if (!active) continue;
            CertificateItem item{summaries->at(id), std::nullopt};
            // The old certificate goes along, so the reader can tell an expired one from none at
            // all.
            if (const auto it = certificates->find(id); it != certificates->end())
                item.certificate = it->second;
            out.missing.push_back(std::move(item));
        }
    }

    std::ranges::stable_sort(upcoming, [](const Upcoming& a, const Upcoming& b) {
        return std::pair(a.expires, a.item.member.id) < std::pair(b.expires, b.item.member.id);
    });
    out.upcoming.reserve(upcoming.size());
    for (auto& u : upcoming) out.upcoming.push_back(std::move(u.item));

    // Orders by last name, then first name. The stable sort leaves namesakes by member id, the
    // order in which `unchecked` was filled.
    std::ranges::stable_sort(out.missing, [](const CertificateItem& a, const CertificateItem& b) {
        if (const int c = a.member.last_name.compare(b.member.last_name); c != 0) return c < 0;
        return a.member.first_name.compare(b.member.first_name) < 0;
    });
    return out;
}

// Walks every membership of the gym and lists those about to end and those recently over, leaving
// out cancelled ones and ones already followed by another. A member can appear more than once.
Result<ExpiringReport> subscriptions_expiring(const Connection& conn, Date today,
                                              std::int64_t days) {
    if (auto w = check_window(days); !w) return std::unexpected(std::move(w.error()));
    auto summaries = members::summaries(conn);
    if (!summaries) return std::unexpected(std::move(summaries.error()));
    auto grouped = load_grouped(conn);
    if (!grouped) return std::unexpected(std::move(grouped.error()));

    struct Dated {
        Date date;
        ExpiringItem item;
    };
    std::vector<Dated> upcoming;
    std::vector<Dated> expired;
    const Date last = today + days;
    // The lookback applies to the expired list alone and does not depend on `days`; the oldest day
    // itself is included.
    const Date oldest = today - EXPIRED_LOOKBACK_DAYS;
    for (const auto& [id, summary] : *summaries) {
        const List list = list_of(*grouped, id);
        for (const auto& s : list) {
            if (s.cancelled_on) continue;
            // A later start counts as a renewal unless that membership was cancelled on or before
            // its own first day. If the other one starts on 1 February, a cancellation on 1
            // February voids it as a follower, while one on 10 February does not. Two that start
            // on the same day do not follow each other, so both can be listed.
            const bool followed = std::ranges::any_of(list, [&](const Sub& o) {
                return o.id != s.id && o.start_date > s.start_date &&
                       (!o.cancelled_on || *o.cancelled_on > o.start_date);
            });
            if (followed) continue;
            const Date end = subscriptions::effective_end(s, today);
            const Status st = subscriptions::status(s, list, today);
            // Built on demand, so the summary is copied and the view computed only for memberships
            // that get listed.
            const auto item = [&] {
                return ExpiringItem{summary, subscriptions::view(s, list, today)};
            };
            if (st == Status::expired) {
                if (end >= oldest) expired.push_back({end, item()});
            } else if (st == Status::exhausted) {
                // An exhausted membership is dated by the day its entries ran out, not by its end,
                // so it goes under expired even if its end lies ahead. Without an entry total or a
                // known day it is left out.
                const auto on = s.entries_total ? subscriptions::exhausted_on(s, list, today)
                                                : std::optional<Date>{};
                if (on && *on >= oldest) expired.push_back({*on, item()});
            } else if (end >= today && end <= last) {
                // Suspended and future memberships land here too when their end falls within the
                // window, both ends included.
                upcoming.push_back({end, item()});
            }
        }
    }

    // Soonest end first, then the lower membership id.
    std::ranges::stable_sort(upcoming, [](const Dated& a, const Dated& b) {
        return std::pair(a.date, a.item.subscription.id) <
               std::pair(b.date, b.item.subscription.id);
    });
    // Most recent first, but equal dates still go by ascending id: 10 March id 7, 12 March id 9
    // and 12 March id 4 come out as 4, 9, 7.
    std::ranges::stable_sort(expired, [](const Dated& a, const Dated& b) {
        if (a.date != b.date) return a.date > b.date;
        return a.item.subscription.id < b.item.subscription.id;
    });
    ExpiringReport out;
    out.upcoming.reserve(upcoming.size());
    for (auto& d : upcoming) out.upcoming.push_back(std::move(d.item));
    out.expired.reserve(expired.size());
    for (auto& d : expired) out.expired.push_back(std::move(d.item));
    return out;
}

}  // namespace crm::reports
