// Shared resources and a stand-in for the node's file-property path: the runtime's map, the
// property handler, and the once-per-message report of the file error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "elem/SharedResource.h"
#include "kernels/KernelFiles.h"

namespace tavrin::kernels::testing {

inline std::shared_ptr<elem::SharedResource> resourceOf(std::vector<float> samples) {
  return std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{std::move(samples)});
}

inline std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// The report a node's processEvents makes of its file error: the texts reported, once each.
template <std::size_t Rows>
std::vector<std::string> drainFileErrors(KernelFiles<Rows>& files) {
  std::vector<std::string> reported;
  files.collect();
  const std::string& message = files.error(0);
  std::string& last = files.lastReported(0);
  if (message != last) {
    last = message;
    if (!message.empty()) reported.push_back(message);
  }
  return reported;
}

}  // namespace tavrin::kernels::testing
