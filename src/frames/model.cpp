/*
 * Turns the hub's records into JSON for the web UI and names the reasons why a kind or target is
 * unavailable. The json_of overloads for lists and Kinds convert their entries through the
 * overloads for single ones. Keys come out in the order they are assigned, so moving a line
 * changes the output.
 */
#include "frames/model.h"

#include <array>

namespace tavrin::shell::frames {

namespace {

using webview::OrderedJson;

struct ReasonNames {
  std::string_view json;
  std::string_view message;
};

// Indexed by the enum's number, so the rows must keep the order of UnavailableReason: NotYet is 4
// and finds the fifth row. A number past the table makes at() throw.
constexpr std::array<ReasonNames, 7> kReasonNames = {{
    {"denied", "Denied"},
    {"error", "Error"},
    {"limit", "Limit"},
    {"missing", "Missing"},
    {"notYet", "NotYet"},
    {"off", "Off"},
    {"unsupported", "Unsupported"},
}};

}  // namespace

std::string_view json_name(UnavailableReason reason) { return kReasonNames.at(static_cast<size_t>(reason)).json; }

std::string_view message_name(UnavailableReason reason) {
  return kReasonNames.at(static_cast<size_t>(reason)).message;
}

OrderedJson json_of(const SourceEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["label"] = entry.label;
  return out;
}

OrderedJson json_of(const std::vector<SourceEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : entries) out.push_back(json_of(entry));
  return out;
}

OrderedJson json_of(const KindEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  // The key is left out for a usable kind; one that is off gets "off" here and false for
  // supported.
  if (entry.reason) out["reason"] = json_name(*entry.reason);
  out["supported"] = !entry.reason.has_value();
  return out;
}

OrderedJson json_of(const Kinds& kinds) {
  OrderedJson out = OrderedJson::object();
  out["kinds"] = OrderedJson::array();
  for (const auto& entry : kinds.kinds) out["kinds"].push_back(json_of(entry));
  out["targets"] = OrderedJson::array();
  for (const auto& entry : kinds.targets) out["targets"].push_back(json_of(entry));
  return out;
}

OrderedJson json_of(const PublishState& state) {
  OrderedJson out = OrderedJson::object();
  out["frames"] = state.frames;
  if (state.tally) {
    OrderedJson tally = OrderedJson::object();
    tally["preview"] = state.tally->preview;
    tally["program"] = state.tally->program;
    out["tally"] = std::move(tally);
  } else {
    out["tally"] = nullptr;
  }
  // Zero receivers is written as 0; null is kept for a target that cannot tell.
  out["receivers"] = state.receivers ? OrderedJson(*state.receivers) : OrderedJson(nullptr);
  out["droppedAudio"] = state.dropped_audio;
  return out;
}

OrderedJson json_of(const Opened& opened) {
  OrderedJson out = OrderedJson::object();
  out["connection"] = opened.connection;
  out["inbound"] = opened.inbound == Inbound::Channel ? "channel" : "sharedBuffer";
  return out;
}

OrderedJson json_of(const Delivery& delivery) {
  OrderedJson out = OrderedJson::object();
  out["replaced"] = delivery.replaced;
  return out;
}

EndWatch unwatched() {
  // A real callable rather than an empty function, which would throw when a source called it.
  return [](bool) {};
}

}  // namespace tavrin::shell::frames
