/*
 * Connects deep links to the application. register_ adds the plugins, and the setup hook of the
 * own plugin then registers the schemes and subscribes to opened links. The deep-link state is
 * looked up at each use: without it the setup functions return quietly, while the command answers
 * with an error.
 */
#include "links.h"

#include <cstdio>
#include <vector>

#include "context/Commands.h"
#include "self_test/request.h"
#include "single_instance.h"
#include "webview/Clipboard.h"
#include "webview/DeepLink.h"

namespace tavrin::shell::links {

namespace {

constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
constexpr std::string_view kNoDeepLinks = "the deep-link plugin is not registered";
constexpr std::string_view kNotRegistered = "could not register the tavrin scheme: ";
constexpr std::string_view kLaunchProgram = "tavrin-desktop";

}  // namespace

void register_scheme_as(webview::App& app, bool selfTest) {
  if (selfTest) return;
  auto deepLink = app.state<webview::DeepLink>();
  if (!deepLink) return;
  // The task captures copies of these strings, so it does not reach back into the application's
  // configuration from another thread.
  std::string identifier = app.config().identifier, product = app.config().productName;
  app.spawnBlocking([deepLink, identifier, product] {
    if (auto error = deepLink->registerSchemes(identifier, product)) {
      std::fprintf(stderr, "%s%s\n", kNotRegistered.data(), error->c_str());
    }
  });
}

void register_scheme(webview::App& app) { register_scheme_as(app, self_test::request().has_value()); }

// The callback keeps a reference to app, so app must outlive the subscription.
void focus_on_open(webview::App& app) {
  auto deepLink = app.state<webview::DeepLink>();
  if (!deepLink) return;
  // The links themselves are the page's business.
  deepLink->onOpenUrl([&app](const webview::SharedLinks&) { single_instance::focus(app); });
}

bool invoke(webview::Invoke& call) {
  if (call.command != context::kLinksCommand) return false;
  // True means the command was recognized, even when it is refused: the comma expression sends the
  // error first and then yields true.
  if (!self_test::request()) return call.reply.error(kSelfTestNotRequested), true;
  auto deepLink = call.app ? call.app->state<webview::DeepLink>() : nullptr;
  if (!deepLink) return call.reply.error(kNoDeepLinks), true;
  // Handed over exactly as a later launch's command line is.
  deepLink->handleCommandLine({std::string(kLaunchProgram), std::string(kSelfTestLink)});
  call.reply.ok();
  return true;
}

webview::Builder register_(webview::Builder builder) {
  builder.plugin(webview::deepLinkPlugin());
  builder.plugin(webview::clipboardPlugin());
  webview::Plugin own{std::string(context::kLinksPlugin), nullptr, invoke};
  own.setup = [](webview::App& app, const webview::Json&) {
    register_scheme(app);
    focus_on_open(app);
  };
  builder.plugin(std::move(own));
  return builder;
}

}  // namespace tavrin::shell::links
