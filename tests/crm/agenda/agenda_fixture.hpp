#pragma once
// A fresh gym database file (current schema, no rows) for the agenda and catalogue tests, with
// helpers to call sub-commands through the dispatcher and to write rows directly.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/crm/gym_db.hpp"

namespace agenda_fixture {

using Json = nlohmann::json;
using store::sql::Connection;
using store::sql::Value;

inline constexpr std::string_view NOW = "2024-06-01T10:00:00Z";

class AgendaDb : public crm_fixtures::GymDbTest<Json> {
  protected:
    AgendaDb() : GymDbTest(NOW) {}

    std::int64_t int_of(std::string_view sql) const { return crm_fixtures::int_of(conn(), sql); }
    std::vector<std::string> dump(std::string_view sql) const {
        return crm_fixtures::dump(conn(), sql);
    }

    std::int64_t member(std::string_view last, bool archived = false) const {
        crm_fixtures::must(
            conn().run("INSERT INTO members (first_name, last_name, created_at, "
                       "archived_at) VALUES ('Anna', ?1, ?2, ?3)",
                       {Value(std::string(last)), Value(std::string(NOW)),
                        archived ? Value(std::string(NOW)) : Value()}));
        return conn().last_insert_rowid();
    }
};

}  // namespace agenda_fixture
