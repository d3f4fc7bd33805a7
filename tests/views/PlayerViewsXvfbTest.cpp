// A whole player through its C interface: its view in the host's window and in a performance window, and its
// accessibility tree read by a screen reader on a private desktop bus.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AtspiDesktop.h"
#include "XServerSupport.h"
#include "tavrin_player.h"
#include "viewsProgram.pack.h"

namespace tavrin::player {
namespace {

namespace xt = xtesting;

// Collects the player's event lines. The player holds a plain pointer to this object, so it has to
// stay alive until the player is destroyed.
class PlayerEvents {
 public:
  // The C interface takes a plain function, so the object travels in user. The line is copied by
  // its length, and the lock is released before the notify so that a woken waiter can take it at
  // once.
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<PlayerEvents*>(user);
    {
      std::lock_guard lock(self->mutex_);
      self->lines_.emplace_back(json, length);
    }
    self->changed_.notify_all();
  }
  // Waits up to 60 s for a line holding `text` past `from`; its index or -1.
  int waitFor(const std::string& text, size_t from = 0) {
    std::unique_lock lock(mutex_);
    int found = -1;
    // The predicate runs before the first sleep too, so a line that arrived before the call is
    // found as well. The comma expression stores the index and then yields true.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return found = int(i), true;
      return false;
    });
    return found;
  }
  // Taken before an action, this is the mark to pass to waitFor, so that an equal line from
  // earlier cannot satisfy the wait.
  size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TavrinPlayer* createPlayer(PlayerEvents& events) {
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  const auto program = tavrin::packed::viewsProgram();
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.nullAudio = 1;
  config.callback = &PlayerEvents::callback;
  config.user = &events;
  TavrinPlayer* player = nullptr;
  // EXPECT and not ASSERT, because ASSERT macros work only in functions returning void. On failure
  // the caller gets the pointer and checks it for null.
  EXPECT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);
  return player;
}

xcb_window_t topLevel(xcb_connection_t* c, int16_t x, int16_t y, uint16_t width, uint16_t height) {
  xcb_screen_t* screen = xt::firstScreen(c);
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  xcb_map_window(c, w);
  // The player receives only the window's id, so the window has to exist on the server before that
  // id is handed on.
  xt::sync(c);
  return w;
}

std::vector<xcb_window_t> childrenOf(xcb_connection_t* c, xcb_window_t window) {
  std::vector<xcb_window_t> children;
  // A failed query, as for a window that is already gone, gives an empty list just like a window
  // without children. The ids lie inside the reply, so they are copied before it is freed.
  if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr)) {
    const xcb_window_t* ids = xcb_query_tree_children(tree);
    children.assign(ids, ids + xcb_query_tree_children_length(tree));
    std::free(tree);
  }
  return children;
}

// x and y stay 0, which puts the view in the parent's top left corner.
TavrinPlayerViewAttach hostView(xcb_window_t parent, double width, double height) {
  TavrinPlayerViewAttach r{};
  r.size = sizeof r;
  r.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
  r.handle = parent;
  r.width = width;
  r.height = height;
  r.scale = 1;
  return r;
}

