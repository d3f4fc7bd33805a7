// The flex layout binding `__tavrinYoga`: configs and nodes as JS objects over Yoga's C interface, their
// setters, the layout pass with JS measure functions, and who frees each YGNode and YGConfig when.
#include <yoga/Yoga.h>
#include <yoga/event/event.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/BindingGlobal.h"
#include "host/PlayerInstallers.h"
#include "host/RuntimeMeter.h"
#include "host/TypedError.h"
#include "runtime/JsCallScheduler.h"

namespace tavrin::player {

namespace {

// ---- messages ----

constexpr const char* kOutlived = "Error: __tavrinYoga outlived its player";
constexpr const char* kExpectedNode = "TypeError: expected a Yoga node";
constexpr const char* kNodeFreed = "Error: this Yoga node was freed";
constexpr const char* kExpectedConfig = "TypeError: expected a Yoga config";
constexpr const char* kConfigFreed = "Error: this Yoga config was freed";
constexpr const char* kExpectedEnum = "TypeError: expected a Yoga enum value";
constexpr const char* kNotMember = "RangeError: not a member of this Yoga enum";
constexpr const char* kLayingOut = "Error: a Yoga tree cannot change while it is laid out";
constexpr std::string_view kYogaFailed = "Error: Yoga: ";
constexpr const char* kIndexOutside = "RangeError: a child's index is outside its parent's children";
constexpr const char* kHasParent = "Error: the child already has a parent; remove it first";
constexpr const char* kOwnAncestor = "Error: a node cannot contain its own ancestor";
constexpr const char* kMeasuredHasNoChildren = "Error: a node with a measure function cannot have children";
constexpr const char* kScaleFactor = "RangeError: a point scale factor is a finite number from 0";
constexpr const char* kChildrenHaveNoMeasure = "Error: a node with children cannot have a measure function";
constexpr const char* kMeasureNotFunction = "TypeError: a measure function must be a function";
// Yoga lays a tree out by recursion on the JS thread's stack; no real layout nests anywhere near this deep.
constexpr size_t kMaxTreeDepth = 1024;
constexpr const char* kTooDeep = "Error: a Yoga tree is deeper than 1024 levels";
constexpr const char* kLayoutStopped = "Error: the layout stopped at the time limit";
constexpr const char* kInsertionStopped = "Error: the insertion stopped at the time limit";

// ---- argument readers ----

const jsi::Value& argument(const jsi::Value* args, size_t count, size_t index) {
  static const jsi::Value kUndefined;
  return index < count ? args[index] : kUndefined;
}

// Beyond the float range a double becomes the infinity of its sign instead of undefined behaviour.
float toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN stays NaN
}

float numberOrNaN(const jsi::Value& value) {
  return value.isNumber() ? toFloat(value.getNumber()) : std::numeric_limits<float>::quiet_NaN();
}

int readEnum(jsi::Runtime& runtime, const jsi::Value& value, int max) {
  if (!value.isNumber()) throw typedError(runtime, kExpectedEnum);
  const double number = value.getNumber();
  if (!std::isfinite(number)) throw typedError(runtime, kExpectedEnum);
  if (std::floor(number) != number || number < 0 || number > max) throw typedError(runtime, kNotMember);
  return static_cast<int>(number);  // -0 reads as 0
}

enum class Unit { Point, Percent, Auto };

struct Length {
  Unit unit;
  float value;
};

Length readLength(jsi::Runtime& runtime, const jsi::Value& value, std::string_view method) {
  if (value.isNumber()) return {Unit::Point, toFloat(value.getNumber())};
  if (!value.isString()) return {Unit::Point, std::numeric_limits<float>::quiet_NaN()};
  const std::string text = value.getString(runtime).utf8(runtime);
  if (text == "auto") return {Unit::Auto, std::numeric_limits<float>::quiet_NaN()};
  const Unit unit = !text.empty() && text.back() == '%' ? Unit::Percent : Unit::Point;
  const jsi::Value parsed = runtime.global().getPropertyAsFunction(runtime, "parseFloat").call(runtime, value);
  const double number = parsed.isNumber() ? parsed.getNumber() : std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(number))
    throw typedError(runtime, "Error: Invalid value " + text + " for " + std::string(method));
  return {unit, toFloat(number)};
}

[[noreturn]] void throwUnsupportedAuto(jsi::Runtime& runtime, std::string_view method) {
  throw typedError(runtime, "Error: Failed to execute \"" + std::string(method) + "\": Unsupported unit 'auto'");
}

// Yoga reports internal failures by throwing; engine failures (a JS error, a time-out, running out of memory)
// keep their own meaning.
template <class F>
void guarded(jsi::Runtime& runtime, F&& call) {
  try {
    call();
  } catch (const jsi::JSIException&) {
    throw;
  } catch (const std::exception& e) {
    throw typedError(runtime, std::string(kYogaFailed) + e.what());
  }
}

// ---- enumerations: one table, the Part's numbers checked against Yoga's ----

struct EnumMember {
  const char* name;
  int value;
  int yoga;
};

#define TAVRIN_MEMBER(prefix, name, value) EnumMember{#name, value, static_cast<int>(prefix##name)}

constexpr EnumMember kAlign[] = {
    TAVRIN_MEMBER(YGAlign, Auto, 0),         TAVRIN_MEMBER(YGAlign, FlexStart, 1),
    TAVRIN_MEMBER(YGAlign, Center, 2),       TAVRIN_MEMBER(YGAlign, FlexEnd, 3),
    TAVRIN_MEMBER(YGAlign, Stretch, 4),      TAVRIN_MEMBER(YGAlign, Baseline, 5),
    TAVRIN_MEMBER(YGAlign, SpaceBetween, 6), TAVRIN_MEMBER(YGAlign, SpaceAround, 7),
    TAVRIN_MEMBER(YGAlign, SpaceEvenly, 8),  TAVRIN_MEMBER(YGAlign, Start, 9),
    TAVRIN_MEMBER(YGAlign, End, 10)};
constexpr EnumMember kBoxSizing[] = {TAVRIN_MEMBER(YGBoxSizing, BorderBox, 0),
                                     TAVRIN_MEMBER(YGBoxSizing, ContentBox, 1)};
constexpr EnumMember kDirection[] = {TAVRIN_MEMBER(YGDirection, Inherit, 0), TAVRIN_MEMBER(YGDirection, LTR, 1),
                                     TAVRIN_MEMBER(YGDirection, RTL, 2)};
constexpr EnumMember kDisplay[] = {TAVRIN_MEMBER(YGDisplay, Flex, 0), TAVRIN_MEMBER(YGDisplay, None, 1),
                                   TAVRIN_MEMBER(YGDisplay, Contents, 2), TAVRIN_MEMBER(YGDisplay, Grid, 3)};
