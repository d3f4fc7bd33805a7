/*
 * Counts Yoga nodes and configs made and freed, and child reads, by the linker's wrap convention:
 * calls to a wrapped function arrive at its `__wrap_` name, and `__real_` reaches Yoga itself.
 * Each wrapper updates the one process-wide `YogaCounts`, so tests compare differences, not
 * totals.
 */
#include "YogaCounts.h"

#include <yoga/Yoga.h>

extern "C" {
YGNodeRef __real_YGNodeNew();
YGNodeRef __real_YGNodeNewWithConfig(YGConfigConstRef config);
void __real_YGNodeFree(YGNodeRef node);
void __real_YGNodeFreeRecursive(YGNodeRef node);
YGConfigRef __real_YGConfigNew();
void __real_YGConfigFree(YGConfigRef config);
YGNodeRef __real_YGNodeGetChild(YGNodeRef node, size_t index);
}

namespace tavrin::player::testing {

YogaCounts& yogaCounts() {
  static YogaCounts counts;
  return counts;
}

namespace {

// What YGNodeFreeRecursive frees: the node and, depth first, every child it owns.
int64_t ownedTreeSize(YGNodeRef node) {
  int64_t size = 1;
  const size_t count = YGNodeGetChildCount(node);
  for (size_t i = 0; i < count; ++i) {
    // This read passes through the wrapper too, so sizing a tree adds to `childReads`.
    YGNodeRef child = YGNodeGetChild(node, i);
    if (YGNodeGetOwner(child) == node) size += ownedTreeSize(child);
  }
  return size;
}

}  // namespace
}  // namespace tavrin::player::testing

using tavrin::player::testing::yogaCounts;

extern "C" {

YGNodeRef __wrap_YGNodeGetChild(YGNodeRef node, size_t index) {
  yogaCounts().childReads++;
  return __real_YGNodeGetChild(node, index);
}

YGNodeRef __wrap_YGNodeNew() {
  yogaCounts().nodesMade++;
  // Nothing here removes a pointer from `made`, so it may name a node already freed.
  return yogaCounts().made.emplace_back(__real_YGNodeNew());
}

YGNodeRef __wrap_YGNodeNewWithConfig(YGConfigConstRef config) {
  yogaCounts().nodesMade++;
  return yogaCounts().made.emplace_back(__real_YGNodeNewWithConfig(config));
}

void __wrap_YGNodeFree(YGNodeRef node) {
  yogaCounts().nodesFreed++;
  __real_YGNodeFree(node);
}

void __wrap_YGNodeFreeRecursive(YGNodeRef node) {
  // Counted before the call, while the tree can still be walked.
  yogaCounts().nodesFreed += tavrin::player::testing::ownedTreeSize(node);
  __real_YGNodeFreeRecursive(node);
}

YGConfigRef __wrap_YGConfigNew() {
  yogaCounts().configsMade++;
  return __real_YGConfigNew();
}

void __wrap_YGConfigFree(YGConfigRef config) {
  yogaCounts().configsFreed++;
  __real_YGConfigFree(config);
}

}
