// The player's view state machine, the performance window, the surface hand-over, presenting, view messages,
// the adapter record and frame-buffer release, driven through fake views and a fake window platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "FakeViews.h"
#include "ThreadTestSupport.h"
#include "runtime/JsThread.h"
#include "views/PlayerPresentation.h"

namespace tavrin::player::testing {
namespace {

using Calls = std::vector<std::string>;

// Searched for inside the diagnostic event, so the wording must match the presenter's.
constexpr const char* kNoSurfaceWarning = "no surface could be made for the view";

// A valid record that tests change one field at a time. Handle 7 marks the host's own view in the
// call log, which tells it from the view inside a performance window.
TavrinPlayerViewAttach viewRecord(uint32_t kind = kFakeChildKind, bool takesInput = true) {
  TavrinPlayerViewAttach record{};
  record.size = sizeof record;
  record.kind = kind;
  record.handle = 7;
  record.width = 320;
  record.height = 200;
  record.scale = 2;
  record.takesInput = takesInput ? 1 : 0;
  return record;
}

// Apart from the size it is all zeros, which asks for the default title and dimensions.
TavrinPlayerWindowConfig windowConfig() {
  TavrinPlayerWindowConfig config{};
  config.size = sizeof config;
  return config;
}

// Each test gets a presentation wired to fakes. The fake view and window platform log their calls
// as strings in world, the host callbacks collect into the vectors below, and readCanvas hands
// over whatever canvas the fixture holds. Many tests empty the log with takeCalls first, so the
// next comparison covers just the step they examine.
class PresentationTest : public ::testing::Test {
 protected:
  PresentationTest() {
    // The fakes report into this world, so it is installed before the presentation can make a view
    // and removed after the presentation is gone.
    installFakeWorld(&world);
    PresentationHost host{thread, false, {}, {}, {}, {}, {}};
    host.postEvent = [this](std::string event) {
      // The host callbacks share one mutex, since they may run on a thread other than the test's.
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
    host.reportDiagnostic = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mutex);
      diagnostics.push_back(std::string(level) + ": " + std::string(message));
    };
    host.postMessage = [](std::string) {};
    host.setClockPaused = [this](bool paused) {
      std::lock_guard lock(mutex);
      clockPaused.push_back(paused);
    };
    // The same publisher object is kept by the fixture, which lets a test look at it from the live
    // sources' side.
    host.publish = publish;
    PresentationServices services;
    services.viewFactories = fakeViewFactories();
    services.windowPlatform = fakeWindowPlatform();
    // The member is read at each call, so drawCanvas takes effect on a presentation that already
    // exists. Until then the answer is null, as for a value that is no canvas.
    services.readCanvas = [this](jsi::Runtime&, const jsi::Value&) { return canvas; };
    presentation = std::make_unique<PlayerPresentation>(std::move(host), std::move(services));
  }

  ~PresentationTest() override {
    // Views and publishing end before the presenter is dropped, and the thread stops after the
    // presentation that refers to it is gone. The teardown test has already made some of these
    // calls itself, so they must bear being repeated.
    presentation->closeViews();
    presentation->clearPublish();
    presentation->destroyOnJsThread();
    presentation.reset();
    thread.stop();
    installFakeWorld(nullptr);
  }