constexpr EnumMember kEdge[] = {
    TAVRIN_MEMBER(YGEdge, Left, 0),  TAVRIN_MEMBER(YGEdge, Top, 1),        TAVRIN_MEMBER(YGEdge, Right, 2),
    TAVRIN_MEMBER(YGEdge, Bottom, 3), TAVRIN_MEMBER(YGEdge, Start, 4),     TAVRIN_MEMBER(YGEdge, End, 5),
    TAVRIN_MEMBER(YGEdge, Horizontal, 6), TAVRIN_MEMBER(YGEdge, Vertical, 7), TAVRIN_MEMBER(YGEdge, All, 8)};
constexpr EnumMember kErrata[] = {TAVRIN_MEMBER(YGErrata, None, 0),
                                  TAVRIN_MEMBER(YGErrata, StretchFlexBasis, 1),
                                  TAVRIN_MEMBER(YGErrata, AbsolutePositionWithoutInsetsExcludesPadding, 2),
                                  TAVRIN_MEMBER(YGErrata, AbsolutePercentAgainstInnerSize, 4),
                                  TAVRIN_MEMBER(YGErrata, All, 2147483647),
                                  TAVRIN_MEMBER(YGErrata, Classic, 2147483646)};
constexpr EnumMember kFlexDirection[] = {
    TAVRIN_MEMBER(YGFlexDirection, Column, 0), TAVRIN_MEMBER(YGFlexDirection, ColumnReverse, 1),
    TAVRIN_MEMBER(YGFlexDirection, Row, 2), TAVRIN_MEMBER(YGFlexDirection, RowReverse, 3)};
constexpr EnumMember kGutter[] = {TAVRIN_MEMBER(YGGutter, Column, 0), TAVRIN_MEMBER(YGGutter, Row, 1),
                                  TAVRIN_MEMBER(YGGutter, All, 2)};
constexpr EnumMember kJustify[] = {
    TAVRIN_MEMBER(YGJustify, Auto, 0),        TAVRIN_MEMBER(YGJustify, FlexStart, 1),
    TAVRIN_MEMBER(YGJustify, Center, 2),      TAVRIN_MEMBER(YGJustify, FlexEnd, 3),
    TAVRIN_MEMBER(YGJustify, SpaceBetween, 4), TAVRIN_MEMBER(YGJustify, SpaceAround, 5),
    TAVRIN_MEMBER(YGJustify, SpaceEvenly, 6), TAVRIN_MEMBER(YGJustify, Stretch, 7),
    TAVRIN_MEMBER(YGJustify, Start, 8),       TAVRIN_MEMBER(YGJustify, End, 9)};
constexpr EnumMember kMeasureMode[] = {TAVRIN_MEMBER(YGMeasureMode, Undefined, 0),
                                       TAVRIN_MEMBER(YGMeasureMode, Exactly, 1),
                                       TAVRIN_MEMBER(YGMeasureMode, AtMost, 2)};
constexpr EnumMember kOverflow[] = {TAVRIN_MEMBER(YGOverflow, Visible, 0), TAVRIN_MEMBER(YGOverflow, Hidden, 1),
                                    TAVRIN_MEMBER(YGOverflow, Scroll, 2)};
constexpr EnumMember kPositionType[] = {TAVRIN_MEMBER(YGPositionType, Static, 0),
                                        TAVRIN_MEMBER(YGPositionType, Relative, 1),
                                        TAVRIN_MEMBER(YGPositionType, Absolute, 2)};
constexpr EnumMember kUnit[] = {TAVRIN_MEMBER(YGUnit, Undefined, 0), TAVRIN_MEMBER(YGUnit, Point, 1),
                                TAVRIN_MEMBER(YGUnit, Percent, 2), TAVRIN_MEMBER(YGUnit, Auto, 3)};
constexpr EnumMember kWrap[] = {TAVRIN_MEMBER(YGWrap, NoWrap, 0), TAVRIN_MEMBER(YGWrap, Wrap, 1),
                                TAVRIN_MEMBER(YGWrap, WrapReverse, 2)};

#undef TAVRIN_MEMBER

template <size_t N>
constexpr bool matchesYoga(const EnumMember (&members)[N]) {
  for (const EnumMember& member : members)
    if (member.value != member.yoga) return false;
  return true;
}

static_assert(matchesYoga(kAlign) && matchesYoga(kBoxSizing) && matchesYoga(kDirection) && matchesYoga(kDisplay) &&
              matchesYoga(kEdge) && matchesYoga(kErrata) && matchesYoga(kFlexDirection) && matchesYoga(kGutter) &&
              matchesYoga(kJustify) && matchesYoga(kMeasureMode) && matchesYoga(kOverflow) &&
              matchesYoga(kPositionType) && matchesYoga(kUnit) && matchesYoga(kWrap),
              "this Yoga numbers its enumerations differently");

struct EnumObject {
  const char* name;
  const EnumMember* members;
  size_t count;
};

template <size_t N>
constexpr EnumObject enumObject(const char* name, const EnumMember (&members)[N]) {
  return {name, members, N};
}

constexpr EnumObject kEnums[] = {
    enumObject("Align", kAlign),         enumObject("BoxSizing", kBoxSizing),
    enumObject("Direction", kDirection), enumObject("Display", kDisplay),
    enumObject("Edge", kEdge),           enumObject("Errata", kErrata),
    enumObject("FlexDirection", kFlexDirection), enumObject("Gutter", kGutter),
    enumObject("Justify", kJustify),     enumObject("MeasureMode", kMeasureMode),
    enumObject("Overflow", kOverflow),   enumObject("PositionType", kPositionType),
    enumObject("Unit", kUnit),           enumObject("Wrap", kWrap)};

constexpr int kEdgeMax = 8;
constexpr int kGutterMax = 2;
constexpr int kDirectionMax = 2;
constexpr int kErrataMax = 2147483647;
constexpr int kLTR = 1;

// ---- handles and states ----

struct ConfigHandle {
  YGConfigRef config = nullptr;
  uint64_t users = 0;
  bool released = false;
};

// The trees a free took from the program whose nodes are still to be released, a slice at a time (see
// YogaBinding::releaseSome): each a root, parents first. Every node's handle shares it, to tell such a tree's
// nodes freed.
struct TreesBeingFreed {
  std::vector<YGNodeRef> roots;
};

struct NodeHandle {
  YGNodeRef node = nullptr;
  std::shared_ptr<ConfigHandle> config;
  std::optional<jsi::Function> measure;
  std::shared_ptr<const TreesBeingFreed> beingFreed;
  bool collected = false;
  // A root of TreesBeingFreed.
  bool releasing = false;
};

struct YogaBinding;

class ConfigState final : public jsi::NativeState {
 public:
  explicit ConfigState(std::shared_ptr<ConfigHandle> h) : handle(std::move(h)) {}
  std::shared_ptr<ConfigHandle> handle;
};

// Destroyed wherever the engine lets go of the node object; it only hands the handle to the release queue.
class NodeState final : public jsi::NativeState {
 public:
  NodeState(std::weak_ptr<YogaBinding> b, std::shared_ptr<NodeHandle> h, std::shared_ptr<JsReleaseQueue> q)
      : binding(std::move(b)), handle(std::move(h)), releaseQueue(std::move(q)) {}
  ~NodeState() override;

