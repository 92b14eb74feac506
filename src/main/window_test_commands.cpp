/*
 * Registers the commands that a page script calls to drive and inspect the application in a window
 * test. process_started stores the start time that qv_test_done later reports, so it has to run
 * first. The lambdas in add_commands mostly forward to shell::window_test or answer from the
 * environment, and two globals outlive a call: the start time and the test workstation, which
 * qv_test_secondaria installs and qv_test_ricevute reads. A run ends with qv_test_done, which
 * collects memory figures from /proc, prints one line and exits or restarts.
 */
#include "main/window_test_commands.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <memory>
#include <mutex>
#include <vector>

#include "commands/ingressi.hpp"
#include "postazioni/cliente.hpp"
#include "postazioni/modo.hpp"
#include "shell/shell.hpp"
#include "shell/window_test.hpp"

namespace window_test {

using commands::AppHandle;
using commands::CmdError;
using commands::Json;
using commands::Runs;

namespace {

// Milliseconds since the epoch, reported as mainStartMs; 0 until process_started has run.
double g_main_ms = 0;

double now_ms() {
    using namespace std::chrono;
    // Wall-clock time, not a steady clock, so that the figure can be set against times taken by
    // another process. The double keeps fractions of a millisecond.
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

shell::App& shell_app(AppHandle& app) {
    // Unchecked downcast: it holds only while the handle given to these commands really is a
    // shell::App.
    return static_cast<shell::App&>(app);
}

// The "VmHWM" (peak resident set) of a process in KiB, or -1.
long peak_kib(const std::string& pid, std::string* name) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    // Stays -1 when the file cannot be opened, as for a process that has just ended, or when it
    // has no VmHWM line.
    long kib = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Name:", 0) == 0 && name) {
            std::istringstream(line.substr(5)) >> *name;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            // Extraction skips the blanks after the colon and stops at the unit: "VmHWM:   5120
            // kB" gives 5120.
            std::istringstream(line.substr(6)) >> kib;
        }
    }
    return kib;
}

// The proportional set size now (shared pages split between the processes that map them), KiB.
long pss_kib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The colon in the prefix keeps out longer names such as "Pss_Anon:".
        if (line.rfind("Pss:", 0) == 0) {
            long kib = -1;
            std::istringstream(line.substr(4)) >> kib;
            return kib;
        }
    }
    return -1;
}

// The peak memory of this process and of its child processes (the web and network processes),
// with their proportional share now.
Json memory() {
    Json processes = Json::array();
    std::string self = std::to_string(::getpid());
    std::string name;
    long total = 0;
    long own = peak_kib(self, &name);
    long own_pss = pss_kib(self);
    // A figure that could not be read is listed as -1 but counts as 0 in the totals: 2000 here and
    // -1 for a child add up to 2000, not 1999.
    long total_pss = own_pss > 0 ? own_pss : 0;
    processes.push_back(Json{{"name", name}, {"peakKiB", own}, {"pssKiB", own_pss}});
    total += own > 0 ? own : 0;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            std::string pid = e->d_name;
            // Processes are the entries of /proc named by digits alone; the rest are skipped.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string text;
            std::getline(stat, text);
            // The command name stands in parentheses and may itself hold spaces or ')', so fields
            // are counted from the last one. In "812 (a) b) S 640", close + 2 lands on "S" and the
            // second word read is the parent's pid, 640.
            auto close = text.rfind(')');
            // A process that ended after readdir named it leaves the text empty and is passed over
            // here.
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state, ppid;
            rest >> state >> ppid;
            // Direct children only: a grandchild has another parent pid and is not counted.
            if (ppid != self) continue;
            std::string child;
            long kib = peak_kib(pid, &child);
            long pss = pss_kib(pid);
            processes.push_back(Json{{"name", child}, {"peakKiB", kib}, {"pssKiB", pss}});
            total += kib > 0 ? kib : 0;
            total_pss += pss > 0 ? pss : 0;
        }
        ::closedir(dir);
    }
    // Peaks may fall at different moments and count shared pages once per process, so totalPeakKiB
    // is an upper bound, not memory in use at one time.
    return Json{{"processes", processes}, {"totalPeakKiB", total}, {"totalPssKiB", total_pss}};
}

