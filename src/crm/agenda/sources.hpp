#pragma once
// Deadline items of the agenda: the day a member's medical certificate expires and the day a
// membership ends, for members who are not archived. Each is an all-day item of its own kind
// ("certificate_expiry", "subscription_expiry") titled with the member's name.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crm/agenda/range.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/members.hpp"
#include "store/sqlite.hpp"

namespace crm::agenda::sources {

using Connection = store::sql::Connection;
using range::AgendaItem;
// The active members' summaries (members::summaries), read once for both kinds of deadline.
using Active = std::map<std::int64_t, members::MemberSummary>;

// One deadline item: the given source, key, kind, detail and date (as `date` and `endDate`); the
// member's id, "{last} {first}" as title and member name; all-day, not recurring; everything else
// null.
AgendaItem deadline(std::string_view source, std::string key, std::string_view kind,
                    const members::MemberSummary& member, std::string detail, Date date);

// The current certificate (latest expiry, then highest id) of every active member whose expiry
// lies in [from, to]; "certificate:{id}", detail the certificate's kind. An older certificate
// expiring in the range gives nothing; an expiry that is not a date gives nothing either. Two
// statements: member summaries, latest certificates.
Result<std::vector<AgendaItem>> certificate_items(const Connection& conn, Date from, Date to);
// The same for the given active members (one statement fewer).
Result<std::vector<AgendaItem>> certificate_items(const Connection& conn, const Active& active,
                                                  Date from, Date to);

// The memberships of active members whose effective end (end date plus the suspended days, an
// open suspension counting up to `today`) lies in [from, to]; "subscription:{id}", detail the plan
// name. None for a cancelled membership, nor for one followed by a later-starting membership of
// the same member that is not void (cancelled on or before its own start). Four statements:
// member summaries, then the memberships with their suspensions and entry days.
Result<std::vector<AgendaItem>> subscription_items(const Connection& conn, Date from, Date to,
                                                   Date today);
// The same for the given active members (one statement fewer).
Result<std::vector<AgendaItem>> subscription_items(const Connection& conn, const Active& active,
                                                   Date from, Date to, Date today);

}  // namespace crm::agenda::sources