  std::weak_ptr<YogaBinding> binding;
  std::shared_ptr<NodeHandle> handle;
  std::shared_ptr<JsReleaseQueue> releaseQueue;
};

// JS thread only; takes no lock.
struct YogaBinding {
  YogaBinding(jsi::Runtime& rt, std::shared_ptr<JsReleaseQueue> queue, std::shared_ptr<JsSchedulerLink> link)
      : runtime(rt), releaseQueue(std::move(queue)), scheduler(std::move(link)) {}
  ~YogaBinding();
  YogaBinding(const YogaBinding&) = delete;
  YogaBinding& operator=(const YogaBinding&) = delete;

  void forget(NodeHandle* handle);
  void forgetSubtree(YGNodeRef node);
  bool subtreeCollected(YGNodeRef node) const;
  void releaseConfigIfDone(const std::shared_ptr<ConfigHandle>& config);
  // Forgets and frees a former child's tree when every node of it was collected: at once, or `sliced` by
  // release.
  void reclaimIfCollected(YGNodeRef node, bool sliced = false);
  // Takes a node's tree from the program at once, to be released a slice at a time by releaseNow: the first
  // slice at once, each next one after a later task on the JS thread (see afterTask).
  void release(YGNodeRef root);
  void releaseNow();
  void releaseSome(size_t nodes);
  // Runs after every task on the JS thread: the next slice, and a task to come for the one after it.
  void afterTask();
  // The trees of the nodes collected since the last sweep whose check was too long to make at once: each
  // tree's root is found and checked once, so a sweep costs about the nodes it walks.
  void sweepCollected();

  std::vector<std::shared_ptr<NodeHandle>> collectedSince;
  bool sweepQueued = false;

  std::unordered_map<const NodeHandle*, std::shared_ptr<NodeHandle>> nodes;
  std::vector<std::shared_ptr<ConfigHandle>> configs;
  jsi::Runtime& runtime;
  bool layingOut = false;
  // The pass under way's; null outside one.
  CostMeter* meter = nullptr;
  std::optional<jsi::JSError> pendingError;
  std::optional<jsi::Object> nodePrototype;
  std::optional<jsi::Object> configPrototype;
  std::shared_ptr<JsReleaseQueue> releaseQueue;
  std::shared_ptr<JsSchedulerLink> scheduler;
  std::shared_ptr<TreesBeingFreed> beingFreed = std::make_shared<TreesBeingFreed>();
  // Whether afterTask runs after each task; without it a tree is released all at once.
  bool releasesAfterTasks = false;
  bool wakeQueued = false;
  std::weak_ptr<YogaBinding> self;
};

NodeHandle* handleOf(YGNodeConstRef node) { return static_cast<NodeHandle*>(YGNodeGetContext(node)); }

void YogaBinding::forget(NodeHandle* handle) {
  const auto found = nodes.find(handle);
  if (found == nodes.end()) return;
  const std::shared_ptr<NodeHandle> kept = found->second;
  nodes.erase(found);
  kept->node = nullptr;
  kept->measure.reset();
  if (kept->config) {
    kept->config->users -= 1;
    releaseConfigIfDone(kept->config);
  }
}

// Visits a node and every node it owns below it, parents before their children, until visit answers false;
// false then. Without recursion: a program may build a tree far deeper than the JS thread's stack could follow.
template <typename Visit>
bool everyOwned(YGNodeRef root, Visit&& visit) {
  std::vector<YGNodeRef> nodes{root};
  for (size_t at = 0; at < nodes.size(); ++at) {
    YGNodeRef node = nodes[at];
    if (!visit(node)) return false;
    const size_t count = YGNodeGetChildCount(node);
    for (size_t i = 0; i < count; ++i) {
      YGNodeRef child = YGNodeGetChild(node, i);
      if (YGNodeGetOwner(child) == node) nodes.push_back(child);
    }
  }
  return true;
}

// As YGNodeFreeRecursive, top down: each node is a root by the time it is freed, so no freeing walks up the
// tree marking owners dirty. A node's children are read before it is freed.
void freeOwnedSubtree(YGNodeRef root) {
  std::vector<YGNodeRef> nodes;
  everyOwned(root, [&](YGNodeRef node) {
    nodes.push_back(node);
    return true;
  });
  for (YGNodeRef node : nodes) YGNodeFree(node);
}

void YogaBinding::forgetSubtree(YGNodeRef node) {
  everyOwned(node, [this](YGNodeRef owned) {
    forget(handleOf(owned));
    return true;
  });
}

bool YogaBinding::subtreeCollected(YGNodeRef node) const {
  return everyOwned(node, [](YGNodeRef owned) {
    const NodeHandle* handle = handleOf(owned);
    return handle && handle->collected;
  });
}

void YogaBinding::releaseConfigIfDone(const std::shared_ptr<ConfigHandle>& config) {
  if (!config || !config->released || config->users != 0 || !config->config) return;
  YGConfigFree(config->config);
  config->config = nullptr;
  std::erase(configs, config);
}

// Whether the node is in a tree being released: the root above it is one.
bool inTreeBeingFreed(const NodeHandle& handle) {
  if (!handle.beingFreed || handle.beingFreed->roots.empty()) return false;
  YGNodeRef root = handle.node;
  while (YGNodeRef owner = YGNodeGetOwner(root)) root = owner;
  const NodeHandle* top = handleOf(root);
  return top && top->releasing;
}

void YogaBinding::reclaimIfCollected(YGNodeRef node, bool sliced) {
  if (const NodeHandle* handle = handleOf(node); handle && handle->releasing) return;
  if (!subtreeCollected(node)) return;
  if (sliced) {
    release(node);
    return;
  }
  forgetSubtree(node);
  freeOwnedSubtree(node);
}

// The nodes a slice releases: some 35 ms under AddressSanitizer, less here.
constexpr size_t kReleaseSlice = 16384;

void YogaBinding::release(YGNodeRef root) {
  if (YGNodeRef owner = YGNodeGetOwner(root)) YGNodeRemoveChild(owner, root);
  if (NodeHandle* handle = handleOf(root)) handle->releasing = true;
  beingFreed->roots.push_back(root);
}

// Parents first: each node is a root by the time it is freed, so no freeing walks up a tree marking owners
// dirty, and its owned children become roots of their own.
void YogaBinding::releaseSome(size_t count) {
  std::vector<YGNodeRef>& roots = beingFreed->roots;
  for (size_t n = 0; n < count && !roots.empty(); ++n) {
    YGNodeRef node = roots.back();
    roots.pop_back();
    const size_t children = YGNodeGetChildCount(node);
    for (size_t i = 0; i < children; ++i) {
      YGNodeRef child = YGNodeGetChild(node, i);
      if (YGNodeGetOwner(child) != node) continue;
      if (NodeHandle* handle = handleOf(child)) handle->releasing = true;
      roots.push_back(child);
    }
    forget(handleOf(node));
    YGNodeFree(node);
  }
}

