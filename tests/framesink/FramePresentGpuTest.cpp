// Presenting canvases on the copy route, on Mesa's software adapter, seen from a stand-in compositor and from
// an independent reader of the shared memory.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "FramePresentGpu.h"

namespace tavrin::player {
namespace {

using framesinktest::Compositor;
using framesinktest::fdIsOpen;
using framesinktest::FramePresentGpu;
using framesinktest::kPresentCopy;
using framesinktest::kPresentDmabuf;
using framesinktest::kPresentOpaque;
using framesinktest::presentTestPixel;

TEST_F(FramePresentGpu, CopyRouteLendsThreeBuffersInTurnAndHonoursReleaseFences) {
  auto target = sink.attach({kPresentDmabuf, kPresentOpaque, kPresentCopy}, buffers, 800, 600);
  target->x = 5;
  target->y = 7;
  const wgpu::Texture texture = canvas(800, 600);
  PresentSkip skip{};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(buffers->present(*target, device, gpu, texture, skip), 0) << i;
  EXPECT_EQ(sink.events, (std::vector<std::string>{
                             R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[{"reason":"unsupported","route":"dmabuf"},{"reason":"unsupported","route":"opaque"}],"version":1})"}));
  EXPECT_EQ(sink.addedIds(), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(sink.ready.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    const TavrinPlayerFrameReady& r = sink.ready[i];
    EXPECT_EQ(r.size, 36u);
    EXPECT_EQ(r.id, i + 1);
    EXPECT_EQ(r.fenceFd, -1);
    EXPECT_EQ(r.layout, 0u);
    EXPECT_EQ(r.probe, 0u);
    EXPECT_EQ(r.x, 5u);
    EXPECT_EQ(r.y, 7u);
    EXPECT_EQ(r.width, 800u);
    EXPECT_EQ(r.height, 600u);
  }
  auto pool = buffers->pools().at(0);
  for (auto [x, y] : {std::pair{0u, 0u}, {799u, 599u}, {300u, 260u}})
    EXPECT_EQ(pixelOf(sink.added[0], *pool, x, y), presentTestPixel(x, y)) << x << "," << y;

  // An independent reader maps the buffer through the player's descriptor table.
  const int fd = sink.added[0].planes[0].fd;
  const std::string command = "python3 -c \"import mmap,os,sys; f=open('/proc/" + std::to_string(::getpid()) +
                              "/fd/" + std::to_string(fd) +
                              "','rb'); m=mmap.mmap(f.fileno(),800*600*4,prot=mmap.PROT_READ); "
                              "print(' '.join(str(b) for b in m[(260*800+300)*4:(260*800+300)*4+4]), "
                              "' '.join(str(b) for b in m[-4:])); sys.stdout.flush()\"";
  FILE* reader = ::popen(command.c_str(), "r");
  ASSERT_TRUE(reader);
  char line[128] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, reader));
  EXPECT_EQ(::pclose(reader), 0);
  const auto inside = presentTestPixel(300, 260), corner = presentTestPixel(799, 599);
  char expected[128];
  std::snprintf(expected, sizeof expected, "%d %d %d %d %d %d %d %d\n", inside[0], inside[1], inside[2], inside[3],
                corner[0], corner[1], corner[2], corner[3]);
  EXPECT_STREQ(line, expected);

  // All three lent: skipped, and no buffer written.
  pool->slots[0].mapping[0] = 0xee;
  EXPECT_EQ(buffers->present(*target, device, gpu, texture, skip), 1);
  EXPECT_EQ(skip, PresentSkip::NoFreeBuffer);
  EXPECT_EQ(pool->slots[0].mapping[0], 0xee);
  EXPECT_EQ(sink.ready.size(), 3u);

  // Buffer 1's fence has not signalled, buffer 2's has: the next frame goes to buffer 2.
  const int waiting = ::eventfd(0, EFD_CLOEXEC), signalled = ::eventfd(1, EFD_CLOEXEC);
  EXPECT_EQ(buffers->release(1, waiting), TAVRIN_PLAYER_OK);
  EXPECT_EQ(buffers->release(2, signalled), TAVRIN_PLAYER_OK);
  ASSERT_EQ(buffers->present(*target, device, gpu, texture, skip), 0);
  EXPECT_EQ(sink.ready.back().id, 2u);
  EXPECT_FALSE(fdIsOpen(signalled));
  EXPECT_TRUE(fdIsOpen(waiting));
  EXPECT_EQ(pool->slots[0].mapping[0], 0xee);
  // Signalled now: buffer 1 is used again and its fence closed.
  const uint64_t one = 1;
  ASSERT_EQ(::write(waiting, &one, sizeof one), ssize_t(sizeof one));
  ASSERT_EQ(buffers->present(*target, device, gpu, texture, skip), 0);
  EXPECT_EQ(sink.ready.back().id, 1u);
  EXPECT_FALSE(fdIsOpen(waiting));

  // One pixel wider: the old buffers are removed, three new ones announced.
  target->width = 801;
  ASSERT_EQ(buffers->present(*target, device, gpu, canvas(801, 600), skip), 0);
  EXPECT_EQ(sink.removed, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(sink.addedIds(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(sink.ready.back().id, 4u);
  EXPECT_EQ(sink.events.size(), 1u);  // the route is chosen once

  // Detached: nothing more is shown, and the sweep frees what the sink gave back.
  target->channel->close();
  EXPECT_EQ(buffers->present(*target, device, gpu, texture, skip), 2);
  for (uint32_t id = 1; id <= 6; ++id) buffers->release(id, -1);
  buffers->sweep();
  EXPECT_TRUE(buffers->pools().empty());
}

TEST_F(FramePresentGpu, SmallCanvasesRepeatTheirEdgesAndFloatCanvasesFailTheRoute) {
  auto target = sink.attach({kPresentCopy}, buffers, 120, 60);
  PresentSkip skip{};
  ASSERT_EQ(buffers->present(*target, device, gpu, canvas(100, 50), skip), 0);
  auto pool = buffers->pools().at(0);
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 120; ++x)
      ASSERT_EQ(pixelOf(sink.added[0], *pool, x, y), presentTestPixel(std::min(x, 99u), std::min(y, 49u)))
          << x << "," << y;

  Compositor floatSink;
  auto floatTarget = floatSink.attach({kPresentCopy}, buffers, 16, 16);
  const wgpu::Texture floats = canvas(16, 16, "rgba16float");
  EXPECT_EQ(buffers->present(*floatTarget, device, gpu, floats, skip), 1);
  EXPECT_EQ(skip, PresentSkip::DrawFailed);
  EXPECT_EQ(floatSink.events.back(), R"({"kind":"frameRoute","reason":"access","route":"copy","skipped":[],"version":1})");
  EXPECT_EQ(floatSink.removed, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_TRUE(floatTarget->failed);
  EXPECT_EQ(buffers->present(*floatTarget, device, gpu, floats, skip), 2);
  // The other target goes on.
  EXPECT_EQ(buffers->present(*target, device, gpu, canvas(100, 50), skip), 0);
}

// The read-back buffer is kept between frames: each frame must still show the canvas as it is now, and a BGRA
// canvas must reach the sink as RGBA, also where a larger canvas is cut.
TEST_F(FramePresentGpu, BgraCanvasesArriveAsRgbaAndEveryFrameReadsTheCanvasAfresh) {
  auto target = sink.attach({kPresentCopy}, buffers, 120, 60);
  const uint32_t width = 150, height = 70;
  wgpu::Texture texture = device.createTexture(
      {{}, wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst, {width, height, 1}, "bgra8unorm", {}});
  auto paint = [&](uint8_t frame) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
        p[0] = frame, p[1] = uint8_t(y), p[2] = uint8_t(x), p[3] = 200;  // blue, green, red, alpha
      }
    device.getQueue().writeTexture({texture, 0, {}}, pixels.data(), pixels.size(), width * 4, height,
                                   {width, height, 1});
  };
  PresentSkip skip{};
  for (uint8_t frame : {uint8_t(10), uint8_t(20), uint8_t(30)}) {
    paint(frame);
    ASSERT_EQ(buffers->present(*target, device, gpu, texture, skip), 0) << int(frame);
  }
  auto pool = buffers->pools().at(0);
  const uint8_t frames[] = {10, 20, 30};
  for (size_t i = 0; i < 3; ++i)
    for (uint32_t y = 0; y < 60; ++y)
      for (uint32_t x = 0; x < 120; ++x)
        ASSERT_EQ(pixelOf(sink.added[i], *pool, x, y),
                  (std::array<uint8_t, 4>{uint8_t(x), uint8_t(y), frames[i], 200}))
            << "buffer " << i << " at " << x << "," << y;
}

}  // namespace
}  // namespace tavrin::player
