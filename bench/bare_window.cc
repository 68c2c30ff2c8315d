// The floor of bench/bench_window.sh: a GTK window holding one web view with
// the program's page settings, its site data in a folder of its own, its
// page's process sandboxed, loading one static file.
// Usage: bare_window PAGE_FILE DATA_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/internal/shell/page_settings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: bare_window PAGE_FILE DATA_DIR\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("bare_window: the display cannot be opened\n");
    return 1;
  }
  std::string data_dir = argv[2];
  std::string cache_dir = data_dir + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  shell::ApplyPageSettings(webkit_web_view_get_settings(view));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
