// The window-state file as anything may have left it: what is read is within X11's coordinates, and a
// kept size fitted to a screen is one GTK can make, however the numbers were written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input_limits.h"
#include "webview/WindowState.h"

namespace webview = tavrin::webview;
namespace limits = tavrin::limits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto windows = webview::readKeptWindows(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!windows) return 0;
  // The screens: the input's first bytes pick a largest one, from none at all to past X11's limit.
  const int widest = size > 0 ? static_cast<int>(data[0]) * 257 - 1000 : 1920;
  const int tallest = size > 1 ? static_cast<int>(data[1]) * 257 - 1000 : 1080;
  for (auto& [label, kept] : *windows) {
    for (int coordinate : {kept.x, kept.y, kept.width, kept.height}) {
      if (coordinate < -limits::kMaxWindowCoordinate - 1 || coordinate > limits::kMaxWindowCoordinate) __builtin_trap();
    }
    if (kept.hasSize && (kept.width <= 0 || kept.height <= 0)) __builtin_trap();
    webview::fitKeptWindow(kept, widest, tallest);
    if (!kept.hasSize) continue;
    if (kept.width < 1 || kept.height < 1 || kept.width > limits::kMaxWindowSide || kept.height > limits::kMaxWindowSide)
      __builtin_trap();
    if (widest >= 1 && kept.width > widest) __builtin_trap();
    if (tallest >= 1 && kept.height > tallest) __builtin_trap();
    // Fitting twice changes nothing more.
    if (webview::fitKeptWindow(kept, widest, tallest)) __builtin_trap();
  }
  return 0;
}
