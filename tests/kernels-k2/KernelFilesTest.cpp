// File properties: reading the value, looking the key up, handing the resource over, and what the
// audio thread holds after each kind of change.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ResourceTestSupport.h"
#include "kernels/KernelFiles.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::drainFileErrors;
using testing::resourceOf;
using elem::js::Array;
using elem::js::Value;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

// When the form is wrong, the key comes back empty and the start 0. When the form is right but the
// start is not, the key and the start are filled in beside the error, so a caller can tell the two
// kinds of refusal apart.
TEST(ReadFileProp, FormsAndMessages) {
  struct Case {
    const char* name;
    Value value;
    bool allowStart;
    std::string error;
    std::string key;
    double start;
  };
  const Case cases[] = {
      {"key", Value("a"), false, "", "a", 0},
      {"key with start allowed", Value("a"), true, "", "a", 0},
      {"key and start", Value(Array{Value("a"), Value(1000.0)}), true, "", "a", 1000},
      {"start not allowed", Value(Array{Value("a"), Value(1000.0)}), false, "window must be a key", "", 0},
      {"number", Value(5.0), true, "window must be a key, or an array of a key and a start", "", 0},
      {"three items", Value(Array{Value("a"), Value(1.0), Value(2.0)}), true,
       "window must be a key, or an array of a key and a start", "", 0},
      {"fractional start", Value(Array{Value("a"), Value(1.5)}), true,
       "window must start at a whole frame of at least zero", "a", 1.5},
      {"negative start", Value(Array{Value("a"), Value(-1.0)}), true,
       "window must start at a whole frame of at least zero", "a", -1},
      {"infinite start", Value(Array{Value("a"), Value(kInf)}), true,
       "window must start at a whole frame of at least zero", "a", kInf},
  };
  for (const Case& c : cases) {
    std::string key;
    // Starting from 7 shows that the start is written in each case, even where only a key is given
    // or the value is refused.
    double start = 7.0;
    EXPECT_EQ(readFileProp(c.value, "window", key, start, c.allowStart), c.error) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(start, c.start) << c.name;
  }
  // NaN stands outside the table because it never equals itself, so the check of the start against
  // an expected value could not pass.
  std::string key;
  double start = 0;
  EXPECT_EQ(readFileProp(Value(Array{Value("a"), Value(kNaN)}), "w", key, start, true),
            "w must start at a whole frame of at least zero");
}

// The test thread plays both sides in turn: set and collect act for the control thread, take for
// the audio thread.
struct FilesFixture : ::testing::Test {
  KernelFiles<1> files;
  elem::SharedResourceMap map;
  // This is a reference of the test's own beside the map's. Tests that watch a resource being
  // freed must drop both.
  std::shared_ptr<elem::SharedResource> a = resourceOf({1, 2, 3});

  void SetUp() override { map.add("a", a); }
  // The property name also serves as the key being set, so this helper always addresses the file
  // property itself.
  bool set(std::string_view property, bool allowStart, const Value& value) {
    return setFileProperty(files, property, allowStart, std::string(property), value, map);
  }
};

// Setting the key only queues the resource; what is held changes at take, which returns true once
// per change and false when nothing is waiting.
TEST_F(FilesFixture, KeyFoundIsTakenAtTheNextBlock) {
  ASSERT_TRUE(set("path", false, Value("a")));
  EXPECT_EQ(files.held(0).resource, nullptr);
  EXPECT_TRUE(files.take(0));
  EXPECT_EQ(files.held(0).resource, a);
  EXPECT_FALSE(files.take(0));
  EXPECT_TRUE(drainFileErrors(files).empty());
}

TEST_F(FilesFixture, AbsentKeyReportsOnceAndHoldsNothing) {
  set("path", false, Value("a"));
  files.take(0);
  set("path", false, Value("b"));
  EXPECT_EQ(drainFileErrors(files), std::vector<std::string>{"no shared resource is held at the key b"});
  EXPECT_TRUE(drainFileErrors(files).empty()) << "reported once";
  // Draining reports the error once but does not forget which key was missing.
  EXPECT_EQ(files.missingKey(0), "b");
  files.take(0);
  EXPECT_EQ(files.held(0).resource, nullptr);
  // A resource added later reaches the node only when the key is set again.
  map.add("b", resourceOf({4}));
  files.take(0);
  EXPECT_EQ(files.held(0).resource, nullptr);
  set("path", false, Value("b"));
  // Setting the key again repeats the lookup, now finds the resource, and clears the error before
  // it was ever drained.
  files.take(0);
  EXPECT_EQ(files.held(0).resource, map.get("b"));
  EXPECT_TRUE(drainFileErrors(files).empty()) << "a cleared error is not reported";
}

