#pragma once
// A scripted source kind, recording sinks and subscribers, and bounded waits for the audio bridge's tests.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"

namespace tavrin::shell::audio_bridge::testing {

// Waits up to 20 s for the condition; the bound only turns a hang into a failure.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A one-way gate: waiters pass once it is opened.
class Latch {
 public:
  void open() {
    {
      std::lock_guard guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard guard(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the scripted kind saw and did; shared with its producers, which may outlive a test's view of the kind.
struct KindLog {
  std::mutex mutex;
  std::vector<std::string> events;  // "channels", "open", "dropped"
  std::vector<Feed> feeds;
  void note(std::string event) {
    std::lock_guard guard(mutex);
    events.push_back(std::move(event));
  }
  size_t count(const std::string& event) {
    std::lock_guard guard(mutex);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  Feed lastFeed() {
    std::lock_guard guard(mutex);
    return feeds.back();
  }
};

// A kind whose answers the test sets; `open` can be held on a latch, and may start a thread that pushes
// blocks of `channels` × 4 values until its producer is dropped.
class ScriptedKind : public SourceKind {
 public:
  std::shared_ptr<KindLog> log = std::make_shared<KindLog>();
  uint64_t channelCount = 2;
  std::optional<BridgeError> channelsError;
  std::optional<BridgeError> openError;
  std::shared_ptr<Latch> entered;   // opened when `open` starts
  std::shared_ptr<Latch> holdOpen;  // `open` waits for it
  std::shared_ptr<Latch> droppedSignal;  // opened when a producer is dropped
  bool pushing = false;

  std::vector<SourceInfo> sources() override { return {{"one", "One"}}; }

  Outcome<uint64_t> channels(const std::string&) override {
    log->note("channels");
    if (channelsError) return *channelsError;
    return channelCount;
  }

  Outcome<ProducerHandle> open(const std::string&, Feed feed) override {
    log->note("open");
    {
      std::lock_guard guard(log->mutex);
      log->feeds.push_back(feed);
    }
    if (entered) entered->open();
    if (holdOpen) holdOpen->wait();
    if (openError) return *openError;
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::thread> pusher;
    if (pushing) {
      pusher = std::make_shared<std::thread>([running, feed] {
        std::vector<float> block(feed.channels * 4, 0.25f);
        while (running->load()) {
          feed.ring->push(feed.channels, block);
          std::this_thread::yield();
        }
      });
    }
    return producer_stopped_by([log = log, running, pusher, dropped = droppedSignal] {
      running->store(false);
      if (pusher) pusher->join();
      log->note("dropped");
      if (dropped) dropped->open();
    });
  }
};

// Keeps every frame its sink receives.
class RecordingSink {
 public:
  Sink sink() {
    return std::make_shared<std::function<void(std::vector<uint8_t>)>>([this](std::vector<uint8_t> frame) {
      if (holdFirst_ && !heldOnce_.exchange(true)) {
        inSink_.open();
        holdFirst_->wait();
      }
      std::lock_guard guard(mutex_);
      if (closed_) lateCalls_++;
      frames_.push_back(std::move(frame));
    });
  }
  // The first frame's call waits for the latch (the relay stays inside the sink meanwhile).
  void holdFirstOn(std::shared_ptr<Latch> latch) { holdFirst_ = std::move(latch); }
  bool waitInSink() { return inSink_.wait(); }
  // From now on a call is late.
  void markClosed() {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  size_t lateCalls() {
    std::lock_guard guard(mutex_);
    return lateCalls_;
  }
  size_t size() {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard guard(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> frames_;
  bool closed_ = false;
  size_t lateCalls_ = 0;
  std::shared_ptr<Latch> holdFirst_;
  std::atomic<bool> heldOnce_{false};
  Latch inSink_;
};

// The header fields of a batch frame.
struct FrameHeader {
  uint32_t channels, frames, dropped, batch;
};
inline uint32_t readU32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes.at(at)) | (static_cast<uint32_t>(bytes.at(at + 1)) << 8) |
         (static_cast<uint32_t>(bytes.at(at + 2)) << 16) | (static_cast<uint32_t>(bytes.at(at + 3)) << 24);
}
inline FrameHeader headerOf(const std::vector<uint8_t>& frame) {
  return FrameHeader{readU32(frame, 0), readU32(frame, 4), readU32(frame, 8), readU32(frame, 12)};
}
inline float sampleOf(const std::vector<uint8_t>& frame, size_t index) {
  return std::bit_cast<float>(readU32(frame, 16 + index * 4));
}

// One recorded output batch, copied.
struct SeenBatch {
  std::vector<float> samples;
  uint64_t tap;
  uint32_t channels;
  uint64_t frames;
  uint64_t heardAt;
  bool operator==(const SeenBatch&) const = default;
};

class RecordingSubscriber {
 public:
  OutputSubscriber subscriber() {
    return [this](const OutputBatch& batch) {
      std::lock_guard guard(mutex_);
      seen_.push_back(SeenBatch{{batch.samples.begin(), batch.samples.end()}, batch.tap, batch.channels,
                                batch.frames, batch.heard_at_micros});
    };
  }
  std::vector<SeenBatch> seen() {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  std::vector<uint64_t> taps() {
    std::lock_guard guard(mutex_);
    std::vector<uint64_t> taps;
    for (const auto& batch : seen_) taps.push_back(batch.tap);
    return taps;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<SeenBatch> seen_;
};

// Little-endian bytes of the samples, as the page uploads them.
inline std::vector<uint8_t> bytesOf(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes;
  for (float sample : samples) {
    const uint32_t bits = std::bit_cast<uint32_t>(sample);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
  }
  return bytes;
}

}  // namespace tavrin::shell::audio_bridge::testing
