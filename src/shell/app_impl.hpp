#pragma once
// Inside of the shell (not for use outside src/shell).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "assets/shell_config.hpp"
#include "commands/table.hpp"
#include "shell/shell.hpp"

namespace shell {

// Runs `fn` on the GTK thread, always later (never inside the caller). Any thread.
void post_main(std::move_only_function<void()> fn);

struct InputOrder;

// A pending answer to one script message of the page. Owned by whoever answers it; every
// member is touched on the GTK thread only.
struct PageReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

struct App::Impl {
    App* self = nullptr;
    assets::ShellConfig config;
    std::unique_ptr<commands::State> state;
    commands::Table table;
    commands::Workers workers;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    SetupHook setup;
    RunEventCallback on_event;
    std::string theme;  // the stored theme preference (Builder::theme)

    // Every message of the page carries this value; the bridge script keeps it in a closure, so
    // that a frame or page of another origin that reaches the message handlers cannot use them.
    std::string token;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;

    // Files the user picked in the open dialog: the only paths that readFile may read.
    std::mutex picked_mutex;
    std::set<std::string> picked;

    // The local files of the last drag from another program over the view, and that drag (only
    // compared, never used); GTK thread (drops.cpp).
    GdkDragContext* drag_context = nullptr;
    std::vector<std::string> drag_paths;

    // The order of the page's key and pointer events (input_order.cpp); GTK thread.
    std::shared_ptr<InputOrder> input;

    // Cleared (on the GTK thread) when the App goes away, so late callbacks do nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool exiting = false;  // GTK thread only
    std::atomic<bool> restart_requested = false;

    Impl(assets::ShellConfig c) : config(std::move(c)) {}

    // True when the main view shows a page of the application's own origin.
    bool page_is_ours() const;

    // Answers a page message with {"ok": value} or {"error": value}; GTK thread.
    void answer_now(PageReply reply, const commands::Answer& answer);
    // The same from any thread: serialises here, hands the text to the GTK thread.
    commands::Reply answer_later(PageReply reply);

    // Shell operations (ops.cpp); GTK thread.
    void shell_message(const std::string& text, PageReply reply);
    void open_dialog(const commands::Json& options, PageReply reply);
    // The picked file's bytes, or only its first `massimo` bytes.
    void read_file(const std::string& path, std::optional<std::uint64_t> massimo, PageReply reply);
    void open_url(const std::string& url, PageReply reply);
    // Opens an admitted URL with the system's handler; `done` gets the failure text or "".
    void launch_url(const std::string& url, std::function<void(std::string)> done);
    // A link the person followed that no program could open: the log, and the event link_event,
    // so that the page says so with the address to copy. GTK thread.
    void link_not_opened(const std::string& url, const std::string& failure);
    // What `launch_url` calls back with for a link the person followed: a failure goes to
    // link_not_opened while the App lives.
    std::function<void(std::string)> on_link_launched(const std::string& url);

    void begin_exit();
};

// "bravon://app/..." and blob URLs made by that origin.
bool is_app_uri(std::string_view uri);

// The event that tells the page how a download ended: {"percorso": the file's path, "nome": the
// name the page gave, "codice": null or why it failed ("spazio", "cartella", "nome", "errore"),
// "errore": null or the failure's text, in Italian, for the log}.
inline constexpr std::string_view download_event = "download:finito";

// The event that tells the page that no program of the desktop opened a link the person
// followed (a mail address without a mail program, a web address without a browser):
// {"indirizzo": the link's address, "errore": the opener's text, for the log}.
inline constexpr std::string_view link_event = "link:non-aperto";

// The event that brings the page the files of a drop from another program: {"percorsi": [local
// paths]}; each path may then be read like a picked file (drops.cpp).
inline constexpr std::string_view drop_event = "file:rilasciati";

// The refusal of a picked or dropped file that is the program's live database (or its -wal or
// -shm): the page tells the person to use a backup.
inline constexpr std::string_view live_database_code = "file/database-in-uso";

// Drops on the view; called once the view exists.
void handle_drops(App::Impl& impl);

// Downloads of the page are saved without a dialog (downloads.cpp); called once the web context
// exists.
void handle_downloads(App::Impl& impl);

// Keys and clicks reach the page in the order they were made (input_order.cpp); called once the
// view and the page's message handlers exist.
void order_input(App::Impl& impl);

#ifdef QV_WINDOW_TEST
// Hooks of the window-test build (window_test.cpp).
namespace window_test {
void on_load_finished(App::Impl& impl);
// Another start on the data folder brought the window forward (App::present).
void on_presented();
// The open dialog is shown, starting in `start` (the folder or file it was given; "" for none).
void on_dialog_shown(App::Impl& impl, GtkWidget* dialog, const std::string& start);
// True when the test build records the URL instead of launching it.
bool record_url(const std::string& url);
// A navigation of the main view was decided: `used` in the view, or `handed` to the system's
// opener.
void on_navigation_decided(const std::string& uri, bool new_window, bool gesture, bool used,
                           bool handed);
// Once the view exists: console messages of the page go to standard error.
void on_view_created(App::Impl& impl);
// A file of the test pages folder (QV_TEST_ASSETS) at `path`, served as the asset table would;
// nothing for any other path.
std::optional<assets::Response> serve_extra(std::string_view path);
// A download of the page ended: where it was written, and the failure text ("" when it was saved).
void on_download_ended(const std::string& destination, const std::string& error);
// Input events began to be held for the page's word, and the held ones have gone to the view.
void on_input_held();
void on_input_released();
// The page went (a load committed, its process ended) while presses were held for it: `dropped`
// of them were let go.
void on_input_dropped(int dropped);
// The page answered the shell's probes without taking an owed key press or pointer press: it
// counts as lost.
void on_input_lost(bool key, bool press);
// The pointer began (true) or ceased to show that events wait for the page.
void on_waiting_shown(bool shown);
// A click made again at the place of one held was dropped.
void on_press_repeated();
// The key presses and the pointer presses handed to the view that the page has not said it took,
// and those handed since the page's load: {"keys", "presses", "keysHanded", "pressesHanded"} (GTK
// thread; input_order.cpp).
commands::Json input_untold(App::Impl& impl);
}  // namespace window_test
#endif

}  // namespace shell
