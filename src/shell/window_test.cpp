// Hooks of the window-test build (see window_test.hpp).

#include "shell/window_test.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "shell/app_impl.hpp"
#include "shell/page_bridge.hpp"

namespace shell::window_test {

using commands::Json;

namespace {

// Zero means that the application's page has not finished loading yet. on_load_finished writes it
// only while it is zero, so a reload keeps the time of the first load.
std::atomic<double> g_load_finished_ms = 0;
std::atomic<int> g_presented = 0;
// Claims the one run of the test script: on_load_finished sets it by exchange, and it goes back to
// false only for a retry after a failed evaluation or through script_again.
std::atomic<bool> g_script_started = false;
std::atomic<int> g_script_retries = 0;  // evaluations that did not run, at most three retried

// Wall-clock milliseconds since the Unix epoch, with their fraction: the scale of Date.now() in a
// page, so the two can be compared.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Runs `start` on the GTK thread; it calls `done` (on the GTK thread) with the answer, which the
// calling worker thread waits for.
template <class T>
T on_gtk(std::function<void(std::function<void(T)>)> start) {
    // Shared because std::function needs copyable closures and a promise can only be moved. It
    // also keeps the promise alive when the wait below has given up and the answer comes late: the
    // value is then set with nobody waiting for it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_main([start = std::move(start), promise]() mutable {
        start([promise](T value) { promise->set_value(std::move(value)); });
    });
    // Giving up does not cancel the posted work, which may still run after the throw. So `start`
    // must hold what it needs by value: a reference into the caller's frame would dangle. Called
    // on the GTK thread, this wait would block the very loop that has to answer.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("il thread GTK non ha risposto entro 30 s");
    }
    return future.get();
}

// Ends an asynchronous function call in the page and gives one text for both outcomes: the
// returned value as a string, or the JSON object {"error": message} when the call failed or threw.
// The caller can parse either in the same way.
std::string js_result_text(WebKitWebView* view, GAsyncResult* result) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
    if (!value) {
        std::string msg = error ? error->message : "errore";
        if (error) g_error_free(error);
        return Json{{"error", msg}}.dump();
    }
    // The string is a new allocation and the value a reference of ours, so both are released here
    // once the text is copied.
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
}

}  // namespace

int presented() {
    return g_presented.load();
}

void on_presented() {
    // The count printed is the result of this very increment, not a second read, so two calls
    // cannot print the same number.
    const int n = ++g_presented;
    fmt::print(stderr, "[qv-window-test] finestra presentata ({})\n", n);
}

double load_finished_ms() {
    return g_load_finished_ms.load();
}

namespace {
// The lists of this file that the tests read follow one pattern: a mutex beside each, hooks that
// append under it, and a reader that returns a copy made under it, so that the caller works on its
// copy without the lock.
std::mutex g_downloads_mutex;
// Starts as an array and not as a default Json, so that a test that reads it before any entry gets
// [] and not null.
Json g_downloads = Json::array();
}  // namespace

void on_download_ended(const std::string& destination, const std::string& error) {
    std::lock_guard lock(g_downloads_mutex);
    g_downloads.push_back(Json{{"destination", destination}, {"error", error}});
}

Json downloads() {
    std::lock_guard lock(g_downloads_mutex);
    return g_downloads;
}

namespace {
// Start of the present hold in now_ms() time; zero means that nothing is held. on_input_held sets
// it, and on_input_released or on_input_dropped clears it.
double g_held_since = 0;  // GTK thread
}  // namespace

void on_input_held() {
    g_held_since = now_ms();
    fmt::print(stderr, "[qv-window-test] eventi in attesa della pagina\n");
}

// Ends the hold without reporting its length: with the start cleared, a later on_input_released
// stays silent. A count of zero prints nothing but still clears it.
void on_input_dropped(int dropped) {
    if (dropped > 0)
        fmt::print(stderr, "[qv-window-test] pressioni lasciate alla pagina andata: {}\n", dropped);
    g_held_since = 0;
}

// Builds the phrase from the two flags: both true gives "un tasto e una pressione", one alone
// gives its own words without the joining "e".
void on_input_lost(bool key, bool press) {
    fmt::print(stderr, "[qv-window-test] la pagina risponde e non ha preso {}{}{}\n",
               key ? "un tasto" : "", key && press ? " e " : "", press ? "una pressione" : "");
}

void on_waiting_shown(bool shown) {
    fmt::print(stderr, "[qv-window-test] cursore d'attesa {}\n", shown ? "mostrato" : "tolto");
}

