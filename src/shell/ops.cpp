// The shell operations that the page may call besides the IPC commands: the open-file dialog,
// reading a picked file, the home directory, and opening a URL with the system's handler. Each
// is checked against the grants of the main window.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands/pagina.hpp"
#include "platform/platform.hpp"
#include "shell/app_impl.hpp"
#include "store/shared_map.hpp"
#include "util/crypto.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace shell {

using commands::Answer;
using commands::Json;

namespace {

// Members of the page's message, read without trusting their types.
std::string text_member(const Json& o, const char* key) {
    // An absent member and one of another type both come out as the empty string, so callers treat
    // empty as not given.
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool true_member(const Json& o, const char* key) {
    auto it = o.find(key);
    // Only the JSON value true counts; 1 or "true" gives false.
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The window label that the grants name.
std::string_view window_label(const App::Impl& impl) {
    // Needs at least one configured window, since front() on an empty list is undefined. The
    // returned view points into the configuration and lives no longer than it.
    return impl.config.windows.front().label;
}

// "*.csv" matching any letter case: "*.[cC][sS][vV]".
std::string any_case_pattern(std::string_view extension) {
    std::string p = "*.";
    for (char c : extension) {
        // The ASCII functions ignore the locale. Bytes outside ASCII fall through to the last
        // branch and match only as written.
        if (g_ascii_isalpha(c)) {
            p += '[';
            p += g_ascii_tolower(c);
            p += g_ascii_toupper(c);
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A bracket pair makes a glob character stand for itself: the extension "c?" becomes
            // "*.[cC][?]" and matches a real question mark.
            p += '[';
            p += c;
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

// Whether the folder of `path` (the path itself when it is a folder) is the data folder, by
// device and inode: the open dialog never starts there. Showing a folder, the dialog opens and
// closes each of its files to sniff its type, the database's own among them.
bool in_data_folder(const std::string& path) {
    auto data = platform::data_dir();
    struct stat own {
    }, folder{};
    // Without a data folder there is nothing to keep away from, so the answer is false.
    if (!data || ::stat(data->c_str(), &own) != 0) return false;
    // stat follows links, so a link to the data folder is recognised too. A path that does not
    // exist gives false, and open_dialog then ignores it as a starting place.
    if (::stat(path.c_str(), &folder) != 0) return false;
    if (!S_ISDIR(folder.st_mode)) {
        const std::string parent = std::filesystem::path(path).parent_path().string();
        // A bare name such as "dati.csv" has an empty parent, which means the current directory.
        if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return false;
    }
    // Inode numbers are unique only within one device, so both must agree.
    return folder.st_dev == own.st_dev && folder.st_ino == own.st_ino;
}

// What the response handler needs, allocated by open_dialog and deleted by on_dialog_response.
struct DialogState {
    // May be used only while *alive is true, because the dialog can outlast the object.
    App::Impl* impl;
    PageReply reply;
    bool multiple;
    std::shared_ptr<bool> alive;
};

// Ends a dialog begun by open_dialog: records the chosen paths as readable, destroys the dialog,
// answers the page and frees the state. If the shell object has gone, only the dialog and the
// state are cleaned up.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<DialogState*>(data);
    App::Impl* impl = state->impl;
    // Null is the answer for a cancelled or closed dialog, and for a choice with no usable name.
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT && *state->alive) {
        // The caller owns both the list and each string in it, hence g_free for every name and
        // g_slist_free for the list.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> paths;
        for (GSList* f = files; f; f = f->next) {
            auto* name = static_cast<char*>(f->data);
            // Paths go to the page as JSON text: only names that are valid UTF-8 can.
            if (g_utf8_validate(name, -1, nullptr)) paths.emplace_back(name);
            g_free(name);
        }
        g_slist_free(files);
        {
            // The paths enter the set before the answer leaves, so a readFile sent as soon as the
            // page learns a path is already allowed. read_file looks them up under the same mutex.
            std::lock_guard lock(impl->picked_mutex);
            for (const auto& p : paths) impl->picked.insert(p);
        }
        if (state->multiple) {
            // With multiple selection the page gets an array even for one file; otherwise it gets
            // a single string.
            result = paths.empty() ? Json(nullptr) : Json(paths);
        } else if (!paths.empty()) {
            result = paths.front();
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (*state->alive) impl->answer_now(state->reply, Answer::resolve(std::move(result)));
    // The handler may run only once per dialog, as the state is gone after this.
    delete state;
}

}  // namespace

// Turns one message of the page into an operation and runs it. The parser receives the token and a
// callback that looks up a grant for the main window; its error goes back as the rejection.
void App::Impl::shell_message(const std::string& text, PageReply reply) {
    namespace pagina = commands::pagina;
    auto op = pagina::leggi_operazione(text, token, [this](std::string_view grant) {
        return assets::granted(grant, window_label(*this));
    });
    if (!op) {
        answer_now(reply, Answer::reject(Json(std::move(op.error()))));
        return;
    }
    // The last branch takes whatever is left with std::get, which throws for another alternative:
    // a new operation needs its own branch before it.
    if (std::holds_alternative<pagina::CartellaHome>(*op)) {
        const char* home = g_get_home_dir();
        // The path travels as JSON text, which cannot hold invalid UTF-8. GLib owns the string, so
        // it is not freed.
        if (home == nullptr || !g_utf8_validate(home, -1, nullptr)) {
            answer_now(reply, Answer::reject(Json("cartella home non determinabile")));
            return;
        }
        answer_now(reply, Answer::resolve(Json(home)));
    } else if (auto* open = std::get_if<pagina::ApriFile>(&*op)) {
        open_dialog(open->opzioni, reply);
    } else if (auto* read = std::get_if<pagina::LeggiFile>(&*op)) {
        read_file(read->percorso, read->massimo, reply);
    } else {
        open_url(std::get<pagina::ApriIndirizzo>(*op).url, reply);
    }
}

// Shows the dialog and returns at once; the answer comes later from on_dialog_response.
void App::Impl::open_dialog(const Json& options, PageReply reply) {
    std::string title = text_member(options, "title");
    // The default title and the button labels come from GTK's own translations.
    if (title.empty()) title = g_dgettext("gtk30", "Open File");
    bool multiple = true_member(options, "multiple");

    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                    g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                    g_dgettext("gtk30", "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    // On a value that is not an object find returns end(), so options of another type simply give
    // no filters. Malformed entries inside the list are skipped one by one.
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string name = text_member(f, "name");
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
                for (const auto& e : *exts) {
                    if (!e.is_string()) continue;
                    std::string ext = e.get<std::string>();
                    // Handled apart because any_case_pattern would turn "*" into "*.[*]", which
                    // matches only names ending in a literal ".*".
                    if (ext == "*")
                        gtk_file_filter_add_pattern(filter, "*");
                    else
                        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
                }
            }
            if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
            // The chooser takes ownership of the new filter.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    std::string start = text_member(options, "defaultPath");
    // Never in the data folder (nor where the process started, when that is it): the home folder.
    if (start.empty() ? in_data_folder(".") : in_data_folder(start)) {
        const char* home = g_get_home_dir();
        start = home != nullptr ? home : "";
    }
    // A folder is opened, an existing file is selected in its folder, and any other path leaves
    // the chooser's own default.
    if (!start.empty()) {
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else if (g_file_test(start.c_str(), G_FILE_TEST_EXISTS)) {
            gtk_file_chooser_set_filename(chooser, start.c_str());
        }
    }

    auto* state = new DialogState{this, reply, multiple, alive};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), state);
    gtk_widget_show(dialog);
#ifdef QV_WINDOW_TEST
    window_test::on_dialog_shown(*this, dialog, start);
#endif
}

// Reads a file for the page on a worker, provided that the user picked it. The refusals before the
// queue are answered directly.
void App::Impl::read_file(const std::string& path, std::optional<std::uint64_t> massimo,
                          PageReply reply) {
    bool allowed;
    {
        std::lock_guard lock(picked_mutex);
        // The comparison is on the exact text: after "/a/b.csv" was picked, "/a/./b.csv" is still
        // refused.
        allowed = picked.contains(path);
    }
    if (!allowed) {
        answer_now(reply, Answer::reject(Json(fmt::format(
                              "percorso non consentito: {} non e' stato scelto dall'utente",
                              util::citazione(path)))));
        return;
    }
    // The program's own database, its write-ahead log or shared-memory file, under any name (a
    // link, another spelling of the path): never read as a picked file, nor opened.
    if (struct stat st{};
        ::stat(path.c_str(), &st) == 0 && store::live_database_file(st.st_dev, st.st_ino)) {
        answer_now(reply, Answer::reject(commands::CmdError{
                              std::string(live_database_code),
                              fmt::format("{} e' il database del programma in uso: per riprendere "
                                          "i dati usa un backup",
                                          util::citazione(path))}));
        return;
    }
    commands::Reply answer = answer_later(reply);
    // The queued job and the refusal at the end share one reply, and only one of them uses it.
    auto shared = std::make_shared<commands::Reply>(std::move(answer));
    // The job copies the path and limit and does not capture this. Its bytes go back as base64,
    // since JSON cannot carry raw bytes; bytesOf in the bridge script decodes them.
    bool queued = workers.blocking.submit([path, massimo, shared] {
        // Only a regular file of at most 256 MiB: a device or a FIFO typed into the dialog would
        // otherwise fill the memory or hold the worker for good. Its start alone, when asked.
        auto bytes =
            massimo ? util::read_regular_file_start(path, *massimo) : util::read_regular_file(path);
        if (!bytes) {
            (*shared)(Answer::reject(Json(std::move(bytes.error()))));
            return;
        }
        (*shared)(Answer::resolve(Json(util::base64_encode(*bytes))));
    });
    // A refused job will not run, so the page is answered here or its promise would stay pending.
    if (!queued) (*shared)(Answer::reject(Json("il programma si sta chiudendo")));
}

void App::Impl::open_url(const std::string& url, PageReply reply) {
    // launch_url makes the same check, but refusing here answers the page without the log line and
    // event of link_not_opened.
    if (!assets::open_url_admitted(url) ||
        !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        answer_now(reply, Answer::reject(Json(
                              fmt::format("indirizzo non consentito: {}", util::citazione(url)))));
        return;
    }
    auto pending = std::make_shared<PageReply>(reply);
    // The launch can finish after the shell object is gone, so the flag is tested before any
    // member is touched. An empty failure text means success.
    launch_url(url, [this, url, pending, alive = alive](std::string failure) {
        if (!*alive) return;
        if (failure.empty()) {
            answer_now(*pending, Answer::resolve(nullptr));
            return;
        }
        link_not_opened(url, failure);
        answer_now(*pending,
                   Answer::reject(Json(fmt::format("apertura non riuscita: {}", failure))));
    });
}

void App::Impl::link_not_opened(const std::string& url, const std::string& failure) {
    fmt::print(stderr, "[qv-bravon] apertura di {} non riuscita: {}\n", url, failure);
    // The event is sent only while self is set; the line on stderr is written either way.
    if (self) self->emit(link_event, Json{{"indirizzo", url}, {"errore", failure}});
}

// Gives the completion callback for a launch with no page reply to settle: success is silent,
// failure is logged and sent as an event.
std::function<void(std::string)> App::Impl::on_link_launched(const std::string& url) {
    return [this, url, alive = alive](std::string failure) {
        if (*alive && !failure.empty()) link_not_opened(url, failure);
    };
}

// Calls done once: before returning for a refused address, otherwise when the asynchronous launch
// completes. Callers must therefore cope with both.
void App::Impl::launch_url(const std::string& url, std::function<void(std::string)> done) {
    if (!assets::open_url_admitted(url) ||
        !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        done(fmt::format("indirizzo non consentito: {}", util::citazione(url)));
        return;
    }
#ifdef QV_WINDOW_TEST
    if (window_test::record_url(url)) {
        done("");
        return;
    }
#endif
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    // The C callback can carry only a pointer, so the function moves to the heap and is deleted
    // after its call.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* cb = static_cast<std::function<void(std::string)>*>(data);
            GError* error = nullptr;
            std::string failure;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                failure = error ? error->message : "errore sconosciuto";
                if (error) g_error_free(error);
            }
            (*cb)(std::move(failure));
            delete cb;
        },
        callback);
    // Drops only this function's reference; the pending launch holds its own.
    g_object_unref(launch);
}

}  // namespace shell