// Points DISPLAY at the private server for one scope. The environment belongs to the whole
// process, so create this before the player, and after the server so that the old value returns
// before the server goes.
class DefaultDisplay {
 public:
  explicit DefaultDisplay(const std::string& display) {
    // Copied into a string because setenv may invalidate what getenv returned. The optional keeps
    // an unset variable apart from an empty one, so the destructor can restore either.
    if (const char* current = std::getenv("DISPLAY")) saved_ = current;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DefaultDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ViewsPlayer, APerformanceWindowTakesTheViewAndClosingGivesItBack) {
  xt::PrivateXServer server;
  ASSERT_TRUE(server.running());
  DefaultDisplay display(server.display());
  xcb_connection_t* c = server.connect();
  ASSERT_NE(c, nullptr);
  const xcb_window_t parent = topLevel(c, 0, 0, 320, 200);
  PlayerEvents events;
  TavrinPlayer* player = createPlayer(events);
  ASSERT_NE(player, nullptr);
  ASSERT_GE(events.waitFor(R"("kind":"started")"), 0);

  TavrinPlayerViewAttach attach = hostView(parent, 320, 200);
  ASSERT_EQ(tavrin_player_view_attach(player, &attach), TAVRIN_PLAYER_OK);
  ASSERT_GE(events.waitFor(R"({"height":200,"kind":"sawView","visible":true,"width":320})"), 0);
  EXPECT_EQ(childrenOf(c, parent).size(), 1u);
  // The windows under the root before the performance window opens. The new one is found later as
  // the root child that is not in this list and has exactly one child, the view.
  const std::vector<xcb_window_t> before = childrenOf(c, xt::firstScreen(c)->root);

  TavrinPlayerWindowConfig config{};
  config.size = sizeof config;
  config.title = "Show";
  const size_t mark = events.size();
  ASSERT_EQ(tavrin_player_window_open(player, &config), TAVRIN_PLAYER_OK);
  // The config sets no size, and the program then sees a view of 960 x 540. Waiting for this line
  // also makes sure the move is done before the window trees are read.
  ASSERT_GE(events.waitFor(R"({"height":540,"kind":"sawView","visible":true,"width":960})", mark), 0);
  xt::sync(c);
  EXPECT_TRUE(childrenOf(c, parent).empty()) << "the host's window keeps no view";
  xcb_window_t window = 0;
  for (const xcb_window_t w : childrenOf(c, xt::firstScreen(c)->root))
    if (std::find(before.begin(), before.end(), w) == before.end() && childrenOf(c, w).size() == 1) window = w;
  ASSERT_NE(window, 0u) << "no performance window holding the view";
  EXPECT_EQ(tavrin_player_window_open(player, &config), TAVRIN_PLAYER_INVALID_ARGUMENT);

  // Escape in the window, which the program does not take: the host hears "windowClosed".
  xt::fakeMotion(c, xt::firstScreen(c)->root, 500, 380);
  // 9 is a keycode, not a keysym, so it means Escape only through the server's key map. Press and
  // release are both sent, to leave no key held down.
  xt::fakeKey(c, 9, true);
  xt::fakeKey(c, 9, false);
  ASSERT_GE(events.waitFor(R"({"kind":"windowClosed","version":1})"), 0);

  // The first attach already produced the same 320 x 200 line, so without this mark the wait below
  // would return at once. Note that "windowClosed" only informs the host: the view comes back when
  // the host calls the close function.
  const size_t back = events.size();
  ASSERT_EQ(tavrin_player_window_close(player), TAVRIN_PLAYER_OK);
  ASSERT_GE(events.waitFor(R"({"height":200,"kind":"sawView","visible":true,"width":320})", back), 0);
  EXPECT_EQ(childrenOf(c, parent).size(), 1u) << "the view is back in the host's window";
  // Polled because the window may go slightly after the close call returns. A window that no
  // longer exists also reads as having no children.
  EXPECT_TRUE(xt::eventually([&] { return childrenOf(c, window).empty(); }));
  EXPECT_EQ(tavrin_player_window_close(player), TAVRIN_PLAYER_NOT_IMPLEMENTED);

  EXPECT_EQ(tavrin_player_view_detach(player), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(childrenOf(c, parent).empty());
  EXPECT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);
  xcb_disconnect(c);
}

TEST(ViewsPlayer, AScreenReaderReadsTheViewAndClicksThroughIt) {
  testing::AtspiDesktop desktop;
  // Set before the player is created, so that accessibility is already on when its view attaches.
  desktop.setStatus("IsEnabled", true);
  xt::PrivateXServer server;
  ASSERT_TRUE(server.running());
  DefaultDisplay display(server.display());
  xcb_connection_t* c = server.connect();
  ASSERT_NE(c, nullptr);
  // Placed away from the origin so that screen positions differ from positions inside the window.
  const xcb_window_t parent = topLevel(c, 100, 50, 320, 200);
  PlayerEvents events;
  TavrinPlayer* player = createPlayer(events);
  ASSERT_NE(player, nullptr);
  ASSERT_GE(events.waitFor(R"("kind":"started")"), 0);
  TavrinPlayerViewAttach attach = hostView(parent, 320, 200);
  ASSERT_EQ(tavrin_player_view_attach(player, &attach), TAVRIN_PLAYER_OK);

  // The tree changes some time after the call that causes it, so the dump is repeated until the
  // whole text matches.
  const auto dump = [&](const std::string& expected) {
    return testing::eventually([&] { return desktop.probe("dump 2") == expected; });
  };
  // The button lies at 10,20 inside the view, so with the window at 100,50 it reads as 110,70.
  // After the move to 300,120 it must read 310,140 with its size unchanged.
  EXPECT_TRUE(dump("0 panel 'Player' [sensitive] at 100,50,320,200\n"
                   "1 push-button 'Play' [sensitive] at 110,70,40,30 actions click\n"))
      << desktop.probe("dump 2");

  // The host moves its window: the extents follow.
  const uint32_t position[] = {300, 120};
  // The values must stand in the order of the mask bits, x before y.
  xcb_configure_window(c, parent, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
  xt::sync(c);
  EXPECT_TRUE(dump("0 panel 'Player' [sensitive] at 300,120,320,200\n"
                   "1 push-button 'Play' [sensitive] at 310,140,40,30 actions click\n"))
      << desktop.probe("dump 2");

  EXPECT_EQ(desktop.probe("click Play click"), "done\n");
  // The probe's answer only concerns the bus side. This event shows that the click reached the
  // program and the right element.
  EXPECT_GE(events.waitFor(R"({"action":"click","key":"play","kind":"acted"})"), 0);

  EXPECT_EQ(tavrin_player_view_detach(player), TAVRIN_PLAYER_OK);
  EXPECT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace tavrin::player