void on_press_repeated() {
    fmt::print(stderr, "[qv-window-test] clic ripetuto su uno trattenuto: lasciato cadere\n");
}

void on_input_released() {
    // A release without a hold under way has no length to report. With a hold begun at 1000 ms and
    // released at 1250 ms the line says 250 ms, and the start is then cleared so that the same
    // hold is not reported twice.
    if (g_held_since == 0) return;
    fmt::print(stderr, "[qv-window-test] eventi trattenuti per {:.0f} ms\n",
               now_ms() - g_held_since);
    g_held_since = 0;
}

namespace {
std::mutex g_prints_mutex;
Json g_prints = Json::array();

// Closes the entry that on_print opened. Entries are never removed from g_prints, so an index
// handed out earlier keeps naming the same print even when several overlap.
void print_ended(std::size_t index, const std::string& error) {
    std::lock_guard lock(g_prints_mutex);
    if (index < g_prints.size()) {
        g_prints[index]["finished"] = true;
        g_prints[index]["error"] = error;
    }
}

// window.print(): recorded, and followed to its end, while the print runs as in the application
// (the print dialog, answered by the test).
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer) {
    // The entry's position is taken under the same lock as its insertion, so two prints cannot
    // share it. It then travels to the signal handlers inside the data pointer itself, which
    // leaves nothing to free.
    std::size_t index;
    {
        std::lock_guard lock(g_prints_mutex);
        index = g_prints.size();
        g_prints.push_back(Json{{"error", ""}, {"finished", false}});
    }
    g_signal_connect(operation, "failed",
                     G_CALLBACK(+[](WebKitPrintOperation* op, GError* error, gpointer data) {
                         // WebKit emits "finished" after "failed" as well. The mark on the
                         // operation tells the handler below to leave the entry alone, as it would
                         // otherwise replace the error with an empty one.
                         g_object_set_data(G_OBJECT(op), "qv-failed", GINT_TO_POINTER(1));
                         print_ended(GPOINTER_TO_SIZE(data),
                                     error ? error->message : "stampa non riuscita");
                     }),
                     GSIZE_TO_POINTER(index));
    g_signal_connect(operation, "finished",
                     G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                         if (g_object_get_data(G_OBJECT(op), "qv-failed") == nullptr)
                             print_ended(GPOINTER_TO_SIZE(data), "");
                     }),
                     GSIZE_TO_POINTER(index));
    // FALSE leaves the print to WebKit, which goes on to show its dialog; TRUE would stop it
    // there.
    return FALSE;
}

// The print dialog (WebKit's own, of GTK's type GtkPrintUnixDialog): said on standard error when it
// shows ("dialogo di stampa aperto"), when a printer is chosen in it ("stampante scelta: <name>")
// and when it goes ("dialogo di stampa chiuso"), so that the test answers it with real keys, each
// once the dialog is ready for it.
void on_print_printer(GObject* dialog, GParamSpec*, gpointer) {
    // g_object_get hands over a reference to the printer and a copy of its name, so both are
    // released at the end. With no printer chosen the object is null and the name is never asked
    // for.
    GObject* printer = nullptr;
    g_object_get(dialog, "selected-printer", &printer, nullptr);
    gchar* name = nullptr;
    if (printer != nullptr) g_object_get(printer, "name", &name, nullptr);
    fmt::print(stderr, "[qv-window-test] stampante scelta: {}\n", name ? name : "(nessuna)");
    g_free(name);
    if (printer != nullptr) g_object_unref(printer);
}

// Emission hook that sees the "map" of every widget in the process, with the widget as the first
// signal parameter. It returns TRUE on each path because FALSE would remove the hook, and later
// print dialogs would go unseen.
gboolean on_widget_mapped(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    // Looked up by name at each call, since the type is registered only once GTK first needs it.
    // Until then the result is 0 and no widget can be of that type.
    const GType dialog_type = g_type_from_name("GtkPrintUnixDialog");
    auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (dialog_type == 0 || widget == nullptr || !g_type_is_a(G_OBJECT_TYPE(widget), dialog_type) ||
        g_object_get_data(widget, "qv-watched") != nullptr)
        return TRUE;
    // A dialog hidden and shown again is mapped twice. The mark set here keeps the handlers from
    // being connected a second time, which would double each message.
    g_object_set_data(widget, "qv-watched", GINT_TO_POINTER(1));
    g_signal_connect(widget, "notify::selected-printer", G_CALLBACK(on_print_printer), nullptr);
    g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         fmt::print(stderr, "[qv-window-test] dialogo di stampa chiuso\n");
                     }),
                     nullptr);
    fmt::print(stderr, "[qv-window-test] dialogo di stampa aperto\n");
    return TRUE;
}
}  // namespace

