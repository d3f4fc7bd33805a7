// Publication of canvases on the software adapter: the read-back settles through the runtime's event pump,
// on the JS thread, and the script's ArrayBuffer of a live frame is the frame itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PresentGpuSupport.h"
#include "gpu/RuntimeContext.h"
#include "media/LiveFrameBuffer.h"
#include "views/PlayerPublish.h"

namespace tavrin::player {
namespace {

using presenttest::GpuRig;

// Canvases are filled on a real device, published through PlayerPublish and checked at the sink's
// callbacks. A publish call only starts the read-back; the frame reaches the log while
// pumpUntilSettled drives the runtime context, so each test publishes, pumps and only then looks
// at the log. The log is shared with the sink through its `user` pointer. A last test covers the
// other way out of native memory, where a script borrows a LiveFrame's bytes through an
// ArrayBuffer.
struct GpuPublishLog {
  std::vector<TavrinPlayerFrame> frames;
  std::vector<std::array<uint8_t, 4>> firstPixels;
  std::vector<std::thread::id> threads;
  int released = 0;
};

// Declare the log before the publisher: letting the sink go, the publisher writes to it.
TavrinPlayerPublishSink gpuCpuSink(GpuPublishLog* log, uint32_t maxSide) {
  TavrinPlayerPublishSink sink{};
  sink.size = sizeof sink;
  sink.user = log;
  sink.framesPerSecond = 30;
  sink.maxSide = maxSide;
  sink.frame = [](void* user, const TavrinPlayerFrame* frame, uint64_t) {
    auto* l = static_cast<GpuPublishLog*>(user);
    l->frames.push_back(*frame);
    // The copied record still holds a bare `pixels` pointer, so the first four bytes are copied
    // while the callback runs, and the tests compare these instead of following the pointer later.
    l->firstPixels.push_back({frame->pixels[0], frame->pixels[1], frame->pixels[2], frame->pixels[3]});
    l->threads.push_back(std::this_thread::get_id());
  };
  sink.released = [](void* user) { ++static_cast<GpuPublishLog*>(user)->released; };
  return sink;
}

class PublishGpu : public ::testing::Test {
 protected:
  // The context is installed on the rig's runtime before any test body runs, since each publish
  // hands it to gpuPublishCanvas and the pump drains it.
  PublishGpu() { context = rnwgpu::async::RuntimeContext::install(*rig.runtime, rig.gpu->instance(), nullptr); }

  // Pumps as the player's JS thread does after its tasks, until the context owes nothing.
  bool pumpUntilSettled() {
    // A map that does not settle within 60 seconds makes this return false, so the test fails
    // instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (context->hasPendingWork()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context->processEvents();
    }
    return true;
  }

  // Declared before `context`, so the rig is destroyed after the fixture's own reference to the
  // context is gone.
  GpuRig rig;
  std::shared_ptr<rnwgpu::async::RuntimeContext> context;
};

TEST_F(PublishGpu, ADueFrameIsReadBackAsynchronouslyFittedAndDeliveredOnTheJsThread) {
  struct Case {
    const char* format;
    uint32_t width, height, maxSide;
    std::array<uint8_t, 4> rgba;
    uint32_t outWidth, outHeight;
  };
  // 1920 by 1080 with a longest side of 960 is halved to 960 by 540. 5 by 3 is already within the
  // limit and keeps its size; its rows are 20 bytes, no multiple of the 256 that WebGPU asks of a
  // copied row, so padding has to be dropped.
  const Case cases[] = {
      {"rgba8unorm", 1920, 1080, 960, {10, 20, 30, 255}, 960, 540},
      {"bgra8unorm", 5, 3, 960, {3, 2, 1, 255}, 5, 3},  // stored as B, G, R, A = 1, 2, 3, 255
  };
  for (const Case& c : cases) {
    GpuPublishLog log;
    PlayerPublish publish;
    ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_NDI, gpuCpuSink(&log, c.maxSide)), TAVRIN_PLAYER_OK);
    auto canvas = rig.canvas(c.width, c.height, c.rgba, c.format);
    publish.publish(gpuPublishCanvas(rig.device, canvas->currentTexture->texture(), context), 1'000);
    EXPECT_TRUE(log.frames.empty()) << c.format << ": the publish call returns before the map settles";
    EXPECT_TRUE(context->hasPendingWork()) << c.format << ": the pump is kept going";
    ASSERT_TRUE(pumpUntilSettled()) << c.format;
    ASSERT_EQ(log.frames.size(), 1u) << c.format;
    EXPECT_EQ(log.frames[0].width, c.outWidth) << c.format;
    EXPECT_EQ(log.frames[0].height, c.outHeight) << c.format;
    EXPECT_EQ(log.frames[0].sourceWidth, c.width) << c.format;
    EXPECT_EQ(log.frames[0].sourceHeight, c.height) << c.format;
    EXPECT_EQ(log.firstPixels[0], c.rgba) << c.format;
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());
    EXPECT_EQ(publish.states().at(0).published, 1u);
  }
}

