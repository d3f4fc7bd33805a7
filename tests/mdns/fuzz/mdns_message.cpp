// The DNS message decoder on arbitrary packets: whatever it accepts, encoded again, decodes to the same
// message, and that encoding is stable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = tavrin::mdns::decode(std::span(data, size));
  if (!message) return 0;
  const auto bytes = tavrin::mdns::encode(*message);
  auto again = tavrin::mdns::decode(bytes);
  if (!again || !(*again == *message)) std::abort();
  if (tavrin::mdns::encode(*again) != bytes) std::abort();
  return 0;
}
