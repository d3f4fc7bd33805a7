// The deep-link plugin "deep-link": the configured URL schemes ({"desktop": {"schemes": [...]}}),
// registered with the desktop through a handler entry in the user's applications folder and
// `xdg-mime default`; links handed over on a command line are reported as opened to the handlers and
// to the pages as the app event "deep-link-opened" (the list of URLs), every list in order: a page that falls
// behind gets them all at its next turn, and only a stalled page loses the oldest (told by
// "app://events-dropped").
//
// Command: get_current {} -> the links last opened (a list of URLs), or null when none was.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kDeepLinkPlugin = "deep-link";
inline constexpr std::string_view kDeepLinkOpenedEvent = "deep-link-opened";

// The links of one launch, in order: one value shared by the handlers, the page's event and get_current,
// since a launch may carry 64 links of 1 MiB each.
using SharedLinks = std::shared_ptr<const std::vector<std::string>>;

// Receives the links opened.
using OpenUrlHandler = std::function<void(const SharedLinks& links)>;

class DeepLink {
 public:
  DeepLink(App* app, std::vector<std::string> schemes);

  // Makes this program the desktop's handler of every scheme; the error text when the desktop refused.
  // Blocks while xdg-mime runs. Any thread.
  std::optional<std::string> registerSchemes(const std::string& identifier, const std::string& productName) const;

  // Any thread; handlers run on the thread that reports the links.
  void onOpenUrl(OpenUrlHandler handler);
  // Reports the arguments that are links of a configured scheme as opened; `commandLine` starts with
  // the program's name. False when it held none. Any thread.
  bool handleCommandLine(const std::vector<std::string>& commandLine);
  // Null when no link was opened.
  SharedLinks current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  App* app_;
  const std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  SharedLinks current_;                   // guarded by mutex_
  std::vector<OpenUrlHandler> handlers_;  // guarded by mutex_
};

// The handler entry's file name: the identifier and "-handler.desktop".
std::string deepLinkDesktopFile(const std::string& identifier);

// A program path as one argument of a desktop entry's Exec value, escaped for the entry's file: quoted
// only when it holds a character the entry reserves, since plain openers take the first word as it stands.
std::string desktopExecArgument(std::string_view path);

// This process's command line, its program name first.
std::vector<std::string> ownCommandLine();

Plugin deepLinkPlugin();

}  // namespace tavrin::webview
