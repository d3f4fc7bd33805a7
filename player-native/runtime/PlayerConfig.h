#pragma once
// The validated copy of the host's TavrinPlayerConfig.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_player.h"

namespace tavrin::player {

struct PlayerConfig {
  static constexpr uint64_t kDefaultHeapLimit = 268'435'456;
  static constexpr uint32_t kDefaultTimeLimitMs = 10'000;
  static constexpr double kDefaultSampleRate = 48'000;
  static constexpr double kMaxSampleRate = 192'000;
  static constexpr uint32_t kMaxFrameFenceMode = 2;

  std::string bytecodePath;
  std::vector<uint8_t> bytecode;  // empty when a path is given
  uint64_t heapLimit = kDefaultHeapLimit;
  uint32_t timeLimitMs = kDefaultTimeLimitMs;
  double sampleRate = kDefaultSampleRate;
  bool frameDrivenTime = false;
  bool useTestAdapter = false;
  bool nullAudio = false;
  TavrinPlayerEventCallback callback = nullptr;
  void* user = nullptr;
  std::string exportFolder;  // empty when none
  uint32_t frameFenceMode = 0;
  bool liveAudio = false;

  // Sets status to 1 first and to 0 only when it returns a configuration.
  static std::optional<PlayerConfig> read(const TavrinPlayerConfig* record, TavrinPlayerStatus& status);
};

}  // namespace tavrin::player
