// Performance windows and the display list on a private Xvfb, read back as a window manager would.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "XServerSupport.h"
#include "views/LinuxPlayerWindow.h"
#include "views/PlayerWindow.h"

namespace tavrin::player {
namespace {

namespace xt = xtesting;

// Runs the xprop tool through the shell against the given server, so the answer comes from a
// client independent of the player's own code. Standard error is folded into the output, so a bad
// window id or a missing tool shows up as text in the result. An empty result means the pipe did
// not open or nothing was printed.
std::string xprop(const std::string& display, uint32_t window, const std::string& property) {
  std::string text;
  const std::string command = "DISPLAY=" + display + " xprop -id " + std::to_string(window) + " " + property + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  // The buffer is not null-terminated. The byte count from fread bounds the append, which also
  // covers a short last block.
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// An owning copy of the display record: the name becomes a std::string, so a listed entry does not
// depend on the callback's pointers once the callback has returned.
struct ListedDisplay {
  uint32_t index;
  std::string name;
  double x, y, width, height, scale;
  uint32_t primary;
};

// Gathers what the platform reports into a vector and hands the call's status back through the
// reference. Callers check the status before they rely on the list.
std::vector<ListedDisplay> listDisplays(TavrinPlayerStatus& status) {
  std::vector<ListedDisplay> listed;
  // The lambda captures nothing, so it converts to a plain function pointer, and the vector
  // travels through the user pointer instead. The callbacks have to run before displays() returns,
  // because the vector is local and is returned right after.
  status = playerWindowPlatform()->displays(
      [](void* user, const TavrinPlayerDisplay* d) {
        static_cast<std::vector<ListedDisplay>*>(user)->push_back(
            {d->index, d->name, d->x, d->y, d->width, d->height, d->scale, d->primary});
      },
      &listed);
  return listed;
}

// A server of the test's own as the default display while the test runs.
class DefaultDisplay {
 public:
  explicit DefaultDisplay(const std::string& display) {
    // The value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* current = std::getenv("DISPLAY")) saved_ = current;
    setenv("DISPLAY", display.c_str(), 1);
  }
  // Puts the environment back as it was. A variable that did not exist is removed rather than set
  // to an empty value.
  ~DefaultDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  // Empty means that DISPLAY was not set at all, which differs from a DISPLAY set to an empty
  // string.
  std::optional<std::string> saved_;
};

// GoogleTest builds a new fixture for each test, so window counts and close counts start fresh on
// a server of their own. The server is declared first and therefore destroyed last, after DISPLAY
// has been restored.
struct WindowXvfb : ::testing::Test {
  xt::PrivateXServer server;
  // Optional because the display name is known only once the server runs; SetUp fills it.
  std::optional<DefaultDisplay> defaultDisplay;
  xcb_connection_t* c = nullptr;
  // Atomic so that the host callback may count from another thread while the test polls the value.
  std::atomic<int> closed{0};

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // the connection for null.
    ASSERT_TRUE(server.running());
    defaultDisplay.emplace(server.display());
    c = server.connect();
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    if (c) xcb_disconnect(c);
  }

  // The callback keeps a pointer to the fixture, so a window opened with this host must go before
  // the fixture does. The tests hold their windows in locals of the test body, which end first.
  PlayerWindowHost host() {
    PlayerWindowHost h;
    h.closed = [this] { closed.fetch_add(1); };
    return h;
  }

  // Counts the direct children of the root window. A failed query also reads as 0.
  size_t topLevels() {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, xt::firstScreen(c)->root), nullptr);
    const size_t count = tree ? size_t(xcb_query_tree_children_length(tree)) : 0;
    std::free(tree);
    return count;
  }
};

