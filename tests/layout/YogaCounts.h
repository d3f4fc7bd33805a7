#pragma once
// YGNodes and YGConfigs made and freed in this test binary, counted by wrapping Yoga's create and free calls
// at link time (-Wl,--wrap): every call from the binding and from the tests passes through the counters.

#include <atomic>
#include <cstdint>
#include <vector>

#include <yoga/Yoga.h>

namespace tavrin::player::testing {

struct YogaCounts {
  std::atomic<int64_t> nodesMade{0};
  std::atomic<int64_t> nodesFreed{0};
  std::atomic<int64_t> configsMade{0};
  std::atomic<int64_t> configsFreed{0};
  std::atomic<int64_t> childReads{0};
  // Every node made, in order (tests run on one thread).
  std::vector<YGNodeRef> made;
  int64_t liveNodes() const { return nodesMade - nodesFreed; }
  int64_t liveConfigs() const { return configsMade - configsFreed; }
};

YogaCounts& yogaCounts();

}  // namespace tavrin::player::testing
