#pragma once
// The desktop shell: one GTK 3 window with a WebKitGTK 4.1 web view showing the embedded web UI.
//
// - The web UI is served from the asset table under the application's own origin, bravon://app,
//   registered as a secure, CORS-enabled scheme (module scripts, localStorage, IndexedDB and Web
//   Crypto work), with the content-security policy on HTML pages.
// - The page reaches the core only through the bridge object that the shell places on the page
//   before any page script runs (see page_bridge.hpp for its exact shape): IPC commands of the
//   command table, events, and the granted shell operations (open-file dialog, reading a picked
//   file, the home directory, opening http/https/mailto/tel URLs with the system's handler).
// - The main window never navigates away from the application's origin.
// - Nothing that can wait (commands, asset decompression, file reads) runs on the GTK thread.
//
// Use: a Builder collects the managed state, the command table and the setup hook; build() makes
// the window (and fails when there is no display); App::run() runs the event loop until the exit
// event.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "assets/shell_config.hpp"
#include "commands/table.hpp"

namespace shell {

class App;

enum class RunEvent {
    ready,  // the event loop runs; the setup hook has been called
    exit,   // the last window closes or the application was asked to exit
};

using SetupHook = std::function<void(App&)>;
using RunEventCallback = std::function<void(App&, RunEvent)>;

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Managed state, one value per type (a second value of the same type is ignored).
    template <class T>
    Builder& manage(T value) {
        state().manage(std::move(value));
        return *this;
    }
    // The IPC invoke handler: the table of commands that the page may call.
    Builder& invoke_handler(commands::Table table);
    // Called once on the GTK thread when the event loop is ready.
    Builder& setup(SetupHook hook);
    // The stored theme preference ("dark", "light" or "system"; anything else counts as "dark"):
    // the window and the web view take the page's background colour of that theme before the
    // page has painted, so that no white frame shows while it loads.
    Builder& theme(std::string preference);

    // Creates the main window and its web view from the configuration. Fails with the reason
    // (no display, no web view) without leaving anything behind.
    std::expected<std::unique_ptr<App>, std::string> build(assets::ShellConfig config);

  private:
    commands::State& state();
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class App final : public commands::AppHandle {
  public:
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop on the calling (main) thread: calls the setup hook once the loop is
    // ready, then `on_event` for every run event after the shell's own handling. Returns when the
    // loop has ended.
    void run(RunEventCallback on_event);

    // commands::AppHandle: any thread.
    void emit(std::string_view event, const commands::Json& payload) override;
    void restart() override;
    commands::State& state() override;
    const commands::Dispatcher* dispatcher() const override;

    // Ends the event loop through the exit event. Any thread.
    void exit();
    // Brings the window forward (another start of the program on the same data folder). Any
    // thread.
    void present();
    // True once restart() was called: the caller starts the program again after the App is gone.
    bool restart_requested() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Tells the person, in a message box when there is a display (and on standard error only in the
// window-test build), that the program cannot start: `text`, then the box is closed by them. The
// box's kind: a notice (the program runs already) or an error (something to mend).
enum class Avviso { informa, errore };
void avvisa(const std::string& text, Avviso tipo = Avviso::informa);

// Replaces the process with a new start of the program file `path` (argv as given to main): the
// path resolved at start-up, so that an update renamed over it starts, not the old image that
// /proc/self/exe names after the rename. Returns only on failure, with the reason.
std::string exec_self(const std::string& path, char** argv);

}  // namespace shell