// Starts its own server instead of using the fixture because RANDR has to be switched off at
// launch. The listing must then fall back to a single primary display that spans the 1024 by 768
// screen.
TEST(ViewsDisplaysXvfb, WithoutRandrOneScreenDisplay) {
  xt::PrivateXServer server({"-extension", "RANDR"});
  ASSERT_TRUE(server.running());
  DefaultDisplay display(server.display());
  TavrinPlayerStatus status;
  const std::vector<ListedDisplay> listed = listDisplays(status);
  ASSERT_EQ(status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].index, 0u);
  EXPECT_EQ(listed[0].name, "Screen");
  EXPECT_EQ(listed[0].x, 0);
  EXPECT_EQ(listed[0].y, 0);
  EXPECT_EQ(listed[0].width, 1024);
  EXPECT_EQ(listed[0].height, 768);
  EXPECT_EQ(listed[0].scale, 1.0);
  EXPECT_EQ(listed[0].primary, 1u);
}

// Sets just a title, so size and position come from the defaults: 960 by 540 on a 1024 by 768
// screen puts the corner at 32, 114.
TEST_F(WindowXvfb, OpensCentredWithItsProperties) {
  PlayerWindowOptions options;
  options.title = "Show \xc3\xa9";
  std::unique_ptr<PlayerWindow> window;
  ASSERT_EQ(openLinuxWindow(options, host(), window), TAVRIN_PLAYER_OK);
  ASSERT_NE(window, nullptr);
  const uint32_t id = window->nativeWindow();
  xt::sync(c);
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->x, (1024 - 960) / 2);
  EXPECT_EQ(g->y, (768 - 540) / 2);
  EXPECT_EQ(g->width, 960);
  EXPECT_EQ(g->height, 540);
  std::free(g);
  const std::string& d = server.display();
  // xprop prints the instance name first and the class name second, so this match pins their order
  // too.
  EXPECT_NE(xprop(d, id, "WM_CLASS").find(R"(WM_CLASS(STRING) = "tavrin-player", "Tavrin")"), std::string::npos);
  EXPECT_NE(xprop(d, id, "WM_PROTOCOLS").find("WM_DELETE_WINDOW"), std::string::npos);
  EXPECT_NE(xprop(d, id, "_NET_WM_NAME").find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(xprop(d, id, "_NET_WM_STATE").find("FULLSCREEN"), std::string::npos);
  // The match stops before the accented letter, so it does not depend on how xprop prints a
  // character outside ASCII.
  EXPECT_NE(xprop(d, id, "WM_NAME").find("WM_NAME(STRING) = \"Show "), std::string::npos);

  // The attach record must describe the same window that the server reported, with 88 bytes as its
  // fixed size.
  const TavrinPlayerViewAttach record = window->viewAttach();
  EXPECT_EQ(record.size, 88u);
  EXPECT_EQ(record.kind, uint32_t(TAVRIN_PLAYER_VIEW_X11_CHILD));
  EXPECT_EQ(record.handle, id);
  EXPECT_EQ(record.width, 960);
  EXPECT_EQ(record.height, 540);
  EXPECT_EQ(record.scale, 1.0);
  EXPECT_EQ(record.display, nullptr);
  EXPECT_EQ(record.takesInput, 0u);

  window.reset();
  // A geometry request for a destroyed window yields an error and so a null reply. The test polls
  // because the destruction need not have reached the server yet.
  EXPECT_TRUE(xt::eventually([&] {
    auto* gone = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    std::free(gone);
    return gone == nullptr;
  }));
  // Closing by the owner is not reported to the host; the callback is for requests that come from
  // outside.
  EXPECT_EQ(closed.load(), 0);
}

// The options leave the size alone, so a record of 1024 by 768 shows that the output's size
// replaced the default 960 by 540.
TEST_F(WindowXvfb, FullScreenCoversTheOutput) {
  PlayerWindowOptions options;
  options.fullScreen = true;
  std::unique_ptr<PlayerWindow> window;
  ASSERT_EQ(openLinuxWindow(options, host(), window), TAVRIN_PLAYER_OK);
  xt::sync(c);
  EXPECT_NE(xprop(server.display(), window->nativeWindow(), "_NET_WM_STATE")
                .find("_NET_WM_STATE(ATOM) = _NET_WM_STATE_FULLSCREEN"),
            std::string::npos);
  const TavrinPlayerViewAttach record = window->viewAttach();
  EXPECT_EQ(record.width, 1024);
  EXPECT_EQ(record.height, 768);
}

