#pragma once
// A PlayerMedia on a JS thread of its own, with the after-task pass the player runs (MIDI drain, then the
// offline pass), recording what it delivers to the host and posts to the program.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../player/FakeRuntime.h"
#include "../player/ThreadTestSupport.h"
#include "media/PlayerAudio.h"
#include "media/PlayerAudioRecorder.h"
#include "media/PlayerMedia.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerConfig.h"

namespace tavrin::player::testing {

class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An audio whose engines sit at a sample time the test sets; it writes its call count into every output.
class FakeAudio final : public PlayerAudio {
 public:
  ~FakeAudio() override { closeDevice(); }

  void process(const float* const*, uint32_t, float* const* outputs, uint32_t outputCount,
               uint32_t frames) override {
    const float mark = static_cast<float>(processed_->fetch_add(1) + 1);
    for (uint32_t c = 0; c < outputCount; ++c) {
      if (outputs[c]) std::fill(outputs[c], outputs[c] + frames, mark);
    }
  }
  int64_t nextSampleTime() override { return next.load(); }
  void setPresentationTime(int64_t) override {}
  void renderDevice(float* interleaved, uint32_t frames, int64_t) override {
    std::fill(interleaved, interleaved + 2 * frames, 0.0f);
    deviceRenders.fetch_add(1);
  }
  void setTap(PlayerAudioRecorder* recorder) override { tap = recorder; }
  uint64_t processed() const { return processed_->load(); }

  std::atomic<int64_t> next{-1};
  std::atomic<uint64_t> deviceRenders{0};
  std::atomic<PlayerAudioRecorder*> tap{nullptr};
  std::atomic<int64_t> transportPosition{-1};

 protected:
  void applyTransport(int64_t position, bool, int64_t) override { transportPosition = position; }

 private:
  // On the heap, so that a use after the audio was dropped reads freed memory.
  std::unique_ptr<std::atomic<uint64_t>> processed_ = std::make_unique<std::atomic<uint64_t>>(0);
};

class MediaHarness {
 public:
  explicit MediaHarness(PlayerConfig config = {}) : config_(std::move(config)) {
    thread_.setRunner([this](const RuntimeTask& task) { task(runtime_); });
    thread_.setAfterTask([this] {
      media_->drainMidi();
      media_->completeOfflinePass();
    });
  }
  ~MediaHarness() {
    // Queued tasks refer to the media: stop the thread first.
    runOn(thread_, [this] { media_->setAudio({}); });
    thread_.stop();
  }

  PlayerMedia& media() { return *media_; }
  JsThread& thread() { return thread_; }
  const PlayerConfig& config() const { return config_; }
  Lines& delivered() { return delivered_; }
  Lines& posted() { return posted_; }
  Lines& called() { return called_; }

  // Runs on the JS thread and waits for the after-task pass that follows.
  void onThread(std::function<void()> fn) {
    ASSERT_TRUE(runOn(thread_, std::move(fn)));
    ASSERT_TRUE(settle(thread_));
  }
  void install(std::shared_ptr<PlayerAudio> audio) {
    onThread([this, audio = std::move(audio)]() mutable { media_->setAudio(std::move(audio)); });
  }

 private:
  PlayerConfig config_;
  JsThread thread_{JsThread::Options{}};
  FakeRuntime runtime_;
  Lines delivered_;
  Lines posted_;
  Lines called_;
  std::unique_ptr<PlayerMedia> media_ = std::make_unique<PlayerMedia>(MediaHost{
      thread_, config_, [this](const std::string& line) { delivered_.add(line); },
      [this](const std::string& text) { posted_.add(text); }, nullptr,
      [this](const char* method, const std::string& text) { called_.add(std::string(method) + ":" + text); }});
};

}  // namespace tavrin::player::testing
