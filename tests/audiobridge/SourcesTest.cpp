// Routed sources: the open's checks and their order, the page-generation check, the relay's batch frames and
// the order in which a source stops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"
#include "support/BridgeFixtures.h"

namespace tavrin::shell::audio_bridge {
namespace {

using testing::eventually;
using testing::headerOf;
using testing::Latch;
using testing::RecordingSink;
using testing::sampleOf;
using testing::ScriptedKind;

// A bridge with one scripted kind "scripted" and a count of `on_close` calls with their channel counts.
class Sources : public ::testing::Test {
 protected:
  Sources() { bridge_.register_kind("scripted", kind_); }

  // The callback notes itself in the kind's log as well, so that a test can check its place among
  // events such as "dropped". It captures the fixture, which must therefore outlive the sources.
  OnClose countingClose() {
    return [this](uint64_t channels) {
      std::lock_guard guard(mutex_);
      closes_.push_back(channels);
      kind_->log->note("on_close");
    };
  }
  std::vector<uint64_t> closes() {
    std::lock_guard guard(mutex_);
    return closes_;
  }
  Outcome<Opened> open(RecordingSink& sink) { return bridge_.open_routed("scripted", "one", sink.sink(), countingClose()); }
  // Owned by the fixture, so that it outlives the bridge's relays.
  RecordingSink& newSink() { return *sinks_.emplace_back(std::make_unique<RecordingSink>()); }

  std::shared_ptr<ScriptedKind> kind_ = std::make_shared<ScriptedKind>();
  std::mutex mutex_;
  // One entry for each on_close call, holding the channel count: {2} means one call for a stereo
  // source, not two calls.
  std::vector<uint64_t> closes_;
  std::vector<std::unique_ptr<RecordingSink>> sinks_;
  // Declared last and so destroyed first: relays and on_close callbacks that run while the bridge
  // goes down still find the sinks, the mutex and the list.
  AudioBridge bridge_;
};

TEST_F(Sources, AnOpenAnswersTheIdChannelsAndRate) {
  auto& sink = newSink();
  auto opened = open(sink);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->source, 1u);
  EXPECT_EQ(opened->channels, 2u);
  EXPECT_EQ(opened->sample_rate, 48000u);
  const Feed feed = kind_->log->lastFeed();
  EXPECT_EQ(feed.channels, 2u);
  EXPECT_EQ(feed.ring->slots(), 16u);
  // 960 values make 480 frames of 2 channels, which is 10 ms at 48000 frames a second.
  EXPECT_EQ(feed.ring->values_per_slot(), 960u);
}

TEST_F(Sources, TheNinthOpenIsRefusedBeforeTheKindIsAsked) {
  for (int i = 0; i < 8; i++) ASSERT_TRUE(open(newSink()).ok()) << i;
  auto refused = open(newSink());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (BridgeError{ErrorCode::Limit, "at most 8 shell audio sources may be open"}));
  // Still 8 after the ninth attempt: the limit is checked before the kind is even asked for its
  // channel count.
  EXPECT_EQ(kind_->log->count("channels"), 8u);
  EXPECT_EQ(kind_->log->count("open"), 8u);
  EXPECT_TRUE(closes().empty());
}

TEST_F(Sources, RefusalsBeforeTheRelayStartsNeverCallOnClose) {
  struct Case {
    const char* name;
    std::string kindName;
    uint64_t channels;
    std::optional<BridgeError> channelsError;
    BridgeError expected;
  };
  const Case cases[] = {
      {"no such kind", "missing", 2, std::nullopt, {ErrorCode::Unknown, "no shell audio kind missing"}},
      {"no channels", "scripted", 0, std::nullopt, {ErrorCode::Invalid, "a shell audio source has 1 to 2 channels, not 0"}},
      {"three channels", "scripted", 3, std::nullopt, {ErrorCode::Invalid, "a shell audio source has 1 to 2 channels, not 3"}},
      {"the kind's own error", "scripted", 2, BridgeError{ErrorCode::Closed, "the receiver went away"},
       {ErrorCode::Closed, "the receiver went away"}},
  };
  for (const auto& c : cases) {
    // Both settings are written on every turn, so no case inherits the error or the count of the
    // one before.
    kind_->channelCount = c.channels;
    kind_->channelsError = c.channelsError;
    auto& sink = newSink();
    auto refused = bridge_.open_routed(c.kindName, "one", sink.sink(), countingClose());
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
  EXPECT_EQ(kind_->log->count("open"), 0u);
  EXPECT_TRUE(closes().empty());
}

TEST_F(Sources, AFailedKindOpenEndsTheRelayAndRunsOnCloseOnce) {
  kind_->openError = BridgeError{ErrorCode::Invalid, "no such sender"};
  auto& sink = newSink();
  auto refused = open(sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (BridgeError{ErrorCode::Invalid, "no such sender"}));
  // The relay was already running when the kind failed, so its end is reported, with the 2
  // channels the kind had named beforehand.
  EXPECT_EQ(closes(), std::vector<uint64_t>{2});
  // The relay is gone: what the kind was handed now reaches nobody.
  sink.markClosed();
  kind_->log->lastFeed().ring->push(2, std::vector<float>(4, 1.0f));
  EXPECT_EQ(sink.size(), 0u);
}

TEST_F(Sources, APageLoadDuringAHeldOpenClosesTheNewSource) {
  kind_->entered = std::make_shared<Latch>();
  kind_->holdOpen = std::make_shared<Latch>();
  auto& sink = newSink();
  // The open blocks inside the kind until the latch opens, so it needs a thread of its own; a
  // deferred task would not start before get() and the wait below would fail.
  auto pending = std::async(std::launch::async, [&] { return open(sink); });
  // Makes sure the open is inside the kind before the page load. A load that came earlier would
  // not fall within the open, and the open could succeed.
  ASSERT_TRUE(kind_->entered->wait());
  bridge_.on_page_load();
  kind_->holdOpen->open();
  auto refused = pending.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (BridgeError{ErrorCode::Closed, "the page closed while the shell audio source was opening"}));
  EXPECT_EQ(kind_->log->count("dropped"), 1u);
  EXPECT_EQ(closes(), std::vector<uint64_t>{2});
  // The producer went before `on_close`.
  {
    std::lock_guard guard(kind_->log->mutex);
    EXPECT_EQ(kind_->log->events, (std::vector<std::string>{"channels", "open", "dropped", "on_close"}));
  }
  // The refused open used up id 1.
  auto tap = bridge_.open_tap(1);
  ASSERT_TRUE(tap.ok());
  EXPECT_EQ(*tap, 2u);
}

