#pragma once
// What the reception desk sees of its members: the member list and the member page, each member
// with its current membership and latest medical certificate, and the two deadline reports
// (certificates expiring or missing, memberships ending soon or ended lately). Sub-commands
// crm_member_search, crm_member_overview, crm_certificates_expiring and
// crm_subscriptions_expiring; all four only read.
//
// Reads, whatever the number of members: the list and both reports run one members query, one
// `subscriptions::load` of every membership (three statements) and one `latest_certificates`
// statement, and join them in memory through maps keyed by member id. The list's lean lines
// (`list_lines`, the compact answers) read the found members' summaries and then, for those members
// alone when they are few, else for everyone, the membership columns the status needs and the
// certificates' expiries. The member page reads one member, that member's memberships and its
// latest certificate. Every list is sorted with a stable sort; ties no rule decides keep member id
// order.
//
// Current membership (`pick_current`), over one member's memberships in load order (start_date,
// then id), statuses as `subscriptions::status` gives them for today:
//   1. the first one "active" or "suspended";
//   2. else the "future" one with the earliest start (equal starts: the lower id);
//   3. else the latest start (equal starts: the higher id), whatever its status;
//   4. none without memberships.
//
// Certificates (`certificates_expiring`), over the members that are not archived:
//   upcoming: the latest certificate expires from today to today + days (an expiry that is not a
//             valid date never does); by expiry, then member id.
//   missing:  a membership "active" today (not suspended, not exhausted) and no certificate, or the
//             latest one expired before today or not a valid date; by last name, then first name,
//             byte by byte (capitals before small letters).
//
// Memberships (`subscriptions_expiring`), over the memberships of members that are not archived.
// A membership is left out when it has any cancellation day, or when a later-starting membership
// of the same member is not void (no cancellation, or one after its own start). Otherwise, with its
// effective end E (end plus suspended days as seen today):
//   "expired"   -> expired, dated E, when E >= today - 30;
//   "exhausted" -> expired, dated on the day of the entry that used the last one, when that day is
//                  on or after today - 30;
//   otherwise   -> upcoming, dated E, when today <= E <= today + days.
// upcoming: earliest date first, then membership id; expired: latest date first, then membership
// id.
//
// Both reports refuse a window outside 0..366 days before reading anything: "crm/invalid-input"
// "finestra fuori dai limiti (0-366 giorni)".

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/members.hpp"
#include "crm/subscriptions.hpp"
#include "store/sqlite.hpp"

