// Where the MIDI port sources meet: one port list for the web UI with doubled ports hidden, and the open
// UMP connections, routed by port id to their source and kept under process-wide connection ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "player/result.h"

namespace tavrin::shell::midi {

using player::Done;
using player::Error;
using player::Result;
using player::Status;
using player::done;

enum class Protocol { Midi1, Midi2 };
std::string_view protocol_text(Protocol protocol);

// Never sent as such: the MIDI 2.0 status command folds the sources' answers.
enum class Midi2Status { Ready = 0, Missing = 1 };

struct MidiPort {
  std::string id;
  std::string name;
  std::string source;
  std::optional<std::string> deviceKey;
  // Ties a MIDI 1.0 port to a UMP port of the same device; never sent to the web UI.
  std::optional<std::string> twinKey;
  Protocol protocol = Protocol::Midi1;
};

struct MidiPorts {
  std::vector<MidiPort> inputs;
  std::vector<MidiPort> outputs;
};

// Compact JSON with the keys in the web UI's order. Bytes that are not UTF-8 become U+FFFD, so an odd
// device name never costs the whole listing.
std::string to_json(const MidiPorts& ports);

// The ids of `old` that no port of `now` has, in the order of `old`.
std::vector<std::string> removed_from(const std::vector<MidiPort>& old, const std::vector<MidiPort>& now);

// Called on a thread of the source's own, once per incoming UMP packet, with the device time when known.
using UmpSink = std::function<void(std::span<const uint32_t> words, std::optional<uint64_t> device_micros)>;

// An open connection: destroying it closes the port and drops its sink.
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
};

class UmpSend {
 public:
  virtual ~UmpSend() = default;
  // Whole packets.
  virtual Status send(std::span<const uint32_t> words) = 0;
};

// A port source, shared and called from command threads and the port watcher at once: each guards its own state.
class PortSource {
 public:
  virtual ~PortSource() = default;
  virtual std::string_view name() const = 0;
  virtual Result<MidiPorts> list() = 0;
  virtual std::optional<Midi2Status> midi2() { return std::nullopt; }
  // `port` is the id without the source's name and colon; the source owns `sink` from this call on.
  virtual Result<std::unique_ptr<KeepAlive>> open_input(std::string_view port, UmpSink sink) = 0;
  virtual Result<std::unique_ptr<UmpSend>> open_output(std::string_view port) = 0;
  // Whether this source wants `port`, listed by any source, left out of every list.
  virtual bool hides(const MidiPort& port) {
    (void)port;
    return false;
  }
};

// Connection records shared with the MIDI state.
template <class T>
struct Opened {
  T value;
  // The whole port id the connection was opened with.
  std::string port;
};

template <class T>
struct Output {
  T connection;
  // The clear mark, 0 when opened.
  uint64_t clear = 0;
};

inline constexpr size_t kMaxConnections = 64;
// Every kind and direction of MIDI connection has the same limit.
inline constexpr std::string_view kTooManyConnections = "at most 64 MIDI connections of a kind may be open";

// One of a connection map's places, held while its port opens outside the map's lock, so that opens that
// race cannot together pass the limit. `Map` has `lock`, `map` and `opening` (guarded by `lock`).
template <class Map>
class Place {
 public:
  // Nothing when the open connections and those still opening fill the map.
  static std::optional<Place> hold(Map& map) {
    std::lock_guard guard(map.lock);
    if (map.map.size() + map.opening >= kMaxConnections) return std::nullopt;
    ++map.opening;
    return Place(map);
  }
  Place(Place&& other) noexcept : map_(std::exchange(other.map_, nullptr)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (map_ == nullptr) return;
    std::lock_guard guard(map_->lock);
    --map_->opening;
  }
  // Puts the opened connection in the place.
  template <class Entry>
  void fill(uint64_t connection, Entry entry) {
    std::lock_guard guard(map_->lock);
    --map_->opening;
    map_->map.emplace(connection, std::move(entry));
    map_ = nullptr;
  }

 private:
  explicit Place(Map& map) : map_(&map) {}
  Map* map_;
};
inline constexpr std::string_view kNoSourceHolds = "no MIDI port source holds ";

class Registry {
 public:
  using OutputEntry = Opened<Output<std::unique_ptr<UmpSend>>>;
  // Shared with the UMP scheduler thread, which sends on the entries under `lock`.
  struct Outputs {
    std::mutex lock;
    std::map<uint64_t, OutputEntry> map;
    size_t opening = 0;
  };

  Registry(std::vector<std::shared_ptr<PortSource>> sources, std::string primary = "classic");
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Any thread, as are all below. Fails only when the primary source cannot list.
  Result<MidiPorts> list() const;
  Result<uint64_t> open_input(std::string_view id, UmpSink sink);
  void close_input(uint64_t connection);
  Result<uint64_t> open_output(std::string_view id);
  void close_output(uint64_t connection);
  bool has_output(uint64_t connection) const;
  // Closes every connection whose port `ports` no longer lists.
  void retain(const MidiPorts& ports);
  void close_all();

  const std::vector<std::shared_ptr<PortSource>>& sources() const { return sources_; }
  std::shared_ptr<Outputs> outputs() const { return outputs_; }

 private:
  struct Inputs {
    std::mutex lock;
    std::map<uint64_t, Opened<std::unique_ptr<KeepAlive>>> map;
    size_t opening = 0;
  };

  // The source named by the id's prefix and the rest of the id after its colon.
  std::optional<std::pair<PortSource*, std::string_view>> route(std::string_view id) const;
  std::vector<MidiPort> hidden(std::vector<MidiPort> ports) const;

  const std::vector<std::shared_ptr<PortSource>> sources_;
  const std::string primary_;
  std::shared_ptr<Outputs> outputs_;
  std::atomic<uint64_t> next_{0};
  Inputs inputs_;
};

}  // namespace tavrin::shell::midi
