// The player's view in the main window over a scripted player and a recording compositor: the frame's
// reader and rules, what attach, frame, visible and detach leave in the view state, and the failures
// that reach the page only as diagnostics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScriptedPlayer.h"
#include "StandInFramework.h"
#include "player/compositor/compositor.h"
#include "player/compositor/probe/Probe.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace view = shell::player::view;
namespace compositor = shell::player::compositor;
using player::PlayerState;
using webview::Json;

// The text that a scripted status of 4 turns into in the diagnostics below.
constexpr const char* kNotImplemented = "this build or platform does not implement the call";

class ViewFixture : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    g_main_context_acquire(g_main_context_default());
    // The installed closures point into compositor_, so TearDown has to uninstall them before the
    // fixture's members are destroyed.
    view::use_compositor(compositor_.calls_into());
    PlayerState::Init init;
    init.entry = &scriptedEntryPoints();
    state_ = std::make_shared<PlayerState>(std::move(init));
    app_ = std::make_shared<StandInFramework>(state_, runtime_);
  }

  void TearDown() override {
    iterateMainUntil([] { return true; });
    // Placements leave settling tasks on the blocking pool; they read the player, so they end first.
    runtime_.shutdown();
    // The state and created_ share one player, so both references must go before it is destroyed.
    state_->running_player.reset();
    created_.reset();
    view::use_compositor(std::nullopt);
    g_main_context_release(g_main_context_default());
  }

  // A scripted player set running by hand, so that its queue can be read here.
  void run() {
    auto created = player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok());
    // The player is shared with the state before created is moved from; the other way round the
    // state would receive an empty pointer.
    state_->running_player = created->native;
    created_.emplace(std::move(*created));
    // Drops the calls made while creating the player, so that a test sees those of its own
    // commands.
    script().takeCalls();
  }

  // The texts queued so far.
  std::vector<std::string> events() {
    // Pushes a marker behind the queued texts and reads up to it, so the loop has a certain end.
    // It needs run() to have been called, since it reads created_ without a check.
    created_->queue->push_diagnostic("info", "end of the test's reading");
    std::vector<std::string> texts;
    for (;;) {
      auto text = created_->events.recv();
      if (!text || text->find("end of the test's reading") != std::string::npos) break;
      texts.push_back(*text);
    }
    return texts;
  }

  static std::string diagnostic(const std::string& message) {
    return Json{{"kind", "diagnostic"}, {"level", "error"}, {"message", "the player's view: " + message}, {"version", 1}}
        .dump();
  }

  player::ViewState viewState() {
    // Copies the state out under its lock, so a test compares one consistent snapshot.
    auto guard = player::lock(state_->view_mutex);
    return state_->view;
  }

  // Declared before app_, which holds a reference to it: members are destroyed in reverse order,
  // so the framework goes first.
  webview::Runtime runtime_{2, 2};
  RecordingCompositor compositor_;
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<StandInFramework> app_;
  std::optional<player::Created> created_;
};

TEST(ViewFrameReader, TakesBothFormsAndRefusesOtherShapes) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> repeated;
    std::optional<view::Frame> frame;  // none: refused
  };
  // An array must have exactly five numbers, while an object may carry extra keys. The repeated
  // keys come as pointers from the whole arguments, so "/frame/width" refuses the frame, but
  // "/other/width" and the unused "/frame/extra" do not.
  const std::vector<Case> cases = {
      {"array", "[0, 0, 640, 360, 1]", {}, view::Frame{0, 0, 640, 360, 1}},
      {"object with an extra key", R"({"x": 1.5, "y": -2, "width": 640, "height": 360, "scale": 2, "id": 7})", {},
       view::Frame{1.5, -2, 640, 360, 2}},
      {"four numbers", "[0, 0, 640, 360]", {}, std::nullopt},
      {"six numbers", "[0, 0, 640, 360, 1, 1]", {}, std::nullopt},
      {"a repeated key", R"({"x": 0, "y": 0, "width": 640, "height": 360, "scale": 1})", {"/frame/width"}, std::nullopt},
      {"a repeated key elsewhere", R"({"x": 0, "y": 0, "width": 640, "height": 360, "scale": 1})",
       {"/other/width", "/frame/extra"}, view::Frame{0, 0, 640, 360, 1}},
      {"a missing key", R"({"x": 0, "y": 0, "width": 640, "height": 360})", {}, std::nullopt},
      {"a text for a number", R"({"x": "0", "y": 0, "width": 640, "height": 360, "scale": 1})", {}, std::nullopt},
      {"a text in the array", R"([0, 0, "640", 360, 1])", {}, std::nullopt},
      {"a number", "5", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<view::Frame> read;
    try {
      // Only a ConversionError counts as a refusal and leaves the result empty; another exception
      // would fail the test.
      read = view::read_frame(Json::parse(c.json), c.repeated);
    } catch (const webview::ConversionError&) {
    }
    EXPECT_EQ(read, c.frame);
  }
}

