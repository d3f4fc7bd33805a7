// The frame-sink record the compositor offers, byte for byte, and the route variable's effect on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "player/compositor/sink/Callbacks.h"
#include "player/compositor/sink/Offer.h"
#include "player/compositor/sink/Queue.h"

namespace tavrin::compositor_test {
namespace {

namespace compositor = shell::player::compositor;
namespace sink = shell::player::compositor::sink;
using compositor::Caps;
using compositor::Reason;
using compositor::Route;
using compositor::RouteReport;

// The record as the player reads it: little-endian fields at fixed offsets.
struct Golden {
  // Starts at zero, so the reserved bytes and whatever goldenOffer doesn't write are expected to
  // be zero in the real record too.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(664, 0);
  template <class T>
  void put(size_t offset, T value) {
    // Copies the value's bytes as the machine holds them. There is no bounds check: offset plus
    // size must stay within 664.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
};

// Builds the expected record from plain offsets, independently of the C struct, so a moved field
// shows up as a difference. Route codes are 0 for dmabuf, 1 for opaque and 2 for copy.
Golden goldenOffer(std::vector<uint32_t> routes, const std::vector<uint64_t>& modifiers, uint32_t fence,
                   std::optional<std::array<uint8_t, 16>> uuid = std::nullopt) {
  Golden g;
  g.put<uint32_t>(0, 664);
  // The generation is read when the golden is built, so it must not advance before the offer it is
  // compared with.
  g.put<uint64_t>(8, sink::generation());
  // All three slots are written; those past the count hold copy. For {1, 2} the slots at 16, 20
  // and 24 hold 1, 2, 2, and the count at 28 is 2.
  for (size_t i = 0; i < 3; ++i) g.put<uint32_t>(16 + 4 * i, i < routes.size() ? routes[i] : 2);
  g.put<uint32_t>(28, static_cast<uint32_t>(routes.size()));
  std::memcpy(g.bytes.data() + 32, "AB24", 4);
  g.put<uint32_t>(96, 1);
  // 64 modifiers of 8 bytes fill 104 to 615, right up to the count at 616. More than 64 would run
  // over it, hence the limit here and on the count.
  for (size_t i = 0; i < modifiers.size() && i < 64; ++i) g.put<uint64_t>(104 + 8 * i, modifiers[i]);
  g.put<uint32_t>(616, static_cast<uint32_t>(std::min<size_t>(modifiers.size(), 64)));
  if (uuid) std::memcpy(g.bytes.data() + 620, uuid->data(), 16);
  g.put<uint32_t>(636, fence);
  // The three callbacks are stored as function pointers of 8 bytes each, which ends the record at
  // 664.
  g.put(640, &sink::buffer_added);
  g.put(648, &sink::buffer_removed);
  g.put(656, &sink::frame_ready);
  return g;
}

// Holds the state that prepare_sink works on, so a test can set it beforehand and read afterwards
// what the offer changed.
class Offer : public testing::Test {
 protected:
  void SetUp() override {
    // Every field the offer fills starts wrong; the reserved bytes stay as the compositor's install zeroed them.
    std::memset(&record_, 0xee, sizeof record_);
    std::memset(reinterpret_cast<uint8_t*>(&record_) + 4, 0, 4);
    std::memset(reinterpret_cast<uint8_t*>(&record_) + 100, 0, 4);
    // Has to follow the fill above, which would otherwise leave 0xee in the size.
    record_.size = 664;
    sink::set_callbacks(record_);
  }

  // The call writes through to the fixture's members: a route given up lands in `failed_`, and
  // `report_` and `announced_` change with it.
  shell::player::Result<const TavrinPlayerFrameSink*> prepare(const Caps& caps,
                                                              std::optional<std::string_view> forced = std::nullopt) {
    return sink::prepare_sink(compositor::Context(caps), {caps, failed_, report_, announced_, record_}, forced);
  }

  // Takes the whole record, reserved bytes included, which a comparison field by field would miss.
  std::vector<uint8_t> bytes() const {
    const auto* p = reinterpret_cast<const uint8_t*>(&record_);
    return {p, p + sizeof record_};
  }

  TavrinPlayerFrameSink record_;
  std::vector<Route> failed_;
  RouteReport report_;
  bool announced_ = true;
};

// The fence flag is 1 when there are modifiers or when opaque has semaphores, and 0 for copy alone
// or for opaque without them.
TEST_F(Offer, TheRecordMatchesTheLayoutThePlayerReads) {
  std::array<uint8_t, 16> uuid;
  for (uint8_t i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint64_t> seventy;
  for (uint64_t i = 0; i < 70; ++i) seventy.push_back(0x0100000000000000ull + i);
  struct Case {
    const char* name;
    Caps caps;
    Golden golden;
  } cases[] = {
      {"copy only", Caps{}, goldenOffer({2}, {}, 0)},
      {"opaque and copy, no semaphores", Caps{{}, true, false, uuid}, goldenOffer({1, 2}, {}, 0, uuid)},
      {"opaque with semaphores: fences", Caps{{}, true, true, uuid}, goldenOffer({1, 2}, {}, 1, uuid)},
      {"70 modifiers: the first 64", Caps{seventy, false, false, {}}, goldenOffer({0, 2}, seventy, 1)},
      {"every route", Caps{{7}, true, true, uuid}, goldenOffer({0, 1, 2}, {7}, 1, uuid)},
  };
  for (const auto& c : cases) {
    // Fills the record with wrong bytes again, so a value left by the case before can't pass for
    // one written now.
    SetUp();
    auto offered = prepare(c.caps);
    ASSERT_TRUE(offered.ok()) << c.name;
    EXPECT_EQ(*offered, &record_) << c.name;
    EXPECT_EQ(bytes(), c.golden.bytes) << c.name;
  }
}

TEST_F(Offer, TheUserDataIsTheGenerationAtEachPrepare) {
  ASSERT_TRUE(prepare(Caps{}).ok());
  const uint64_t first = sink::generation();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record_.user), first);
  sink::advance_generation();
  ASSERT_TRUE(prepare(Caps{}).ok());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record_.user), first + 1);
}