void YogaBinding::releaseNow() {
  releaseSome(releasesAfterTasks ? kReleaseSlice : std::numeric_limits<size_t>::max());
}

void YogaBinding::afterTask() {
  if (beingFreed->roots.empty()) return;
  releaseSome(kReleaseSlice);
  // A task of no work, so that the thread comes back for the rest even when nothing else wakes it.
  if (beingFreed->roots.empty() || wakeQueued || !scheduler) return;
  wakeQueued = scheduler->invokeAsync([weak = self](jsi::Runtime&) {
    if (const std::shared_ptr<YogaBinding> binding = weak.lock()) binding->wakeQueued = false;
  });
}

YogaBinding::~YogaBinding() {
  for (YGNodeRef root : beingFreed->roots) {
    forgetSubtree(root);
    freeOwnedSubtree(root);
  }
  beingFreed->roots.clear();
  std::vector<YGNodeRef> roots;
  for (const auto& [key, handle] : nodes)
    if (handle->node && !YGNodeGetOwner(handle->node)) roots.push_back(handle->node);
  for (const auto& [key, handle] : nodes) handle->measure.reset();
  for (YGNodeRef root : roots) freeOwnedSubtree(root);
  for (const auto& config : configs)
    if (config->config) {
      YGConfigFree(config->config);
      config->config = nullptr;
    }
  nodePrototype.reset();
  configPrototype.reset();
  releaseQueue.reset();
  pendingError.reset();
  configs.clear();
  nodes.clear();
}

// How far a collected node's check goes at once: its climb to the root and the walk down the root's tree.
// A deeper tree is left to the next sweep, which checks each tree once for every node collected meanwhile:
// checking each node of a deep chain at once would cost the chain's depth each time.
constexpr size_t kQuickCheckSteps = 256;

// Whether every node of the tree under root was collected, looking at no more than kQuickCheckSteps nodes:
// none for a larger tree. A node's children are counted before they are gathered, so a node of a million
// children costs no more than a small one, as every collected child of it is checked in turn.
std::optional<bool> smallTreeCollected(YGNodeRef root) {
  std::vector<YGNodeRef> nodes{root};
  for (size_t at = 0; at < nodes.size(); ++at) {
    YGNodeRef node = nodes[at];
    const NodeHandle* handle = handleOf(node);
    if (!handle || !handle->collected) return false;
    const size_t count = YGNodeGetChildCount(node);
    if (count > kQuickCheckSteps - nodes.size()) return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
      YGNodeRef child = YGNodeGetChild(node, i);
      if (YGNodeGetOwner(child) == node) nodes.push_back(child);
    }
  }
  return true;
}

// Runs on the JS thread after the task in which the node object was collected (at once during teardown).
void reclaimCollected(const std::weak_ptr<YogaBinding>& weak, const std::shared_ptr<NodeHandle>& handle) {
  const std::shared_ptr<YogaBinding> binding = weak.lock();
  if (!binding || !handle->node || !binding->nodes.contains(handle.get())) return;
  handle->collected = true;
  // While the runtime is destroyed, the binding frees every tree it still holds at its own end.
  if (binding->releaseQueue && binding->releaseQueue->closing()) return;
  YGNodeRef root = handle->node;
  size_t steps = 0;
  while (YGNodeRef owner = YGNodeGetOwner(root)) {
    // An ancestor still reachable keeps the whole tree: nothing to reclaim, and no need to climb further.
    const NodeHandle* above = handleOf(owner);
    if (above && !above->collected) return;
    root = owner;
    if (++steps == kQuickCheckSteps) break;
  }
  if (steps < kQuickCheckSteps) {
    if (const std::optional<bool> collected = smallTreeCollected(root)) {
      if (*collected) binding->reclaimIfCollected(root);
      return;
    }
  }
  binding->collectedSince.push_back(handle);
  if (binding->sweepQueued || !binding->releaseQueue) return;
  binding->sweepQueued = true;
  binding->releaseQueue->handOver([weak]() noexcept {
    try {
      if (const std::shared_ptr<YogaBinding> alive = weak.lock()) alive->sweepCollected();
    } catch (...) {
      // Yoga's own failure while freeing leaves the tree to the binding's teardown.
    }
  });
}

void YogaBinding::sweepCollected() {
  sweepQueued = false;
  const std::vector<std::shared_ptr<NodeHandle>> pending = std::move(collectedSince);
  collectedSince.clear();
  // Each node's root, climbing only until a node climbed before (or an uncollected owner) answers.
  std::unordered_map<YGNodeRef, YGNodeRef> rootOf;  // null: held by a reachable ancestor
  std::vector<YGNodeRef> roots, climbed;
  for (const std::shared_ptr<NodeHandle>& handle : pending) {
    if (!handle->node || !nodes.contains(handle.get())) continue;
    climbed.clear();
    YGNodeRef at = handle->node, root = nullptr;
    while (true) {
      if (const auto known = rootOf.find(at); known != rootOf.end()) {
        root = known->second;
        break;
      }
      climbed.push_back(at);
      YGNodeRef owner = YGNodeGetOwner(at);
      if (!owner) {
        root = at;
        roots.push_back(at);
        break;
      }
      const NodeHandle* above = handleOf(owner);
      if (above && !above->collected) break;
      at = owner;
    }
    for (YGNodeRef node : climbed) rootOf.emplace(node, root);
  }
  for (YGNodeRef root : roots) reclaimIfCollected(root);
}

NodeState::~NodeState() {
  const std::shared_ptr<JsReleaseQueue> queue = std::move(releaseQueue);
  if (!queue) return;
  queue->handOver([weak = std::move(binding), held = std::move(handle)]() mutable noexcept {
    try {
      reclaimCollected(weak, held);
    } catch (...) {
      // Yoga's own failure while freeing leaves the tree to the binding's teardown.
    }
    held.reset();
  });
}

// ---- readers of this and of node and config arguments ----

// A node argument or receiver: its state holds the handle alive for as long as the reference lives, so a
// call reads the handle without taking a reference of its own.
struct NodeRef {
  std::shared_ptr<jsi::NativeState> state;
  NodeHandle* handle;
};

NodeRef readNodeRef(jsi::Runtime& runtime, const jsi::Value& value) {
  if (!value.isObject()) throw typedError(runtime, kExpectedNode);
  // Null when the object has none.
  std::shared_ptr<jsi::NativeState> state = value.getObject(runtime).getNativeState(runtime);
  if (!state) throw typedError(runtime, kExpectedNode);
  const jsi::NativeState& held = *state;
  if (typeid(held) != typeid(NodeState)) throw typedError(runtime, kExpectedNode);
  NodeHandle* handle = static_cast<NodeState&>(*state).handle.get();
  if (!handle || !handle->node || inTreeBeingFreed(*handle)) throw typedError(runtime, kNodeFreed);
  return {std::move(state), handle};
}