TEST_F(ViewFixture, OnlyRectanglesArePlacedAndTheRuleComesBeforeThePlayer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    view::Frame frame;
    bool rectangle;
  };
  // Zero width or height still makes a rectangle, and so does a negative position. A negative
  // side, a scale of zero or less, and a number that is not finite do not.
  const std::vector<Case> cases = {
      {"width 0", {0, 0, 0, 360, 1}, true},
      {"height 0", {0, 0, 640, 0, 1}, true},
      {"x -50", {-50, 0, 640, 360, 1}, true},
      {"width -1", {0, 0, -1, 360, 1}, false},
      {"scale 0", {0, 0, 640, 360, 0}, false},
      {"scale -1", {0, 0, 640, 360, -1}, false},
      {"NaN y", {0, nan, 640, 360, 1}, false},
      {"infinite height", {0, 0, 640, inf, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No player runs: a rectangle gets as far as asking for one.
    for (bool attach : {true, false}) {
      // The two error texts reveal the order of the checks: a bad frame is refused as such even
      // without a player, and a good one fails only at the next step.
      auto placed = view::place(*app_, c.frame, attach);
      ASSERT_FALSE(placed.ok());
      EXPECT_EQ(placed.error(), c.rectangle ? "the player is not running" : "the frame is not a rectangle");
    }
  }
  EXPECT_TRUE(compositor_.take().empty());
}

TEST_F(ViewFixture, AttachFrameVisibleAndDetachLeaveTheirMarks) {
  run();
  ASSERT_TRUE(view::attach(*app_, "main", {10.25, 3.75, 100.5, 50, 2}).ok());
  EXPECT_EQ(app_->requests(), std::vector<std::string>{"background main 0,0,0,0"});
  // The state holds whole pixels, the page's values times the scale: 10.25 * 2 = 20.5 becomes 21,
  // 3.75 * 2 = 7.5 becomes 8, 100.5 * 2 is 201 and 50 * 2 is 100. The flags after them are
  // attached, performing and visible.
  EXPECT_EQ(viewState(), (player::ViewState{21, 8, 201, 100, true, false, true}));
  ASSERT_EQ(script().attaches.size(), 1u);
  const TavrinPlayerViewAttach& record = script().attaches[0];
  EXPECT_EQ(record.size, 88u);
  EXPECT_EQ(record.kind, 3u);
  // The handle is the address of the compositor's sink record, so that record has to stay where it
  // is while the view is attached.
  EXPECT_EQ(record.handle, reinterpret_cast<uint64_t>(&compositor_.sink));
  EXPECT_EQ(record.context, 0u);
  EXPECT_EQ(record.windowSystem, 1u);
  // The player receives the page's own numbers along with the scale; the rounding above concerns
  // the view state alone.
  EXPECT_EQ(std::vector<double>({record.x, record.y, record.width, record.height, record.scale}),
            std::vector<double>({10.25, 3.75, 100.5, 50, 2}));
  EXPECT_EQ(record.takesInput, 0u);
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"sink_target", "attached 10.25,3.75,100.5,50,2"}));

  // Halves go away from zero; a move keeps the visibility.
  ASSERT_TRUE(view::place(*app_, {-2.5, 0.25, 0.5, 7, 1}, false).ok());
  // -2.5 becomes -3, 0.25 becomes 0 and 0.5 becomes 1.
  EXPECT_EQ(viewState(), (player::ViewState{-3, 0, 1, 7, true, false, true}));
  EXPECT_EQ(script().frames.back(), (std::vector<double>{-2.5, 0.25, 0.5, 7, 1}));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"sink_target", "moved -2.5,0.25,0.5,7,1"}));

  ASSERT_TRUE(view::set_visible(*app_, false).ok());
  EXPECT_FALSE(viewState().visible);
  ASSERT_TRUE(view::place(*app_, {0, 0, 640, 360, 1}, false).ok());
  // The move succeeds while the view is hidden and must not show it again: the last flag, visible,
  // stays false.
  EXPECT_EQ(viewState(), (player::ViewState{0, 0, 640, 360, true, false, false}));
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"set_visible false", "sink_target", "moved 0,0,640,360,1"}));

  {
    auto guard = player::lock(state_->view_mutex);
    // Set by hand to show that detach and attach leave this flag alone, while detach zeroes the
    // rectangle and clears attached and visible.
    state_->view.performing = true;
  }
  ASSERT_TRUE(view::detach(*app_).ok());
  EXPECT_EQ(viewState(), (player::ViewState{0, 0, 0, 0, false, true, false}));
  EXPECT_EQ(compositor_.take(), std::vector<std::string>{"detached"});

  ASSERT_TRUE(view::attach(*app_, "main", {1, 2, 3, 4, 1}).ok());
  // Attaching makes the view visible again, although it was hidden before the detach.
  EXPECT_EQ(viewState(), (player::ViewState{1, 2, 3, 4, true, true, true}));
  EXPECT_EQ(events(), std::vector<std::string>{});
  // The numbers are written as floating point, as in 1.0, even though the state holds whole
  // pixels. The compositor reports no route here, so the three route keys are present with null.
  EXPECT_EQ(view::state_json(*state_).dump(),
            R"({"isAttached":true,"isPerforming":true,"isVisible":true,"x":1.0,"y":2.0,"width":3.0,"height":4.0,)"
            R"("route":null,"fallbackFrom":null,"fallbackReason":null})");
}