// A main workstation stood in for by the test: every data call answers "dal principale", a write
// with a receipt of its own; the receipts the page hands back are kept.
class PrincipaleDiProva final : public postazioni::cliente::Cliente {
  public:
    std::expected<postazioni::chiamata::Risposta, util::Errore> chiama(
        postazioni::chiamata::Chiamata c, std::string* ricevuta) override {
        // The result may hold no value, so it is tested before its bool is read. A read, or a
        // caller that passes no place for a receipt, gets the answer alone and leaves the counter
        // as it was.
        auto scrive = c.scrittura();
        if (ricevuta && scrive && *scrive) {
            // The counter is raised before it is formatted, so the first receipt is "ricevuta-1".
            std::lock_guard l(mutex_);
            *ricevuta = fmt::format("ricevuta-{}", ++scritture_);
        }
        return postazioni::chiamata::Risposta("dal principale");
    }
    void ricevuta(std::string_view id) override {
        std::lock_guard l(mutex_);
        // Copies the view into a string of its own, since the caller's text may not outlive the
        // call. Order of arrival and duplicates are kept, so a test can see a receipt handed back
        // twice.
        ricevute_.emplace_back(id);
    }
    postazioni::config::Principale principale() const override { return {}; }
    postazioni::cliente::StatoCollegamento stato() const override { return {}; }
    std::expected<void, util::Errore> ping() override { return {}; }
    std::expected<void, std::string> scollega() override { return {}; }

    std::vector<std::string> ricevute() const {
        // The list is copied under the lock, so the caller can read it while more receipts arrive.
        std::lock_guard l(mutex_);
        return ricevute_;
    }

  private:
    mutable std::mutex mutex_;
    int scritture_ = 0;
    std::vector<std::string> ricevute_;
};

// Held here as well as in the Postazione, and not cleared on the return to Locale, so the receipts
// can still be read afterwards.
std::shared_ptr<PrincipaleDiProva> g_principale;

}  // namespace

void process_started() {
    g_main_ms = now_ms();
    // QV_TEST_INGRESSI_LOOPBACK=1: the entrance server listens on 127.0.0.1 only, as the test
    // bridge's --ingressi-loopback does.
    const char* loopback = std::getenv("QV_TEST_INGRESSI_LOOPBACK");
    // Only the exact value "1" counts; unset or anything else leaves the listening addresses
    // alone.
    if (loopback != nullptr && std::string_view(loopback) == "1") {
        commands::ascolto_di_prova(std::vector<ingressi::Ip>{*ingressi::Ip::parse("127.0.0.1")});
    }
}