std::shared_ptr<NodeHandle> readNode(jsi::Runtime& runtime, const jsi::Value& value) {
  const NodeRef ref = readNodeRef(runtime, value);
  return static_cast<NodeState&>(*ref.state).handle;
}

std::shared_ptr<ConfigHandle> readConfig(jsi::Runtime& runtime, const jsi::Value& value) {
  if (!value.isObject()) throw typedError(runtime, kExpectedConfig);
  const jsi::Object object = value.getObject(runtime);
  // Null when the object has none.
  const std::shared_ptr<jsi::NativeState> state = object.getNativeState(runtime);
  if (!state) throw typedError(runtime, kExpectedConfig);
  const jsi::NativeState& held = *state;
  if (typeid(held) != typeid(ConfigState)) throw typedError(runtime, kExpectedConfig);
  std::shared_ptr<ConfigHandle> handle = static_cast<ConfigState&>(*state).handle;
  if (!handle || !handle->config || handle->released) throw typedError(runtime, kConfigFreed);
  return handle;
}

jsi::Object withPrototype(jsi::Runtime& runtime, const jsi::Object& prototype) {
  return runtime.global()
      .getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "create")
      .call(runtime, prototype)
      .getObject(runtime);
}

jsi::Object makeEnum(jsi::Runtime& runtime, const EnumObject& enumeration) {
  jsi::Object object(runtime);
  for (size_t i = 0; i < enumeration.count; ++i)
    object.setProperty(runtime, enumeration.members[i].name, enumeration.members[i].value);
  return object;
}

void requireNotLayingOut(jsi::Runtime& runtime, const YogaBinding& binding) {
  if (binding.layingOut) throw typedError(runtime, kLayingOut);
}

// ---- the layout pass and the measure bridge ----

class MeasureScope {
 public:
  explicit MeasureScope(YogaBinding* binding) : previous_(current) { current = binding; }
  ~MeasureScope() { current = previous_; }
  MeasureScope(const MeasureScope&) = delete;
  MeasureScope& operator=(const MeasureScope&) = delete;

  static thread_local YogaBinding* current;

 private:
  YogaBinding* previous_;
};

thread_local YogaBinding* MeasureScope::current = nullptr;

YGSize measureNode(YGNodeConstRef node, float width, YGMeasureMode widthMode, float height,
                   YGMeasureMode heightMode) {
  YogaBinding* binding = MeasureScope::current;
  NodeHandle* handle = handleOf(node);
  if (!binding || !handle || !handle->measure || binding->pendingError) return YGSize{0, 0};
  jsi::Runtime& runtime = binding->runtime;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  try {
    const jsi::Value result = handle->measure->call(runtime, static_cast<double>(width),
                                                    static_cast<double>(widthMode), static_cast<double>(height),
                                                    static_cast<double>(heightMode));
    if (!result.isObject()) return YGSize{kNaN, kNaN};
    const jsi::Object size = result.getObject(runtime);
    return YGSize{numberOrNaN(size.getProperty(runtime, "width")), numberOrNaN(size.getProperty(runtime, "height"))};
  } catch (const jsi::JSError& error) {
    binding->pendingError.emplace(error);
    return YGSize{0, 0};
  }
}

// Thrown through Yoga out of a pass whose time is up.
struct LayoutStopped {};

// About a node's layout, in the meter's units.
constexpr std::uint64_t kUnitsPerNodeLayout = 256;

// Yoga reports every node it lays out or measures, on the thread laying out; a pass on this thread charges its
// meter, and leaves Yoga by an exception once the time is up (Yoga's own pass cannot be stopped otherwise).
void chargeNodeLayout(YGNodeConstRef, facebook::yoga::Event::Type type, facebook::yoga::Event::Data) {
  if (type != facebook::yoga::Event::NodeLayout) return;
  YogaBinding* binding = MeasureScope::current;
  if (binding && binding->meter && binding->meter->charge(kUnitsPerNodeLayout)) throw LayoutStopped{};
}

// Marks the binding as laying out, opens the measure scope and meters the pass; all end with it, whatever
// leaves the pass.
class LayoutPass {
 public:
  explicit LayoutPass(YogaBinding& binding)
      : binding_(binding), scope_(&binding), meter_(runtimeMeter(binding.runtime)) {
    static std::once_flag subscribed;
    std::call_once(subscribed, [] { facebook::yoga::Event::subscribe(&chargeNodeLayout); });
    binding_.layingOut = true;
    binding_.meter = &meter_;
    binding_.pendingError.reset();
  }
  ~LayoutPass() {
    binding_.layingOut = false;
    binding_.meter = nullptr;
  }
  LayoutPass(const LayoutPass&) = delete;
  LayoutPass& operator=(const LayoutPass&) = delete;

 private:
  YogaBinding& binding_;
  MeasureScope scope_;
  CostMeter meter_;
};

// ---- method tables ----

struct LengthSetters {
  const char* name;
  void (*point)(YGNodeRef, float);
  void (*percent)(YGNodeRef, float);
  void (*autoSet)(YGNodeRef);
};

constexpr LengthSetters kLengths[] = {
    {"setWidth", YGNodeStyleSetWidth, YGNodeStyleSetWidthPercent, YGNodeStyleSetWidthAuto},
    {"setHeight", YGNodeStyleSetHeight, YGNodeStyleSetHeightPercent, YGNodeStyleSetHeightAuto},
    {"setMinWidth", YGNodeStyleSetMinWidth, YGNodeStyleSetMinWidthPercent, nullptr},
    {"setMinHeight", YGNodeStyleSetMinHeight, YGNodeStyleSetMinHeightPercent, nullptr},
    {"setMaxWidth", YGNodeStyleSetMaxWidth, YGNodeStyleSetMaxWidthPercent, nullptr},
    {"setMaxHeight", YGNodeStyleSetMaxHeight, YGNodeStyleSetMaxHeightPercent, nullptr},
    {"setFlexBasis", YGNodeStyleSetFlexBasis, YGNodeStyleSetFlexBasisPercent, YGNodeStyleSetFlexBasisAuto},
};

struct EdgeSetters {
  const char* name;
  void (*point)(YGNodeRef, YGEdge, float);
  void (*percent)(YGNodeRef, YGEdge, float);
  void (*autoSet)(YGNodeRef, YGEdge);
};

constexpr EdgeSetters kEdges[] = {
    {"setMargin", YGNodeStyleSetMargin, YGNodeStyleSetMarginPercent, YGNodeStyleSetMarginAuto},
    {"setPadding", YGNodeStyleSetPadding, YGNodeStyleSetPaddingPercent, nullptr},
    {"setPosition", YGNodeStyleSetPosition, YGNodeStyleSetPositionPercent, YGNodeStyleSetPositionAuto},
};

struct EnumSetter {
  const char* name;
  int max;
  void (*set)(YGNodeRef, int);
};

