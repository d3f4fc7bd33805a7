// Publishing the real player's presented canvas: our program draws on the software GPU, a frame-sink view is
// attached, and every publication gets the frames at its own side.
#include <array>
#include <atomic>

#include "PublishSupport.h"
#include "RealPlayerPublishing.h"

namespace tavrin::host_test {
namespace {

class PublishRealPlayerGpu : public RealPlayerPublishing {};

// A sink that only counts what the player hands it; the buffers it is lent are never given back, so after three
// frames the player skips the sink and goes on publishing.
struct CountingSink {
  std::atomic<int> added{0};
  std::atomic<int> ready{0};
  TavrinPlayerFrameSink record() {
    TavrinPlayerFrameSink sink{};
    sink.size = sizeof sink;
    sink.user = this;
    sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
    sink.routeCount = 1;
    sink.formats[0] = 0x34324241;  // "AB24"
    sink.formatCount = 1;
    sink.bufferAdded = [](void* user, const TavrinPlayerFrameBuffer*) { ++static_cast<CountingSink*>(user)->added; };
    sink.bufferRemoved = [](void*, uint32_t) {};
    sink.frameReady = [](void* user, const TavrinPlayerFrameReady*) { ++static_cast<CountingSink*>(user)->ready; };
    return sink;
  }
};

TEST_F(PublishRealPlayerGpu, APresentedCanvasReachesThePublicationAtTheClampedSide) {
  auto publication = std::make_shared<RecordingPublication>();
  publication->answer(tallied(true, false));
  // A side of 2000 is clamped to 960; the canvas is smaller, so frames keep their own size then.
  ASSERT_TRUE(publish::start_running(state_.get(), "ndi", 3, publication->send(), 30, 2000).ok());
  ASSERT_TRUE(publish::start_running(state_.get(), "spout", 4, publication->send(), 30, 32).ok());
  CountingSink counting;
  TavrinPlayerFrameSink sink = counting.record();
  ASSERT_TRUE(created_->native->attach({3, uint64_t(uintptr_t(&sink)), 0, 1, 0}, {0, 0, 64, 48, 1}).ok());
  ASSERT_TRUE(created_->native
                  ->post(R"({"kind":"project","project":{"background":[255,0,0,255],"canvas":{"width":64,"height":48}}})")
                  .ok());
  // The GPU device and the first read-back may take a while on a loaded machine.
  EXPECT_TRUE(waitFor([&] {
    bool small = false, whole = false;
    for (const auto& frame : publication->frames()) {
      small = small || (frame.width == 32 && frame.height == 24);
      whole = whole || (frame.width == 64 && frame.height == 48);
    }
    return small && whole;
  }, std::chrono::seconds(60))) << events();
  for (const auto& frame : publication->frames()) {
    SCOPED_TRACE(std::to_string(frame.width) + " x " + std::to_string(frame.height));
    ASSERT_EQ(frame.source_width, 64u);
    ASSERT_EQ(frame.source_height, 48u);
    ASSERT_EQ(frame.pixels.size(), size_t(frame.width) * frame.height * 4);
    for (size_t i = 0; i < frame.pixels.size(); i += 4)
      ASSERT_EQ((std::array<uint8_t, 4>{frame.pixels[i], frame.pixels[i + 1], frame.pixels[i + 2], frame.pixels[i + 3]}),
                (std::array<uint8_t, 4>{255, 0, 0, 255}))
          << "pixel " << i / 4;
  }
  // The frame-sink view was handed frames too, and the report counts the published ones.
  EXPECT_GT(counting.ready.load(), 0) << "buffers added " << counting.added.load();
  const std::string text = report();
  EXPECT_EQ(text.find("ndi route cpu frames 0 "), std::string::npos) << text;
  EXPECT_EQ(text.find("spout route cpu frames 0 "), std::string::npos) << text;
  EXPECT_TRUE(created_->native->detach().ok());
}

}  // namespace
}  // namespace tavrin::host_test
