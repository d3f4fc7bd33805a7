/*
 * Registers the program as the desktop's handler for configured link schemes and delivers the
 * links it is opened with. The plugin's setup reads the schemes, picks matching links out of the
 * process's own command line and then puts the DeepLink under the app's management, where
 * get_current finds it. A delivery replaces the current list, calls the handlers and emits an
 * event to the app. Registration is a separate call that writes a desktop entry and then runs
 * xdg-mime for each scheme. The mutex guards the handler list and the current links.
 */
#include "webview/DeepLink.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <iterator>

#include "url/Url.h"
#include "webview/Reply.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kNoApplicationsFolder = "could not create the applications folder ";
constexpr std::string_view kNoProgram = "could not find this program's path: ";
constexpr std::string_view kXdgMimeFailed = "xdg-mime could not make the handler the default: ";
constexpr std::string_view kXdgMimeMissing = "xdg-mime could not be run: ";

// Reads desktop.schemes from the plugin's configuration. A missing or wrongly typed level gives an
// empty list, with which registration does nothing and no link matches. Names are lowered, so
// "Foo" is registered and compared as "foo"; entries that are not strings are skipped.
std::vector<std::string> schemesOf(const Json& config) {
  std::vector<std::string> schemes;
  if (!config.is_object()) return schemes;
  auto desktop = config.find("desktop");
  if (desktop == config.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (!scheme.is_string()) continue;
    gchar* lower = g_ascii_strdown(scheme.get<std::string>().c_str(), -1);
    schemes.emplace_back(lower);
    g_free(lower);
  }
  return schemes;
}

// Runs xdg-mime and waits for it alone: what it says goes to a file, since a pipe would also wait for
// any helper it left running with the pipe open.
std::optional<std::string> runXdgMime(const std::vector<std::string>& argv) {
  // Returns nothing on success and the error text otherwise. The call blocks until the child
  // exits.
  gchar* said = nullptr;
  GError* error = nullptr;
  int fd = g_file_open_tmp("tavrin-xdg-mime-XXXXXX", &said, &error);
  if (fd < 0) {
    std::string text = std::string(kXdgMimeMissing) + error->message;
    g_error_free(error);
    return text;
  }
  std::string saidPath(said);
  g_free(said);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  // The launcher takes ownership of the descriptor and closes it, so it must not be closed here as
  // well.
  g_subprocess_launcher_take_stderr_fd(launcher, fd);
  std::vector<const gchar*> words;
  for (const auto& word : argv) words.push_back(word.c_str());
  // The spawn call expects a null-terminated array. The pointers borrow from argv, which outlives
  // the call.
  words.push_back(nullptr);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, words.data(), &error);
  g_object_unref(launcher);
  std::optional<std::string> result;
  if (process == nullptr) {
    result = std::string(kXdgMimeMissing) + error->message;
    g_error_free(error);
  } else {
    g_subprocess_wait(process, nullptr, nullptr);
    if (!g_subprocess_get_successful(process)) {
      std::string text;
      readWholeFile(saidPath, text);
      // The tool's own message is preferred; the status is reported only when nothing but
      // whitespace was written.
      gchar* trimmed = g_strstrip(g_strdup(text.c_str()));
      result = std::string(kXdgMimeFailed) +
               (*trimmed ? std::string(trimmed) : "exit status " + std::to_string(g_subprocess_get_status(process)));
      g_free(trimmed);
    }
    g_object_unref(process);
  }
  g_unlink(saidPath.c_str());
  return result;
}

}  // namespace

std::string deepLinkDesktopFile(const std::string& identifier) { return identifier + "-handler.desktop"; }

