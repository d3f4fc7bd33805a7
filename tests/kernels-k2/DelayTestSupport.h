// Runs the variable delay the way its node does: props prepared with the block size, a snapshot of
// the props per block, "size" through the kernel property handler.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../kernels/KernelHarness.h"
#include "kernels/Delays.h"

namespace tavrin::kernels::testing {

struct DelayRun {
  VariableDelay::Props props;
  Harness<VariableDelay> h;

  explicit DelayRun(int blockSize = 128) { prepareProps<VariableDelay>(props, 48000.0, blockSize); }

  std::optional<std::string> size(const elem::js::Value& value) {
    return setKernelProperty<VariableDelay>(props, "size", value, 48000.0);
  }

  std::vector<double> run(std::size_t n) {
    h.mode = props.snapshot();
    return h.block(n);
  }
};

}  // namespace tavrin::kernels::testing
