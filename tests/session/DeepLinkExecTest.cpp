// The program path in the deep-link handler's Exec value.
#include <gtest/gtest.h>

#include "webview/DeepLink.h"

namespace tavrin::session_test {
namespace {

// A percent sign is doubled with or without quotes, since %u and its like are field codes in Exec.
// It does not call for quotes by itself: /opt/100%/tavrin stays bare, and only the space in "50%
// off" brings them.
TEST(DeepLinkExec, APathIsQuotedOnlyWhenItHoldsAReservedCharacter) {
  struct Case {
    const char* path;
    const char* written;  // as it stands in the file
  };
  // Inside quotes two escapes add up: a quote, dollar, backtick or backslash gets a backslash,
  // then each backslash is doubled for the file's string value, so one backslash in the path is
  // written as four.
  const std::vector<Case> cases = {
      {"/usr/bin/tavrin", "/usr/bin/tavrin"},
      {"/opt/tavrin-1.2/bin/tavrin_app", "/opt/tavrin-1.2/bin/tavrin_app"},
      {"/opt/a=b/tavrin", "/opt/a=b/tavrin"},
      {"/opt/100%/tavrin", "/opt/100%%/tavrin"},
      {"/home/me/My Apps/tavrin", R"("/home/me/My Apps/tavrin")"},
      {"/home/me/50% off/tavrin", R"("/home/me/50%% off/tavrin")"},
      {"/home/me/it's/tavrin", R"("/home/me/it's/tavrin")"},
      {"/home/me/a\"b/tavrin", R"("/home/me/a\\"b/tavrin")"},
      {"/home/me/$HOME/tavrin", R"("/home/me/\\$HOME/tavrin")"},
      {"/home/me/`x`/tavrin", R"("/home/me/\\`x\\`/tavrin")"},
      {"/home/me/a\\b/tavrin", R"("/home/me/a\\\\b/tavrin")"},
      {"/home/me/tab\there/tavrin", R"("/home/me/tab\there/tavrin")"},
      {"/home/me/(1)/tavrin", R"("/home/me/(1)/tavrin")"},
      {"/home/me/~/tavrin", R"("/home/me/~/tavrin")"},
      {"/home/me/a;b&c|d/tavrin", R"("/home/me/a;b&c|d/tavrin")"},
      {"/home/me/what?/tavrin", R"("/home/me/what?/tavrin")"},
      {"/home/me/#1/tavrin", R"("/home/me/#1/tavrin")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(webview::desktopExecArgument(c.path), c.written);
  }
}

}  // namespace
}  // namespace tavrin::session_test
