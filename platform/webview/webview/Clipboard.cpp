#include "webview/Clipboard.h"

#include <gtk/gtk.h>

namespace tavrin::webview {

Plugin clipboardPlugin() {
  Plugin plugin;
  plugin.name = std::string(kClipboardPlugin);
  // Plugin commands are answered on the main thread, where GTK's clipboard lives.
  plugin.invoke = [](Invoke& call) {
    if (call.command != "write_text") return false;
    auto text = call.arg<std::string>("text");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    call.reply.ok();
    return true;
  };
  return plugin;
}

}  // namespace tavrin::webview
