// A publish target and its publications that record what the hub asked of them, as scripted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frames/model.h"

namespace tavrin::shell::frames::testing {

// Shared by a target and all its publications, so that a test can look after the hub dropped them.
struct PublishLog {
  std::mutex mutex;
  std::vector<std::string> events;  // "stop <name>", "state <name>", "take <name>"
  std::vector<FrameHeader> headers;
  std::vector<std::vector<uint8_t>> pixels;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class RecordingPublication : public Publication {
 public:
  RecordingPublication(std::shared_ptr<PublishLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}

  std::string refusal;  // non-empty: every take fails with it
  std::atomic<bool> stopped_by_itself{false};
  std::optional<SharedTexture> texture;
  std::vector<std::pair<std::optional<AdapterId>, std::pair<uint32_t, uint32_t>>> shared_asked;

  Status take(const FrameHeader& header, std::span<const uint8_t> pixels) override {
    if (!refusal.empty()) return Error{refusal};
    ++frames_;
    std::lock_guard lock(log_->mutex);
    log_->events.push_back("take " + name_);
    log_->headers.push_back(header);
    log_->pixels.emplace_back(pixels.begin(), pixels.end());
    return player::done();
  }
  PublishState state() override { return {frames_, Tally{true, false}, 3, 0}; }
  void stop() override {
    log_->stops++;
    log_->note("stop " + name_);
  }
  bool is_stopped() override { return stopped_by_itself.load(); }
  std::optional<SharedTexture> shared(const std::optional<AdapterId>& adapter, uint32_t width,
                                      uint32_t height) override {
    shared_asked.push_back({adapter, {width, height}});
    return texture;
  }

 private:
  std::shared_ptr<PublishLog> log_;
  std::string name_;
  uint64_t frames_ = 0;
};

struct StartCall {
  std::string name;
  uint32_t width = 0, height = 0, frames_per_second = 0;
  AudioOptions audio;
};

class RecordingTarget : public PublishTarget {
 public:
  std::shared_ptr<PublishLog> log = std::make_shared<PublishLog>();
  Availability reason;
  std::string refusal;  // non-empty: every start fails with it
  std::atomic<int> availability_asked{0};
  // Runs inside start_with, before it answers.
  std::function<void()> during_start;

  std::mutex mutex;
  std::vector<StartCall> calls;
  std::vector<RecordingPublication*> started;  // owned by the hub

  Availability availability() override {
    availability_asked++;
    return reason;
  }
  Result<OwnedPublication> start_with(const std::string& name, uint32_t width, uint32_t height,
                                      uint32_t frames_per_second, const AudioOptions& audio) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back({name, width, height, frames_per_second, audio});
    }
    if (during_start) during_start();
    if (!refusal.empty()) return Error{refusal};
    log->starts++;
    auto publication = std::make_unique<RecordingPublication>(log, name);
    std::lock_guard lock(mutex);
    started.push_back(publication.get());
    return OwnedPublication(std::move(publication));
  }
  size_t asked() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

}  // namespace tavrin::shell::frames::testing
