// NDI video and audio sources: one receiver per NDI name shared by every source of it, released with the last,
// replaced when finished, and nothing opened behind the switch.
#include <gtest/gtest.h>

#include "hub/Rig.h"
#include "ndi/kinds.h"

namespace ndihub_test {
namespace {

using ndi_test::calls_named;
using ndi_test::fake;

namespace audio_bridge = tavrin::shell::audio_bridge;
namespace frames = tavrin::shell::frames;

const std::string kSource = "STUDIO (cam)";

// Makes a new ring on each call, so two sources opened in a test never share one. The 2 is the
// channel count, the same that the audio kind reports for its sources.
audio_bridge::Feed stereo_feed() { return audio_bridge::Feed{std::make_shared<audio_bridge::SharedRing>(16, 960), 2}; }

// Opens a video source whose pictures are thrown away. The counter is held by the callback itself,
// so it stays valid even if the end is reported late; without a counter the end is ignored.
frames::Result<frames::OwnedSource> open_video(ndi::VideoKind& kind, const std::string& id,
                                               std::shared_ptr<std::atomic<int>> ended = nullptr) {
  return kind.open_watched(id, 640, 360, 30, [](frames::Frame) {}, [ended](bool) {
    if (ended) ++*ended;
  });
}

// Counts destroy calls in the runtime's log, which shows what was really released, apart from what
// the shared state lists.
size_t destroyed_receivers() { return calls_named(fake(), "NDIlib_recv_destroy").size(); }

TEST(NdiSources, OneReceiverServesEverySourceOfANameAndClosesWithTheLast) {
  NdiRig rig;
  fake().add_source(kSource, "10.0.0.1:5961");
  ndi::VideoKind video(rig.ndi);
  ndi::AudioKind audio(rig.ndi);
  auto first = open_video(video, kSource);
  auto second = open_video(video, kSource);
  auto sound = audio.open(kSource, stereo_feed());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(sound) << sound.error().message;
  // The live count and the log are both checked: a receiver that was made twice and closed once
  // would also leave one alive.
  EXPECT_EQ(fake().receivers(kSource), 1u);
  EXPECT_EQ(calls_named(fake(), "NDIlib_recv_create_v3").size(), 1u);

  first.value()->close();
  // The sound source is let go by dropping it, the first picture by closing it. Either way gives
  // back one output, and the second picture still holds the receiver.
  sound.value().reset();
  EXPECT_EQ(fake().receivers(kSource), 1u) << "one output is left";
  EXPECT_EQ(destroyed_receivers(), 0u);
  second.value()->close();
  EXPECT_EQ(fake().receivers(kSource), 0u);
  EXPECT_EQ(destroyed_receivers(), 1u);
  // The state may be read only while this lock is held, so the guard has to live until the check
  // is done.
  auto guard = rig.ndi->lock();
  EXPECT_TRUE(rig.ndi->locked_state().receivers.empty());
}

// Two sources share a receiver and one of them is released three times over. If each release
// counted, the receiver would be gone while the other source still used it.
TEST(NdiSources, ABindingIsReleasedOnce) {
  NdiRig rig;
  ndi::VideoKind video(rig.ndi);
  auto kept = open_video(video, kSource);
  auto twice = open_video(video, kSource);
  ASSERT_TRUE(kept && twice);
  twice.value()->close();
  twice.value()->close();
  twice.value().reset();  // the drop releases nothing more
  EXPECT_EQ(fake().receivers(kSource), 1u);
  // Dropped without a close, which must release the last output just the same.
  kept.value().reset();
  EXPECT_EQ(fake().receivers(kSource), 0u);
  EXPECT_EQ(destroyed_receivers(), 1u);
}

TEST(NdiSources, AFinishedReceiverIsReplaced) {
  NdiRig rig;
  ndi::VideoKind video(rig.ndi);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto old = open_video(video, kSource, ended);
  ASSERT_TRUE(old);
  // A capture error with no sound output finishes the receiver at once.
  ASSERT_TRUE(fake().push_error(kSource));
  // The lock is taken anew for each look and let go in between, so the receive thread and others
  // are not kept out while the test waits. The name is looked up before at(), which throws for a
  // missing key.
  ASSERT_TRUE(ndi_test::eventually([&] {
    auto guard = rig.ndi->lock();
    auto& receivers = rig.ndi->locked_state().receivers;
    return receivers.count(kSource) && receivers.at(kSource)->finished();
  }));
  EXPECT_EQ(ended->load(), 1);

  auto fresh = open_video(video, kSource);
  ASSERT_TRUE(fresh) << fresh.error();
  // The finished receiver was still listed under the name, so this open had to notice its end,
  // close it and make a second one rather than attach to it.
  EXPECT_EQ(calls_named(fake(), "NDIlib_recv_create_v3").size(), 2u);
  EXPECT_EQ(destroyed_receivers(), 1u) << "the finished one was closed";
  EXPECT_EQ(fake().receivers(kSource), 1u);
  // The old binding finds the new receiver under the name and leaves its output alone.
  old.value()->close();
  EXPECT_EQ(fake().receivers(kSource), 1u);
}

// The refusal comes only after a receiver was made for the name, so the open has to undo its own
// work: one destroy in the log, nothing alive and nothing listed.
TEST(NdiSources, AFailedOpenLeavesNoNewReceiver) {
  NdiRig rig(/*audio_only=*/true);
  ndi::VideoKind video(rig.ndi);  // made by hand: the plug-in adds none to an audio-only state
  auto refused = open_video(video, kSource);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ndi::kSoundOnly);
  EXPECT_EQ(fake().receivers(kSource), 0u);
  EXPECT_EQ(destroyed_receivers(), 1u);
  auto guard = rig.ndi->lock();
  EXPECT_TRUE(rig.ndi->locked_state().receivers.empty());
}

TEST(NdiSources, TheSwitchOffOpensAndListsNothing) {
  NdiRig rig;
  fake().add_source(kSource, "");
  ndi::VideoKind video(rig.ndi);
  ndi::AudioKind audio(rig.ndi);
  // Listed once with the switch on, so that the empty lists further down are due to the switch and
  // not to a source that was never there.
  ASSERT_EQ(video.sources().size(), 1u);
  ASSERT_EQ(audio.sources(), (std::vector<audio_bridge::SourceInfo>{{kSource, kSource}}));
  EXPECT_EQ(video.availability(), std::nullopt);

  *rig.on = false;
  EXPECT_EQ(video.availability(), frames::UnavailableReason::Off);
  EXPECT_TRUE(video.sources().empty());
  EXPECT_TRUE(audio.sources().empty());
  auto picture = open_video(video, kSource);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error(), kNdiOff);
  auto sound = audio.open(kSource, stereo_feed());
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error(), (audio_bridge::BridgeError{audio_bridge::ErrorCode::Invalid, kNdiOff}));
  // Asked without a name, so a receiver under another name would be noticed too.
  EXPECT_EQ(fake().receivers(std::nullopt), 0u);
}

