// What a self-test run adds to the audio bridge: the tone kind "selfTest" (a 440 Hz sine at half scale,
// 480 frames every 10 ms) and the output subscriber that totals every batch into the `SinkReport`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "audio_bridge/bridge.h"

namespace tavrin::shell::audio_bridge {

inline constexpr std::string_view kSelfTestKind = "selfTest";
inline constexpr std::string_view kToneId = "tone";
inline constexpr std::string_view kToneLabel = "Self-test tone";
inline constexpr uint64_t kToneChannels = 2;
inline constexpr size_t kToneFrames = 480;
inline constexpr std::chrono::milliseconds kToneBlockInterval{10};

// The block of frames f to f + 479, channel-major: `block` holds 480 × channels values.
void fill_tone_block(std::span<float> block, uint64_t f, uint64_t channels);

// The producer of one open tone; destroying it stops the tone thread and waits for it.
class ToneProducer final : public Producer {
 public:
  // Starts the tone thread pushing into the feed's ring; a thread that cannot start ends the process.
  explicit ToneProducer(Feed feed);
  ~ToneProducer() override;

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The kind "selfTest": one source, "tone", always two channels.
class SelfTestTone final : public SourceKind {
 public:
  std::vector<SourceInfo> sources() override;
  Outcome<uint64_t> channels(const std::string& id) override;
  Outcome<ProducerHandle> open(const std::string& id, Feed feed) override;
};

// Totals each batch into `report`: batches, frames, the peak of the finite samples and the last batch's facts.
OutputSubscriber self_test_sink(std::shared_ptr<SinkReportCell> report);

}  // namespace tavrin::shell::audio_bridge
