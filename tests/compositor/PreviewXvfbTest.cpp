// Drawing the player's frames: the copy route for real on the machine's GLX, and on the fake table the
// player's route events, the fall-back from a failing route and the probe check of a GPU pool.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>

#include "CompositorFixture.h"

namespace tavrin::compositor_test {
namespace {

using compositor::RouteReport;
using shell::player::view::RouteState;

class Preview : public CompositorFixture {
 protected:
  // Runs the loop until the GL area has rendered once more.
  void renderOnce() {
    const auto before = inspect().renders;
    gtk_gl_area_queue_render(GTK_GL_AREA(inspect().area));
    runUntil([&] { return inspect().renders > before; });
  }

  // The player's side: a buffer announced from a player thread, as the player's JS thread does.
  void announceOn(uint32_t id, TavrinPlayerFrameRoute route, uint32_t width, uint32_t height, int fd, uint32_t stride) {
    TavrinPlayerFrameBuffer buffer{};
    buffer.size = 104;
    buffer.id = id;
    buffer.width = width;
    buffer.height = height;
    buffer.route = route;
    buffer.fourcc = 0x34324241;
    buffer.modifier = 0;
    buffer.planeCount = 1;
    buffer.planes[0] = {fd, 0, stride};
    const auto generation = sink::generation();
    std::thread([&] { sink::buffer_added(generationData(generation), &buffer); }).join();
  }

  void readyOn(uint32_t id, int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t probe = 0) {
    TavrinPlayerFrameReady frame{36, id, -1, 0, probe, static_cast<uint32_t>(x), static_cast<uint32_t>(y), width,
                                 height};
    const auto generation = sink::generation();
    std::thread([&] { sink::frame_ready(generationData(generation), &frame); }).join();
  }
};

const shell::player::view::Frame kPlaced{0, 0, 320, 180, 1};

// A frame of four colours: red, green across the top; blue, white below.
constexpr std::array<std::array<uint8_t, 3>, 4> kQuadrants = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

int quadrantFrame(uint32_t width, uint32_t height) {
  const int fd = memfd_create("tavrin-preview-frame", MFD_CLOEXEC);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto& colour = kQuadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
      p[3] = 255;
    }
  }
  EXPECT_EQ(write(fd, pixels.data(), pixels.size()), static_cast<ssize_t>(pixels.size()));
  return fd;
}

