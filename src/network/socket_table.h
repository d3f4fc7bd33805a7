// The open sockets of one transport (OSC, network MIDI) by numeric id, with the error record and the answer of
// an open that they share. An open reads the generation before it asks the switch and enters its socket only
// if no close-all began since, so that no socket outlives its switch being turned off.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "network/transport.h"
#include "player/text.h"
#include "webview/Json.h"

namespace tavrin::shell::network {

// A transport's error record; `Code` has at least AddressInUse, Error, Limit and Off, and a json_name beside it.
template <class Code>
struct TransportError {
  Code code;
  std::string message;

  // From an errno: "addressInUse" for EADDRINUSE, "error" otherwise; the message is the system's text.
  static TransportError io(int number) {
    return TransportError{number == EADDRINUSE ? Code::AddressInUse : Code::Error, player::text::os_error(number)};
  }
  // {"code":…,"message":…}: "code" sorts before "message", so the plain object keeps the order the page reads.
  webview::Json to_json() const { return webview::Json{{"code", json_name(code)}, {"message", message}}; }
  bool operator==(const TransportError&) const = default;
};

// The answer of the opens that bind a local port.
struct Opened {
  uint64_t socket = 0;
  uint16_t port = 0;
  webview::OrderedJson to_json() const {
    webview::OrderedJson json = webview::OrderedJson::object();
    json["socket"] = socket;
    json["port"] = port;
    return json;
  }
};

// The switch check of an open: nothing when the transport's switch is on, else the refusal text.
using SwitchCheck = std::function<std::optional<std::string>()>;

template <class Entry, class Code>
class SocketTable {
 public:
  using Error = TransportError<Code>;
  template <class T>
  using Result = Answer<T, Error>;

  struct Rules {
    size_t most = 0;
    std::string_view too_many;                  // the refusal at the limit
    std::string_view turned_off_while_opening;  // the refusal when a close-all began during an open
    // Ends one entry that has left the table: stop, close, join. Called with no lock held.
    void (*stop)(Entry) = nullptr;
    // Asks an entry's threads to wind down without waiting for them.
    void (*tell)(Entry&) = nullptr;
  };

  explicit SocketTable(Rules rules) : rules_(rules) {}
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // The first gate of an open: the switch's refusal or the limit, else the generation to hold against.
  // Any thread.
  Result<uint64_t> admit(const SwitchCheck& check) {
    // Read before the switch is asked: a close-all that follows an answer of "on" then refuses the open.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (auto refusal = check()) return Error{Code::Off, *refusal};
    {
      std::lock_guard guard(lock_);
      if (map_.size() >= rules_.most) return Error{Code::Limit, std::string(rules_.too_many)};
    }
    return generation;
  }

  // The last step of an open: the entry joins the table unless everything was closed since `generation` or
  // the table filled up; a refused entry is stopped after the lock is released. Any thread.
  Result<uint64_t> hold(uint64_t generation, Entry entry) {
    const uint64_t id = next_id_.fetch_add(1) + 1;
    std::optional<Error> refused;
    {
      std::lock_guard guard(lock_);
      if (generation_.load(std::memory_order_acquire) != generation) {
        refused = Error{Code::Off, std::string(rules_.turned_off_while_opening)};
      } else if (map_.size() >= rules_.most) {
        refused = Error{Code::Limit, std::string(rules_.too_many)};
      } else {
        map_.emplace(id, std::move(entry));
        return id;
      }
    }
    rules_.stop(std::move(entry));
    return *refused;
  }

  // Calls `use` with the entry of `id` under the table lock; false when there is none. Any thread.
  template <class Use>
  bool visit(uint64_t id, Use&& use) {
    std::lock_guard guard(lock_);
    auto found = map_.find(id);
    if (found == map_.end()) return false;
    std::forward<Use>(use)(found->second);
    return true;
  }

  bool contains(uint64_t id) {
    std::lock_guard guard(lock_);
    return map_.contains(id);
  }

  // Returns once the socket's threads have ended; an unknown id does nothing. Any thread.
  void close(uint64_t id) {
    std::optional<Entry> taken;
    {
      std::lock_guard guard(lock_);
      auto found = map_.find(id);
      if (found == map_.end()) return;
      taken.emplace(std::move(found->second));
      map_.erase(found);
    }
    rules_.stop(std::move(*taken));
  }

  // Refuses the opens under way and closes every socket. Any thread.
  void close_all() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::map<uint64_t, Entry> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(map_);
    }
    // Every entry is told first, so that their threads all wind down together.
    for (auto& [id, entry] : taken) rules_.tell(entry);
    for (auto& [id, entry] : taken) rules_.stop(std::move(entry));
  }

  size_t size() {
    std::lock_guard guard(lock_);
    return map_.size();
  }
  // Counts the close-alls begun.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  const Rules rules_;
  std::mutex lock_;
  std::map<uint64_t, Entry> map_;  // guarded by lock_
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> next_id_{0};
};

}  // namespace tavrin::shell::network
