// A scripted table of the player's entry points, for statuses the real player cannot give on demand,
// for the order of calls at release, and for runs under ThreadSanitizer (libnode has no such build).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player/ffi.h"

namespace tavrin::host_test {

struct ScriptedDevice {
  std::optional<std::string> id;  // none: a null id pointer
  std::optional<std::string> name;
  bool isDefault = false;
};

// One process-wide script; `reset` before each test.
struct Script {
  std::mutex mutex;
  std::vector<std::string> calls;  // entry names in call order (creates as "create", releases as named)
  std::vector<std::vector<uint8_t>> configs;  // each create's configuration record, as bytes
  std::vector<std::optional<std::string>> exportFolders;  // the folder text each create saw
  std::vector<uint32_t> createStatuses;  // answered in turn; 0 once they run out
  std::atomic<uint32_t> status{0};  // what every other entry answers
  std::map<std::string, std::deque<uint32_t>> statusesOf;  // by entry name, answered in turn before `status`
  std::vector<TavrinPlayerViewAttach> attaches;  // each view attach's record
  std::vector<std::vector<double>> frames;  // each set_frame's x, y, width, height, scale
  std::vector<TavrinPlayerWindowConfig> windows;  // each window open's record (title pointer not kept)
  std::vector<std::string> windowTitles;
  std::optional<std::vector<ScriptedDevice>> devices;  // none: the listing fails (7)
  // Listed instead when the configuration asks for null audio.
  std::vector<ScriptedDevice> nullDevices{{std::string("null:"), std::string("Null"), true}};
  std::string report;
  std::vector<uint8_t> recording;
  std::vector<uint32_t> renderSizes;  // capacity given to each render
  std::vector<std::string> audioStarts;  // "" for the default device
  std::atomic<uint64_t> clock{42};
  // Each frame release: the buffer id and whether a fence came with it (the fence is closed here).
  std::vector<std::pair<uint32_t, bool>> releases;
  std::vector<std::vector<int32_t>> screens;  // each set_screen's x, y, active
  std::optional<std::array<uint8_t, 64>> probePattern;  // none: the probe call answers 7
  std::function<void()> duringRelease;  // runs inside each frame release, on the caller's thread
  std::function<void()> duringRender;  // runs inside each offscreen render, on the caller's thread
  // The streaming calls record what they were given (and frame_in answers as named) only when asked, so that
  // they stay allocation-free otherwise.
  std::atomic<bool> recordStreaming{false};
  struct AudioIn {
    uint32_t slot = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;
    bool hasSamples = false;
    std::vector<float> samples;
    uint64_t timeNs = 0;
  };
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> midiIns;  // bytes and time of each midi_in
  std::vector<AudioIn> audioIns;
  std::vector<std::pair<uint32_t, uint32_t>> frameIns;  // kind and slot of each frame_in
  std::vector<TavrinPlayerSharedTexture> textureIns;
  std::optional<TavrinPlayerOutputTap> tap;  // the last tap placed with status 0
  // Every publish attach (target and record), accepted or not. An accepted sink is held by its player and
  // released, as the player does, when detached, replaced or the player is destroyed.
  std::vector<std::pair<uint32_t, TavrinPlayerPublishSink>> publishAttaches;
  std::vector<void*> sinkReleases;  // the user pointer of each release, in order

  void reset();
  std::vector<std::string> takeCalls();
};

Script& script();
const shell::player::ffi::EntryPoints& scriptedEntryPoints();

}  // namespace tavrin::host_test
