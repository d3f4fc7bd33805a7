// The period and buffer the player's playback device asks for, read back from a private PipeWire's
// PulseAudio server (pactl) while the device plays, and the device thread's scheduling: a thread that may
// take a real-time priority runs at one with 10 ms periods in a 40 ms buffer; one that may not keeps its
// ordinary priority and asks for 20 ms periods in an 80 ms buffer.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <thread>

#include "PrivateSoundServer.h"
#include "WithoutRealtime.h"
#include "media/PlayerAudioDevice.h"

namespace tavrin::player {
namespace {

using testing::PrivateSoundServer;
using testing::shell;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 8;  // f32 stereo

// Our stream as the server lists it: PipeWire's pulse server shows the buffer attributes it granted and the
// latency its node keeps beyond them.
struct ServerStream {
  uint32_t minreq = 0;       // bytes
  uint32_t tlength = 0;      // bytes
  uint32_t nodeLatency = 0;  // frames at kRate
};

uint32_t property(const std::string& block, const std::string& key) {
  const auto at = block.find(key + " = \"");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(block.substr(at + key.size() + 4)));
}

ServerStream playerStream() {
  const std::string listing = shell("pactl list sink-inputs");
  const auto at = listing.find("application.name = \"tavrin player\"");
  if (at == std::string::npos) return {};
  const auto from = listing.rfind("Sink Input #", at);
  if (from == std::string::npos) return {};
  const std::string block = listing.substr(from, listing.find("Sink Input #", at) - from);
  return {property(block, "pulse.attr.minreq"), property(block, "pulse.attr.tlength"),
          property(block, "node.latency")};
}

// Whether this process may give a thread a real-time priority (a thread is tried, then ends).
bool machineGrantsRealtime() {
  bool granted = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    granted = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }).join();
  return granted;
}

class ShipAudioBuffer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start({"alpha"})); }

  // Opens the default device on `open`'s thread and checks what reached the server and how the device
  // thread is scheduled.
  template <typename OpenOn>
  void expectBuffering(OpenOn openOn, uint32_t periodMs, uint32_t bufferMs, bool realtime) {
    std::unique_ptr<PlayerAudioDevice> device;
    std::string error;
    ASSERT_TRUE(openOn([&] {
      device = PlayerAudioDevice::open(nullptr, nullptr, kRate, PlayerAudioDevice::Options{}, error);
    }));
    ASSERT_TRUE(device) << error;
    ASSERT_TRUE(PrivateSoundServer::waitFor([&] { return device->threadId() != 0 && playerStream().minreq != 0; }));

    const ServerStream granted = playerStream();
    const uint32_t period = kRate * periodMs / 1000;
    EXPECT_EQ(granted.minreq, period * kFrameBytes) << "the server asks for a period at a time";
    EXPECT_EQ(granted.tlength / kFrameBytes + granted.nodeLatency, kRate * bufferMs / 1000)
        << "the stream's buffer and what the server keeps beyond it make the buffer asked for (tlength "
        << granted.tlength << " bytes, node latency " << granted.nodeLatency << " frames)";
    EXPECT_EQ(device->bufferFrames(), period);
    EXPECT_EQ(device->underrunThresholdNs(), int64_t{granted.tlength / kFrameBytes} * 1'000'000'000 / kRate)
        << "a period is late once the stream's buffer has run out";

    EXPECT_EQ(device->realtime(), realtime);
    const int policy = sched_getscheduler(static_cast<pid_t>(device->threadId()));
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, realtime ? SCHED_FIFO : SCHED_OTHER);
    if (realtime) {
      EXPECT_NE(policy & SCHED_RESET_ON_FORK, 0) << "what the device thread starts is ordinary";
    }
  }

  PrivateSoundServer server;
};

TEST_F(ShipAudioBuffer, ARealTimeDeviceThreadPlays10MsPeriodsIn40Ms) {
  if (!machineGrantsRealtime()) GTEST_SKIP() << "this machine gives no real-time priority";
  expectBuffering(
      [](auto open) {
        std::thread(open).join();
        return true;
      },
      10, 40, true);
}

TEST_F(ShipAudioBuffer, AnOrdinaryDeviceThreadPlays20MsPeriodsIn80Ms) {
  expectBuffering([](auto open) { return testing::runWithoutRealtime(open); }, 20, 80, false);
}

}  // namespace
}  // namespace tavrin::player
