#pragma once
// WebGPU's error classes as the program sees them: the globals `GPUError` (with `message`) and its three
// kinds, each constructible with a message; every error the binding hands the program (uncaptured-error
// events, `popErrorScope` results) is an instance of one of them.

#include <jsi/jsi.h>

#include <string_view>

#include "webgpu/WebGpu.h"

namespace rnwgpu {

namespace jsi = facebook::jsi;

// JS thread: this runtime's four classes, each under its name.
jsi::Object gpuErrorClasses(jsi::Runtime& runtime);

// JS thread: a new error of the class for the type (Validation, OutOfMemory, and Internal for any other), with
// the message the program hears for what Dawn reported. Made with this runtime's classes whatever the program
// has since put in the globals' place.
jsi::Value makeGpuError(jsi::Runtime& runtime, wgpu::ErrorType type, std::string_view dawnMessage);

// JS thread: one of dawn.node's error objects as one of ours; anything else (null included) as it is.
jsi::Value toGpuError(jsi::Runtime& runtime, const jsi::Value& dawnError);

}  // namespace rnwgpu