Json prints() {
    std::lock_guard lock(g_prints_mutex);
    return g_prints;
}

namespace {
// What a retry of the test script needs after the page's answer has come: the App's data and the
// shared flag that says whether it still exists. The flag is read before `impl` is touched.
struct Again {
    App::Impl* impl;
    std::shared_ptr<bool> alive;
};

// Runs once from the main loop. It does not free `data`: the destroy function given with the
// source does, also when the source is removed without having run.
gboolean run_again(gpointer data) {
    auto* a = static_cast<Again*>(data);
    if (*a->alive) on_load_finished(*a->impl);
    return G_SOURCE_REMOVE;
}
}  // namespace

// Called at the end of a load; pages that page_is_ours() refuses count neither as the first load
// nor as a place to run the script. From there it notes the load time and starts the script named
// by QV_TEST_SCRIPT, at most once unless g_script_started is reset.
void on_load_finished(App::Impl& impl) {
    if (!impl.page_is_ours()) return;
    if (g_load_finished_ms.load() == 0) g_load_finished_ms = now_ms();
    const char* path = std::getenv("QV_TEST_SCRIPT");
    // The order matters: without a script the flag is left false, and with one the exchange both
    // tests and claims it in a single step, so a second finished load returns here.
    if (path == nullptr || g_script_started.exchange(true)) return;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print(stderr, "[qv-window-test] script non leggibile: {}\n", path);
        // Without its script the test could never report, so the application ends through its
        // normal exit event and does not stay open.
        impl.self->exit();
        return;
    }
    fmt::print(stderr, "[qv-window-test] script avviato su {}\n",
               webkit_web_view_get_uri(impl.view));
    // Evaluated to undefined: the script's last value (its own promise) is not the view's to
    // return, and an error then means the script did not run.
    text << "\n;void 0;\n";
    webkit_web_view_evaluate_javascript(
        impl.view, text.str().c_str(), -1, nullptr, "qv-window-test.js", nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the object allocated for this call, so it is freed on every way out of
            // the callback, except when it is released to the idle source below, which then owns
            // it.
            std::unique_ptr<Again> again(static_cast<Again*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                // Not run (the page went away under it): the load under way runs it when it has
                // finished, or, with none, the page there now.
                fmt::print(stderr, "[qv-window-test] script non eseguito: {}\n",
                           error ? error->message : "errore");
                // The increment comes before the comparison: failures 1, 2 and 3 give the script
                // another chance, while the fourth leaves g_script_started true and later loads do
                // not run it.
                if (++g_script_retries <= 3) {
                    g_script_started = false;
                    // A load still under way will call on_load_finished by itself and find the
                    // flag cleared. With no load going on nothing would call it, so an idle source
                    // does.
                    if (!webkit_web_view_is_loading(WEBKIT_WEB_VIEW(source))) {
                        g_idle_add_full(G_PRIORITY_DEFAULT, run_again, again.release(),
                                        [](gpointer p) { delete static_cast<Again*>(p); });
                    }
                }
            }
            if (error) g_error_free(error);
            if (value) g_object_unref(value);
        },
        new Again{&impl, impl.alive});
}

namespace {

// How long the open dialog may take to show the file it is given before the test gives up on it.
constexpr guint kDialogBoundSeconds = 60;

// The automated answer of one open dialog. The chooser loads its folder on its own time and takes
// the file given to it only then; an Open pressed before that is refused by the chooser itself (it
// stops the response), which left the dialog open for good and the page's call unanswered. So Open
// is pressed once the chooser holds the file, and the dialog must have closed right after it.
struct DialogAnswer {
    GtkWidget* dialog;  // not touched once `closed`
    std::string path;
    double shown_ms = now_ms();
    // True from the moment Open is queued until the chooser refuses it. It keeps further selection
    // changes from queueing a second Open for the same answer.
    bool pressed = false;
    bool closed = false;
    // Source id of the time limit, or 0 when there is no such source to remove.
    guint bound = 0;
};
using DialogAnswerPtr = std::shared_ptr<DialogAnswer>;

// A copy of `answer` for a callback's data, freed with it.
gpointer hold(const DialogAnswerPtr& answer) {
    // Each signal handler and source owns its own heap-allocated shared_ptr, so the answer
    // outlives the dialog for as long as one of them can still run, and goes with the last.
    return new DialogAnswerPtr(answer);
}
// The second parameter gives it the shape of a closure notification for g_signal_connect_data. A
// default argument does not change a function's type, so the sources, whose destroy function takes
// one pointer, call it through a small lambda.
void release_answer(gpointer data, GClosure* = nullptr) {
    delete static_cast<DialogAnswerPtr*>(data);
}
DialogAnswer& held(gpointer data) {
    return **static_cast<DialogAnswerPtr*>(data);
}

// The chooser's current file, or "(nessuno)" when it holds none. It serves both the messages and
// the comparison with the wanted path.
std::string chooser_file(GtkWidget* dialog) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    std::string out = name ? name : "(nessuno)";
    g_free(name);
    return out;
}

