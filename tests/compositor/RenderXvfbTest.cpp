// The render path on the fake table, apart from the probe: newest-wins hand-over of ready frames, frames
// that go back at once, texture reuse, the opaque route's semaphore waits and the dmabuf route's native
// release fences.
#include <gtk/gtk.h>

#include <array>

#include "CompositorFixture.h"

namespace tavrin::compositor_test {
namespace {

const shell::player::view::Frame kRenderPlaced{0, 0, 320, 180, 1};

class FrameRender : public CompositorFixture {
 protected:
  // The render's clock stands still: no fence here is old enough to count as a fence problem, however slow
  // the machine.
  void SetUp() override {
    CompositorFixture::SetUp();
    const auto now = compositor::Clock::now();
    compositor::use_clock([now] { return now; });
  }
  void TearDown() override {
    compositor::use_clock(nullptr);
    CompositorFixture::TearDown();
  }

  void renderAgain() {
    const auto before = inspect().renders;
    gtk_gl_area_queue_render(GTK_GL_AREA(inspect().area));
    runUntil([&] { return inspect().renders > before; });
  }

  void running() {
    auto& window = openWindow();
    install(window);
    startPlayer();
    compositor::attached(kRenderPlaced);
  }

  // A buffer of the route, announced on this thread (the sink applies it at once: this thread owns the
  // main context).
  void bufferOn(uint32_t id, TavrinPlayerFrameRoute route, uint32_t width, uint32_t height) {
    const int fd = playerFd();
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(width) * height * 4), 0);
    TavrinPlayerFrameBuffer buffer{};
    buffer.size = 104;
    buffer.id = id;
    buffer.width = width;
    buffer.height = height;
    buffer.route = route;
    buffer.fourcc = 0x34324241;
    buffer.planeCount = 1;
    buffer.planes[0] = {fd, 0, width * 4};
    buffer.allocationSize = uint64_t{width} * height * 4;
    buffer.dedicated = 1;
    sink::buffer_added(generationData(sink::generation()), &buffer);
  }

  // A ready frame with a fence of its own; answers the fence's file.
  FileId frameOn(uint32_t id, uint32_t width, uint32_t height, uint32_t probe = 0, uint32_t layout = 0) {
    TavrinPlayerFrameReady frame{36, id, memfd_create("tavrin-render-fence", MFD_CLOEXEC), layout, probe, 0, 0,
                                 width, height};
    const FileId fence = fileOf(frame.fenceFd);
    sink::frame_ready(generationData(sink::generation()), &frame);
    return fence;
  }

  void noPattern() {
    std::lock_guard lock(script().mutex);
    script().probePattern.reset();
  }
};

TEST_F(FrameRender, TheNewestReadyFrameWinsAndTexturesStayWhileTheSizeDoes) {
  running();
  bufferOn(1, TAVRIN_PLAYER_ROUTE_COPY, 4, 4);
  bufferOn(2, TAVRIN_PLAYER_ROUTE_COPY, 4, 4);
  bufferOn(3, TAVRIN_PLAYER_ROUTE_COPY, 8, 4);
  const uint64_t before = compositor::drawn();
  const FileId older = frameOn(1, 4, 4);
  frameOn(2, 4, 4);
  // The older frame went back undrawn, its fence closed, before any render.
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}}));
  EXPECT_EQ(openCopiesOf(older), 0);
  renderAgain();
  EXPECT_EQ(compositor::drawn(), before + 1);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}}));

  // The picture is made once for a size and remade when the size changes; copy frames need no GL texture.
  const auto pictures = inspect().pictures;
  frameOn(1, 4, 4);
  renderAgain();
  EXPECT_EQ(inspect().pictures, pictures);
  frameOn(3, 8, 4);
  renderAgain();
  EXPECT_EQ(inspect().pictures, pictures + 1);
  EXPECT_TRUE(fake().textureImages.empty());
  EXPECT_EQ(compositor::drawn(), before + 3);
}

TEST_F(FrameRender, AFrameOfAWithdrawnBufferOrDuringAFallBackGoesBackAtOnce) {
  fake().glExtensions = {"GL_OES_EGL_image"};
  fake().eglExtensions =
      "EGL_KHR_image_base EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_fence_sync "
      "EGL_KHR_wait_sync EGL_ANDROID_native_fence_sync";
  fake().formats = {0x34324241};
  fake().modifiers = {0};
  compositor::use_gl_loader([](bool) { return fakeLoad(true); });
  running();
  bufferOn(1, TAVRIN_PLAYER_ROUTE_DMABUF, 4, 4);
  bufferOn(2, TAVRIN_PLAYER_ROUTE_DMABUF, 4, 4);
  sink::buffer_removed(generationData(sink::generation()), 1);
  const FileId withdrawn = frameOn(1, 4, 4);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}}));
  EXPECT_EQ(openCopiesOf(withdrawn), 0);
  EXPECT_FALSE(inspect().pending_frame.has_value());

  // The player leaves dmabuf for want of access: until the fall-back has run, frames go straight back.
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"access","route":"dmabuf"})");
  ASSERT_EQ(inspect().pending_fallback, compositor::Reason::Access);
  const FileId during = frameOn(2, 4, 4);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}}));
  EXPECT_EQ(openCopiesOf(during), 0);
  EXPECT_FALSE(inspect().pending_frame.has_value());
  EXPECT_EQ(fake().count("eglCreateImageKHR"), 0u);
}

