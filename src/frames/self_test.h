// The self-test's own source kind and publish target, both "selfTest": a four-colour test picture, and
// loopback sources that receive every frame published to the target.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frames/hub.h"
#include "frames/model.h"
#include "frames/registry.h"

namespace tavrin::shell::frames {

inline constexpr std::string_view kSelfTestName = "selfTest";
inline constexpr std::string_view kNoSelfTestSource = "no self-test frame source ";
inline constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
inline constexpr uint32_t kPatternSide = 64;

// Red, green, blue and yellow quadrants; the right and bottom halves take the odd column and row.
std::vector<uint8_t> draw_pattern(uint32_t width, uint32_t height);
// The pause between two pattern frames at a rate of 1 to 60.
std::chrono::microseconds pattern_interval(uint32_t frames_per_second);

// The open loopback sources, by key.
struct Subscribers {
  std::shared_mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<const FrameCallback>> callbacks;
};

class Loopback : public OpenSource {
 public:
  Loopback(std::shared_ptr<Subscribers> subscribers, uint32_t key) : subscribers_(std::move(subscribers)), key_(key) {}
  void close() override;
  uint32_t key() const { return key_; }

 private:
  std::shared_ptr<Subscribers> subscribers_;
  const uint32_t key_;
};

// Hands every published frame to all open loopback sources, on the publisher's thread.
class Echo : public Publication {
 public:
  explicit Echo(std::shared_ptr<Subscribers> subscribers) : subscribers_(std::move(subscribers)) {}
  Status take(const FrameHeader& header, std::span<const uint8_t> pixels) override;
  PublishState state() override;
  void stop() override {}
  bool is_stopped() override { return false; }

 private:
  std::shared_ptr<Subscribers> subscribers_;
  std::atomic<uint64_t> frames_{0};
};

// One object behind both registry entries.
class SelfTest : public SourceKind, public PublishTarget {
 public:
  Availability availability() override { return std::nullopt; }
  std::vector<SourceEntry> sources() override;
  Result<OwnedSource> open(const std::string& id, uint32_t width, uint32_t height, uint32_t frames_per_second,
                           FrameCallback frames) override;
  Result<OwnedSource> open_watched(const std::string& id, uint32_t width, uint32_t height,
                                   uint32_t frames_per_second, FrameCallback frames, EndWatch ended) override;
  Result<OwnedPublication> start_with(const std::string& name, uint32_t width, uint32_t height,
                                      uint32_t frames_per_second, const AudioOptions& audio) override;

  // For tests: how many loopback sources are open.
  size_t loopbacks() const;

 private:
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
  std::atomic<uint32_t> next_id_{0};
};

// The test picture as a source of its own (the camera's stand-in during a self-test).
Result<OwnedSource> open_pattern(uint32_t width, uint32_t height, uint32_t frames_per_second, FrameCallback frames);

// Registers "selfTest" as kind and target once; later calls change nothing.
Status frames_self_test(Registry& registry, bool requested);

}  // namespace tavrin::shell::frames
