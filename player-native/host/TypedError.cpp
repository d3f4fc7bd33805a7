/*
 * Builds a JavaScript exception from native text, taking its class from a known prefix.
 */
#include "host/TypedError.h"

#include <array>
#include <string>

namespace tavrin::player {

namespace {

constexpr std::string_view kSeparator = ": ";
constexpr std::string_view kPlainError = "Error";
constexpr std::array<std::string_view, 4> kErrorClasses = {"Error", "TypeError", "RangeError", "SyntaxError"};

}  // namespace

jsi::JSError typedError(jsi::Runtime& runtime, std::string_view text) {
  std::string_view className = kPlainError;
  std::string_view message = text;
  // "RangeError: too big" splits at 10, leaving "too big" from 12. An unlisted prefix, as in
  // "disk: full", stays in the message of a plain Error.
  const size_t colon = text.find(kSeparator);
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view prefix = text.substr(0, colon);
    for (std::string_view known : kErrorClasses) {
      if (prefix == known) {
        className = known;
        message = text.substr(colon + kSeparator.size());
        break;
      }
    }
  }
  // Looked up by name in this runtime's globals; the string copy supplies the terminating null a
  // string_view need not have.
  jsi::Function constructor = runtime.global().getPropertyAsFunction(runtime, std::string(className).c_str());
  jsi::Value error = constructor.callAsConstructor(
      runtime, jsi::String::createFromUtf8(runtime, reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return jsi::JSError(runtime, std::move(error));
}

}  // namespace tavrin::player
