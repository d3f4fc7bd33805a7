// The pure parts of the window platform and the X11 view's checks that come before any X connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "ViewHostRecorder.h"
#include "views/LinuxDisplays.h"
#include "views/LinuxPlayerView.h"
#include "views/LinuxPlayerWindow.h"
#include "views/LinuxViewCounters.h"

namespace tavrin::player {
namespace {

// The defaults describe an output that would be kept: connected, with a CRTC, and not primary. A
// case names only what differs.
OutputCandidate candidate(std::string name, int16_t x, uint16_t width, uint16_t height, bool primary = false,
                          bool connected = true, bool hasCrtc = true) {
  OutputCandidate c;
  c.name = std::move(name);
  c.connected = connected;
  c.hasCrtc = hasCrtc;
  c.x = x;
  c.width = width;
  c.height = height;
  c.primary = primary;
  return c;
}

// Writes the outputs as one line such as "B*,A", where the star marks the primary, so that order
// and flag are compared together.
std::string names(const std::vector<Output>& outputs) {
  std::string text;
  for (const Output& o : outputs) text += (text.empty() ? "" : ",") + o.name + (o.primary ? "*" : "");
  return text;
}

TEST(ViewsOutputs, KeepsLitConnectedOutputsPrimaryFirst) {
  struct Case {
    const char* name;
    std::vector<OutputCandidate> candidates;
    std::string expected;
  };
  // A candidate stays only if it is connected, has a CRTC and has neither side at 0, so "thin"
  // with 10 x 0 goes too. Being primary does not save it, and the flag does not pass to another
  // output: with "off" dropped, the result is "A" without a star. If nothing is left, one primary
  // output named "Screen" stands in.
  const Case cases[] = {
      {"second primary goes first", {candidate("A", 0, 1920, 1080), candidate("B", 1920, 1920, 1080, true)}, "B*,A"},
      {"order kept within groups",
       {candidate("A", 0, 10, 10), candidate("B", 10, 10, 10, true), candidate("C", 20, 10, 10),
        candidate("D", 30, 10, 10)},
       "B*,A,C,D"},
      {"no CRTC dropped", {candidate("A", 0, 10, 10), candidate("off", 0, 10, 10, true, true, false)}, "A"},
      {"disconnected dropped", {candidate("gone", 0, 10, 10, true, false), candidate("A", 0, 10, 10)}, "A"},
      {"0 x 0 CRTC dropped", {candidate("zero", 0, 0, 0, true), candidate("thin", 0, 10, 0), candidate("A", 0, 5, 5)},
       "A"},
      {"nothing kept: the whole screen", {candidate("off", 0, 10, 10, false, false)}, "Screen*"},
      {"no RandR: the whole screen", {}, "Screen*"},
  };
  for (const Case& c : cases) EXPECT_EQ(names(selectOutputs(c.candidates, 1024, 768)), c.expected) << c.name;
  const std::vector<Output> screen = selectOutputs({}, 1024, 768);
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].x, 0);
  EXPECT_EQ(screen[0].width, 1024);
  EXPECT_EQ(screen[0].height, 768);
  // The screen size of 1 x 1 must not show up here, because real outputs were found. B is primary
  // and comes first, with its own position and size.
  const std::vector<Output> two = selectOutputs({candidate("A", 0, 1920, 1080), candidate("B", 1920, 800, 600, true)}, 1, 1);
  EXPECT_EQ(two[0].x, 1920);
  EXPECT_EQ(two[0].width, 800);
}

