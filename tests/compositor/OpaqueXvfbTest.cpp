// The opaque route for real: images made on Mesa's software Vulkan device, shared as opaque descriptors
// and imported by the machine's GLX (llvmpipe) as GL memory objects, probed and then drawn.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>

#include "CompositorFixture.h"
#include "LavapipeImage.h"

namespace tavrin::compositor_test {
namespace {

// The player's probe pattern, sixteen colours in the order the compositor samples them.
constexpr std::array<std::array<uint8_t, 4>, 16> kOpaqueProbeColours = {{
    {0, 255, 0, 255},    {17, 238, 85, 255},  {34, 221, 170, 255}, {51, 204, 255, 255},
    {68, 187, 0, 255},   {85, 170, 85, 255},  {102, 153, 170, 255}, {119, 136, 255, 255},
    {136, 119, 0, 255},  {153, 102, 85, 255}, {170, 85, 170, 255}, {187, 68, 255, 255},
    {204, 51, 0, 255},   {221, 34, 85, 255},  {238, 17, 170, 255}, {255, 0, 255, 255},
}};

// A frame of a 4 × 4 grid of cells, cell (column, row) coloured by `colourOf(column, row)`.
template <class ColourOf>
std::vector<uint8_t> opaqueGrid(uint32_t width, uint32_t height, ColourOf colourOf) {
  // Widening `width` first makes the product a size_t, so it can't wrap at 32 bits.
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Integer division picks the cell: at width 64, x from 0 to 15 gives column 0, 16 gives 1
      // and 63 gives 3. At height 48 each row of cells is 12 pixels high.
      const std::array<uint8_t, 4> colour = colourOf(x * 4 / width, y * 4 / height);
      std::memcpy(&pixels[(size_t{y} * width + x) * 4], colour.data(), 4);
    }
  }
  return pixels;
}

class OpaqueRouteOnXvfb : public CompositorFixture {};

