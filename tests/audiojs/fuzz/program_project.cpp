// Whole messages posted to our shipped player program through the C interface, from any bytes: the seeds are
// projects with audio batches, scenes and canvases, and the mutations make them malformed. After each one the
// player renders audio through the host's own path and draws a frame, and must still answer a plain project:
// nothing a message holds may stop the player, take its engines for good or make the program throw.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../ProgramEvents.h"

namespace {

using tavrin::audiojs::ProgramEvents;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t kBlock = 128;

struct Rig {
  ProgramEvents events;
  TavrinPlayer* player = nullptr;
  double frameTime = 0;
  int syncs = 0;

  Rig() {
    TavrinPlayerConfig config = tavrin::audiojs::programConfig(events);
    config.nullAudio = 1;
    config.frameDrivenTime = 1;
    require(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_OK);
    require(events.waitFor(R"("kind":"ready")"));
    require(tavrin_player_prepare_audio(player, 48000, kBlock, 0, 2) == TAVRIN_PLAYER_OK);
  }

  void post(const std::string& text) {
    TavrinPlayerStatus status = TAVRIN_PLAYER_QUEUE_FULL;
    for (int tries = 0; tries < 10000 && status == TAVRIN_PLAYER_QUEUE_FULL; ++tries) {
      status = tavrin_player_post(player, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      if (status == TAVRIN_PLAYER_QUEUE_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    require(status == TAVRIN_PLAYER_OK);
  }

  // Renders blocks through the host's audio path with a frame after each; whether the left channel held value.
  bool play(int blocks, float value = NAN) {
    float left[kBlock], right[kBlock];
    float* outputs[] = {left, right};
    bool heard = false;
    for (int b = 0; b < blocks && !heard; ++b) {
      require(tavrin_player_process(player, nullptr, outputs, kBlock, nullptr, nullptr, 0) == TAVRIN_PLAYER_OK);
      for (float sample : left) heard = heard || sample == value;
      // A frame finds the queue full only while the program is behind; the next one goes in its place.
      const TavrinPlayerStatus frame = tavrin_player_frame(player, (frameTime += 16));
      require(frame == TAVRIN_PLAYER_OK || frame == TAVRIN_PLAYER_QUEUE_FULL);
    }
    return heard;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig();
  const size_t from = rig->events.count();
  // The C interface refuses an empty message before the program sees it.
  if (size == 0) return 0;
  rig->post(std::string(reinterpret_cast<const char*>(data), size));
  rig->play(4);
  // A plain project after it is still taken in, and its audio sounds on an engine of its own.
  const std::string name = "sync-" + std::to_string(++rig->syncs);
  rig->post(R"({"kind":"project","project":{"name":")" + name +
            R"(","audio":[[0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"const"],[3,2,"value",0.5],)"
            R"([2,1,2,0],[4,[1]],[5]]}})");
  require(rig->events.waitFor(R"("kind":"projectLoaded","name":")" + name + '"', from));
  require(rig->play(375, 0.5f));
  // The program answers what it cannot take with a warning; an error means it threw.
  require(rig->events.holding(R"({"kind":"diagnostic","level":"error")", from).empty());
  // The player's threads must be gone before any static they use is destroyed at exit, those made while this
  // input ran included: a handler registered now runs before their destructors.
  std::atexit([] {
    if (rig->player) tavrin_player_destroy(std::exchange(rig->player, nullptr));
  });
  return 0;
}
