/*
 * Erases a member for good by running a chain of statements on the caller's connection, stopping
 * at the first error. Bookings go through their own module, and everything else is a fixed list of
 * SQL run front to back, where the order is part of the meaning.
 */
#include "crm/member_delete.hpp"

#include <array>

#include "crm/classes/bookings.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"

namespace crm::members {

namespace {

// Steps 3 to 10, each with the member id as ?1.
constexpr std::array<std::string_view, 8> CASCADE{
    "DELETE FROM agenda_exceptions WHERE series_id IN (SELECT id FROM agenda_series WHERE "
    "member_id = ?1 AND kind = 'appointment')",
    "DELETE FROM agenda_series WHERE member_id = ?1 AND kind = 'appointment'",
    "UPDATE agenda_series SET member_id = NULL WHERE member_id = ?1",
    "DELETE FROM subscription_suspensions WHERE subscription_id IN (SELECT id FROM "
    "subscriptions WHERE member_id = ?1)",
    "DELETE FROM subscriptions WHERE member_id = ?1",
    "DELETE FROM medical_certificates WHERE member_id = ?1",
    "DELETE FROM crm_visits WHERE member_id = ?1",
    "DELETE FROM members WHERE id = ?1",
};

}  // namespace

Result<void> remove(const store::sql::Connection& conn, std::int64_t id, Date today,
                    std::string_view now) {
    // A DELETE that matches no row succeeds in SQLite, so without this read an unknown id would
    // pass for a deletion.
    if (auto m = get(conn, id); !m) return std::unexpected(std::move(m.error()));
    if (auto r = classes::bookings::delete_where(conn, "member_id = ?1", id, today, now); !r)
        return r;
    // The appointment series must go before the UPDATE that detaches the rest: once member_id is
    // NULL, no statement here would find them.
    for (const auto sql : CASCADE)
        if (auto r = query::run(conn, sql, {store::sql::Value(id)}); !r) return r;
    return {};
}

}  // namespace crm::members
