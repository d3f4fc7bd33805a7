// The audio bridge: shell audio sources of registered kinds routed to the page or into the player, and taps
// whose batches (pushed by the page, or the player's own output while the page pushes none) reach the output
// subscribers. Each map or list has its own lock; only the delivery of player output holds two at once (fed
// taps before taps). No lock is held while a kind, a sink or a subscriber runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio_bridge/park.h"
#include "audio_bridge/ring.h"

namespace tavrin::shell::audio_bridge {

inline constexpr size_t kMaxSources = 8;
inline constexpr size_t kMaxTaps = 4;
inline constexpr uint64_t kMaxChannels = 2;
inline constexpr size_t kSourceSlots = 16;
inline constexpr size_t kSourceSlotValues = 960;
inline constexpr uint64_t kMaxTapFrames = 480;
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr size_t kFrameHeaderBytes = 16;
inline constexpr std::string_view kTapHeader = "x-audio-bridge-tap";
inline constexpr std::string_view kHeardAtHeader = "x-audio-bridge-heard-at";

enum class ErrorCode : uint8_t { Closed = 0, Invalid = 1, Limit = 2, Unknown = 3 };
// "closed", "invalid", "limit", "unknown": the names the page sees.
std::string_view code_name(ErrorCode code);

struct BridgeError {
  ErrorCode code;
  std::string message;
  bool operator==(const BridgeError&) const = default;
};

struct Nothing {};

// A value or the bridge's error.
template <class T>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(BridgeError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const BridgeError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, BridgeError> state_;
};

struct SourceInfo {
  std::string id;
  std::string label;
  bool operator==(const SourceInfo&) const = default;
};

// What a source kind's producer writes into: blocks of at most 960 values, channel-major, tag = `channels`.
struct Feed {
  std::shared_ptr<SharedRing> ring;
  uint64_t channels = 0;
};

// An opened source's producer; destroying it stops the producer. Owned by the bridge, destroyed on any thread.
class Producer {
 public:
  virtual ~Producer() = default;
};
using ProducerHandle = std::unique_ptr<Producer>;
// A producer whose destruction runs `stop`.
ProducerHandle producer_stopped_by(std::function<void()> stop);

// An audio source kind; shared, called from any thread.
class SourceKind {
 public:
  virtual ~SourceKind() = default;
  virtual std::vector<SourceInfo> sources() = 0;
  virtual Outcome<uint64_t> channels(const std::string& id) = 0;
  virtual Outcome<ProducerHandle> open(const std::string& id, Feed feed) = 0;
};

// Takes one audio batch frame (16-byte little-endian header, then the samples), on the source's relay thread.
using Sink = std::shared_ptr<std::function<void(std::vector<uint8_t> frame)>>;
// Called once with the source's channel count after the source has stopped.
using OnClose = std::function<void(uint64_t channels)>;

struct Opened {
  uint64_t source = 0;
  uint32_t channels = 0;
  uint32_t sample_rate = kSampleRate;
};

// Lent to each subscriber for the call only.
struct OutputBatch {
  std::span<const float> samples;  // channel-major
  uint64_t tap = 0;
  uint32_t channels = 0;
  uint64_t frames = 0;
  uint64_t heard_at_micros = 0;
};
// Called on the pushing thread, outside every bridge lock; it copies what it keeps.
using OutputSubscriber = std::function<void(const OutputBatch& batch)>;

// The self-test output subscriber's totals.
struct SinkReport {
  uint64_t batches = 0;
  uint64_t frames = 0;
  float peak = 0;
  uint64_t last_channels = 0;
  uint64_t last_heard_at_micros = 0;
  uint64_t last_tap = 0;
};
struct SinkReportCell {
  std::mutex mutex;
  SinkReport report;  // guarded by mutex
};

// Request headers by lower-case name.
using Headers = std::map<std::string, std::string>;

// One open source; stopping it is final.
class Source {
 public:
  Source(uint64_t channels, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Parker> relay_parker,
         std::thread relay, OnClose on_close);
  Source(Source&&) = default;
  Source& operator=(Source&&) = delete;
  ~Source();

