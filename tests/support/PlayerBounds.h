#pragma once
// One entry of a binding's table made to cost more and more through a player, with a time limit of one second
// for the call measured: the program builds the entry's input at a size in one message (or over several), with
// a limit the test sets far past the call's, and makes the one call in the next under the one-second limit,
// the size growing until the call passes the limit, and once more at twice that size. Then "timeout" must
// come within twice the limit of the post both times, the next message must be answered, and resident memory
// must come back. An entry the program has no recipe for fails, named; one whose cost no size changes is told
// apart ("fixedCost"), and one that a binding refuses past a size is bounded by that refusal.

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "PlayerHarness.h"
#include "boundsProgram.pack.h"
#include "host/ScriptHost.h"
#include "player/Player.h"
#include "tavrin/js/V8Runtime.h"
#include "tavrin_player.h"

namespace tavrin::player::testing {

inline constexpr uint32_t kBoundsLimitMs = 1000;
// The limit of the messages that build an input: JavaScript builds some inputs slower than the native call
// reads them, so under the call's own limit the build, not the call, would end the growth.
inline constexpr uint32_t kBuildLimitMs = 40000;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr uint32_t kBoundsSlowdown = 2;
#else
inline constexpr uint32_t kBoundsSlowdown = 1;
#endif
#else
inline constexpr uint32_t kBoundsSlowdown = 1;
#endif

// Resident memory of this process, in bytes, after freed memory went back to the system.
inline uint64_t residentBytes() {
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
    status = Player::create(&config, player_);
  }
  BoundsPlayer(const BoundsPlayer&) = delete;
  BoundsPlayer& operator=(const BoundsPlayer&) = delete;

