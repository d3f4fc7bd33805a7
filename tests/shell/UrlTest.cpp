/*
 * Runs one parameterised test over a table of addresses, handing each input to Url::parse and
 * comparing the result with the row's expectations. A row that expects refusal ends after checking
 * that no value came back; an accepted row goes on to compare the serialised text, then scheme,
 * host, port and path. The rows share no state and need no order, so a further rule is covered by
 * adding a row.
 */
#include <gtest/gtest.h>

#include "url/Url.h"

namespace tavrin::shell_test {
namespace {

using url::Url;

// One row of the table, filled by position, so the order of the fields must match the initialisers
// below. Refused rows still fill the later fields, but the test returns before reading them.
struct Parsed {
  const char* input;
  const char* href;  // nullptr: refused
  const char* scheme;
  const char* host;  // nullptr: no host
  // An int, so that -1 can lie outside the range of real ports. A default port that the address
  // spells out also expects -1: the http row with localhost:80 comes back without its port.
  int port;          // -1: none
  // Excludes the query and fragment: the row ending in "a b?c d#e f" expects /a%20b here, although
  // its text keeps both.
  const char* path;
};

class UrlParse : public testing::TestWithParam<Parsed> {};

TEST_P(UrlParse, SerialisesAndSplitsAsTheUrlRulesSay) {
  const auto& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.href == nullptr) {
    // The message is evaluated only when the expectation fails, which is when url holds a value,
    // so the dereference does not meet an empty optional.
    EXPECT_FALSE(url.has_value()) << url->text();
    return;
  }
  // ASSERT leaves the test here on a missing value, since the checks below dereference url.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->text(), c.href);
  EXPECT_EQ(url->scheme(), c.scheme);
  // Split in two because building a std::string from a null pointer is undefined, so the nullptr
  // rows must not reach the comparison.
  if (c.host == nullptr) {
    EXPECT_FALSE(url->host().has_value());
  } else {
    EXPECT_EQ(url->host(), std::optional<std::string>(c.host));
  }
  EXPECT_EQ(url->port() ? int(*url->port()) : -1, c.port);
  EXPECT_EQ(url->path(), c.path);
}

// Without a name generator the cases are numbered from 0, so a row inserted in the middle
// renumbers those after it. Escaped dots count as dot segments: in /x/%2e%2E/y the middle segment
// acts as "..", which removes x and leaves /y.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        Parsed{"app://localhost/index.html", "app://localhost/index.html", "app", "localhost", -1, "/index.html"},
        // Scheme in any case; a non-special host keeps its case.
        Parsed{"APP://localhost/", "app://localhost/", "app", "localhost", -1, "/"},
        Parsed{"app://LocalHost/", "app://LocalHost/", "app", "LocalHost", -1, "/"},
        Parsed{"app://localhost:1430/x", "app://localhost:1430/x", "app", "localhost", 1430, "/x"},
        Parsed{"app://localhost", "app://localhost", "app", "localhost", -1, ""},
        // Special hosts are lower-cased, default ports dropped, empty paths become "/".
        Parsed{"HTTPS://Example.COM:443", "https://example.com/", "https", "example.com", -1, "/"},
        Parsed{"http://localhost:3000/", "http://localhost:3000/", "http", "localhost", 3000, "/"},
        Parsed{"http://localhost:80/a", "http://localhost/a", "http", "localhost", -1, "/a"},
        Parsed{"https:example.com", "https://example.com/", "https", "example.com", -1, "/"},
        Parsed{"https:\\\\example.com\\a\\b", "https://example.com/a/b", "https", "example.com", -1, "/a/b"},
        Parsed{"https://user:pw@example.com/", "https://user:pw@example.com/", "https", "example.com", -1, "/"},
        Parsed{"https://[::1]:8080/", "https://[::1]:8080/", "https", "[::1]", 8080, "/"},
        // Dot segments, escapes and stripped whitespace.
        Parsed{"https://a.b/x/./y/../z", "https://a.b/x/z", "https", "a.b", -1, "/x/z"},
        Parsed{"https://a.b/x/%2e%2E/y", "https://a.b/y", "https", "a.b", -1, "/y"},
        Parsed{"https://a.b/../..", "https://a.b/", "https", "a.b", -1, "/"},
        Parsed{"  https://a.b/a b?c d#e f \n", "https://a.b/a%20b?c%20d#e%20f", "https", "a.b", -1, "/a%20b"},
        Parsed{"ht\ttps://a.b/", "https://a.b/", "https", "a.b", -1, "/"},
        Parsed{"https://a.b/é", "https://a.b/%C3%A9", "https", "a.b", -1, "/%C3%A9"},
        Parsed{"https://ex%41mple.com/", "https://example.com/", "https", "example.com", -1, "/"},
        // Opaque paths.
        Parsed{"about:blank", "about:blank", "about", nullptr, -1, "blank"},
        Parsed{"About:srcdoc", "about:srcdoc", "about", nullptr, -1, "srcdoc"},
        Parsed{"mailto:someone@example.com?subject=hi", "mailto:someone@example.com?subject=hi", "mailto", nullptr,
               -1, "someone@example.com"},
        Parsed{"blob:app://localhost/1f2e", "blob:app://localhost/1f2e", "blob", nullptr, -1,
               "app://localhost/1f2e"},
        Parsed{"javascript:alert(1)", "javascript:alert(1)", "javascript", nullptr, -1, "alert(1)"},
        Parsed{"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", "data", nullptr, -1, "text/html,<b>x</b>"},
        Parsed{"file:///etc/passwd", "file:///etc/passwd", "file", "", -1, "/etc/passwd"},
        Parsed{"file://localhost/etc", "file:///etc", "file", "", -1, "/etc"},
        // Refused: no scheme, bad scheme, bad port, missing or forbidden host.
        Parsed{"index.html", nullptr, "", nullptr, -1, ""},
        Parsed{"/index.html", nullptr, "", nullptr, -1, ""},
        Parsed{"", nullptr, "", nullptr, -1, ""},
        Parsed{"1http://a/", nullptr, "", nullptr, -1, ""},
        Parsed{"ht tp://a/", nullptr, "", nullptr, -1, ""},
        Parsed{"https://a.b:99999/", nullptr, "", nullptr, -1, ""},
        Parsed{"https://a.b:8o/", nullptr, "", nullptr, -1, ""},
        Parsed{"https:///path", "https://path/", "https", "path", -1, "/"},
        Parsed{"https://", nullptr, "", nullptr, -1, ""},
        Parsed{"https://:443/", nullptr, "", nullptr, -1, ""},
        Parsed{"https://a<b/", nullptr, "", nullptr, -1, ""},
        Parsed{"https://a%2fb/", nullptr, "", nullptr, -1, ""},
        Parsed{"https://[::1/", nullptr, "", nullptr, -1, ""},
        Parsed{"app://a b/", nullptr, "", nullptr, -1, ""}));

}  // namespace
}  // namespace tavrin::shell_test
