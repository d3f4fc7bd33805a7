// Pacing end to end: a private PipeWire daemon with GStreamer's producer at 60 frames a second, opened as the
// self-test screen at a lower rate. Frames reach the callback no closer together than the interval allows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "PrivatePipewire.h"
#include "capture/linux_screen/frames.h"
#include "capture/linux_screen/kind.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using namespace std::chrono_literals;
using screen_test::PrivatePipewire;

TEST(CamscreenPacingDaemon, ASixtyFrameProducerIsTakenAtTheRequestedRate) {
  PrivatePipewire pipewire;
  ASSERT_TRUE(pipewire.started()) << "pipewire did not start";
  const auto node = pipewire.produce("tavrin-paced", "BGRx", 32, 24, 0xff336699, 60);
  ASSERT_TRUE(node.has_value());

  constexpr uint32_t kRate = 4;
  const auto interval = frame_interval(kRate);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Clock::time_point> stamps;
  std::vector<bool> ends;
  setenv(kSelfTestNode, std::to_string(*node).c_str(), 1);
  ScreenKind kind(true, pipewire_dl::system_loader());
  auto share = kind.open_watched(
      "selfTest", 640, 480, kRate,
      [&](frames::Frame) {
        std::lock_guard lock(mutex);
        stamps.push_back(Clock::now());
        arrived.notify_all();
      },
      [&](bool value) {
        std::lock_guard lock(mutex);
        ends.push_back(value);
      });
  unsetenv(kSelfTestNode);
  ASSERT_TRUE(share.ok()) << share.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-paced"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 60s, [&] { return stamps.size() >= 6; }));
  }
  share.value()->close();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(ends.empty());
  // Unpaced, the producer's frames would be 16.7 ms apart. Measured on delivery, a late delivery of the
  // earlier frame can shorten a gap, so each span of k gaps may fall short of k intervals by half of one.
  for (size_t i = 0; i < stamps.size(); ++i) {
    for (size_t j = i + 1; j < stamps.size(); ++j) {
      const auto span = stamps[j] - stamps[i];
      EXPECT_GE(span, static_cast<int64_t>(j - i) * interval - interval / 2) << "frames " << i << " and " << j;
    }
  }
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