// Display indices start at 0, so the count itself is the first index past the end. With one
// display, 1 and 2 must both be refused, and the root must have as many children as before, so
// that no half-opened window is left behind.
TEST_F(WindowXvfb, ADisplayPastTheListOpensNothing) {
  TavrinPlayerStatus status;
  const size_t displays = listDisplays(status).size();
  ASSERT_EQ(status, TAVRIN_PLAYER_OK);
  const size_t before = topLevels();
  PlayerWindowOptions options;
  options.display = uint32_t(displays);
  std::unique_ptr<PlayerWindow> window;
  EXPECT_EQ(openLinuxWindow(options, host(), window), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(window, nullptr);
  options.display = uint32_t(displays + 1);
  EXPECT_EQ(openLinuxWindow(options, host(), window), TAVRIN_PLAYER_INVALID_ARGUMENT);
  xt::sync(c);
  EXPECT_EQ(topLevels(), before);
}

// Each request to close must reach the host exactly once while the window stays open for the next
// one. The default window spans 32 to 991 across and 114 to 653 down, so the pointer position 500,
// 380 used below lies inside it.
TEST_F(WindowXvfb, EscapeAndTheCloseButtonEachCloseOnce) {
  std::unique_ptr<PlayerWindow> window;
  ASSERT_EQ(openLinuxWindow(PlayerWindowOptions{}, host(), window), TAVRIN_PLAYER_OK);
  const uint32_t id = window->nativeWindow();
  const auto* linux = static_cast<LinuxPlayerWindow*>(window.get());
  // With no key codes the loop would send nothing and the wait for zero closes would pass at once.
  ASSERT_FALSE(linux->escapeKeys().empty());
  xt::sync(c);
  // Keys go where the pointer is: no window manager hands out focus.
  xt::fakeMotion(c, xt::firstScreen(c)->root, 500, 380);
  // A press and its release together count as one close, whichever of the codes is sent.
  for (const uint8_t code : linux->escapeKeys()) {
    xt::fakeKey(c, code, true);
    xt::fakeKey(c, code, false);
  }
  const int escapes = int(linux->escapeKeys().size());
  ASSERT_TRUE(xt::eventually([&] { return closed.load() >= escapes; }));
  // A key that is not Escape must not close. If it did, the exact count at the end would be too
  // high.
  xt::fakeKey(c, 38, true);  // "a"
  xt::fakeKey(c, 38, false);

  // Interns the name, creating the atom if the server does not have it yet, and gives 0 when no
  // reply comes. The length passed leaves out the terminating null.
  const auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::string(name).size()), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  };
  // Plays the window manager's part: a WM_PROTOCOLS message whose first word is the
  // WM_DELETE_WINDOW atom and whose second is a timestamp. The second round shows that the first
  // request left the window open and listening.
  for (int i = 0; i < 2; ++i) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the message to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xt::sync(c);
  }
  ASSERT_TRUE(xt::eventually([&] { return closed.load() >= escapes + 2; }));
  // The window stays until its owner closes it; nothing more came.
  window.reset();
  // The waits above accept a count that is too high; this equality does not. With one Escape code
  // the total is 1 + 2 = 3, and the owner's own closing adds nothing.
  EXPECT_EQ(closed.load(), escapes + 2);
}

// Passes a pointer that already holds a window. The second call must leave a new window in it, and
// the first must vanish from the server without the caller resetting anything.
TEST_F(WindowXvfb, OpeningAgainReplacesTheWindowHeld) {
  std::unique_ptr<PlayerWindow> window;
  ASSERT_EQ(openLinuxWindow(PlayerWindowOptions{}, host(), window), TAVRIN_PLAYER_OK);
  const uint32_t first = window->nativeWindow();
  ASSERT_EQ(openLinuxWindow(PlayerWindowOptions{}, host(), window), TAVRIN_PLAYER_OK);
  EXPECT_NE(window->nativeWindow(), first);
  EXPECT_TRUE(xt::eventually([&] {
    auto* gone = xcb_get_geometry_reply(c, xcb_get_geometry(c, first), nullptr);
    std::free(gone);
    return gone == nullptr;
  }));
}

}  // namespace
}  // namespace tavrin::player
