// Screens as a source kind of the frames hub: opened through the desktop portal on a set-up thread of their
// own, or in a self-test run straight from a named PipeWire node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/linux_screen/frames.h"
#include "frames/model.h"

namespace tavrin::shell::capture::linux_screen {

inline constexpr const char* kSelfTestNode = "TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE";

// The node the self-test names in `value` (the variable's bytes, or null when unset), or the message.
Result<uint32_t> self_test_node(const char* value);

class ScreenKind final : public frames::SourceKind {
 public:
  // Self-test behaviour follows the process's self-test request.
  ScreenKind();
  ScreenKind(bool self_test, pipewire_dl::Loader& loader) : self_test_(self_test), loader_(&loader) {}

  frames::Availability availability() override;
  std::vector<frames::SourceEntry> sources() override;
  // Blocks until the portal conversation, including the user's choice, is over.
  Result<frames::OwnedSource> open_watched(const std::string& id, uint32_t width, uint32_t height,
                                           uint32_t frames_per_second, frames::FrameCallback frames,
                                           EndCallback ended) override;

 private:
  bool self_test_;
  pipewire_dl::Loader* loader_;
};

}  // namespace tavrin::shell::capture::linux_screen
