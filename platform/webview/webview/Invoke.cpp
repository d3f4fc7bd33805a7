/*
 * Picks a command's arguments and headers out of one call and words the refusals sent back. The
 * json and channel readers go through lookup, which marks an absent value with a null pointer, and
 * turn that into InvokeError. take searches the body itself because it changes it, so a reader
 * used on the same key afterwards no longer sees the value.
 */
#include "webview/Invoke.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kChannelKey = "__channel";
constexpr std::string_view kExpectedChannel = "expected a channel, got ";

}  // namespace

std::string missingKeyMessage(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalidArgsMessage(std::string_view command, std::string_view key, std::string_view error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(error);
}

std::string stateNotManagedMessage(std::string_view command, std::string_view field) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// A body that is not a JSON object gives the same null pointer as a missing key. A key holding
// JSON null counts as present.
const Json* Invoke::lookup(std::string_view key) const {
  const auto* json = std::get_if<Json>(&body);
  if (json == nullptr || !json->is_object()) return nullptr;
  auto found = json->find(key);
  return found == json->end() ? nullptr : &*found;
}

const Json& Invoke::json(std::string_view key) const {
  const Json* value = lookup(key);
  if (value == nullptr) throw InvokeError(missingKeyMessage(command, key));
  return *value;
}

Json Invoke::take(std::string_view key) {
  auto* body = std::get_if<Json>(&this->body);
  if (body == nullptr || !body->is_object()) throw InvokeError(missingKeyMessage(command, key));
  auto found = body->find(key);
  if (found == body->end()) throw InvokeError(missingKeyMessage(command, key));
  // The key stays in the object with null in place of its value, so a second take returns null
  // instead of throwing.
  return std::move(*found);
}

Channel Invoke::channel(std::string_view key) const {
  const Json* value = lookup(key);
  if (value == nullptr) throw InvokeError(missingKeyMessage(command, key));
  const Json* id = nullptr;
  if (value->is_object()) {
    auto found = value->find(kChannelKey);
    // An id of 7 passes; -1, 7.5 and "7" are refused as not a channel.
    if (found != value->end() && found->is_number_unsigned()) id = &*found;
  }
  if (id == nullptr) {
    throw InvokeError(invalidArgsMessage(command, key, std::string(kExpectedChannel) + args::describe(*value)));
  }
  return Channel(webview, id->get<uint64_t>());
}

bool Invoke::repeated(std::string_view key) const { return repeatedKeys.contains("", key); }

std::optional<std::string> Invoke::header(std::string_view name) const {
  std::string lower(name);
  // The cast matters because std::tolower is undefined for the negative values a plain char may
  // hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto found = headers.find(lower);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrin::webview
