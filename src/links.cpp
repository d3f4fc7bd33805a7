#include "links.h"

#include "context/Commands.h"
#include "self_test/request.h"

namespace tavrin::shell::links {

namespace {

constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
constexpr std::string_view kDeepLinksNotAvailable = "deep links are not available yet in this build";

}  // namespace

bool invoke(webview::Invoke& call) {
  if (call.command != context::kLinksCommand) return false;
  if (!self_test::request()) return call.reply.error(kSelfTestNotRequested), true;
  // Replaying the link needs the deep-link plugin.
  call.reply.error(kDeepLinksNotAvailable);
  return true;
}

webview::Builder register_(webview::Builder builder) {
  builder.plugin({std::string(context::kLinksPlugin), nullptr, invoke});
  return builder;
}

}  // namespace tavrin::shell::links
