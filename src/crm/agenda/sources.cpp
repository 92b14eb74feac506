/*
 * Turns certificate expiries and membership ends into all-day agenda items for an inclusive date
 * range. Each kind has a short overload that reads the member summaries and hands them to the
 * longer one, so a caller wanting both kinds can read them once and pass them to both. The longer
 * overloads load their records, look them up per member, and build each item through `deadline`.
 * Items come out in member id order, not date order, and a failed load returns its error without a
 * partial list.
 */
#include "crm/agenda/sources.hpp"

#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "crm/subscriptions.hpp"

namespace crm::agenda::sources {

using query::fail;

AgendaItem deadline(std::string_view source, std::string key, std::string_view kind,
                    const members::MemberSummary& member, std::string detail, Date date) {
    AgendaItem item;
    item.source = std::string(source);
    item.key = std::move(key);
    item.kind = std::string(kind);
    item.title = fmt::format("{} {}", member.last_name, member.first_name);
    item.date = date.to_string();
    // Copied from the date text set just above, so the item starts and ends on the same day.
    item.end_date = item.date;
    item.all_day = true;
    item.member_id = member.id;
    // Reuses the finished title, so the title has to be set first.
    item.member_name = item.title;
    item.detail = std::move(detail);
    cut_for_list(item.detail);
    item.recurring = false;
    return item;
}

Result<std::vector<AgendaItem>> certificate_items(const Connection& conn, Date from, Date to) {
    auto active = members::summaries(conn);
    if (!active) return fail(active);
    return certificate_items(conn, *active, from, to);
}

Result<std::vector<AgendaItem>> certificate_items(const Connection& conn, const Active& active,
                                                  Date from, Date to) {
    auto latest = members::latest_certificates(conn);
    if (!latest) return fail(latest);

    std::vector<AgendaItem> out;
    // Walking the members rather than the certificates leaves out a certificate whose owner is not
    // in `active`.
    for (const auto& [member_id, member] : active) {
        const auto it = latest->find(member_id);
        if (it == latest->end()) continue;
        const auto& cert = it->second;
        // A stored expiry that is not a date hides that certificate only.
        const auto expiry = stored::date(cert.expires_on);
        // The empty case is tested first because the comparisons dereference the value. Both
        // bounds count: for 1 to 31 March, an expiry on 31 March is kept and one on 1 April is
        // not.
        if (!expiry || *expiry < from || to < *expiry) continue;
        out.push_back(deadline("certificate", fmt::format("certificate:{}", cert.id),
                               "certificate_expiry", member, cert.kind, *expiry));
    }
    return out;
}

Result<std::vector<AgendaItem>> subscription_items(const Connection& conn, Date from, Date to,
                                                   Date today) {
    auto active = members::summaries(conn);
    if (!active) return fail(active);
    return subscription_items(conn, *active, from, to, today);
}

Result<std::vector<AgendaItem>> subscription_items(const Connection& conn, const Active& active,
                                                   Date from, Date to, Date today) {
    auto all =
        subscriptions::load(conn, std::nullopt, subscriptions::EntryDays::skipped, Texts::listed);
    if (!all) return fail(all);
    const auto grouped = subscriptions::by_member(std::move(*all));

    std::vector<AgendaItem> out;
    for (const auto& [member_id, member] : active) {
        const auto it = grouped.find(member_id);
        if (it == grouped.end()) continue;
        const subscriptions::List list = it->second;
        for (const auto& s : list) {
            if (s.cancelled_on) continue;
            // A later membership that is not void (a renewal, a new purchase) takes the
            // deadline over.
            if (subscriptions::next_of(s, list)) continue;
            // The range is compared with the extended end, not the stored one: an end of 10 June
            // with 5 suspended days becomes 15 June, outside a range closing on 12 June.
            const Date end = subscriptions::effective_end(s, today);
            if (end < from || to < end) continue;
            out.push_back(deadline("subscription", fmt::format("subscription:{}", s.id),
                                   "subscription_expiry", member, s.plan_name, end));
        }
    }
    return out;
}

}  // namespace crm::agenda::sources