// Forcing a route doesn't narrow the offer: with everything importable, all three routes are still
// offered. It matters only when the named route can't be imported, which is then recorded as
// failed. The name is compared exactly, so "OPAQUE" and "dmabuf " count as no route.
TEST_F(Offer, ARouteForcedButNotImportableIsGivenUpOnce) {
  const Caps plain{};
  const Caps everything{{5}, true, true, {}};
  struct Case {
    const char* name;
    Caps caps;
    std::optional<std::string_view> forced;
    std::vector<Route> failed;
    std::vector<uint32_t> routes;
  } cases[] = {
      {"opaque without memory objects", plain, "opaque", {Route::Opaque}, {2}},
      {"dmabuf without modifiers", Caps{{}, true, false, {}}, "dmabuf", {Route::Dmabuf}, {1, 2}},
      {"dmabuf with modifiers", everything, "dmabuf", {}, {0, 1, 2}},
      {"opaque with memory objects", everything, "opaque", {}, {0, 1, 2}},
      {"copy", plain, "copy", {}, {2}},
      {"upper case", plain, "OPAQUE", {}, {2}},
      {"a trailing blank", Caps{{}, true, false, {}}, "dmabuf ", {}, {1, 2}},
      {"unset", plain, std::nullopt, {}, {2}},
  };
  // A report that differs from the one a give-up writes, so an untouched report can be told from a
  // rewritten one.
  const RouteReport before{Route::Copy, std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    failed_.clear();
    report_ = before;
    announced_ = true;
    ASSERT_TRUE(prepare(c.caps, c.forced).ok()) << c.name;
    EXPECT_EQ(failed_, c.failed) << c.name;
    ASSERT_EQ(record_.routeCount, c.routes.size()) << c.name;
    for (size_t i = 0; i < c.routes.size(); ++i) EXPECT_EQ(record_.routes[i], c.routes[i]) << c.name;
    if (c.failed.empty()) {
      EXPECT_EQ(report_, before) << c.name;
      EXPECT_TRUE(announced_) << c.name;
      continue;
    }
    EXPECT_EQ(report_, (RouteReport{std::nullopt, c.failed.front(), Reason::Unsupported})) << c.name;
    EXPECT_FALSE(announced_) << c.name;
    // Prepared again, the route is already given up: nothing is recorded a second time.
    report_ = before;
    announced_ = true;
    // `failed_` keeps the route from the first call, and that is what stops the second from
    // recording it.
    ASSERT_TRUE(prepare(c.caps, c.forced).ok()) << c.name;
    EXPECT_EQ(failed_, c.failed) << c.name;
    EXPECT_EQ(report_, before) << c.name;
    EXPECT_TRUE(announced_) << c.name;
  }
}

TEST_F(Offer, GivenUpRoutesAreNotOfferedAgain) {
  failed_ = {Route::Dmabuf};
  ASSERT_TRUE(prepare(Caps{{5}, true, false, {}}).ok());
  EXPECT_EQ(record_.routeCount, 2u);
  EXPECT_EQ(record_.routes[0], TAVRIN_PLAYER_ROUTE_OPAQUE);
  EXPECT_EQ(record_.routes[1], TAVRIN_PLAYER_ROUTE_COPY);
  // The slot past the count is filled with copy, not left at its old bytes.
  EXPECT_EQ(record_.routes[2], TAVRIN_PLAYER_ROUTE_COPY);
  // The modifiers and the fence flag still say what this GL can import.
  EXPECT_EQ(record_.modifierCount, 1u);
  EXPECT_EQ(record_.hostFlag, 1u);
}

// A context is either absent, an error text or the capabilities. The first two end the call with
// an error before the forced route is looked at, so `failed_` stays empty even with "opaque"
// forced.
TEST_F(Offer, WithoutARealizedContextThereIsNoOffer) {
  const Caps caps{};
  auto never = sink::prepare_sink(std::nullopt, {caps, failed_, report_, announced_, record_}, std::nullopt);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), "the preview's GL area was never realized");
  auto failed = sink::prepare_sink(compositor::Context(std::string("glFlush is missing")),
                                   {caps, failed_, report_, announced_, record_}, "opaque");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "glFlush is missing");
  EXPECT_TRUE(failed_.empty());
}

TEST_F(Offer, TheVariableIsReadFromTheEnvironment) {
  setenv(sink::kRouteVariable, "opaque", 1);
  EXPECT_EQ(sink::forced_route(), "opaque");
  // The environment belongs to the whole process, so the variable must go before other tests run;
  // its absence is then read as no forced route.
  unsetenv(sink::kRouteVariable);
  EXPECT_EQ(sink::forced_route(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::compositor_test
