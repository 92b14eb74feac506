#pragma once
// Permanent deletion of a member with everything that hangs on it (sub-command
// crm_member_delete). Kept apart from members.hpp because it reaches into the bookings, agenda,
// membership, certificate and visit tables.

#include <cstdint>
#include <string_view>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::members {

// Deletes member `id`, in this order, the first failure stopping it:
//   1 the member must exist ("crm/member-not-found" "iscritto inesistente"; nothing touched);
//   2 its bookings (bookings::delete_where "member_id = ?1": the seats they held in lessons from
//     `today` on are refilled from the waiting lists);
//   3-4 its appointment series with their exceptions;
//   5 its other agenda series stay, detached (member_id NULL);
//   6-7 its memberships with their suspensions;
//   8 its medical certificates; 9 its visits; 10 the member row (check-in code and PIN with it).
// Each step removes what a later step's rows are referenced by, so the foreign keys hold after
// every statement. Writes inside the caller's transaction: a failure midway leaves the earlier
// steps to its rollback. Archived members are deleted the same way. The linked athlete of the
// training side is not touched.
Result<void> remove(const store::sql::Connection& conn, std::int64_t id, Date today,
                    std::string_view now);

}  // namespace crm::members
