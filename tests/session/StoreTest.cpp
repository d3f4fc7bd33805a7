// The store plugin's stores: automatic saves, whole files with their mode, opening and reloading.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "webview/Store.h"
#include "webview/WholeFile.h"

namespace tavrin::session_test {
namespace {

using namespace std::chrono_literals;
using webview::Json;
using webview::Store;

// Drives webview::Store on a real file in a temporary folder: changes go in through set and
// remove, reach the disk after a delay, on save() or when the store closes, and are compared with
// the file read back separately. Tests of the automatic save sleep for three delays, which leaves
// room for a late or unwanted write to show. The last tests check which paths may name a store and
// that Stores hands out one store per path. This delay is the base of those waits.
constexpr auto kAutoSave = 100ms;

class StoreFiles : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-store-XXXXXX";
    folder_ = mkdtemp(pattern);
    file_ = (folder_ / "state.json").string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Unwraps the result of Store::open: an error text becomes a test failure and a null pointer.
  std::shared_ptr<Store> open() {
    auto opened = Store::open(file_, kAutoSave);
    if (auto* error = std::get_if<std::string>(&opened)) {
      ADD_FAILURE() << *error;
      return nullptr;
    }
    return std::get<std::shared_ptr<Store>>(opened);
  }

  void write(const std::string& text, mode_t mode = 0600) {
    // The stream is a temporary, closed and flushed at the end of this statement, so the text is
    // in the file before chmod. Text already there is replaced.
    std::ofstream(file_) << text;
    chmod(file_.c_str(), mode);
  }

  Json onDisk() {
    std::string text;
    // readWholeFile answers with an error, so a true result means there is no text to parse.
    // Broken JSON does not throw below either; it gives a discarded value.
    if (webview::readWholeFile(file_, text)) return Json();
    return Json::parse(text, nullptr, false);
  }

  // What the store holds under the key; null when it holds nothing there.
  static Json held(const Store& store, std::string_view key) {
    auto value = store.get(key);
    return value ? *value : Json();
  }
  static std::vector<std::pair<std::string, Json>> listed(const Store& store) {
    std::vector<std::pair<std::string, Json>> out;
    // Copies each value out from behind its pointer, so that lists compare by content.
    for (const auto& [key, value] : store.entries()) out.emplace_back(key, *value);
    return out;
  }

  mode_t modeOnDisk() {
    struct stat info{};
    stat(file_.c_str(), &info);
    return info.st_mode & 0777;
  }

