// The frame-sink record reader on arbitrary bytes: a refused record is fine; an accepted one must keep every
// rule of the record (distinct routes of at most three, the lists exactly as long as their counts).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/PlayerRecords.h"
#include "tavrin_player.h"

namespace {

void fuzzSinkAdded(void*, const TavrinPlayerFrameBuffer*) {}
void fuzzSinkRemoved(void*, uint32_t) {}
void fuzzSinkReady(void*, const TavrinPlayerFrameReady*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TavrinPlayerFrameSink record{};
  std::memcpy(&record, data, std::min(size, sizeof record));
  // Callback slots are kept null or not as the input says, but never point at garbage.
  record.bufferAdded = record.bufferAdded ? fuzzSinkAdded : nullptr;
  record.bufferRemoved = record.bufferRemoved ? fuzzSinkRemoved : nullptr;
  record.frameReady = record.frameReady ? fuzzSinkReady : nullptr;
  const auto offer = tavrin::player::FrameSinkOffer::read(&record);
  if (!offer) return 0;
  const auto& routes = offer->routes;
  if (record.size < sizeof record || routes.empty() || routes.size() > 3 || routes.size() > record.routeCount)
    __builtin_trap();
  for (size_t i = 0; i < routes.size(); ++i) {
    if (routes[i] > TAVRIN_PLAYER_ROUTE_COPY) __builtin_trap();
    if (std::count(routes.begin(), routes.end(), routes[i]) != 1) __builtin_trap();
  }
  if (offer->formats.size() != record.formatCount || offer->modifiers.size() != record.modifierCount)
    __builtin_trap();
  if (!std::equal(offer->formats.begin(), offer->formats.end(), record.formats)) __builtin_trap();
  if (!offer->bufferAdded || !offer->bufferRemoved || !offer->frameReady) __builtin_trap();
  return 0;
}