// Two images go through the route: the first carries the probe pattern and has to read back
// correctly, and only then is the second expected on screen. A machine without the needed GL or
// Vulkan support skips the test instead of failing it.
TEST_F(OpaqueRouteOnXvfb, LavapipeMemoryIsDrawnOnceItsProbeMatched) {
  // Null selects the real loader, where other tests install one that returns the fake tables.
  compositor::use_gl_loader(nullptr);
  auto& window = openWindow();
  install(window);
  const auto context = compositor::context();
  ASSERT_TRUE(context.has_value());
  // The context holds either the capabilities or an error text, so a null pointer here means that
  // GL loading failed.
  const auto caps = std::get_if<compositor::Caps>(&*context);
  ASSERT_NE(caps, nullptr);
  if (!caps->memory_fd) GTEST_SKIP() << "this GLX imports no opaque memory";
  std::string error;
  auto vulkan = Lavapipe::open(error);
  if (!vulkan) GTEST_SKIP() << error;

  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 48;
  auto probeImage = vulkan->image(kWidth, kHeight, opaqueGrid(kWidth, kHeight, [](uint32_t c, uint32_t r) {
                                    return kOpaqueProbeColours[r * 4 + c];
                                  }),
                                  error);
  ASSERT_TRUE(probeImage) << error;
  // The image leaves its descriptor to the caller, so it is handed to `owned_` before the next
  // line can end the test.
  owned_.push_back(probeImage->fd);
  // Opaque memory can only be imported by the device and driver that exported it, which the UUIDs
  // identify.
  if (caps->device_uuid != probeImage->deviceUuid) GTEST_SKIP() << "GL and Vulkan are different devices";
  // Four colours: red, green across the top; blue, white below.
  auto frameImage = vulkan->image(kWidth, kHeight, opaqueGrid(kWidth, kHeight, [](uint32_t c, uint32_t r) {
                                    const bool right = c >= 2;
                                    const bool bottom = r >= 2;
                                    return bottom ? (right ? std::array<uint8_t, 4>{255, 255, 255, 255}
                                                           : std::array<uint8_t, 4>{0, 0, 255, 255})
                                                  : (right ? std::array<uint8_t, 4>{0, 255, 0, 255}
                                                           : std::array<uint8_t, 4>{255, 0, 0, 255});
                                  }),
                                  error);
  ASSERT_TRUE(frameImage) << error;
  owned_.push_back(frameImage->fd);
  {
    // The script is shared with the player's side, so it is changed under its mutex. The block
    // releases the lock before the player starts.
    std::lock_guard lock(script().mutex);
    std::array<uint8_t, 64> pattern{};
    // Colour i goes to bytes 4i to 4i + 3, the same order in which the image's cells are numbered,
    // row * 4 + column.
    for (size_t i = 0; i < 16; ++i) std::memcpy(&pattern[i * 4], kOpaqueProbeColours[i].data(), 4);
    script().probePattern = pattern;
  }

  startPlayer();
  // The web view lies over the GL area and would cover the frame.
  gtk_widget_hide(GTK_WIDGET(window.webview->view));
  compositor::attached({0, 0, 320, 180, 1});
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"chosen","route":"opaque","version":1})");
  auto announce = [&](uint32_t id, const OpaqueImage& image) {
    TavrinPlayerFrameBuffer buffer{};
    buffer.size = 104;
    buffer.id = id;
    buffer.width = kWidth;
    buffer.height = kHeight;
    buffer.route = TAVRIN_PLAYER_ROUTE_OPAQUE;
    buffer.fourcc = 0x34324241;
    buffer.planeCount = 1;
    // One plane from offset 0, with rows of 64 * 4 = 256 bytes, tightly packed as the pixels were
    // given.
    buffer.planes[0] = {image.fd, 0, kWidth * 4};
    // GL imports the memory object by its full allocation size, which the driver may make larger
    // than the 256 * 48 bytes of pixels.
    buffer.allocationSize = image.allocationSize;
    buffer.dedicated = 0;
    sink::buffer_added(generationData(sink::generation()), &buffer);
  };
  auto ready = [&](uint32_t id, uint32_t probe) {
    TavrinPlayerFrameReady frame{36, id, -1, 1 /* general */, probe, 30, 20, kWidth, kHeight};
    sink::frame_ready(generationData(sink::generation()), &frame);
  };
  // Both buffers are known before any frame refers to them, as a ready frame names its buffer by
  // id alone.
  announce(1, *probeImage);
  announce(2, *frameImage);
  ready(1, 1);
  // The read-back is looked at by a later render; the tick keeps renders coming while it is out.
  runUntil([&] { return inspect().probe_passed || inspect().pending_fallback.has_value(); });
  // The wait also ends on a pending fall-back, so a probe that failed is reported here with the
  // events that explain it.
  ASSERT_TRUE(inspect().probe_passed) << testing::PrintToString(events());

  // Counted after the probe has passed, so exactly one more drawn frame is the one sent next.
  const uint64_t before = compositor::drawn();
  ready(2, 0);
  runUntil([&] { return compositor::drawn() == before + 1; });
  // The frame covers x 30 to 93 and y 20 to 67, and each quadrant is 32 × 24. The offsets 16 or 48
  // and 12 or 36 hit the quadrants' centres, far from any blended edge. The last point, x = 130,
  // lies beside the frame and must be black.
  struct Point {
    double x, y;
    std::array<int, 3> colour;
  } points[] = {{30 + 16, 20 + 12, {255, 0, 0}}, {30 + 48, 20 + 12, {0, 255, 0}},
                {30 + 16, 20 + 36, {0, 0, 255}}, {30 + 48, 20 + 36, {255, 255, 255}},
                {30 + 100, 20 + 12, {0, 0, 0}}};
  webview::OrderedJson expected = webview::OrderedJson::array();
  std::vector<shell::player::view::ProbePoint> at;
  for (const auto& p : points) {
    expected.push_back({p.colour[0], p.colour[1], p.colour[2]});
    at.push_back({p.x, p.y});
  }
  webview::OrderedJson answer;
  // A frame counted as drawn may not be on screen yet, so the view is read until the colours
  // match. A failed read just means another try, and `answer` keeps the last good one for the
  // checks below.
  runUntil([&] {
    auto read = probeView(at);
    if (read.ok()) answer = *read;
    return read.ok() && answer["pixels"] == expected;
  });
  EXPECT_EQ(answer["pixels"], expected);
  EXPECT_EQ(answer["route"], "opaque");
  // The event can arrive after the pixels, so it gets a wait of its own before it is compared.
  runUntil([&] { return !eventsWith("previewRoute").empty(); });
  EXPECT_EQ(eventsWith("previewRoute"),
            std::vector<std::string>{
                R"({"fallbackFrom":null,"fallbackReason":null,"kind":"previewRoute","route":"opaque","version":1})"});
  EXPECT_TRUE(eventsWith("gave up").empty());
}

}  // namespace
}  // namespace tavrin::compositor_test
