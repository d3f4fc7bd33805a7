// The capture commands' bodies against the frames hub with scripted kinds and a fake player route.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../frames/support/FakeKinds.h"
#include "capture/linux_camera/camera.h"
#include "capture/registry.h"
#include "frames/hub.h"
#include "frames/sources.h"
#include "support/ScriptedDevice.h"

namespace tavrin::shell::capture {
namespace {

using frames::testing::ScriptedKind;

// A route into a pretend player: counts what it takes and its stops.
struct FakePlayer {
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  int stops = 0;
  std::vector<uint32_t> slots;

  // Notes the slot when a route is made and the deliveries and stops when its callbacks run. They
  // hold a plain pointer to this player, so a source has to be closed before the player is
  // destroyed.
  RouteMaker maker() {
    return [this](uint32_t slot, player::media::SourceKind) {
      {
        std::lock_guard lock(mutex);
        slots.push_back(slot);
      }
      frames::PlayerRoute route;
      route.deliver = [this](const frames::Frame&) {
        std::lock_guard lock(mutex);
        ++frames;
        changed.notify_all();
        // Tells the caller that the player took the frame.
        return true;
      };
      route.stop = [this] {
        std::lock_guard lock(mutex);
        ++stops;
      };
      return route;
    };
  }
  bool wait_frames() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return frames > 0; });
  }
};

struct EndedChannel {
  std::atomic<int> sent{0};
  frames::EndWatch watch() {
    // The wrapper lets only the first end through, so the counter stays at 1 however often the
    // source reports one.
    return frames::notify_once([this](const webview::Json& value) {
      EXPECT_EQ(value, webview::Json(true));
      ++sent;
    });
  }
};

struct CaptureFixture : ::testing::Test {
  frames::Registry registry;
  // The hub works on the registry above it, which must therefore be declared first and destroyed
  // last.
  frames::Frames hub{registry};
  // Shared with the registry, so a test can still drive the kind and read its counters after
  // registering it.
  std::shared_ptr<ScriptedKind> camera = std::make_shared<ScriptedKind>();
  FakePlayer player;
  EndedChannel ended;

  void SetUp() override {
    camera->listed = {{"/dev/video0", "Front"}};
    registry.add_source_kind("camera", camera);
  }
  frames::Result<uint32_t> open(CaptureRequest request) {
    return capture_open(hub, request, player.maker(), ended.watch());
  }
};

TEST_F(CaptureFixture, DevicesNeedAPlayerKindThatIsRegistered) {
  auto listed = capture_devices(hub, "camera");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, camera->listed);
  // "mouse" and "Camera" fail the command's own list of kinds, which is case-sensitive. "spout"
  // and "screen" pass it and are refused by the registry, which has only "camera" here.
  const std::pair<const char*, const char*> refused[] = {
      {"mouse", "the shell captures cameras and screens"},
      {"Camera", "the shell captures cameras and screens"},
      {"spout", "no frame source kind spout"},
      {"screen", "no frame source kind screen"},  // not registered in this fixture's registry
  };
  for (const auto& [kind, error] : refused) {
    SCOPED_TRACE(kind);
    auto answer = capture_devices(hub, kind);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), error);
  }
}

TEST_F(CaptureFixture, OpenRefusesKindThenSlotThenRegistry) {
  struct Case {
    const char* kind;
    uint32_t slot;
    const char* error;  // null: opens
  };
  // The later rows break several rules at once, and the message shows which is checked first:
  // "mouse" with slot 99 fails on its kind, "spout" with 99 on its slot, and "spout" with 3 only
  // in the registry. Slots 15 and 16 sit on either side of the limit.
  const Case cases[] = {
      {"camera", 15, nullptr},
      {"camera", 16, "a live source's slot is below 16"},
      {"mouse", 99, "the shell captures cameras and screens"},
      {"spout", 99, "a live source's slot is below 16"},
      {"spout", 3, "no frame source kind spout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.slot));
    // The fixture's kind is shared by all rows, so a refusal is measured against the count at the
    // start of its row.
    const int opens = camera->opens;
    auto opened = open({c.kind, c.slot, "/dev/video0", 640, 480});
    if (c.error) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.error);
      EXPECT_EQ(camera->opens, opens);
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(player.slots.back(), c.slot);
      hub.close(*opened);
    }
  }
  EXPECT_EQ(ended.sent, 0);
}

TEST_F(CaptureFixture, AnAbsentOrEmptyIdReachesTheKindEmpty) {
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Reset on each round, so the empty id left by the first cannot satisfy the second.
    camera->last_id = "unset";
    auto opened = open({"camera", 0, id, 320, 240});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(camera->last_id, "");
    hub.close(*opened);
  }
}

TEST_F(CaptureFixture, FramesGoToThePlayerAndAnEndIsSentOnce) {
  auto opened = open({"camera", 2, "/dev/video0", 64, 64});
  ASSERT_TRUE(opened.ok()) << opened.error();
  // A 4 × 4 picture of four bytes a pixel. The count is read right after without a wait, so the
  // scripted write must deliver before it returns.
  camera->write(frames::Frame{std::vector<uint8_t>(16 * 4), 4, 4, 4, 4});
  EXPECT_EQ(player.frames, 1);
  camera->ended(true);
  camera->ended(true);
  EXPECT_EQ(ended.sent, 1);
  hub.close(*opened);
  // The end reported by the source and the close by the caller together stop the route once.
  EXPECT_EQ(player.stops, 1);
  EXPECT_EQ(camera->log->closes, 1);
  hub.close(*opened);  // no longer open: nothing happens
  // An id the hub never handed out is ignored in the same way as one already closed.
  hub.close(9999);
  EXPECT_EQ(camera->log->closes, 1);
}

TEST_F(CaptureFixture, AClosedSourceSendsNoEnd) {
  auto opened = open({"camera", 1, "/dev/video0", 64, 64});
  ASSERT_TRUE(opened.ok()) << opened.error();
  hub.close(*opened);
  EXPECT_EQ(ended.sent, 0);
}

TEST(CaptureSelfTest, TheSelfTestCameraFeedsThePlayerRoute) {
  linux_camera::testing::ScriptedDevice device;
  frames::Registry registry;
  registry.add_source_kind("camera", std::make_shared<linux_camera::CameraKind>(device, true));
  frames::Frames hub{registry};
  FakePlayer player;
  EndedChannel ended;
  // Goes through the real camera kind, whose frames come from another thread, hence the wait
  // below.
  auto opened = capture_open(hub, {"camera", 0, "selfTest", 64, 48}, player.maker(), ended.watch());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(player.wait_frames());
  hub.close(*opened);
  EXPECT_EQ(ended.sent, 0);
  EXPECT_TRUE(device.opened().empty());
}

TEST(CaptureRegistry, AddsCameraThenScreen) {
  frames::Registry registry;
  add_kinds(registry);
  const frames::Kinds kinds = registry.list();
  // The kinds are listed in the order they were registered, which the two indexes below depend on.
  ASSERT_EQ(kinds.kinds.size(), 2u);
  EXPECT_EQ(kinds.kinds[0].name, "camera");
  EXPECT_FALSE(kinds.kinds[0].reason.has_value());  // cameras are always available
  EXPECT_EQ(kinds.kinds[1].name, "screen");
}

}  // namespace
}  // namespace tavrin::shell::capture
