/*
 * Moves audio in two directions. Opening a source builds a ring, a relay thread and a `Source`,
 * then lets the kind's producer fill the ring; the relay packs each block into a byte frame for
 * the sink until `Source::stop` ends it. The other way, a page batch or a block of player output
 * is checked, matched to taps and handed to the subscribers on the caller's thread. A page load
 * clears sources and taps, and a generation counter turns away opens still under way. Sources
 * leave their map under its lock and are stopped after it is released.
 */
#include "audio_bridge/bridge.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "webview/Panic.h"

namespace tavrin::shell::audio_bridge {

namespace {

constexpr auto kRelayNap = std::chrono::milliseconds(50);
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::string_view kNoKind = "no shell audio kind ";
// The limits in these texts are written out by hand (8 sources, 2 channels, 4 taps, 480 frames),
// so they have to change together with `kMaxSources`, `kMaxChannels`, `kMaxTaps` and
// `kMaxTapFrames`.
constexpr std::string_view kSourceLimit = "at most 8 shell audio sources may be open";
constexpr std::string_view kSourceChannels = "a shell audio source has 1 to 2 channels, not ";
constexpr std::string_view kPageClosed = "the page closed while the shell audio source was opening";
constexpr std::string_view kTapChannels = "a tap has 1 to 2 channels, not ";
constexpr std::string_view kTapLimit = "at most 4 taps may be open";
constexpr std::string_view kNotBytes = "a tap batch carries raw bytes";
constexpr std::string_view kNeedsNumber = "a tap batch needs a whole number in ";
constexpr std::string_view kNoTap = "no open tap ";
constexpr std::string_view kWholeFrames = "a tap batch holds whole frames of ";
constexpr std::string_view kWholeFramesMiddle = " float32 channels, not ";
constexpr std::string_view kWholeFramesEnd = " bytes";
constexpr std::string_view kTooManyFrames = "a tap batch holds at most 480 frames, not ";

BridgeError bridgeError(ErrorCode code, std::string_view text, std::string_view value = {}) {
  std::string message(text);
  message.append(value);
  return BridgeError{code, std::move(message)};
}

// Clamps instead of cutting off high bits: 4294967296 becomes 4294967295, where a plain cast would
// give 0.
uint32_t capU32(uint64_t value) { return static_cast<uint32_t>(std::min(value, kU32Max)); }

// Writes byte by byte, lowest first, so the layout is the same on any host: 480 becomes E0 01 00
// 00.
void putU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint64_t saturatingSum(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The header is four 32-bit fields: tag, frames per channel, dropped count, batch number. With tag
// 2 and 960 samples it states 480 frames, and the whole frame is 16 + 3840 = 3856 bytes. The `max`
// keeps a tag of 0 from dividing by zero.
std::vector<uint8_t> batchFrame(uint64_t tag, std::span<const float> samples, uint32_t dropped, uint32_t batch) {
  std::vector<uint8_t> frame(kFrameHeaderBytes + samples.size() * 4);
  putU32(frame.data(), capU32(tag));
  putU32(frame.data() + 4, capU32(samples.size() / std::max<uint64_t>(tag, 1)));
  putU32(frame.data() + 8, dropped);
  putU32(frame.data() + 12, batch);
  uint8_t* out = frame.data() + kFrameHeaderBytes;
  for (float sample : samples) {
    putU32(out, std::bit_cast<uint32_t>(sample));
    out += 4;
  }
  return frame;
}

// The source relay thread: turns the ring's blocks into batch frames for the sink until `stop` is seen.
void deliver(const std::shared_ptr<SharedRing>& ring, const std::shared_ptr<std::atomic<bool>>& stop,
             const Sink& sink, Parker& parker) {
  std::vector<float> buffer;
  buffer.reserve(kSourceSlotValues);
  uint32_t batch = 0;
  // The flag is tested only between passes, so a pass that has begun drains the ring first, while
  // blocks arriving after the last pass are not delivered once `stop` is set.
  while (!stop->load(std::memory_order_acquire)) {
    // Read once per pass, so the frames sent in one pass carry the same dropped count.
    const uint32_t dropped = capU32(saturatingSum(ring->overwritten_seen(), ring->busy_misses()));
    while (auto tag = ring->pop_into(buffer)) {
      (*sink)(batchFrame(*tag, buffer, dropped, batch));
      batch++;
    }
    parker.park_for(kRelayNap);
  }
}

class StopAction final : public Producer {
 public:
  explicit StopAction(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~StopAction() override {
    // An empty function would throw when called, and an exception leaving a destructor ends the
    // process.
    if (stop_) stop_();
  }

 private:
  std::function<void()> stop_;
};

}  // namespace

std::string_view code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Closed: return "closed";
    case ErrorCode::Invalid: return "invalid";
    case ErrorCode::Limit: return "limit";
    case ErrorCode::Unknown: return "unknown";
  }
  // Reached only by a value outside the four enumerators, as each of them has its own case.
  return "unknown";
}

ProducerHandle producer_stopped_by(std::function<void()> stop) { return std::make_unique<StopAction>(std::move(stop)); }

// `producer_` starts empty because the relay has to exist before the kind is asked to open; `stop`
// works with or without a producer.
Source::Source(uint64_t channels, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Parker> relay_parker,
               std::thread relay, OnClose on_close)
    : channels_(channels),
      stop_(std::move(stop)),
      relayParker_(std::move(relay_parker)),
      relay_(std::move(relay)),
      onClose_(std::move(on_close)) {}

Source::~Source() { stop(); }

// The order matters: the producer goes first so that it feeds no ring whose relay has ended, the
// flag is set before the unpark so that the woken relay sees it, and the join comes before
// `onClose` so that no sink call can follow it. A joined or moved-from thread is not joinable,
// which makes a second call, or the destructor of a moved-from `Source`, do nothing.
void Source::stop() {
  if (!relay_.joinable()) return;
  producer_.reset();
  stop_->store(true, std::memory_order_release);
  relayParker_->unpark();
  relay_.join();
  if (auto onClose = std::exchange(onClose_, nullptr)) onClose(channels_);
}

AudioBridge::AudioBridge(bool self_test) : selfTest_(self_test) {}

AudioBridge::~AudioBridge() {
  std::map<uint64_t, Source> sources;
  {
    std::lock_guard guard(sourcesMutex_);
    sources.swap(openSources_);
  }
  for (auto& [id, source] : sources) source.stop();
}

void AudioBridge::register_kind(std::string name, std::shared_ptr<SourceKind> kind) {
  // Declared before the guard, so it is destroyed after the unlock: if this was the last
  // reference, the old kind's destructor runs without `kindsMutex_` held.
  std::shared_ptr<SourceKind> replaced;
  std::lock_guard guard(kindsMutex_);
  auto& slot = kinds_[std::move(name)];
  replaced = std::exchange(slot, std::move(kind));
}

Outcome<std::shared_ptr<SourceKind>> AudioBridge::kind(const std::string& name) {
  std::lock_guard guard(kindsMutex_);
  auto found = kinds_.find(name);
  if (found == kinds_.end()) return bridgeError(ErrorCode::Unknown, kNoKind, name);
  return found->second;
}

void AudioBridge::subscribe(OutputSubscriber subscriber) {
  auto shared = std::make_shared<OutputSubscriber>(std::move(subscriber));
  std::lock_guard guard(subscribersMutex_);
  subscribers_.push_back(std::move(shared));
}

// Works in stages: look up the kind, check limit and channel count, start the relay, open the
// producer, then enter the source in the map. Refusals before the relay starts never run
// `on_close`; later ones go through `Source::stop`, which does.
Outcome<Opened> AudioBridge::open_routed(const std::string& kindName, const std::string& id, Sink sink,
                                         OnClose on_close) {
  auto found = kind(kindName);
  if (!found) return found.error();
  std::shared_ptr<SourceKind> sourceKind = std::move(*found);
  // Taken before the slow steps and compared again under the lock below, to notice a page load in
  // between.
  const uint64_t generation = pageGeneration_.load(std::memory_order_acquire);
  {
    // An early refusal that spares the kind and a thread; it reserves nothing, so the limit is
    // tested again on insertion.
    std::lock_guard guard(sourcesMutex_);
    if (openSources_.size() >= kMaxSources) return bridgeError(ErrorCode::Limit, kSourceLimit);
  }
  auto counted = sourceKind->channels(id);
  if (!counted) return counted.error();
  const uint64_t channels = *counted;
  if (channels < 1 || channels > kMaxChannels) {
    return bridgeError(ErrorCode::Invalid, kSourceChannels, std::to_string(channels));
  }

  auto ring = std::make_shared<SharedRing>(kSourceSlots, kSourceSlotValues);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto parker = std::make_shared<Parker>();
  std::thread relay;
  try {
    relay = std::thread([ring, stop, sink = std::move(sink), parker] {
      webview::nameThisThread("tavrin-bridge");
      // A sink that throws ends its source's relay; nothing else is told.
      try {
        deliver(ring, stop, sink, *parker);
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    webview::panic(kSpawnFailed);
  }
  // The parker is attached before the producer opens, so it is in place by the time the kind gets
  // the feed.
  ring->wake(parker);
  Source source(channels, stop, parker, std::move(relay), std::move(on_close));

  auto producer = sourceKind->open(id, Feed{ring, channels});
  if (!producer) {
    source.stop();
    return producer.error();
  }
  source.set_producer(std::move(*producer));

  const uint64_t sourceId = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::unique_lock guard(sourcesMutex_);
    // `on_page_load` raises the generation and empties the map under this same lock. An open
    // therefore either gets in first and is swept out with the rest, or sees the new number here
    // and stops its own source.
    if (pageGeneration_.load(std::memory_order_acquire) != generation) {
      // Unlocked first because stopping joins the relay and runs `on_close`; a callback into the
      // bridge would otherwise block on this mutex.
      guard.unlock();
      source.stop();
      return bridgeError(ErrorCode::Closed, kPageClosed);
    }
    if (openSources_.size() >= kMaxSources) {
      guard.unlock();
      source.stop();
      return bridgeError(ErrorCode::Limit, kSourceLimit);
    }
    openSources_.emplace(sourceId, std::move(source));
  }
  return Opened{sourceId, static_cast<uint32_t>(channels), kSampleRate};
}

void AudioBridge::close(uint64_t sourceId) {
  // An optional because `Source` has neither a default constructor nor move assignment. The map
  // entry erased below is already moved from, so its destructor does not join under the lock.
  std::optional<Source> taken;
  {
    std::lock_guard guard(sourcesMutex_);
    auto found = openSources_.find(sourceId);
    if (found == openSources_.end()) return;
    taken.emplace(std::move(found->second));
    openSources_.erase(found);
  }
  taken->stop();
}

void AudioBridge::on_page_load() {
  std::map<uint64_t, Source> taken;
  {
    std::lock_guard guard(sourcesMutex_);
    // Has to stay in the same locked section as the swap; otherwise an open could slip a source of
    // the old page into the emptied map.
    pageGeneration_.fetch_add(1, std::memory_order_acq_rel);
    taken.swap(openSources_);
  }
  for (auto& [id, source] : taken) source.stop();
  {
    std::lock_guard guard(tapsMutex_);
    taps_.clear();
    openTaps_->store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard guard(fedTapsMutex_);
    fedTaps_.clear();
  }
  std::lock_guard guard(sinkReport_->mutex);
  sinkReport_->report = SinkReport{};
}

Outcome<uint64_t> AudioBridge::open_tap(uint64_t channels) {
  if (channels < 1 || channels > kMaxChannels) {
    return bridgeError(ErrorCode::Invalid, kTapChannels, std::to_string(channels));
  }
  std::lock_guard guard(tapsMutex_);
  if (taps_.size() >= kMaxTaps) return bridgeError(ErrorCode::Limit, kTapLimit);
  // Sources and taps draw from one counter starting at 1, so no id names both and a stale id does
  // not reach a later tap.
  const uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed) + 1;
  taps_.emplace(id, channels);
  openTaps_->store(taps_.size(), std::memory_order_relaxed);
  return id;
}

void AudioBridge::close_tap(uint64_t tap) {
  {
    std::lock_guard guard(tapsMutex_);
    taps_.erase(tap);
    openTaps_->store(taps_.size(), std::memory_order_relaxed);
  }
  std::lock_guard guard(fedTapsMutex_);
  fedTaps_.erase(tap);
}

// Checks run in a fixed order (body, tap header, heard-at header, open tap, size), and the first
// failure is the answer. Only an accepted batch marks the tap as fed, which makes `push_output`
// skip it until it closes or the page loads.
Outcome<Nothing> AudioBridge::tap_push(std::optional<std::span<const uint8_t>> body, const Headers& headers) {
  if (!body) return bridgeError(ErrorCode::Invalid, kNotBytes);
  auto tap = read_header(headers, kTapHeader);
  if (!tap) return tap.error();
  auto heardAt = read_header(headers, kHeardAtHeader);
  if (!heardAt) return heardAt.error();
  uint64_t channels = 0;
  {
    std::lock_guard guard(tapsMutex_);
    auto found = taps_.find(*tap);
    if (found == taps_.end()) return bridgeError(ErrorCode::Closed, kNoTap, std::to_string(*tap));
    channels = found->second;
  }
  const uint64_t length = body->size();
  // With 2 channels a frame is 8 bytes: 3840 bytes are 480 frames and pass, 12 bytes are refused
  // here, and 3848 bytes are 481 frames and fail the limit below. `channels` is at least 1, as
  // `open_tap` admits nothing less.
  if (length == 0 || length % (4 * channels) != 0) {
    std::string message(kWholeFrames);
    message += std::to_string(channels);
    message += kWholeFramesMiddle;
    message += std::to_string(length);
    message += kWholeFramesEnd;
    return BridgeError{ErrorCode::Invalid, std::move(message)};
  }
  const uint64_t frames = length / (4 * channels);
  if (frames > kMaxTapFrames) return bridgeError(ErrorCode::Invalid, kTooManyFrames, std::to_string(frames));
  const std::vector<float> samples = decode_tap_body(*body);
  {
    std::lock_guard guard(fedTapsMutex_);
    fedTaps_.insert(*tap);
  }
  const uint64_t id = *tap;
  deliverToSubscribers(OutputBatch{samples, id, static_cast<uint32_t>(channels), frames, *heardAt},
                       std::span<const uint64_t>(&id, 1));
  return Nothing{};
}

// Picks the matching taps under both locks and delivers after releasing them, so a tap closed in
// between can still get this one block. Empty channel counts and partial frames are dropped
// silently.
void AudioBridge::push_output(uint64_t heard_at, uint64_t channels, std::span<const float> samples) {
  if (channels == 0 || samples.size() % channels != 0) return;
  std::array<uint64_t, kMaxTaps> matching{};
  size_t count = 0;
  {
    std::lock_guard fedGuard(fedTapsMutex_);
    std::lock_guard tapsGuard(tapsMutex_);
    for (const auto& [id, tapChannels] : taps_) {
      if (tapChannels == channels && !fedTaps_.contains(id) && count < matching.size()) matching[count++] = id;
    }
  }
  if (count == 0) return;
  // The tap of 0 is a placeholder; `deliverToSubscribers` sets the real id for each tap.
  deliverToSubscribers(OutputBatch{samples, 0, capU32(channels), samples.size() / channels, heard_at},
                       std::span<const uint64_t>(matching.data(), count));
}

void AudioBridge::deliverToSubscribers(const OutputBatch& batch, std::span<const uint64_t> taps) {
  std::vector<std::shared_ptr<OutputSubscriber>> subscribers;
  {
    std::lock_guard guard(subscribersMutex_);
    // Copying the pointers lets subscribers run unlocked; one added meanwhile starts with the next
    // batch.
    subscribers = subscribers_;
  }
  OutputBatch each = batch;
  for (uint64_t tap : taps) {
    each.tap = tap;
    for (const auto& subscriber : subscribers) (*subscriber)(each);
  }
}

// Accepts digits after at most one plus sign: "+48" gives 48, while "", "+", "++5", "-1" and
// 18446744073709551616, one past the u64 range, all get the same error.
Outcome<uint64_t> read_header(const Headers& headers, std::string_view name) {
  const BridgeError refused = bridgeError(ErrorCode::Invalid, kNeedsNumber, name);
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return refused;
  std::string_view text = found->second;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return refused;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refused;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return refused;
    }
  }
  return value;
}

std::vector<float> decode_tap_body(std::span<const uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 4);
  for (size_t i = 0; i < samples.size(); i++) {
    const uint8_t* at = bytes.data() + i * 4;
    // Assembled from single bytes, so the body needs no float alignment: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0.
    const uint32_t bits = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
                          (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

}  // namespace tavrin::shell::audio_bridge
