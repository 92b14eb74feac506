/* A bare WebKitGTK window: one GtkWindow with one WebKitWebView that loads a small page of text
 * from a string, nothing else (no scheme, no scripts, no bridge). The floor that the program's
 * own start is measured against (start_bench.mjs): what GTK and the web view cost by themselves,
 * drawn as the program draws (without accelerated compositing).
 *
 *   qv-bare-webview
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><meta charset=utf-8><title>Finestra</title>"
    "<body style='margin:40px;font:16px sans-serif;background:#090d12;color:#e2e8f0'>"
    "<h1>Prima pagina</h1><p>Qualche riga di testo, per avere lettere dai bordi sfumati.</p>"
    "<p style='color:#6ee7b7'>Una seconda riga, di un altro colore.</p>"
    "<button>Un pulsante</button></body>";

int main(int argc, char** argv) {
    // As the program itself starts its web view (platform::default_webkit_compositing).
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
