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

// A shared texture whose record passed its checks. Whether its kind can be imported is the caller's question.
struct PlayerSharedTextureIn {
  static constexpr uint32_t kMaxSide = 65'535;
  static constexpr uint32_t kMaxSyncKind = 2;
  static constexpr uint32_t kSyncKindNeedingHandle = 2;

  TavrinPlayerSharedTextureKind kind = 0;
  uint64_t handle = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t syncKind = 0;
  uint64_t syncHandle = 0;

  static std::optional<PlayerSharedTextureIn> read(const TavrinPlayerSharedTexture* record);
};

// A publish sink whose record passed its checks.
struct PlayerPublishSinkIn {
  static constexpr uint32_t kModeReadBack = 0;
  static constexpr uint32_t kModeSharedTexture = 1;
  static constexpr uint32_t kMaxReadBackRate = 30;
  static constexpr uint32_t kMaxTextureRate = 60;
  static constexpr uint32_t kMaxFrameSide = 960;

  void* user = nullptr;
  uint32_t mode = kModeReadBack;
  uint32_t framesPerSecond = 0;
  uint32_t maxSide = 0;
  void (*frame)(void*, const TavrinPlayerFrame*, uint64_t) = nullptr;
  std::optional<PlayerSharedTextureIn> texture;  // mode 1 only
  void (*copied)(void*, uint64_t) = nullptr;
  void (*state)(void*, int32_t*, int32_t*) = nullptr;
  void (*released)(void*) = nullptr;

  static std::optional<PlayerPublishSinkIn> read(const TavrinPlayerPublishSink* record);
};

}  // namespace tavrin::player
