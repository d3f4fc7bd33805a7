// Random sequences of WebGPU calls, under random short time limits, ended at random points: each input makes a
// player through the C interface, posts its bytes as steps of the program's fixed grammar (every byte string
// is a valid sequence), pings it between posts and destroys it, sometimes with everything still running. The
// host must live, each ping be answered once the task before it ends, and destroy return OK.
//
// Input: byte 0 sets the time limit (20 to 200 ms); then each control byte is one of
//   post   a length byte, then that many (mod 48) bytes as one message of steps (not waited for)
//   ping   and wait for its answer
//   pause  (control >> 3) ms, so that posts land at different points of the tasks before them
//   end    destroy now, without (control bit 3) or after a last ping
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gpuFuzzProgram.pack.h"
#include "tavrin_player.h"

namespace {

constexpr auto kBound = std::chrono::seconds(60);

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "gpu_calls: %s\n", why);
  std::abort();
}

class Events {
 public:
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(json, length);
    if (std::getenv("GPU_CALLS_EVENTS")) std::fprintf(stderr, "%.*s\n", int(length), json);
    self->changed_.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // Waits for an event from `from` on holding `want`, or one holding `lost`; answers which came, or 0 after the
  // bound.
  int waitFor(size_t from, std::string_view want, std::string_view lost) {
    std::unique_lock lock(mutex_);
    int found = 0;
    changed_.wait_for(lock, kBound, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(want) != std::string::npos) found = 1;
        else if (lines_[i].find(lost) != std::string::npos) found = 2;
        if (found) return true;
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

void post(TavrinPlayer* player, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    const TavrinPlayerStatus status =
        tavrin_player_post(player, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (status == TAVRIN_PLAYER_OK) return;
    if (status != TAVRIN_PLAYER_QUEUE_FULL || std::chrono::steady_clock::now() > deadline) fail("a post was refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A runtime that ran out of memory starts again and may drop what was queued for the old one: a ping it
// dropped is asked again.
void ping(TavrinPlayer* player, Events& events, int& pings) {
  for (int tries = 0; tries < 8; ++tries) {
    const size_t from = events.size();
    const int n = ++pings;
    post(player, "{\"ping\":" + std::to_string(n) + "}");
    const int came = events.waitFor(from, "\"kind\":\"pong\",\"n\":" + std::to_string(n) + ",", "\"programLost\"");
    if (came == 1) return;
    if (came == 0) fail("a ping was not answered");
  }
  fail("the runtime kept starting again");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("EGL_PLATFORM", "surfaceless", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto program = tavrin::packed::gpuFuzzProgram();
  Events events;
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.timeLimitMs = 20 + (data[0] % 10) * 20;
  // Small enough that a step running out of memory starts the runtime again soon.
  config.heapLimit = 64ull << 20;
  config.nullAudio = 1;
  config.frameDrivenTime = 1;
  config.callback = &Events::callback;
  config.user = &events;
  TavrinPlayer* player = nullptr;
  const TavrinPlayerStatus made = tavrin_player_create(&config, &player);
  // The program's start runs under the limit too: on a busy machine 20 ms may end it, and the player says so.
  if (made == TAVRIN_PLAYER_UNAVAILABLE && player == nullptr) return 0;
  if (made != TAVRIN_PLAYER_OK) fail("the player was not made");

  int pings = 0;
  bool lastPing = true;
  size_t at = 1;
  while (at < size) {
    const uint8_t control = data[at++];
    switch (control % 8) {
      case 5:
        ping(player, events, pings);
        break;
      case 6:
        std::this_thread::sleep_for(std::chrono::milliseconds(control >> 3));
        break;
      case 7:
        lastPing = (control & 8) != 0;
        at = size;
        break;
      default: {
        const size_t end = std::min(size, at + 1 + (at < size ? data[at] % 48 : 0));
        std::string message = "{\"steps\":[";
        for (size_t i = at + 1; i < end; ++i) message += (i > at + 1 ? "," : "") + std::to_string(data[i]);
        message += "]}";
        post(player, message);
        at = end;
      }
    }
  }
  if (lastPing) ping(player, events, pings);
  if (tavrin_player_destroy(player) != TAVRIN_PLAYER_OK) fail("destroy did not return OK");
  return 0;
}
