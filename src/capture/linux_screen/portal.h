// The desktop's screen-cast portal: a session on the D-Bus session bus in which the user picks a screen or
// a window and that yields its PipeWire node and a descriptor for the PipeWire remote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "player/result.h"

namespace tavrin::shell::capture::linux_screen {

template <class T>
using Result = player::Result<T>;
using player::Error;
using Status = player::Status;

inline constexpr const char* kDenied = "denied";
inline constexpr const char* kNotOpen = "the portal session is not open";
inline constexpr const char* kRefused = "the desktop portal refused the screen: ";
inline constexpr const char* kCancelled = "the screen's portal request was cancelled: its page went or the shell is closing";
// What the opener sees when the portal set-up could not finish as a conversation should.
inline constexpr const char* kPanicked = "the screen's portal session panicked";

// The portal steps of one share, in the order a share calls them. Used by one thread at a time; every step
// blocks until the portal has answered, which for `start` includes the user's choice.
class Portal {
 public:
  virtual ~Portal() = default;
  virtual Status create() = 0;
  virtual Status select() = 0;
  // The PipeWire node of the first stream the user granted.
  virtual Result<uint32_t> start() = 0;
  // A descriptor for the PipeWire remote, owned by the caller.
  virtual Result<int> open_pipewire_remote() = 0;
  // Closes the portal session if one is held and forgets both handles; never fails. Any thread.
  virtual void close() = 0;
};

struct PortalProxy;
struct PortalSession;

// The portal client over GDBus. All portal calls of the process share one session-bus connection.
class ScreenPortal final : public Portal {
 public:
  ScreenPortal() = default;
  ~ScreenPortal() override;  // releases the handles without closing the portal session
  ScreenPortal(const ScreenPortal&) = delete;
  ScreenPortal& operator=(const ScreenPortal&) = delete;

  Status create() override;
  Status select() override;
  Result<uint32_t> start() override;
  Result<int> open_pipewire_remote() override;
  void close() override;

  // Whether a session is held (for tests and the owner's checks).
  bool holds_session() const { return session_ != nullptr; }

 private:
  std::shared_ptr<PortalProxy> proxy_;
  std::shared_ptr<PortalSession> session_;
  uint64_t generation_ = 0;  // the cancels there had been when the share began
};

// A started portal session with its node: closed at most once, on `close` or when destroyed.
class ScreenSession {
 public:
  ScreenSession(std::unique_ptr<Portal> portal, uint32_t node) : portal_(std::move(portal)), node_(node) {}
  ~ScreenSession() { close(); }
  ScreenSession(const ScreenSession&) = delete;
  ScreenSession& operator=(const ScreenSession&) = delete;

  // The thread that owns the share.
  void close() {
    if (closed_) return;
    closed_ = true;
    portal_->close();
  }
  bool closed() const { return closed_; }
  uint32_t node() const { return node_; }
  Portal& portal() { return *portal_; }

 private:
  std::unique_ptr<Portal> portal_;
  uint32_t node_;
  bool closed_ = false;
};

// Ends every portal request that waits for its answer (a picker left open) with kCancelled. Any thread.
void cancel_requests();

// Runs `work` on a scoped thread of its own and waits for it, so that a caller that must not block on the
// bus itself (a worker of the async runtime) can still wait for the answer. An exception is raised again
// on the caller's thread.
void block_on_own_thread(const std::function<void()>& work);

}  // namespace tavrin::shell::capture::linux_screen
