/*
 * Checks where an address may go: into the web view, out to the desktop, or nowhere, and which
 * pages are granted capture. Each navigation test builds a Rig, whose opener notes the URL in
 * memory instead of starting anything, calls one rule function and compares the answer with two
 * lists: what was opened and what a self-test recorded. Permission requests need no rig, since
 * their answer follows from the current page and the requested kind alone.
 */
#include <gtest/gtest.h>

#include "navigation.h"
#include "permissions.h"

namespace tavrin::shell_test {
namespace {

namespace navigation = shell::navigation;
namespace permissions = shell::permissions;

// The rules with a recording opener, in a normal run or a self-test.
struct Rig {
  explicit Rig(bool selfTest, std::optional<std::string> openerError = std::nullopt) {
    // The URL is noted before the error is returned, so a failed attempt still shows up in opened.
    // The lambda holds this, which ties the opener to the Rig it was built in.
    opener.open = [this, openerError](const std::string& url) {
      opened.push_back(url);
      return openerError;
    };
    // The rules point at this Rig's own record and opener, so a copied or moved Rig would still
    // act on the old one. Build it in place and let it outlive each call.
    rules = navigation::Rules{selfTest, &record, &opener};
  }
  std::vector<std::string> opened;
  navigation::OpenedUrls record;
  navigation::UrlOpener opener;
  navigation::Rules rules;
};

// The expected outside address is in parsed form, so it can differ from url in case, escapes and a
// final slash.
struct Rule {
  const char* url;
  bool loads;          // the web view may load it
  const char* outside; // what the desktop is asked to open (normal run); nullptr: nothing
};

class NavigationRule : public testing::TestWithParam<Rule> {};

TEST_P(NavigationRule, LoadsOpensOutsideOrDrops) {
  const auto& c = GetParam();
  Rig normal(false);
  EXPECT_EQ(navigation::on_navigation(normal.rules, c.url), c.loads);
  // Comparing whole lists also catches a link that is opened twice.
  EXPECT_EQ(normal.opened, c.outside ? std::vector<std::string>{c.outside} : std::vector<std::string>{});
  EXPECT_TRUE(normal.record.list().empty());

  // A new window is never opened, but an outside link in it still goes to the desktop.
  Rig popup(false);
  EXPECT_FALSE(navigation::on_new_window(popup.rules, c.url));
  EXPECT_EQ(popup.opened, normal.opened);

  // A self-test records instead of opening.
  Rig selfTest(true);
  EXPECT_EQ(navigation::on_navigation(selfTest.rules, c.url), c.loads);
  EXPECT_TRUE(selfTest.opened.empty());
  // The normal run serves as the expectation here, so the recorded text must have the same parsed
  // form that the desktop would get.
  EXPECT_EQ(selfTest.record.list(), normal.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NavigationRule,
    testing::Values(
        Rule{"app://localhost/index.html", true, nullptr}, Rule{"app://localhost/", true, nullptr},
        Rule{"app://localhost", true, nullptr}, Rule{"APP://localhost/x?y#z", true, nullptr},
        Rule{"about:blank", true, nullptr}, Rule{"about:srcdoc", true, nullptr},
        Rule{"about:config", false, nullptr}, Rule{"about:", false, nullptr},
        Rule{"blob:app://localhost/6a1e-44", true, nullptr},
        Rule{"blob:https://example.com/6a1e-44", false, nullptr}, Rule{"blob:nonsense", false, nullptr},
        // Only the app origin itself: no port, host "localhost", the app scheme.
        Rule{"app://localhost:80/index.html", false, nullptr}, Rule{"app://example.com/", false, nullptr},
        Rule{"http://localhost:3000/", false, nullptr}, Rule{"http://localhost/", false, nullptr},
        Rule{"http://example.com/", false, nullptr},
        Rule{"https://example.com/a b", false, "https://example.com/a%20b"},
        Rule{"HTTPS://Example.com", false, "https://example.com/"},
        Rule{"mailto:someone@example.com", false, "mailto:someone@example.com"},
        Rule{"file:///etc/passwd", false, nullptr}, Rule{"javascript:alert(1)", false, nullptr},
        Rule{"data:text/html,hi", false, nullptr}, Rule{"ftp://example.com/", false, nullptr},
        Rule{"tavrin://self-test/ping", false, nullptr}, Rule{"not a url", false, nullptr},
        Rule{"", false, nullptr}));

// The opener's failure must not turn into permission to load the page. The message is compared
// exactly, down to its line end.
TEST(NavigationRule, ALinkTheDesktopCannotOpenIsStillRefusedAndReportedOnStandardError) {
  Rig rig(false, "no handler for https");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(navigation::on_navigation(rig.rules, "https://example.com/x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not open https://example.com/x outside the app: no handler for https\n");
}

struct OpenOutside {
  const char* text;
  bool selfTest;
  // What the rig's opener returns; error below is what the command then answers, with the link
  // added around it.
  std::optional<std::string> openerError;
  std::optional<std::string> error;  // nothing: success
  std::vector<std::string> opened;
  std::vector<std::string> recorded;
};

class OpenOutsideCommand : public testing::TestWithParam<OpenOutside> {};

TEST_P(OpenOutsideCommand, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  Rig rig(c.selfTest, c.openerError);
  EXPECT_EQ(navigation::navigation_open_outside(rig.rules, c.text), c.error);
  EXPECT_EQ(rig.opened, c.opened);
  EXPECT_EQ(rig.record.list(), c.recorded);
}

const std::string kOnly = "only an outside https: or mailto: link opens in the browser, not ";

// A self-test applies the same refusals: about:blank gets the error and is not recorded. Text that
// fails to parse is quoted as given, leading space included.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenOutsideCommand,
    testing::Values(
        OpenOutside{"https://example.com/a", false, {}, {}, {"https://example.com/a"}, {}},
        OpenOutside{"mailto:a@b.c", false, {}, {}, {"mailto:a@b.c"}, {}},
        OpenOutside{"https://example.com/a", true, {}, {}, {}, {"https://example.com/a"}},
        OpenOutside{"https://example.com", false, "refused", "could not open https://example.com/ outside the app: refused",
                    {"https://example.com/"}, {}},
        OpenOutside{" not a link", false, {}, " not a link is not a link", {}, {}},
        OpenOutside{"app://localhost/index.html", false, {}, kOnly + "app://localhost/index.html", {}, {}},
        OpenOutside{"about:blank", true, {}, kOnly + "about:blank", {}, {}},
        OpenOutside{"http://localhost:3000", false, {}, kOnly + "http://localhost:3000/", {}, {}},
        OpenOutside{"http://example.com/", false, {}, kOnly + "http://example.com/", {}, {}},
        OpenOutside{"file:///etc/passwd", true, {}, kOnly + "file:///etc/passwd", {}, {}}));

TEST(OpenOutsideCommand, ASelfTestRecordsEveryCallInOrderAndKeepsTheList) {
  Rig rig(true);
  for (const char* url : {"https://a.example/", "mailto:x@y.z", "https://a.example/"}) {
    EXPECT_EQ(navigation::navigation_open_outside(rig.rules, url), std::nullopt);
  }
  // The repeated link stays in the list, so nothing is merged, and the second list() call below
  // shows that reading does not empty it.
  EXPECT_EQ(rig.record.list(), (std::vector<std::string>{"https://a.example/", "mailto:x@y.z", "https://a.example/"}));
  EXPECT_EQ(rig.record.list().size(), 3u);
}

struct PermissionCase {
  // Holds nothing when there is no current address; such a request gets Default.
  std::optional<const char*> current;
  permissions::Kind kind;
  permissions::Decision decision;
};

class PermissionRequest : public testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionRequest, GrantsCaptureToTheWebUiOnly) {
  const auto& c = GetParam();
  std::optional<std::string_view> current;
  if (c.current) current = *c.current;
  EXPECT_EQ(permissions::on_permission_request(current, c.kind), c.decision);
}

using enum permissions::Kind;
using enum permissions::Decision;
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionRequest,
    testing::Values(PermissionCase{"app://localhost/index.html", Microphone, Grant},
                    PermissionCase{"app://localhost/index.html", Camera, Grant},
                    PermissionCase{"app://localhost/", DisplayCapture, Grant},
                    PermissionCase{"app://localhost/index.html", Geolocation, Default},
                    PermissionCase{"app://localhost/index.html", Notifications, Default},
                    PermissionCase{"app://localhost/index.html", PointerLock, Default},
                    PermissionCase{"app://localhost/index.html", Other, Default},
                    PermissionCase{"about:blank", Microphone, Default},
                    PermissionCase{"app://localhost:8080/", Camera, Default},
                    PermissionCase{"http://localhost:3000/", Microphone, Default},
                    PermissionCase{"https://example.com/", DisplayCapture, Default},
                    PermissionCase{std::nullopt, Microphone, Default}));

}  // namespace
}  // namespace tavrin::shell_test
