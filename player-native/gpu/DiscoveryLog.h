// Dawn writes what it meets while it looks for adapters straight to standard error: adapters it passes over
// ("Vulkan shaderUniform*ArrayDynamicIndexing required") and limits it lowers ("artificially reduced"). None
// of it is something a person can act on, and an adapter that cannot be had reaches the page as a warning of
// the player's own.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::gpu {

// While one stands, standard error goes to a file of its own; when the last one on the thread ends, what was
// written there goes on to standard error with Dawn's warnings left out. Lines other threads wrote meanwhile
// come late but whole. One thread at a time holds it; nested on one thread, the outermost counts.
class QuietDiscovery {
 public:
  QuietDiscovery();
  ~QuietDiscovery();
  QuietDiscovery(const QuietDiscovery&) = delete;
  QuietDiscovery& operator=(const QuietDiscovery&) = delete;

 private:
  bool outermost_ = false;
  int file_ = -1;   // where standard error goes meanwhile
  int saved_ = -1;  // standard error itself
};

// `text` without Dawn's warnings: each "Warning: " line, the indented lines that go on with it (" - While …",
// "    at …") and the blank line that ends it.
std::string withoutDawnWarnings(std::string_view text);

}  // namespace tavrin::gpu
