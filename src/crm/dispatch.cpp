#include "crm/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "crm/backup.hpp"

namespace crm::dispatch {

namespace {

using Body = Result<Json> (*)(const Connection&, Json&&, std::string_view now);

struct Row {
    std::string_view name;
    Body body;
};

// The sub-commands `run` knows. A name of WRITE_COMMANDS or READ_COMMANDS
// without a row here answers "crm/unknown-command" until its operation exists
// (see dispatch.hpp).
constexpr Row ROWS[] = {
    // Entrance devices, export and import.
    {"crm_export",
     [](const Connection& c, Json&&, std::string_view) -> Result<Json> {
         // The export document as built, not through `out`.
         return backup::crm_export(c);
     }},
    {"crm_import",
     [](const Connection& c, Json&& a, std::string_view) -> Result<Json> {
         auto r = args<Import>(std::move(a));
         if (!r) return std::unexpected(std::move(r.error()));
         return reply(backup::crm_import(c, std::move(r->data)));
     }},
};

template <std::size_t N>
constexpr bool listed(const std::array<std::string_view, N>& list, std::string_view cmd) {
    return std::ranges::find(list, cmd) != list.end();
}

constexpr bool rows_are_listed_once() {
    for (std::size_t i = 0; i < std::size(ROWS); ++i) {
        const auto name = ROWS[i].name;
        if (listed(WRITE_COMMANDS, name) == listed(READ_COMMANDS, name)) return false;
        for (std::size_t j = i + 1; j < std::size(ROWS); ++j)
            if (ROWS[j].name == name) return false;
    }
    return true;
}

template <std::size_t N>
constexpr bool each_once(const std::array<std::string_view, N>& list) {
    for (auto name : list)
        if (std::ranges::count(list, name) != 1) return false;
    return true;
}

constexpr bool lists_are_disjoint() {
    for (auto name : WRITE_COMMANDS)
        if (listed(READ_COMMANDS, name)) return false;
    return each_once(WRITE_COMMANDS) && each_once(READ_COMMANDS);
}

static_assert(lists_are_disjoint(), "a sub-command is listed twice");
static_assert(rows_are_listed_once(), "every row is in exactly one list, once");

}  // namespace

CrmError unknown_command(std::string_view cmd) {
    std::string message = "operazione sconosciuta: ";
    message.append(cmd);
    return CrmError("crm/unknown-command", std::move(message));
}

Result<Json> run(const Connection& conn, std::string_view cmd, Json a, std::string_view now) {
    const auto row = std::ranges::find(ROWS, cmd, &Row::name);
    if (row == std::end(ROWS)) return std::unexpected(unknown_command(cmd));
    // An exception never leaves the dispatcher: it would skip the transaction's
    // rollback.
    try {
        return row->body(conn, std::move(a), now);
    } catch (const Json::exception& e) {
        return std::unexpected(CrmError::invalid_input(e.what()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(CrmError("crm/internal", "memoria esaurita"));
    } catch (const std::exception& e) {
        return std::unexpected(
            CrmError("crm/internal", fmt::format("errore interno: {}", e.what())));
    } catch (...) {
        return std::unexpected(CrmError("crm/internal", "errore interno"));
    }
}

Result<Json> dispatch(const Connection& conn, std::string_view cmd, Json a, std::string_view now) {
    if (listed(WRITE_COMMANDS, cmd)) {
        return store::transazione(conn, [&](const Connection& c) -> Result<Json> {
            return run(c, cmd, std::move(a), now);
        });
    }
    if (listed(READ_COMMANDS, cmd)) return run(conn, cmd, std::move(a), now);
    return std::unexpected(unknown_command(cmd));
}

Result<Date> today_or(const std::optional<std::string>& today, std::string_view now) {
    if (today) return parse_date("today", *today);
    std::string_view text = now;
    // The date part of the instant, unless cutting there would split a character.
    if (now.size() > 10 && (static_cast<unsigned char>(now[10]) & 0xC0) != 0x80)
        text = now.substr(0, 10);
    return parse_date("today", text);
}

Result<Date> today_date(std::string_view today) {
    return parse_date("today", today);
}

Result<Date> day_date(const DateArg& a) {
    return parse_date("date", a.date);
}

Result<RangeDates> range_dates(const RangeArg& a) {
    auto from = parse_date("from", a.from);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = parse_date("to", a.to);
    if (!to) return std::unexpected(std::move(to.error()));
    auto today = parse_date("today", a.today);
    if (!today) return std::unexpected(std::move(today.error()));
    return RangeDates{*from, *to, *today};
}

Result<VisitKey> visit_key(VisitArg& a) {
    const int given =
        int(a.member_id.has_value()) + int(a.code.has_value()) + int(a.pin.has_value());
    if (given != 1)
        return std::unexpected(CrmError::invalid_input("serve uno solo fra memberId, code e pin"));
    if (a.member_id) return VisitKey{VisitKey::Kind::Member, *a.member_id, {}};
    if (a.code) return VisitKey{VisitKey::Kind::Code, 0, std::move(*a.code)};
    return VisitKey{VisitKey::Kind::Pin, 0, std::move(*a.pin)};
}

Json reasons(const std::vector<std::string>& list) {
    Json arr = Json::array();
    for (const auto& r : list) arr.push_back(r);
    return Json{{"reasons", std::move(arr)}};
}

}  // namespace crm::dispatch
