// The frame-sink view against a sink record filled with the test's callbacks, as the shell's compositor fills it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "ViewHostRecorder.h"
#include "views/LinuxFrameSinkView.h"
#include "views/PlayerFrameBuffers.h"
#include "views/PlayerFrameSink.h"
#include "views/ViewMessages.h"

namespace tavrin::player {
namespace {

using viewtesting::Clock;
using viewtesting::ViewHostRecorder;

// What the compositor heard, in order.
struct SinkLog {
  // Both add and read take this lock, so a callback arriving on another thread cannot race with
  // the test's reading of the list.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test compares a snapshot that later callbacks cannot
  // change.
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The record keeps the log's address in user, so the log must outlive every callback made through
// it. Everything not set here stays zero from the braces, and with routeCount at 1 just the first
// route entry counts.
TavrinPlayerFrameSink sinkRecord(SinkLog& log) {
  TavrinPlayerFrameSink sink{};
  sink.size = sizeof sink;
  sink.user = &log;
  sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routeCount = 1;
  // The callbacks are plain C function pointers, so these lambdas can capture nothing and must
  // reach the log through user.
  sink.bufferAdded = [](void* user, const TavrinPlayerFrameBuffer* b) {
    static_cast<SinkLog*>(user)->add("added " + std::to_string(b->id));
  };
  sink.bufferRemoved = [](void* user, uint32_t id) {
    static_cast<SinkLog*>(user)->add("removed " + std::to_string(id));
  };
  sink.frameReady = [](void* user, const TavrinPlayerFrameReady*) { static_cast<SinkLog*>(user)->add("ready"); };
  return sink;
}

// The handle carries the address of the sink itself, so pass a named object that is still alive
// when the view reads it. x and y stay 0 unless the test sets them afterwards.
TavrinPlayerViewAttach sinkAttach(const TavrinPlayerFrameSink& sink, double width = 640, double height = 360,
                                  double scale = 1) {
  TavrinPlayerViewAttach record{};
  record.size = sizeof record;
  record.kind = TAVRIN_PLAYER_VIEW_FRAME_SINK;
  record.handle = uint64_t(uintptr_t(&sink));
  record.width = width;
  record.height = height;
  record.scale = scale;
  return record;
}

// Member order matters here. The sink is built from the log, and the view from the recorder and
// the buffers, so each must be declared after what it uses. Destruction runs in reverse, which
// lets the view go while the log, sink and recorder it may still call are alive.
struct FrameSinkViewFixture : ::testing::Test {
  SinkLog log;
  TavrinPlayerFrameSink sink = sinkRecord(log);
  ViewHostRecorder recorder;
  std::shared_ptr<PlayerFrameBuffers> buffers = std::make_shared<PlayerFrameBuffers>();
  std::unique_ptr<PlayerView> view = createLinuxFrameSinkView(recorder.host(buffers));
};

TEST_F(FrameSinkViewFixture, AttachChecksTheRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double x, y, width, height, scale;
    TavrinPlayerStatus expected;
  };
  // The limits are tried on both sides: 8192 * 2 = 16384 device pixels passes, 8193 * 2 = 16386
  // does not, for width and height alike. A position may reach 16777216 in either direction, but
  // not one more. An empty 0 x 0 view is fine, while the scale must be above 0. NaN needs its own
  // rows because it compares false with every bound.
  const Case cases[] = {
      {"8192 at scale 2 is 16384 device pixels", 0, 0, 8192, 8192, 2, TAVRIN_PLAYER_OK},
      {"8193 at scale 2", 0, 0, 8193, 10, 2, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"height 8193 at scale 2", 0, 0, 10, 8193, 2, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"scale 0", 0, 0, 10, 10, 0, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"negative scale", 0, 0, 10, 10, -1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"NaN scale", 0, 0, 10, 10, nan, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"NaN x", nan, 0, 10, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"infinite y", 0, std::numeric_limits<double>::infinity(), 10, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"negative width", 0, 0, -1, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"x at 2^24", 16'777'216, -16'777'216, 10, 10, 1, TAVRIN_PLAYER_OK},
      {"x past 2^24", 16'777'217, 0, 10, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"0 x 0", 0, 0, 0, 0, 1, TAVRIN_PLAYER_OK},
  };
  for (const Case& c : cases) {
    // Each case needs its own view, since a view that is already attached refuses a second attach
    // whatever the record holds.
    auto fresh = createLinuxFrameSinkView(recorder.host(buffers));
    TavrinPlayerViewAttach record = sinkAttach(sink, c.width, c.height, c.scale);
    record.x = c.x;
    record.y = c.y;
    EXPECT_EQ(fresh->attach(record), c.expected) << c.name;
    if (c.expected == TAVRIN_PLAYER_OK) {
      // setFrame must accept the same numbers that attach accepted, so the two cannot drift apart
      // in their checks.
      EXPECT_EQ(fresh->setFrame(c.x, c.y, c.width, c.height, c.scale), TAVRIN_PLAYER_OK) << c.name;
    } else {
      EXPECT_EQ(fresh->surface().frameSinkTarget, nullptr) << c.name;
    }
  }
}

TEST_F(FrameSinkViewFixture, RefusesWhatItCannotUse) {
  // A named copy, because the attach record points at it. It differs from the good sink in one
  // missing callback, so that alone must cause the refusal.
  TavrinPlayerFrameSink broken = sink;
  broken.frameReady = nullptr;
  EXPECT_EQ(view->attach(sinkAttach(broken)), TAVRIN_PLAYER_INVALID_ARGUMENT);
  TavrinPlayerViewAttach none = sinkAttach(sink);
  none.handle = 0;
  EXPECT_EQ(view->attach(none), TAVRIN_PLAYER_INVALID_ARGUMENT);

  // host() without an argument leaves the frame buffers null. The record itself is valid here, so
  // the answer is FAILED and not INVALID_ARGUMENT.
  auto withoutBuffers = createLinuxFrameSinkView(recorder.host());
  EXPECT_EQ(withoutBuffers->attach(sinkAttach(sink)), TAVRIN_PLAYER_FAILED);

  // The same view was refused twice above and still attaches now, so a refused record must leave
  // no half-attached state behind.
  ASSERT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_OK);
  EXPECT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(view->setFrame(0, 0, 10, 10, 0), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(view->setMenu(nullptr, 0, nullptr), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_FALSE(view->takesInput());
}

TEST_F(FrameSinkViewFixture, DetachedViewAnswersLikeTheHostExpects) {
  // A detached view still has to report a surface: the X11 kind with window 0, which stands for no
  // window.
  EXPECT_EQ(view->surface().kind, PlayerSurfaceSource::kX11Window);
  EXPECT_EQ(view->surface().window, 0u);
  // The two error codes differ on purpose of the call: tick and setScreen answer INVALID_ARGUMENT
  // when detached, setFrame and setVisible answer NOT_IMPLEMENTED, and detach succeeds with
  // nothing to do.
  EXPECT_EQ(view->tick(), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(view->setScreen(1, 2, true), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(view->setFrame(0, 0, 10, 10, 1), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(view->setVisible(true), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(view->detach(), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(recorder.messages().empty());
  EXPECT_EQ(recorder.frames(), 0);
}

TEST_F(FrameSinkViewFixture, RoundsDevicePixelsHalfAwayFromZero) {
  TavrinPlayerViewAttach record = sinkAttach(sink, 100.5, 20.25, 1);
  record.x = -0.5;
  record.y = 2.5;
  ASSERT_EQ(view->attach(record), TAVRIN_PLAYER_OK);
  const auto target = view->surface().frameSinkTarget;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->x.load(), -1);
  EXPECT_EQ(target->y.load(), 3);
  EXPECT_EQ(target->width.load(), 101);
  EXPECT_EQ(target->height.load(), 20);
  EXPECT_EQ(target->route, TAVRIN_PLAYER_ROUTE_COPY);
  EXPECT_EQ(target->buffers, buffers);
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(101, 20, 1, true));

  // A new frame places the target again, at the new scale.
  ASSERT_EQ(view->setFrame(10.25, -3, 50, 40, 2), TAVRIN_PLAYER_OK);
  // The target fetched before setFrame shows the new numbers, so the view updates it in place and
  // holders need not fetch it again. 10.25 * 2 = 20.5 rounds to 21, and 50 x 40 becomes 100 x 80.
  // The message to the program keeps 50 x 40 and gives the scale beside it.
  EXPECT_EQ(target->x.load(), 21);
  EXPECT_EQ(target->y.load(), -6);
  EXPECT_EQ(target->width.load(), 100);
  EXPECT_EQ(target->height.load(), 80);
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(50, 40, 2, true));

  EXPECT_EQ(roundDevicePixels(-1.5), -2);
  EXPECT_EQ(roundDevicePixels(1.4999), 1);
}

TEST_F(FrameSinkViewFixture, HiddenViewTicksWithoutAskingFrames) {
  ASSERT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_OK);
  ASSERT_EQ(view->setVisible(false), TAVRIN_PLAYER_OK);
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(640, 360, 1, false));
  EXPECT_FALSE(view->surface().shown->load());
  // A hidden view still accepts ticks, but they neither ask for a frame nor take the clock.
  EXPECT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(recorder.frames(), 0);
  EXPECT_TRUE(recorder.clockCalls().empty());
  ASSERT_EQ(view->setVisible(true), TAVRIN_PLAYER_OK);
  EXPECT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(recorder.frames(), 1);
  EXPECT_EQ(view->setScreen(10, 20, true), TAVRIN_PLAYER_OK);
}

TEST_F(FrameSinkViewFixture, TicksTakeTheClockAndHandItBackAfterAPause) {
  ASSERT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_OK);
  std::vector<Clock::time_point> ticks;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(16));
    // Stamped before the tick, so the gap measured from here to a hand-back is never shorter than
    // the one the view saw.
    ticks.push_back(Clock::now());
    ASSERT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  }
  ASSERT_TRUE(recorder.waitUntil([](const ViewHostRecorder& r) {
    const auto calls = r.clockCalls();
    return !calls.empty() && !calls.back().running;
  }));
  EXPECT_EQ(recorder.frames(), 10);
  const std::vector<viewtesting::ClockCall> calls = recorder.clockCalls();
  // One take and one hand-back at least. A stalled machine can add further pairs, so the exact
  // count is checked only below.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls.front().running);
  // Pacing goes back only after 100 ms without a tick: never sooner after the tick before it.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].running) continue;
    // Ends as the latest tick not after this hand-back, because the ticks ascend and the last
    // match wins. With ticks at 0, 16 and 32 ms and a hand-back at 140 ms it is 32, a gap of 108
    // ms.
    Clock::time_point before = ticks.front();
    for (const auto t : ticks)
      if (t <= calls[i].at) before = t;
    EXPECT_GE(calls[i].at - before, std::chrono::milliseconds(100)) << "hand-back " << i;
  }
  // Ticks 16 ms apart keep the view in charge, unless the machine stalled a tick for 100 ms.
  bool stalled = false;
  // The bound is 95 ms and not 100 because the stamps are taken before the ticks, so the view may
  // see a slightly longer gap than they show.
  for (size_t i = 1; i < ticks.size(); ++i) stalled = stalled || ticks[i] - ticks[i - 1] >= std::chrono::milliseconds(95);
  if (!stalled) {
    EXPECT_EQ(calls.size(), 2u);
  }
  // The next tick after the pause takes the clock again, once.
  const size_t before = calls.size();
  ASSERT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(recorder.clockCalls().size(), before + 1);
  EXPECT_TRUE(recorder.clockCalls().back().running);
}

