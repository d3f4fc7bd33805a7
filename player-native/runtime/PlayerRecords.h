#pragma once
// Readers of the C interface's records whose checks need nothing but the record: each refuses a record that
// fails any check and otherwise returns what the player keeps, copied out of the host's memory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_player.h"

namespace tavrin::player {

// A performance window as the host asked for it.
struct PlayerWindowOptions {
  static constexpr const char* kDefaultTitle = "Tavrin";
  static constexpr double kDefaultWidth = 960;
  static constexpr double kDefaultHeight = 540;

  std::string title = kDefaultTitle;
  uint32_t display = 0;
  bool fullScreen = false;
  double width = kDefaultWidth;
  double height = kDefaultHeight;

  static std::optional<PlayerWindowOptions> read(const TavrinPlayerWindowConfig* record);
};

// The host's offer of a frame sink, with duplicate routes dropped in order.
struct FrameSinkOffer {
  void* user = nullptr;
  std::vector<TavrinPlayerFrameRoute> routes;
  std::vector<uint32_t> formats;
  std::vector<uint64_t> modifiers;
  std::array<uint8_t, 16> deviceUuid{};
  uint32_t hostFlag = 0;
  void (*bufferAdded)(void*, const TavrinPlayerFrameBuffer*) = nullptr;
  void (*bufferRemoved)(void*, uint32_t) = nullptr;
  void (*frameReady)(void*, const TavrinPlayerFrameReady*) = nullptr;

  static std::optional<FrameSinkOffer> read(const TavrinPlayerFrameSink* record);
};

// A CPU frame whose record passed its checks; the pixels stay borrowed from the host.
struct PlayerFrameIn {
  static constexpr uint32_t kMaxSide = 65'535;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  const uint8_t* pixels = nullptr;
  uint32_t sourceWidth = 0;   // the width when the record gave 0
  uint32_t sourceHeight = 0;  // the height when the record gave 0

  static std::optional<PlayerFrameIn> read(const TavrinPlayerFrame* record);
};

// An output tap whose record passed its checks.
struct PlayerOutputTapIn {
  void* user = nullptr;
  TavrinPlayerOutputTapCallback callback = nullptr;

  static std::optional<PlayerOutputTapIn> read(const TavrinPlayerOutputTap* record);
};

}  // namespace tavrin::player
