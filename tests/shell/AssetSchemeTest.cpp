/*
 * Fetches assets from inside a real page and checks the status, headers and text that the page
 * gets to see. fetchOf() builds the script, page() runs it in the window the fixture opened, and
 * the answer comes back as JSON. The first tests cover the app's own table, the last the asset
 * protocol, which reads files from disk.
 */
#include <filesystem>
#include <fstream>

#include "WebviewFixture.h"

namespace tavrin::shell_test {
namespace {

namespace fs = std::filesystem;

// Relies on url and method being declared before it, which fetchOf() does. A fetch that rejects
// comes back as an object with "failed" and no status, so the status checks fail instead of the
// script.
constexpr const char* kFetch = R"(
  try {
    const response = await fetch(url, { method });
    return { status: response.status, type: response.headers.get('content-type'),
             csp: response.headers.get('content-security-policy'), text: await response.text() };
  } catch (error) {
    return { failed: String(error) };
  }
)";

// Dumping the values as JSON quotes and escapes them into valid JavaScript literals.
std::string fetchOf(const std::string& url, const std::string& method = "GET") {
  return "const url = " + Json(url).dump() + "; const method = " + Json(method).dump() + ";" + kFetch;
}

class AssetScheme : public WebviewFixture {
 protected:
  // The order matters: the base fixture first, then the app, then a window of that app.
  void SetUp() override {
    WebviewFixture::SetUp();
    buildTestApp();
    main_ = &open("main", "test.html");
  }
  webview::Window* main_ = nullptr;
};

TEST_F(AssetScheme, ServesTableEntriesWithTypeAndPolicy) {
  auto html = page(*main_, fetchOf("/test.html"));
  EXPECT_EQ(html["status"], 200);
  EXPECT_EQ(html["type"], "text/html; charset=utf-8");
  EXPECT_EQ(html["csp"], "frame-ancestors 'none'; form-action 'self'");
  auto script = page(*main_, fetchOf("/ipc.js"));
  EXPECT_EQ(script["status"], 200);
  EXPECT_EQ(script["type"], "text/javascript; charset=utf-8");
  // headers.get answers null for a header that is absent, so this says that a script carries no
  // policy.
  EXPECT_EQ(script["csp"], nullptr);
  EXPECT_NE(script["text"].get<std::string>().find("export async function invoke"), std::string::npos);
  auto noise = page(*main_, fetchOf("/noise.bin"));
  EXPECT_EQ(noise["type"], "application/octet-stream");
}

TEST_F(AssetScheme, RefusesMissingAndEscapingPaths) {
  EXPECT_EQ(page(*main_, fetchOf("/missing.js"))["status"], 404);
  // Keys are matched by exact case.
  EXPECT_EQ(page(*main_, fetchOf("/INDEX.HTML"))["status"], 404);
  // Plain and mixed dot segments never reach the scheme: the web view resolves them within our origin.
  for (const char* escaping : {"/assets/%2e%2e%2fipc.js", "/assets%2f..%2fipc.js", "/a%5c..%5cipc.js", "/ipc.js%00"}) {
    // An encoded slash, backslash or NUL is not resolved by the URL parser, so these arrive as
    // written and the scheme itself has to refuse them, with 403 rather than the 404 of a missing
    // file.
    EXPECT_EQ(page(*main_, fetchOf(escaping))["status"], 403) << escaping;
  }
  // The file exists, so the status can come only from the method.
  EXPECT_EQ(page(*main_, fetchOf("/ipc.js", "POST"))["status"], 405);
}

TEST_F(AssetScheme, FileProtocolServesOnlyTheExportsFolder) {
  fs::path exports = fs::path(app_->folders().cache) / "player-exports";
  fs::create_directories(exports);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // page asks for it.
  std::ofstream(exports / "take.txt") << "exported";
  std::ofstream(fs::path(app_->folders().cache) / "secret.txt") << "secret";
  // The link's own path lies inside the folder and only its target is outside, so comparing the
  // path as text would let it through.
  fs::create_symlink(fs::path(app_->folders().cache) / "secret.txt", exports / "link.txt");

  auto served = page(*main_, fetchOf("asset://localhost" + (exports / "take.txt").string()));
  EXPECT_EQ(served["status"], 200) << served.dump();
  EXPECT_EQ(served["text"], "exported");
  for (const std::string& path : std::vector<std::string>{(exports / "link.txt").string(), app_->folders().cache + "/secret.txt",
                                  exports.string() + "/..%2fsecret.txt"}) {
    auto refused = page(*main_, fetchOf("asset://localhost" + path));
    EXPECT_EQ(refused["status"], 403) << path << " " << refused.dump();
  }
  // Whether a file outside exists must not show: the same status and text either way.
  auto existing = page(*main_, fetchOf("asset://localhost/etc/passwd"));
  auto missing = page(*main_, fetchOf("asset://localhost/etc/no-such-file"));
  EXPECT_EQ(existing["status"], 403) << existing.dump();
  EXPECT_EQ(existing["status"], missing["status"]);
  EXPECT_EQ(existing["text"], missing["text"]);
  // Inside the folder a missing file may be told apart: 404, not 403.
  auto missingInside = page(*main_, fetchOf("asset://localhost" + (exports / "gone.txt").string()));
  EXPECT_EQ(missingInside["status"], 404) << missingInside.dump();
}

}  // namespace
}  // namespace tavrin::shell_test
