// Helpers of the paragraph suites: font files, a canvas to probe, commands to run.
#pragma once

#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::player::display::testing {

inline std::vector<char> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int code = pclose(pipe);
    if (status) *status = code;
  } else if (status) {
    *status = -1;
  }
  return output;
}

inline std::string temporaryPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tavrin-" + std::to_string(getpid()) + "-" + name)).string();
}

// A white ARGB canvas whose pixels can be read back.
class Canvas {
 public:
  Canvas(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr_(cairo_create(surface_)) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
  }
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  cairo_t* context() { return cr_; }
  // 0xAARRGGBB
  std::uint32_t pixel(int x, int y) {
    cairo_surface_flush(surface_);
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  bool isWhite(int x, int y) { return pixel(x, y) == 0xFFFFFFFF; }
  // Columns in [x0, x1) with any pixel of row y that is not white.
  int inkedColumns(int x0, int x1, int y) {
    int count = 0;
    for (int x = x0; x < x1; ++x) count += isWhite(x, y) ? 0 : 1;
    return count;
  }
  void save(const std::string& path) { cairo_surface_write_to_png(surface_, path.c_str()); }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

}  // namespace tavrin::player::display::testing
