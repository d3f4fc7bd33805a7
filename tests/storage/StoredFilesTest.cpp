// Hostile files where the shell keeps its state: what opening them keeps, drops and says, and that
// nothing deeper than the JSON bound is ever held, so that copying, comparing or writing a value cannot
// overflow a stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <string>

#include "input_limits.h"
#include "webview/Store.h"
#include "webview/StrictJson.h"
#include "webview/WholeFile.h"

namespace tavrin::storage_test {
namespace {

using webview::Json;
using webview::JsonReading;
using webview::JsonRefusal;
using webview::ReadJson;

// Test code is built without optimisation, whose frames are several times the product's: what it does
// with values at the depth bound runs on a stack large enough for that.
void onLargeStack(const std::function<void()>& work) {
  // The job is copied to the heap and the new thread takes ownership of it. Joining before
  // returning is what lets callers capture their locals by reference.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256u << 20);
  pthread_t thread;
  auto* job = new std::function<void()>(work);
  pthread_create(&thread, &attributes, [](void* data) -> void* {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
    (*owned)();
    return nullptr;
  }, job);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// The inner text sits inside the brackets and adds no level when it is a scalar: nested(2) is
// "[[1]]".
std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The same shape with objects: nestedObjects(2) is {"a":{"a":1}}.
std::string nestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

// Follows first elements in a loop, not by recursion, so measuring a deep value uses no extra
// stack. An empty array ends the loop uncounted and is added at the end: both [[1]] and [[]] give
// 2.
size_t depthOf(const Json& value) {
  size_t depth = 0;
  const Json* at = &value;
  while (at->is_array() && !at->empty()) {
    ++depth;
    at = &(*at)[0];
  }
  return depth + (at->is_array() ? 1 : 0);
}

TEST(JsonFromOutside, IsReadToItsDepthAndCountBoundsAndNoFurther) {
  const size_t bound = limits::kMaxJsonDepth;
  struct Case {
    const char* name;
    std::string text;
    JsonReading how;
    std::optional<JsonRefusal> refusal;
    std::vector<std::string> dropped;
  };
  JsonReading dropping;
  // The root object is itself one level, so a member's value may be as deep as the bound only if
  // the whole text may be one deeper. Hence nested(bound) under "b" is kept, while nested(bound +
  // 1) under "deep" is dropped.
  dropping.maxDepth = bound + 1;
  dropping.dropDeepMembers = true;
  JsonReading counted;
  // With the container and the keys counted, [1,2,3] makes 4 and passes, [1,2,3,4] makes 5, and
  // {"a":1,"b":2} also makes 5: one object, two keys, two numbers.
  counted.maxValues = 4;
  const Case cases[] = {
      {"at the bound", nested(bound), {}, std::nullopt, {}},
      {"one past the bound", nested(bound + 1), {}, JsonRefusal::TooDeep, {}},
      {"far past the bound", nested(100000), {}, JsonRefusal::TooDeep, {}},
      {"objects nest as arrays do", nestedObjects(bound + 1), {}, JsonRefusal::TooDeep, {}},
      {"objects at the bound", nestedObjects(bound), {}, std::nullopt, {}},
      {"a deep member dropped, the others kept",
       "{\"a\":1,\"deep\":" + nested(100000) + ",\"b\":" + nested(bound) + "}", dropping, std::nullopt, {"deep"}},
      {"a member one past the bound dropped", "{\"deep\":" + nested(bound + 1) + ",\"b\":2}", dropping, std::nullopt,
       {"deep"}},
      {"a deep member below an array is no member of the root", "[" + nested(bound + 1) + "]", dropping,
       JsonRefusal::TooDeep, {}},
      {"a later shallow repeat of a dropped key stands", "{\"k\":" + nested(bound + 5) + ",\"k\":3}", dropping,
       std::nullopt, {"k"}},
      {"within the count", "[1,2,3]", counted, std::nullopt, {}},
      {"past the count", "[1,2,3,4]", counted, JsonRefusal::TooManyValues, {}},
      {"keys count", "{\"a\":1,\"b\":2}", counted, JsonRefusal::TooManyValues, {}},
      {"not JSON", "[1,", {}, JsonRefusal::NotJson, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = webview::readJson(c.text, c.how);
    // A refused text yields no value, so the row ends after its reason is compared.
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<JsonRefusal>(read));
      EXPECT_EQ(std::get<JsonRefusal>(read), *c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ReadJson>(read));
    const auto& json = std::get<ReadJson>(read);
    EXPECT_EQ(json.dropped, c.dropped);
    for (const auto& key : c.dropped) {
      // The row is picked by the word "repeat" in its name, so renaming it changes which check
      // runs. There the key is listed as dropped because of its first, deep value, yet the later 3
      // is held under it.
      if (std::string(c.name).find("repeat") != std::string::npos) {
        EXPECT_EQ(json.value[key], 3);
      } else {
        EXPECT_FALSE(json.value.contains(key));
      }
    }
    // What is held copies, compares and writes: the operations that recurse once per level.
    onLargeStack([&] {
      Json copy = json.value;
      EXPECT_EQ(copy, json.value);
      EXPECT_EQ(Json::parse(copy.dump()), json.value);
    });
  }
  // Being accepted is not enough: the value must hold every level, with nothing cut off at the
  // bound.
  EXPECT_EQ(depthOf(std::get<ReadJson>(webview::readJson(nested(bound))).value), bound);
}

// Gives each test a fresh temporary folder with one state.json path in it, removed again in
// TearDown whether or not the test passed.
class StateFile : public testing::Test {
 public:
  std::string file() const { return (folder_ / "state.json").string(); }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  void sweep();

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-storage-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
};

// Each row is a state.json on disk: whether the store opens, which keys it then holds, and the line
// standard error gets.
TEST_F(StateFile, AHostileFileOpensWithWhatCanBeHeldAndSaysWhatItDropped) {
  // The whole sweep runs on the large stack, because opening, comparing and saving a store all
  // handle values at the depth bound.
  onLargeStack([this] { sweep(); });
}

void StateFile::sweep() {
  const size_t bound = limits::kMaxJsonDepth;
  struct Case {
    const char* name;
    std::function<void(StateFile&)> make;
    bool opens;
    // Listed in the order entries() gives, not the order in the file: the first row writes theme
    // before n but expects n first.
    std::vector<std::string> keys;
    std::string line;  // what standard error must hold; empty for nothing
  };
  const std::string dropped = std::string(limits::kStoredValueTooDeep);
  const Case cases[] = {
      {"a value nested 100000 deep beside good ones",
       [&](StateFile& f) { f.write("{\"theme\":\"dark\",\"deep\":" + nested(100000) + ",\"n\":1}"); }, true,
       {"n", "theme"}, dropped},
      {"a value at the bound is kept", [&](StateFile& f) { f.write("{\"edge\":" + nested(bound) + "}"); }, true,
       {"edge"}, ""},
      {"a value one past the bound", [&](StateFile& f) { f.write("{\"over\":" + nested(bound + 1) + ",\"a\":0}"); },
       true, {"a"}, dropped},
      {"a file past its size", [&](StateFile& f) {
         // The comma operator writes the file first and then yields its path, so there is
         // something to resize. Growing it fills the rest with zero bytes, up to one byte past the
         // limit.
         std::filesystem::resize_file((f.write("{}"), f.file()), limits::kMaxStoreFileBytes + 1);
       }, false, {}, ""},
      {"a file holding too many values",
       [&](StateFile& f) {
         std::string text = "[";
         // The loop writes as many zeros as the limit allows and the closing "0]" adds one more,
         // so the count is exceeded even without counting the array.
         for (size_t i = 0; i < limits::kMaxStoreValues; ++i) text += "0,";
         f.write(text + "0]");
       },
       false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*this);
    // Taken before opening, so that a refused file can be shown to have kept its size.
    const auto size = std::filesystem::file_size(file());
    // Only the opening is captured; what a later save or second opening prints is not part of the
    // comparison.
    testing::internal::CaptureStderr();
    auto opened = webview::Store::open(file(), std::chrono::milliseconds(100));
    const std::string said = testing::internal::GetCapturedStderr();
    // The streamed part is evaluated only when the check fails. If the row should have opened, the
    // variant then holds the error text, which is printed.
    ASSERT_EQ(std::holds_alternative<std::shared_ptr<webview::Store>>(opened), c.opens)
        << (c.opens ? std::get<std::string>(opened) : "");
    if (!c.opens) {
      EXPECT_EQ(std::filesystem::file_size(file()), size) << "the file is left as it was";
      continue;
    }
    auto store = std::get<std::shared_ptr<webview::Store>>(opened);
    std::vector<std::string> keys;
    for (auto& [key, value] : store->entries()) {
      keys.push_back(key);
      EXPECT_EQ(store->get(key), value) << "a get shares the stored value";
    }
    // Compares the order as well as the names, and so also proves that a dropped key is gone.
    EXPECT_EQ(keys, c.keys);
    // A row without a line demands silence, so a message about a value that was kept whole fails
    // here.
    if (c.line.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.line), std::string::npos) << said;
    }
    // What it writes back opens again with the same keys.
    EXPECT_EQ(store->save(), std::nullopt);
    // Lets go of this test's hold on the first store before the same path is opened again.
    store.reset();
    auto again = webview::Store::open(file(), std::chrono::milliseconds(100));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<webview::Store>>(again));
    // Only the number of entries is compared after the round trip, so a dropped key that came back
    // would show as one too many.
    EXPECT_EQ(std::get<std::shared_ptr<webview::Store>>(again)->entries().size(), c.keys.size());
  }
}

}  // namespace
}  // namespace tavrin::storage_test
