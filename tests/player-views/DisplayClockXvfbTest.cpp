// The display clock on a private Xvfb: Present notifications when the server has them, the timer otherwise.
#include <gtest/gtest.h>
#include <xcb/present.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "XServerSupport.h"
#include "views/LinuxDisplayClock.h"
#include "views/LinuxViewCounters.h"

namespace tavrin::player {
namespace {

using namespace xtesting;

// Each test gets its own server, connection and window, then calls makeClock() itself, so that it
// can set the environment variable before the clock chooses between Present and the timer.
class DisplayClockXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    connection = server.connect();
    ASSERT_NE(connection, nullptr);
    windows = makeParentAndChild(connection, 320, 240, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    // The variable may be inherited from the environment the tests were started in.
    unsetenv("TAVRIN_PLAYER_NO_PRESENT");
  }
  void TearDown() override {
    unsetenv("TAVRIN_PLAYER_NO_PRESENT");
    // The order matters: the pump's callback dereferences the clock, so the pump goes first, and
    // the clock uses the connection, so it goes before the disconnect. The connection can be null
    // here, because gtest runs TearDown even after a fatal failure in SetUp.
    pump.reset();
    clock.reset();
    if (connection) xcb_disconnect(connection);
  }
  void makeClock() {
    // The tick callback does no more than raise an atomic counter, which the test thread polls
    // while the clock runs.
    clock = std::make_unique<LinuxDisplayClock>(connection, windows.child, [this] { ticks.fetch_add(1); });
    pump = std::make_unique<EventPump>(connection, [this](const xcb_generic_event_t* e) { clock->handle(e); });
  }
  // Present events must be read on the clock's own connection; a pump started after the clock sees them all.
  PrivateXServer server;
  xcb_connection_t* connection = nullptr;
  ParentAndChild windows;
  std::atomic<int> ticks{0};
  std::unique_ptr<LinuxDisplayClock> clock;
  std::unique_ptr<EventPump> pump;
};

// The variable's presence decides, not its content: set to an empty string it still turns Present
// off.
TEST_F(DisplayClockXvfb, AnEmptyNoPresentVariableStillPicksTheTimer) {
  setenv("TAVRIN_PLAYER_NO_PRESENT", "", 1);
  makeClock();
  EXPECT_FALSE(clock->usesPresent());
  // The counters outlive a single clock, so the test compares the growth since this reading and
  // not the total.
  const uint64_t before = linuxViewCounters().timerTicks.load();
  clock->setRunning(true);
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
  EXPECT_GE(linuxViewCounters().timerTicks.load() - before, 3u);
}

TEST_F(DisplayClockXvfb, WithoutTheVariableXvfbsPresentIsUsed) {
  makeClock();
  EXPECT_TRUE(clock->usesPresent());
  EXPECT_EQ(ticks.load(), 0) << "a clock starts stopped";
}

TEST_F(DisplayClockXvfb, StoppingPreventsTheNextTick) {
  // Present comes first because the variable, once set for the timer pass, stays set until
  // TearDown.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "timer");
    if (!present) setenv("TAVRIN_PLAYER_NO_PRESENT", "1", 1);
    // The old pump must be gone before makeClock() replaces the clock it calls into. The count is
    // zeroed only after both are gone, so a late tick of the first clock cannot count for the
    // second.
    pump.reset();
    clock.reset();
    ticks = 0;
    makeClock();
    ASSERT_EQ(clock->usesPresent(), present);
    clock->setRunning(true);
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    clock->setRunning(false);
    // setRunning waits for a tick in progress, so nothing may follow it.
    const int stoppedAt = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.load(), stoppedAt);
  }
}

