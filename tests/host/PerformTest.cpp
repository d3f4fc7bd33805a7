// The performance window over a scripted player: the hop to the main thread, the argument, opening and
// closing with the `performing` flag, the closer of "windowClosed" events, the displays and the probe.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScriptedPlayer.h"
#include "StandInFramework.h"
#include "player/player.h"
#include "player/window.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace window = shell::player::window;
using player::Done;
using player::PlayerState;
using player::Result;
using webview::Json;

class PerformFixture : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    // Owning the default context makes this thread the one that may run its work, so posted
    // main-thread work runs only when the test iterates it. The release in `TearDown` must come
    // from the same thread.
    g_main_context_acquire(g_main_context_default());
    PlayerState::Init init;
    init.entry = &scriptedEntryPoints();
    state_ = std::make_shared<PlayerState>(std::move(init));
    app_ = std::make_shared<StandInFramework>(state_, runtime_);
  }

  void TearDown() override {
    // Both the state and `created_` hold the player, so both let go of it before the runtime shuts
    // down and the context is released.
    state_->running_player.reset();
    created_.reset();
    runtime_.shutdown();
    g_main_context_release(g_main_context_default());
  }

  // A scripted player whose "windowClosed" events go to the closer, set running by hand.
  void run() {
    // The closer has to be given at creation, because it is called for events that the player
    // pushes later. It reaches the player through the state, which is why the player is also
    // placed in `running_player`.
    auto created = player::create_player(*state_, true, std::nullopt, 0, window::closer(*app_));
    ASSERT_TRUE(created.ok());
    {
      auto guard = player::lock(state_->running_mutex);
      state_->running_player = created->native;
    }
    created_.emplace(std::move(*created));
    // Forgets the calls made while creating, so the tests can compare the whole list of calls with
    // what they caused themselves.
    script().takeCalls();
  }

  std::vector<std::string> events() {
    // The marker goes in last and the queue keeps its order, so reading up to it returns
    // everything pushed before and ends without closing the queue. The marker itself is left out,
    // and the events read are gone for the next call.
    created_->queue->push_diagnostic("info", "end of the test's reading");
    std::vector<std::string> texts;
    for (;;) {
      auto text = created_->events.recv();
      if (!text || text->find("end of the test's reading") != std::string::npos) break;
      texts.push_back(*text);
    }
    return texts;
  }

  bool performing() {
    auto guard = player::lock(state_->view_mutex);
    return state_->view.performing;
  }

  // Sets the flag without opening a window, for the tests that need the state to say a window is
  // open but want no `window_open` call.
  void setPerforming(bool value) {
    auto guard = player::lock(state_->view_mutex);
    state_->view.performing = value;
  }

  Result<Done> open(const window::Perform& perform) {
    return awaitOn<Done>([&](window::Then<Done> then) { window::open(*app_, perform, std::move(then)); });
  }
  Result<Done> close() {
    return awaitOn<Done>([&](window::Then<Done> then) { window::close_on_main(*app_, std::move(then)); });
  }
  Result<window::Probe> probe(uint64_t timeoutMs) {
    return awaitOn<window::Probe>(
        [&](window::Then<window::Probe> then) { window::probe(*app_, "main", timeoutMs, std::move(then)); });
  }

  // A success gives `(ok)`, so a test that expects an error fails with a readable text instead of
  // asking a good result for its error.
  static std::string errorOf(const auto& result) { return result.ok() ? std::string("(ok)") : result.error(); }

  // Declared before the application that is built with it, and so destroyed after it.
  webview::Runtime runtime_{2, 2};
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<StandInFramework> app_;
  std::optional<player::Created> created_;
};

// Whatever goes wrong on the way to the main thread, the caller's callback still gets an answer:
// the work's own error, a closed channel if the posted work is dropped, a failed wait if the
// blocking task is dropped, or the application's refusal passed on unchanged.
TEST_F(PerformFixture, TheHopAnswersOnTheMainThreadOrSaysWhyNot) {
  auto onMain = awaitOn<bool>([&](window::Then<bool> then) {
    window::on_main<bool>(*app_, [](player::Framework& a) -> Result<bool> { return a.on_main_thread(); },
                          std::move(then));
  });
  ASSERT_TRUE(onMain.ok());
  EXPECT_TRUE(*onMain);

  auto failing = awaitOn<bool>([&](window::Then<bool> then) {
    window::on_main<bool>(*app_, [](player::Framework&) -> Result<bool> { return player::Error{"no"}; },
                          std::move(then));
  });
  EXPECT_EQ(errorOf(failing), "no");

  app_->dropMain = true;
  auto dropped = close();
  // The dropped work takes its sending end with it, and the waiting side reads that as a closed
  // channel rather than waiting on.
  EXPECT_EQ(errorOf(dropped), "receiving on a closed channel");
  app_->dropMain = false;

  app_->dropBlocking = true;
  EXPECT_EQ(errorOf(close()), "the blocking task did not complete");
  app_->dropBlocking = false;

  app_->refusal = "the application's event loop has ended";
  EXPECT_EQ(errorOf(close()), "the application's event loop has ended");
}

