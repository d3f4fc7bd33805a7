// The renderer's commands: a case rendered block by block, a chain of stages timed, the library's kinds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <elem/Value.h>

namespace tavrin::render {

inline constexpr double kSampleRate = 48000.0;

// Renders CASE (one batch, or {"batch", "resources", "later"}) for `blocks` blocks into `outputs` channels
// and prints frames and events to `out`. Returns the exit status: 1 when the first batch is refused. With
// `reportNonFinite`, a line on standard error names the first block in which a node's state ran NaN or
// infinite (and was flushed), where the library's state stays so.
int renderCase(const std::string& path, std::uint64_t blocks, std::uint64_t outputs, std::FILE* out,
               bool reportNonFinite = false);

// Times a chain of `stages` "mul" or "svf" stages over `blocks` blocks and prints µs per block.
int benchChain(const std::string& kind, std::uint64_t stages, std::uint64_t blocks, std::FILE* out);

// Prints the audio runtime library's kinds the engine registers, one a line, in registration order.
int listKinds(std::FILE* out);

// An event payload as one line of JSON: keys in byte order, numbers as %.9g, undefined as `undefined`.
std::string formatPayload(const elem::js::Value& value);

}  // namespace tavrin::render
