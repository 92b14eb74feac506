/*
 * Gives each test its own data folder and database, with helpers that call commands or go straight
 * to the store. The constructor sets the environment variable and the listening hook, SetUp opens
 * the database and registers the server state, and TearDown shuts the server down before clearing
 * the hook. The helpers all work through caller, so they are usable only once SetUp has created
 * it.
 */
#pragma once
// The fixture of the tests that run the entrance server through the command table: a real
// database in a temporary data folder, the server's state managed by the application, and the
// server listening on 127.0.0.1 through the test hook.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ingressi.hpp"
#include "crm/settings.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"

namespace qvtest {

class ServerComandi : public ::testing::Test {
  protected:
    // Members are built before this body runs, so dir already has its path; the variable must be
    // set before SetUp asks for the data folder.
    ServerComandi() {
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        commands::ascolto_di_prova(std::vector<ingressi::Ip>{*ingressi::Ip::parse("127.0.0.1")});
    }
    void SetUp() override {
        auto data = platform::data_dir();
        ASSERT_TRUE(data);
        std::filesystem::create_directories(*data);
        caller = std::make_unique<Caller>(commands::apri_db(false, *data / "bravon.db"),
                                          postazioni::Locale{});
        // Needs caller first, because the dependencies are built from its application handle.
        caller->app().state().manage(std::make_shared<ingressi::accensione::Stato>(
            commands::dipendenze_ingressi(caller->app())));
    }
    void TearDown() override {
        commands::ingressi_alla_chiusura(caller->app());
        commands::ascolto_di_prova(std::nullopt);
    }
    Json ok(const char* cmd, Json args = Json::object()) {
        auto a = caller->call(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << " " << a.value.dump();
        return a.value;
    }
    Json err(const char* cmd, Json args = Json::object()) {
        auto a = caller->call(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd;
        return a.value;
    }
    // f(connection) on the open store; its result.
    template <class F>
    auto sul_db(F&& f) {
        auto r = commands::with_store(
            caller->db(),
            [&](store::Store& s) -> std::expected<decltype(f(s.conn())), commands::CmdError> {
                return f(s.conn());
            });
        EXPECT_TRUE(r);
        return *r;
    }
    void scrivi(std::string_view chiave, const std::string& valore) {
        EXPECT_TRUE(sul_db([&](const store::sql::Connection& c) {
            return crm::settings::write_setting(c, chiave, valore).has_value();
        }));
    }
    // A failed read and a setting that is not there both come back as nullopt.
    std::optional<std::string> letta(std::string_view chiave) {
        return sul_db([&](const store::sql::Connection& c) {
            return crm::settings::read_setting(c, chiave).value_or(std::nullopt);
        });
    }

    // Declared before caller, so destroyed after it: the folder outlives the database opened
    // inside.
    TempDir dir;
    std::unique_ptr<Caller> caller;
};

}  // namespace qvtest
