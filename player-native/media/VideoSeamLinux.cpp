/*
 * Answers the video seam for Linux without doing any work: both queries report that there is no
 * encoder, and creating an encoder or decoding a video throws std::runtime_error.
 */
#include <stdexcept>

#include "media/VideoEncoder.h"

namespace tavrin::player {
namespace {

constexpr const char* kNoDecoder = "NotSupportedError: this platform has no system video decoder";

}  // namespace

bool hasVideoEncoder() { return false; }

uint32_t maxAacBitrate(double, uint32_t) { return 0; }

std::unique_ptr<VideoEncoder> createVideoEncoder(const std::filesystem::path&, const VideoEncoderOptions&) {
  throw std::runtime_error(kNoVideoEncoder);
}

void decodeVideo(const std::filesystem::path&) { throw std::runtime_error(kNoDecoder); }

}  // namespace tavrin::player