std::string dialog_title(GtkWidget* dialog) {
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    return title ? title : "";
}

gboolean press_open(gpointer data) {
    DialogAnswer& a = held(data);
    // The dialog can close between the queueing of this call and its run; its pointer must not be
    // used after that.
    if (a.closed) return G_SOURCE_REMOVE;
    // The response may destroy the dialog before this call returns, and on_answer_dialog_destroyed
    // then sets `closed`. That is why the flag is read again below. `a` itself stays valid, as
    // this source holds the answer.
    gtk_dialog_response(GTK_DIALOG(a.dialog), GTK_RESPONSE_ACCEPT);
    if (!a.closed) {
        // Refused by the chooser: pressed again when its selection changes, closed at the bound.
        fmt::print(stderr,
                   "[qv-window-test] la finestra «{}» e' ancora aperta dopo Apri (il selettore "
                   "tiene {})\n",
                   dialog_title(a.dialog), chooser_file(a.dialog));
        // Lets on_chooser_selection queue Open again; while this stayed true, each later selection
        // change would be ignored.
        a.pressed = false;
    }
    return G_SOURCE_REMOVE;
}

// Open is pressed from the main loop, outside the chooser's own signal.
void on_chooser_selection(GtkFileChooser*, gpointer data) {
    DialogAnswer& a = held(data);
    // The paths are compared as text, so QV_TEST_DIALOG_ANSWER has to spell the file just as the
    // chooser gives it back. Selections that come before the chooser has taken the file, such as
    // none at all, end here.
    if (a.closed || a.pressed || chooser_file(a.dialog) != a.path) return;
    // Set before the source is queued, so a second "selection-changed" that arrives ahead of
    // press_open finds it true.
    a.pressed = true;
    fmt::print(stderr, "[qv-window-test] il selettore tiene il file {:.0f} ms dopo l'apertura\n",
               now_ms() - a.shown_ms);
    g_idle_add_full(G_PRIORITY_DEFAULT, press_open, hold(*static_cast<DialogAnswerPtr*>(data)),
                    [](gpointer p) { release_answer(p); });
}

void on_answer_dialog_destroyed(GtkWidget*, gpointer data) {
    DialogAnswer& a = held(data);
    // From here on the other callbacks leave the dialog's pointer alone. Removing the time limit
    // frees only that source's hold on the answer; this handler has its own, so `a` remains valid.
    a.closed = true;
    if (a.bound != 0) g_source_remove(a.bound);
}

gboolean answer_overdue(gpointer data) {
    DialogAnswer& a = held(data);
    // Cleared first: this source ends with its return, and the Annulla sent below can run
    // on_answer_dialog_destroyed, which removes any id that is not 0.
    a.bound = 0;
    if (a.closed) return G_SOURCE_REMOVE;
    fmt::print(stderr,
               "[qv-window-test] la finestra «{}» non ha preso {} entro {} s (tiene {}): chiusa "
               "con Annulla\n",
               dialog_title(a.dialog), a.path, kDialogBoundSeconds, chooser_file(a.dialog));
    gtk_dialog_response(GTK_DIALOG(a.dialog), GTK_RESPONSE_CANCEL);
    if (!a.closed) {
        fmt::print(stderr, "[qv-window-test] la finestra «{}» e' ancora aperta dopo Annulla\n",
                   dialog_title(a.dialog));
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void on_dialog_shown(App::Impl&, GtkWidget* dialog, const std::string& start) {
    // Where the dialog starts, before the test's answer moves it.
    fmt::print(stderr, "[qv-window-test] dialogo aperto in {}\n", start);
    const char* path = std::getenv("QV_TEST_DIALOG_ANSWER");
    // Without an answer in the environment the dialog is only reported and stays open for whoever
    // drives it.
    if (path == nullptr) return;
    auto answer = std::make_shared<DialogAnswer>(DialogAnswer{dialog, path});
    // Each connection and the timer get a separate hold, freed by release_answer when the handler
    // is disconnected, which happens at the latest when the dialog is destroyed.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_answer_dialog_destroyed), hold(answer),
                          release_answer, GConnectFlags{});
    g_signal_connect_data(dialog, "selection-changed", G_CALLBACK(on_chooser_selection),
                          hold(answer), release_answer, GConnectFlags{});
    answer->bound =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kDialogBoundSeconds, answer_overdue,
                                   hold(answer), [](gpointer p) { release_answer(p); });
    // Only asks for the file: the chooser may still be loading the folder, so the selection can
    // come later. The handlers are connected before this, so that its signal is not missed.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path);
    // A folder already loaded selects at once.
    DialogAnswerPtr again = answer;
    // The address of a local is enough here, since on_chooser_selection copies the pointer into a
    // new hold before it queues anything. If the signal has already queued Open, `pressed` makes
    // this call do nothing.
    on_chooser_selection(GTK_FILE_CHOOSER(dialog), &again);
}