TEST_F(ViewFixture, FailuresOfTheWorkReachThePageOnlyAsDiagnostics) {
  run();
  // A move before any attach: the player refuses, the command does not.
  script().statusesOf["view_set_frame"] = {4};
  ASSERT_TRUE(view::place(*app_, {0, 0, 640, 360, 1}, false).ok());
  EXPECT_EQ(viewState(), player::ViewState{});
  // The sink was fetched before the player refused, and no "moved" follows: the compositor is told
  // of a move after the player has accepted it.
  EXPECT_EQ(compositor_.take(), std::vector<std::string>{"sink_target"});

  // No frame sink: the player is not asked.
  compositor_.sinkFailure = "the preview's GL area is not in the window";
  ASSERT_TRUE(view::attach(*app_, "main", {0, 0, 640, 360, 1}).ok());
  EXPECT_EQ(viewState(), player::ViewState{});
  compositor_.sinkFailure.reset();

  // The player refuses the attach: the compositor hears nothing of it.
  script().statusesOf["view_attach"] = {1};
  ASSERT_TRUE(view::attach(*app_, "main", {0, 0, 640, 360, 1}).ok());
  EXPECT_EQ(viewState(), player::ViewState{});
  // One entry is from the attach whose sink failed and one from the attach the player refused.
  // Neither led to "attached".
  EXPECT_EQ(compositor_.take(), (std::vector<std::string>{"sink_target", "sink_target"}));

  // A visibility change the player refuses changes nothing.
  ASSERT_TRUE(view::attach(*app_, "main", {0, 0, 640, 360, 1}).ok());
  script().statusesOf["view_set_visible"] = {4};
  ASSERT_TRUE(view::set_visible(*app_, false).ok());
  // The state follows the player's answer, not the request, so the view still counts as visible.
  EXPECT_TRUE(viewState().visible);

  // A detach the player refuses has still cleared the fields, and the compositor lets go all the same.
  compositor_.take();
  script().statusesOf["view_detach"] = {4};
  ASSERT_TRUE(view::detach(*app_).ok());
  // Detaching is the exception to changing state after acceptance: the fields are cleared and the
  // compositor is released even when the player refuses, so a failed detach cannot leave the view
  // half attached.
  EXPECT_EQ(viewState(), player::ViewState{});
  EXPECT_EQ(compositor_.take(), std::vector<std::string>{"detached"});

  // One diagnostic per failed command, in the order of the commands: the move, the missing sink,
  // the attach, the visibility and the detach. The successful attach in between adds none.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          diagnostic(kNotImplemented),
                          diagnostic("the preview's GL area is not in the window"),
                          diagnostic("an argument is null, empty or out of range"),
                          diagnostic(kNotImplemented),
                          diagnostic(kNotImplemented),
                      }));
}