TEST(PerformReader, TakesBothFormsIgnoresOtherKeysAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> repeated;
    std::optional<window::Perform> perform;
  };
  // Absent sizes read as 0, but a size that is present must be a number, so `null` is refused. The
  // display must fit 32 bits without a sign: 4294967295 is read and 4294967296 is not. An array
  // needs its first two values and may carry both sizes; one value or five are refused. A negative
  // size is still a number here and is refused only on opening.
  const std::vector<Case> cases = {
      {"required keys only", R"({"display": 1, "fullScreen": true})", {}, window::Perform{1, true, 0, 0}},
      {"every key and one more", R"({"display": 0, "fullScreen": false, "width": 800, "height": 600.5, "x": 3})", {},
       window::Perform{0, false, 800, 600.5}},
      {"two values", "[2, false]", {}, window::Perform{2, false, 0, 0}},
      {"four values", "[4294967295, true, 1, 2]", {}, window::Perform{4294967295u, true, 1, 2}},
      {"negative sizes are read", R"({"display": 0, "fullScreen": false, "width": -1, "height": -0.5})", {},
       window::Perform{0, false, -1, -0.5}},
      {"no fullScreen", R"({"display": 0})", {}, std::nullopt},
      {"no display", R"({"fullScreen": true})", {}, std::nullopt},
      {"display -1", R"({"display": -1, "fullScreen": true})", {}, std::nullopt},
      {"display 2^32", R"({"display": 4294967296, "fullScreen": true})", {}, std::nullopt},
      {"display 1.5", R"({"display": 1.5, "fullScreen": true})", {}, std::nullopt},
      {"fullScreen a text", R"({"display": 0, "fullScreen": "yes"})", {}, std::nullopt},
      {"width null", R"({"display": 0, "fullScreen": true, "width": null})", {}, std::nullopt},
      {"a repeated display", R"({"display": 0, "fullScreen": true})", {"/perform/display"}, std::nullopt},
      {"one value", "[0]", {}, std::nullopt},
      {"five values", "[0, true, 1, 2, 3]", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<window::Perform> read;
    // A refusal leaves `read` empty, which is what the refused cases expect; an exception of
    // another type is not caught and fails the test.
    try {
      read = window::read_perform(Json::parse(c.json), c.repeated);
    } catch (const webview::ConversionError&) {
    }
    EXPECT_EQ(read, c.perform);
  }
}

TEST_F(PerformFixture, SizesThatAreNotSizesNeverReachThePlayer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first round has no player and still gets the size error, so sizes are checked before the
  // player is looked for. The second round shows that a running player is not asked either.
  for (bool running : {false, true}) {
    if (running) run();
    // One bad side is enough, and full screen does not excuse it: the last case is full screen
    // with an infinite negative height.
    for (auto perform : {window::Perform{0, false, -1, 0}, window::Perform{0, false, 0, -0.5},
                         window::Perform{0, false, nan, 0}, window::Perform{0, true, 0, -INFINITY}}) {
      EXPECT_EQ(errorOf(open(perform)), "the window's size is not a size");
    }
  }
  EXPECT_TRUE(script().takeCalls().empty());
  EXPECT_FALSE(performing());
}