TEST_F(Preview, CopyFramesShowRightWayUpWhereTheyArePlaced) {
  compositor::use_gl_loader(nullptr);
  auto& window = openWindow();
  install(window);
  startPlayer();
  // The page would be transparent over the preview; here the web view steps aside.
  gtk_widget_hide(GTK_WIDGET(window.webview->view));
  GtkWidget* area = inspect().area;
  runUntil([&] { return gtk_widget_get_allocated_width(area) > 200; });
  compositor::attached(kPlaced);

  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 48;
  const int frame = quadrantFrame(kWidth, kHeight);
  owned_.push_back(frame);
  announceOn(1, TAVRIN_PLAYER_ROUTE_COPY, kWidth, kHeight, frame, kWidth * 4);
  const uint64_t drawnBefore = compositor::drawn();
  readyOn(1, 30, 20, kWidth, kHeight);
  runUntil([&] { return compositor::drawn() == drawnBefore + 1; });

  struct Point {
    int x, y;
    std::array<int, 3> colour;
  } points[] = {
      {30 + 16, 20 + 12, {255, 0, 0}},
      {30 + 48, 20 + 12, {0, 255, 0}},
      {30 + 16, 20 + 36, {0, 0, 255}},
      {30 + 48, 20 + 36, {255, 255, 255}},
      {30 + 100, 20 + 12, {0, 0, 0}},  // beside the frame: opaque black
  };
  // Read through the view probe, at points of the web view, which lies over the area at the same place.
  auto probeColours = [&] {
    std::vector<shell::player::view::ProbePoint> at;
    for (const auto& p : points) at.push_back({double(p.x), double(p.y)});
    auto answer = probeView(at);
    EXPECT_TRUE(answer.ok()) << answer.error();
    std::vector<std::array<int, 3>> out;
    if (answer.ok()) {
      for (const auto& rgb : (*answer)["pixels"]) out.push_back({rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()});
    }
    return out;
  };
  std::vector<std::array<int, 3>> expected;
  for (const auto& p : points) expected.push_back(p.colour);
  // The last read is the one reported: a second read could meet a later repaint rather than this frame.
  std::vector<std::array<int, 3>> seen;
  runUntil([&] { return (seen = probeColours()) == expected; });
  EXPECT_EQ(seen, expected);

  // The slot went back at once; one "previewRoute" for the route; every new frame counts.
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}}));
  readyOn(1, 30, 20, kWidth, kHeight);
  runUntil([&] { return compositor::drawn() == drawnBefore + 2; });
  runUntil([&] { return !eventsWith("previewRoute").empty(); });
  EXPECT_EQ(eventsWith("previewRoute"),
            std::vector<std::string>{
                R"({"fallbackFrom":null,"fallbackReason":null,"kind":"previewRoute","route":"copy","version":1})"});
  EXPECT_EQ(compositor::route_state(), (RouteState{"copy", std::nullopt, std::nullopt}));

  // Hidden, the area is black wherever the frame was.
  compositor::set_visible(false);
  const std::vector<std::array<int, 3>> black(5, {0, 0, 0});
  runUntil([&] { return probeColours() == black; });
  EXPECT_EQ(compositor::drawn(), drawnBefore + 2);
  auto hidden = probeView({});
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_EQ((*hidden)["drawn"], drawnBefore + 2);
  EXPECT_EQ((*hidden)["route"], "copy");

  // Shown again with the next frame; detached, black again; and with every frame back, the tick stops.
  compositor::set_visible(true);
  readyOn(1, 30, 20, kWidth, kHeight);
  runUntil([&] { return compositor::drawn() == drawnBefore + 3; });
  runUntil([&] { return probeColours() == expected; });
  compositor::detached();
  runUntil([&] { return probeColours() == black; });
  runUntil([&] { return !inspect().tick.has_value(); });
}

TEST_F(Preview, ACopyBufferWhoseRowsReachPastItsFileIsRefused) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  compositor::attached(kPlaced);
  struct Case {
    const char* name;
    uint32_t width, height, stride;
    size_t fileSize;
  } cases[] = {
      {"stride below four bytes a pixel", 16, 4, 60, 16 * 4 * 4},
      {"stride not a multiple of four", 16, 4, 66, 66 * 4},
      {"the last row past the end", 16, 4, 64, 64 * 3 + 63},
  };
  uint32_t id = 10;
  for (const auto& c : cases) {
    const int fd = memfd_create("tavrin-short-frame", MFD_CLOEXEC);
    owned_.push_back(fd);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.fileSize)), 0);
    announceOn(id, TAVRIN_PLAYER_ROUTE_COPY, c.width, c.height, fd, c.stride);
    readyOn(id, 0, 0, c.width, c.height);
    renderOnce();
    ++id;
  }
  // The diagnostics reach the page through the player's event queue, after the render that found them.
  runUntil([&] { return eventsWith("the preview could not map a frame: ").size() >= 3; });
  const auto errors = eventsWith("the preview could not map a frame: ");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& text : errors) EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
  EXPECT_EQ(releases().size(), 3u);
  EXPECT_EQ(compositor::inspect()->failed_routes, std::vector<Route>{});

  // Exactly large enough is drawn.
  const int fd = memfd_create("tavrin-exact-frame", MFD_CLOEXEC);
  owned_.push_back(fd);
  ASSERT_EQ(ftruncate(fd, 64 * 3 + 64), 0);
  const uint64_t before = compositor::drawn();
  announceOn(20, TAVRIN_PLAYER_ROUTE_COPY, 16, 4, fd, 64);
  readyOn(20, 0, 0, 16, 4);
  renderOnce();
  EXPECT_EQ(compositor::drawn(), before + 1);
}

