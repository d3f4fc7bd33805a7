/*
 * Decides where each link goes: app URLs load in the view, https and mailto links go to the
 * desktop's default program, and the rest are dropped. `attach` connects two WebKit signals, whose
 * handlers build `Rules` from the app's managed state and pass the URI to `on_navigation` or
 * `on_new_window`; both rely on `guard_in_app`. `navigation_open_outside` applies the same
 * division to an explicit request, but returns its errors instead of printing them. During a
 * self-test, outside links are recorded and nothing is launched.
 */
#include "navigation.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "player/result.h"
#include "self_test/request.h"
#include "webview/AppUrl.h"

namespace tavrin::shell::navigation {

namespace {

constexpr std::string_view kAppHost = "localhost";
constexpr std::string_view kDevScheme = "http";
constexpr uint16_t kDevPort = 3000;
constexpr std::string_view kCouldNotOpen = "could not open {url} outside the app: ";
constexpr std::string_view kNotALink = " is not a link";
constexpr std::string_view kOnlyOutside = "only an outside https: or mailto: link opens in the browser, not ";
constexpr std::string_view kNoOpener = "no program is set to open links";

bool opensOutside(const Url& url) { return url.scheme() == "https" || url.scheme() == "mailto"; }

std::string couldNotOpen(const Url& url, std::string_view error) {
  std::string text(kCouldNotOpen);
  // The 5 is the length of "{url}"; the placeholder has to stay in the message, or `find` returns
  // npos and `replace` throws.
  text.replace(text.find("{url}"), 5, url.text());
  return text + std::string(error);
}

// Records during a self-test, opens otherwise; the opener's failure text when it failed.
std::optional<std::string> sendOutside(const Rules& rules, const Url& url) {
  if (rules.selfTest) {
    // The list may be absent; the link then still counts as handled, without being recorded.
    if (rules.opened) rules.opened->record(url);
    return std::nullopt;
  }
  if (!rules.opener) return couldNotOpen(url, kNoOpener);
  return open_in_browser(*rules.opener, url);
}

}  // namespace

void OpenedUrls::record(const Url& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url.text());
}

std::vector<std::string> OpenedUrls::list() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

UrlOpener desktopOpener() {
  return UrlOpener{[](const std::string& url) -> std::optional<std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
    // Copied before `g_clear_error` frees the message along with the error.
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }};
}

webview::Builder register_(webview::Builder builder) {
  // A value managed earlier (a test's opener) stays: the first managed value of a type wins.
  builder.manage(std::make_shared<UrlOpener>(desktopOpener()));
  builder.manage(std::make_shared<OpenedUrls>());
  return builder;
}

bool is_app_origin_in(const Url& url, bool development) {
  if (webview::isAppOrigin(url)) return true;
  // Scheme, host and port must all match, and only in development; another port on the same host
  // does not count.
  return development && url.scheme() == kDevScheme && url.host() == kAppHost && url.port() == kDevPort;
}

bool is_app_url(const Url& url) { return webview::isAppUrl(url); }

std::optional<std::string> open_in_browser(const UrlOpener& opener, const Url& url) {
  // An opener without a function counts as a failure, with the same text as having no opener at
  // all.
  auto error = opener.open ? opener.open(url.text()) : std::optional<std::string>(std::string(kNoOpener));
  if (error) return couldNotOpen(url, *error);
  return std::nullopt;
}

Rules rulesOf(webview::App& app) {
  auto opened = app.state<OpenedUrls>();
  auto opener = app.state<UrlOpener>();
  // `Rules` gets bare pointers and the local shares end here, so it is valid only while the app
  // still holds both values. The handlers build a new one for each event.
  return Rules{self_test::request().has_value(), opened.get(), opener.get()};
}

bool guard_in_app(const Rules& rules, const Url& url) {
  if (is_app_url(url)) return true;
  if (opensOutside(url)) {
    if (auto error = sendOutside(rules, url)) std::fprintf(stderr, "%s\n", error->c_str());
  }
  // False means only that the view must not load the URL; it was either handed outside or dropped.
  return false;
}

bool on_navigation(const Rules& rules, std::string_view uri) {
  auto url = Url::parse(uri);
  // Text that does not parse as a URL is refused.
  return url && guard_in_app(rules, *url);
}

bool on_new_window(const Rules& rules, std::string_view uri) {
  // The verdict is ignored on purpose: an app URL gets no new window either, and an outside link
  // has already been sent on by the call.
  if (auto url = Url::parse(uri)) guard_in_app(rules, *url);
  return false;
}

std::optional<std::string> navigation_open_outside(const Rules& rules, std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return player::joined(text, kNotALink);
  // An app URL is refused even if its scheme would pass, since it belongs in the view.
  if (is_app_url(*url) || !opensOutside(*url)) return std::string(kOnlyOutside) + url->text();
  return sendOutside(rules, *url);
}

namespace {

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // A response decision is not a navigation decision, so the cast below would not fit it; FALSE
  // leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* app = static_cast<webview::App*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  Rules rules = rulesOf(*app);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    on_new_window(rules, uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here, so no other handler runs.
    return TRUE;
  }
  // Subframe navigations come through here too.
  if (on_navigation(rules, uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A script's window.open comes here without a new-window decision first: the same rule, and no window ever
// opens.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* app = static_cast<webview::App*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  on_new_window(rulesOf(*app), uri ? uri : "");
  // A null result tells WebKit that no view was created for the request.
  return nullptr;
}

}  // namespace

void attach(webview::App& app, WebKitWebView* view) {
  // Scripts may ask for windows, so that the new-window rule decides each one.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  // Both handlers receive the bare address of `app`, so it must outlive the view's signals.
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &app);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &app);
}

}  // namespace tavrin::shell::navigation