// The flag follows what the player has confirmed: it is set after a successful open and cleared
// after a successful close, and a refused call leaves it as it was.
TEST_F(PerformFixture, OpenAndCloseKeepThePerformingFlag) {
  EXPECT_EQ(errorOf(open({0, false, 0, 0})), "the player is not running");
  // Nothing open: success, and nobody is asked.
  EXPECT_TRUE(close().ok());
  run();
  // Negative zero is not below zero, so it passes the size check that turns away -0.5, and it
  // compares equal to 0.0 in the record below.
  ASSERT_TRUE(open({1, false, -0.0, 0}).ok());
  EXPECT_TRUE(performing());
  ASSERT_EQ(script().windows.size(), 1u);
  EXPECT_EQ(script().windowTitles[0], "Tavrin");
  EXPECT_EQ(script().windows[0].size, 40u);
  EXPECT_EQ(script().windows[0].display, 1u);
  EXPECT_EQ(script().windows[0].fullScreen, 0u);
  EXPECT_EQ(script().windows[0].width, 0.0);
  EXPECT_EQ(script().windows[0].height, 0.0);

  // A second open reaches the player, which refuses it; the flag stays.
  script().statusesOf["window_open"] = {1};
  EXPECT_EQ(errorOf(open({0, true, 0, 0})), "an argument is null, empty or out of range");
  EXPECT_TRUE(performing());

  // The failed close keeps the flag, so the next close still asks the player. By then the scripted
  // 7 is used up, the close succeeds and the flag is cleared.
  script().statusesOf["window_close"] = {7};
  EXPECT_EQ(errorOf(close()), "the player tried and failed");
  EXPECT_TRUE(performing());
  EXPECT_TRUE(close().ok());
  EXPECT_FALSE(performing());
  EXPECT_EQ(script().takeCalls(),
            (std::vector<std::string>{"window_open", "window_open", "window_close", "window_close"}));

  // Set with no player: the flag stays.
  setPerforming(true);
  state_->running_player.reset();
  // With the flag set, a close needs the player and reports that it is missing. With the flag
  // clear, the same close at the start of this test succeeded without one.
  EXPECT_EQ(errorOf(close()), "the player is not running");
  EXPECT_TRUE(performing());
}

// The event only asks for a close. The closer posts the work to the main thread, where the
// player's own `window_close` runs and the flag is cleared if it succeeds.
TEST_F(PerformFixture, WindowClosedEventsCloseThroughThePlayerOnTheMainThread) {
  run();
  const char* closed = R"({"kind":"windowClosed","version":1})";
  // No window: nothing changes, nothing is reported.
  created_->queue->push(closed);
  // The push alone does not close anything here; the posted work runs when this thread drains the
  // main context.
  drainMain();
  EXPECT_TRUE(script().takeCalls().empty());

  ASSERT_TRUE(open({0, true, 0, 0}).ok());
  script().takeCalls();
  script().statusesOf["window_close"] = {7};
  created_->queue->push(closed);
  drainMain();
  // The failure leaves the flag set, so the next event tries the close again instead of finding
  // nothing open.
  EXPECT_TRUE(performing());
  // From another thread, as the player's threads call it.
  std::thread([&] { created_->queue->push(closed); }).join();
  // Joining the thread shows only that the event was pushed. The close still has to run on this
  // thread, so the context is iterated until the flag clears.
  iterateMainUntil([&] { return !performing(); });
  EXPECT_EQ(script().takeCalls(), (std::vector<std::string>{"window_close", "window_close"}));
  // The closer does not consume events: all three reach the reader as well. The diagnostic follows
  // the second one, since the event is queued before its close is tried, and the successful close
  // adds nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          closed,
                          closed,
                          R"({"kind":"diagnostic","level":"error","message":"the performance window did not close: the player tried and failed","version":1})",
                          closed}));
}

TEST_F(PerformFixture, DisplaysComeAsThePlayerListsThem) {
  EXPECT_EQ(errorOf(awaitOn<webview::OrderedJson>([&](auto then) { window::displays(*app_, std::move(then)); })),
            "the player is not running");
  run();
  auto listed = awaitOn<webview::OrderedJson>([&](auto then) { window::displays(*app_, std::move(then)); });
  ASSERT_TRUE(listed.ok());
  // The order of the keys is part of the expected text, as is the empty name of the second
  // display, which is passed on and not replaced.
  EXPECT_EQ(listed->dump(),
            R"([{"index":0,"name":"HDMI-1","width":1920.0,"height":1080.0,"scale":1.0,"isPrimary":true},)"
            R"({"index":1,"name":"","width":1920.0,"height":1080.0,"scale":1.0,"isPrimary":false}])");
  script().status = 7;
  EXPECT_EQ(errorOf(awaitOn<webview::OrderedJson>([&](auto then) { window::displays(*app_, std::move(then)); })),
            "the player tried and failed");
}

TEST_F(PerformFixture, TheProbeNeedsAPlayerAndAnOpenWindow) {
  EXPECT_EQ(errorOf(probe(0)), "the player is not running");
  run();
  // The player is checked before the window. Both refusals come before the application is asked
  // anything, so its main window is not touched.
  EXPECT_EQ(errorOf(probe(0)), "the performance window is not open");
  EXPECT_TRUE(app_->requests().empty());
}