// Builds the program part of an Exec line in two layers: first the quoting of the Exec key, then
// the escapes of a desktop entry string. "/a$b" becomes "/a\$b" within double quotes and then
// "/a\\$b", so a single backslash in the path ends up as four. The order matters, because a reader
// undoes the layers in reverse.
std::string desktopExecArgument(std::string_view path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = path.empty() || path.find_first_of(kReserved) != std::string_view::npos;
  std::string argument = quoted ? "\"" : "";
  for (char c : path) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // A single percent sign would start a field code such as the %u that registration appends, so
    // a literal one is doubled.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  // Then the escapes of any string value of the entry.
  std::string escaped;
  for (char c : argument) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The kernel ends each argument with a NUL, so an empty argument is kept as an empty string and
// the last NUL adds no extra entry. If the file cannot be read the result is empty, which
// handleCommandLine treats as having no links.
std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

DeepLink::DeepLink(App* app, std::vector<std::string> schemes) : app_(app), schemes_(std::move(schemes)) {}

// Returns nothing on success, or when there are no schemes, and otherwise the first error. A
// failure midway leaves the desktop file and the schemes already set in place.
std::optional<std::string> DeepLink::registerSchemes(const std::string& identifier,
                                                     const std::string& productName) const {
  if (schemes_.empty()) return std::nullopt;
  // The link gives the absolute path of the running executable, whatever name or relative path it
  // was started by.
  gchar* program = g_file_read_link("/proc/self/exe", nullptr);
  if (program == nullptr) return std::string(kNoProgram) + "/proc/self/exe";
  std::string exec = desktopExecArgument(program);
  g_free(program);

  std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return std::string(kNoApplicationsFolder) + folder;
  std::string mimeTypes;
  // Every scheme goes into one semicolon-terminated list: "foo" and "bar" give
  // "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (const auto& scheme : schemes_) mimeTypes += "x-scheme-handler/" + scheme + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + productName + "\nExec=" + exec +
                      " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mimeTypes + "\n";
  std::string desktopFile = deepLinkDesktopFile(identifier);
  // The entry has to exist before the loop below, which names it to xdg-mime as the default.
  if (auto error = writeWholeFile(folder + "/" + desktopFile, entry)) return error;

  for (const auto& scheme : schemes_) {
    std::string mime = "x-scheme-handler/" + scheme;
    if (auto error = runXdgMime({"xdg-mime", "default", desktopFile, mime})) return error;
  }
  return std::nullopt;
}

// A handler receives only later deliveries; links that arrived earlier are available from
// current().
void DeepLink::onOpenUrl(OpenUrlHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// Returns whether the arguments held a link of a configured scheme. If none did, the current links
// stay as they were and nobody is notified.
bool DeepLink::handleCommandLine(const std::vector<std::string>& commandLine) {
  auto links = std::make_shared<std::vector<std::string>>();
  // Index 0 is the program itself. Arguments that do not parse as URLs, such as plain options, are
  // passed over.
  for (size_t i = 1; i < commandLine.size(); ++i) {
    auto parsed = url::Url::parse(commandLine[i]);
    if (!parsed) continue;
    for (const auto& scheme : schemes_) {
      if (parsed->scheme() == scheme) {
        // Taking the text moves out of parsed, so the loop must end here; this also keeps a scheme
        // configured twice from adding the link twice.
        links->push_back(std::move(*parsed).takeText());
        break;
      }
    }
  }
  if (links->empty()) return false;
  SharedLinks shared = std::move(links);
  std::vector<OpenUrlHandler> handlers;
  {
    // The links are stored before anyone is told, so a handler that asks for current() sees the
    // new ones. Handlers are copied and run after the lock is released, so they may call back into
    // this object.
    std::lock_guard lock(mutex_);
    current_ = shared;
    handlers = handlers_;
  }
  for (const auto& handler : handlers) handler(shared);
  // The event's closure holds the shared list, which keeps the links alive until the text is
  // written, even if a later delivery replaces current_.
  if (app_ != nullptr) {
    app_->emitPacedWritten(kDeepLinkOpenedEvent, [shared] { return toPageJson(Json(*shared)); });
  }
  return true;
}

// Null until a first link has been delivered; the caller shares the list rather than copying the
// strings.
SharedLinks DeepLink::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Plugin deepLinkPlugin() {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPlugin);
  // Setup delivers before managing the object, so no handler can be registered yet: links from the
  // start reach the page through the event or get_current.
  plugin.setup = [](App& app, const Json& config) {
    auto deepLink = std::make_shared<DeepLink>(&app, schemesOf(config));
    // A link this copy was started with is the first one opened.
    deepLink->handleCommandLine(ownCommandLine());
    app.manage(std::move(deepLink));
  };
  plugin.invoke = [](Invoke& call) {
    if (call.command != "get_current") return false;
    auto current = call.state<DeepLink>("deepLink")->current();
    // Answers null when no link has arrived. The comma expression sends the reply and then reports
    // the command as handled.
    if (!current) return call.reply.ok(nullptr), true;
    // Sums the raw link lengths as an estimate of the answer's size, without building the JSON
    // just to measure it.
    size_t bytes = 0;
    for (const auto& link : *current) bytes += link.size();
    // The links are written out where the reply writes large answers.
    call.reply.okWritten(bytes >= kLargeAnswer, [current] { return toPageJson(Json(*current)); });
    return true;
  };
  return plugin;
}

}  // namespace tavrin::webview