// A second client watches the same window's notifications: each one the clock asks for is seen with its serial.
TEST_F(DisplayClockXvfb, TwoStartsAskOneNotificationAndTicksFollowIt) {
  xcb_connection_t* observer = server.connect();
  ASSERT_NE(observer, nullptr);
  const uint8_t opcode = xcb_get_extension_data(observer, &xcb_present_id)->major_opcode;
  xcb_present_select_input(observer, xcb_generate_id(observer), windows.child,
                           XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
  // The selection must have reached the server before the clock asks for its first notification,
  // or serial 1 could be missed and the check of the first entry would fail.
  sync(observer);
  std::mutex seenMutex;
  std::vector<std::pair<uint32_t, uint64_t>> seen;  // serial, msc
  {
    EventPump watch(observer, [&](const xcb_generic_event_t* e) {
      const auto* g = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      // The top bit of response_type only marks events sent by a client, so it is masked off.
      // Generic events are shared by extensions, hence the check of the opcode as well.
      if ((e->response_type & 0x7F) != XCB_GE_GENERIC || g->extension != opcode) return;
      const auto* c = reinterpret_cast<const xcb_present_complete_notify_event_t*>(e);
      std::lock_guard lock(seenMutex);
      seen.emplace_back(c->serial, c->msc);
    });
    makeClock();
    ASSERT_TRUE(clock->usesPresent());
    const uint64_t before = linuxViewCounters().presentTicks.load();
    clock->setRunning(true);
    // The second start must not begin a second chain. Two chains would bring two notifications for
    // the same counter value, and the strictly rising check at the end would fail.
    clock->setRunning(true);
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 4; }));
    clock->setRunning(false);
    EXPECT_GE(linuxViewCounters().presentTicks.load() - before, 4u);
    // The observer reads its own connection, so its copies may arrive after the clock's ticks and
    // have to be waited for.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(seenMutex);
      return seen.size() >= 4;
    }));
  }
  // The watching pump ended with the block above, so the connection is no longer read and `seen`
  // can be used without its lock.
  xcb_disconnect(observer);
  // One chain: serials 1, 2, 3 … each at a later counter value than the one before.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].first, i + 1) << "notification " << i;
    if (i) {
      EXPECT_GT(seen[i].second, seen[i - 1].second) << "notification " << i;
    }
  }
}

TEST_F(DisplayClockXvfb, ANotificationOfAnotherEventIdIsTakenWithoutATick) {
  makeClock();
  ASSERT_TRUE(clock->usesPresent());
  clock->setRunning(true);
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; }));
  clock->setRunning(false);
  const int stoppedAt = ticks.load();
  clock->setRunning(true);  // nothing pending may be lost by the fake below
  clock->setRunning(false);

  xcb_present_complete_notify_event_t fake{};
  fake.response_type = XCB_GE_GENERIC;
  fake.extension = xcb_get_extension_data(connection, &xcb_present_id)->major_opcode;
  fake.event_type = XCB_PRESENT_COMPLETE_NOTIFY;
  fake.kind = XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC;
  fake.event = 0x12345;  // not the clock's
  fake.window = windows.child;
  // The event is copied into aligned bytes, to be handed over as a generic event the way one read
  // from the connection would be.
  alignas(8) unsigned char bytes[sizeof fake];
  std::memcpy(bytes, &fake, sizeof fake);
  // The return value tells whether the event was taken: a Present completion is, even with a
  // foreign event id, while the expose event below is left for others. Neither may tick.
  EXPECT_TRUE(clock->handle(reinterpret_cast<const xcb_generic_event_t*>(bytes)));
  xcb_generic_event_t other{};
  other.response_type = XCB_EXPOSE;
  EXPECT_FALSE(clock->handle(&other));
  EXPECT_EQ(ticks.load(), stoppedAt);
}

TEST_F(DisplayClockXvfb, AWindowUnmappedAndMappedAgainTicksAgain) {
  makeClock();
  ASSERT_TRUE(clock->usesPresent());
  clock->setRunning(true);
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
  // The view's clock rule: unmapping stops the clock, being visible again starts it.
  xcb_unmap_window(connection, windows.child);
  sync(connection);
  clock->setRunning(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  xcb_map_window(connection, windows.child);
  sync(connection);
  // Read after the stop and before the restart, so the three ticks waited for can only come from
  // the restarted clock.
  const int restartedAt = ticks.load();
  clock->setRunning(true);
  EXPECT_TRUE(eventually([&] { return ticks.load() >= restartedAt + 3; }));
}

}  // namespace
}  // namespace tavrin::player