const std::vector<EnumSetter>& enumSetters() {
  static const std::vector<EnumSetter> setters = {
      {"setDisplay", 3, [](YGNodeRef n, int v) { YGNodeStyleSetDisplay(n, YGDisplay(v)); }},
      {"setPositionType", 2, [](YGNodeRef n, int v) { YGNodeStyleSetPositionType(n, YGPositionType(v)); }},
      {"setBoxSizing", 1, [](YGNodeRef n, int v) { YGNodeStyleSetBoxSizing(n, YGBoxSizing(v)); }},
      {"setDirection", 2, [](YGNodeRef n, int v) { YGNodeStyleSetDirection(n, YGDirection(v)); }},
      {"setFlexDirection", 3, [](YGNodeRef n, int v) { YGNodeStyleSetFlexDirection(n, YGFlexDirection(v)); }},
      {"setFlexWrap", 2, [](YGNodeRef n, int v) { YGNodeStyleSetFlexWrap(n, YGWrap(v)); }},
      {"setJustifyContent", 9, [](YGNodeRef n, int v) { YGNodeStyleSetJustifyContent(n, YGJustify(v)); }},
      {"setAlignItems", 10, [](YGNodeRef n, int v) { YGNodeStyleSetAlignItems(n, YGAlign(v)); }},
      {"setAlignSelf", 10, [](YGNodeRef n, int v) { YGNodeStyleSetAlignSelf(n, YGAlign(v)); }},
      {"setAlignContent", 10, [](YGNodeRef n, int v) { YGNodeStyleSetAlignContent(n, YGAlign(v)); }},
      {"setOverflow", 2, [](YGNodeRef n, int v) { YGNodeStyleSetOverflow(n, YGOverflow(v)); }},
  };
  return setters;
}

template <class Body>
void addNodeMethod(jsi::Runtime& runtime, jsi::Object& prototype, const std::shared_ptr<YogaBinding>& binding,
                   const char* name, unsigned params, Body body) {
  // The binding is released only when no JavaScript runs (the host defers it past any script frames), so a
  // call that finds it alive may use it throughout without the atomic cost of locking the weak reference.
  prototype.setProperty(
      runtime, name,
      jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, name), params,
          [weak = std::weak_ptr<YogaBinding>(binding), held = binding.get(), body = std::move(body)](
              jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args, size_t count) -> jsi::Value {
            if (weak.expired()) throw typedError(rt, kOutlived);
            const NodeRef node = readNodeRef(rt, self);
            return body(rt, *held, *node.handle, args, count);
          }));
}

using ConfigBody = std::function<void(jsi::Runtime&, YogaBinding&, const std::shared_ptr<ConfigHandle>&,
                                      const jsi::Value*, size_t)>;

void addConfigMethod(jsi::Runtime& runtime, jsi::Object& prototype, const std::shared_ptr<YogaBinding>& binding,
                     const char* name, unsigned params, ConfigBody body) {
  prototype.setProperty(
      runtime, name,
      weakHostFunction(runtime, name, params, binding, kOutlived,
                       [body = std::move(body)](jsi::Runtime& rt, YogaBinding& held, const jsi::Value& self,
                                                const jsi::Value* args, size_t count) {
                         const std::shared_ptr<ConfigHandle> handle = readConfig(rt, self);
                         body(rt, held, handle, args, count);
                         return jsi::Value::undefined();
                       }));
}

// ---- node methods ----

void setLength(jsi::Runtime& runtime, YGNodeRef node, const LengthSetters& row, const Length& length) {
  guarded(runtime, [&] {
    switch (length.unit) {
      case Unit::Point: row.point(node, length.value); break;
      case Unit::Percent: row.percent(node, length.value); break;
      case Unit::Auto:
        if (!row.autoSet) throwUnsupportedAuto(runtime, row.name);
        row.autoSet(node);
        break;
    }
  });
}

// Whether node lies in the tree under root, which has no owner. The climb from node and the walk down from root
// take a step each in turn, so the answer costs about the smaller of node's depth and root's tree: a chain
// built from the top down or from the leaf up costs a step or two per insertion, not its depth. A deep chain
// hung under another one still costs their depth: each step is charged to meter, and the search gives up
// (answering nothing) once the time is up.
std::optional<bool> holds(YGNodeRef root, YGNodeRef node, CostMeter& meter) {
  YGNodeRef up = node;
  std::vector<std::pair<YGNodeRef, size_t>> down{{root, 0}};  // a node and the next of its children to visit
  if (root == node) return true;
  while (up && !down.empty()) {
    if (meter.charge(2)) return std::nullopt;
    if (up == root) return true;
    up = YGNodeGetOwner(up);
    auto& [at, next] = down.back();
    if (next == YGNodeGetChildCount(at)) {
      down.pop_back();
      continue;
    }
    YGNodeRef child = YGNodeGetChild(at, next++);
    if (YGNodeGetOwner(child) != at) continue;
    if (child == node) return true;
    down.emplace_back(child, 0);
  }
  return false;
}

jsi::Value insertChild(jsi::Runtime& runtime, YogaBinding& binding, NodeHandle& parent, const jsi::Value* args,
                       size_t count) {
  requireNotLayingOut(runtime, binding);
  const std::shared_ptr<NodeHandle> child = readNode(runtime, argument(args, count, 0));
  const jsi::Value& indexValue = argument(args, count, 1);
  const double index = indexValue.isNumber() ? indexValue.getNumber() : std::numeric_limits<double>::quiet_NaN();
  const size_t children = YGNodeGetChildCount(parent.node);
  if (std::isnan(index) || std::isinf(index) || index < 0 || index > static_cast<double>(children))
    throw typedError(runtime, kIndexOutside);
  if (child->node == parent.node || YGNodeGetOwner(child->node)) throw typedError(runtime, kHasParent);
  CostMeter meter = runtimeMeter(runtime);
  const std::optional<bool> own = holds(child->node, parent.node, meter);
  // The runtime reports the time-out as this call returns; nothing was inserted.
  if (!own) throw typedError(runtime, kInsertionStopped);
  if (*own) throw typedError(runtime, kOwnAncestor);
  if (parent.measure) throw typedError(runtime, kMeasuredHasNoChildren);
  guarded(runtime, [&] { YGNodeInsertChild(parent.node, child->node, static_cast<size_t>(index)); });
  return jsi::Value::undefined();
}

jsi::Value setMeasureFunc(jsi::Runtime& runtime, YogaBinding& binding, NodeHandle& handle, const jsi::Value* args,
                          size_t count) {
  requireNotLayingOut(runtime, binding);
  const jsi::Value& value = argument(args, count, 0);
  if (value.isUndefined() || value.isNull()) {
    handle.measure.reset();
    YGNodeSetMeasureFunc(handle.node, nullptr);
    return jsi::Value::undefined();
  }
  if (!value.isObject() || !value.getObject(runtime).isFunction(runtime))
    throw typedError(runtime, kMeasureNotFunction);
  if (YGNodeGetChildCount(handle.node) > 0) throw typedError(runtime, kChildrenHaveNoMeasure);
  handle.measure.emplace(value.getObject(runtime).getFunction(runtime));
  YGNodeSetMeasureFunc(handle.node, &measureNode);
  return jsi::Value::undefined();
}

