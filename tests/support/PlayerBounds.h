#pragma once
// One entry of a binding's table made to cost more and more through a player driven by its C interface, with a
// time limit of 600 ms: the program builds the entry's input at a size in one message (or, past what one
// message's time builds, over several) and makes the one call in the next, the size growing until the call
// passes the limit. Then "timeout" must come within twice the limit of the post, and once more at four times
// that size (where an unstopped call would take four limits at the least), the next message must be
// answered, and resident memory must come back. An entry the program has no recipe for fails, named; one
// whose cost no size changes is told apart ("fixedCost"), one that a binding refuses past a size is bounded by
// that refusal, and one whose every size ends inside the limit is "finished".

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "PlayerHarness.h"
#include "boundsProgram.pack.h"
#include "tavrin_player.h"

namespace tavrin::player::testing {

inline constexpr uint32_t kBoundsLimitMs = 600;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define TAVRIN_BOUNDS_ADDRESS_SANITIZER 1
inline constexpr uint32_t kBoundsSlowdown = 2;
#else
inline constexpr uint32_t kBoundsSlowdown = 1;
#endif
#else
inline constexpr uint32_t kBoundsSlowdown = 1;
#endif

// Resident memory of this process, in bytes, after freed memory went back to the system.
inline uint64_t residentBytes() {
#ifdef TAVRIN_BOUNDS_ADDRESS_SANITIZER
  // AddressSanitizer's allocator keeps what was freed (its quarantine, and its own free lists) until told.
  __sanitizer_purge_allocator();
#endif
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

class BoundsPlayer {
 public:
  BoundsPlayer() {
    const std::span<const uint8_t> program = packed::boundsProgram();
    TavrinPlayerConfig config{};
    config.size = sizeof config;
    config.bytecode = program.data();
    config.bytecodeSize = program.size();
    config.timeLimitMs = kBoundsLimitMs;
    config.heapLimit = 1ull << 30;
    config.nullAudio = 1;
    config.frameDrivenTime = 1;
    config.callback = &EventLog::callback;
    config.user = &events;
    status = tavrin_player_create(&config, &handle);
  }
  ~BoundsPlayer() {
    if (handle) EXPECT_EQ(tavrin_player_destroy(handle), TAVRIN_PLAYER_OK);
  }
  BoundsPlayer(const BoundsPlayer&) = delete;
  BoundsPlayer& operator=(const BoundsPlayer&) = delete;

  TavrinPlayerStatus post(const nlohmann::json& message) {
    const std::string text = message.dump();
    return tavrin_player_post(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // The first event after `from` that answers the message `what` (done or refused) or reports a time-out.
  nlohmann::json answer(const std::string& what, size_t from) {
    const std::string done = "\"do\":\"" + what + "\"";
    for (size_t seen = from;;) {
      const int at = events.waitFor("\"kind\":", seen);
      if (at < 0) return {{"kind", "silent"}};
      const std::string line = events.lines()[size_t(at)];
      if (line.find(R"("kind":"runtimeError")") != std::string::npos) {
        if (line.find(R"("message":"timeout: )") != std::string::npos) return {{"kind", "timeout"}};
        return {{"kind", "error"}, {"line", line}};
      }
      if (line.find(done) != std::string::npos) return nlohmann::json::parse(line);
      seen = size_t(at) + 1;
    }
  }

  // Makes the canvases and the device the display recipes draw on.
  bool ready() {
    if (status != TAVRIN_PLAYER_OK || post({{"do", "canvas"}}) != TAVRIN_PLAYER_OK) return false;
    return events.waitFor(R"("kind":"canvas")") >= 0;
  }

  EventLog events;
  TavrinPlayerStatus status = TAVRIN_PLAYER_FAILED;
  TavrinPlayer* handle = nullptr;
};

struct BoundsOutcome {
  std::string how;           // "timeout", "refused", "fixedCost", "noRecipe", "unbuilt" (the input took the limit)
  uint64_t largest = 0;      // the largest size whose call was made
  double postToEndMs = 0;    // of that call
  std::string message;
  // After the first time-out, the call at four times that size, which no call of a cost at least linear in
  // its size could end inside twice the limit unless stopped: what its input or call came to, and when.
  std::string beyond;
  double beyondPostToEndMs = 0;
};

// One size of an entry: its input built, then its call made.
struct BoundsStep {
  std::string how;  // "done", "timeout", "unbuilt", "largest", "refused", "error", or the program's outcome
  std::chrono::steady_clock::duration took{};  // post to answer of the call
  std::string message;
};

inline BoundsStep boundsStep(BoundsPlayer& player, const std::string& table, const std::string& entry,
                             uint64_t size) {
  size_t from = player.events.lines().size();
  EXPECT_EQ(player.post({{"do", "prepare"}, {"table", table}, {"entry", entry}, {"size", size}}), TAVRIN_PLAYER_OK);
  nlohmann::json prepared = player.answer("prepare", from);
  while (prepared["kind"] == "done" && prepared["outcome"] == "more") {
    from = player.events.lines().size();
    EXPECT_EQ(player.post({{"do", "more"}}), TAVRIN_PLAYER_OK);
    prepared = player.answer("more", from);
  }
  if (prepared["kind"] == "timeout") return {"unbuilt"};
  if (prepared["kind"] != "done")
    return {prepared["kind"] == "refused" ? "refused" : "error", {}, prepared.dump()};
  if (prepared["outcome"] != "prepared") return {prepared["outcome"].get<std::string>()};
  from = player.events.lines().size();
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_EQ(player.post({{"do", "run"}}), TAVRIN_PLAYER_OK);
  const nlohmann::json ran = player.answer("run", from);
  BoundsStep step{"done", std::chrono::steady_clock::now() - posted};
  if (ran["kind"] == "timeout") {
    step.how = "timeout";
  } else if (ran["kind"] != "done") {
    step.how = ran["kind"] == "refused" ? "refused" : "error";
    step.message = ran.dump();
  }
  return step;
}

inline double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Grows `entry` of `table` until its call passes the limit (at most 2^30) and checks what follows.
inline BoundsOutcome scaleUntilTimeout(BoundsPlayer& player, const std::string& table, const std::string& entry) {
  BoundsOutcome outcome;
  const auto limit = std::chrono::milliseconds(kBoundsLimitMs);
  for (uint64_t size = 4; size <= (uint64_t{1} << 30);) {
    const BoundsStep step = boundsStep(player, table, entry, size);
    if (step.how == "largest") break;  // every size the entry takes ended inside the limit
    if (step.how == "unbuilt" || step.how == "refused" || step.how == "error") {
      outcome.how = step.how;
      outcome.message = step.message;
      break;
    }
    if (step.how != "done" && step.how != "timeout") {
      outcome.how = step.how;
      return outcome;
    }
    outcome.largest = size;
    outcome.postToEndMs = milliseconds(step.took);
    if (step.how == "timeout") {
      outcome.how = "timeout";
      const BoundsStep beyond = boundsStep(player, table, entry, 4 * size);
      outcome.beyond = beyond.how;
      outcome.beyondPostToEndMs = milliseconds(beyond.took);
      EXPECT_NE(beyond.how, "error") << "at size " << 4 * size << ": " << beyond.message;
      break;
    }
    EXPECT_LT(step.took, 2 * kBoundsSlowdown * limit) << "size " << size << " finished long past the limit";
    // Cheap calls grow faster.
    size *= step.took < limit / 20 ? 8 : 2;
  }
  if (outcome.how.empty()) outcome.how = "finished";  // every size's call ended inside the limit
  // Whatever ended the growth, the player goes on.
  const size_t from = player.events.lines().size();
  EXPECT_EQ(player.post({{"do", "echo"}}), TAVRIN_PLAYER_OK);
  EXPECT_EQ(player.answer("echo", from)["kind"], "done") << "the next message was not answered";
  return outcome;
}

// The line of the report for one entry.
inline void reportBounds(const std::string& table, const std::string& entry, const BoundsOutcome& outcome) {
  std::string beyond;
  if (!outcome.beyond.empty())
    beyond = "; at " + std::to_string(4 * outcome.largest) + " " + outcome.beyond +
             (outcome.beyondPostToEndMs > 0 ? ", post to end " + std::to_string(std::lround(outcome.beyondPostToEndMs)) + " ms" : "");
  std::printf("bounds: %s %s: %s, largest size %llu, post to end %.0f ms%s%s%s\n", table.c_str(), entry.c_str(),
              outcome.how.c_str(), static_cast<unsigned long long>(outcome.largest), outcome.postToEndMs,
              beyond.c_str(), outcome.message.empty() ? "" : ": ", outcome.message.c_str());
}

// The checks every entry answers to, on a player of its own: besides the outcome's, resident memory once the
// player is destroyed stays near what it was while the player stood ready, before the entry ran (the
// program's heap is collected only when the engine wants, so only the player's end frees it for certain).
// The time-out comes within twice the limit of the post; `limits` more for an entry whose largest step is one
// library call the meter cannot stop.
inline void expectEntryBounded(const std::string& table, const std::string& entry, double limits = 2.0) {
  BoundsOutcome outcome;
  uint64_t before = 0;
  {
    BoundsPlayer player;
    ASSERT_TRUE(player.ready()) << ::testing::PrintToString(player.events.lines());
    before = residentBytes();
    outcome = scaleUntilTimeout(player, table, entry);
  }
  const uint64_t after = residentBytes();
  // Under AddressSanitizer freed memory waits in its quarantine (256 MB) before it goes back.
  const uint64_t slack = (kBoundsSlowdown > 1 ? uint64_t{320} : uint64_t{64}) << 20;
  EXPECT_LT(after, before + slack)
      << "resident memory grew from " << before / 1048576 << " to " << after / 1048576 << " MB";
  reportBounds(table, entry, outcome);
  EXPECT_NE(outcome.how, "noRecipe") << table << " " << entry << " has no scaling recipe in the bounds program";
  EXPECT_NE(outcome.how, "error") << outcome.message;
  if (outcome.how == "timeout")
    EXPECT_LT(outcome.postToEndMs, limits * kBoundsSlowdown * kBoundsLimitMs)
        << "the time-out came " << outcome.postToEndMs << " ms after the post";
  EXPECT_LT(outcome.beyondPostToEndMs, limits * kBoundsSlowdown * kBoundsLimitMs)
      << "at four times the size of the first time-out, the call ended " << outcome.beyondPostToEndMs
      << " ms after the post";
}

}  // namespace tavrin::player::testing