// The player's route events, read in queue order, and the fall-back they can start.
TEST_F(Preview, RouteEventsSetTheReportAndAccessGivesTheRouteUp) {
  fake().glExtensions = {"GL_OES_EGL_image", "GL_EXT_memory_object_fd"};
  fake().eglExtensions =
      "EGL_KHR_image_base EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_fence_sync "
      "EGL_KHR_wait_sync EGL_ANDROID_native_fence_sync";
  fake().formats = {0x34324241};
  fake().modifiers = {0};
  compositor::use_gl_loader([](bool) { return fakeLoad(true); });
  auto& window = openWindow();
  install(window);
  startPlayer();
  compositor::attached(kPlaced);

  struct Case {
    const char* name;
    const char* text;
    RouteReport report;
  };
  const RouteReport opaqueFromDmabuf{Route::Opaque, Route::Dmabuf, compositor::Reason::Unsupported};
  Case cases[] = {
      {"no skips", R"({"kind":"frameRoute","reason":"chosen","route":"copy","version":1})", {Route::Copy, {}, {}}},
      {"not JSON", R"({"kind":"frameRoute",)", {Route::Copy, {}, {}}},
      {"another kind", R"({"kind":"frameTime","route":"opaque"})", {Route::Copy, {}, {}}},
      {"upper case", R"({"kind":"frameRoute","route":"DMABUF"})", {std::nullopt, {}, {}}},
      {"first matching skip",
       R"({"kind":"frameRoute","reason":"chosen","route":"opaque","skipped":[{"reason":"forced","route":"copy"},)"
       R"({"reason":"tired","route":"dmabuf"},["dmabuf","unsupported"],{"reason":"import","route":"opaque"}],"version":1})",
       opaqueFromDmabuf},
      {"a second skip is not read",
       R"({"kind":"frameRoute","route":"opaque","skipped":[{"reason":"import","route":"opaque"}]})", opaqueFromDmabuf},
      {"a skip without its reason", R"({"kind":"frameRoute","route":"copy","skipped":[{"route":"dmabuf"}]})",
       opaqueFromDmabuf},
      {"a repeated key", R"({"kind":"frameRoute","route":"copy","route":"copy"})", opaqueFromDmabuf},
      {"a repeated key of a skip",
       R"({"kind":"frameRoute","route":"copy","skipped":[{"route":"dmabuf","reason":"x","reason":"probe"}]})",
       opaqueFromDmabuf},
  };
  for (const auto& c : cases) {
    compositor::on_frame_route(c.text);
    EXPECT_EQ(inspect().report, c.report) << c.name;
  }
  EXPECT_EQ(compositor::route_state(), (RouteState{"opaque", "dmabuf", "unsupported"}));

  // "access" on dmabuf: the route is given up once, the player told and attached again without it.
  script().takeCalls();
  const size_t attachesBefore = script().attaches.size();
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"access","route":"dmabuf"})");
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"access","route":"dmabuf"})");
  runUntil([&] { return !eventsWith("gave up").empty(); });
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(eventsWith("gave up").size(), 1u);
  EXPECT_NE(eventsWith("gave up")[0].find(
                "the preview gave up its dmabuf frame route (access) and draws through the copy route"),
            std::string::npos);
  const auto calls = script().takeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "view_detach"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "view_attach"), 1);
  ASSERT_EQ(script().attaches.size(), attachesBefore + 1);
  const auto* offered = reinterpret_cast<const TavrinPlayerFrameSink*>(script().attaches.back().handle);
  EXPECT_EQ(offered->routeCount, 2u);
  EXPECT_EQ(offered->routes[0], TAVRIN_PLAYER_ROUTE_OPAQUE);
  EXPECT_EQ(offered->routes[1], TAVRIN_PLAYER_ROUTE_COPY);
  EXPECT_EQ(inspect().failed_routes, std::vector<Route>{Route::Dmabuf});
  EXPECT_EQ(compositor::route_state(), (RouteState{std::nullopt, "dmabuf", "access"}));

  // "access" on copy gives nothing up.
  compositor::on_frame_route(R"({"kind":"frameRoute","reason":"access","route":"copy"})");
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(eventsWith("gave up").size(), 1u);
  EXPECT_EQ(inspect().failed_routes, std::vector<Route>{Route::Dmabuf});
  EXPECT_EQ(std::count(script().calls.begin(), script().calls.end(), "view_attach"), 0);
}

