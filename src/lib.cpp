#include "lib.h"

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

#include "context/Context.h"

namespace tavrin::shell {

namespace {

constexpr const char* kStartPage =
    "<!doctype html><html><head><meta charset=utf-8><title>tavrin</title></head>"
    "<body style='font-family:sans-serif;background:#15171c;color:#e8e8e8'>"
    "<h1>tavrin</h1></body></html>";

}  // namespace

int run(int argc, char** argv) {
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(context::kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kStartPage, "about:blank");

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace tavrin::shell
