#pragma once

#include <stdexcept>
#include <string>

namespace tavrin::binding {

// What a typed array whose view leaves its buffer (as the buffer is after the view's getters ran) gives.
inline constexpr const char* kViewPastBuffer = "a typed array's view reaches past its buffer";

// A refused argument or state of the audio binding. Host functions catch exactly this type and throw a
// plain JavaScript Error whose message is what() unchanged; other failures pass through.
class BindingError : public std::runtime_error {
 public:
  explicit BindingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tavrin::binding
