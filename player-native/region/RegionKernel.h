// A DSP kernel inside a region program: the adapter interface the decoder configures and the executors
// drive, the record the decoder hands to it, and the factory from a kernel kind number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "elem/SharedResource.h"
#include "state/StateRegistry.h"

namespace tavrin::region {

inline constexpr std::string_view kKernelPropsRefused = "a kernel's props are not ones the kernel takes";
inline constexpr std::string_view kKernelFilesCount = "a kernel must name every file it reads";
inline constexpr std::string_view kKernelFileMustBeKey = "a file of this kernel must be a key";
inline constexpr std::string_view kKernelIdentitiesCount = "a kernel must name every state component or none";

// One file of a program, as its kernels name it.
struct ProgramFile {
  std::string key;
  std::shared_ptr<elem::SharedResource> resource;  // none when no resource is held at the key
  double start = 0.0;                              // the frame the file starts at; 0 for a key alone
};

// A kernel entry of a program; every pointer is borrowed for the duration of configure.
struct KernelConfig {
  const double* props = nullptr;
  std::size_t propCount = 0;
  const ProgramFile* const* files = nullptr;
  std::size_t fileCount = 0;
  const double* identities = nullptr;
  std::size_t identityCount = 0;
};

// What a file kernel has to report: its holder's message and the message last reported, for reportOnce.
struct KernelReport {
  const std::string* message = nullptr;
  std::string* lastReported = nullptr;
};

class RegionKernel {
 public:
  virtual ~RegionKernel() = default;

  // Constants of the kernel: operands, outputs (always 1), files read (0 or 1), and the inputs that must
  // be fed by scalar registers.
  [[nodiscard]] virtual std::size_t inputs() const = 0;
  [[nodiscard]] virtual std::size_t outputs() const = 0;
  [[nodiscard]] virtual std::size_t files() const = 0;
  [[nodiscard]] virtual std::uint32_t requiredSlots() const = 0;

  // Control thread, once, before the program reaches the audio thread. scalarMask: the inputs fed by
  // scalar registers; tile: samples per run (1 in a feedback loop). Empty on success, else the refusal.
  virtual std::string configure(const KernelConfig& config, std::uint32_t scalarMask, std::size_t tile,
                                double sampleRate, StateRegistry& registry) = 0;

  // Audio thread, once per block before the first tile. values: one per input, the scalar register's
  // value where the input is a scalar; constantMask: scalars whose value changes only with the program;
  // tick: the registry's block number.
  virtual void begin(const double* values, std::uint32_t constantMask, std::size_t tick) noexcept = 0;
  // Audio thread, once per tile: one pointer per input (null for a scalar), output 0, count <= tile.
  virtual void run(const double* const* inputs, double* const* outputs, std::size_t count) noexcept = 0;
  // Audio thread, once per block after the last tile.
  virtual void end(std::size_t tick) noexcept = 0;

  // Returns the running state to a new adapter's; slots and props stay. Audio thread.
  virtual void reset() noexcept = 0;
  // Audio thread, at the first block after the node was reset: sounding voices fade out.
  virtual void release() noexcept = 0;
  // Control thread: the file kernels' report record, null for the others.
  virtual const KernelReport* report() = 0;
};

// Kinds 0 to 22; null for every other number. Control thread.
std::unique_ptr<RegionKernel> makeRegionKernel(int kind);

}  // namespace tavrin::region
