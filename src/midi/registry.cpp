/*
 * Joins several MIDI port sources into one listing and keeps the connections opened through them.
 * list gathers the ports and drops the hidden ones; open_input and open_output use route to find
 * the source from the prefix of the id. Open connections sit in two maps, one for inputs and one
 * for outputs, each under its own lock, while one counter numbers both. Closing takes entries out
 * under the lock and destroys them after its release, whether for one connection, for unlisted
 * ports or for all.
 */
#include "midi/registry.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

namespace tavrin::shell::midi {

namespace {

std::string limit_text() { return std::string(kTooManyConnections); }

bool listed(const std::vector<MidiPort>& ports, const std::string& id) {
  for (const auto& port : ports) {
    if (port.id == id) return true;
  }
  return false;
}

// Takes out of `map` the entries whose port `ports` no longer lists; they are destroyed by the caller,
// outside the lock.
template <class Map>
std::vector<typename Map::mapped_type> take_unlisted(Map& map, const std::vector<MidiPort>& ports) {
  std::vector<typename Map::mapped_type> gone;
  for (auto it = map.begin(); it != map.end();) {
    if (listed(ports, it->second.port)) {
      ++it;
    } else {
      // The value is moved out before erase destroys its node, and erase answers the next entry,
      // so none is skipped.
      gone.push_back(std::move(it->second));
      it = map.erase(it);
    }
  }
  return gone;
}

nlohmann::ordered_json port_json(const MidiPort& port) {
  nlohmann::ordered_json json;
  json["id"] = port.id;
  json["name"] = port.name;
  json["protocol"] = protocol_text(port.protocol);
  json["source"] = port.source;
  json["deviceKey"] = port.deviceKey ? nlohmann::ordered_json(*port.deviceKey) : nlohmann::ordered_json(nullptr);
  return json;
}

}  // namespace

std::string_view protocol_text(Protocol protocol) { return protocol == Protocol::Midi2 ? "midi2" : "midi1"; }

std::string to_json(const MidiPorts& ports) {
  nlohmann::ordered_json json;
  json["inputs"] = nlohmann::ordered_json::array();
  json["outputs"] = nlohmann::ordered_json::array();
  for (const auto& port : ports.inputs) json["inputs"].push_back(port_json(port));
  for (const auto& port : ports.outputs) json["outputs"].push_back(port_json(port));
  // The replace handler writes U+FFFD for invalid UTF-8, as in a port name; the default handler
  // would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> removed_from(const std::vector<MidiPort>& old, const std::vector<MidiPort>& now) {
  std::vector<std::string> removed;
  for (const auto& port : old) {
    // Ports are matched by id alone, so one that only changed its name is not reported. Old a, b
    // against now b, c gives a.
    if (!listed(now, port.id)) removed.push_back(port.id);
  }
  return removed;
}

Registry::Registry(std::vector<std::shared_ptr<PortSource>> sources, std::string primary)
    : sources_(std::move(sources)), primary_(std::move(primary)), outputs_(std::make_shared<Outputs>()) {}

Registry::~Registry() = default;

std::vector<MidiPort> Registry::hidden(std::vector<MidiPort> ports) const {
  std::set<std::string> twins;
  for (const auto& port : ports) {
    // The keys are collected in a pass of their own because a primary port may stand before its
    // twin. A primary port with key k is then left out if another source lists a MIDI 2.0 port
    // with key k. Inputs and outputs are filtered in separate calls, so a twin among the inputs
    // hides no output.
    if (port.source != primary_ && port.protocol == Protocol::Midi2 && port.twinKey) twins.insert(*port.twinKey);
  }
  std::vector<MidiPort> kept;
  kept.reserve(ports.size());
  for (auto& port : ports) {
    if (port.source == primary_ && port.twinKey && twins.count(*port.twinKey) != 0) continue;
    bool hide = false;
    for (const auto& source : sources_) {
      if (source->hides(port)) {
        hide = true;
        break;
      }
    }
    if (!hide) kept.push_back(std::move(port));
  }
  return kept;
}

Result<MidiPorts> Registry::list() const {
  MidiPorts all;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& source : sources_) {
    auto listing = source->list();
    if (!listing) {
      failures.emplace_back(source->name(), listing.error());
      continue;
    }
    for (auto& port : listing->inputs) all.inputs.push_back(std::move(port));
    for (auto& port : listing->outputs) all.outputs.push_back(std::move(port));
  }
  for (const auto& [name, text] : failures) {
    // A failure of the primary source fails the whole listing, even if others answered. A failure
    // elsewhere costs only that source's ports and a line on stderr.
    if (name == primary_) return Error{text};
  }
  for (const auto& [name, text] : failures) {
    std::string line = "the " + name + " MIDI ports could not be listed: " + text + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return MidiPorts{hidden(std::move(all.inputs)), hidden(std::move(all.outputs))};
}

std::optional<std::pair<PortSource*, std::string_view>> Registry::route(std::string_view id) const {
  for (const auto& source : sources_) {
    std::string_view name = source->name();
    // With a source named usb, "usb:20:0" gives that source and "20:0". The size test keeps
    // id[name.size()] in range, and the colon test stops usb from matching "usb2:1". The answered
    // text is a view into id and must not outlive it.
    if (id.size() > name.size() && id.substr(0, name.size()) == name && id[name.size()] == ':') {
      return std::make_pair(source.get(), id.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

Result<uint64_t> Registry::open_input(std::string_view id, UmpSink sink) {
  // The place is taken before the source is asked, so a refusal at the limit opens no port.
  auto place = Place<Inputs>::hold(inputs_);
  if (!place) return Error{limit_text()};
  auto target = route(id);
  if (!target) return Error{player::joined(kNoSourceHolds, id)};
  auto opened = target->first->open_input(target->second, std::move(sink));
  if (!opened) return Error{std::move(opened).take_error()};
  uint64_t connection = next_.fetch_add(1);
  // The id is stored with its source prefix, because retain compares it with the full ids of a
  // listing.
  place->fill(connection, Opened<std::unique_ptr<KeepAlive>>{std::move(*opened), std::string(id)});
  return connection;
}

Result<uint64_t> Registry::open_output(std::string_view id) {
  auto place = Place<Outputs>::hold(*outputs_);
  if (!place) return Error{limit_text()};
  auto target = route(id);
  if (!target) return Error{player::joined(kNoSourceHolds, id)};
  auto opened = target->first->open_output(target->second);
  if (!opened) return Error{std::move(opened).take_error()};
  uint64_t connection = next_.fetch_add(1);
  place->fill(connection, OutputEntry{{std::move(*opened), 0}, std::string(id)});
  return connection;
}

void Registry::close_input(uint64_t connection) {
  // Declared outside the locked block so that the connection is destroyed after the lock is
  // released. An unknown or already closed number returns early and changes nothing.
  std::optional<Opened<std::unique_ptr<KeepAlive>>> gone;
  {
    std::lock_guard guard(inputs_.lock);
    auto it = inputs_.map.find(connection);
    if (it == inputs_.map.end()) return;
    gone = std::move(it->second);
    inputs_.map.erase(it);
  }
}

void Registry::close_output(uint64_t connection) {
  std::optional<OutputEntry> gone;
  {
    std::lock_guard guard(outputs_->lock);
    auto it = outputs_->map.find(connection);
    if (it == outputs_->map.end()) return;
    gone = std::move(it->second);
    outputs_->map.erase(it);
  }
}

bool Registry::has_output(uint64_t connection) const {
  std::lock_guard guard(outputs_->lock);
  // The answer holds only while the lock is held; the output may be closed right after the return.
  return outputs_->map.count(connection) != 0;
}

void Registry::retain(const MidiPorts& ports) {
  {
    std::unique_lock guard(inputs_.lock);
    auto gone = take_unlisted(inputs_.map, ports.inputs);
    // gone is destroyed before guard, being declared later, so without this unlock the connections
    // would close under the lock. The outputs' lock is taken only afterwards, so the two are never
    // held together.
    guard.unlock();
  }
  std::unique_lock guard(outputs_->lock);
  auto gone = take_unlisted(outputs_->map, ports.outputs);
  guard.unlock();
}

void Registry::close_all() {
  {
    std::unique_lock guard(inputs_.lock);
    auto gone = std::move(inputs_.map);
    // A moved-from map is valid but its contents are unspecified; clear makes sure it is empty for
    // later opens.
    inputs_.map.clear();
    guard.unlock();
  }
  std::unique_lock guard(outputs_->lock);
  auto gone = std::move(outputs_->map);
  outputs_->map.clear();
  guard.unlock();
}

}  // namespace tavrin::shell::midi