  // Leftover temporary files would pile up beside the store.
  size_t filesInFolder() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++count;
    return count;
  }

  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(StoreFiles, ABurstOfSetsIsOneWriteHoldingTheLastValue) {
  // A longer delay than the shell's, so that a slow (sanitized) build still sets all 50 within it.
  constexpr auto delay = kAutoSave * 5;
  // Opened directly, since open() would use the shorter kAutoSave.
  auto store = std::get<std::shared_ptr<Store>>(Store::open(file_, delay));
  for (int i = 0; i < 50; ++i) store->set("count", i);
  EXPECT_EQ(store->saves(), 0u) << "nothing is written before the delay";
  // The delay is 5 x 100 ms, so this waits 1500 ms: enough for the one save, and for a second one
  // that would raise the count.
  std::this_thread::sleep_for(delay * 3);
  EXPECT_EQ(store->saves(), 1u);
  EXPECT_EQ(onDisk(), Json({{"count", 49}}));
  EXPECT_EQ(modeOnDisk(), 0600u);
  EXPECT_EQ(filesInFolder(), 1u);
}

TEST_F(StoreFiles, ASteadyStreamOfSetsStillReachesTheDiskWhileItLasts) {
  auto store = open();
  std::atomic<bool> streaming = true;
  std::atomic<bool> everyReadWhole = true;
  // A reader beside the writer: every read finds a whole object with the owner-only mode.
  std::thread reader([&] {
    while (streaming) {
      std::string text;
      // A failed read is passed over, as the file may not exist before the first save.
      if (!webview::readWholeFile(file_, text)) {
        Json parsed = Json::parse(text, nullptr, false);
        // Text and mode come from two looks at the path and may belong to two successive files, so
        // each file must pass both checks.
        if (!parsed.is_object() || modeOnDisk() != 0600) everyReadWhole = false;
      }
    }
  });
  auto start = std::chrono::steady_clock::now();
  int last = 0;
  uint64_t savedWhileStreaming = 0;
  // Until three saves land, with a deadline far beyond three save delays: a slow machine only takes longer,
  // while a store whose every change puts the save off never gets there.
  while (savedWhileStreaming < 3 && std::chrono::steady_clock::now() - start < kAutoSave * 100) {
    store->set("tick", ++last);
    std::this_thread::sleep_for(10ms);
    savedWhileStreaming = store->saves();
  }
  streaming = false;
  // Joined before any check, because the reader uses locals of this test by reference.
  reader.join();
  // A change every 10 ms would put off a save for ever if each one moved its time.
  EXPECT_GE(savedWhileStreaming, 3u);
  EXPECT_TRUE(everyReadWhole);
  // The last ticks may still be waiting for their save.
  std::this_thread::sleep_for(kAutoSave * 3);
  EXPECT_EQ(onDisk(), Json({{"tick", last}}));
  EXPECT_EQ(filesInFolder(), 1u);
}

TEST_F(StoreFiles, ClosingSavesWhatTheDelayHasNotYetSaved) {
  auto store = open();
  store->set("unsaved", "yes");
  // Drops the test's reference; the file is read right after, so the write must be finished when
  // this returns.
  store.reset();
  EXPECT_EQ(onDisk(), Json({{"unsaved", "yes"}}));
}

TEST_F(StoreFiles, AWriteKeepsTheModeOfTheFileItReplaces) {
  // 0640 differs from the 0600 a new file gets, so a replacement that lost the old mode would
  // show.
  write("{}", 0640);
  auto store = open();
  ASSERT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(modeOnDisk(), 0640u);
}

TEST_F(StoreFiles, OpeningReadsAnObjectAndRefusesAnythingElseLeavingTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    bool opens;
  };
  const Case cases[] = {
      {"no file is an empty store", std::nullopt, true},
      {"an object", R"({"a":1,"b":[true]})", true},
      {"broken JSON", R"({"a":)", false},
      {"an array", "[1,2]", false},
      {"a bare string", "\"x\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    if (c.text) write(*c.text);
    auto opened = Store::open(file_, kAutoSave);
    EXPECT_EQ(std::holds_alternative<std::shared_ptr<Store>>(opened), c.opens);
    if (!c.opens) {
      EXPECT_NE(std::get<std::string>(opened).find(file_), std::string::npos);
      std::string after;
      webview::readWholeFile(file_, after);
      // The one case without a text is expected to open, so c.text is set here.
      EXPECT_EQ(after, *c.text);
    }
  }
  write(R"({"b":2,"a":1})");
  auto store = open();
  EXPECT_EQ(held(*store, "a"), Json(1));
  EXPECT_EQ(store->get("missing"), nullptr);
  // The file names b first; the listing must come in key order.
  std::vector<std::pair<std::string, Json>> expected = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(listed(*store), expected);
}

TEST_F(StoreFiles, ReloadTakesTheFileAndDropsUnsavedChanges) {
  write(R"({"kept":1})");
  auto store = open();
  store->set("unsaved", true);
  EXPECT_TRUE(store->remove("kept"));
  EXPECT_FALSE(store->remove("kept"));
  // Written behind the store while the set and the remove still wait for their save.
  write(R"({"fromDisk":2})");
  ASSERT_EQ(store->reload(), std::nullopt);
  std::this_thread::sleep_for(kAutoSave * 3);
  EXPECT_EQ(onDisk(), Json({{"fromDisk", 2}})) << "the dropped change must not be written back";
  EXPECT_EQ(store->get("unsaved"), nullptr);

  write("not json");
  EXPECT_NE(store->reload(), std::nullopt);
  EXPECT_EQ(held(*store, "fromDisk"), Json(2)) << "a failed reload keeps what the store held";
  std::filesystem::remove(file_);
  // A missing file is an error for reload, though open takes it as an empty store.
  EXPECT_NE(store->reload(), std::nullopt);
}

TEST_F(StoreFiles, ASaveThatCannotWriteSaysSoAndTheNextOneWrites) {
  auto store = open();
  std::filesystem::remove_all(folder_);
  // With a plain file at the folder's path, no file can be made below it.
  std::ofstream(folder_.string()) << "a file where the folder was";
  store->set("a", 1);
  EXPECT_NE(store->save(), std::nullopt);
  std::filesystem::remove(folder_);
  // Nothing stands at the folder's path now, so this save must create the folder too, and still
  // hold the value the failed one could not write.
  EXPECT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(onDisk(), Json({{"a", 1}}));
}

// Writers on several threads, explicit saves and the save thread at once; the file ends whole.
TEST_F(StoreFiles, ManyWritersAndSavesAtOnceEndWithEveryKeyOnDisk) {
  auto store = open();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        store->set("w" + std::to_string(t), i);
        // True at 0, 50, 100 and 150, so values after 150 reach the disk through the delay or the
        // close.
        if (i % 50 == 0) {
          EXPECT_EQ(store->save(), std::nullopt);
        }
        (void)store->entries();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  store.reset();
  Json expected = {{"w0", 199}, {"w1", 199}, {"w2", 199}, {"w3", 199}};
  EXPECT_EQ(onDisk(), expected);
}

TEST(StorePath, OnlyRelativePathsInsideTheDataFolderNameAStore) {
  const std::pair<std::string, bool> cases[] = {
      {"state.json", true}, {"nested/state.json", true}, {".hidden.json", true},
      {"", false},          {"/etc/passwd", false},      {"../state.json", false},
      {"a/../../b", false}, {"./state.json", false},     {"a//b", false},
      {"a/", false},
  };
  for (const auto& [path, allowed] : cases) {
    // An empty optional means allowed. Paths such as ./state.json and a//b are refused although
    // they stay inside the folder.
    EXPECT_EQ(webview::checkStorePath(path) == std::nullopt, allowed) << path;
  }
}

TEST(StorePath, TheStoresOfAnApplicationAreOpenedOncePerPath) {
  char pattern[] = "/tmp/tavrin-stores-XXXXXX";
  std::filesystem::path folder = mkdtemp(pattern);
  webview::Stores stores(folder.string());
  auto first = stores.open("state.json", kAutoSave);
  auto second = stores.open("state.json", kAutoSave);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Store>>(first));
  // Compares pointers: both calls must give the same store, not two with equal contents.
  EXPECT_EQ(std::get<std::shared_ptr<Store>>(first), std::get<std::shared_ptr<Store>>(second));
  EXPECT_EQ(stores.find("state.json"), std::get<std::shared_ptr<Store>>(first));
  EXPECT_EQ(stores.find("other.json"), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::string>(stores.open("../outside.json", kAutoSave)));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavrin::session_test
