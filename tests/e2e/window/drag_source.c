/* A small window whose whole area is a drag source of one file (text/uri-list), as a file
 * manager offers it. Used by the window tests to drop a real file on the window through XDND.
 * Prints what the test waits on, one line each: "ready" once shown, "pressed" when the primary
 * button went down on it, "drag-begin" when a drag from it started, "accepted" when the window
 * under the pointer said it takes the drop, and "drag-end" when the drag has ended.
 *
 *   qv-drag-source <file> <x> <y>
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static char* uri;

static void on_data_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info,
                        guint time, gpointer user) {
    (void)w, (void)c, (void)info, (void)time, (void)user;
    char* uris[] = {uri, NULL};
    gtk_selection_data_set_uris(data, uris);
}

static void say(const char* what) {
    printf("%s\n", what);
    fflush(stdout);
}

static void on_action_changed(GdkDragContext* c, GdkDragAction action, gpointer user) {
    (void)c, (void)user;
    if (action != 0) say("accepted");
}

static void on_drag_begin(GtkWidget* w, GdkDragContext* c, gpointer user) {
    (void)w, (void)user;
    g_signal_connect(c, "action-changed", G_CALLBACK(on_action_changed), NULL);
    say("drag-begin");
}

static gboolean on_press(GtkWidget* w, GdkEvent* e, gpointer user) {
    (void)w, (void)e, (void)user;
    say("pressed");
    return FALSE;
}

static void on_drag_end(GtkWidget* w, GdkDragContext* c, gpointer user) {
    (void)w, (void)c, (void)user;
    say("drag-end");
}

static gboolean on_mapped(GtkWidget* w, GdkEvent* e, gpointer user) {
    (void)w, (void)e, (void)user;
    say("ready");
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "uso: qv-drag-source <file> <x> <y>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    uri = g_filename_to_uri(argv[1], NULL, NULL);
    if (!uri) {
        fprintf(stderr, "qv-drag-source: percorso non valido\n");
        return 2;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 120, 80);
    gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
    gtk_container_add(GTK_CONTAINER(win), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), NULL);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), NULL);
    g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