TEST_F(Sources, ClosingAnUnknownIdOrTheSameIdTwiceDoesNothing) {
  auto& sink = newSink();
  auto opened = open(sink);
  ASSERT_TRUE(opened.ok());
  bridge_.close(opened->source + 100);
  EXPECT_TRUE(closes().empty());
  bridge_.close(opened->source);
  bridge_.close(opened->source);
  // Checked right after close() returns, without polling: on_close has run by then, and the second
  // close added no entry.
  EXPECT_EQ(closes(), std::vector<uint64_t>{2});
  EXPECT_EQ(kind_->log->count("dropped"), 1u);
}

TEST_F(Sources, IdsContinueAcrossPageLoadsAndAreSharedWithTaps) {
  auto& sink = newSink();
  ASSERT_EQ(open(sink)->source, 1u);
  ASSERT_EQ(*bridge_.open_tap(2), 2u);
  bridge_.on_page_load();
  // A single entry although a tap was open too: only the source was given an on_close.
  EXPECT_EQ(closes(), std::vector<uint64_t>{2});
  EXPECT_EQ(open(sink)->source, 3u);
  EXPECT_EQ(*bridge_.open_tap(1), 4u);
  // The kind stays registered.
  EXPECT_TRUE(bridge_.kind("scripted").ok());
}

