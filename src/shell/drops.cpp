// Files dropped on the window from another program. The web view hands a page no file of a drop
// (a page could otherwise drop a file:// address it wrote itself and read any file), so the
// shell reads the drop's uri-list itself: when a drag from another program is dropped, its local
// files join the files that the page may read (as if picked in the open dialog) and the page
// gets the event drop_event with their paths, right after its own drop event. Drags that start in
// this program, the page's own included, are left to the web view alone.

#include <string>
#include <vector>

#include "shell/app_impl.hpp"

namespace shell {

namespace {

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                      guint, guint, gpointer user) {
    if (gtk_drag_get_source_widget(context) != nullptr) return;  // a drag of this program
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    auto* impl = static_cast<App::Impl*>(user);
    impl->drag_context = context;
    impl->drag_paths.clear();
    for (gchar** u = uris; *u != nullptr; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path != nullptr) impl->drag_paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* impl = static_cast<App::Impl*>(user);
    if (impl->drag_context != context || impl->drag_paths.empty() ||
        gtk_drag_get_source_widget(context) != nullptr || !impl->page_is_ours()) {
        return FALSE;
    }
    std::vector<std::string> paths = std::move(impl->drag_paths);
    impl->drag_paths.clear();
    impl->drag_context = nullptr;
    {
        std::lock_guard lock(impl->picked_mutex);
        for (const auto& p : paths) impl->picked.insert(p);
    }
    impl->self->emit(drop_event, commands::Json{{"percorsi", paths}});
    return FALSE;  // the web view goes on with its own drop: the page's drop event
}

}  // namespace

void handle_drops(App::Impl& impl) {
    g_signal_connect(impl.view, "drag-data-received", G_CALLBACK(on_data_received), &impl);
    g_signal_connect(impl.view, "drag-drop", G_CALLBACK(on_drop), &impl);
}

}  // namespace shell
