// Files the page saves through a download (a link with a download name, as the backup, the
// certificate and the report exports do): no dialog; the file goes into the user's Downloads
// folder (the home folder when there is none) under the name the page gave, cut to what the file
// system takes, and never replaces a file already there (commands/scaricamenti.hpp). When a
// download ends, the page gets the event download_event with the file's path, or the failure and
// why (the shell's own reason when it cancelled the download itself).

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands/scaricamenti.hpp"
#include "shell/app_impl.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;

// The folder the files go into: the Downloads folder of the desktop session, created when it is
// named but missing; otherwise the home folder.
fs::path download_folder() {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (special != nullptr && *special != '\0') {
        std::error_code ec;
        fs::create_directories(special, ec);
        if (fs::is_directory(special, ec)) return special;
    }
    return g_get_home_dir();
}

// Why the shell cancelled a download itself (held on the download), told to the page in place of
// the web view's own "cancelled" message.
constexpr const char* kReason = "qv-motivo";

struct Pending {
    std::shared_ptr<bool> alive;
    WebKitDownload* download;
};

// What a download's signals need of the App; freed with the signal connection.
struct Watch {
    App::Impl* impl;
    std::shared_ptr<bool> alive;
};

// The local path of a destination URI ("" when there is none).
std::string local_path(const char* uri) {
    if (uri == nullptr) return {};
    gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

// Tells the page where the file went (or why it did not), so that it can say so.
void tell_page(const Watch& watch, const std::string& path, const std::string& error) {
    if (!*watch.alive) return;
    commands::Json payload{
        {"percorso", path},
        {"errore", error.empty() ? commands::Json(nullptr) : commands::Json(error)}};
    watch.impl->self->emit(download_event, payload);
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    const char* dest = webkit_download_get_destination(download);
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kReason));
    const std::string reason = own ? own : error ? error->message : "errore sconosciuto";
    fmt::print(stderr, "[qv-bravon] download non riuscito ({}): {}\n",
               dest ? dest : "nessuna destinazione", reason);
#ifdef QV_WINDOW_TEST
    window_test::on_download_ended(dest ? dest : "", reason);
#endif
    g_object_set_data(G_OBJECT(download), "qv-failed", GINT_TO_POINTER(1));
    tell_page(*static_cast<Watch*>(data), local_path(dest), reason);
}

// Cancels a download the shell cannot save, keeping the reason for the page.
void cancel(WebKitDownload* download, const std::string& reason) {
    fmt::print(stderr, "[qv-bravon] download annullato: {}\n", reason);
    g_object_set_data_full(G_OBJECT(download), kReason, g_strdup(reason.c_str()), g_free);
    webkit_download_cancel(download);
}

void on_finished(WebKitDownload* download, gpointer data) {
    if (g_object_get_data(G_OBJECT(download), "qv-failed") != nullptr) return;
    const char* dest = webkit_download_get_destination(download);
    fmt::print(stderr, "[qv-bravon] file salvato: {}\n", dest ? dest : "");
#ifdef QV_WINDOW_TEST
    window_test::on_download_ended(dest ? dest : "", "");
#endif
    tell_page(*static_cast<Watch*>(data), local_path(dest), "");
}

// Answered later: the folder is looked at on the blocking pool, never on the GTK thread.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    webkit_download_set_allow_overwrite(download, FALSE);
    auto* pending = new Pending{impl->alive, WEBKIT_DOWNLOAD(g_object_ref(download))};
    std::string name = suggested ? suggested : "";
    bool queued = impl->workers.blocking.submit([pending, name] {
        std::expected<fs::path, std::string> path = std::unexpected(std::string());
        try {
            path = commands::scaricamenti::percorso_libero(download_folder(), name);
        } catch (const std::exception& e) {
            path = std::unexpected(std::string(e.what()));
        }
        std::string uri;
        if (path) {
            gchar* text = g_filename_to_uri(path->c_str(), nullptr, nullptr);
            if (text) uri = text;
            g_free(text);
            if (uri.empty()) path = std::unexpected("nome di file non valido: " + path->string());
        }
        post_main([pending, path = std::move(path), uri = std::move(uri)] {
            if (*pending->alive) {
                if (!path)
                    cancel(pending->download, path.error());
                else
                    webkit_download_set_destination(pending->download, uri.c_str());
            }
            g_object_unref(pending->download);
            delete pending;
        });
    });
    if (!queued) {
        cancel(download, "il programma si sta chiudendo");
        g_object_unref(download);
        delete pending;
    }
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    auto free_watch = [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); };
    g_signal_connect_data(download, "failed", G_CALLBACK(on_failed), new Watch{impl, impl->alive},
                          free_watch, G_CONNECT_DEFAULT);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_finished),
                          new Watch{impl, impl->alive}, free_watch, G_CONNECT_DEFAULT);
}

}  // namespace

void handle_downloads(App::Impl& impl) {
    g_signal_connect(impl.context, "download-started", G_CALLBACK(on_download_started), &impl);
}

}  // namespace shell