TEST_F(Sources, FramesCarryTheBlockExactly) {
  auto& sink = newSink();
  ASSERT_TRUE(open(sink).ok());
  auto ring = kind_->log->lastFeed().ring;
  ASSERT_TRUE(ring->push(2, std::vector<float>{0.5f, -1.0f, 2.0f, 1e-3f}));
  ASSERT_TRUE(eventually([&] { return sink.size() == 1; }));
  // Four little-endian 32-bit header fields, then the samples as little-endian floats. Four values
  // in 2 channels make 2 frames, and 0.5 is 0x3f000000, so its bytes are 00 00 00 3f.
  const std::vector<uint8_t> expected = {
      2, 0, 0, 0,  2, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,     // channels, frames, dropped, batch
      0x00, 0x00, 0x00, 0x3f,  0x00, 0x00, 0x80, 0xbf,       // 0.5, -1
      0x00, 0x00, 0x00, 0x40,  0x6f, 0x12, 0x83, 0x3a,       // 2, 0.001
  };
  EXPECT_EQ(sink.frames().at(0), expected);

  // A block tagged 0 is framed as 0 channels with one frame per sample.
  ASSERT_TRUE(ring->push(0, std::vector<float>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(eventually([&] { return sink.size() == 2; }));
  const auto second = sink.frames().at(1);
  EXPECT_EQ(headerOf(second).channels, 0u);
  EXPECT_EQ(headerOf(second).frames, 5u);
  EXPECT_EQ(headerOf(second).batch, 1u);
  // The 16 header bytes and five 4-byte samples: 36 bytes.
  EXPECT_EQ(second.size(), 16u + 5 * 4);
  EXPECT_EQ(sampleOf(second, 4), 5.0f);
}

TEST_F(Sources, AFastRelayDropsNothingAndNumbersEveryBatch) {
  auto& sink = newSink();
  ASSERT_TRUE(open(sink).ok());
  auto ring = kind_->log->lastFeed().ring;
  for (size_t n = 0; n < 10; n++) {
    ASSERT_TRUE(ring->push(1, std::vector<float>(3, static_cast<float>(n))));
    // Waits for each block to arrive before pushing the next, so the 16 slots cannot fill up and
    // no loss can blur the numbering.
    ASSERT_TRUE(eventually([&] { return sink.size() == n + 1; }));
  }
  const auto frames = sink.frames();
  for (size_t n = 0; n < frames.size(); n++) {
    EXPECT_EQ(headerOf(frames[n]).batch, n);
    EXPECT_EQ(headerOf(frames[n]).dropped, 0u);
    EXPECT_EQ(sampleOf(frames[n], 0), static_cast<float>(n));
  }
}

TEST_F(Sources, AProducerOutrunningTheRelayShowsItsLossesInTheNextFrames) {
  auto& sink = newSink();
  auto release = std::make_shared<Latch>();
  sink.holdFirstOn(release);
  ASSERT_TRUE(open(sink).ok());
  auto ring = kind_->log->lastFeed().ring;
  ASSERT_TRUE(ring->push(2, std::vector<float>(2, -1.0f)));
  // The first block must have left the ring before the burst. Were it still stored, 21 blocks
  // would meet 16 slots and 5 would be lost, not 4.
  ASSERT_TRUE(sink.waitInSink());
  // The relay sits in the sink: 20 blocks into 16 slots lose the 4 oldest.
  for (int n = 0; n < 20; n++) ASSERT_TRUE(ring->push(2, std::vector<float>(2, static_cast<float>(n))));
  release->open();
  // The held block and the 16 survivors of the burst make 17 frames.
  ASSERT_TRUE(eventually([&] { return sink.size() == 17; }));
  // The pass that was held may still take a block pushed now; a later pass reports the 4 losses.
  for (int n = 0; n < 50 && headerOf(sink.frames().back()).dropped == 0; n++) {
    const size_t before = sink.size();
    ASSERT_TRUE(ring->push(2, std::vector<float>(2, 99.0f)));
    // One block at a time, so that these extra pushes cause no losses of their own and the total
    // stays at 4.
    ASSERT_TRUE(eventually([&] { return sink.size() == before + 1; }));
  }
  const auto frames = sink.frames();
  for (size_t i = 1; i <= 16; i++) {
    // Their pass began before the losses.
    EXPECT_EQ(headerOf(frames[i]).dropped, 0u);
    // Blocks 0 to 3 were overwritten, so frame 1 carries block 4 and frame 16 carries block 19.
    EXPECT_EQ(sampleOf(frames[i], 0), static_cast<float>(i + 3));
  }
  uint32_t lastDropped = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(headerOf(frames[i]).batch, i);
    const uint32_t dropped = headerOf(frames[i]).dropped;
    // The header carries a running total, not the losses since the last frame: it may stay as it
    // was or step once from 0 to 4, and it does not fall back.
    EXPECT_TRUE(dropped == lastDropped || (lastDropped == 0 && dropped == 4)) << "frame " << i << ": " << dropped;
    lastDropped = dropped;
  }
  EXPECT_EQ(lastDropped, 4u);
}

TEST_F(Sources, AfterCloseReturnsTheSinkIsNeverCalledAgain) {
  kind_->pushing = true;
  auto& sink = newSink();
  auto opened = open(sink);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(eventually([&] { return sink.size() >= 5; }));
  // This shared pointer keeps the ring alive after the source is gone, so the pushes below still
  // have a valid target.
  const auto ring = kind_->log->lastFeed().ring;
  bridge_.close(opened->source);
  // Set only once close() has returned, so a sink call from here on would count as late.
  sink.markClosed();
  EXPECT_EQ(closes(), std::vector<uint64_t>{2});
  // Whoever still holds the ring pushes into nothing.
  for (int n = 0; n < 200; n++) {
    // The result is ignored, since only the sink matters here; the yield gives a relay that was
    // still running the chance to show itself.
    ring->push(2, std::vector<float>(8, 0.5f));
    std::this_thread::yield();
  }
  EXPECT_EQ(sink.lateCalls(), 0u);
  std::lock_guard guard(kind_->log->mutex);
  EXPECT_EQ(kind_->log->events.back(), "on_close");
}

TEST_F(Sources, RegisteringAKindAgainReplacesIt) {
  auto other = std::make_shared<ScriptedKind>();
  other->channelCount = 1;
  bridge_.register_kind("scripted", other);
  auto& sink = newSink();
  auto opened = open(sink);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->channels, 1u);
  // Only the fixture's own pointer is left: the bridge let go of the old kind when the new one
  // took its name.
  EXPECT_EQ(kind_.use_count(), 1);
  EXPECT_EQ(bridge_.kind("scripted").value(), other);
  EXPECT_EQ(bridge_.kind("nope").error(), (BridgeError{ErrorCode::Unknown, "no shell audio kind nope"}));
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
