// Camera capture and conversion: the fixed-point YUYV conversion against a floating-point reference, the
// node listing rule, and the end notice when a stream failure and a close meet.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "capture/linux_camera/camera.h"
#include "capture/linux_camera/convert.h"
#include "support/ScriptedDevice.h"

// Designated initialisers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::shell::capture::linux_camera {
namespace {

using testing::PollStep;
using testing::ScriptedDevice;
using testing::ScriptedNode;

std::vector<uint8_t> rgba(std::initializer_list<std::array<uint8_t, 3>> pixels) {
  std::vector<uint8_t> out;
  for (const auto& p : pixels) out.insert(out.end(), {p[0], p[1], p[2], 255});
  return out;
}

TEST(CamscreenYuyv, WorkedAndExtremeValues) {
  struct Case {
    const char* name;
    uint8_t y, u, v;
    std::array<uint8_t, 3> expected;
  };
  const Case cases[] = {
      {"black", 16, 128, 128, {0, 0, 0}},
      {"white", 235, 128, 128, {255, 255, 255}},
      {"red, B computes to -1", 81, 90, 240, {255, 0, 0}},
      {"all 255: R 481 and B 534 clamp", 255, 255, 255, {255, 125, 255}},
      {"all 0: R -223 and B -277 clamp", 0, 0, 0, {0, 135, 0}},
  };
  for (const Case& c : cases) {
    // Width 1: one pixel from Y0 of its pair, the pair's Y1 is never read.
    const std::vector<uint8_t> bytes = {c.y, c.u, 77, c.v};
    EXPECT_EQ(yuyv_to_rgba(bytes, 1, 1, 4), rgba({c.expected})) << c.name;
  }
}

TEST(CamscreenYuyv, OddWidthReadsAWholeLastGroupAndStridePaddingIsSkipped) {
  // 3 × 1: Y0 U Y1 V Y2 U' Y3 V'. The third pixel takes Y2 with U' and V'; Y3 is never a pixel.
  const std::vector<uint8_t> odd = {16, 128, 235, 128, 81, 90, 7, 240};
  EXPECT_EQ(yuyv_to_rgba(odd, 3, 1, 8), rgba({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}}));

  // 2 × 2 with a stride of 12: the 8 bytes after each 4-byte row would read as a white pair if used.
  const std::vector<uint8_t> padded = {16, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128,
                                       81, 90,  81,  240};
  EXPECT_EQ(yuyv_to_rgba(padded, 2, 2, 12), rgba({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {255, 0, 0}}));
}

// BT.601 limited range in floating point: Y over 16..235, U and V over 16..240 around 128.
std::array<int, 3> bt601_reference(int y, int u, int v) {
  const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  const double luma = (y - 16) * 255.0 / 219.0;
  const double pb = (u - 128) * 255.0 / 224.0;
  const double pr = (v - 128) * 255.0 / 224.0;
  const double r = luma + 2 * (1 - kr) * pr;
  const double g = luma - 2 * (1 - kb) * kb / kg * pb - 2 * (1 - kr) * kr / kg * pr;
  const double b = luma + 2 * (1 - kb) * pb;
  auto byte = [](double value) { return static_cast<int>(std::clamp(std::lround(value), 0L, 255L)); };
  return {byte(r), byte(g), byte(b)};
}

