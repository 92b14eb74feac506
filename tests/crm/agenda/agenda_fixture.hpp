#pragma once
// A fresh gym database file (current schema, no rows) for the agenda and catalogue tests, with
// helpers to call sub-commands through the dispatcher and to write rows directly.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"

namespace agenda_fixture {

using Json = nlohmann::json;
using store::sql::Connection;
using store::sql::Value;

inline constexpr std::string_view NOW = "2024-06-01T10:00:00Z";

class AgendaDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = crm::open_database(dir_.path / "bravon.db");
        ASSERT_TRUE(s) << s.error().message();
        store_.emplace(std::move(*s));
    }

    const Connection& conn() const { return store_->conn(); }

    crm::Result<Json> call(std::string_view cmd, Json args, std::string_view now = NOW) const {
        return crm::dispatch::dispatch(conn(), cmd, std::move(args), now);
    }
    // The answer of a sub-command that must succeed.
    Json ok(std::string_view cmd, Json args, std::string_view now = NOW) const {
        auto r = call(cmd, std::move(args), now);
        EXPECT_TRUE(r) << cmd << ": " << r.error().code << " " << r.error().message;
        return r ? *r : Json();
    }
    // The error of a sub-command that must fail.
    crm::CrmError err(std::string_view cmd, Json args, std::string_view now = NOW) const {
        auto r = call(cmd, std::move(args), now);
        EXPECT_FALSE(r) << cmd << " succeeded: " << (r ? r->dump() : "");
        return r ? crm::CrmError("none", "") : r.error();
    }

    void exec(std::string_view sql) const { crm_fixtures::exec(conn(), sql); }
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

  private:
    crm_fixtures::TempDir dir_;
    std::optional<store::Store> store_;
};

}  // namespace agenda_fixture
