#pragma once
// The `__tavrinExport` binding, installed with the platform's video seam by installExport. The seam is a
// parameter so that the video paths can be driven with an encoder of the caller's on a platform without one.

#include <jsi/jsi.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/PlayerBindingContext.h"
#include "media/VideoEncoder.h"

namespace tavrin::player {

struct ExportVideoSeam {
  bool hasEncoder = false;
  std::function<uint32_t(double sampleRate, uint32_t channels)> maxAacBitrate;
  std::function<std::unique_ptr<VideoEncoder>(const std::filesystem::path&, const VideoEncoderOptions&)> create;
};

// hasVideoEncoder, maxAacBitrate and createVideoEncoder of this platform.
ExportVideoSeam platformVideoSeam();

// Defines `__tavrinExport` and returns the binding state the script host keeps for the runtime's life.
std::shared_ptr<void> installExportWith(jsi::Runtime& runtime, const PlayerBindingContext& context,
                                        ExportVideoSeam video);

}  // namespace tavrin::player