  // The record is a local copy that dies when the call returns. What the presentation needs later,
  // such as the host's record during a performance, it must have copied.
  TavrinPlayerStatus attach(TavrinPlayerViewAttach record = viewRecord()) { return presentation->viewAttach(&record); }
  TavrinPlayerStatus openWindow(TavrinPlayerWindowConfig config = windowConfig()) {
    return presentation->windowOpen(&config);
  }
  // A canvas the program drew into, as the canvases binding would hand it over.
  void drawCanvas() {
    // The wgpu handles inside are empty. The canvas counts as drawn because it has a device and a
    // texture, but no surface can be made from it, so presenting gets no further than a skip.
    canvas = std::make_shared<PlayerCanvasState>(64, 32);
    canvas->device = std::make_shared<rnwgpu::GPUDevice>(wgpu::Device(), nullptr, "");
    canvas->currentTexture = std::make_shared<rnwgpu::GPUTexture>(wgpu::Texture(), "");
  }
  // The value can be undefined because the fixture's readCanvas ignores it.
  PresentResult present() { return presentation->present(runtime, jsi::Value::undefined()); }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mutex);
    // Takes the events and leaves an empty list, so a second call returns just what came in
    // between.
    return std::exchange(events, {});
  }

  FakeWorld world;
  JsThread thread{JsThread::Options{}};
  std::shared_ptr<PlayerPublish> publish = makePlayerPublish();
  FakeRuntime runtime;
  std::shared_ptr<PlayerCanvasState> canvas;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> diagnostics;
  std::vector<bool> clockPaused;
  // Declared last, and also reset by hand in the destructor, because it refers to the thread and
  // to the callbacks' vectors and mutex above.
  std::unique_ptr<PlayerPresentation> presentation;
};