TEST(CamscreenYuyv, EveryInputIsWithinOneOfTheFloatingPointReference) {
  // One conversion per U: 256 rows (one per V) of 256 pixels (one per Y), so every (Y, U, V) is met once.
  std::vector<uint8_t> bytes(256 * 512);
  int mismatches = 0;
  std::string first;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      uint8_t* row = bytes.data() + v * 512;
      for (int y = 0; y < 256; y += 2) {
        row[y * 2] = static_cast<uint8_t>(y);
        row[y * 2 + 1] = static_cast<uint8_t>(u);
        row[y * 2 + 2] = static_cast<uint8_t>(y + 1);
        row[y * 2 + 3] = static_cast<uint8_t>(v);
      }
    }
    const std::vector<uint8_t> out = yuyv_to_rgba(bytes, 256, 256, 512);
    ASSERT_EQ(out.size(), 256u * 256 * 4);
    for (int v = 0; v < 256; ++v) {
      for (int y = 0; y < 256; ++y) {
        const uint8_t* got = out.data() + (v * 256 + y) * 4;
        const auto want = bt601_reference(y, u, v);
        for (int channel = 0; channel < 3; ++channel) {
          if (std::abs(got[channel] - want[channel]) <= 1 && got[3] == 255) continue;
          if (mismatches++ == 0) {
            first = "Y " + std::to_string(y) + " U " + std::to_string(u) + " V " + std::to_string(v) + " channel " +
                    std::to_string(channel) + ": " + std::to_string(got[channel]) + " against " +
                    std::to_string(want[channel]);
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "first: " << first;
}

TEST(CamscreenListing, OnlyNodesThatCaptureAndStreamAreListedInEnumerationOrder) {
  ScriptedDevice device;
  device.entries = {"video7", "video1", "video2", "video3", "video4", "video5", "video6"};
  device.nodes["/dev/video7"] = {.card = "USB Camera"};
  device.nodes["/dev/video1"] = {.caps_fail = true};
  device.nodes["/dev/video2"] = {.card = "No streaming", .device_caps = V4L2_CAP_VIDEO_CAPTURE};
  device.nodes["/dev/video3"] = {.card = "USB Camera", .device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING};
  device.nodes["/dev/video4"] = {.card = "USB Camera"};
  device.nodes["/dev/video5"] = {.card = "Encoder", .device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING};
  device.nodes["/dev/video6"] = {.open_error = EBUSY};

  const std::vector<DeviceNode> nodes = read_nodes(device);
  std::vector<std::string> answered;
  for (const DeviceNode& node : nodes) answered.push_back(node.path);
  EXPECT_EQ(answered, (std::vector<std::string>{"/dev/video7", "/dev/video2", "/dev/video3", "/dev/video4",
                                                "/dev/video5"}))
      << "a node that fails to open or to answer VIDIOC_QUERYCAP is left out";
  // Two cameras with one card name are two sources; the listing keeps the nodes' order, the kind sorts.
  const std::vector<frames::SourceEntry> listed = {{"/dev/video7", "USB Camera"}, {"/dev/video4", "USB Camera"}};
  EXPECT_EQ(list_cameras(nodes), listed);
  EXPECT_EQ(CameraKind(device, false).sources(),
            (std::vector<frames::SourceEntry>{{"/dev/video4", "USB Camera"}, {"/dev/video7", "USB Camera"}}));
  EXPECT_EQ(device.open_descriptors(), 0) << "every queried node is closed again";

  ScriptedDevice empty;
  EXPECT_TRUE(list_cameras(read_nodes(empty)).empty());
  EXPECT_EQ(CameraKind(empty, true).sources(), (std::vector<frames::SourceEntry>{{"selfTest", "selfTest"}}));
}

// The capture loop and the converter on threads of the test's, sharing the flag and the mailbox as an
// opened camera's threads do.
class CameraPair {
 public:
  explicit CameraPair(ScriptedDevice& device) : device_(device), fd_(device.open("/dev/video0")), stream_(device, fd_) {
    EXPECT_TRUE(stream_.map());
  }
  ~CameraPair() {
    running.store(false);
    mailbox_.close();
    if (capture_.joinable()) capture_.join();
    if (converter_.joinable()) converter_.join();
  }
  void start() {
    converter_ = std::thread([this] {
      convert_while_running(
          running, mailbox_, [](frames::Frame) {},
          [this](bool value) {
            std::lock_guard lock(mutex_);
            ends_.push_back(value);
          },
          4, 2);
    });
    capture_ = std::thread([this] {
      Camera camera{stream_, 4, 2, 8, false};
      read_while_running(running, mailbox_, camera);
    });
  }
  // Both loops end by themselves once the capture side failed.
  void join() {
    capture_.join();
    converter_.join();
  }
  std::vector<bool> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  std::atomic<bool> running{true};

 private:
  ScriptedDevice& device_;
  int fd_;
  Stream stream_;
  RawMailbox mailbox_;
  std::thread capture_;
  std::thread converter_;
  std::mutex mutex_;
  std::vector<bool> ends_;
};

TEST(CamscreenCameraEnd, AStreamFailureEndsOnceWithTrueUnlessACloseBeganFirst) {
  struct Case {
    const char* name;
    bool closing;  // the closer clears the flag as the device fails
    std::vector<bool> ends;
  };
  for (const Case& c : {Case{"the camera fails on its own", false, {true}},
                        Case{"a close races the failure", true, {}}}) {
    ScriptedDevice device{ScriptedNode{}};
    CameraPair pair(device);
    PollStep gone{PollStep::Gone, {}};
    if (c.closing) gone.as_answered = [&pair] { pair.running.store(false); };
    device.script({{PollStep::Ready, std::vector<uint8_t>(16, 128)}, {PollStep::TimedOut, {}}, std::move(gone)});
    ::testing::internal::CaptureStderr();
    pair.start();
    pair.join();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("the camera stopped: No such device (os error 19)\n"), std::string::npos)
        << c.name << ": " << printed;
    EXPECT_EQ(pair.ends(), c.ends) << c.name;
    EXPECT_EQ(device.poll_waits(), std::set<int>{100}) << c.name << ": every readiness wait lasts at most 100 ms";
  }
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_camera
