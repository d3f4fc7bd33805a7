// The live paths over the real player linked into the shell: microphones on its null capture device, live
// sources, source stops, its clock and adapter answers, the tap and routed audio.
#include <gtest/gtest.h>

#include <cstring>

#include "LiveSupport.h"
#include "player/ffi.h"
#include "player/live_audio.h"
#include "player/media.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace media = shell::player::media;
namespace live = shell::player::live_audio;
using media::SourceKind;

class LiveRealPlayer : public testing::Test {
 protected:
  void SetUp() override {
    player::PlayerState::Init init;
    init.entry = &player::ffi::player_entry_points();
    state_ = std::make_shared<player::PlayerState>(std::move(init));
    auto created = player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    created_ = std::move(*created);
    std::lock_guard lock(state_->running_mutex);
    state_->running_player = created_->native;
  }
  void TearDown() override {
    {
      std::lock_guard lock(state_->running_mutex);
      state_->running_player.reset();
    }
    created_.reset();
  }
  player::Native& native() { return *created_->native; }

  std::shared_ptr<player::PlayerState> state_;
  std::optional<player::Created> created_;
};

TEST_F(LiveRealPlayer, MicrophonesOpenOnPairsBelowSixteen) {
  auto devices = native().microphone_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_FALSE(devices->empty());
  EXPECT_EQ(native().microphone_start(std::nullopt, 15).error(), "an argument is null, empty or out of range");
  auto opened = native().microphone_start(devices->front().id, 14);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(native().microphones(), (std::set<uint32_t>{14}));
  EXPECT_TRUE(native().microphone_stop(14).ok());
}

TEST_F(LiveRealPlayer, LiveSourcesTakeFourSlotsAndRefuseTextures) {
  const uint64_t cameraBefore = media::counts()[SourceKind::Camera].cpu.load();
  // Wider than the player keeps: it fits the frame to 2048 and takes it.
  shell::frames::Frame wide{std::vector<uint8_t>(4096 * 2 * 4, 200), 4096, 2, 4096, 2};
  EXPECT_TRUE(media::route(state_, 0, SourceKind::Camera).deliver(wide));
  shell::frames::Frame small{std::vector<uint8_t>(8 * 8 * 4, 9), 8, 8, 8, 8};
  EXPECT_TRUE(media::route(state_, 1, SourceKind::Camera).deliver(small));
  EXPECT_TRUE(media::route(state_, 0, SourceKind::Screen).deliver(small));
  EXPECT_TRUE(media::route(state_, 0, SourceKind::Ndi).deliver(small));
  EXPECT_EQ(media::counts()[SourceKind::Camera].cpu.load(), cameraBefore + 2);
  // A fifth source is refused (status 3), and a bound slot still takes frames.
  const uint64_t ndiBefore = media::counts()[SourceKind::Ndi].cpu.load();
  EXPECT_EQ(native().frame_in(SourceKind::Ndi, 5, {small.pixels, 8, 8, 8, 8}).error(),
            "the message is larger than the player takes");
  EXPECT_FALSE(media::route(state_, 5, SourceKind::Ndi).deliver(small));
  EXPECT_EQ(media::counts()[SourceKind::Ndi].cpu.load(), ndiBefore);
  EXPECT_TRUE(media::route(state_, 1, SourceKind::Camera).deliver(small));

  // No shared textures on this platform, and no adapter before a present.
  auto spout = media::route(state_, 2, SourceKind::Spout);
  ASSERT_TRUE(spout.shared.has_value());
  EXPECT_EQ(spout.shared->adapter, std::nullopt);
  const uint64_t gpuBefore = media::counts()[SourceKind::Spout].gpu.load();
  EXPECT_FALSE(spout.shared->texture({1, 64, 64, 0, 0, 0}));
  EXPECT_EQ(media::counts()[SourceKind::Spout].gpu.load(), gpuBefore);
  TavrinPlayerSharedTexture record = media::shared_record({1, 64, 64, 0, 0, 0});
  EXPECT_EQ(native().texture_in(SourceKind::Spout, 2, record).error(), "this build or platform does not implement the call");

  // Stops: a bound slot frees a place for another source; an empty slot stops quietly.
  testing::internal::CaptureStderr();
  media::route(state_, 0, SourceKind::Ndi).stop();
  media::route(state_, 7, SourceKind::Syphon).stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(media::route(state_, 5, SourceKind::Ndi).deliver(small));
  EXPECT_NE(media::player_paths(state_.get())["ndi"]["cpu"].get<uint64_t>(), 0u);
}

TEST_F(LiveRealPlayer, TheTapIsPlacedAndRoutedAudioIsTaken) {
  EXPECT_TRUE(player::clock_ns(native().entry()).has_value());
  testing::internal::CaptureStderr();
  live::install(std::weak_ptr<shell::audio_bridge::AudioBridge>(), native().entry(), created_->native);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(live::current_relay(), nullptr);

  std::vector<uint8_t> batch(16 + 2 * 64 * 4);
  const uint32_t header[4] = {2, 64, 0, 0};
  std::memcpy(batch.data(), header, 16);
  testing::internal::CaptureStderr();
  (*live::route(state_, 0))(batch);
  live::stop_running(*state_, 0, 2);
  // 15 is the last channel: a stereo source there does not fit.
  live::stop_running(*state_, 15, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the player's live input did not go idle: an argument is null, empty or out of range\n");
}

}  // namespace
}  // namespace tavrin::host_test
