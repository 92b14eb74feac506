/*
 * Gives a window test control over timing around the database: a tick counter for the main loop,
 * an outside process that locks the file, and a pause in the start-up opening. The database hold
 * and its release meet only through a marker file beside the database, while the opening hold uses
 * a condition variable shared by opening_progress and qv_test_release_opening. qv_test_hold_db
 * must come before qv_test_release_db, because it deletes an existing marker as it starts.
 */
#include "main/window_test_data.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace window_test {

using commands::AppHandle;
using commands::CmdError;
using commands::Runs;

namespace {

std::atomic<long> g_ticks{0};
// Keeps later calls from adding a second timer, which would double the rate.
std::once_flag g_timer;

CmdError failure(std::string message) {
    return CmdError{"test/processo", std::move(message)};
}

// The hold of the start-up opening (opening_progress).
struct Hold {
    std::mutex mutex;
    std::condition_variable released_cv;
    // Not set back to false, so a release that comes before the opening reaches its wait lets it
    // pass at once.
    bool released = false;
    // Set at the first matching report, so later ones do not wait again.
    bool held = false;
};
Hold& opening_hold() {
    static Hold h;
    return h;
}

// The file whose appearance ends a hold of the database.
std::string release_file(const std::filesystem::path& db) {
    return db.string() + ".rilascia";
}

}  // namespace

void add_data_commands(commands::Table& t) {
    t.add("qv_test_ticks", Runs::task, [](AppHandle&) -> std::expected<long, CmdError> {
        std::call_once(g_timer, [] {
            // The default main context is the GTK main loop's; attaching from here is safe.
            g_timeout_add(
                20,
                [](gpointer) -> gboolean {
                    ++g_ticks;
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
        });
        // Two readings are needed to judge the loop: about 50 more ticks after a second means it
        // kept running, while an unchanged count means it was blocked.
        return g_ticks.load();
    });
    t.add("qv_test_hold_db", Runs::pool, {"ms"},
          [](AppHandle&, std::int64_t ms) -> std::expected<void, CmdError> {
              auto db = platform::db_path();
              if (!db) return std::unexpected(failure(db.error().text()));
              const std::string file = db->string();
              const std::string release = release_file(*db);
              std::error_code ec;
              // A marker left by an earlier release would end the new hold at once.
              std::filesystem::remove(release, ec);
              // The tool's own output is buffered until it ends; the shell's echo is not. The
              // lock is kept until qv_test_release_db, or for `ms` at most.
              const std::string hold = fmt::format(
                  ".shell echo held; t=0; while [ ! -e {} ] && [ $t -lt {} ]; do sleep 0.02; "
                  "t=$((t+1)); done",
                  release, std::max<std::int64_t>(1, ms / 20));
              // The tool runs these in order: it waits up to 5 s for the lock, then sits in the
              // shell loop with the transaction open, and commits when the loop ends. The loop
              // counts rounds of 0.02 s, so ms = 1000 gives 50 rounds, and anything below 20 still
              // gives one.
              const char* argv[] = {"sqlite3",    file.c_str(), ".timeout 5000", "BEGIN EXCLUSIVE;",
                                    hold.c_str(), "COMMIT;",    nullptr};
              GError* error = nullptr;
              gint out = -1;
              if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                            G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                                            &out, nullptr, &error)) {
                  std::string text = error ? error->message : "sqlite3 non avviato";
                  if (error) g_error_free(error);
                  return std::unexpected(failure(text));
              }
              // The tool prints "held" once the lock is taken.
              std::string seen;
              // Read byte by byte to stop right at "held" and its line break; waiting for more
              // would last until the hold ends. The loop also stops when the pipe closes, so the
              // text is tested again below to tell the two endings apart.
              char c = 0;
              while (seen.find("held\n") == std::string::npos && ::read(out, &c, 1) == 1) seen += c;
              ::close(out);
              if (seen.find("held\n") == std::string::npos)
                  return std::unexpected(failure("sqlite3 non ha preso il database: " + seen));
              return {};
          });
    t.add("qv_test_release_opening", Runs::task, [](AppHandle&) -> std::expected<void, CmdError> {
        Hold& h = opening_hold();
        {
            // Changing the flag under the mutex keeps the waiter from missing it between its test
            // and its sleep.
            std::lock_guard lock(h.mutex);
            h.released = true;
        }
        h.released_cv.notify_all();
        return {};
    });
    t.add("qv_test_release_db", Runs::pool, [](AppHandle&) -> std::expected<void, CmdError> {
        auto db = platform::db_path();
        if (!db) return std::unexpected(failure(db.error().text()));
        // The file stays empty, as its existence is the whole signal. The shell loop sees it at
        // its next round, so the lock may last a moment after this command returns.
        std::FILE* f = std::fopen(release_file(*db).c_str(), "w");
        if (!f) return std::unexpected(failure("file di rilascio non creato"));
        std::fclose(f);
        return {};
    });
}

store::Progress opening_progress() {
    const char* hold = std::getenv("QV_TEST_HOLD_OPENING");
    // Without the exact value "1" the Progress is empty and the opening is not paused.
    if (hold == nullptr || std::string_view(hold) != "1") return {};
    return [](double, std::string_view phase) {
        if (phase != "migrazione") return;
        Hold& h = opening_hold();
        std::unique_lock lock(h.mutex);
        if (h.held) return;
        h.held = true;
        std::fputs("[qv-window-test] apertura trattenuta\n", stderr);
        // Waiting gives up the mutex, so the release command can set the flag. The predicate
        // covers spurious wake-ups, and the result is ignored: after a timeout the opening simply
        // goes on.
        h.released_cv.wait_for(lock, std::chrono::minutes(2), [&] { return h.released; });
    };
}

}  // namespace window_test
