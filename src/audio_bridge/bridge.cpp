#include "audio_bridge/bridge.h"

namespace tavrin::shell::audio_bridge {

uint64_t AudioBridge::open_tap(uint32_t channels) {
  std::lock_guard guard(tapsMutex_);
  const uint64_t id = nextTap_++;
  taps_[id] = Tap{channels, false};
  return id;
}

void AudioBridge::close_tap(uint64_t tap) {
  std::lock_guard guard(tapsMutex_);
  taps_.erase(tap);
}

void AudioBridge::mark_fed(uint64_t tap) {
  std::lock_guard guard(tapsMutex_);
  if (auto found = taps_.find(tap); found != taps_.end()) found->second.fed = true;
}

void AudioBridge::subscribe(OutputSubscriber subscriber) {
  std::lock_guard guard(subscribersMutex_);
  subscribers_.push_back(std::make_shared<OutputSubscriber>(std::move(subscriber)));
}

void AudioBridge::push_output(uint64_t time, uint32_t channels, std::span<const float> samples) {
  if (channels == 0 || samples.size() % channels != 0) return;
  std::vector<uint64_t> taps;
  {
    std::lock_guard guard(tapsMutex_);
    for (const auto& [id, tap] : taps_) {
      if (tap.channels == channels && !tap.fed) taps.push_back(id);
    }
  }
  if (taps.empty()) return;
  std::vector<std::shared_ptr<OutputSubscriber>> subscribers;
  {
    std::lock_guard guard(subscribersMutex_);
    subscribers = subscribers_;
  }
  const auto frames = static_cast<uint32_t>(samples.size() / channels);
  for (uint64_t tap : taps) {
    for (const auto& subscriber : subscribers) {
      (*subscriber)(OutputBatch{std::vector<float>(samples.begin(), samples.end()), tap, channels, frames, time});
    }
  }
}

}  // namespace tavrin::shell::audio_bridge
