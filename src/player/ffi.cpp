/*
 * Maps the player's status codes to English texts through a table, with a numeric text for codes
 * beyond it.
 */
#include "player/ffi.h"

#include <array>
#include <string_view>

namespace tavrin::shell::player::ffi {

namespace {

// The index is the status code, so the entries must keep their order.
constexpr std::array<std::string_view, 10> kStatusTexts = {
    "ok",
    "an argument is null, empty or out of range",
    "the player's queue is full",
    "the message is larger than the player takes",
    "this build or platform does not implement the call",
    "the runtime could not start",
    "the player's JavaScript thread did not answer in time",
    "the player tried and failed",
    "audio was not prepared",
    "the call came from the player's own JavaScript thread",
};

}  // namespace

// Status 9 takes the last entry; 10 gives "status 10" and 4294967295 gives "status -1".
std::string describe_status(uint32_t status) {
  if (status < kStatusTexts.size()) return std::string(kStatusTexts[status]);
  // Written as a signed 32-bit number.
  return "status " + std::to_string(static_cast<int32_t>(status));
}

}  // namespace tavrin::shell::player::ffi
