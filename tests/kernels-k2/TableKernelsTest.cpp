// Table reads by phase and the window's timeline.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "../kernels/KernelHarness.h"
#include "ResourceTestSupport.h"
#include "kernels/Tables.h"

namespace tavrin::kernels {
namespace {

using testing::Harness;
using testing::ramp;
using testing::resourceOf;
using elem::js::Array;
using elem::js::Value;

// Drives a file-reading kernel the way a node does: set resolves a key through the map, and run
// hands the kernel a snapshot of what is then held.
template <class K>
struct Reader {
  FileProps props;
  Harness<K> h;
  elem::SharedResourceMap map;

  bool set(const Value& value) {
    return setFileProperty(props.files, K::kFileProperty, K::kFileStartAllowed, std::string(K::kFileProperty), value,
                           map);
  }
  std::vector<double> run(std::vector<double> first, std::vector<double> second = {}) {
    const std::size_t n = first.size();
    h.bind(0, std::move(first));
    // Where a kernel has a second input and the test gives none, it is filled with -1, a value the
    // test resources do not hold, so fallback output stands out.
    if constexpr (kInputCount<K> > 1) h.bind(1, second.empty() ? std::vector<double>(n, -1.0) : std::move(second));
    h.mode = props.snapshot();
    return h.block(n);
  }
};

// Phase 0 to 1 spans the first to the last sample, so with three samples the position is phase *
// 2: 0.25 reads position 0.5, which is 5, and 0.75 reads 1.5, which is 15. Phases outside the
// range give the end samples.
TEST(Table, ReadsByPhaseWithClamping) {
  Reader<Table> t;
  t.map.add("key", resourceOf({0, 10, 20}));
  t.set(Value("key"));
  EXPECT_EQ(t.run({0, 0.25, 0.5, 1, 1.5, -1, 0.75}), (std::vector<double>{0, 5, 10, 20, 20, 0, 15}));
}

TEST(Table, OneSampleChannelAndSilentCases) {
  Reader<Table> t;
  t.map.add("one", resourceOf({3}));
  t.map.add("none", std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{}));
  EXPECT_EQ(t.run({0.5}), std::vector<double>{0}) << "no path";
  t.set(Value("one"));
  EXPECT_EQ(t.run({0, 0.5, 1}), (std::vector<double>{3, 3, 3}));
  // A value of the wrong type is refused and changes nothing, whereas a well-formed key that is
  // absent from the map drops the resource and gives silence.
  t.set(Value(4.0));
  EXPECT_EQ(t.run({0.5}), std::vector<double>{3}) << "a refused path keeps the resource";
  t.set(Value("absent"));
  EXPECT_EQ(t.run({0.5}), std::vector<double>{0});
  t.set(Value("none"));
  EXPECT_EQ(t.run({0.5}), std::vector<double>{0});
}

TEST(Window, TimelinePlacesTheResourceAtItsStart) {
  Reader<Window> w;
  w.map.add("key", resourceOf(ramp(10)));
  ASSERT_TRUE(w.set(Value(Array{Value("key"), Value(1000.0)})));
  // Ten samples from frame 1000 cover times from 1000 up to but not including 1010. Times are
  // floored, not interpolated: 1003.7 reads sample 3 and 1009.99 reads sample 9.
  const auto y = w.run({999, 999.5, 1000, 1003.7, 1009, 1009.99, 1010, 0});
  EXPECT_EQ(y, (std::vector<double>{-1, -1, 0, 3, 9, 9, -1, -1}));
}

TEST(Window, RefusedOrMissingWindowOutputsTheFallback) {
  struct Case {
    const char* name;
    Value value;
    std::string error;
  };
  const Case cases[] = {
      {"fractional start", Value(Array{Value("key"), Value(1.5)}), "window must start at a whole frame of at least zero"},
      {"negative start", Value(Array{Value("key"), Value(-1.0)}), "window must start at a whole frame of at least zero"},
      {"number", Value(5.0), "window must be a key, or an array of a key and a start"},
      {"absent key", Value("nothing"), "no shared resource is held at the key nothing"},
  };
  for (const Case& c : cases) {
    Reader<Window> w;
    w.map.add("key", resourceOf(ramp(10)));
    // A working window is set first, so the later fallback of 42 shows that the refused value has
    // dropped it. The table keeps its resource in that case.
    w.set(Value("key"));
    EXPECT_EQ(w.run({3}), std::vector<double>{3}) << c.name;
    w.set(c.value);
    EXPECT_EQ(w.props.files.error(0), c.error) << c.name;
    EXPECT_EQ(w.run({3}, {42}), std::vector<double>{42}) << c.name;
  }
}

TEST(Window, KeyAloneStartsAtZeroAndInputPropsAreRefused) {
  Reader<Window> w;
  w.map.add("key", resourceOf(ramp(4)));
  w.set(Value("key"));
  EXPECT_EQ(w.run({0, 3, 4}), (std::vector<double>{0, 3, -1}));
  EXPECT_EQ(Window::refusedProperty("layout"), "layout is not a prop of a node whose children bind its inputs in order");
  EXPECT_EQ(Window::refusedProperty("fallback"),
            "fallback is not a prop of a node whose children bind its inputs in order");
  // An empty text means that the name is not refused.
  EXPECT_EQ(Window::refusedProperty("identities"), "");
}

}  // namespace
}  // namespace tavrin::kernels