namespace {
// What the page says of itself: its visibility and where the test script stands.
void say_what_the_page_says(GObject* source, GAsyncResult* result, gpointer) {
    // Prints one line whatever the outcome: the page's JSON text, else the error's message. It
    // comes after the lines on the view, as the page answers asynchronously; a page that does not
    // answer leaves those lines without this one.
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    char* text = value ? jsc_value_to_string(value) : nullptr;
    fmt::print(stderr, "[qv-window-test] la pagina: {}\n",
               text ? text : (error ? error->message : "nessuna risposta"));
    g_free(text);
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
}

// The view behind the weak reference `data`: its address, load and window, and what its page says.
gboolean say_where_the_view_stands(gpointer data) {
    // Gives a full reference, or null once the view is gone. The reference keeps the view alive
    // through this call and is dropped at the end; null ends the timer, whose destroy function
    // then frees the weak reference.
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
    if (view == nullptr) return G_SOURCE_REMOVE;
    const char* uri = webkit_web_view_get_uri(view);
    fmt::print(stderr,
               "[qv-window-test] ancora in corso: uri {}, caricamento {}, avanzamento {:.2f}, "
               "pagina caricata {}, script avviato {}\n",
               uri ? uri : "(nessuno)", webkit_web_view_is_loading(view) ? "si" : "no",
               webkit_web_view_get_estimated_load_progress(view),
               g_load_finished_ms.load() != 0 ? "si" : "no", g_script_started.load() ? "si" : "no");
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // Null until the top-level widget is realized; the state is then printed as 0.
    GdkWindow* gdk = gtk_widget_get_window(top);
    fmt::print(stderr, "[qv-window-test] vista mappata {}, finestra visibile {}, stato {:#x}\n",
               gtk_widget_get_mapped(GTK_WIDGET(view)) ? "si" : "no",
               gtk_widget_is_visible(top) ? "si" : "no",
               gdk ? static_cast<unsigned>(gdk_window_get_state(gdk)) : 0u);
    // `at` is whatever the test script has left in window.__qvWindowTestAt, or null if it set
    // nothing. `now` counts from the start of the page's load, so a small value long after
    // start-up shows that the page was loaded again.
    webkit_web_view_evaluate_javascript(
        view,
        "JSON.stringify({visibility: document.visibilityState, focus: document.hasFocus(), "
        "at: window.__qvWindowTestAt || null, now: Math.round(performance.now())})",
        -1, nullptr, nullptr, nullptr, say_what_the_page_says, nullptr);
    g_object_unref(view);
    return G_SOURCE_CONTINUE;
}
}  // namespace

