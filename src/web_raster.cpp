/*
 * Picks the rendering variables from the environment and the device folder; the decision itself is
 * a function of its arguments, and choose() applies it.
 */
#include "web_raster.h"

#include <strings.h>

#include <cstdlib>
#include <system_error>

namespace tavrin::shell::web_raster {

bool has_gpu_device(const std::filesystem::path& devices) {
  std::error_code error;
  if (std::filesystem::exists(devices / "nvidiactl", error)) return true;
  // The error code keeps a missing or unreadable folder from throwing: the loop ends and the
  // answer is false.
  for (std::filesystem::directory_iterator entry(devices / "dri", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::optional<std::string> cpu_rendering(const char* current, const char* software_gl, bool gpu_device) {
  // A variable that is set but empty counts as set too.
  if (current != nullptr) return std::nullopt;
  bool softwareAsked = false;
  if (software_gl != nullptr) {
    // The words Mesa reads as yes.
    for (const char* yes : {"1", "y", "yes", "t", "true"}) softwareAsked |= strcasecmp(software_gl, yes) == 0;
  }
  if (gpu_device && !softwareAsked) return std::nullopt;
  return "1";
}

void choose() {
  auto value = cpu_rendering(std::getenv(kCpuRenderingVariable), std::getenv(kSoftwareGlVariable), has_gpu_device());
  // The final 0 tells setenv to keep an existing value.
  if (value) setenv(kCpuRenderingVariable, value->c_str(), 0);
  setenv(kOverlayScrollingVariable, "0", 0);
}

}  // namespace tavrin::shell::web_raster