  TavrinPlayerStatus post(const nlohmann::json& message) {
    const std::string text = message.dump();
    return player_->post(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // Seams of the test's own, which no program reaches; each is done on the JS thread before it returns. The
  // time limit of the messages posted after it:
  void setTimeLimit(uint32_t milliseconds) {
    onJsThread([milliseconds](ScriptHost& host) { host.setTimeLimit(milliseconds); });
  }
  // A full collection, and the release of what it let go: what earlier builds left behind does not fall into
  // the call measured next.
  void collectGarbage() {
    onJsThread([](ScriptHost& host) {
      if (auto* v8 = dynamic_cast<js::V8Runtime*>(host.runtime())) v8->collectGarbage();
    });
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

 private:
  void onJsThread(std::function<void(ScriptHost&)> fn) {
    Player* player = player_.get();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    ASSERT_TRUE(player->thread().post([player, fn = std::move(fn), done] {
      if (player->host()) fn(*player->host());
      done->set_value();
    }));
    ASSERT_EQ(ran.wait_for(kBound), std::future_status::ready) << "the JS thread did not run the test's task";
  }

  std::unique_ptr<Player> player_;
};

struct BoundsOutcome {
  std::string how;           // "timeout", "refused", "fixedCost", "noRecipe", "unbuilt" (its build took the limit)
  uint64_t largest = 0;      // the largest size whose call was made
  double postToEndMs = 0;    // the longest of the calls that timed out, else of the last call
  std::string message;
};

// How one size's call went: built or not, then what the call answered and how long after its post.
struct BoundsStep {
  std::string how;  // "done", "timeout", "refused", "unbuilt", "error", or the program's outcome for no call
  double postToEndMs = 0;
  std::string message;
};

// Builds the input of `size` under the build limit, then makes the call under the call's own limit.
inline BoundsStep runAtSize(BoundsPlayer& player, const std::string& table, const std::string& entry, uint64_t size) {
  BoundsStep step;
  player.setTimeLimit(kBuildLimitMs * kBoundsSlowdown);
  size_t from = player.events.lines().size();
  EXPECT_EQ(player.post({{"do", "prepare"}, {"table", table}, {"entry", entry}, {"size", size}}), TAVRIN_PLAYER_OK);
  nlohmann::json prepared = player.answer("prepare", from);
  while (prepared["kind"] == "done" && prepared["outcome"] == "more") {
    from = player.events.lines().size();
    EXPECT_EQ(player.post({{"do", "more"}}), TAVRIN_PLAYER_OK);
    prepared = player.answer("more", from);
  }
  player.collectGarbage();
  player.setTimeLimit(kBoundsLimitMs);
  if (prepared["kind"] == "timeout") {
    step.how = "unbuilt";
    return step;
  }
  if (prepared["kind"] != "done") {
    step.how = prepared["kind"] == "refused" ? "refused" : "error";
    step.message = prepared.dump();
    return step;
  }
  if (prepared["outcome"] != "prepared") {
    step.how = prepared["outcome"];
    return step;
  }
  from = player.events.lines().size();
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_EQ(player.post({{"do", "run"}}), TAVRIN_PLAYER_OK);
  const nlohmann::json ran = player.answer("run", from);
  step.postToEndMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
  if (ran["kind"] == "timeout" || ran["kind"] == "done") {
    step.how = ran["kind"];
  } else {
    step.how = ran["kind"] == "refused" ? "refused" : "error";
    step.message = ran.dump();
  }
  return step;
}

// How far past the first size that timed out the growth goes once more: a linear loop that never looks at the
// limit costs at most twice at the first time-out what it cost inside the limit, so stays inside the check;
// at twice that size it costs more than twice the limit, where one that looks at the limit still stops.
inline constexpr uint64_t kPastFirstTimeout = 2;
// Not under AddressSanitizer: its allocator keeps resident what the larger inputs used (tens of MB past the
// memory check's slack), and the timing it checks does not depend on the sanitizer.
inline constexpr bool kGrowsPastFirstTimeout = kBoundsSlowdown == 1;

// Grows `entry` of `table` until its call passes the limit (at most 2^30), then makes it at a size
// kPastFirstTimeout times larger, and checks what follows.
inline BoundsOutcome scaleUntilTimeout(BoundsPlayer& player, const std::string& table, const std::string& entry,
                                       bool pastFirstTimeout = true) {
  BoundsOutcome outcome;
  const auto limitMs = double(kBoundsLimitMs);
  for (uint64_t size = 4; size <= (uint64_t{1} << 30);) {
    const BoundsStep step = runAtSize(player, table, entry, size);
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
    outcome.postToEndMs = step.postToEndMs;
    if (step.how == "timeout") {
      outcome.how = "timeout";
      if (!pastFirstTimeout || !kGrowsPastFirstTimeout) break;
      const uint64_t past = size * kPastFirstTimeout;
      const BoundsStep further = runAtSize(player, table, entry, past);
      if (further.how == "timeout") {
        outcome.largest = past;
        outcome.postToEndMs = std::max(outcome.postToEndMs, further.postToEndMs);
      } else if (further.how == "unbuilt") {
        // Some inputs (millions of layout nodes) take longer to build than the build's limit: told, not failed.
        outcome.message = "size " + std::to_string(past) + " not built";
      } else if (further.how != "refused") {
        // A larger input whose call ends inside the limit leaves the check unmade.
        outcome.how = "error";
        outcome.message = "size " + std::to_string(past) + " past the first time-out: " + further.how + " " +
                          std::to_string(further.postToEndMs) + " ms " + further.message;
      }
      break;
    }
    EXPECT_LT(step.postToEndMs, 2 * kBoundsSlowdown * limitMs) << "size " << size << " finished long past the limit";
    // Cheap calls grow faster.
    size *= step.postToEndMs < limitMs / 20 ? 8 : 2;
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
  std::printf("bounds: %s %s: %s, largest size %llu, post to end %.0f ms%s%s\n", table.c_str(), entry.c_str(),
              outcome.how.c_str(), static_cast<unsigned long long>(outcome.largest), outcome.postToEndMs,
              outcome.message.empty() ? "" : ": ", outcome.message.c_str());
}

// The checks every entry answers to, on a player of its own: besides the outcome's, resident memory once the
// player is destroyed stays near what it was while the player stood ready, before the entry ran (the
// program's heap is collected only when the engine wants, so only the player's end frees it for certain).
// The time-out comes within twice the limit of the post; `limits` more, and no growth past the first time-out,
// for an entry whose largest step is one library call the meter cannot stop.
inline void expectEntryBounded(const std::string& table, const std::string& entry, double limits = 2.0) {
  const bool stoppable = limits <= 2.0;
  BoundsOutcome outcome;
  uint64_t before = 0;
  {
    BoundsPlayer player;
    ASSERT_TRUE(player.ready()) << ::testing::PrintToString(player.events.lines());
    before = residentBytes();
    outcome = scaleUntilTimeout(player, table, entry, stoppable);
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
}

}  // namespace tavrin::player::testing
