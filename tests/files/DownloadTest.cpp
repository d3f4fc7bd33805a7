// Downloads against a real HTTPS server on loopback with a test CA.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/download.h"
#include "support/DownloadServer.h"
#include "support/TempDir.h"

namespace tavrin::files_test {
namespace {

using shell::files::files_download;

// One server serves the whole suite, while folders, options and scope are new for each test. Its
// list of requests is shared as well, so tests compare it with a count taken beforehand instead of
// with zero.
class FilesDownload : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DownloadServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    options_.caFile = server_->caFile();
    // Short, so that the stalled download fails after about two seconds.
    options_.readTimeoutSeconds = 2;
    picked_ = temp_.make("picked");
    data_ = temp_.make("data");
    ASSERT_EQ(scope_.allowDirectory(picked_, true), std::nullopt);
    ASSERT_EQ(scope_.allowDirectory(data_, true), std::nullopt);  // allowed, yet the application's own
  }

  std::optional<std::string> download(const std::string& url, const std::string& path) {
    // The data folder is passed as the application's own. It stays refused although the scope
    // allows it.
    return files_download(options_, scope_, {data_}, url, path);
  }

  // The names in the folder: no partial file may be left behind.
  std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  static DownloadServer* server_;
  TempDir temp_;
  webview::HttpsOptions options_;
  webview::FsScope scope_{webview::BaseFolders{}, webview::GlobOptions{false}};
  std::string picked_;
  std::string data_;
};

DownloadServer* FilesDownload::server_ = nullptr;

TEST_F(FilesDownload, ABodyReplacesTheTargetAndAnEmptyBodyMakesAnEmptyFile) {
  server_->serve("song.txt", "la la la");
  // The old text is longer than the new one: writing over it without cutting it off would leave a
  // tail behind.
  std::string target = temp_.write("picked/song.txt", "an older, longer version of the song");
  EXPECT_EQ(download(server_->url("/files/song.txt"), target), std::nullopt);
  EXPECT_EQ(TempDir::read(target), "la la la");

  std::string empty = picked_ + "/empty.bin";
  EXPECT_EQ(download(server_->url("/empty"), empty), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(empty.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. With a umask of 022 the expected mode is 0666 less 022, which is 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // Ten redirects are within the limit.
  EXPECT_EQ(download(server_->url("/hop/10"), picked_ + "/hops.txt"), std::nullopt);
  EXPECT_EQ(TempDir::read(picked_ + "/hops.txt"), "arrived");
  // The exact list also shows that no partial file stayed beside the finished ones.
  EXPECT_EQ(namesIn(picked_), (std::vector<std::string>{"empty.bin", "hops.txt", "song.txt"}));
}

TEST_F(FilesDownload, OtherSchemesAndTextsThatAreNoUrlAreRefusedBeforeAnythingElse) {
  // Compared again at the end, to show that none of these addresses reached the server.
  auto before = server_->requests().size();
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(server_->port()) + "/files/a.txt", "only https downloads are allowed, not http"},
      {"HTTP://example.com/a", "only https downloads are allowed, not http"},
      {"ftp://example.com/a.txt", "only https downloads are allowed, not ftp"},
      {"example.com", "relative URL without a base: example.com"},
      {"downloads/a.txt", "relative URL without a base: downloads/a.txt"},
  };
  // The scheme is matched and reported in lower case, so "HTTP" gets the same text as "http". A
  // text without a scheme fails as a relative URL.
  for (const auto& c : cases) {
    // Even a target that was never picked is not looked at.
    EXPECT_EQ(download(c.url, "/nowhere/at/all.txt"), std::optional<std::string>(c.error)) << c.url;
  }
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_FALSE(std::filesystem::exists("/nowhere"));
}

TEST_F(FilesDownload, TargetsThatWereNotPickedAreRefusedBeforeAnyRequest) {
  server_->serve("a.txt", "a");
  std::string outside = temp_.make("outside") + "/a.txt";
  std::string link = picked_ + "/link.txt";
  // The link sits in the picked folder but dangles: following it would create real.txt, which the
  // last check rules out.
  ASSERT_EQ(::symlink((picked_ + "/real.txt").c_str(), link.c_str()), 0);
  // The folder is made only to get its path, then removed, so that a target in it has no parent.
  std::string gone = temp_.make("picked/gone");
  std::filesystem::remove(gone);
  auto before = server_->requests().size();
  // In turn: outside the scope, in the application's own folder, a link, a missing parent, a
  // relative path, and a folder instead of a file.
  for (const std::string& target : {outside, data_ + "/a.txt", link, gone + "/a.txt", std::string("a.txt"),
                                    picked_ + "/"}) {
    EXPECT_EQ(download(server_->url("/files/a.txt"), target), std::optional<std::string>(target + " was not picked in a save dialog"));
  }
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(picked_ + "/real.txt"));
}

TEST_F(FilesDownload, RefusedAnswersAndRedirectsCreateNothingAndKeepTheTarget) {
  std::string kept = temp_.write("picked/kept.txt", "the user's own file");
  struct Case {
    std::string path;
    std::string expected;  // a part of the error
  } cases[] = {
      {"/missing", "404"},
      {"/not-modified", "304"},
      {"/moved-nowhere", "302"},
      {"/to-http", "http"},
      {"/hop/11", "redirect"},
  };
  // Each answer is tried on a new name, which must not appear, and on an existing file, which must
  // keep its text. The route /hop/11 is one redirect past the ten that still work.
  for (const auto& c : cases) {
    auto error = download(server_->url(c.path), picked_ + "/new.txt");
    ASSERT_TRUE(error) << c.path;
    EXPECT_NE(error->find(c.expected), std::string::npos) << c.path << ": " << *error;
    error = download(server_->url(c.path), kept);
    ASSERT_TRUE(error) << c.path;
  }
  EXPECT_EQ(TempDir::read(kept), "the user's own file");
  EXPECT_EQ(namesIn(picked_), std::vector<std::string>{"kept.txt"});
}

TEST_F(FilesDownload, AStallPastTheReadTimeoutFailsAndLeavesTheTargetAsItWas) {
  std::string kept = temp_.write("picked/kept.bin", "byte-identical before and after");
  auto error = download(server_->url("/stall"), kept);
  ASSERT_TRUE(error);
  // The text tells a timeout apart from other failures of the connection.
  EXPECT_NE(error->find("too slow"), std::string::npos) << *error;
  EXPECT_EQ(TempDir::read(kept), "byte-identical before and after");
  // The partial file of the broken transfer has to be gone too.
  EXPECT_EQ(namesIn(picked_), std::vector<std::string>{"kept.bin"});
}

TEST_F(FilesDownload, AnUntrustedCertificateIsRefused) {
  // Without the test CA the same server and file that work elsewhere have to fail on the
  // certificate alone.
  options_.caFile.clear();  // the system's store does not know the test CA
  server_->serve("a.txt", "a");
  auto error = download(server_->url("/files/a.txt"), picked_ + "/a.txt");
  ASSERT_TRUE(error);
  EXPECT_FALSE(std::filesystem::exists(picked_ + "/a.txt"));
}

}  // namespace
}  // namespace tavrin::files_test