TEST(ViewsOutputs, PlacesWindowsOnTheOutput) {
  const Output output{"B", 1920, 0, 1920, 1080, true};
  struct Case {
    const char* name;
    double width, height;
    bool fullScreen;
    WindowGeometry expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Centring adds half the free space to the output's origin: 1920 + (1920 - 960) / 2 = 2400, and
  // (1080 - 540) / 2 = 270. With a height of 541 the half is 269.5 and becomes 269. A side of 1
  // leaves 1919 / 2 = 959, hence 2879. The size is cut to the output before centring, so a window
  // that is too wide starts at the output's left edge.
  const Case cases[] = {
      {"centred", 960, 540, false, {2400, 270, 960, 540}},
      {"too wide is cut to the output", 5000, 540, false, {1920, 270, 1920, 540}},
      {"fractions truncated, halves dropped", 960.9, 541, false, {2400, 269, 960, 541}},
      {"below 1 becomes 1", 0.2, -5, false, {2879, 539, 1, 1}},
      {"NaN becomes 1", nan, 540, false, {2879, 270, 1, 540}},
      {"full screen covers the output", 10, 10, true, {1920, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    PlayerWindowOptions options;
    options.width = c.width;
    options.height = c.height;
    options.fullScreen = c.fullScreen;
    const WindowGeometry g = windowGeometry(output, options);
    EXPECT_EQ(g.x, c.expected.x) << c.name;
    EXPECT_EQ(g.y, c.expected.y) << c.name;
    EXPECT_EQ(g.width, c.expected.width) << c.name;
    EXPECT_EQ(g.height, c.expected.height) << c.name;
  }
  // An output left of and above the origin. Default options give 960 x 540, so the free halves are
  // 160 and 242, and they are added to the negative origin to give -1120 and 142.
  const Output negative{"left", -1280, -100, 1280, 1024, false};
  PlayerWindowOptions options;
  const WindowGeometry g = windowGeometry(negative, options);
  EXPECT_EQ(g.x, -1280 + 160);
  EXPECT_EQ(g.y, -100 + 242);
}

TEST(ViewsOutputs, FindsEveryEscapeKeyAtAnyLevel) {
  // Two keysyms per code from code 8: code 9 has Escape at level 1, code 11 at level 2, code 12 twice.
  const xcb_keysym_t map[] = {0, 0, 0xff1b, 0, 0x61, 0x41, 0, 0xff1b, 0xff1b, 0xff1b};
  // A keysym at index i belongs to code 8 + i / 2. Index 2 gives code 9, index 7 gives 11, and
  // indexes 8 and 9 both give 12, which is listed once.
  EXPECT_EQ(escapeKeycodes(map, 10, 8, 2), (std::vector<uint8_t>{9, 11, 12}));
  // With 0 keysyms per code there is nothing to divide by, so the answer has to be an empty list.
  // The same holds for a missing map.
  EXPECT_TRUE(escapeKeycodes(map, 10, 8, 0).empty());
  EXPECT_TRUE(escapeKeycodes(nullptr, 0, 8, 2).empty());
}

// The checks that answer before the view connects anywhere.
TEST(ViewsChildView, ChecksTheRecordBeforeConnecting) {
  viewtesting::ViewHostRecorder recorder;
  struct Case {
    const char* name;
    uint32_t windowSystem;
    uint64_t handle;
    double x, width, scale;
    TavrinPlayerStatus expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Window systems 1 and 2 are recognised but not offered, while 3 is simply invalid. The handle
  // 4294967297 is 2^32 + 1 and would turn into window 1 if it were cut to 32 bits. The limit
  // applies after scaling: 16384 * 2 = 32768 is one more than a signed 16-bit coordinate can hold.
  const Case cases[] = {
      {"window system 1", 1, 5, 0, 10, 1, TAVRIN_PLAYER_NOT_IMPLEMENTED},
      {"window system 2", 2, 5, 0, 10, 1, TAVRIN_PLAYER_NOT_IMPLEMENTED},
      {"window system 3", 3, 5, 0, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"handle above 32 bits", 0, 4294967297ull, 0, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"handle 0", 0, 0, 0, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"x times scale 32768", 0, 5, 16384, 10, 2, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"-x times scale 32768", 0, 5, -32768, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"width times scale 32768", 0, 5, 0, 32768, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"scale 0", 0, 5, 0, 10, 0, TAVRIN_PLAYER_INVALID_ARGUMENT},
      {"NaN x", 0, 5, nan, 10, 1, TAVRIN_PLAYER_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    LinuxPlayerView view(recorder.host());
    TavrinPlayerViewAttach record{};
    record.size = sizeof record;
    record.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
    record.windowSystem = c.windowSystem;
    record.handle = c.handle;
    record.x = c.x;
    record.width = c.width;
    record.height = 10;
    record.scale = c.scale;
    EXPECT_EQ(view.attach(record), c.expected) << c.name;
    // A refused record leaves the view detached: it has no window, and setVisible answers as it
    // does before any attach.
    EXPECT_EQ(view.surface().window, 0u) << c.name;
    EXPECT_EQ(view.setVisible(false), TAVRIN_PLAYER_NOT_IMPLEMENTED) << c.name;
  }
  // One recorder served all the cases, so this single check covers every refusal.
  EXPECT_TRUE(recorder.messages().empty());
}

TEST(ViewsChildView, NoXServerFails) {
  // Kept as a copy, because the setenv below may invalidate the pointer from getenv.
  std::optional<std::string> saved;
  if (const char* display = std::getenv("DISPLAY")) saved = display;
  // A display number nothing listens on.
  setenv("DISPLAY", ":4093", 1);
  viewtesting::ViewHostRecorder recorder;
  {
    // The inner block ends the view's life before DISPLAY is restored and the counters are read,
    // so they also cover its destructor.
    LinuxPlayerView view(recorder.host());
    TavrinPlayerViewAttach record{};
    record.size = sizeof record;
    record.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
    // Any nonzero 32-bit value will do. It passes the record checks, so the failure has to come
    // from the connection.
    record.handle = 0x200001;
    record.width = 10;
    record.height = 10;
    record.scale = 1;
    EXPECT_EQ(view.attach(record), TAVRIN_PLAYER_FAILED);
    EXPECT_EQ(view.detach(), TAVRIN_PLAYER_OK);
  }
  if (saved) setenv("DISPLAY", saved->c_str(), 1);
  else unsetenv("DISPLAY");
  EXPECT_TRUE(recorder.messages().empty());
  // A failed attach must leave nothing counted as attached and no window behind. These are
  // absolute values, so earlier tests in the same process must have cleaned up as well.
  EXPECT_EQ(linuxViewCounters().attached.load(), 0u);
  EXPECT_EQ(linuxViewCounters().windows.load(), 0u);
}

}  // namespace
}  // namespace tavrin::player