void on_view_created(App::Impl& impl) {
    // A run that has not reported after a minute says where the view stands, once a minute.
    auto* weak = g_new0(GWeakRef, 1);
    // Weak, so that the timer does not keep the view alive. It lives on the heap because GLib
    // records the address of a GWeakRef, which must stay put until it is cleared.
    g_weak_ref_init(weak, impl.view);
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 60, say_where_the_view_stands, weak,
                               [](gpointer data) {
                                   g_weak_ref_clear(static_cast<GWeakRef*>(data));
                                   g_free(data);
                               });
    WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
    // Sends the page's console messages to standard output, while the hooks in this file write to
    // standard error.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(impl.view, "print", G_CALLBACK(on_print), nullptr);
    // The view's context menu, said when it shows and when it goes, so that a test answers it with
    // real events once it is there.
    g_signal_connect(impl.view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                         fmt::print(stderr, "[qv-window-test] menu contestuale aperto\n");
                         // FALSE lets WebKit show its menu; TRUE would suppress it and leave
                         // nothing for the test to answer.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(impl.view, "context-menu-dismissed", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         fmt::print(stderr, "[qv-window-test] menu contestuale chiuso\n");
                     }),
                     nullptr);
    // A script dialog of the page (which the application never opens; a test page may), said
    // when it shows, so that a test types into it with real events.
    g_signal_connect(impl.view, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) -> gboolean {
                         fmt::print(stderr, "[qv-window-test] dialogo della pagina aperto\n");
                         // FALSE leaves the dialog to WebKit's own implementation, so there is a
                         // real one on screen to type into.
                         return FALSE;
                     }),
                     nullptr);
    // Hooked on the signal for all widgets and not connected to one instance, because WebKit
    // creates the print dialog itself and no pointer to it is at hand here.
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_widget_mapped,
                               nullptr, nullptr);
    // Lets a test see what the page gets when the view asks for WebRTC (it implies media streams).
    const char* webrtc = std::getenv("QV_TEST_ENABLE_WEBRTC");
    // Exactly "1" turns it on; any other value leaves the setting as it was. The message reads the
    // setting back and so tells what the view really holds.
    if (webrtc != nullptr && std::string_view(webrtc) == "1") {
        webkit_settings_set_enable_webrtc(settings, TRUE);
        fmt::print(stderr, "[qv-window-test] enable-webrtc: {}\n",
                   webkit_settings_get_enable_webrtc(settings) ? "on" : "off");
    }
}

// Serves test pages from the folder in QV_TEST_ASSETS beside the embedded ones. The folder is read
// and packed at the first call, while concurrent callers wait in call_once, so files changed later
// are not seen. Without the variable each call answers nullopt.
std::optional<assets::Response> serve_extra(std::string_view path) {
    static std::once_flag once;
    static std::optional<assets::AssetTable> table;
    std::call_once(once, [] {
        const char* dir = std::getenv("QV_TEST_ASSETS");
        if (dir == nullptr) return;
        std::vector<std::pair<std::string, std::string>> files;
        std::error_code ec;
        const std::filesystem::path root(dir);
        // Walks with error codes and not exceptions: a failed opening or step sets `ec`, which
        // ends the loop.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // The key is the path below the folder with a leading slash, as a request names it:
            // for a folder /t, the file /t/a/b.html becomes "/a/b.html".
            files.emplace_back("/" + it->path().lexically_relative(root).generic_string(),
                               bytes.str());
        }
        // The walk's failure is reported but does not stop the packing: the files gathered before
        // it are still served.
        if (ec) {
            fmt::print(stderr,
                       "[qv-window-test] cartella delle pagine di prova non leggibile: {}\n",
                       ec.message());
        }
        auto packed = assets::AssetTable::pack(files);
        // If the packing fails the table stays empty, and every request is left to the embedded
        // assets.
        if (packed) table.emplace(std::move(*packed));
    });
    if (!table) return std::nullopt;
    // Only a path that names one of the folder's files; everything else (and the fallback to the
    // start page) stays with the embedded assets.
    std::string key = assets::percent_decode_lossy(path);
    if (key.empty() || key == "/" || !table->contains(key)) return std::nullopt;
    return assets::serve(*table, path);
}

void script_again() {
    // Starts nothing by itself: the script runs again when the next load of the application's page
    // finishes. The count of retries is not reset.
    g_script_started = false;
}

namespace {
std::mutex g_opened_mutex;
Json g_opened = Json::array();
std::mutex g_navigations_mutex;
Json g_navigations = Json::array();
}  // namespace

// Returns true when the address was recorded, and false, with nothing recorded, when
// QV_TEST_OPENER is not set.
bool record_url(const std::string& url) {
    const char* file = std::getenv("QV_TEST_OPENER");
    if (file == nullptr) return false;
    std::lock_guard lock(g_opened_mutex);
    // The stream is a temporary, closed at the end of this statement, so the line has been handed
    // to the file before the function returns. The lock is already held, which keeps lines from
    // two threads apart.
    std::ofstream(file, std::ios::app) << url << "\n";
    g_opened.push_back(url);
    return true;
}

Json opened() {
    std::lock_guard lock(g_opened_mutex);
    return g_opened;
}

void on_navigation_decided(const std::string& uri, bool new_window, bool gesture, bool used,
                           bool handed) {
    std::lock_guard lock(g_navigations_mutex);
    g_navigations.push_back(Json{{"uri", uri},
                                 {"newWindow", new_window},
                                 {"gesture", gesture},
                                 {"used", used},
                                 {"handed", handed}});
}