  void set_producer(ProducerHandle producer) { producer_ = std::move(producer); }
  // Drops the producer, ends the relay thread (after the pass it is in), then runs `on_close`. Never from the
  // relay thread.
  void stop();

 private:
  uint64_t channels_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Parker> relayParker_;
  ProducerHandle producer_;
  std::thread relay_;
  OnClose onClose_;
};

class AudioBridge {
 public:
  explicit AudioBridge(bool self_test = false);
  AudioBridge(const AudioBridge&) = delete;
  AudioBridge& operator=(const AudioBridge&) = delete;
  ~AudioBridge();

  bool self_test() const { return selfTest_; }
  const std::shared_ptr<SinkReportCell>& sink_report() const { return sinkReport_; }
  // How many taps are open, readable from any thread without a lock (the player's audio thread): while
  // none is, the player's output has nowhere to go.
  std::shared_ptr<const std::atomic<size_t>> open_taps() const { return openTaps_; }

  // Replaces (and releases) a kind of the same name.
  void register_kind(std::string name, std::shared_ptr<SourceKind> kind);
  Outcome<std::shared_ptr<SourceKind>> kind(const std::string& name);
  // There is no removal.
  void subscribe(OutputSubscriber subscriber);

  // Any thread. Opens a source of the kind whose audio reaches `sink` as batch frames on its own relay thread.
  Outcome<Opened> open_routed(const std::string& kind, const std::string& id, Sink sink, OnClose on_close);
  // Stops the source; an id that is not open does nothing.
  void close(uint64_t source);
  // A page load: every source stops and every tap closes; kinds and subscribers stay.
  void on_page_load();

  Outcome<uint64_t> open_tap(uint64_t channels);
  void close_tap(uint64_t tap);
  // The page's batch for a tap. `body` is none when the request carried neither raw bytes nor a byte array.
  Outcome<Nothing> tap_push(std::optional<std::span<const uint8_t>> body, const Headers& headers);
  // The player host's tap relay: every block of player output goes to each open, unfed tap of its channel
  // count. Never fails.
  void push_output(uint64_t heard_at, uint64_t channels, std::span<const float> samples);

 private:
  void deliverToSubscribers(const OutputBatch& batch, std::span<const uint64_t> taps);

  const bool selfTest_;
  std::shared_ptr<SinkReportCell> sinkReport_ = std::make_shared<SinkReportCell>();
  std::atomic<uint64_t> nextId_{0};
  std::atomic<uint64_t> pageGeneration_{0};

  std::mutex kindsMutex_;
  std::map<std::string, std::shared_ptr<SourceKind>> kinds_;  // guarded by kindsMutex_
  std::mutex sourcesMutex_;
  std::map<uint64_t, Source> openSources_;  // guarded by sourcesMutex_
  std::mutex subscribersMutex_;
  std::vector<std::shared_ptr<OutputSubscriber>> subscribers_;  // guarded by subscribersMutex_
  std::mutex tapsMutex_;
  std::map<uint64_t, uint64_t> taps_;  // id to channel count, guarded by tapsMutex_
  // taps_.size(), for readers that may not lock: written under tapsMutex_.
  std::shared_ptr<std::atomic<size_t>> openTaps_ = std::make_shared<std::atomic<size_t>>(0);
  std::mutex fedTapsMutex_;
  std::set<uint64_t> fedTaps_;  // guarded by fedTapsMutex_
};

// The first value of the header as a decimal u64 (an optional leading "+").
Outcome<uint64_t> read_header(const Headers& headers, std::string_view name);
// Every 4 bytes, little-endian, as one sample; a trailing part of fewer than 4 bytes is ignored.
std::vector<float> decode_tap_body(std::span<const uint8_t> bytes);

}  // namespace tavrin::shell::audio_bridge
