#pragma once
// The store behind the ArrayBuffer through which the live-sources binding lends a live frame's pixels to the
// script: it holds the frame, never a copy, until the script's collector lets the ArrayBuffer go.

#include <jsi/jsi.h>

#include "tavrin/js/AnyThreadBuffer.h"

#include <memory>

#include "media/PlayerLiveSources.h"

namespace tavrin::player {

class FrameBuffer final : public js::AnyThreadBuffer {
 public:
  explicit FrameBuffer(std::shared_ptr<const LiveFrame> frame) : frame_(std::move(frame)) {}
  size_t size() const override { return frame_ ? frame_->pixels.size() : 0; }
  // The script may write into its ArrayBuffer; the frame is still shared by whoever took it.
  uint8_t* data() override { return frame_ ? const_cast<uint8_t*>(frame_->pixels.data()) : nullptr; }

 private:
  std::shared_ptr<const LiveFrame> frame_;
};

}  // namespace tavrin::player
