/*
 * Offers NDI sources to the video frame side and the audio bridge. Opening either kind passes the
 * gate and the name check, attaches an output to the receiver for that name through with_receiver,
 * and wraps the name and output in a Binding. Binding::release undoes this: it removes the output
 * and, when the receiver reports so, takes the receiver out of the shared state and closes it.
 */
#include "ndi/kinds.h"

#include <algorithm>

namespace tavrin::shell::ndi {

namespace {

class VideoSource final : public frames::OpenSource {
 public:
  explicit VideoSource(std::unique_ptr<Binding> binding) : binding_(std::move(binding)) {}
  // The Binding is released but kept, so a second close() finds it already released and does
  // nothing.
  void close() override { binding_->release(); }

 private:
  std::unique_ptr<Binding> binding_;
};

class AudioSource final : public audio_bridge::Producer {
 public:
  explicit AudioSource(std::unique_ptr<Binding> binding) : binding_(std::move(binding)) {}

 private:
  std::unique_ptr<Binding> binding_;
};

std::optional<std::string> refuse_name(const std::string& id) {
  // to_c would drop a NUL and so ask the runtime for a different name than the one given.
  if (id.empty() || id.find('\0') != std::string::npos) return std::string(kBadSourceName);
  return std::nullopt;
}

}  // namespace

void Binding::release() {
  // The exchange lets exactly one caller through, even when two threads release at once.
  if (released_.exchange(true)) return;
  // Declared outside the locked block so that close() below runs after the guard is gone.
  std::shared_ptr<Receiver> closing;
  {
    auto guard = ndi_->lock();
    auto& receivers = ndi_->locked_state().receivers;
    // By name: a receiver that replaced ours (or none) is what is there now.
    auto entry = receivers.find(name_);
    // Removing the output and erasing the receiver happen under one lock, so nobody can look up a
    // receiver that is about to be closed. The pointer is moved out first because erase destroys
    // the entry.
    if (entry != receivers.end() && entry->second->remove(output_)) {
      closing = std::move(entry->second);
      receivers.erase(entry);
    }
  }
  if (closing) closing->close();
}

frames::Availability VideoKind::availability() {
  switch (ndi_->status().state) {
    case Status::State::Off: return frames::UnavailableReason::Off;
    case Status::State::Missing: return frames::UnavailableReason::Missing;
    case Status::State::Error: return frames::UnavailableReason::Error;
    // No reason means the kind is available.
    case Status::State::Ready: return std::nullopt;
  }
  return frames::UnavailableReason::Error;
}

std::vector<frames::SourceEntry> VideoKind::sources() {
  auto listed = ndi_->sources();
  // A failed listing shows as no sources; its error text is not passed on.
  if (!listed) return {};
  return std::move(listed.value());
}

frames::Result<frames::OwnedSource> VideoKind::open_watched(const std::string& id, uint32_t width, uint32_t height,
                                                            uint32_t frames_per_second, frames::FrameCallback frames,
                                                            frames::EndWatch ended) {
  // The gate comes before the name check, so a bad name is reported only when the gate is open.
  if (auto off = ndi_->gate()) return frames::Error{*off};
  if (auto bad = refuse_name(id)) return frames::Error{*bad};
  auto output = ndi_->with_receiver(id, [&](Receiver& receiver) {
    // The callbacks are passed without a move, so they are still there if with_receiver runs this
    // again on a new receiver.
    return receiver.add_video(width, height, frames_per_second, frames, ended);
  });
  if (!output) return frames::Error{output.error()};
  return frames::OwnedSource(std::make_unique<VideoSource>(std::make_unique<Binding>(id, ndi_, output.value())));
}

std::vector<audio_bridge::SourceInfo> AudioKind::sources() {
  auto listed = ndi_->sources();
  if (!listed) return {};
  std::vector<audio_bridge::SourceInfo> out;
  out.reserve(listed.value().size());
  for (auto& entry : listed.value()) out.push_back({std::move(entry.id), std::move(entry.label)});
  return out;
}

// The answer is two for any id, without looking the source up or connecting to it.
audio_bridge::Outcome<uint64_t> AudioKind::channels(const std::string&) { return uint64_t{2}; }

audio_bridge::Outcome<audio_bridge::ProducerHandle> AudioKind::open(const std::string& id, audio_bridge::Feed feed) {
  // Refusals from the gate, the name check and the receiver all reach the bridge under the same
  // code and differ only in their text.
  auto invalid = [](std::string text) {
    return audio_bridge::BridgeError{audio_bridge::ErrorCode::Invalid, std::move(text)};
  };
  if (auto off = ndi_->gate()) return invalid(*off);
  if (auto bad = refuse_name(id)) return invalid(*bad);
  // Handed over once: a retry on a new receiver finds the feed still here only if the first attach kept it.
  std::optional<audio_bridge::Feed> slot = std::move(feed);
  // The slot is captured by reference, so whether the feed was taken stays visible from one
  // attempt to the next.
  auto output = ndi_->with_receiver(id, [&](Receiver& receiver) { return receiver.add_audio(slot); });
  if (!output) return invalid(output.error());
  return audio_bridge::ProducerHandle(
      std::make_unique<AudioSource>(std::make_unique<Binding>(id, ndi_, output.value())));
}

// Null stands for "no video" in an audio-only setup, so callers must test the result before using
// it.
std::shared_ptr<VideoKind> video_kind(const std::shared_ptr<Ndi>& ndi) {
  if (ndi->audio_only()) return nullptr;
  return std::make_shared<VideoKind>(ndi);
}

}  // namespace tavrin::shell::ndi