Json navigations() {
    std::lock_guard lock(g_navigations_mutex);
    return g_navigations;
}

// Writes a PNG of the visible part or of the whole document and returns its size, a count of
// colours and whether the file was written, or {"error": ...} when there is no picture. Blocks its
// worker thread until WebKit has answered.
Json snapshot(App& app, const std::string& png_path, bool whole_document) {
    App::Impl* impl = &app.impl();
    return on_gtk<Json>([impl, png_path, whole_document](std::function<void(Json)> done) {
        // WebKit's callback is a plain C function pointer and cannot capture, so `done` and the
        // path travel on the heap through its data pointer. The callback frees both, also when the
        // waiting thread has given up.
        auto* cb = new std::function<void(Json)>(std::move(done));
        struct Ctx {
            std::function<void(Json)>* done;
            std::string path;
        };
        webkit_web_view_get_snapshot(
            impl->view,
            whole_document ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT : WEBKIT_SNAPSHOT_REGION_VISIBLE,
            WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* ctx = static_cast<Ctx*>(data);
                GError* error = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                Json out;
                if (surface == nullptr) {
                    out = Json{{"error", error ? error->message : "snapshot non riuscito"}};
                    if (error) g_error_free(error);
                } else {
                    cairo_surface_flush(surface);
                    int w = cairo_image_surface_get_width(surface);
                    int h = cairo_image_surface_get_height(surface);
                    int stride = cairo_image_surface_get_stride(surface);
                    const unsigned char* data = cairo_image_surface_get_data(surface);
                    // A rough measure of whether anything was painted: every fourth pixel of every
                    // fourth row, so 800 by 600 gives 200 x 150 = 30000 samples. A page of one
                    // flat colour counts 1, and a surface without pixel data counts 0.
                    std::set<std::uint32_t> colours;
                    for (int y = 0; data && y < h; y += 4) {
                        for (int x = 0; x < w; x += 4) {
                            colours.insert(
                                *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
                        }
                    }
                    // A failed write still returns the size and the colours, with "written" false.
                    cairo_status_t st = cairo_surface_write_to_png(surface, ctx->path.c_str());
                    out = Json{{"width", w},
                               {"height", h},
                               {"colours", colours.size()},
                               {"written", st == CAIRO_STATUS_SUCCESS}};
                    cairo_surface_destroy(surface);
                }
                (*ctx->done)(std::move(out));
                delete ctx->done;
                delete ctx;
            },
            new Ctx{cb, png_path});
    });
}

commands::Json input(App& app) {
    App::Impl* impl = &app.impl();
    return on_gtk<commands::Json>(
        [impl](std::function<void(commands::Json)> done) { done(input_untold(*impl)); });
}

// The address belongs to the view, so it is copied into a string on the GTK thread before it
// crosses to the caller. Empty when the view has none.
std::string main_uri(App& app) {
    App::Impl* impl = &app.impl();
    return on_gtk<std::string>([impl](std::function<void(std::string)> done) {
        const char* uri = webkit_web_view_get_uri(impl->view);
        done(uri ? uri : "");
    });
}

// `x` and `y` count from the top left of the view's window. The call returns after GTK has
// processed the three events, which does not mean that the page's handlers have run: the web
// content lives in another process.
void click(App& app, int x, int y, bool ctrl) {
    App::Impl* impl = &app.impl();
    on_gtk<bool>([impl, x, y, ctrl](std::function<void(bool)> done) {
        GtkWidget* widget = GTK_WIDGET(impl->view);
        GdkWindow* window = gtk_widget_get_window(widget);
        // Before the view is realized there is no window to click in. `done` is called all the
        // same, so that the worker does not wait for its whole 30 s.
        if (window == nullptr) return done(false);
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
        auto mods = ctrl ? GDK_CONTROL_MASK : static_cast<GdkModifierType>(0);
        int ox = 0, oy = 0;
        // Events carry screen coordinates too: with the window's origin at (100, 50), a click at
        // (10, 20) has the root position (110, 70).
        gdk_window_get_origin(window, &ox, &oy);
        // One clock reading serves all three events: the move gets t, the press t + 1 and the
        // release t + 2, so their order shows in their times.
        auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
        // Pointer moves over the spot, then the primary button goes down and up: the events the
        // window system would deliver, handed to GTK's own event processing.
        GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
        // gdk_event_free drops the event's reference to its window, so the event needs one of its
        // own. The two button events below do the same.
        motion->motion.window = GDK_WINDOW(g_object_ref(window));
        motion->motion.time = time;
        motion->motion.x = x;
        motion->motion.y = y;
        motion->motion.x_root = ox + x;
        motion->motion.y_root = oy + y;
        motion->motion.state = mods;
        // A new event has no device, and GTK needs one to tell which pointer and grab it belongs
        // to.
        gdk_event_set_device(motion, pointer);
        gtk_main_do_event(motion);
        gdk_event_free(motion);
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* ev = gdk_event_new(type);
            ev->button.window = GDK_WINDOW(g_object_ref(window));
            ev->button.time = ++time;
            ev->button.x = x;
            ev->button.y = y;
            ev->button.x_root = ox + x;
            ev->button.y_root = oy + y;
            ev->button.button = 1;
            // An event's state is the one just before it: the press does not list the primary
            // button yet, while the release does, as it was still down.
            ev->button.state = type == GDK_BUTTON_RELEASE
                                   ? static_cast<GdkModifierType>(mods | GDK_BUTTON1_MASK)
                                   : mods;
            gdk_event_set_device(ev, pointer);
            gtk_main_do_event(ev);
            gdk_event_free(ev);
        }
        done(true);
    });
}