TEST_F(ViewFixture, WithoutAPlayerTheCommandsSayItAndTheStateStillAnswers) {
  auto attached = view::attach(*app_, "main", {0, 0, 640, 360, 1});
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), "the player is not running");
  // The window is transparent all the same.
  EXPECT_EQ(app_->requests(), std::vector<std::string>{"background main 0,0,0,0"});
  for (auto status : {view::set_visible(*app_, true), view::detach(*app_)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "the player is not running");
  }
  EXPECT_EQ(view::state_json(*state_).dump(),
            R"({"isAttached":false,"isPerforming":false,"isVisible":false,"x":0.0,"y":0.0,"width":0.0,"height":0.0,)"
            R"("route":null,"fallbackFrom":null,"fallbackReason":null})");
  // The route is asked from the compositor each time the state is read, so it shows up without a
  // player and without another command.
  compositor_.route = {"copy", "dmabuf", std::nullopt};
  EXPECT_EQ(view::state_json(*state_).dump(),
            R"({"isAttached":false,"isPerforming":false,"isVisible":false,"x":0.0,"y":0.0,"width":0.0,"height":0.0,)"
            R"("route":"copy","fallbackFrom":"dmabuf","fallbackReason":null})");
  EXPECT_TRUE(script().takeCalls().empty());
}

TEST_F(ViewFixture, AFailedBackgroundOrHandOverIsTheCommandsAnswer) {
  run();
  // This failure comes before the work is handed over, so it is the command's own answer, and the
  // compositor is not even asked for its sink.
  app_->backgroundFailure = "no window has the label main";
  auto attached = view::attach(*app_, "main", {0, 0, 640, 360, 1});
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), "no window has the label main");
  EXPECT_TRUE(compositor_.take().empty());
  app_->backgroundFailure.reset();

  // From a thread other than the main one the work is handed over; a refusal is the answer.
  app_->refusal = "the application's event loop has ended";
  player::Status fromElsewhere = player::done();
  // The thread does not own the main context, so place() has to hand its work over and meets the
  // refusal. Joining before the check makes the written status visible to this thread.
  std::thread([&] { fromElsewhere = view::place(*app_, {0, 0, 640, 360, 1}, true); }).join();
  ASSERT_FALSE(fromElsewhere.ok());
  EXPECT_EQ(fromElsewhere.error(), "the application's event loop has ended");
  EXPECT_EQ(viewState(), player::ViewState{});
}

TEST_F(ViewFixture, WorkHandedOverRunsOnTheMainThreadInOrder) {
  run();
  std::vector<player::Status> answers;
  std::thread([&] {
    answers.push_back(view::place(*app_, {0, 0, 10, 10, 1}, true));
    for (int i = 1; i <= 20; ++i) answers.push_back(view::place(*app_, {0, 0, 10.0 + i, 10, 1}, false));
    answers.push_back(view::set_visible(*app_, false));
  }).join();
  // An ok answer here means that the work was accepted for the main thread, not that it was done.
  for (const auto& answer : answers) EXPECT_TRUE(answer.ok());
  // Nothing has run yet: the work waits for the main thread.
  EXPECT_EQ(viewState(), player::ViewState{});
  // The attach and the 20 moves give two entries each, "sink_target" and the call itself, and the
  // visibility change gives one: 21 * 2 + 1 = 43.
  iterateMainUntil([&] { return compositor_.calls.size() >= 43; });
  auto calls = compositor_.take();
  ASSERT_EQ(calls.size(), 43u);
  EXPECT_EQ(calls[1], "attached 0,0,10,10,1");
  // Each placement takes two entries after the attach pair at 0 and 1, so move i is at 2 * i + 1:
  // the first at 3, the twentieth at 41. Each has its own width, so a swapped or skipped move
  // would be noticed.
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(calls[2 * i + 1], "moved 0,0," + std::to_string(10 + i) + ",10,1");
  EXPECT_EQ(calls[42], "set_visible false");
  // The last move won, with width 10 + 20 = 30, and the later visibility change left the rectangle
  // as it was.
  EXPECT_EQ(viewState(), (player::ViewState{0, 0, 30, 10, true, false, false}));
}