// A dmabuf pool on the fake table: its probe frame, checked at a later render, decides whether its frames
// are shown or the route is given up.
class ProbeCheck : public Preview {
 protected:
  void SetUp() override {
    Preview::SetUp();
    fake().glExtensions = {"GL_OES_EGL_image"};
    fake().eglExtensions =
        "EGL_KHR_image_base EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_fence_sync "
        "EGL_KHR_wait_sync EGL_ANDROID_native_fence_sync";
    fake().formats = {0x34324241};
    fake().modifiers = {0};
    compositor::use_gl_loader([](bool) { return fakeLoad(true); });
    compositor::use_clock([this] { return now_; });
    for (uint8_t i = 0; i < 64; ++i) pattern_[i] = static_cast<uint8_t>(i * 3 + 10);
    {
      std::lock_guard lock(script().mutex);
      script().probePattern = pattern_;
    }
  }
  void TearDown() override {
    compositor::use_clock(nullptr);
    Preview::TearDown();
  }

  // Installs, attaches and sends the pool's probe frame at 1000 × 600.
  void probeFrameSent() {
    auto& window = openWindow();
    install(window);
    startPlayer();
    compositor::attached(kPlaced);
    compositor::on_frame_route(R"({"kind":"frameRoute","reason":"chosen","route":"dmabuf","version":1})");
    for (uint32_t id = 1; id <= 2; ++id) {
      const int fd = memfd_create("tavrin-dmabuf-stand-in", MFD_CLOEXEC);
      owned_.push_back(fd);
      announceOn(id, TAVRIN_PLAYER_ROUTE_DMABUF, 1000, 600, fd, 4000);
    }
    readyOn(1, 0, 0, 1000, 600, 1);
    renderOnce();
  }

  // Starts at the real clock: shown frames keep the earlier of their receive time and the render's time.
  compositor::Clock::time_point now_ = compositor::Clock::now();
  std::array<uint8_t, 64> pattern_{};
};

TEST_F(ProbeCheck, ReadsSixteenPointsAndShowsThePoolOnceEveryByteIsWithinTwo) {
  probeFrameSent();
  std::vector<std::array<int32_t, 4>> expected;
  for (int y : {75, 225, 375, 525}) {
    for (int x : {125, 375, 625, 875}) expected.push_back({x, y, 1, 1});
  }
  EXPECT_EQ(fake().readPixels, expected);
  EXPECT_EQ(fake().blits.size(), 1u);  // the probe copy; nothing drawn yet

  for (size_t i = 0; i < 64; ++i) fake().mapped[i] = static_cast<uint8_t>(pattern_[i] + (i % 2 ? 2 : -2));
  fake().everySyncSignalled = true;
  readyOn(2, 5, 7, 1000, 600);
  renderOnce();
  EXPECT_TRUE(eventsWith("gave up").empty());
  runUntil([&] { return !eventsWith("previewRoute").empty(); });
  ASSERT_FALSE(eventsWith("previewRoute").empty());
  EXPECT_EQ(eventsWith("previewRoute")[0],
            R"({"fallbackFrom":null,"fallbackReason":null,"kind":"previewRoute","route":"dmabuf","version":1})");
  // The shown frame is read back whole, once: repaints while it stays shown read nothing more.
  ASSERT_EQ(fake().readPixels.size(), expected.size() + 1);
  EXPECT_EQ(fake().readPixels.back(), (std::array<int32_t, 4>{0, 0, 1000, 600}));
  for (int i = 0; i < 3; ++i) renderOnce();
  EXPECT_EQ(fake().readPixels.size(), expected.size() + 1);
  EXPECT_EQ(fake().blits.size(), 1u);
  for (auto timeout : fake().waitTimeouts) EXPECT_EQ(timeout, 0u);
}

