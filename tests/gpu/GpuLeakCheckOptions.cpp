// The player's GPU suite keeps LeakSanitizer on (the other GPU suites leave it off, see GpuSanitizerOptions.cpp):
// what a runtime's GPU use takes must come back. One leak is dawn.node's own and is let pass: the promise
// behind a device's `lost` is never freed when the device was not lost before its Node environment went.
#include <dlfcn.h>

extern "C" const char* __lsan_default_suppressions() { return "leak:wgpu::binding::GPUAdapter::requestDevice\n"; }

namespace {

// Mesa's software Vulkan driver, which Dawn tries before GL, keeps a block of its own until the Vulkan loader
// unloads it as the process ends; the leak check then finds that block unreachable from a library that is gone.
// Held loaded, the block stays reachable from the driver's data, as it is while the driver is in use.
const bool kSoftwareVulkanHeld = [] {
  dlopen("libvulkan_lvp.so", RTLD_LAZY | RTLD_NODELETE);
  return true;
}();

}  // namespace
