#pragma once
// What the desktop adapter talks to: its three callbacks build tree updates from the shared tree and turn
// action requests into messages for the program. The adapter knows a bridge only by its token, looked up in a
// process-wide registry, so a callback that arrives after the bridge is gone finds nothing and does no harm.

#include "PlayerAccessibility.h"

#include <tavrin/a11y/Toolkit.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::player {

class AccessibilityBridge {
 public:
  using PostMessage = std::function<void(std::string)>;

  // Any thread. Tokens count 1, 2, 3 ... process-wide and are never reused.
  static std::shared_ptr<AccessibilityBridge> open(std::shared_ptr<PlayerAccessibility> tree, PostMessage post);
  // Any thread. Empty when the token is unknown or its bridge is being destroyed.
  static std::shared_ptr<AccessibilityBridge> find(void* datum);

  static void* datumOf(uint64_t token) { return reinterpret_cast<void*>(static_cast<uintptr_t>(token)); }

  // The adapter's callbacks, called on its threads.
  static std::optional<a11y::TreeUpdate> activate(void* datum);
  static a11y::TreeUpdate changes(void* datum);
  static void act(std::unique_ptr<a11y::ActionRequest> request, void* datum);

  AccessibilityBridge(const AccessibilityBridge&) = delete;
  AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;
  ~AccessibilityBridge();

  uint64_t token() const { return bridgeToken_; }
  const std::shared_ptr<PlayerAccessibility>& tree() const { return sharedTree_; }
  uint64_t actionsPosted() const { return postedActions_.load(); }
  uint64_t sentRevision() const { return sentRevision_.load(); }
  // Any thread. The tree moved on since the adapter was last given an update.
  bool pending() const;
  // Any thread. No action message is posted after this.
  void close();

 private:
  AccessibilityBridge(std::shared_ptr<PlayerAccessibility> tree, PostMessage post, uint64_t token);

  std::shared_ptr<PlayerAccessibility> sharedTree_;
  const uint64_t bridgeToken_;
  std::mutex mutex_;
  PostMessage postMessage_;  // guarded by mutex_
  std::atomic<uint64_t> sentRevision_{0};
  std::atomic<uint64_t> postedActions_{0};
};

}  // namespace tavrin::player
