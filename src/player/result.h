// A value or an error text: what every call into the player answers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin::shell::player {

struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(state_); }
  // The error text moved out, for a reply that keeps it.
  std::string take_error() && { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, std::string> state_;
};

// One text of two, in one allocation: an error that echoes a large argument copies it once.
inline std::string joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out.append(head).append(tail);
  return out;
}

// Success, or the error text.
struct Done {};
using Status = Result<Done>;
inline Status done() { return Done{}; }

}  // namespace tavrin::shell::player