TEST(NdiSources, NamesAndChannels) {
  NdiRig rig;
  ndi::VideoKind video(rig.ndi);
  ndi::AudioKind audio(rig.ndi);
  // The length 3 is needed: built from the literal alone, the string would end at the zero byte
  // and become the valid name "a".
  for (const std::string& bad : {std::string(), std::string("a\0b", 3)}) {
    auto picture = open_video(video, bad);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), ndi::kBadSourceName);
    auto sound = audio.open(bad, stereo_feed());
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error(), (audio_bridge::BridgeError{audio_bridge::ErrorCode::Invalid,
                                                        std::string(ndi::kBadSourceName)}));
  }
  // The channel count is 2 whether or not the source exists, and even for the empty name that an
  // open refuses. Asking therefore needs no receiver.
  for (const std::string& id : {kSource, std::string("no such source"), std::string()}) {
    auto channels = audio.channels(id);
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels.value(), 2u);
  }
  EXPECT_NE(ndi::video_kind(rig.ndi), nullptr);
  NdiRig soundOnly(true);
  EXPECT_EQ(ndi::video_kind(soundOnly.ndi), nullptr);
}

TEST(NdiSources, ASwitchOffAfterTheFirstQuestionAttachesNothing) {
  NdiRig rig;
  ndi::VideoKind video(rig.ndi);
  auto first = open_video(video, kSource);
  ASSERT_TRUE(first);

  // The opener's own question answers "on"; the switch goes off before it locks the state.
  int asked = 0;
  *rig.on_gate = [&] {
    // The gate runs at each question about the switch. Only the first one turns it off, so a later
    // question within the same open sees the change.
    if (++asked == 1) *rig.on = false;
  };
  // The receiver for this name already exists, so an open that trusted its first answer would
  // attach an output here without making anything new.
  auto late = open_video(video, kSource);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kNdiOff);
  *rig.on_gate = nullptr;
  *rig.on = true;
  first.value()->close();
  EXPECT_EQ(fake().receivers(kSource), 0u) << "the late open added no output that would keep the receiver";

  // Switched off and closed in between: nothing is made either.
  asked = 0;
  *rig.on_gate = [&] {
    if (++asked == 1) {
      *rig.on = false;
      rig.ndi->close_all();
    }
  };
  // By now the first source has given up its receiver, so unlike the case above this open would
  // have to make a new one.
  ndi::AudioKind audio(rig.ndi);
  auto sound = audio.open(kSource, stereo_feed());
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error().message, kNdiOff);
  *rig.on_gate = nullptr;
  EXPECT_EQ(fake().receivers(std::nullopt), 0u);
}

}  // namespace
}  // namespace ndihub_test