TEST_F(FilesFixture, RefusedKeyKeepsTheResourceButRefusedWindowDropsIt) {
  set("path", false, Value("a"));
  files.take(0);
  set("path", false, Value(3.0));
  // A value that is no key at all queues nothing, so take has nothing to do and the old resource
  // plays on.
  EXPECT_FALSE(files.take(0));
  EXPECT_EQ(files.held(0).resource, a);
  EXPECT_EQ(drainFileErrors(files), std::vector<std::string>{"path must be a key"});

  // A window with a readable key but a bad start is different: the change does go through, and the
  // audio side ends up with no resource.
  KernelFiles<1> window;
  setFileProperty(window, "window", true, "window", Value(Array{Value("a"), Value(8.0)}), map);
  window.take(0);
  // The start of 8 lies beyond the three values of the resource and is still accepted; only whole
  // numbers of at least zero are asked for here.
  EXPECT_EQ(window.held(0).start, 8.0);
  setFileProperty(window, "window", true, "window", Value(Array{Value("a"), Value(-1.0)}), map);
  window.take(0);
  EXPECT_EQ(window.held(0).resource, nullptr);
  EXPECT_EQ(window.error(0), "window must start at a whole frame of at least zero");
}

TEST_F(FilesFixture, OtherKeysAreNotTheFileProperty) {
  // A key other than the property's own is answered with false and left to whoever handles it.
  EXPECT_FALSE(set("path", false, Value("a")) && setFileProperty(files, "path", false, "mode", Value("a"), map));
}

TEST_F(FilesFixture, ResourceRemovedFromTheMapStaysAliveUntilTheAudioThreadLetsGo) {
  set("path", false, Value("a"));
  files.take(0);
  // A weak pointer sees the resource die without keeping it alive. Once the test's reference and
  // the map's are gone, only the node's references remain.
  std::weak_ptr<elem::SharedResource> watch = a;
  a.reset();
  map.erase("a");
  map.add("c", resourceOf({9}));
  set("path", false, Value("c"));
  // Collecting before the audio side has taken the new resource must not free the old one, which
  // may still be playing.
  files.collect();
  EXPECT_FALSE(watch.expired()) << "the audio thread still holds it";
  files.take(0);  // the audio thread drops it, but is not the last holder
  EXPECT_FALSE(watch.expired());
  // The order matters: take gives up the audio side's reference while the control side keeps one,
  // so the last reference goes here and the memory is freed off the audio thread.
  files.collect();
  EXPECT_TRUE(watch.expired()) << "released on the control thread";
  // The one left is the resource at c, which is now in use.
  EXPECT_EQ(files.retained(0), 1u);
}

// Several nodes naming one resource each hold a reference; none of them may keep it once its audio
// thread has moved on, or a resource shared by two nodes would live as long as the nodes.
TEST_F(FilesFixture, ResourceSharedByTwoNodesIsFreedOnceBothLetGo) {
  KernelFiles<1> other;
  set("path", false, Value("a"));
  setFileProperty(other, "path", false, "path", Value("a"), map);
  files.take(0);
  other.take(0);
  std::weak_ptr<elem::SharedResource> watch = a;
  a.reset();
  map.erase("a");
  map.add("c", resourceOf({9}));
  set("path", false, Value("c"));
  setFileProperty(other, "path", false, "path", Value("c"), map);
  files.take(0);
  // Only the first node has moved on by now. The second node's collect must keep the old resource,
  // since its own audio side has not yet taken c.
  files.collect();
  other.collect();
  EXPECT_FALSE(watch.expired()) << "the other node's audio thread still holds it";
  // The second node now repeats the same two steps, take and then collect, and only the collect
  // ends the resource's life.
  other.take(0);
  EXPECT_FALSE(watch.expired()) << "not freed by the audio thread";
  other.collect();
  EXPECT_TRUE(watch.expired());
}

TEST_F(FilesFixture, FullRingLosesTheChange) {
  // These fill the ring's 31 places. The change to z comes as the 32nd and is dropped, so take
  // ends on the resource at a.
  for (int i = 0; i < 31; ++i) set("path", false, Value("a"));
  map.add("z", resourceOf({5}));
  set("path", false, Value("z"));
  files.take(0);
  EXPECT_EQ(files.held(0).resource, a);
}

}  // namespace
}  // namespace tavrin::kernels
