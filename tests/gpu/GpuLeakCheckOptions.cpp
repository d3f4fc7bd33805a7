// The player's GPU suite keeps LeakSanitizer on (the other GPU suites leave it off, see GpuSanitizerOptions.cpp):
// what a runtime's GPU use takes must come back. One leak is dawn.node's own and is let pass: the promise
// behind a device's `lost` is never freed when the device was not lost before its Node environment went.
#include <dlfcn.h>

extern "C" const char* __lsan_default_suppressions() { return "leak:wgpu::binding::GPUAdapter::requestDevice\n"; }

namespace {

// Mesa's software Vulkan driver (lavapipe) holds a 128-byte block only from its own statics, and Dawn unloads
// the driver with its last instance: LeakSanitizer then finds the block unreferenced, from a module that is
// gone, so no suppression can name it. Kept loaded for the process, the driver's statics still point at the
// block and every other leak is reported.
[[maybe_unused]] void* const kLavapipe = dlopen("libvulkan_lvp.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

// EGL, loaded and unloaded again with the GPU, leaves the threads that used it a record of thread-local
// storage that is gone: LeakSanitizer's scan of it at exit then crashes its tracer.
// Kept loaded, the storage stays where the record says.
[[maybe_unused]] void* const kEgl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

}  // namespace