// Read-back buffers are kept between publishes: every frame must still carry the canvas as it is now.
TEST_F(PublishGpu, EachDueFrameReadsTheCanvasAfresh) {
  GpuPublishLog log;
  PlayerPublish publish;
  ASSERT_EQ(publish.attach(TAVRIN_PLAYER_PUBLISH_SPOUT, gpuCpuSink(&log, 960)), TAVRIN_PLAYER_OK);
  auto canvas = rig.canvas(64, 32, {200, 0, 0, 255});
  const wgpu::Texture& texture = canvas->currentTexture->texture();
  const std::array<std::array<uint8_t, 4>, 3> colours{{{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}}};
  for (size_t i = 0; i < colours.size(); ++i) {
    GpuRig::fill(rig.device, texture, 64, 32, colours[i], "rgba8unorm");
    // The times are 1, 2 and 3 seconds, far more than the 33,333,333 ns interval at 30 fps, so
    // each of the three publishes is due.
    publish.publish(gpuPublishCanvas(rig.device, texture, context), (i + 1) * 1'000'000'000);
    // Settled before the next colour is drawn: a read-back still in flight would make the next
    // publish a skipped one.
    ASSERT_TRUE(pumpUntilSettled());
  }
  ASSERT_EQ(log.firstPixels.size(), 3u);
  for (size_t i = 0; i < colours.size(); ++i) EXPECT_EQ(log.firstPixels[i], colours[i]) << "frame " << i;
}

TEST_F(PublishGpu, FrameBufferLendsTheFramesOwnBytesUntilCollected) {
  auto frame = std::make_shared<LiveFrame>();
  frame->width = 2;
  frame->height = 1;
  frame->pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  std::weak_ptr<const LiveFrame> watch = frame;
  // Taken before the frame is moved away, to compare addresses later.
  const uint8_t* bytes = frame->pixels.data();
  jsi::Runtime& rt = *rig.runtime;
  {
    // The move hands over the test's only strong reference, so from here `watch` tells whether the
    // ArrayBuffer's side still owns the frame.
    jsi::ArrayBuffer buffer(rt, std::make_shared<FrameBuffer>(std::move(frame)));
    EXPECT_EQ(buffer.size(rt), 8u);
    EXPECT_EQ(buffer.data(rt), bytes) << "no copy";
    // The global keeps the ArrayBuffer reachable after the C++ handles end with this block.
    rt.global().setProperty(rt, "lent", buffer);
    const jsi::Value sum = rt.evaluateJavaScript(
        std::make_shared<jsi::StringBuffer>("new Uint8Array(lent).reduce((a, b) => a + b, 0)"), "sum");
    // 1 + 2 + ... + 8 = 36, so the script reads all eight bytes.
    EXPECT_EQ(sum.getNumber(), 36);
  }
  EXPECT_FALSE(watch.expired()) << "the script still holds it";
  rt.global().setProperty(rt, "lent", jsi::Value::undefined());
  // Collection is tried up to five times and stops as soon as the frame is gone.
  for (int i = 0; i < 5 && !watch.expired(); ++i) rig.runtime->collectGarbage();
  EXPECT_TRUE(watch.expired()) << "collected with its ArrayBuffer";
}

}  // namespace
}  // namespace tavrin::player
