/*
 * Generates the self-test sine on a thread of its own and tallies what comes out at the other end.
 * Opening the source makes a `ToneProducer`, whose thread fills a block, pushes it into the feed's
 * ring and sleeps until the next block is due, until the shared stop flag is set. The sink is a
 * separate callback that adds each output batch to a report under the report's mutex.
 */
#include "audio_bridge/self_test_tone.h"

#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "webview/Panic.h"

namespace tavrin::shell::audio_bridge {

namespace {

constexpr std::string_view kNoSelfTestSource = "no self-test source ";
constexpr std::string_view kToneSpawnFailed = "failed to spawn thread";
// 2π × 440 / 48000: radians per frame of a 440 Hz sine at 48 kHz.
constexpr double kRadiansPerFrame = 0.05759586531581288;
constexpr float kAmplitude = 0.5f;
constexpr uint64_t kMaxBlockCount = std::numeric_limits<uint32_t>::max();

uint64_t toneSaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The tone thread: one block per 10 ms against the start instant, so late wake-ups never add up to drift.
void runTone(const Feed& feed, const std::atomic<bool>& stop) {
  const uint64_t channels = feed.channels;
  std::vector<float> block(kToneFrames * channels, 0.0f);
  const auto start = std::chrono::steady_clock::now();
  uint64_t f = 0;
  // The zero test comes first because the remainder and the division after it need a nonzero
  // channel count.
  const bool pushable = channels != 0 && block.size() % channels == 0 && block.size() / channels <= kToneFrames;
  while (!stop.load(std::memory_order_acquire)) {
    fill_tone_block(block, f, channels);
    if (pushable) feed.ring->push(channels, block);
    f += kToneFrames;
    // The number of blocks made so far gives the next deadline: after the third block `f` is 1440,
    // so the thread sleeps until 30 ms after the start.
    const uint64_t blocks = std::min(f / kToneFrames, kMaxBlockCount);
    std::this_thread::sleep_until(start + blocks * kToneBlockInterval);
  }
}

}  // namespace

void fill_tone_block(std::span<float> block, uint64_t f, uint64_t channels) {
  for (size_t i = 0; i < kToneFrames; ++i) {
    // Wrapping the frame number keeps the sine's argument small however long the tone runs. At 48
    // kHz one second holds 440 whole cycles, so the restart at 0 makes no jump.
    const double phase = static_cast<double>((f + i) % kSampleRate) * kRadiansPerFrame;
    const float x = static_cast<float>(std::sin(phase)) * kAmplitude;
    for (uint64_t c = 0; c < channels; ++c) {
      // Each channel's 480 values lie together: frame 2 of channel 1 goes to index 482.
      const size_t at = i + kToneFrames * c;
      if (at < block.size()) block[at] = x;
    }
  }
}

ToneProducer::ToneProducer(Feed feed) {
  try {
    // The thread gets its own feed and a share of the stop flag, so it never reaches back into
    // this object.
    thread_ = std::thread([feed = std::move(feed), stop = stop_] { runTone(feed, *stop); });
  } catch (const std::system_error&) {
    webview::panic(kToneSpawnFailed);
  }
}

ToneProducer::~ToneProducer() {
  // The flag must be set before the join, or the loop would not end. The thread sees it after its
  // current sleep, normally within one block interval.
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::vector<SourceInfo> SelfTestTone::sources() { return {SourceInfo{std::string(kToneId), std::string(kToneLabel)}}; }

Outcome<uint64_t> SelfTestTone::channels(const std::string& id) {
  if (id != kToneId) return BridgeError{ErrorCode::Unknown, std::string(kNoSelfTestSource) + id};
  return kToneChannels;
}

Outcome<ProducerHandle> SelfTestTone::open(const std::string&, Feed feed) {
  return ProducerHandle(std::make_unique<ToneProducer>(std::move(feed)));
}

OutputSubscriber self_test_sink(std::shared_ptr<SinkReportCell> report) {
  return [report = std::move(report)](const OutputBatch& batch) {
    float peak = 0.0f;
    for (float sample : batch.samples) {
      if (std::isfinite(sample)) peak = std::max(peak, std::fabs(sample));
    }
    // The samples are scanned before this point, so the lock is held just for the totals.
    std::lock_guard guard(report->mutex);
    SinkReport& totals = report->report;
    totals.batches = toneSaturatingAdd(totals.batches, 1);
    totals.frames = toneSaturatingAdd(totals.frames, batch.frames);
    // fmax keeps the other side when one is NaN.
    totals.peak = std::fmax(totals.peak, peak);
    totals.last_channels = batch.channels;
    totals.last_heard_at_micros = batch.heard_at_micros;
    totals.last_tap = batch.tap;
  };
}

}  // namespace tavrin::shell::audio_bridge
