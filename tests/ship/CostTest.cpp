// What the running application costs while nothing changes, counted rather than timed: the repaints the X
// server sees (its Damage extension on the root window gathers every window's) and the wake-ups of the
// shell's main thread, whose frame clock ticks sixty times a second while anything keeps it going.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

using Clock = std::chrono::steady_clock;

// Repaints of the whole screen over a while: each burst of damage that follows a quiet screen counts once,
// however many rectangles the window system drew it in.
class Repaints {
 public:
  explicit Repaints(xcb_damage_report_level_t level = XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)
      : x_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(x_)) throw std::runtime_error("no X connection for the damage count");
    auto* version = xcb_damage_query_version_reply(x_, xcb_damage_query_version(x_, 1, 1), nullptr);
    if (!version) throw std::runtime_error("the X server has no Damage extension");
    free(version);
    firstEvent_ = xcb_get_extension_data(x_, &xcb_damage_id)->first_event;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    damage_ = xcb_generate_id(x_);
    xcb_damage_create(x_, damage_, root_, level);
    xcb_flush(x_);
  }
  ~Repaints() {
    xcb_damage_destroy(x_, damage_);
    xcb_disconnect(x_);
  }

  // The bursts seen over `span`, after what came before was let go.
  int over(std::chrono::milliseconds span) {
    quiet();
    int bursts = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (!waitForDamage(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) break;
      ++bursts;
      // One repaint's rectangles arrive together; what comes within a few milliseconds belongs to it.
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
      quiet();
    }
    return bursts;
  }

  // For each burst over `span` (as `over` counts them), the smallest box that holds what it repainted.
  std::vector<Box> bursts(std::chrono::milliseconds span) {
    quiet();
    std::vector<Box> out;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      std::optional<Box> burst;
      if (!waitForDamage(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), &burst)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
      while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
        take(event, burst);
        free(event);
      }
      quiet();
      if (burst) out.push_back(*burst);
    }
    return out;
  }

 private:
  void take(const xcb_generic_event_t* event, std::optional<Box>& out) const {
    if ((event->response_type & 0x7f) != firstEvent_ + XCB_DAMAGE_NOTIFY) return;
    const auto& area = reinterpret_cast<const xcb_damage_notify_event_t*>(event)->area;
    const Box box{area.x, area.y, area.width, area.height};
    if (!out) return void(out = box);
    const int x0 = std::min(out->x, box.x), y0 = std::min(out->y, box.y);
    const int x1 = std::max(out->x + out->width, box.x + box.width);
    const int y1 = std::max(out->y + out->height, box.y + box.height);
    out = Box{x0, y0, x1 - x0, y1 - y0};
  }

  // Forgets the damage so far and every event about it.
  void quiet() {
    xcb_damage_subtract(x_, damage_, XCB_NONE, XCB_NONE);
    free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) free(event);
  }

  bool waitForDamage(std::chrono::milliseconds limit, std::optional<Box>* extent = nullptr) {
    const auto end = Clock::now() + limit;
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
        const bool damage = (event->response_type & 0x7f) == firstEvent_ + XCB_DAMAGE_NOTIFY;
        if (extent) take(event, *extent);
        free(event);
        if (damage) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(x_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  xcb_connection_t* x_;
  uint8_t firstEvent_ = 0;
  xcb_window_t root_ = 0;
  xcb_damage_damage_t damage_ = 0;
};

// How often the application's main thread gave up the processor while it waited, so far.
long mainThreadWaits(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

long mainThreadWaitsOver(pid_t pid, std::chrono::milliseconds span) {
  const long before = mainThreadWaits(pid);
  std::this_thread::sleep_for(span);
  return mainThreadWaits(pid) - before;
}

constexpr auto kCounted = std::chrono::milliseconds(2000);
// A frame clock that keeps ticking wakes the main thread 120 times in 2 s; an idle one, a few times for the
// timers of the page's own process and the session bus.
constexpr long kIdleWaits = 30;

struct Still {
  const char* entry;  // the sample list's entry
  const char* name;   // the project's name
};

class ShipCost : public ::testing::TestWithParam<Still> {};

// A picture that does not move is drawn once: the window repaints it no more than twice over 2 s, and the
// player does not keep presenting it (every frame it presented would be read back and repainted).
TEST_P(ShipCost, AStillPictureIsNotRepainted) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample(GetParam().entry, GetParam().name);
  Repaints repaints;
  // The picture and the page's words about the project settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int seen = repaints.over(kCounted);
  EXPECT_LE(seen, 2) << GetParam().name << ": the screen was repainted " << seen << " times in 2 s";
}

INSTANTIATE_TEST_SUITE_P(Samples, ShipCost,
                         ::testing::Values(Still{"Tone", "tone"}, Still{"2D scene", "scene"},
                                           Still{"WebGPU triangle", "triangle"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A moving picture repaints the preview's part of the window, not the whole window, for each frame.
TEST(ShipCostAnimated, AFrameRepaintsThePreviewAlone) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.fill("project", R"({"name":"turning","kind":"triangle","background":[0,40,0,255],)"
                      R"("canvas":{"width":320,"height":180},"colour":[250,250,250,255],"spin":1})");
  app.click("load");
  ASSERT_EQ(app.waitForText("player-state", "running: turning"), "running: turning");
  const Box picture = app.show("picture");
  Repaints repaints(XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  // The picture turns once its first frames are drawn, which a busy machine takes seconds to reach.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (repaints.over(std::chrono::milliseconds(500)) < 3 && Clock::now() < until) {
  }
  // A pixel of slack on each side for rounding the page's place of the picture to device pixels.
  const Box preview{picture.x - 1, picture.y - 1, picture.width + 2, picture.height + 2};
  std::vector<Box> inside, outside;
  for (const Box& burst : repaints.bursts(kCounted)) (preview.contains(burst) ? inside : outside).push_back(burst);
  std::ostringstream seen;
  seen << inside.size() << " repaints inside the preview (" << picture.width << " × " << picture.height << " at "
       << picture.x << ", " << picture.y << ") and " << outside.size() << " past it";
  for (size_t i = 0; i < outside.size() && i < 3; ++i) {
    seen << (i ? ", " : ": ") << outside[i].width << " × " << outside[i].height << " at " << outside[i].x << ", "
         << outside[i].y;
  }
  EXPECT_GE(inside.size(), 3u) << seen.str();
  // The page's own words may change once or twice meanwhile (a busy machine delivers them late); a frame
  // repaints the preview alone, where a whole window's repaint for every frame would be all of them.
  EXPECT_LE(outside.size(), 2u) << seen.str();
}

// After Stop nothing is left running: no repaint and no ticking frame clock.
TEST(ShipCostStopped, AfterStopTheWindowNeitherRepaintsNorTicks) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("WebGPU triangle", "triangle");
  ASSERT_TRUE(app.clickUntil("stop", [&] { return app.text("player-state") == "stopped"; }))
      << "#player-state shows " << app.text("player-state");
  Repaints repaints;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(repaints.over(kCounted), 0);
  const long waits = mainThreadWaitsOver(app.pid(), kCounted);
  EXPECT_LT(waits, kIdleWaits) << "the main thread woke " << waits << " times in 2 s";
}

}  // namespace
}  // namespace tavrin::ship_test
