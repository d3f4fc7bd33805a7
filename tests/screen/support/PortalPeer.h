// A scripted desktop portal for the screen-cast conversation: it owns "org.freedesktop.portal.Desktop" on
// the session bus named in DBUS_SESSION_BUS_ADDRESS, answers from its own thread as scripted, and records
// the calls it received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::screen_test {

class PortalPeer {
 public:
  struct Script {
    uint32_t create_response = 0;
    uint32_t select_response = 0;
    uint32_t start_response = 0;
    std::vector<uint32_t> streams = {42};
    bool screencast = true;    // false: the portal object lacks the ScreenCast interface
    bool close_fails = false;  // Close answers with an error
    // The descriptor OpenPipeWireRemote hands out (the peer closes its own copy); none: an error reply.
    std::function<int()> remote;
    // A session handle to answer CreateSession with in place of the one the tokens name; the peer still
    // serves a session there when it is an object path.
    std::optional<std::string> session_path;
    // Each request's Response goes out before the method's reply, as a quick portal may send it.
    bool response_first = false;
    // Start is answered with its request but never with a Response, as a picker the user leaves open.
    bool start_unanswered = false;
    // The Start call itself is never answered, as a portal that hangs.
    bool start_unreplied = false;
    // Each request's Response waits until the test lets it go (`release`), so that another client may answer
    // first.
    bool hold_responses = false;
    // Start's Response carries this text alone, signature "(s)", in place of its code and results.
    std::optional<std::string> start_malformed;
    // CreateSession succeeds without naming its session; Start gives its streams as a bare list of nodes ("au").
    bool create_without_session = false;
    bool streams_as_nodes = false;
  };

  explicit PortalPeer(Script script);
  ~PortalPeer();
  PortalPeer(const PortalPeer&) = delete;
  PortalPeer& operator=(const PortalPeer&) = delete;

  // Method names in the order they arrived.
  std::vector<std::string> calls() const;
  int count(const std::string& method) const;
  // The object paths that calls of `method` were addressed to, in order.
  std::vector<std::string> paths_of(const std::string& method) const;
  // The unique bus names the calls came from, in order.
  std::vector<std::string> senders() const;
  // The request paths of the held Responses, oldest first.
  std::vector<std::string> held() const;
  // Sends the oldest held Response and waits until it has left.
  void release();
  // The peer's unique bus name.
  std::string name() const;
  // Emits a signal named `member` and waits until it has left; dbus-monitor shows it as "member=…".
  void mark(const std::string& member);
  // Waits until the bus has passed on every answer the peer gave so far: a round trip to the bus from the
  // peer's own thread, after the call it was handling.
  void settle();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrin::screen_test
