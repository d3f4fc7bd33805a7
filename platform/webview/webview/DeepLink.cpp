#include "webview/DeepLink.h"

#include <glib.h>

#include <fstream>
#include <iterator>

#include "url/Url.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kNoApplicationsFolder = "could not create the applications folder ";
constexpr std::string_view kNoProgram = "could not find this program's path: ";
constexpr std::string_view kXdgMimeFailed = "xdg-mime could not make the handler the default: ";
constexpr std::string_view kXdgMimeMissing = "xdg-mime could not be run: ";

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

// Quoted as a desktop entry's Exec key wants an argument holding reserved characters.
std::string execArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The desktop entry escapes the backslashes of the quoting once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string deepLinkDesktopFile(const std::string& identifier) { return identifier + "-handler.desktop"; }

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

std::optional<std::string> DeepLink::registerSchemes(const std::string& identifier,
                                                     const std::string& productName) const {
  if (schemes_.empty()) return std::nullopt;
  gchar* program = g_file_read_link("/proc/self/exe", nullptr);
  if (program == nullptr) return std::string(kNoProgram) + "/proc/self/exe";
  std::string exec = execArgument(program);
  g_free(program);

  std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return std::string(kNoApplicationsFolder) + folder;
  std::string mimeTypes;
  for (const auto& scheme : schemes_) mimeTypes += "x-scheme-handler/" + scheme + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + productName + "\nExec=" + exec +
                      " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mimeTypes + "\n";
  std::string desktopFile = deepLinkDesktopFile(identifier);
  if (auto error = writeWholeFile(folder + "/" + desktopFile, entry)) return error;

  for (const auto& scheme : schemes_) {
    std::string mime = "x-scheme-handler/" + scheme;
    const gchar* argv[] = {"xdg-mime", "default", desktopFile.c_str(), mime.c_str(), nullptr};
    gchar* errorText = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, &errorText, &status, &error)) {
      std::string text = std::string(kXdgMimeMissing) + error->message;
      g_error_free(error);
      return text;
    }
    std::string said = errorText ? g_strstrip(errorText) : "";
    g_free(errorText);
    if (!g_spawn_check_wait_status(status, nullptr)) {
      return std::string(kXdgMimeFailed) + (said.empty() ? "exit status " + std::to_string(status) : said);
    }
  }
  return std::nullopt;
}

void DeepLink::onOpenUrl(OpenUrlHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

bool DeepLink::handleCommandLine(const std::vector<std::string>& commandLine) {
  std::vector<std::string> links;
  for (size_t i = 1; i < commandLine.size(); ++i) {
    auto parsed = url::Url::parse(commandLine[i]);
    if (!parsed) continue;
    for (const auto& scheme : schemes_) {
      if (parsed->scheme() == scheme) {
        links.push_back(parsed->text());
        break;
      }
    }
  }
  if (links.empty()) return false;
  std::vector<OpenUrlHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
    handlers = handlers_;
  }
  Json report = links;
  for (const auto& handler : handlers) handler(report);
  if (app_ != nullptr) app_->emit(kDeepLinkOpenedEvent, report);
  return true;
}

std::optional<std::vector<std::string>> DeepLink::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Plugin deepLinkPlugin() {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPlugin);
  plugin.setup = [](App& app, const Json& config) {
    auto deepLink = std::make_shared<DeepLink>(&app, schemesOf(config));
    // A link this copy was started with is the first one opened.
    deepLink->handleCommandLine(ownCommandLine());
    app.manage(std::move(deepLink));
  };
  plugin.invoke = [](Invoke& call) {
    if (call.command != "get_current") return false;
    auto current = call.state<DeepLink>("deepLink")->current();
    call.reply.ok(current ? Json(*current) : Json(nullptr));
    return true;
  };
  return plugin;
}

}  // namespace tavrin::webview
