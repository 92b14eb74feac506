/*
 * Checks how paths, names and the machine id are worked out from the environment and from files,
 * mostly with tables of cases run in a loop. Cases that need environment variables set them
 * through a scoped helper, so that one case does not leak into the next. Machine id files are
 * written to a temporary directory; the hash test needs the real id. Messages are compared letter
 * for letter. The environment belongs to the whole process, so these tests must not run on
 * parallel threads.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets (or unsets, with nullopt) environment variables for one scope and restores them after.
class Env {
  public:
    // The old value is copied before set() runs, because the pointer from getenv may stop being
    // valid once the environment changes. Null is saved as nullopt, so an unset variable is unset
    // again later, while an empty one comes back empty.
    explicit Env(std::map<std::string, std::optional<std::string>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    // Also runs when a failed ASSERT returns early from the test body.
    ~Env() {
        for (auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        // The last argument, 1, makes setenv overwrite; with 0 an existing value would stay.
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

using Opt = std::optional<std::string>;

TEST(DataDir, ResolvesFromXdgDataHomeOrHome) {
    struct Case {
        Opt xdg, home;
        Opt dir;  // nullopt: not determinable
    };
    const Case cases[] = {
        {"/data", "/home/ada", "/data/quorvi-bravon"},
        {"/data", std::nullopt, "/data/quorvi-bravon"},
        {"", "/home/ada", "/home/ada/.local/share/quorvi-bravon"},
        {std::nullopt, "/home/ada", "/home/ada/.local/share/quorvi-bravon"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // An empty HOME is treated as unset, not as the working directory.
        {std::nullopt, "", std::nullopt},
        {"", "", std::nullopt},
        // Not valid UTF-8: ignored like an unset variable.
        {"/d\xff", "/home/ada", "/home/ada/.local/share/quorvi-bravon"},
        {std::nullopt, "/h\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        Env env({{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
        SCOPED_TRACE("XDG_DATA_HOME=" + c.xdg.value_or("(unset)") +
                     " HOME=" + c.home.value_or("(unset)"));
        auto dir = platform::data_dir();
        auto db = platform::db_path();
        // db_path follows data_dir, so both are checked on each row: /data gives
        // /data/quorvi-bravon/bravon.db, and an undeterminable directory gives both the same
        // error.
        if (c.dir) {
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->string(), *c.dir);
            ASSERT_TRUE(db.has_value());
            EXPECT_EQ(db->string(), *c.dir + "/bravon.db");
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error().text(), "cartella dati non determinabile");
            ASSERT_FALSE(db.has_value());
            EXPECT_EQ(db.error().text(), "cartella dati non determinabile");
        }
    }
}

TEST(PlatformError, DisplayTexts) {
    using E = platform::PlatformError;
    EXPECT_EQ(E{E::DataDirUnknown{}}.text(), "cartella dati non determinabile");
    EXPECT_EQ(E{E::MachineIdUnreadable{"x"}}.text(), "identificatore macchina non leggibile: x");
    EXPECT_EQ(E{E::NotImplemented{"machine_id"}}.text(),
              "primitiva non implementata in questo ciclo: machine_id");
}

TEST(NomeMacchina, FirstNonBlankCandidateTrimmed) {
    struct Case {
        Opt hostname_file, hostname_env;
        std::string want;
    };
    // A blank candidate counts as missing: " \n\t" gives way to "altro ", which is then trimmed to
    // "altro". When neither candidate has text, the fixed name is returned.
    const Case cases[] = {
        {"  palestra-1\n", "altro", "palestra-1"},
        {" \n\t", "altro ", "altro"},
        {std::nullopt, "altro", "altro"},
        {"", "  ", "Bravon principale"},
        {std::nullopt, std::nullopt, "Bravon principale"},
    };
    for (const auto& c : cases) {
        // The order of the array is the priority: the file comes before the variable.
        const Opt candidates[] = {c.hostname_file, c.hostname_env};
        EXPECT_EQ(platform::scegli_nome(candidates), c.want);
    }
    // The real name depends on the machine, so the one thing asserted is that some name comes
    // back.
    EXPECT_FALSE(platform::nome_macchina().empty());
}

class MachineId : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv-platform-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        auto p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(p) << text;
        return p;
    }
    fs::path dir_;
};

TEST_F(MachineId, FallsBackToSecondFileAndTrims) {
    auto blank = write("machine-id", "\n");
    auto dbus = write("dbus-machine-id", "  0123456789abcdef0123456789abcdef\n");
    auto missing = dir_ / "missing";
    {
        const fs::path files[] = {blank, dbus};
        EXPECT_EQ(platform::linux::raw_machine_id_from(files), "0123456789abcdef0123456789abcdef");
    }
    {
        // One file does not exist and the other holds just a newline; both count as giving no id.
        const fs::path files[] = {missing, blank};
        auto id = platform::linux::raw_machine_id_from(files);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), "ne' /etc/machine-id ne' /var/lib/dbus/machine-id sono leggibili");
    }
}

TEST_F(MachineId, HashIsStableLowerHexAndKeyed) {
    // Needs the real machine id of the test machine; skip where there is none.
    if (!platform::linux::raw_machine_id()) GTEST_SKIP() << "no machine id on this machine";
    auto a = platform::machine_id_hash("chiave-a");
    auto a2 = platform::machine_id_hash("chiave-a");
    auto b = platform::machine_id_hash("chiave-b");
    // All three results are checked before any is dereferenced below.
    ASSERT_TRUE(a && a2 && b);
    EXPECT_EQ(*a, *a2);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WebkitCompositing, SetOnlyWhenUnset) {
    const char* var = platform::webkit_compositing_variable;
    struct Case {
        Opt before;
        std::string after;
    };
    // An empty value counts as set and stays empty; the default "1" is written just for nullopt.
    const Case cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
    for (const auto& c : cases) {
        Env env({{var, c.before}});
        platform::default_webkit_compositing();
        const char* now = std::getenv(var);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now), c.after) << "before: " << c.before.value_or("(unset)");
    }
}

}  // namespace