// The probe minimizes the main window, then reads the frame counts after each wait of 100 ms. It
// ends at 60 presented frames, at 600 frames of any sort, or when the time is over, and answers
// with the counts gained since it began.
TEST_F(PerformFixture, TheProbeSamplesEvery100MsUntilEnoughFramesOrTheDeadline) {
  run();
  setPerforming(true);
  struct Case {
    const char* name;
    uint64_t timeoutMs;
    // Events pushed before the sample of the given number; 0 is before the probe (the baseline).
    std::map<int, std::vector<std::string>> pushes;
    int sleeps;
    window::Probe probe;
  };
  auto frameTime = [](int frames, int presented, int skipped) {
    return Json{{"frames", frames}, {"kind", "frameTime"}, {"presented", presented}, {"skipped", skipped},
                {"version", 1}}
        .dump();
  };
  // Time decides the number of waits: 1000 ms gives 10, 300 ms gives 3, and 120000 ms is cut to
  // 60000 and gives 600, while 0 still takes one sample. In the fourth case two events of 300
  // frames reach 600 at the third sample with only 4 presented. In the fifth, the 500 frames from
  // before the probe are not counted, which leaves 10.
  const std::vector<Case> cases = {
      {"timeout 0 samples once", 0, {}, 1, {0, 0, 0, true, false}},
      {"no frames wait the whole time", 1000, {}, 10, {0, 0, 0, true, false}},
      {"60 presented in the first 100 ms", 5000, {{1, {frameTime(61, 60, 1)}}}, 1, {61, 60, 1, true, false}},
      {"600 frames, few presented", 5000, {{3, {frameTime(300, 2, 0), frameTime(300, 2, 298)}}}, 3,
       {600, 4, 298, true, false}},
      {"counts from the probe's start", 300, {{0, {frameTime(500, 50, 9)}}, {2, {frameTime(10, 1, 2)}}}, 3,
       {10, 1, 2, true, false}},
      {"the wait ends at 60 s", 120000, {}, 600, {0, 0, 0, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<StandInFramework>(state_, runtime_);
    if (auto before = c.pushes.find(0); before != c.pushes.end()) {
      for (const auto& text : before->second) created_->queue->push(text);
    }
    // The events go in during the wait that precedes the numbered sample, so that sample already
    // sees them. Entry 0 was pushed above and is passed over here.
    app->onSleep = [&c, this](int n) {
      if (auto found = c.pushes.find(n); found != c.pushes.end() && n > 0) {
        for (const auto& text : found->second) created_->queue->push(text);
      }
    };
    // A new application for each case starts its wait count and its list of requests at nothing;
    // the player and its running totals are carried over, which the baseline has to absorb.
    app_ = app;
    auto answer = probe(c.timeoutMs);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.probe);
    EXPECT_EQ(app->sleeps(), c.sleeps);
    // The requests are posted, not waited for.
    drainMain();
    // The window is restored last, after it has been asked whether it is minimized; restoring it
    // earlier would spoil that answer.
    EXPECT_EQ(app->requests(),
              (std::vector<std::string>{"isX11", "minimize main", "isMinimized main", "unminimize main"}));
    EXPECT_TRUE(app->requestsOnMain());
  }
}

// The answer tells what the window reports, not what was asked of it, and the window is brought
// back on each of the paths tried here.
TEST_F(PerformFixture, TheProbeSaysWhatTheWindowDid) {
  run();
  setPerforming(true);
  // A window manager that does not minimize.
  app_->minimizeTakes = false;
  auto answer = probe(0);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->to_json().dump(),
            R"({"frames":0,"presented":0,"skipped":0,"isMinimized":false,"isHidden":false})");

  // Not X11: hidden and shown, never asked whether minimized.
  auto other = std::make_shared<StandInFramework>(state_, runtime_);
  // Here hiding stands in for minimizing, so `isHidden` is true and `isMinimized` stays false
  // without the question being put.
  other->x11 = false;
  app_ = other;
  answer = probe(0);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->to_json().dump(), R"({"frames":0,"presented":0,"skipped":0,"isMinimized":false,"isHidden":true})");
  drainMain();
  EXPECT_EQ(other->requests(), (std::vector<std::string>{"isX11", "hide main", "show main"}));

  // A wait that never ran: the window still comes back, and the failure is the answer.
  auto dropping = std::make_shared<StandInFramework>(state_, runtime_);
  // The display check's wait runs; the frame wait and the wait for the question's answer do not.
  dropping->blockingBudget = 1;
  app_ = dropping;
  answer = probe(0);
  EXPECT_EQ(errorOf(answer), "the blocking task did not complete");
  drainMain();
  // The requests match those of a probe that succeeds: the restoring one does not depend on the
  // waits having run.
  EXPECT_EQ(dropping->requests(),
            (std::vector<std::string>{"isX11", "minimize main", "isMinimized main", "unminimize main"}));
}

}  // namespace
}  // namespace tavrin::host_test