// Walks the tree without recursion, and stops at the first node past the limit; each node is charged to meter,
// and the walk gives up (answering nothing) once the time is up.
std::optional<bool> deeperThan(YGNodeRef root, size_t levels, CostMeter& meter) {
  std::vector<std::pair<YGNodeRef, size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    if (meter.charge()) return std::nullopt;
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > levels) return true;
    const size_t children = YGNodeGetChildCount(node);
    for (size_t i = 0; i < children; ++i) pending.emplace_back(YGNodeGetChild(node, i), depth + 1);
  }
  return false;
}

jsi::Value calculateLayout(jsi::Runtime& runtime, YogaBinding& binding, NodeHandle& handle, const jsi::Value* args,
                           size_t count) {
  requireNotLayingOut(runtime, binding);
  {
    CostMeter meter = runtimeMeter(runtime);
    const std::optional<bool> deep = deeperThan(handle.node, kMaxTreeDepth, meter);
    if (!deep) throw typedError(runtime, kLayoutStopped);
    if (*deep) throw typedError(runtime, kTooDeep);
  }
  const jsi::Value& directionValue = argument(args, count, 2);
  const int direction = directionValue.isUndefined() ? kLTR : readEnum(runtime, directionValue, kDirectionMax);
  std::optional<std::string> failure;
  bool stopped = false;
  {
    LayoutPass pass(binding);
    const float width = numberOrNaN(argument(args, count, 0));
    const float height = numberOrNaN(argument(args, count, 1));
    try {
      YGNodeCalculateLayout(handle.node, width, height, YGDirection(direction));
    } catch (const LayoutStopped&) {
      stopped = true;
    } catch (const jsi::JSIException&) {
      binding.pendingError.reset();
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // A stopped pass cached only the layouts of the nodes it finished, each for its own constraints, so the next
  // pass lays out the rest; the runtime reports the time-out as this call returns.
  if (stopped) {
    binding.pendingError.reset();
    throw typedError(runtime, kLayoutStopped);
  }
  if (binding.pendingError) {
    jsi::JSError error = std::move(*binding.pendingError);
    binding.pendingError.reset();
    throw error;
  }
  if (failure) throw typedError(runtime, std::string(kYogaFailed) + *failure);
  return jsi::Value::undefined();
}

jsi::Value getComputedLayout(jsi::Runtime& runtime, YogaBinding&, NodeHandle& handle, const jsi::Value*, size_t) {
  jsi::Object layout(runtime);
  layout.setProperty(runtime, "left", static_cast<double>(YGNodeLayoutGetLeft(handle.node)));
  layout.setProperty(runtime, "right", static_cast<double>(YGNodeLayoutGetRight(handle.node)));
  layout.setProperty(runtime, "top", static_cast<double>(YGNodeLayoutGetTop(handle.node)));
  layout.setProperty(runtime, "bottom", static_cast<double>(YGNodeLayoutGetBottom(handle.node)));
  layout.setProperty(runtime, "width", static_cast<double>(YGNodeLayoutGetWidth(handle.node)));
  layout.setProperty(runtime, "height", static_cast<double>(YGNodeLayoutGetHeight(handle.node)));
  return layout;
}

jsi::Value freeNode(jsi::Runtime& runtime, YogaBinding& binding, NodeHandle& handle, const jsi::Value*, size_t) {
  requireNotLayingOut(runtime, binding);
  YGNodeRef node = handle.node;
  // Children this node owns are detached by the free; a detached one whose objects were all collected has
  // no collection left to come and would otherwise stay allocated until teardown.
  std::vector<YGNodeRef> formerChildren;
  const size_t count = YGNodeGetChildCount(node);
  for (size_t i = 0; i < count; ++i) {
    YGNodeRef child = YGNodeGetChild(node, i);
    if (YGNodeGetOwner(child) == node) formerChildren.push_back(child);
  }
  binding.forget(&handle);
  YGNodeFree(node);
  for (YGNodeRef child : formerChildren) binding.reclaimIfCollected(child, true);
  binding.releaseNow();
  return jsi::Value::undefined();
}

jsi::Value freeRecursive(jsi::Runtime& runtime, YogaBinding& binding, NodeHandle& handle, const jsi::Value*,
                         size_t) {
  requireNotLayingOut(runtime, binding);
  binding.release(handle.node);
  binding.releaseNow();
  return jsi::Value::undefined();
}

void addNodeMethods(jsi::Runtime& runtime, jsi::Object& prototype, const std::shared_ptr<YogaBinding>& binding) {
  for (const LengthSetters& row : kLengths)
    addNodeMethod(runtime, prototype, binding, row.name, 1,
                  [&row](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                    requireNotLayingOut(rt, b);
                    const Length length = readLength(rt, argument(args, count, 0), row.name);
                    setLength(rt, h.node, row, length);
                    return jsi::Value::undefined();
                  });
  for (const EdgeSetters& row : kEdges)
    addNodeMethod(runtime, prototype, binding, row.name, 2,
                  [&row](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                    requireNotLayingOut(rt, b);
                    const auto edge = YGEdge(readEnum(rt, argument(args, count, 0), kEdgeMax));
                    const Length length = readLength(rt, argument(args, count, 1), row.name);
                    guarded(rt, [&] {
                      switch (length.unit) {
                        case Unit::Point: row.point(h.node, edge, length.value); break;
                        case Unit::Percent: row.percent(h.node, edge, length.value); break;
                        case Unit::Auto:
                          if (!row.autoSet) throwUnsupportedAuto(rt, row.name);
                          row.autoSet(h.node, edge);
                          break;
                      }
                    });
                    return jsi::Value::undefined();
                  });
  addNodeMethod(runtime, prototype, binding, "setBorder", 2,
                [](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                  requireNotLayingOut(rt, b);
                  const auto edge = YGEdge(readEnum(rt, argument(args, count, 0), kEdgeMax));
                  const Length length = readLength(rt, argument(args, count, 1), "setBorder");
                  guarded(rt, [&] { YGNodeStyleSetBorder(h.node, edge, length.value); });
                  return jsi::Value::undefined();
                });
  addNodeMethod(runtime, prototype, binding, "setGap", 2,
                [](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                  requireNotLayingOut(rt, b);
                  const auto gutter = YGGutter(readEnum(rt, argument(args, count, 0), kGutterMax));
                  const Length length = readLength(rt, argument(args, count, 1), "setGap");
                  if (length.unit == Unit::Auto) throwUnsupportedAuto(rt, "setGap");
                  guarded(rt, [&] {
                    if (length.unit == Unit::Percent)
                      YGNodeStyleSetGapPercent(h.node, gutter, length.value);
                    else
                      YGNodeStyleSetGap(h.node, gutter, length.value);
                  });
                  return jsi::Value::undefined();
                });
  for (const char* name : {"setFlexGrow", "setFlexShrink", "setAspectRatio"}) {
    const std::string_view which = name;
    addNodeMethod(runtime, prototype, binding, name, 1,
                  [which](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                    requireNotLayingOut(rt, b);
                    const float value = numberOrNaN(argument(args, count, 0));
                    guarded(rt, [&] {
                      if (which == "setFlexGrow")
                        YGNodeStyleSetFlexGrow(h.node, value);
                      else if (which == "setFlexShrink")
                        YGNodeStyleSetFlexShrink(h.node, value);
                      else
                        YGNodeStyleSetAspectRatio(h.node, value);
                    });
                    return jsi::Value::undefined();
                  });
  }
  for (const EnumSetter& row : enumSetters())
    addNodeMethod(runtime, prototype, binding, row.name, 1,
                  [&row](jsi::Runtime& rt, YogaBinding& b, NodeHandle& h, const jsi::Value* args, size_t count) {
                    requireNotLayingOut(rt, b);
                    const int value = readEnum(rt, argument(args, count, 0), row.max);
                    guarded(rt, [&] { row.set(h.node, value); });
                    return jsi::Value::undefined();
                  });
  addNodeMethod(runtime, prototype, binding, "insertChild", 2, insertChild);
  addNodeMethod(runtime, prototype, binding, "setMeasureFunc", 1, setMeasureFunc);
  addNodeMethod(runtime, prototype, binding, "calculateLayout", 3, calculateLayout);
  addNodeMethod(runtime, prototype, binding, "getComputedLayout", 0, getComputedLayout);
  addNodeMethod(runtime, prototype, binding, "getChildCount", 0,
                [](jsi::Runtime&, YogaBinding&, NodeHandle& h, const jsi::Value*, size_t) {
                  return jsi::Value(static_cast<double>(YGNodeGetChildCount(h.node)));
                });
  addNodeMethod(runtime, prototype, binding, "free", 0, freeNode);
  addNodeMethod(runtime, prototype, binding, "freeRecursive", 0, freeRecursive);
}

// ---- config methods ----

void addConfigMethods(jsi::Runtime& runtime, jsi::Object& prototype, const std::shared_ptr<YogaBinding>& binding) {
  addConfigMethod(runtime, prototype, binding, "setErrata", 1,
                  [](jsi::Runtime& rt, YogaBinding&, const std::shared_ptr<ConfigHandle>& c, const jsi::Value* args,
                     size_t count) {
                    YGConfigSetErrata(c->config, YGErrata(readEnum(rt, argument(args, count, 0), kErrataMax)));
                  });
  addConfigMethod(runtime, prototype, binding, "setPointScaleFactor", 1,
                  [](jsi::Runtime& rt, YogaBinding&, const std::shared_ptr<ConfigHandle>& c, const jsi::Value* args,
                     size_t count) {
                    const jsi::Value& value = argument(args, count, 0);
                    const double factor = value.isNumber() ? value.getNumber() : std::numeric_limits<double>::quiet_NaN();
                    // Beyond the float range the factor would become infinity and every later layout NaN.
                    if (!(factor >= 0) || factor > std::numeric_limits<float>::max())
                      throw typedError(rt, kScaleFactor);
                    YGConfigSetPointScaleFactor(c->config, toFloat(factor));
                  });
  addConfigMethod(runtime, prototype, binding, "free", 0,
                  [](jsi::Runtime&, YogaBinding& b, const std::shared_ptr<ConfigHandle>& c, const jsi::Value*,
                     size_t) {
                    c->released = true;
                    if (std::find(b.configs.begin(), b.configs.end(), c) != b.configs.end()) b.releaseConfigIfDone(c);
                  });
}

// ---- factories ----

jsi::Value createConfig(jsi::Runtime& runtime, YogaBinding& binding) {
  auto handle = std::make_shared<ConfigHandle>();
  handle->config = YGConfigNew();
  binding.configs.push_back(handle);
  jsi::Object object = withPrototype(runtime, *binding.configPrototype);
  object.setNativeState(runtime, std::make_shared<ConfigState>(std::move(handle)));
  return object;
}

jsi::Value createNode(jsi::Runtime& runtime, YogaBinding& binding, const std::shared_ptr<YogaBinding>& shared,
                      const jsi::Value& configValue) {
  auto handle = std::make_shared<NodeHandle>();
  if (!configValue.isUndefined() && !configValue.isNull()) {
    handle->config = readConfig(runtime, configValue);
    handle->config->users += 1;
    handle->node = YGNodeNewWithConfig(handle->config->config);
  } else {
    handle->node = YGNodeNew();
  }
  YGNodeSetContext(handle->node, handle.get());
  handle->beingFreed = binding.beingFreed;
  binding.nodes.emplace(handle.get(), handle);
  jsi::Object object = withPrototype(runtime, *binding.nodePrototype);
  object.setNativeState(runtime, std::make_shared<NodeState>(shared, std::move(handle), binding.releaseQueue));
  return object;
}

}  // namespace

std::shared_ptr<void> installYoga(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  auto binding = std::make_shared<YogaBinding>(runtime, context.releases, context.scheduler);
  if (context.addAfterTask) {
    context.addAfterTask([weak = std::weak_ptr<YogaBinding>(binding)] {
      if (const std::shared_ptr<YogaBinding> alive = weak.lock()) alive->afterTask();
    });
    binding->releasesAfterTasks = true;
  }
  binding->self = binding;

  jsi::Object nodePrototype(runtime);
  addNodeMethods(runtime, nodePrototype, binding);
  binding->nodePrototype.emplace(std::move(nodePrototype));
  jsi::Object configPrototype(runtime);
  addConfigMethods(runtime, configPrototype, binding);
  binding->configPrototype.emplace(std::move(configPrototype));

  jsi::Object yoga(runtime);
  jsi::Object config(runtime);
  config.setProperty(runtime, "create",
                     weakHostFunction(runtime, "create", 0, binding, kOutlived,
                                      [](jsi::Runtime& rt, YogaBinding& b, const jsi::Value&, const jsi::Value*,
                                         size_t) { return createConfig(rt, b); }));
  jsi::Object node(runtime);
  const std::weak_ptr<YogaBinding> weak = binding;
  node.setProperty(runtime, "create",
                   weakHostFunction(runtime, "create", 1, binding, kOutlived,
                                    [weak](jsi::Runtime& rt, YogaBinding& b, const jsi::Value&,
                                           const jsi::Value* args, size_t count) {
                                      return createNode(rt, b, weak.lock(), argument(args, count, 0));
                                    }));
  yoga.setProperty(runtime, "Config", config);
  yoga.setProperty(runtime, "Node", node);
  for (const EnumObject& enumeration : kEnums) yoga.setProperty(runtime, enumeration.name, makeEnum(runtime, enumeration));
  defineBindingGlobal(runtime, "__tavrinYoga", jsi::Value(runtime, yoga));
  return binding;
}

}  // namespace tavrin::player
