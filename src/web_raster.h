// How WebKit rasterises the page. Its GPU raster needs a GPU: without one, GL is Mesa's software renderer,
// which compiles every shader on the processor, and Skia's CPU raster draws the same pixels in a fraction of
// the time (on a 2-core machine without a GPU the first paint came 0.5 to 0.9 s sooner).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::shell::web_raster {

inline constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr const char* kSoftwareGlVariable = "LIBGL_ALWAYS_SOFTWARE";
// Overlay scroll indicators fade in and out for a few seconds after every change of the page's size or
// scroll, and WebKit repaints the whole window for each step of the fade: 45 window repaints a second,
// more than a core on a machine without a GPU, after every click. Classic scrollbars stand still.
inline constexpr const char* kOverlayScrollingVariable = "GTK_OVERLAY_SCROLLING";

// Whether the device folder holds a device GL can draw on: a DRM render node or NVIDIA's control device.
bool has_gpu_device(const std::filesystem::path& devices = "/dev");

// The value to give WebKit's CPU-raster variable, or nothing to leave it: a value someone set stays, and
// the CPU raster is asked for when there is no GPU or software GL is asked for.
std::optional<std::string> cpu_rendering(const char* current, const char* software_gl, bool gpu_device);

// Sets the variables for this process and its web processes (a value someone set stays); before any thread
// starts.
void choose();

}  // namespace tavrin::shell::web_raster
