/*
 * Checks which requests count as calls of our own page, judged from the address the view shows,
 * the Origin and Referer headers and the body type. One table holds the cases and one loop passes
 * each to isOwnCall, so a new rule needs only a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "webview/AppUrl.h"

namespace tavrin::webview {
namespace {

// Frames and workers that our page makes call as the page does; opaque origins and other pages do not.
TEST(OwnCall, FramesAndWorkersOfOurPageAreOursAndNothingElseIs) {
  // An empty optional is a header that was not sent. That differs from the text "null", which
  // browsers send as the Origin of an opaque origin: a srcdoc frame without an Origin is ours, the
  // same frame with "null" is not.
  struct Case {
    const char* name;
    const char* shown;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    bool own;
    // Comes last with a default so that rows about origins can leave it out; a row that wants no
    // body type has to write nullopt itself.
    std::optional<std::string> type = "application/json";
  };
  const char* ours = "app://localhost/index.html";
  for (const Case& c : std::vector<Case>{
           {"the page itself, no headers", ours, std::nullopt, std::nullopt, true},
           {"the page itself", ours, std::nullopt, "app://localhost/index.html", true},
           {"our origin named", ours, "app://localhost", "app://localhost/index.html", true},
           {"a srcdoc frame", ours, std::nullopt, "about:srcdoc", true},
           {"an about:blank frame", ours, std::nullopt, "about:blank", true},
           {"a worker from a blob of ours", ours, std::nullopt, "blob:app://localhost/5f0c1e2a", true},
           {"a sandboxed frame", ours, "null", "about:srcdoc", false},
           {"a sandboxed frame without a referer", ours, "null", std::nullopt, false},
           {"another origin", ours, "http://127.0.0.1:9", "http://127.0.0.1:9/", false},
           {"a page of another origin as referer", ours, std::nullopt, "https://example.com/", false},
           {"a blob of another origin", ours, std::nullopt, "blob:https://example.com/5f0c1e2a", false},
           {"our scheme with a port", ours, std::nullopt, "app://localhost:8080/index.html", false},
           {"our origin with a port named", ours, "app://localhost:8080", std::nullopt, false},
           {"another about page", ours, std::nullopt, "about:config", false},
           {"a referer that is no URL", ours, std::nullopt, "index.html", false},
           {"the view shows another page", "http://127.0.0.1:9/", std::nullopt, std::nullopt, false},
           {"the view shows a srcdoc-like address", "about:blank", std::nullopt, std::nullopt, false},
           // A no-cors request (what a sandboxed frame can still send) carries only simple body types.
           {"bytes", ours, std::nullopt, "about:srcdoc", true, "application/octet-stream"},
           {"JSON with parameters", ours, std::nullopt, ours, true, "Application/JSON; charset=utf-8"},
           {"a simple text body", ours, std::nullopt, "about:srcdoc", false, "text/plain"},
           {"a form body", ours, std::nullopt, ours, false, "application/x-www-form-urlencoded"},
           {"no body type", ours, std::nullopt, ours, false, std::nullopt},
       }) {
    // A header that was not sent is passed as a null pointer; the others point into the row, which
    // outlives the call.
    EXPECT_EQ(isOwnCall(c.shown, c.origin ? &*c.origin : nullptr, c.referer ? &*c.referer : nullptr,
                        c.type ? &*c.type : nullptr),
              c.own)
        << c.name;
  }
}

}  // namespace
}  // namespace tavrin::webview
