// NDI sources as live sources of the frames hub ("ndi") and the audio bridge ("ndiAudio"): each opened source
// is one output of the receiver of its NDI name, shared with every other source of that name.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "audio_bridge/bridge.h"
#include "frames/model.h"
#include "ndi/ndi.h"

namespace tavrin::shell::ndi {

inline constexpr std::string_view kBadSourceName = "an NDI source is named by its NDI name";

// One opened source: its output on the receiver under `name`. Released once, by `release` or by the drop.
class Binding {
 public:
  Binding(std::string name, std::shared_ptr<Ndi> ndi, uint64_t output)
      : name_(std::move(name)), ndi_(std::move(ndi)), output_(output) {}
  ~Binding() { release(); }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Removes the output from whatever receiver is under the name now, closing it when nothing is left. Not from
  // a receive thread; later calls do nothing.
  void release();

  const std::string& name() const { return name_; }
  uint64_t output() const { return output_; }

 private:
  std::string name_;
  std::shared_ptr<Ndi> ndi_;
  uint64_t output_;
  std::atomic<bool> released_{false};
};

class VideoKind final : public frames::SourceKind {
 public:
  explicit VideoKind(std::shared_ptr<Ndi> ndi) : ndi_(std::move(ndi)) {}
  frames::Availability availability() override;
  std::vector<frames::SourceEntry> sources() override;
  frames::Result<frames::OwnedSource> open_watched(const std::string& id, uint32_t width, uint32_t height,
                                                   uint32_t frames_per_second, frames::FrameCallback frames,
                                                   frames::EndWatch ended) override;

 private:
  std::shared_ptr<Ndi> ndi_;
};

class AudioKind final : public audio_bridge::SourceKind {
 public:
  explicit AudioKind(std::shared_ptr<Ndi> ndi) : ndi_(std::move(ndi)) {}
  std::vector<audio_bridge::SourceInfo> sources() override;
  // 2 for every id: sound reaches the bridge as stereo.
  audio_bridge::Outcome<uint64_t> channels(const std::string& id) override;
  audio_bridge::Outcome<audio_bridge::ProducerHandle> open(const std::string& id, audio_bridge::Feed feed) override;

 private:
  std::shared_ptr<Ndi> ndi_;
};

// The video kind over the state, or null when its reception is audio-only.
std::shared_ptr<VideoKind> video_kind(const std::shared_ptr<Ndi>& ndi);

}  // namespace tavrin::shell::ndi
