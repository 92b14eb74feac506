#pragma once
// A fresh gym database file (current schema, no rows) and a shortcut to the crm dispatcher, for
// the member, certificate and plan tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crm/dispatch.hpp"
#include "fixtures/crm/gym_db.hpp"

namespace members_fixture {

using crm::dispatch::Json;
using store::sql::Connection;

inline constexpr std::string_view NOW = "2025-03-01T10:00:00Z";

class GymDb : public crm_fixtures::GymDbTest<Json> {
  protected:
    GymDb() : GymDbTest(NOW) {}

    std::int64_t count(std::string_view table) const {
        return crm_fixtures::int_of(conn(), fmt::format("SELECT count(*) FROM {}", table));
    }
    // Runs `cmd`, which must fail with `code` and `message` and leave `table` as many rows as
    // before.
    void refused(std::string_view cmd, const Json& args, std::string_view table,
                 std::string_view code, std::string_view message) const {
        const auto before = count(table);
        auto r = call(cmd, args);
        ASSERT_FALSE(r) << cmd << " " << args.dump() << " answered " << r->dump();
        EXPECT_EQ(r.error().code, code) << args.dump();
        EXPECT_EQ(r.error().message, message) << args.dump();
        EXPECT_EQ(count(table), before) << args.dump();
        EXPECT_FALSE(conn().in_transaction());
    }
    // A member with these names (and extra input keys); its id.
    std::int64_t member(std::string_view first, std::string_view last, Json extra = Json::object(),
                        std::string_view now = NOW) const {
        extra["firstName"] = first;
        extra["lastName"] = last;
        return ok("crm_member_create", Json{{"input", extra}}, now)["id"].get<std::int64_t>();
    }
};

}  // namespace members_fixture
