// Navigation rules: the main web view shows only the web UI; outside https: and mailto: links go to the
// desktop's default handler (or, in a self-test, to a record); everything else is dropped.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/Url.h"
#include "webview/App.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tavrin::shell::navigation {

using url::Url;

// Outside links recorded instead of opened during a self-test, in recording order.
class OpenedUrls {
 public:
  // Any thread.
  void record(const Url& url);
  // Any thread.
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Hands a URL's text to the desktop's default handler; an error text when it cannot. Managed state, so
// that tests put their own in place before the feature registers the desktop's.
struct UrlOpener {
  std::function<std::optional<std::string>(const std::string& url)> open;
};

UrlOpener desktopOpener();

webview::Builder register_(webview::Builder builder);

bool is_app_origin_in(const Url& url, bool development);
bool is_app_url(const Url& url);

// "could not open {url} outside the app: {error}" on failure.
std::optional<std::string> open_in_browser(const UrlOpener& opener, const Url& url);

// What the rules act on besides the URL: the self-test flag, the record and the opener.
struct Rules {
  bool selfTest = false;
  OpenedUrls* opened = nullptr;
  const UrlOpener* opener = nullptr;
};
Rules rulesOf(webview::App& app);

// True when the web view may load the URL.
bool guard_in_app(const Rules& rules, const Url& url);
// Unparsable URLs are refused like any other outside address.
bool on_navigation(const Rules& rules, std::string_view uri);
// Always refuses the window; an outside link still opens (or is recorded).
bool on_new_window(const Rules& rules, std::string_view uri);

// The command: nothing or an error text.
std::optional<std::string> navigation_open_outside(const Rules& rules, std::string_view text);

// Installs the navigation and new-window rules on a web view. Main thread only.
void attach(webview::App& app, WebKitWebView* view);

}  // namespace tavrin::shell::navigation
