// Suites on the software GPU: LeakSanitizer's exit-time tracer crashes now and then among Mesa's and Dawn's
// threads ("Tracer caught signal 11"), so leaks are checked in the GPU-free suites instead. When it does run,
// dawn.node's own leak is known: the promise behind a device's `lost` is never freed if the device was not
// lost when its Node environment went.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:wgpu::binding::GPUAdapter::requestDevice\n"; }