// Loads a page of another origin in a second view that shares the main view's web context and
// content manager, and so its scripts and message handlers. Reports the page's origin, the type of
// its bridge object and what the two handlers answer to messages built by hand.
Json other_origin(App& app) {
    App::Impl* impl = &app.impl();
    std::string text = on_gtk<std::string>([impl](std::function<void(std::string)> done) {
        struct Probe {
            GtkWidget* window;
            WebKitWebView* view;
            std::function<void(std::string)> done;
            bool ran = false;
        };
        // An offscreen window realizes and maps the view without showing anything on the display.
        // The probe is freed in the last callback, once the page has answered.
        auto* probe = new Probe{gtk_offscreen_window_new(), nullptr, std::move(done)};
        probe->view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                         "user-content-manager", impl->content, nullptr));
        gtk_container_add(GTK_CONTAINER(probe->window), GTK_WIDGET(probe->view));
        gtk_widget_show_all(probe->window);
        g_signal_connect(probe->view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                             auto* p = static_cast<Probe*>(data);
                             // Only the end of the load counts, and only the first: a second probe
                             // of the same page would answer a `done` already used and free the
                             // Probe twice.
                             if (event != WEBKIT_LOAD_FINISHED || p->ran) return;
                             p->ran = true;
                             // Body of an async function, so it can await both answers before it
                             // returns. Each attempt has its own try: a refusal, or a page with no
                             // handlers at all, becomes a "rifiutato: " text and does not hide the
                             // other answer.
                             const char* body = R"js(
                    const out = { bridge: typeof window.__QV_BRIDGE__, origin: location.origin };
                    const h = window.webkit && window.webkit.messageHandlers;
                    const forge = async (name, message) => {
                      try {
                        return await h[name].postMessage(JSON.stringify(message));
                      } catch (e) {
                        return 'rifiutato: ' + String(e && e.message || e);
                      }
                    };
                    out.invoke = await forge('qv', { t: 'x', cmd: 'qv_test_echo', args: { value: 1 } });
                    out.shell = await forge('qvShell', { t: 'x', op: 'homeDir' });
                    return JSON.stringify(out);
                )js";
                             webkit_web_view_call_async_javascript_function(
                                 view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                 [](GObject* source, GAsyncResult* result, gpointer data2) {
                                     auto* p2 = static_cast<Probe*>(data2);
                                     std::string out =
                                         js_result_text(WEBKIT_WEB_VIEW(source), result);
                                     // The answer goes out before the window and the probe are
                                     // destroyed, since `done` is stored in the probe itself.
                                     p2->done(out);
                                     gtk_widget_destroy(p2->window);
                                     delete p2;
                                 },
                                 p);
                         }),
                         probe);
        webkit_web_view_load_html(probe->view,
                                  "<!doctype html><title>altra origine</title><p>altra</p>",
                                  "https://other.example/");
    });
    // Parsing without exceptions gives a discarded value for text that is not JSON, which is then
    // returned whole as the error.
    Json out = Json::parse(text, nullptr, false);
    if (out.is_discarded()) return Json{{"error", text}};
    // The forged answers are envelope texts; parse them for the report.
    for (const char* key : {"invoke", "shell"}) {
        if (out.contains(key) && out[key].is_string()) {
            Json inner = Json::parse(out[key].get<std::string>(), nullptr, false);
            // A refusal such as "rifiutato: ..." is not JSON and stays the plain string it was.
            if (!inner.is_discarded()) out[key] = inner;
        }
    }
    return out;
}

}  // namespace shell::window_test