TEST_F(PresentationTest, AttachIsRefusedTwiceUntilDetached) {
  EXPECT_EQ(attach(), TAVRIN_PLAYER_OK);
  // The refusal must come before a view is built: the count stays at 1 and the log has no line for
  // this attempt.
  EXPECT_EQ(attach(), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(world.viewsMade, 1);
  EXPECT_EQ(presentation->viewDetach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.viewsDestroyed, 1);
  EXPECT_EQ(attach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.takeCalls(), (Calls{"attach 2 handle 7 system 0 context 0 input 1", "detach",
                                      "attach 2 handle 7 system 0 context 0 input 1"}));
}

TEST_F(PresentationTest, CallsBeforeAttachFindNothing) {
  // These calls answer that there is nothing to act on, while a tick or a screen change without a
  // view counts as a wrong argument. A host can tell the two answers apart, so keep them distinct.
  const std::pair<const char*, std::function<TavrinPlayerStatus()>> calls[] = {
      {"setFrame", [&] { return presentation->viewSetFrame(0, 0, 10, 10, 1); }},
      {"setVisible", [&] { return presentation->viewSetVisible(false); }},
      {"detach", [&] { return presentation->viewDetach(); }},
      {"setMenu", [&] { return presentation->viewSetMenu(nullptr, 0, "menu"); }},
      {"windowClose", [&] { return presentation->windowClose(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), TAVRIN_PLAYER_NOT_IMPLEMENTED) << name;
  EXPECT_EQ(presentation->viewTick(), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(presentation->viewSetScreen(1, 2, true), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_TRUE(world.takeCalls().empty());
}

TEST_F(PresentationTest, AttachRefusalsLeaveNothingAttached) {
  struct Case {
    const char* name;
    // change spoils the record, and arrange makes the fakes fail; a case uses one of them and
    // leaves the other empty.
    std::function<void(TavrinPlayerViewAttach&)> change;
    std::function<void()> arrange;
    TavrinPlayerStatus expected;
  };
  const Case cases[] = {
      {"record of 87 bytes", [](auto& r) { r.size = 87; }, [] {}, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"kind without a factory", [](auto& r) { r.kind = 9; }, [] {}, TAVRIN_PLAYER_NOT_IMPLEMENTED},
      {"factory makes nothing", [](auto&) {}, [&] { world.factoryMakesNothing = true; }, TAVRIN_PLAYER_FAILED},
      {"the view refuses", [](auto&) {}, [&] { world.nextAttach = TAVRIN_PLAYER_INVALID_ARGUMENT; },
       TAVRIN_PLAYER_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    TavrinPlayerViewAttach record = viewRecord();
    c.change(record);
    c.arrange();
    EXPECT_EQ(attach(record), c.expected) << c.name;
    // The flag lasts until it is cleared, and would make the next case fail for the wrong reason.
    world.factoryMakesNothing = false;
    // Not implemented is the answer when no view is attached, so it shows that the refusal left no
    // half-made state behind.
    EXPECT_EQ(presentation->viewSetVisible(true), TAVRIN_PLAYER_NOT_IMPLEMENTED) << c.name;
    EXPECT_EQ(world.viewsMade, world.viewsDestroyed) << c.name << ": a refused view must not be kept";
  }
  EXPECT_EQ(presentation->viewAttach(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TEST_F(PresentationTest, MovingShowingAndDetachingReachTheView) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  // Drops the line logged by the attach, so the comparison starts at setFrame.
  world.takeCalls();
  EXPECT_EQ(presentation->viewSetFrame(1, 2, 30, 40, 1.5), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewSetVisible(false), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewTick(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewSetScreen(5, 6, true), TAVRIN_PLAYER_OK);
  presentation->resendView();
  EXPECT_EQ(presentation->viewDetach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.takeCalls(), (Calls{"setFrame 1 2 30 40 1.5", "setVisible 0", "tick", "setScreen 5 6 1",
                                      "resendView", "detach"}));
  // Detaching gives the frames back to the player's own clock.
  std::lock_guard lock(mutex);
  // The last entry counts, whatever came before it: a clock left paused after the detach would
  // stop the frames.
  ASSERT_FALSE(clockPaused.empty());
  EXPECT_FALSE(clockPaused.back());
}

TEST_F(PresentationTest, MenuAndPathRequestsAreCheckedBeforeTheView) {
  TavrinPlayerPathRequest request{};
  // A size too small for the record must be refused before anything else in it is read.
  request.size = 39;
  EXPECT_EQ(presentation->choosePath(&request), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(presentation->choosePath(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // A null list is wrong when the count is 1, but with a count of 0 it is a valid empty menu, as
  // below.
  EXPECT_EQ(presentation->viewSetMenu(nullptr, 1, "t"), TAVRIN_PLAYER_INVALID_ARGUMENT);
  request.size = sizeof request;
  EXPECT_EQ(presentation->choosePath(&request), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  world.takeCalls();
  // The status is the same as without a view, because the fake view gives that answer itself. The
  // call log is what shows that the request got through this time.
  EXPECT_EQ(presentation->choosePath(&request), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(presentation->viewSetMenu(nullptr, 0, "t"), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(world.takeCalls(), (Calls{"choosePath", "setMenu 0"}));
}

TEST_F(PresentationTest, WindowOpensOnceAndTakesTheViewOver) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  world.takeCalls();
  // The order matters: the window opens first, then the host's view is detached, and then one is
  // attached to the window's handle. Closing runs it backwards and ends with the host's record,
  // handle 7.
  EXPECT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(openWindow(), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(world.windowsOpened, 1);
  // The host's view goes; one inside the window takes input, whatever the window's record said.
  EXPECT_EQ(world.takeCalls(), (Calls{"open Tavrin 960x540", "detach",
                                      "attach 2 handle 16896 system 0 context 0 input 1"}));
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.windowsDestroyed, 1);
  EXPECT_EQ(world.takeCalls(), (Calls{"detach", "attach 2 handle 7 system 0 context 0 input 1"}));
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_NOT_IMPLEMENTED);
}

TEST_F(PresentationTest, WindowConfigurationIsChecked) {
  struct Case {
    const char* name;
    std::function<void(TavrinPlayerWindowConfig&)> change;
    TavrinPlayerStatus expected;
    const char* opened;
  };
  const Case cases[] = {
      {"size 39", [](auto& c) { c.size = 39; }, TAVRIN_PLAYER_INVALID_ARGUMENT, nullptr},
      {"negative width", [](auto& c) { c.width = -1; }, TAVRIN_PLAYER_INVALID_ARGUMENT, nullptr},
      {"zero sizes take the defaults", [](auto&) {}, TAVRIN_PLAYER_OK, "open Tavrin 960x540"},
      {"title and size", [](auto& c) { c.title = "Show"; c.width = 800; c.height = 600; }, TAVRIN_PLAYER_OK,
       "open Show 800x600"},
  };
  for (const Case& c : cases) {
    // A fresh record per case, so a change does not carry over into the next one.
    TavrinPlayerWindowConfig config = windowConfig();
    c.change(config);
    EXPECT_EQ(openWindow(config), c.expected) << c.name;
    // A refused record must not reach the window platform at all, so its log stays empty.
    // Otherwise the first line shows the title and size that were used.
    const Calls calls = world.takeCalls();
    if (c.opened) {
      ASSERT_FALSE(calls.empty()) << c.name;
      EXPECT_EQ(calls.front(), c.opened) << c.name;
    } else {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
    // Refused cases have no window to close; the answer is ignored so that the same line serves
    // both.
    presentation->windowClose();
    world.takeCalls();
  }
  EXPECT_EQ(presentation->windowOpen(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TEST_F(PresentationTest, AttachWhilePerformingOnlyKeepsTheRecord) {
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  world.takeCalls();
  TavrinPlayerViewAttach unknown = viewRecord();
  unknown.kind = 9;
  TavrinPlayerViewAttach noScale = viewRecord();
  noScale.scale = 0;
  // Although no view is built now, the record is checked at once. A bad one would otherwise
  // surface at windowClose, when the host can no longer tell which call caused it.
  EXPECT_EQ(attach(unknown), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(attach(noScale), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(attach(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewSetFrame(0, 0, 10, 10, 0), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // Changes the kept record only. The 320 by 200 frame at scale 2 from the attach becomes 50 by 60
  // at 3, 4 with scale 1, which is what lastAttach must show after the close.
  EXPECT_EQ(presentation->viewSetFrame(3, 4, 50, 60, 1), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewSetVisible(true), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(world.takeCalls().empty()) << "the window's view must not be touched";
  // The one view made is the window's own.
  EXPECT_EQ(world.viewsMade, 1);
  // Closing builds the host's view from the kept record, with the frame the host asked for meanwhile.
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.takeCalls(), (Calls{"detach", "attach 2 handle 7 system 0 context 0 input 1"}));
  EXPECT_EQ(world.lastAttach.x, 3);
  EXPECT_EQ(world.lastAttach.y, 4);
  EXPECT_EQ(world.lastAttach.width, 50);
  EXPECT_EQ(world.lastAttach.height, 60);
  EXPECT_EQ(world.lastAttach.scale, 1);
}

TEST_F(PresentationTest, ViewComesBackHiddenWhenTheHostHidIt) {
  // While the window is open, hiding and showing are just remembered, and the last wish wins.
  // Hidden before but shown during the performance must therefore come back visible.
  struct Case {
    const char* name;
    bool hideBefore;
    bool hideDuring;
    bool showDuring;
    bool comesBackHidden;
  };
  const Case cases[] = {
      {"hidden before", true, false, false, true},
      {"hidden during", false, true, false, true},
      {"hidden before, shown during", true, false, true, false},
      {"never hidden", false, false, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(attach(), TAVRIN_PLAYER_OK) << c.name;
    if (c.hideBefore) presentation->viewSetVisible(false);
    ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK) << c.name;
    if (c.hideDuring) presentation->viewSetVisible(false);
    if (c.showDuring) presentation->viewSetVisible(true);
    world.takeCalls();
    ASSERT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK) << c.name;
    const Calls calls = world.takeCalls();
    // The view is attached first and hidden afterwards, so a hidden one shows as the last call in
    // the log.
    const bool hidden = !calls.empty() && calls.back() == "setVisible 0";
    EXPECT_EQ(hidden, c.comesBackHidden) << c.name;
    // Ends the case without an attached view, since the next one attaches again.
    presentation->viewDetach();
  }
}

TEST_F(PresentationTest, ViewThatCannotGoBackReportsAndStaysAttached) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  world.factoryMakesNothing = true;
  // The window itself did close, so the call succeeds; the lost view is reported as a diagnostic
  // instead.
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK);
  {
    // The inner block releases the mutex before the calls that follow, which may report a
    // diagnostic and need it themselves.
    std::lock_guard lock(mutex);
    EXPECT_EQ(diagnostics, (Calls{"error: the view could not go back to the host's parent after the performance "
                                  "window"}));
  }
  world.factoryMakesNothing = false;
  // Still attached, but with no view: a second attach is refused and a detach finds no view.
  EXPECT_EQ(attach(), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // The answer says there was no view, yet the call still clears the attached flag, which is why
  // the next attach works.
  EXPECT_EQ(presentation->viewDetach(), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(attach(), TAVRIN_PLAYER_OK);
}

TEST_F(PresentationTest, WindowWhoseViewFailsIsClosedAndTheHostGetsItsViewBack) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  world.takeCalls();
  world.nextAttach = TAVRIN_PLAYER_FAILED;  // the view inside the window
  EXPECT_EQ(openWindow(), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(world.windowsDestroyed, 1);
  // By the time the window's view fails, the host's view is already detached. The log has to end
  // with handle 7 being attached again, or the host would be left without a view.
  EXPECT_EQ(world.takeCalls(), (Calls{"open Tavrin 960x540", "detach",
                                      "attach 2 handle 16896 system 0 context 0 input 1",
                                      "attach 2 handle 7 system 0 context 0 input 1"}));
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  // Here the window itself does not open, so the count of opened windows stays at 1.
  world.windowOpenStatus = TAVRIN_PLAYER_FAILED;
  EXPECT_EQ(openWindow(), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(world.windowsOpened, 1);
}

TEST_F(PresentationTest, WindowHostReportsClosingAndResizesTheView) {
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  world.takeCalls();
  // Reporting the close only posts an event; the window stays open until the host calls
  // windowClose, which still succeeds at the end. The resize goes straight to the view as a frame
  // at 0, 0.
  world.windowHost.closed();
  world.windowHost.resized(1280, 720, 1.25);
  EXPECT_EQ(takeEvents(), (Calls{R"({"kind":"windowClosed","version":1})"}));
  EXPECT_EQ(world.takeCalls(), (Calls{"setFrame 0 0 1280 720 1.25"}));
  ASSERT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK);
}

// A window's event thread may be waiting for the view lock in `resized` when the window is destroyed, and the
// destructor joins that thread: the window must not be destroyed with the lock held.
TEST_F(PresentationTest, WindowIsDestroyedOutsideTheViewLock) {
  // The fake window asks for a resize while it is being destroyed. Holding the view lock at that
  // moment would hang the test, and it tries the three ways a window goes: windowClose, closeViews
  // and an open whose view fails.
  world.resizeWhileClosing = true;
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->windowClose(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  presentation->closeViews();
  EXPECT_EQ(world.windowsDestroyed, 2);
  world.nextAttach = TAVRIN_PLAYER_FAILED;
  EXPECT_EQ(openWindow(), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(world.windowsDestroyed, 3);
}

TEST_F(PresentationTest, FrameSinkRecordWhilePerformingAnswersTicksItself) {
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  // The kept record has a kind that expects the host to send ticks. Since the window's view paces
  // itself meanwhile, the presentation answers OK and passes nothing on.
  ASSERT_EQ(attach(viewRecord(kFakeSinkKind, false)), TAVRIN_PLAYER_OK);
  world.takeCalls();
  EXPECT_EQ(presentation->viewTick(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->viewSetScreen(0, 0, false), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(world.takeCalls().empty());
  ASSERT_EQ(presentation->viewDetach(), TAVRIN_PLAYER_OK);
  // With the record gone, the same call is meant for the window's view again and shows up in the
  // log.
  EXPECT_EQ(presentation->viewTick(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(world.takeCalls(), (Calls{"tick"}));
}

TEST_F(PresentationTest, DisplaysNeedACallbackAndAPlatform) {
  EXPECT_EQ(presentation->displays(nullptr, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  std::vector<std::string> names;
  // A lambda without captures converts to the C callback, so the list travels through the user
  // pointer.
  const auto collect = [](void* user, const TavrinPlayerDisplay* d) {
    static_cast<std::vector<std::string>*>(user)->push_back(d->name);
  };
  // The platform's status must come back unchanged even though it listed a display before failing.
  world.displaysStatus = TAVRIN_PLAYER_FAILED;
  EXPECT_EQ(presentation->displays(collect, &names), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(names, (Calls{"FAKE-1"}));

  PresentationServices noWindows;
  noWindows.windowPlatform = nullptr;
  // The callbacks are empty here, so these calls have to answer without using them.
  PlayerPresentation bare(PresentationHost{thread, false, {}, {}, {}, {}, {}}, noWindows);
  EXPECT_EQ(bare.displays(collect, &names), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  TavrinPlayerWindowConfig config = windowConfig();
  EXPECT_EQ(bare.windowOpen(&config), TAVRIN_PLAYER_NOT_IMPLEMENTED);
}

TEST_F(PresentationTest, ViewMessagesReachOnlyAViewThatTakesInput) {
  // A null call means that nothing should arrive. The log line holds the word "cursor" in its
  // message, so a route that looked for the word anywhere in the text would be caught.
  const std::pair<const char*, const char*> lines[] = {
      {R"({"kind":"cursor","cursor":"pointer"})", "setCursor pointer"},
      {R"({"id":12,"kind":"keyResult","taken":false})", "keyResult 12 left"},
      {R"({"focused":true,"kind":"focus"})", "setKeyFocus 1"},
      {R"({"active":true,"height":20,"kind":"textInput","width":200,"x":10,"y":40})", "setTextInput 1 10 40 200 20"},
      {R"({"kind":"log","message":"cursor"})", nullptr},
  };
  for (const bool takesInput : {true, false}) {
    ASSERT_EQ(attach(viewRecord(kFakeChildKind, takesInput)), TAVRIN_PLAYER_OK);
    world.takeCalls();
    for (const auto& [line, call] : lines) {
      presentation->routeViewEvent(line);
      // A view attached without input must stay untouched by the same lines that reach the other
      // one.
      const Calls expected = takesInput && call ? Calls{call} : Calls{};
      EXPECT_EQ(world.takeCalls(), expected) << line << (takesInput ? " (input)" : " (no input)");
    }
    presentation->viewDetach();
  }
  world.takeCalls();
  presentation->routeViewEvent(R"({"kind":"cursor","cursor":"pointer"})");  // no view: nothing to reach
  EXPECT_TRUE(world.takeCalls().empty());
}

TEST_F(PresentationTest, SurfaceReachesThePresenterOnlyThroughTheHandOver) {
  drawCanvas();
  // A canvas without an attached view is not an error and counts as unshown, not as skipped.
  EXPECT_EQ(present(), PresentResult::unshown);
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  // present applies the new surface first; without the GPU side the shown view's canvas is skipped.
  EXPECT_EQ(present(), PresentResult::skipped);
  EXPECT_EQ(present(), PresentResult::skipped);
  const auto stats = presentation->presenterStats();
  // Index 1 counts the two skips. The unshown present before the attach left no mark there, and
  // the same index is read again at the end to show that hiding and detaching add nothing.
  EXPECT_EQ(stats, (std::array<uint64_t, 9>{0, 2, 0, 2, 0, 0, 0, 0, 0}));
  const Calls warnings = takeEvents();
  ASSERT_EQ(warnings.size(), 1u) << "one warning per reason";
  EXPECT_NE(warnings[0].find(R"("kind":"diagnostic")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(kNoSurfaceWarning), std::string::npos) << warnings[0];

  presentation->viewSetVisible(false);
  EXPECT_EQ(present(), PresentResult::unshown) << "a hidden view is not a skip";
  presentation->viewDetach();
  // Applies the loss of the surface here instead of leaving it to the next present.
  presentation->syncSurface();
  presentation->viewSetVisible(true);
  EXPECT_EQ(present(), PresentResult::unshown);
  EXPECT_EQ(presentation->presenterStats()[1], 2u);
}

TEST_F(PresentationTest, SkippedCanvasIsRetriedThreeTimesThenEveryThirtiethTick) {
  drawCanvas();
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(present(), PresentResult::skipped);
  // Index 8 is the number of retries so far; the test watches it change from tick to tick.
  const auto retried = [&] { return presentation->presenterStats()[8]; };
  presentation->retrySkipped(runtime);
  EXPECT_EQ(retried(), 0u) << "the tick right after a presentation only clears its mark";
  // Three quick retries come on consecutive ticks, after which the pace drops to one in thirty.
  for (uint64_t i = 1; i <= 3; ++i) {
    presentation->retrySkipped(runtime);
    EXPECT_EQ(retried(), i);
  }
  // Runs 29 ticks without a retry; the call after the check is the thirtieth and brings the count
  // to 4.
  for (int tick = 1; tick < 30; ++tick) presentation->retrySkipped(runtime);
  EXPECT_EQ(retried(), 3u);
  presentation->retrySkipped(runtime);
  EXPECT_EQ(retried(), 4u);
  // A restart drops the kept canvas.
  presentation->resetPresenter();
  // 40 ticks are more than one full interval, so a canvas that was still kept would have been
  // retried by now. The count itself survives the reset.
  for (int tick = 0; tick < 40; ++tick) presentation->retrySkipped(runtime);
  EXPECT_EQ(retried(), 4u);
}

TEST_F(PresentationTest, AdapterIsRecordedAtTheFirstPresentedCanvas) {
  TavrinPlayerGpuAdapter record{};
  record.size = 23;
  EXPECT_EQ(presentation->gpuAdapter(&record), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(presentation->gpuAdapter(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  record.size = sizeof record;
  // Unavailable means not known yet and may change later, unlike the final answer after the first
  // canvas that is really presented.
  EXPECT_EQ(presentation->gpuAdapter(&record), TAVRIN_PLAYER_UNAVAILABLE);
  present();  // nothing drawn yet
  EXPECT_EQ(presentation->gpuAdapter(&record), TAVRIN_PLAYER_UNAVAILABLE);
  drawCanvas();
  present();  // nothing attached: the canvas is neither shown nor published
  EXPECT_EQ(presentation->gpuAdapter(&record), TAVRIN_PLAYER_UNAVAILABLE);
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  present();
  // The attempt has been made, but the empty device names no adapter. The answer changes to not
  // implemented and the record's image stays zero.
  EXPECT_EQ(presentation->gpuAdapter(&record), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(record.image[0], 0u);
}

TEST_F(PresentationTest, PresentHookIsCalledAndReplaced) {
  std::vector<std::string> seen;
  presentation->setPresentHook([&](jsi::Runtime&, const jsi::Value&) {
    seen.push_back("first");
    return PresentResult::presented;
  });
  present();
  presentation->setPresentHook([&](jsi::Runtime&, const jsi::Value&) {
    seen.push_back("second");
    return PresentResult::presented;
  });
  // No canvas was drawn, so the presentation's own result is unshown although the hook says
  // presented.
  EXPECT_EQ(present(), PresentResult::unshown) << "the hook's answer is not the presentation's";
  // Setting a hook replaces the one before it; two entries for the second present would mean that
  // both were kept.
  EXPECT_EQ(seen, (Calls{"first", "second"}));
}

TEST_F(PresentationTest, PublishReportListsTargetsInOrder) {
  EXPECT_EQ(presentation->publishReport(), "none");
  EXPECT_EQ(presentation->publishAttach(TAVRIN_PLAYER_PUBLISH_NDI, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // One sink serves both targets. Its frame callback does nothing, because the report is what is
  // checked.
  TavrinPlayerPublishSink sink{};
  sink.size = sizeof sink;
  sink.framesPerSecond = 30;
  sink.maxSide = 640;
  sink.frame = [](void*, const TavrinPlayerFrame*, uint64_t) {};
  // NDI is attached first but listed second, so the report's order is fixed and does not follow
  // the order of attaching.
  ASSERT_EQ(presentation->publishAttach(TAVRIN_PLAYER_PUBLISH_NDI, &sink), TAVRIN_PLAYER_OK);
  ASSERT_EQ(presentation->publishAttach(TAVRIN_PLAYER_PUBLISH_SPOUT, &sink), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->publishReport(),
            "spout route cpu frames 0 skipped 0 failed 0; ndi route cpu frames 0 skipped 0 failed 0");
  // The presentation publishes through the publisher it shares with the live sources.
  EXPECT_EQ(publish->states().size(), 2u);
  EXPECT_EQ(presentation->publishDetach(TAVRIN_PLAYER_PUBLISH_SPOUT), TAVRIN_PLAYER_OK);
  EXPECT_EQ(presentation->publishReport(), "ndi route cpu frames 0 skipped 0 failed 0");
  presentation->clearPublish();
  EXPECT_EQ(presentation->publishReport(), "none");
}

TEST_F(PresentationTest, ReleasingAnUnknownBufferClosesItsFence) {
  int fds[2];
  // The write end stands in for a fence. The call takes it over and must close it even when it
  // refuses the buffer, or descriptors would leak. Being non-blocking, a pipe left open makes the
  // read fail at once instead of hanging.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(presentation->frameRelease(5, fds[1]), TAVRIN_PLAYER_INVALID_ARGUMENT);
  char byte = 0;
  // With its only writer closed the pipe reads as ended instead of "try again".
  EXPECT_EQ(read(fds[0], &byte, 1), 0);
  close(fds[0]);
  // -1 means that there is no fence, so there is nothing to close.
  EXPECT_EQ(presentation->frameRelease(5, -1), TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TEST_F(PresentationTest, TeardownClosesViewAndWindowAndDropsThePresenter) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  ASSERT_EQ(openWindow(), TAVRIN_PLAYER_OK);
  drawCanvas();
  present();
  // Must take down the window's view and the window without building the host's view again, which
  // windowClose would do.
  presentation->closeViews();
  EXPECT_EQ(world.viewsMade, world.viewsDestroyed);
  EXPECT_EQ(world.windowsDestroyed, 1);
  EXPECT_EQ(presentation->viewDetach(), TAVRIN_PLAYER_NOT_IMPLEMENTED) << "teardown clears the attached flag";
  // The counters outlive the views and go with the presenter in the next step, so they can still
  // be read in between.
  EXPECT_NE(presentation->presenterStats(), (std::array<uint64_t, 9>{}));
  presentation->destroyOnJsThread();
  EXPECT_EQ(presentation->presenterStats(), (std::array<uint64_t, 9>{}));
  // Presenting after the teardown has to stay harmless, as must asking for the two shared objects
  // below.
  EXPECT_EQ(present(), PresentResult::unshown);
  ASSERT_NE(presentation->accessibility(), nullptr);
  ASSERT_NE(presentation->frameBuffers(), nullptr);
}

TEST_F(PresentationTest, ViewHostPacesFramesAndPausesTheClock) {
  ASSERT_EQ(attach(), TAVRIN_PLAYER_OK);
  // This is the set of callbacks the fake view was given when it was attached; calling them plays
  // the view's part.
  PlayerViewHost& host = world.viewHost;
  EXPECT_EQ(host.accessibility, presentation->accessibility());
  EXPECT_EQ(host.frameBuffers, presentation->frameBuffers());
  // A view that drives the frames itself must pause the player's own clock, or both would ask for
  // frames.
  host.clockRunning(true);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(clockPaused, (std::vector<bool>{true}));
  }
  // Read before the request, because the frame runs on the other thread and may be done before the
  // next line.
  const uint64_t framesBefore = thread.stats().frames;
  host.frame(0);
  EXPECT_TRUE(eventually([&] { return thread.stats().frames > framesBefore; }));
}

}  // namespace
}  // namespace tavrin::player::testing
