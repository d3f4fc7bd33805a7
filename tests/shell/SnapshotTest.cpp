#include <cairo.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>

#include "WebviewFixture.h"

namespace tavrin::shell_test {
namespace {

class Snapshot : public WebviewFixture {};

TEST_F(Snapshot, StandInPageRendersAtTheWindowSize) {
  buildProductApp();
  auto& main = open("main", "index.html", 640, 400);
  // The page is ready once its module ran and logged its first line.
  auto ready = page(main, R"(
    for (let i = 0; i < 200 && !document.getElementById('events').textContent.includes('ready'); i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return { title: document.title, log: document.getElementById('events').textContent };
  )");
  EXPECT_EQ(ready["title"], "Tavrin");
  EXPECT_NE(ready["log"].get<std::string>().find("ready"), std::string::npos);

  cairo_surface_t* surface = nullptr;
  bool done = false;
  struct Shot {
    cairo_surface_t** surface;
    bool* done;
  } shot{&surface, &done};
  webkit_web_view_get_snapshot(
      main.webview->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        GError* error = nullptr;
        *shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (error) ADD_FAILURE() << error->message;
        g_clear_error(&error);
        *shot->done = true;
      },
      &shot);
  runUntil([&] { return done; });
  ASSERT_NE(surface, nullptr);
  // Kept beside the test binary for a look at what the page showed.
  std::string png = (std::filesystem::current_path() / "stand-in.png").string();
  EXPECT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);

  cairo_surface_flush(surface);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 400);
  // Header, panels, buttons and text: a rendered page has many colours, a blank one a single colour.
  std::set<uint32_t> colours;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
  }
  EXPECT_GT(colours.size(), 8u);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace tavrin::shell_test
