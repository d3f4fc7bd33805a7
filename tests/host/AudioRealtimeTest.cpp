// Real-time priority against a mock RealtimeKit on a private bus that stands in for the system bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "RtkitMock.h"
#include "ScriptedPlayer.h"
#include "player/audio.h"
#include "player/audio/background.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

// These tests run `on_time` and `observe` in this process against a mock service on a private bus,
// then compare the returned or stored line with what the mock recorded. The bus must be up before
// a mock can start, and tests with several cases stop one mock before starting the next. A request
// also changes this process's RLIMIT_RTTIME, which outlives the test that made it. `observe`
// delivers its line later through the shared state, so that state is read under `audio_mutex`.
class Rtkit : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.startBus()); }

  // `max` and `limit` are what the mock says it allows, and nullopt leaves the value out.
  // `methodCode` is Python that runs inside the mock's method, so it can delay the reply or raise
  // an error.
  void startMock(std::optional<int32_t> max, std::optional<int64_t> limit, const std::string& methodCode = "") {
    bus_.startMock(max, limit, methodCode);
  }

  RtkitBus bus_;
};

TEST_F(Rtkit, ThePriorityIsCappedAndTheCallNamesThisProcessAndTheThread) {
  struct Case {
    int32_t max;
    int expected;
  };
  // The request is the smaller of 20 and the service's maximum: 99 gives 20, while 5 stays 5.
  for (const auto& c : std::vector<Case>{{99, 20}, {5, 5}}) {
    SCOPED_TRACE(c.max);
    startMock(c.max, 200000);
    const std::string line = shell::player::audio::on_time(4242);
    EXPECT_EQ(line, "real-time priority through rtkit: priority " + std::to_string(c.expected) + " on thread 4242");
    const std::string calls = bus_.calls();
    // The returned line names no process, so the mock's own record is needed to show which one was
    // sent.
    EXPECT_NE(calls.find(RtkitBus::recordedCall(getpid(), 4242, c.expected)), std::string::npos) << calls;
    rlimit limit{};
    getrlimit(RLIMIT_RTTIME, &limit);
    EXPECT_EQ(limit.rlim_cur, 200000u);
    EXPECT_EQ(limit.rlim_max, 200000u);
    bus_.stopMock();
  }
}

TEST_F(Rtkit, EachRefusalHasItsReason) {
  struct Case {
    const char* name;
    std::optional<int32_t> max;
    std::optional<int64_t> limit;
    std::string code;
    std::string reasonStart;
  };
  // The third row has both a zero priority and no time limit, and expects the refusal for the
  // limit: the limit is read before the priority is judged. In the fourth row -5 cannot become an
  // unsigned limit, so the request ends there even though priority 10 would do.
  const std::vector<Case> cases = {
      {"no priority", 0, 200000, "", "rtkit allows no priority (0)"},
      {"a negative priority", -1, 200000, "", "rtkit allows no priority (-1)"},
      {"no time limit, even with no priority", 0, std::nullopt, "", "rtkit refused: "},
      {"a negative time limit", 10, -5, "", "out of range integral type conversion attempted"},
      {"an error reply", 10, 200000,
       "raise dbus.exceptions.DBusException('not now', name='org.freedesktop.DBus.Error.AccessDenied')",
       "rtkit refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startMock(c.max, c.limit, c.code);
    const std::string line = shell::player::audio::on_time(77);
    const std::string prefix = "real-time priority through rtkit, but ";
    EXPECT_EQ(line.rfind(prefix + c.reasonStart, 0), 0u) << line;
    // Text after "rtkit refused: " comes from the bus error and is not fixed here; the other
    // reasons must match to the last character.
    if (c.reasonStart != "rtkit refused: ") {
      EXPECT_EQ(line, prefix + c.reasonStart);
    }
    // This frees the service's name for the next case and, after the last one, leaves it without
    // an owner for the check below.
    bus_.stopMock();
  }
  // Nobody owns the name.
  EXPECT_EQ(shell::player::audio::on_time(77).rfind("real-time priority through rtkit, but rtkit refused: ", 0), 0u);
}

TEST_F(Rtkit, AStartedEventGetsItsLineOffTheDispatcherUnlessOutputStoppedMeanwhile) {
  // A slow service, so that a "stopped" can overtake the request.
  startMock(99, 200000, "import time; time.sleep(1)");
  // No running player is set: asking for priority needs only the thread id from the event.
  auto state = std::make_shared<shell::player::PlayerState>(
      shell::player::PlayerState::Init{&scriptedEntryPoints(), std::nullopt, true, false});
  const std::string started =
      R"({"change":"started","deviceId":"null:","kind":"audioDevice","sampleRate":48000,"threadId":4242,"version":1})";
  shell::player::audio::observe(state, started);
  shell::player::audio::observe(state, R"({"change":"stopped","deviceId":"null:","kind":"audioDevice","threadId":0})");
  // The wait outlasts the mock's one second delay, so the late reply has had time to arrive and be
  // dropped before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    std::lock_guard lock(state->audio_mutex);
    EXPECT_EQ(state->audio.background, std::nullopt);
  }
  // Had the request run on the observing thread, the line would have landed before the "stopped".
  // Left playing, the line lands, and the page reads it.
  shell::player::audio::observe(state, started);
  std::optional<std::string> line;
  // Polls for up to 100 times 50 ms, five seconds in all. The lock is taken after the sleep and
  // released at the end of each round, so the thread that stores the line can get in.
  for (int i = 0; i < 100 && !line; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(state->audio_mutex);
    line = state->audio.background;
  }
  EXPECT_EQ(line, "real-time priority through rtkit: priority 20 on thread 4242");
  std::lock_guard lock(state->audio_mutex);
  EXPECT_EQ(state->audio.current()["background"], "real-time priority through rtkit: priority 20 on thread 4242");
}

}  // namespace
}  // namespace tavrin::host_test
