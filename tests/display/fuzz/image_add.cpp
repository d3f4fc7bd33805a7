/*
 * Passes each input from libFuzzer to the image cache check, which aborts on a broken rule.
 */
#include "DisplayFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tavrin::player::display::fuzz::imageAdd(data, size);
}