TEST_F(FrameSinkViewFixture, HidingHandsTheClockBackAtOnce) {
  ASSERT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_OK);
  ASSERT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(view->setVisible(false), TAVRIN_PLAYER_OK);
  // Read straight after setVisible with no waiting, so the hand-back has to happen inside that
  // call.
  const auto calls = recorder.clockCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].running);
  EXPECT_FALSE(calls[1].running);
  // The watch thread finds nothing left to hand back.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // 150 ms is longer than the 100 ms pause, so a second hand-back from the thread would have shown
  // up by now.
  EXPECT_EQ(recorder.clockCalls().size(), 2u);
}

TEST_F(FrameSinkViewFixture, DetachRemovesEveryAnnouncedBufferBeforeTheViewIsGone) {
  const auto& counters = linuxFrameSinkCounters();
  // The fixture's own view is already counted in this number, which is why the end of the test
  // expects one less.
  const uint64_t views = counters.views.load();
  ASSERT_EQ(view->attach(sinkAttach(sink)), TAVRIN_PLAYER_OK);
  EXPECT_EQ(counters.attachedViews.load(), 1u);
  // Held past the detach, so that the channel can still be asked whether it is open.
  const auto target = view->surface().frameSinkTarget;
  for (uint32_t id : {4u, 5u, 6u}) {
    TavrinPlayerFrameBuffer buffer{};
    buffer.size = sizeof buffer;
    buffer.id = id;
    target->channel->added(buffer);
  }
  // This tick takes the clock. Without it detach would have nothing to hand back, and the
  // clockCalls().back() below would read from an empty list.
  ASSERT_EQ(view->tick(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(view->detach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(log.read(), (std::vector<std::string>{"added 4", "added 5", "added 6", "removed 4", "removed 5",
                                                  "removed 6"}));
  EXPECT_FALSE(target->channel->isOpen());
  // Detach tells the program that the view is hidden, with the size and scale it last had.
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(640, 360, 1, false));
  EXPECT_FALSE(recorder.clockCalls().back().running);
  EXPECT_EQ(counters.attachedViews.load(), 0u);
  // A second detach says nothing.
  const size_t messages = recorder.messages().size();
  EXPECT_EQ(view->detach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(recorder.messages().size(), messages);
  view.reset();
  EXPECT_EQ(counters.views.load(), views - 1);
}

TEST_F(FrameSinkViewFixture, ResendsTheViewOnlyWhileAttached) {
  view->resendView();
  EXPECT_TRUE(recorder.messages().empty());
  ASSERT_EQ(view->attach(sinkAttach(sink, 320, 200, 2)), TAVRIN_PLAYER_OK);
  view->resendView();
  const auto messages = recorder.messages();
  // The first message comes from attach and the second from resendView, which repeats the current
  // state.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], viewMessageJson(320, 200, 2, true));
}

}  // namespace
}  // namespace tavrin::player
