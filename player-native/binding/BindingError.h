#pragma once

#include <stdexcept>
#include <string>

namespace tavrin::binding {

// A refused argument or state of the audio binding. Host functions catch exactly this type and throw a
// plain JavaScript Error whose message is what() unchanged; other failures pass through.
class BindingError : public std::runtime_error {
 public:
  explicit BindingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tavrin::binding