// The opaque route: each frame's semaphore is imported and waited on with the GL layout of the Vulkan
// layout the player left the image in; semaphores go once the GPU is past them.
TEST_F(FrameRender, OpaqueFramesWaitOnTheirSemaphoreInTheLayoutTheyCameIn) {
  fake().glExtensions = {"GL_EXT_memory_object_fd", "GL_EXT_semaphore_fd"};
  noPattern();
  running();
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"chosen","route":"opaque","version":1})");
  bufferOn(1, TAVRIN_PLAYER_ROUTE_OPAQUE, 4, 4);
  frameOn(1, 4, 4, 1);  // the pool's probe frame: no pattern, so the route is trusted
  renderAgain();

  struct Case {
    uint32_t vulkan;
    uint32_t gl;
  } layouts[] = {{0, 0},       {1, 0x958D}, {2, 0x958E}, {3, 0},      {4, 0},
                 {5, 0x9591}, {6, 0x9592}, {7, 0x9593}, {8, 0}, {1000001, 0}};
  fake().semaphoreWaits.clear();
  for (const auto& c : layouts) {
    const FileId fence = frameOn(1, 4, 4, 0, c.vulkan);
    renderAgain();
    ASSERT_FALSE(fake().semaphoreWaits.empty());
    EXPECT_EQ(fake().semaphoreWaits.back().second, c.gl) << "Vulkan layout " << c.vulkan;
    EXPECT_EQ(openCopiesOf(fence), 0) << "Vulkan layout " << c.vulkan;
  }
  EXPECT_EQ(fake().semaphoreWaits.size(), std::size(layouts));
  EXPECT_EQ(compositor::route_state().route, "opaque");

  // Fenced at their render, deleted once that fence has signalled.
  const auto semaphores = fake().count("glGenSemaphoresEXT");
  EXPECT_LT(fake().count("glDeleteSemaphoresEXT"), semaphores);
  fake().everySyncSignalled = true;
  renderAgain();
  EXPECT_EQ(fake().count("glDeleteSemaphoresEXT"), semaphores);

  // A semaphore GL refuses gives the route up; the frame's descriptor is closed all the same.
  fake().refuseSemaphoreImport = true;
  const FileId refused = frameOn(1, 4, 4, 0, 5);
  renderAgain();
  runUntil([&] { return !eventsWith("gave up").empty(); });
  EXPECT_NE(eventsWith("gave up")[0].find("the preview gave up its opaque frame route (import)"), std::string::npos);
  EXPECT_EQ(openCopiesOf(refused), 0);
}

// The dmabuf route hands a frame back with a native fence of the GPU's reads, for the player to wait on,
// as soon as it is no longer shown; without one it goes back once the shell's own fence has signalled.
TEST_F(FrameRender, DmabufFramesGoBackWithANativeFenceOnceNoLongerShown) {
  fake().glExtensions = {"GL_OES_EGL_image"};
  fake().eglExtensions =
      "EGL_KHR_image_base EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_fence_sync "
      "EGL_KHR_wait_sync EGL_ANDROID_native_fence_sync";
  fake().formats = {0x34324241};
  fake().modifiers = {0};
  fake().nativeFences = true;
  compositor::use_gl_loader([](bool) { return fakeLoad(true); });
  noPattern();
  running();
  for (uint32_t id = 1; id <= 3; ++id) bufferOn(id, TAVRIN_PLAYER_ROUTE_DMABUF, 4, 4);
  frameOn(1, 4, 4, 1);  // the probe frame, never shown
  renderAgain();
  frameOn(2, 4, 4);
  renderAgain();
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, true}}));
  frameOn(3, 4, 4);  // 2 stops being shown
  renderAgain();
  renderAgain();
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, true}}));
  EXPECT_EQ(fake().count("eglWaitSyncKHR"), 3u);  // each frame's own fence waited on by the GPU

  // Without native fences the shell polls its own, and lets go only once it has signalled.
  fake().nativeFences = false;
  frameOn(2, 4, 4);  // 3 stops being shown
  renderAgain();
  renderAgain();
  EXPECT_EQ(releases().size(), 2u);
  fake().everySyncSignalled = true;
  renderAgain();
  EXPECT_EQ(releases().back(), (std::pair<uint32_t, bool>{3, false}));
}

}  // namespace
}  // namespace tavrin::compositor_test