void add_commands(commands::Table& t) {
    // This computer a secondary of PrincipaleDiProva (attiva), or standalone again.
    t.add("qv_test_secondaria", Runs::pool, {"attiva"},
          [](AppHandle& app, bool attiva) -> std::expected<void, CmdError> {
              auto cambio = app.state().get<postazioni::ModoApp>().cambio();
              if (attiva) {
                  // A new object at each activation: the receipts start empty and their numbers
                  // begin again at 1.
                  g_principale = std::make_shared<PrincipaleDiProva>();
                  cambio.imposta(postazioni::Postazione{g_principale});
              } else {
                  cambio.imposta(postazioni::Locale{});
              }
              return {};
          });
    // The receipts the page handed back to PrincipaleDiProva.
    t.add("qv_test_ricevute", Runs::task, [](AppHandle&) -> std::expected<Json, CmdError> {
        // Before the first activation the answer is an empty array, not an error.
        return Json(g_principale ? g_principale->ricevute() : std::vector<std::string>{});
    });
    t.add("qv_test_echo", Runs::task, {"value"},
          [](AppHandle&, Json value) -> std::expected<Json, CmdError> { return value; });
    // Fails on purpose with the caller's code and message, so a page can check how an error
    // reaches it.
    t.add("qv_test_fail", Runs::pool, {"code", "message"},
          [](AppHandle&, std::string code, std::string message) -> std::expected<void, CmdError> {
              return std::unexpected(CmdError{std::move(code), std::move(message)});
          });
    // Emits from a worker thread, as background emitters do.
    t.add("qv_test_emit", Runs::pool, {"event", "payload"},
          [](AppHandle& app, std::string event, Json payload) -> std::expected<void, CmdError> {
              app.emit(event, payload);
              return {};
          });
    // Lets a page script wait for its driver, which says it is done by making a file.
    t.add("qv_test_file_exists", Runs::pool, {"path"},
          [](AppHandle&, std::string path) -> std::expected<bool, CmdError> {
              std::error_code ec;
              // The overload with an error code does not throw for a path that cannot be examined;
              // it answers false, which a polling script takes as "not yet".
              return std::filesystem::exists(path, ec);
          });
    t.add("qv_test_env", Runs::task, {"name"},
          [](AppHandle&, std::string name) -> std::expected<Json, CmdError> {
              const char* v = std::getenv(name.c_str());
              // null means unset; a variable set to nothing gives an empty string instead.
              return v ? Json(v) : Json(nullptr);
          });
    t.add("qv_test_snapshot", Runs::task, {"path"},
          [](AppHandle& app, std::string path) -> std::expected<Json, CmdError> {
              return shell::window_test::snapshot(shell_app(app), path);
          });
    t.add("qv_test_snapshot_document", Runs::task, {"path"},
          [](AppHandle& app, std::string path) -> std::expected<Json, CmdError> {
              return shell::window_test::snapshot(shell_app(app), path, true);
          });
    t.add("qv_test_script_again", Runs::task, [](AppHandle&) -> std::expected<void, CmdError> {
        shell::window_test::script_again();
        return {};
    });
    t.add("qv_test_opened", Runs::task,
          [](AppHandle&) -> std::expected<Json, CmdError> { return shell::window_test::opened(); });
    t.add("qv_test_navigations", Runs::task, [](AppHandle&) -> std::expected<Json, CmdError> {
        return shell::window_test::navigations();
    });
    t.add("qv_test_other_origin", Runs::task, [](AppHandle& app) -> std::expected<Json, CmdError> {
        return shell::window_test::other_origin(shell_app(app));
    });
    t.add("qv_test_main_uri", Runs::task,
          [](AppHandle& app) -> std::expected<std::string, CmdError> {
              return shell::window_test::main_uri(shell_app(app));
          });
    t.add("qv_test_click", Runs::task, {"x", "y", "ctrl"},
          [](AppHandle& app, std::int64_t x, std::int64_t y,
             bool ctrl) -> std::expected<void, CmdError> {
              // The coordinates arrive as 64-bit integers and are narrowed here, so they must fit
              // an int.
              shell::window_test::click(shell_app(app), static_cast<int>(x), static_cast<int>(y),
                                        ctrl);
              return {};
          });
    t.add("qv_test_input", Runs::task, [](AppHandle& app) -> std::expected<Json, CmdError> {
        return shell::window_test::input(shell_app(app));
    });
    t.add("qv_test_presented", Runs::task, [](AppHandle&) -> std::expected<int, CmdError> {
        return shell::window_test::presented();
    });
    t.add("qv_test_downloads", Runs::task, [](AppHandle&) -> std::expected<Json, CmdError> {
        return shell::window_test::downloads();
    });
    t.add("qv_test_prints", Runs::task,
          [](AppHandle&) -> std::expected<Json, CmdError> { return shell::window_test::prints(); });
    // Prints the page's report with the process figures as one line on standard output, then
    // closes the application through the exit event; with "restart": true in the report it
    // restarts it instead (the new start sees QV_TEST_RESTARTED=1).
    t.add("qv_test_done", Runs::task, {"report"},
          [](AppHandle& app, Json report) -> std::expected<void, CmdError> {
              // The figures are taken before the report is printed and before any shutdown begins,
              // while the child processes can still be read.
              Json metrics{{"pid", ::getpid()},
                           {"mainStartMs", g_main_ms},
                           {"loadFinishedMs", shell::window_test::load_finished_ms()},
                           {"memory", memory()}};
              Json line{{"report", report}, {"metrics", metrics}};
              // An indent of -1 keeps the JSON on one line, with line breaks inside strings
              // escaped, so a reader can take the report as a single line. The replace handler
              // substitutes invalid UTF-8 from the page, where the default would throw and lose
              // the report.
              std::string text =
                  line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
              std::fprintf(stdout, "QV_TEST_REPORT %s\n", text.c_str());
              // Standard output to a pipe is buffered in blocks; without the flush a restart that
              // replaces the process image would drop the line.
              std::fflush(stdout);
              // value() throws on anything but an object, so the type is tested first; a missing
              // key counts as false and leads to a plain exit.
              if (report.is_object() && report.value("restart", false) == true) {
                  ::setenv("QV_TEST_RESTARTED", "1", 1);
                  shell_app(app).restart();
              } else {
                  shell_app(app).exit();
              }
              return {};
          });
}

}  // namespace window_test
