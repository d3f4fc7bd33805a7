// The X11 child view inside a parent window that the test makes on a private Xvfb, as the shell would.
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ViewHostRecorder.h"
#include "XServerSupport.h"
#include "views/LinuxPlayerView.h"
#include "views/LinuxViewCounters.h"
#include "views/ViewMessages.h"

namespace tavrin::player {
namespace {

using viewtesting::ViewHostRecorder;
namespace xt = xtesting;

// Standard output of a command run against the display.
std::string commandOutput(const std::string& display, const std::string& command) {
  std::string text;
  // The assignment before the command sets DISPLAY for that command alone. Error output is merged
  // in, so a failing tool explains itself in the text that a test prints.
  FILE* pipe = popen(("DISPLAY=" + display + " " + command + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  // The exit status is dropped, so callers judge a command by its text only.
  pclose(pipe);
  return text;
}

// Asks through a separate program, so the answer is the server's state and not what the view
// believes.
std::string windowInfo(const std::string& display, uint32_t window) {
  return commandOutput(display, "xwininfo -id " + std::to_string(window));
}

// Each test gets its own server and a connection apart from those of the views. Changes made on
// one connection reach a view later, through its own, which is why many checks wait instead of
// reading at once.
struct ChildViewXvfb : ::testing::Test {
  xt::PrivateXServer server;
  xcb_connection_t* c = nullptr;
  std::optional<std::string> savedDisplay;
  ViewHostRecorder recorder;

  void SetUp() override {
    ASSERT_TRUE(server.running()) << "Xvfb did not start";
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    if (const char* display = std::getenv("DISPLAY")) savedDisplay = display;
    // Set before any view thread runs: the views connect to the default display.
    setenv("DISPLAY", server.display().c_str(), 1);
    c = server.connect();
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no connection yet.
    if (c) xcb_disconnect(c);
    if (savedDisplay) setenv("DISPLAY", savedDisplay->c_str(), 1);
    else unsetenv("DISPLAY");
  }

  xcb_window_t topLevel(int16_t x, int16_t y, uint16_t width, uint16_t height, bool map = true) {
    xcb_screen_t* screen = xt::firstScreen(c);
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (map) xcb_map_window(c, w);
    // The window must exist on the server before a view names it as parent from another
    // connection, where the order of requests is not shared with this one.
    xt::sync(c);
    return w;
  }

  static TavrinPlayerViewAttach record(xcb_window_t parent, double width, double height, double scale,
                                       bool input = false) {
    // Zeroed first, so the fields not set here, such as x and display, stay zero or null until a
    // test fills them in.
    TavrinPlayerViewAttach r{};
    r.size = sizeof r;
    r.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
    r.handle = parent;
    r.width = width;
    r.height = height;
    r.scale = scale;
    r.takesInput = input ? 1 : 0;
    return r;
  }

  bool clockSays(bool running) {
    // Looks only at the latest call, so it returns at once if the clock is already in that state.
    // To see a change, a test must first have waited for the opposite state.
    return recorder.waitUntil([running](const ViewHostRecorder& r) {
      const auto calls = r.clockCalls();
      return !calls.empty() && calls.back().running == running;
    });
  }

  std::optional<xcb_rectangle_t> geometry(xcb_window_t window) {
    // A window that no longer exists gives a null reply, which DetachLeavesNothingBehind uses to
    // see the destruction. A reply belongs to the caller and must be freed.
    auto* reply = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!reply) return std::nullopt;
    const xcb_rectangle_t r{reply->x, reply->y, reply->width, reply->height};
    std::free(reply);
    return r;
  }

  xcb_window_t parentOf(xcb_window_t window) {
    auto* reply = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    // Zero stands for a window that is gone. Freeing a null reply is harmless.
    const xcb_window_t parent = reply ? reply->parent : 0;
    std::free(reply);
    return parent;
  }
};

TEST_F(ChildViewXvfb, AttachesWithTheParentsSize) {
  struct Case {
    const char* name;
    uint16_t parentWidth, parentHeight;
    double x, width, height, scale;
  };
  // The frames asked for differ from the parent's size on purpose. 32767 is the largest X
  // coordinate an int16_t holds, reached directly in one case and as 32767 / 3 x 3 in another. The
  // first parent is 1 x 1 because X allows no window of size zero.
  const Case cases[] = {
      {"0 x 0 at scale 1", 1, 1, 0, 0, 0, 1},
      {"x times scale 32767", 300, 200, 32767, 10, 10, 1},
      {"width times scale 32767", 320, 240, 0, 32767 / 3.0, 10, 3},
  };
  for (const Case& k : cases) {
    const xcb_window_t parent = topLevel(0, 0, k.parentWidth, k.parentHeight);
    LinuxPlayerView view(recorder.host());
    TavrinPlayerViewAttach r = record(parent, k.width, k.height, k.scale);
    r.x = k.x;
    ASSERT_EQ(view.attach(r), TAVRIN_PLAYER_OK) << k.name;
    const uint32_t child = view.childWindow();
    ASSERT_NE(child, 0u);
    EXPECT_EQ(parentOf(child), parent) << k.name;
    const auto g = geometry(child);
    ASSERT_TRUE(g) << k.name;
    // The origin is relative to the parent and stays 0 even when the record asked for x = 32767.
    EXPECT_EQ(g->x, 0);
    EXPECT_EQ(g->y, 0);
    EXPECT_EQ(g->width, k.parentWidth) << k.name;
    EXPECT_EQ(g->height, k.parentHeight) << k.name;
    // The refused second attach must leave the first one whole: the surface is checked afterwards
    // and still names the same child.
    EXPECT_EQ(view.attach(r), TAVRIN_PLAYER_INVALID_ARGUMENT) << "a second attach: " << k.name;
    EXPECT_EQ(view.surface().kind, PlayerSurfaceSource::kX11Window);
    EXPECT_EQ(view.surface().window, child);
  }
}

TEST_F(ChildViewXvfb, RefusesAParentThatIsNotThere) {
  LinuxPlayerView view(recorder.host());
  EXPECT_EQ(view.attach(record(0x3fffff, 10, 10, 1)), TAVRIN_PLAYER_INVALID_ARGUMENT);
  // An absolute zero, so a view left alive by something else in the process would also fail this.
  // It shows that the refused attach kept no window.
  EXPECT_EQ(linuxViewCounters().windows.load(), 0u);
}

TEST_F(ChildViewXvfb, ClockRunsOnlyWhileTheChildCanBeSeen) {
  const xcb_window_t parent = topLevel(10, 10, 400, 300, false);
  LinuxPlayerView view(recorder.host());
  ASSERT_EQ(view.attach(record(parent, 400, 300, 1)), TAVRIN_PLAYER_OK);
  // The parent is not mapped yet: the child cannot be seen, so nothing runs.
  xt::sync(c);
  // No call at all is expected, not even one that says the clock is stopped.
  EXPECT_TRUE(recorder.clockCalls().empty());
  EXPECT_FALSE(view.surface().shown->load());
  xcb_map_window(c, parent);
  xt::sync(c);
  ASSERT_TRUE(clockSays(true));
  EXPECT_TRUE(view.surface().shown->load());
  // Frames must really arrive; the call that announces a running clock would not prove that.
  EXPECT_TRUE(recorder.waitUntil([](const ViewHostRecorder& r) { return r.frames() >= 3; }));

  // A window mapped over the whole view stops the clock; taking it away starts it again.
  const xcb_window_t cover = topLevel(0, 0, 600, 500);
  ASSERT_TRUE(clockSays(false));
  EXPECT_FALSE(view.surface().shown->load());
  xcb_unmap_window(c, cover);
  xt::sync(c);
  ASSERT_TRUE(clockSays(true));
  const auto calls = recorder.clockCalls();
  // Exactly start, stop, start: a repeated call for an unchanged state would fail here.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].running);
  EXPECT_FALSE(calls[1].running);
  EXPECT_TRUE(calls[2].running);
}

TEST_F(ChildViewXvfb, FollowsTheParentsSize) {
  const xcb_window_t parent = topLevel(0, 0, 800, 600);
  LinuxPlayerView view(recorder.host());
  ASSERT_EQ(view.attach(record(parent, 400, 300, 2)), TAVRIN_PLAYER_OK);
  // Messages carry logical sizes: 800 x 600 pixels at scale 2 are 400 x 300.
  EXPECT_EQ(recorder.messages().front(), viewMessageJson(400, 300, 2, true));
  // X reads the values in the order of the mask bits, so the width must come before the height.
  const uint32_t size[] = {1024, 768};
  xcb_configure_window(c, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xt::sync(c);
  // The view learns of the new size through its own connection, hence the wait. 1024 / 2 = 512 and
  // 768 / 2 = 384.
  ASSERT_TRUE(recorder.waitForMessage(viewMessageJson(512, 384, 2, true)));
  const std::string info = windowInfo(server.display(), view.childWindow());
  EXPECT_NE(info.find("Width: 1024"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 768"), std::string::npos) << info;
  // A new scale changes the logical size only.
  ASSERT_EQ(view.setFrame(0, 0, 1024, 768, 1), TAVRIN_PLAYER_OK);
  // Read without waiting, so the message has to be delivered before setFrame returns. The window
  // keeps 1024 x 768 pixels, which at scale 1 is also the logical size.
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(1024, 768, 1, true));
  EXPECT_EQ(view.setFrame(0, 0, 1024, 768, -1), TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TEST_F(ChildViewXvfb, HidingUnmapsAndHandsTheClockBack) {
  const xcb_window_t parent = topLevel(0, 0, 320, 200);
  LinuxPlayerView view(recorder.host());
  ASSERT_EQ(view.attach(record(parent, 320, 200, 1)), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(clockSays(true));
  ASSERT_EQ(view.setVisible(false), TAVRIN_PLAYER_OK);
  // The size is still reported while hidden; only the visible flag changes.
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(320, 200, 1, false));
  ASSERT_TRUE(clockSays(false));
  EXPECT_FALSE(view.surface().shown->load());
  EXPECT_NE(windowInfo(server.display(), view.childWindow()).find("IsUnMapped"), std::string::npos);
  // Hiding again changes nothing but says so again.
  ASSERT_EQ(view.setVisible(false), TAVRIN_PLAYER_OK);
  // Still the one start and the one stop, although the second hide sent its message.
  EXPECT_EQ(recorder.clockCalls().size(), 2u);
  ASSERT_EQ(view.setVisible(true), TAVRIN_PLAYER_OK);
  EXPECT_EQ(recorder.lastMessage(), viewMessageJson(320, 200, 1, true));
  ASSERT_TRUE(clockSays(true));
  // IsViewable needs the ancestors to be mapped as well, so it says more than that the child was
  // mapped again.
  EXPECT_NE(windowInfo(server.display(), view.childWindow()).find("IsViewable"), std::string::npos);
}

TEST_F(ChildViewXvfb, DetachLeavesNothingBehind) {
  // Taken before the view exists, so the checks during its life compare against a baseline.
  const LinuxViewStats before = linuxPlayerViewStats();
  const xcb_window_t parent = topLevel(0, 0, 320, 200);
  PlayerSurfaceSource kept;
  uint32_t child = 0;
  {
    auto view = createLinuxPlayerView(recorder.host());
    ASSERT_EQ(view->attach(record(parent, 320, 200, 1)), TAVRIN_PLAYER_OK);
    ASSERT_TRUE(clockSays(true));
    EXPECT_EQ(linuxPlayerViewStats().attached, before.attached + 1);
    EXPECT_GT(linuxPlayerViewStats().events, before.events);
    // This copy shares the window and keeps it alive after the view is detached and destroyed.
    kept = view->surface();
    child = uint32_t(kept.window);
    ASSERT_EQ(view->detach(), TAVRIN_PLAYER_OK);
    EXPECT_EQ(recorder.lastMessage(), viewMessageJson(320, 200, 1, false));
    // Unlike clockSays, this does not wait: the stop must have been reported by the time detach
    // returns.
    EXPECT_FALSE(recorder.clockCalls().back().running);
    EXPECT_FALSE(kept.shown->load());
    const size_t messages = recorder.messages().size();
    EXPECT_EQ(view->detach(), TAVRIN_PLAYER_OK);
    // A second detach succeeds but sends nothing, in contrast to a second hide, which repeats its
    // message.
    EXPECT_EQ(recorder.messages().size(), messages);
    EXPECT_EQ(view->surface().window, 0u);
    EXPECT_EQ(view->setVisible(true), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  }
  // The surface still holds the window, off the host's parent and unmapped.
  EXPECT_EQ(parentOf(child), xt::firstScreen(c)->root);
  // The view is gone by now, yet its window still counts because the kept surface holds it.
  EXPECT_EQ(linuxPlayerViewStats().windows, before.windows + 1);
  // Dropping the last holder is what lets the window be destroyed.
  kept = {};
  // Destroyed on the view's own connection, which the server reads apart from ours.
  EXPECT_TRUE(xt::eventually([&] { return !geometry(child).has_value(); }));
  const LinuxViewStats after = linuxPlayerViewStats();
  EXPECT_EQ(after.views, 0u);
  EXPECT_EQ(after.windows, 0u);
  EXPECT_EQ(after.attached, 0u);
}

TEST_F(ChildViewXvfb, InputReachesTheProgram) {
  const xcb_window_t parent = topLevel(0, 0, 320, 200);
  LinuxPlayerView view(recorder.host());
  ASSERT_EQ(view.attach(record(parent, 320, 200, 1, true)), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(view.takesInput());
  ASSERT_TRUE(clockSays(true));
  // The parent sits at the root's origin and is 320 x 200, so the point 100, 50 lies inside the
  // view and the key press that follows goes to it.
  xt::fakeMotion(c, xt::firstScreen(c)->root, 100, 50);
  // Keycode 38 is the A key, which the program must receive as KeyA. The release follows so that
  // the key is not left down.
  xt::fakeKey(c, 38, true);
  xt::fakeKey(c, 38, false);
  EXPECT_TRUE(recorder.waitUntil([](const ViewHostRecorder& r) {
    for (const std::string& m : r.messages())
      if (m.find("\"kind\":\"input\"") != std::string::npos && m.find("KeyA") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(ChildViewXvfb, ConnectsToTheHostsDisplay) {
  // The host's Xlib display names the server; the environment names none.
  Display* hostDisplay = XOpenDisplay(server.display().c_str());
  ASSERT_NE(hostDisplay, nullptr);
  // With no display in the environment, the one in the record is the only way to reach the server.
  // TearDown restores the variable.
  unsetenv("DISPLAY");
  const xcb_window_t parent = topLevel(0, 0, 64, 48);
  {
    LinuxPlayerView view(recorder.host());
    TavrinPlayerViewAttach r = record(parent, 64, 48, 1);
    r.display = hostDisplay;
    ASSERT_EQ(view.attach(r), TAVRIN_PLAYER_OK);
    EXPECT_EQ(std::string(view.surface().displayName), server.display());
    // The same parent without a display must now fail, which proves that the first view did not
    // connect through the environment.
    r.display = nullptr;
    LinuxPlayerView other(recorder.host());
    EXPECT_EQ(other.attach(r), TAVRIN_PLAYER_FAILED);
  }
  // Closed only after the inner block has destroyed both views, as the first was given this
  // display.
  XCloseDisplay(hostDisplay);
}

}  // namespace
}  // namespace tavrin::player
