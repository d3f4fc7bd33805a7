// The player's GPU suite keeps LeakSanitizer on (the other GPU suites leave it off, see GpuSanitizerOptions.cpp):
// what a runtime's GPU use takes must come back. One leak is dawn.node's own and is let pass: the promise
// behind a device's `lost` is never freed when the device was not lost before its Node environment went.
extern "C" const char* __lsan_default_suppressions() { return "leak:wgpu::binding::GPUAdapter::requestDevice\n"; }
