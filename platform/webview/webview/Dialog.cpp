/*
 * Shows GTK file choosers for a page's "open" and "save" calls and answers with the picked paths.
 * The plugin's handler moves the call to the main thread, where dialogHandle reads the options,
 * shows the dialog and returns without waiting for the user. The state needed later travels in a
 * DialogPending, which passes from dialogHandle to the response handler and then to a blocking
 * task. That task adds the picks to the file-system scope and only then sends the reply, so the
 * page never learns a path the scope has not yet taken in.
 */
#include "webview/Dialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace tavrin::webview {

namespace {

constexpr std::string_view kDialogNotAnObject = "the dialog's options must be an object";

// What outlives dialogHandle while the dialog is open. It has one owner at a time, and the reply
// in it is the page's only answer, so each path through the response handler has to use it.
struct DialogPending {
  App* app;
  Reply reply;
  bool save = false;
  bool directory = false;
  bool recursive = false;
  bool multiple = false;
};

// An option of the wrong type counts as missing: {"title": 5} gives an empty string, not an error.
// The flags below follow the same rule and read as false.
std::string dialogTextOption(const Json& options, const char* key) {
  auto found = options.find(key);
  return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool dialogFlagOption(const Json& options, const char* key) {
  auto found = options.find(key);
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

// Entries that are not objects and extensions that are not strings are skipped, so one bad item
// does not cost the page its dialog.
void dialogAddFilters(GtkFileChooser* chooser, const Json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialogTextOption(entry, "name").c_str());
    if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        // "png" becomes "*.png". A lone "*" has to stay "*", since "*.*" would leave out names
        // without a dot.
        std::string glob = "*." + extension.get<std::string>();
        if (extension.get<std::string>() == "*") glob = "*";
        gtk_file_filter_add_pattern(filter, glob.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Takes back the DialogPending that dialogHandle released to the signal, so it is freed here on
// every way out. A response other than accept, such as Cancel or closing the window, leaves
// `picked` empty and is answered with null.
void dialogOnResponse(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogPending> pending(static_cast<DialogPending*>(data));
  std::vector<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each name in it belong to the caller, hence the two kinds of free. The names
    // must be read before the dialog is destroyed below.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
      picked.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (picked.empty()) return void(pending->reply.ok());
  // The picks enter the scope off the main thread: scope listeners may write files.
  App* app = pending->app;
  // `pending` dies when this handler returns, before the task may have run, so its contents move
  // into a shared object that the task keeps alive.
  auto task = std::make_shared<DialogPending>(std::move(*pending));
  app->spawnBlocking([task, picked = std::move(picked)] {
    FsScope& scope = task->app->fsScope();
    for (const auto& path : picked) {
      std::optional<std::string> error = task->directory ? scope.allowDirectory(path, task->recursive) : scope.allowFile(path);
      // The first refusal is the whole answer: the page gets the error and no paths.
      if (error) return void(task->reply.error(*error));
    }
    // The answer's shape follows the option, not the count: with "multiple", a single pick is
    // still a list of one. front() is valid because an empty pick was answered earlier.
    if (task->multiple) {
      task->reply.ok(Json(picked));
    } else {
      task->reply.ok(Json(picked.front()));
    }
  });
}

bool dialogHandle(Invoke& call) {
  if (call.command != "open" && call.command != "save") return false;
  // A missing argument and an explicit null both count as no options.
  auto options = call.arg<std::optional<Json>>("options").value_or(Json::object());
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) throw InvokeError(std::string(kDialogNotAnObject));
  // The reply leaves `call` here. The unknown-command return and the options check must stay above
  // this line, because the caller answers those through the call's own reply.
  auto pending = std::make_unique<DialogPending>(DialogPending{call.app, std::move(call.reply)});
  pending->save = call.command == "save";
  // "directory" and "multiple" are ignored for a save, so its path enters the scope as one file
  // and is answered as a single string.
  pending->directory = !pending->save && dialogFlagOption(options, "directory");
  pending->recursive = dialogFlagOption(options, "recursive");
  pending->multiple = !pending->save && dialogFlagOption(options, "multiple");

  GtkFileChooserAction action = pending->save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : pending->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Stays null when the call has no webview or its window is not found; the dialog then opens
  // without a parent and is not modal.
  GtkWindow* parent = nullptr;
  if (call.webview != nullptr) {
    if (Window* window = call.app->window(call.webview->label)) parent = GTK_WINDOW(window->window);
  }
  std::string title = dialogTextOption(options, "title");
  // Without a title GTK shows the program's name, which says nothing of what is being chosen.
  if (title.empty()) {
    title = pending->save ? "Save as" : pending->directory ? (pending->multiple ? "Choose folders" : "Choose a folder")
                                                             : (pending->multiple ? "Choose files" : "Choose a file");
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, pending->save ? "_Save" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  std::string defaultPath = dialogTextOption(options, "defaultPath");
  // An existing folder is where the dialog starts. Otherwise a save splits the path:
  // "/home/me/a.txt" opens "/home/me" with "a.txt" filled in, while a relative "a.txt" has the
  // folder part "." and sets only the name. An open dialog preselects the file.
  if (!defaultPath.empty()) {
    if (g_file_test(defaultPath.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, defaultPath.c_str());
    } else if (pending->save) {
      gchar* folder = g_path_get_dirname(defaultPath.c_str());
      gchar* name = g_path_get_basename(defaultPath.c_str());
      if (g_path_is_absolute(defaultPath.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, defaultPath.c_str());
    }
  }
  dialogAddFilters(chooser, options);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  // Ownership passes to the response handler, so `pending` is empty from here on.
  g_signal_connect(dialog, "response", G_CALLBACK(dialogOnResponse), pending.release());
  gtk_widget_show(dialog);
  return true;
}

}  // namespace

Plugin dialogPlugin() {
  // Returns true before the command is even looked at, as the answer comes later from the main
  // thread; an unknown command is therefore answered with an error there instead of by returning
  // false.
  return Plugin{std::string(kDialogPlugin), nullptr, [](Invoke& call) {
                  if (call.app == nullptr) return false;
                  // GTK's dialogs live on the main thread; a call that arrives elsewhere hops there.
                  auto task = std::make_shared<Invoke>(std::move(call));
                  if (auto refused = task->app->post([task] {
                        try {
                          if (!dialogHandle(*task)) task->reply.error("Command plugin:dialog|" + task->command + " not found");
                        } catch (const std::exception& e) {
                          task->reply.error(e.what());
                        }
                      })) {
                    // A refused post means the closure will not run, so the page is answered here.
                    task->reply.error(*refused);
                  }
                  return true;
                }};
}

}  // namespace tavrin::webview
