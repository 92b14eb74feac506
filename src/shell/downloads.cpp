// Files the page saves through a download (a link with a download name, as the backup, the
// certificate and the report exports do): no dialog; the file goes into the user's Downloads
// folder (the home folder when there is none) under the name the page gave ("/" and control
// characters made "_", cut to what the file system takes), and never replaces a file already
// there (commands/scaricamenti.hpp). When a
// download ends, the page gets the event download_event with the file's path, or the failure and
// why: a code the page words in its own language (commands::scaricamenti::Rifiuto), and the text.

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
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
// the web view's own "cancelled" message: the code and the text.
constexpr const char* kCode = "qv-codice";
constexpr const char* kReason = "qv-motivo";
// The name the page gave the file, told back so that the page knows which of its saves ended.
constexpr const char* kName = "qv-nome";

using commands::scaricamenti::Rifiuto;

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

// The bytes the folder still takes from this user (none when it cannot be looked at).
std::uint64_t free_bytes(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The bytes the download will bring in all (0 when the response does not say).
std::uint64_t expected_bytes(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    return response ? webkit_uri_response_get_content_length(response) : 0;
}

// Why a download the web view gave up on failed, as far as the folder tells: the web view itself
// only says that it cancelled the load. Looked at off the GTK thread.
std::string failure_code(const fs::path& folder, std::uint64_t still_to_write) {
    if (folder.empty()) return "errore";
    if (free_bytes(folder) <= still_to_write + 64 * 1024) return "spazio";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return "cartella";
    return "errore";
}

std::string data_text(WebKitDownload* download, const char* key) {
    const auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(download), key));
    return text ? text : "";
}

// Tells the page where the file went (or why it did not), so that it can say so.
void tell_page(const Watch& watch, const std::string& path, const std::string& name,
               const Rifiuto& failure) {
    if (!*watch.alive) return;
    auto or_null = [](const std::string& s) {
        return s.empty() ? commands::Json(nullptr) : commands::Json(s);
    };
    commands::Json payload{{"percorso", path},
                           {"nome", name},
                           {"codice", or_null(failure.codice)},
                           {"errore", or_null(failure.testo)}};
    watch.impl->self->emit(download_event, payload);
}

void report_failure(const Watch& watch, const std::string& dest, const std::string& name,
                    const Rifiuto& failure) {
    fmt::print(stderr, "[qv-bravon] download non riuscito ({}, {}): {}\n",
               dest.empty() ? "nessuna destinazione" : dest, failure.codice, failure.testo);
#ifdef QV_WINDOW_TEST
    window_test::on_download_ended(dest, failure.testo);
#endif
    tell_page(watch, local_path(dest.c_str()), name, failure);
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    const auto* watch = static_cast<Watch*>(data);
    const char* dest_uri = webkit_download_get_destination(download);
    const std::string dest = dest_uri ? dest_uri : "";
    const std::string name = data_text(download, kName);
    g_object_set_data(G_OBJECT(download), "qv-failed", GINT_TO_POINTER(1));
    if (!data_text(download, kCode).empty()) {
        report_failure(*watch, dest, name,
                       Rifiuto{data_text(download, kCode), data_text(download, kReason)});
        return;
    }
    std::string text = error ? error->message : "errore sconosciuto";
    const std::uint64_t expected = expected_bytes(download);
    const std::uint64_t received = webkit_download_get_received_data_length(download);
    const fs::path folder = fs::path(local_path(dest_uri)).parent_path();
    Watch copy = *watch;
    bool queued = watch->impl->workers.blocking.submit(
        [copy, dest, name, text, folder, left = expected > received ? expected - received : 0] {
            Rifiuto failure{failure_code(folder, left), text};
            post_main([copy, dest, name, failure] {
                if (*copy.alive) report_failure(copy, dest, name, failure);
            });
        });
    if (!queued) report_failure(*watch, dest, name, Rifiuto{"errore", text});
}

// Cancels a download the shell cannot save, keeping the reason for the page.
void cancel(WebKitDownload* download, const Rifiuto& reason) {
    fmt::print(stderr, "[qv-bravon] download annullato: {}\n", reason.testo);
    g_object_set_data_full(G_OBJECT(download), kCode, g_strdup(reason.codice.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(download), kReason, g_strdup(reason.testo.c_str()), g_free);
    webkit_download_cancel(download);
}

void on_finished(WebKitDownload* download, gpointer data) {
    if (g_object_get_data(G_OBJECT(download), "qv-failed") != nullptr) return;
    const char* dest = webkit_download_get_destination(download);
    fmt::print(stderr, "[qv-bravon] file salvato: {}\n", dest ? dest : "");
#ifdef QV_WINDOW_TEST
    window_test::on_download_ended(dest ? dest : "", "");
#endif
    tell_page(*static_cast<Watch*>(data), local_path(dest), data_text(download, kName), Rifiuto{});
}

// Answered later: the folder is looked at on the blocking pool, never on the GTK thread.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    webkit_download_set_allow_overwrite(download, FALSE);
    auto* pending = new Pending{impl->alive, WEBKIT_DOWNLOAD(g_object_ref(download))};
    std::string name = suggested ? suggested : "";
    g_object_set_data_full(G_OBJECT(download), kName, g_strdup(name.c_str()), g_free);
    const std::uint64_t size = expected_bytes(download);
    bool queued = impl->workers.blocking.submit([pending, name, size] {
        std::expected<fs::path, Rifiuto> path = std::unexpected(Rifiuto{});
        try {
            const fs::path folder = download_folder();
            path = commands::scaricamenti::percorso_libero(folder, name);
            if (path && size > 0 && free_bytes(folder) < size)
                path = std::unexpected(
                    Rifiuto{"spazio", fmt::format("spazio insufficiente nella cartella {}: servono "
                                                  "{} byte",
                                                  folder.string(), size)});
        } catch (const std::exception& e) {
            path = std::unexpected(Rifiuto{"errore", e.what()});
        }
        std::string uri;
        if (path) {
            gchar* text = g_filename_to_uri(path->c_str(), nullptr, nullptr);
            if (text) uri = text;
            g_free(text);
            if (uri.empty())
                path =
                    std::unexpected(Rifiuto{"nome", "nome di file non valido: " + path->string()});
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
        cancel(download, Rifiuto{"errore", "il programma si sta chiudendo"});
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
