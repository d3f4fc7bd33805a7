// The application as it is installed: `cmake --install` into a folder of the test's own, and the installed
// executable started where the source tree, the build tree and the fetched dependencies are hidden under
// empty folders (a mount namespace of its own), so that it can only use what was installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

namespace fs = std::filesystem;

class ShipInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-installed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    prefix_ = pattern;
    int status = -1;
    const std::string out =
        run("cmake --install '" + buildPath(TAVRIN_BUILD_TREE) + "' --prefix '" + prefix_.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(prefix_, ignored);
  }

  fs::path prefix_;
};

// Every ELF file installed (by its first bytes), as a path.
std::vector<fs::path> binariesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    if (std::string(magic, 4) == "\x7f" "ELF") found.push_back(entry.path());
  }
  return found;
}

TEST_F(ShipInstalled, EveryInstalledBinarySearchesOnlyBesideItself) {
  const std::vector<fs::path> binaries = binariesIn(prefix_);
  std::vector<std::string> names;
  for (const fs::path& binary : binaries) names.push_back(fs::relative(binary, prefix_).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bin/tavrin", "lib/tavrin/dawn.node", "lib/tavrin/libnode.so.108",
                                             "lib/tavrin/libtavrin-player.so"}));
  for (const fs::path& binary : binaries) {
    const std::string dynamic = run("readelf -d '" + binary.string() + "'");
    ASSERT_NE(dynamic.find("Dynamic section"), std::string::npos) << binary;
    std::smatch path;
    for (auto at = dynamic.cbegin(); std::regex_search(at, dynamic.cend(), path, std::regex(R"(\((RUNPATH|RPATH)\)[^\[]*\[([^\]]*)\])")); at = path.suffix().first) {
      std::stringstream entries(path[2].str());
      for (std::string entry; std::getline(entries, entry, ':');) {
        EXPECT_TRUE(entry.starts_with("$ORIGIN")) << binary << " searches " << entry;
      }
    }
  }
}

TEST_F(ShipInstalled, TheInstalledApplicationDrawsWithTheBuildAndItsSourcesOutOfReach) {
  if (run("unshare -rm true >/dev/null 2>&1 && echo yes") != "yes\n") GTEST_SKIP() << "no mount namespace here";
  // Hidden: the checkout (which holds the fetched dependencies unless they lie elsewhere), the build tree and
  // the dependencies' real place.
  std::vector<std::string> hidden = {fs::canonical(buildPath(TAVRIN_SOURCE_TREE)).string(),
                                     fs::canonical(buildPath(TAVRIN_BUILD_TREE)).string(),
                                     fs::canonical(buildPath(TAVRIN_FETCHED_DEPENDENCIES)).string()};
  // The deepest first: a folder inside another is out of reach once the outer one is covered.
  std::sort(hidden.begin(), hidden.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string mounts;
  for (const std::string& folder : hidden) mounts += "mount -t tmpfs tavrin-hidden '" + folder + "' && ";
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio,
                    .executable = (prefix_ / "bin/tavrin").string(),
                    .launcher = {"unshare", "-rm", "sh", "-c", mounts + "exec \"$0\" \"$@\""}});
  app.startPlayer();
  app.loadSample("WebGPU triangle", "triangle");
  std::string seen;
  const bool shown = eventually([&] {
    const Box picture = app.show("picture");
    const Rgb middle = desktop.pixel(picture.x + 160, picture.y + 90);
    const Rgb corner = desktop.pixel(picture.x + 5, picture.y + 5);
    seen = text(middle) + " and " + text(corner);
    return near(middle, {255, 200, 0}) && near(corner, {16, 16, 32});
  });
  EXPECT_TRUE(shown) << seen << "\n" << app.text("player-error") << "\n" << app.standardError();

  // What the running application loaded came from the installed folder.
  const std::string maps = run("cat /proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_NE(maps.find((prefix_ / "lib/tavrin/libnode.so.108").string()), std::string::npos);
  for (const std::string& folder : hidden) EXPECT_EQ(maps.find(folder + "/"), std::string::npos) << folder;
}

// The runs of printable bytes in a file, as `strings` lists them.
std::vector<std::string> printableRuns(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> runs;
  std::string run;
  for (const char byte : bytes) {
    if (byte >= 0x20 && byte < 0x7f) {
      run += byte;
      continue;
    }
    if (run.size() >= 4) runs.push_back(std::move(run));
    run.clear();
  }
  return runs;
}

// A location in what is shipped names a file from the source root: never a folder of the machine that built
// it (the checkout, the build tree, the fetched dependencies, the builder's home), nor any other checkout's
// absolute path to one of our files, which a compilation another clone cached would bring.
TEST_F(ShipInstalled, TheShippedBinariesNameNoFolderOfTheMachineThatBuiltThem) {
  std::vector<std::string> folders;
  for (const char* tree : {TAVRIN_SOURCE_TREE, TAVRIN_BUILD_TREE, TAVRIN_FETCHED_DEPENDENCIES}) {
    folders.push_back(fs::absolute(buildPath(tree)).lexically_normal().string());
    folders.push_back(fs::canonical(buildPath(tree)).string());
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).has_relative_path()) {
    folders.push_back(fs::path(home).lexically_normal().string());
  }
  for (std::string& folder : folders) {
    if (!folder.ends_with("/")) folder += "/";
  }
  const std::regex anyCheckout(R"((^|[^\w.~-])/\S*/(src|player-native|platform|context|assets|tools|tests|\.deps)/\S*\.(c|cc|cpp|h|hpp|js)\b)");
  for (const char* shipped : {"bin/tavrin", "lib/tavrin/libtavrin-player.so"}) {
    SCOPED_TRACE(shipped);
    std::map<std::string, std::pair<int, std::string>> found;  // what was named: how often, and one example
    for (const std::string& text : printableRuns(prefix_ / shipped)) {
      for (const std::string& folder : folders) {
        if (text.find(folder) == std::string::npos) continue;
        auto& [count, example] = found[folder];
        if (count++ == 0) example = text.substr(0, 200);
      }
      if (std::regex_search(text, anyCheckout)) {
        auto& [count, example] = found["an absolute path to one of our files"];
        if (count++ == 0) example = text.substr(0, 200);
      }
    }
    for (const auto& [what, seen] : found) {
      ADD_FAILURE() << shipped << " names " << what << " " << seen.first << " times, as in \"" << seen.second << "\"";
    }
  }
}

}  // namespace
}  // namespace tavrin::ship_test
