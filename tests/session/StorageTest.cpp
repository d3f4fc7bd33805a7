// The data folder and "state.json" restricted to their owner before the store opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage.h"
#include "webview/WholeFile.h"

namespace tavrin::session_test {
namespace {

// Runs restrict_to_owner against a real folder and reads the result back from the disk. The tested
// path lies two levels below a fresh mkdtemp root and does not exist until a test or the call
// itself makes it, so both a first start and a folder left with looser modes can be staged.
// Success is an empty optional; a failure comes back as a text, which the last test searches.
mode_t modeOf(const std::filesystem::path& path) {
  // Zeroed so that a path stat cannot read gives mode 0, which matches no mode expected below.
  struct stat info{};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class OwnerOnly : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-owner-XXXXXX";
    root_ = mkdtemp(pattern);
    folder_ = root_ / "data" / "app.tavrin.desktop";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string stateText() {
    std::string text;
    webview::readWholeFile((folder_ / "state.json").string(), text);
    return text;
  }
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

TEST_F(OwnerOnly, AFreshAccountGetsTheFolderAt0700AndAnEmptyObjectAt0600) {
  ASSERT_EQ(shell::storage::restrict_to_owner(folder_.string()), std::nullopt);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "state.json"), 0600u);
  EXPECT_EQ(stateText(), "{}");
}

TEST_F(OwnerOnly, AnEarlierRunsLooseModesAreTightenedAndTheContentsKept) {
  std::filesystem::create_directories(folder_);
  // Set with chmod because the umask would cut a mode given at creation.
  chmod(folder_.c_str(), 0755);
  std::ofstream(folder_ / "state.json") << R"({"theme":"dark"})";
  chmod((folder_ / "state.json").c_str(), 0644);
  ASSERT_EQ(shell::storage::restrict_to_owner(folder_.string()), std::nullopt);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "state.json"), 0600u);
  EXPECT_EQ(stateText(), R"({"theme":"dark"})");
}

TEST_F(OwnerOnly, EachFailureNamesWhatCouldNotBeDone) {
  // A file where a parent folder should be.
  std::ofstream(root_ / "data") << "not a folder";
  auto error = shell::storage::restrict_to_owner(folder_.string());
  ASSERT_NE(error, std::nullopt);
  EXPECT_NE(error->find("could not create"), std::string::npos) << *error;
  EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;

  EXPECT_EQ(shell::storage::restrict_to_owner(""), "the application has no data folder");
}

}  // namespace
}  // namespace tavrin::session_test