TEST_F(ProbeCheck, OneByteThreeOffGivesTheRouteUp) {
  probeFrameSent();
  for (size_t i = 0; i < 64; ++i) fake().mapped[i] = pattern_[i];
  fake().mapped[37] = static_cast<uint8_t>(pattern_[37] + 3);
  fake().everySyncSignalled = true;
  renderOnce();
  runUntil([&] { return !eventsWith("gave up").empty(); });
  ASSERT_FALSE(eventsWith("gave up").empty());
  EXPECT_NE(eventsWith("gave up")[0].find("the preview gave up its dmabuf frame route (probe)"), std::string::npos);
  EXPECT_EQ(compositor::route_state(), (RouteState{std::nullopt, "dmabuf", "probe"}));
}

TEST_F(ProbeCheck, AnAnswerAt249MillisecondsIsReadAndNoneAt250Fails) {
  probeFrameSent();
  for (size_t i = 0; i < 64; ++i) fake().mapped[i] = pattern_[i];
  now_ += std::chrono::milliseconds(249);
  renderOnce();
  EXPECT_EQ(fake().count("glMapBufferRange"), 0u);
  fake().everySyncSignalled = true;
  renderOnce();
  EXPECT_EQ(fake().count("glMapBufferRange"), 1u);
  EXPECT_TRUE(eventsWith("gave up").empty());
  EXPECT_TRUE(compositor::inspect()->failed_routes.empty());
}

TEST_F(ProbeCheck, NoAnswerIn250MillisecondsFails) {
  probeFrameSent();
  now_ += std::chrono::milliseconds(250);
  renderOnce();
  EXPECT_EQ(inspect().pending_fallback, compositor::Reason::Probe);
  runUntil([&] { return !eventsWith("gave up").empty(); });
  EXPECT_EQ(compositor::route_state(), (RouteState{std::nullopt, "dmabuf", "probe"}));
}

TEST_F(ProbeCheck, AShownFramesFenceUnsignalledFor250MillisecondsGivesTheRouteUp) {
  probeFrameSent();
  for (size_t i = 0; i < 64; ++i) fake().mapped[i] = pattern_[i];
  fake().everySyncSignalled = true;
  readyOn(2, 0, 0, 1000, 600);
  renderOnce();
  runUntil([&] { return !eventsWith("previewRoute").empty(); });
  // From here no fence signals. Each render fences the drawn frame anew, so the age counts from the last
  // render: 249 ms after it nothing is wrong yet, 250 ms after it the route goes.
  fake().everySyncSignalled = false;
  renderOnce();
  now_ += std::chrono::milliseconds(249);
  renderOnce();
  EXPECT_FALSE(inspect().pending_fallback.has_value());
  now_ += std::chrono::milliseconds(250);
  renderOnce();
  runUntil([&] { return !eventsWith("gave up").empty(); });
  ASSERT_FALSE(eventsWith("gave up").empty());
  EXPECT_NE(eventsWith("gave up")[0].find("the preview gave up its dmabuf frame route (fence)"), std::string::npos);
  EXPECT_EQ(compositor::route_state(), (RouteState{std::nullopt, "dmabuf", "fence"}));
}

TEST_F(ProbeCheck, WithoutAPatternTheNextFrameIsShown) {
  {
    std::lock_guard lock(script().mutex);
    script().probePattern.reset();
  }
  probeFrameSent();
  EXPECT_TRUE(fake().readPixels.empty());
  readyOn(2, 0, 0, 1000, 600);
  renderOnce();
  runUntil([&] { return !eventsWith("previewRoute").empty(); });
  EXPECT_EQ(compositor::route_state().route, "dmabuf");
}

}  // namespace
}  // namespace tavrin::compositor_test
