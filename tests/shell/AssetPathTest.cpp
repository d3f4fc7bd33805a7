/*
 * Checks how a request path becomes a key of the asset table and how a key's extension gives its
 * content type. assetKeyForPath answers either the key or a refusal, and the rows cover both
 * outcomes through one parameterized test.
 */
#include <gtest/gtest.h>

#include "webview/Assets.h"

namespace tavrin::webview {
namespace {

struct KeyCase {
  const char* path;
  const char* key;  // null: refused
};

class AssetKey : public testing::TestWithParam<KeyCase> {};

// The alternative that was not expected is read only in the failure message, which gtest evaluates
// only when the check fails; on success that std::get would throw.
TEST_P(AssetKey, MapsOrRefuses) {
  auto result = assetKeyForPath(GetParam().path);
  if (GetParam().key) {
    // Has to be an ASSERT: the next line's std::get throws if the result is a refusal.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<AssetRefusal>(result).reason;
    EXPECT_EQ(std::get<std::string>(result), GetParam().key);
  } else {
    EXPECT_TRUE(std::holds_alternative<AssetRefusal>(result)) << std::get<std::string>(result);
  }
}

// Decoding happens once and the checks apply to its result: "/%2e%2e/etc/passwd" becomes
// "/../etc/passwd" and is refused, while "/%252e%252e/x" becomes "/%2e%2e/x", an ordinary name
// that must not be decoded again. An empty path and "/" both give the index page, but "/assets/"
// stays as it is, and a path without its leading slash is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetKey,
    testing::Values(KeyCase{"", "/index.html"}, KeyCase{"/", "/index.html"}, KeyCase{"/index.html", "/index.html"},
                    KeyCase{"/assets/index-G0LFsDk2.js", "/assets/index-G0LFsDk2.js"},
                    KeyCase{"/fonts/OFL.txt", "/fonts/OFL.txt"}, KeyCase{"/a%20b.txt", "/a b.txt"},
                    KeyCase{"/.well-known", "/.well-known"}, KeyCase{"/assets/", "/assets/"},
                    // Dot segments, plain or encoded, and anything that could stand for a separator.
                    KeyCase{"/..", nullptr}, KeyCase{"/../etc/passwd", nullptr}, KeyCase{"/assets/../index.html", nullptr},
                    KeyCase{"/./index.html", nullptr}, KeyCase{"/assets/.", nullptr},
                    KeyCase{"/%2e%2e/etc/passwd", nullptr}, KeyCase{"/%2E%2E/etc/passwd", nullptr},
                    KeyCase{"/.%2e/x", nullptr}, KeyCase{"/%2e/index.html", nullptr},
                    KeyCase{"/assets/%2e%2e%2findex.html", nullptr}, KeyCase{"/assets%2f..%2findex.html", nullptr},
                    KeyCase{"/assets%5c..%5cindex.html", nullptr}, KeyCase{"/assets\\..\\index.html", nullptr},
                    KeyCase{"//etc/passwd", nullptr}, KeyCase{"/assets//index.js", nullptr},
                    KeyCase{"/index.html%00.js", nullptr}, KeyCase{"/a\nb", nullptr}, KeyCase{"/bad%zz", nullptr},
                    KeyCase{"/bad%2", nullptr}, KeyCase{"index.html", nullptr},
                    KeyCase{"/%252e%252e/x", "/%2e%2e/x"}));

// Only the last extension of the last segment counts: "export-BXOfGRM5.js.map" is JSON, not a
// script, and the dot in "/dir.js/file" belongs to a folder, so that file has no extension and
// gets the type for unknown bytes.
TEST(AssetKey, ContentTypesByExtension) {
  EXPECT_EQ(contentTypeFor("/index.html"), "text/html");
  EXPECT_EQ(contentTypeFor("/assets/index-G0LFsDk2.js"), "text/javascript");
  EXPECT_EQ(contentTypeFor("/assets/index-sIrQMFmq.css"), "text/css");
  EXPECT_EQ(contentTypeFor("/assets/export-BXOfGRM5.js.map"), "application/json");
  EXPECT_EQ(contentTypeFor("/esbuild.wasm"), "application/wasm");
  EXPECT_EQ(contentTypeFor("/fonts/Iosevka.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("/fonts/OFL.txt"), "text/plain");
  EXPECT_EQ(contentTypeFor("/LICENSE"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("/dir.js/file"), "application/octet-stream");
}

}  // namespace
}  // namespace tavrin::webview
