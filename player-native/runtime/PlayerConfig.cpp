/*
 * Turns the host's configuration record into a PlayerConfig that owns its strings and bytecode, or
 * refuses the record as a whole. All the checks come first, in the order size, bytecode source,
 * sample rate and fence mode, so nothing is copied for a record that is refused. The fence mode,
 * export folder and live audio fields are read only once covers() has found them inside the
 * record's own size.
 */
#include "runtime/PlayerConfig.h"

#include <cmath>

#include "runtime/RecordSize.h"

namespace tavrin::player {

namespace {

bool pathGiven(const char* path) { return path && path[0] != '\0'; }

bool imageGiven(const TavrinPlayerConfig& record) { return record.bytecode && record.bytecodeSize != 0; }

std::optional<double> readSampleRate(double rate) {
  if (rate == 0) return PlayerConfig::kDefaultSampleRate;
  // NaN fails every comparison and is refused with the rest.
  if (!std::isfinite(rate) || !(rate >= 0) || rate > PlayerConfig::kMaxSampleRate) return std::nullopt;
  return rate;
}

}  // namespace

std::optional<PlayerConfig> PlayerConfig::read(const TavrinPlayerConfig* record, TavrinPlayerStatus& status) {
  status = TAVRIN_PLAYER_INVALID_ARGUMENT;
  const TavrinPlayerConfig* sized = readSized(record);
  if (!sized) return std::nullopt;
  const TavrinPlayerConfig& r = *sized;

  const bool byPath = pathGiven(r.bytecodePath);
  // Exactly one source must be given: equal answers mean both or neither. An image pointer with
  // size 0 counts as not given.
  if (byPath == imageGiven(r)) return std::nullopt;
  const auto rate = readSampleRate(r.sampleRate);
  if (!rate) return std::nullopt;
  uint32_t fenceMode = 0;
  // A record too short for this field keeps mode 0; a covered field holding 3 is refused.
  if (covers(r, &TavrinPlayerConfig::frameFenceMode)) {
    fenceMode = r.frameFenceMode;
    if (fenceMode > kMaxFrameFenceMode) return std::nullopt;
  }

  PlayerConfig config;
  if (byPath)
    config.bytecodePath = r.bytecodePath;
  else
    config.bytecode.assign(r.bytecode, r.bytecode + r.bytecodeSize);
  // A limit of 0 asks for the default, so the host cannot express "no limit" with it.
  config.heapLimit = r.heapLimit ? r.heapLimit : kDefaultHeapLimit;
  config.timeLimitMs = r.timeLimitMs ? r.timeLimitMs : kDefaultTimeLimitMs;
  config.sampleRate = *rate;
  config.frameDrivenTime = r.frameDrivenTime != 0;
  config.useTestAdapter = r.useTestAdapter != 0;
  config.nullAudio = r.nullAudio != 0;
  config.callback = r.callback;
  config.user = r.user;
  if (covers(r, &TavrinPlayerConfig::exportFolder) && r.exportFolder) config.exportFolder = r.exportFolder;
  config.frameFenceMode = fenceMode;
  config.liveAudio = covers(r, &TavrinPlayerConfig::liveAudio) && r.liveAudio != 0;
  status = TAVRIN_PLAYER_OK;
  return config;
}

}  // namespace tavrin::player
