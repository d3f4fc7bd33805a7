/*
 * Lets the accessibility adapter's callbacks reach a bridge that may already be gone. open
 * registers each bridge weakly under a fresh token, and activate, changes and act turn the token
 * back into a shared_ptr through find, which keeps the bridge alive until the callback ends.
 * sentRevision_ carries the tree revision from one update to the next.
 */
#include "AccessibilityBridge.h"

#include <unordered_map>
#include <utility>

namespace tavrin::player {
namespace {

std::mutex bridgesMutex;
// Starts at 1, so a null datum, which reads as token 0, finds no bridge.
uint64_t nextToken = 1;  // guarded by bridgesMutex

// Guarded by bridgesMutex. Made on first use and never destroyed, so a bridge outliving static destruction
// can still unregister.
std::unordered_map<uint64_t, std::weak_ptr<AccessibilityBridge>>& bridges() {
  static auto* registry = new std::unordered_map<uint64_t, std::weak_ptr<AccessibilityBridge>>();
  return *registry;
}

}  // namespace

AccessibilityBridge::AccessibilityBridge(std::shared_ptr<PlayerAccessibility> tree, PostMessage post,
                                         uint64_t token)
    : sharedTree_(std::move(tree)), bridgeToken_(token), postMessage_(std::move(post)) {}

std::shared_ptr<AccessibilityBridge> AccessibilityBridge::open(std::shared_ptr<PlayerAccessibility> tree,
                                                               PostMessage post) {
  std::lock_guard lock(bridgesMutex);
  const uint64_t token = nextToken++;
  std::shared_ptr<AccessibilityBridge> bridge(new AccessibilityBridge(std::move(tree), std::move(post), token));
  bridges()[token] = bridge;
  return bridge;
}

AccessibilityBridge::~AccessibilityBridge() {
  {
    std::lock_guard lock(bridgesMutex);
    bridges().erase(bridgeToken_);
  }
  // Cleared after the registry lock is released, so destructors of whatever the callable captured
  // may use bridgesMutex.
  postMessage_ = nullptr;
  sharedTree_.reset();
}

std::shared_ptr<AccessibilityBridge> AccessibilityBridge::find(void* datum) {
  const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(datum));
  std::lock_guard lock(bridgesMutex);
  const auto found = bridges().find(token);
  return found == bridges().end() ? nullptr : found->second.lock();
}

bool AccessibilityBridge::pending() const { return sharedTree_->revision() != sentRevision_.load(); }

// Waits for a post in progress, because act calls postMessage_ with mutex_ held; calling close
// from inside postMessage_ would deadlock.
void AccessibilityBridge::close() {
  std::lock_guard lock(mutex_);
  postMessage_ = nullptr;
}

std::optional<a11y::TreeUpdate> AccessibilityBridge::activate(void* datum) {
  const std::shared_ptr<AccessibilityBridge> bridge = find(datum);
  if (!bridge) return std::nullopt;
  uint64_t revision = 0;
  std::optional<a11y::TreeUpdate> update = bridge->sharedTree_->buildFull(revision);
  if (update) bridge->sentRevision_.exchange(revision);
  return update;
}

a11y::TreeUpdate AccessibilityBridge::changes(void* datum) {
  if (const std::shared_ptr<AccessibilityBridge> bridge = find(datum)) {
    uint64_t revision = 0;
    // Changes are counted from the last revision sent, and the revision reported here becomes the
    // next starting point.
    a11y::TreeUpdate update = bridge->sharedTree_->buildChanges(bridge->sentRevision_.load(), revision);
    bridge->sentRevision_.exchange(revision);
    return update;
  }
  // This callback has to return an update even without a bridge, so it gives a lone Pane node
  // under id 1.
  a11y::TreeUpdate placeholder(1, 1);
  placeholder.tree = a11y::Tree{1};
  placeholder.push(1, a11y::Node(a11y::Role::Pane));
  return placeholder;
}

void AccessibilityBridge::act(std::unique_ptr<a11y::ActionRequest> request, void* datum) {
  const std::shared_ptr<AccessibilityBridge> bridge = find(datum);
  std::optional<std::string> message;
  if (request && bridge) message = bridge->sharedTree_->toActionMessage(*request);
  request.reset();
  if (!message) return;
  // bridge is non-null here, since a message exists only when it was found. The lock is declared
  // after bridge, so it is released before the bridge can be destroyed.
  std::lock_guard lock(bridge->mutex_);
  if (!bridge->postMessage_) return;
  bridge->postMessage_(std::move(*message));
  bridge->postedActions_.fetch_add(1);
}

}  // namespace tavrin::player