TEST(ViewProbePoints, PagePointsBecomeWindowPixels) {
  struct Case {
    double page;
    int offset;
    int scale;
    int32_t pixel;
  };
  // The results fit (page + offset) * scale with halves rounded away from zero: (1.25 + 2) * 2 =
  // 6.5 becomes 7, and -2.5 becomes -3. NaN gives 0 whatever the offset. Values beyond the 32-bit
  // range stop at its ends, since converting them directly would be undefined.
  const std::vector<Case> cases = {
      {10.4, 0, 1, 10},          {2.5, 0, 1, 3},
      {-2.5, 0, 1, -3},          {1.25, 2, 2, 7},
      {std::nan(""), 5, 2, 0},   {1e12, 0, 1, std::numeric_limits<int32_t>::max()},
      {-1e12, 0, 2, std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compositor::window_pixel(c.page, c.offset, c.scale), c.pixel) << c.page << " " << c.offset << " " << c.scale;
  }
  // Reduces a reading to the number of points, with an empty result for a refusal, so that an
  // empty list, read as 0, stays distinct from an error.
  auto read = [](const char* json, std::vector<std::string> repeated = {}) -> std::optional<size_t> {
    try {
      return view::read_points(Json::parse(json), repeated).size();
    } catch (const webview::ConversionError&) {
      return std::nullopt;
    }
  };
  EXPECT_EQ(read("[]"), 0u);
  EXPECT_EQ(read(R"([{"x": 1, "y": 2.5, "z": 0}, {"x": -1, "y": 0}])"), 2u);
  EXPECT_EQ(read(R"([{"x": 1}])"), std::nullopt);
  EXPECT_EQ(read(R"([{"x": 1, "y": "2"}])"), std::nullopt);
  // The pointer names y of the second point, so one repeated key refuses the whole list.
  EXPECT_EQ(read(R"([{"x": 1, "y": 2}, {"x": 1, "y": 2}])", {"/points/1/y"}), std::nullopt);
  EXPECT_EQ(read(R"({"x": 1, "y": 2})"), std::nullopt);
  // A point of another type names the record it should be.
  for (const char* point : {R"(["here"])", "[3]", "[null]", "[true]"}) {
    try {
      view::read_points(Json::parse(point), {});
      ADD_FAILURE() << point << " was read";
    } catch (const webview::ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find("expected struct ProbePoint"), std::string::npos) << point << ": " << e.what();
      // The message begins with the position of the item that could not be read, counted from
      // zero.
      EXPECT_TRUE(std::string(e.what()).starts_with("item 0: ")) << e.what();
    }
  }
}

TEST_F(ViewFixture, TheProbeNeedsTheSelfTestAndThePreview) {
  auto probe = [&](bool selfTest) {
    // The probe answers through a callback, so the main context is iterated until the answer
    // comes; without one, awaitOn would fail the test and give "(no answer)".
    return awaitOn<webview::OrderedJson>([&](player::window::Then<webview::OrderedJson> then) {
      view::probe(*app_, selfTest, {{0, 0}}, std::move(then));
    });
  };
  auto outside = probe(false);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "the self-test was not requested");
  // The compositor is not installed on this main thread.
  auto noPreview = probe(true);
  ASSERT_FALSE(noPreview.ok());
  EXPECT_EQ(noPreview.error(), "the preview's GL area is not in the window");
  // The hop is now accepted but its task is destroyed unrun. The probe must still call back, here
  // with the error of a closed channel, or its caller would wait forever.
  app_->dropMain = true;
  auto dropped = probe(true);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "receiving on a closed channel");
}

}  // namespace
}  // namespace tavrin::host_test
