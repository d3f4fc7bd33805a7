// Frame-sink views larger than the GPU's largest buffer, presented on the copy route on Mesa's software adapter.
#include <gtest/gtest.h>

#include "FramePresentGpu.h"

namespace tavrin::player {
namespace {

using framesinktest::FramePresentGpu;
using framesinktest::kPresentCopy;
using framesinktest::presentTestPixel;

// A view whose frames need more than the GPU's largest buffer (256 MiB on the software adapter) is read back in
// bands, each put at its own rows of the shared buffer.
TEST_F(FramePresentGpu, AViewLargerThanTheLargestBufferGetsEveryFrame) {
  const uint32_t width = 16384, height = 4097;
  wgpu::DeviceDescriptor large;
  large.requiredLimits = {{"maxTextureDimension2D", double(width)}};
  std::string error;
  device = gpu->createDevice(large, error);
  ASSERT_TRUE(device) << error;
  ASSERT_GT(uint64_t(width) * 4 * height, uint64_t(device.limit("maxBufferSize")));
  auto target = sink.attach({kPresentCopy}, buffers, width, height);
  const wgpu::Texture texture = canvas(width, height);
  PresentSkip skip{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(buffers->present(*target, device, gpu, texture, skip), 0) << i << ", skipped " << int(skip);
    buffers->release(sink.ready.back().id, -1);
  }
  EXPECT_EQ(buffers->present(*target, device, gpu, texture, skip), 0) << "after the three, skipped " << int(skip);
  auto pool = buffers->pools().at(0);
  TavrinPlayerFrameBuffer shown{};
  shown.id = sink.ready.back().id;
  for (auto [x, y] : {std::pair{0u, 0u}, {width - 1, 4095u}, {width - 1, height - 1}, {1234u, 4096u}, {77u, 2048u}})
    EXPECT_EQ(pixelOf(shown, *pool, x, y), presentTestPixel(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace tavrin::player