namespace crm::reports {

using Connection = store::sql::Connection;

// The widest window of the two deadline reports, in days.
inline constexpr std::int64_t MAX_WINDOW_DAYS = 366;
// How far back the membership report looks for memberships that ran out, in days.
inline constexpr std::int64_t EXPIRED_LOOKBACK_DAYS = 30;

// One line of the member list. JSON {member, current, certificate}, absent values null, and
// "unreadable": how many of the member's memberships have no period for want of a readable start
// or end (subscriptions::Unreadable), when there are any.
struct MemberRow {
    members::Member member;
    std::optional<subscriptions::SubscriptionView> current;
    std::optional<members::Certificate> certificate;
    std::int64_t unreadable = 0;
    bool operator==(const MemberRow&) const = default;
};

// The member page. JSON {member, certificate, current, history, unreadable,
// unreadableCertificates}, absent values null; history is newest first (by start_date, then id,
// reversed); unreadable: the memberships without a period for want of a readable start or end,
// unreadableCertificates: the certificates with a value that cannot be read (the current one too,
// when it is one), both by id.
struct MemberOverview {
    members::Member member;
    std::optional<members::Certificate> certificate;
    std::optional<subscriptions::SubscriptionView> current;
    std::vector<subscriptions::SubscriptionView> history;
    std::vector<subscriptions::Unreadable> unreadable;
    std::vector<members::Certificate> unreadable_certificates;
    bool operator==(const MemberOverview&) const = default;
};

// JSON {member, certificate}, certificate null when the member has none.
struct CertificateItem {
    members::MemberSummary member;
    std::optional<members::Certificate> certificate;
    bool operator==(const CertificateItem&) const = default;
};

// JSON {upcoming, missing}.
struct CertificateReport {
    std::vector<CertificateItem> upcoming;
    std::vector<CertificateItem> missing;
    bool operator==(const CertificateReport&) const = default;
};

// JSON {member, subscription}.
struct ExpiringItem {
    members::MemberSummary member;
    subscriptions::SubscriptionView subscription;
    bool operator==(const ExpiringItem&) const = default;
};

// JSON {upcoming, expired}.
struct ExpiringReport {
    std::vector<ExpiringItem> upcoming;
    std::vector<ExpiringItem> expired;
    bool operator==(const ExpiringReport&) const = default;
};

// The records' JSON, keys in the order of their declaration. The nested member, certificate and
// membership objects are written by their own modules.
void to_json(nlohmann::json& j, const MemberRow& r);
void to_json(nlohmann::ordered_json& j, const MemberRow& r);
void to_json(nlohmann::json& j, const MemberOverview& o);
void to_json(nlohmann::ordered_json& j, const MemberOverview& o);
void to_json(nlohmann::json& j, const CertificateItem& i);
void to_json(nlohmann::ordered_json& j, const CertificateItem& i);
void to_json(nlohmann::json& j, const CertificateReport& r);
void to_json(nlohmann::ordered_json& j, const CertificateReport& r);
void to_json(nlohmann::json& j, const ExpiringItem& i);
void to_json(nlohmann::ordered_json& j, const ExpiringItem& i);
void to_json(nlohmann::json& j, const ExpiringReport& r);
void to_json(nlohmann::ordered_json& j, const ExpiringReport& r);

// Every loaded membership grouped by member id, each member's list in load order.
std::unordered_map<std::int64_t, std::vector<subscriptions::Sub>> by_member(
    std::vector<subscriptions::Sub>&& all);

// The current membership of one member's list (load order), or null; points into `list`.
const subscriptions::Sub* pick_current(subscriptions::List list, Date today);

// crm_member_search: the members `members::search` finds for the text, the archived switch and the
// filter, in its order, each with its current membership seen today and its latest certificate.
Result<std::vector<MemberRow>> member_list(const Connection& conn, std::string_view text,
                                           bool include_archived, Date today,
                                           const members::SearchFilter& filter = {});

// One row of `member_list` with only what a list of members draws.
struct ListLine {
    struct Current {
        Status status = Status::active;
        Date effective_end;
        std::optional<subscriptions::Entries> entries;
        bool operator==(const Current&) const = default;
    };
    members::MemberSummary member;
    std::optional<Current> current;
    std::optional<std::string> expires_on;  // of the certificate
    std::int64_t unreadable = 0;            // memberships without a period (MemberRow)
    bool operator==(const ListLine&) const = default;
};

// How `list_lines` reads the memberships and certificates: of the found members alone, through the
// member indexes (about 3 us a member), or of the whole gym in one walk (about 0.8 us a member of
// the gym); by size picks the first when fewer than a quarter of the members were found.
enum class Reading { by_size, found_only, whole_walk };

// The lines of `member_list`, the same members in the same order with the same current membership
// and certificate, read lean: the found members' summaries, then only the membership columns the
// status reads and the certificates' expiries.
Result<std::vector<ListLine>> list_lines(const Connection& conn, std::string_view text,
                                         bool include_archived, Date today,
                                         Reading reading = Reading::by_size,
                                         const members::SearchFilter& filter = {});

// The lines as the rows of `member_list` cut to what a list draws: `member` with id, firstName,
// lastName and phone; `current` with status, effectiveEnd and entries, or null; `certificate` with
// expiresOn, or null.
nlohmann::ordered_json compact_rows(std::vector<ListLine>&& lines);
// The same lines as one array per field, each as long as the list: {id, firstName, lastName,
// phone, status, effectiveEnd, entries, expiresOn}; status, effectiveEnd and entries are null
// without a current membership, entries also without an entry limit, expiresOn without a
// certificate.
nlohmann::ordered_json compact_columns(std::vector<ListLine>&& lines);

// The deadline reports cut to what the home's to-do list draws, in the same nesting: `member` as
// it stands (id, firstName, lastName, phone); a membership with id, status, effectiveEnd and
// entries (or null); a certificate with expiresOn (or null).
nlohmann::ordered_json compact_expiring(ExpiringReport&& report);
nlohmann::ordered_json compact_certificates(CertificateReport&& report);

// crm_member_overview: any member, archived ones too; "crm/member-not-found" "iscritto
// inesistente".
Result<MemberOverview> overview(const Connection& conn, std::int64_t id, Date today);

// crm_certificates_expiring.
Result<CertificateReport> certificates_expiring(const Connection& conn, Date today,
                                                std::int64_t days);

// crm_subscriptions_expiring.
Result<ExpiringReport> subscriptions_expiring(const Connection& conn, Date today,
                                              std::int64_t days);

// "crm/invalid-input" "finestra fuori dai limiti (0-366 giorni)".
CrmError window_out_of_range();

}  // namespace crm::reports
