// The rendezvous between a waiting host thread and the JS thread's answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "player/Answer.h"

namespace tavrin::player {
namespace {

// Differs from each byte the tests settle with, so a write to the destination is visible.
constexpr uint8_t kUntouched = 0xEE;

TEST(Answer, TheFirstSettleWinsAndIsCopiedOnce) {
  Answer answer;
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {9};
  answer.settle(TAVRIN_PLAYER_OK, first, sizeof first);
  answer.settle(TAVRIN_PLAYER_FAILED, second, sizeof second);
  // The answer is already settled, so a timeout of zero is enough.
  EXPECT_EQ(answer.wait(0), TAVRIN_PLAYER_OK);
  EXPECT_EQ(answer.bytes(), std::string("\1\2\3", 3));
}

TEST(Answer, IntoADestinationOnlyTheExactLengthIsWritten) {
  const struct {
    const char* name;
    size_t length;
    bool noBytes;
    bool abandoned;
    TavrinPlayerStatus status;
    bool written;
  } cases[] = {
      {"exact", 4, false, false, TAVRIN_PLAYER_OK, true},
      {"one short", 3, false, false, TAVRIN_PLAYER_FAILED, false},
      {"one over", 5, false, false, TAVRIN_PLAYER_FAILED, false},
      {"a success without bytes", 4, true, false, TAVRIN_PLAYER_FAILED, false},
      {"after the waiter gave up", 4, false, true, TAVRIN_PLAYER_TIMED_OUT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte longer than the length given to Answer; the fifth byte shows whether anything was
    // written past the end.
    uint8_t destination[5] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    Answer answer(destination, 4);
    if (c.abandoned) {
      // Nothing has settled yet, so this times out at once. From then on the destination counts as
      // given up and the late settle must leave it alone.
      EXPECT_EQ(answer.wait(0), TAVRIN_PLAYER_TIMED_OUT);
    }
    answer.settle(TAVRIN_PLAYER_OK, c.noBytes ? nullptr : bytes, c.length);
    if (!c.abandoned) {
      EXPECT_EQ(answer.wait(0), c.status);
    }
    EXPECT_EQ(destination[0] == 1, c.written);
    EXPECT_EQ(destination[4], kUntouched);
  }
}

TEST(Answer, ASettleFromAnotherThreadWakesTheWaiter) {
  auto answer = std::make_shared<Answer>();
  // The thread holds its own share of the answer. Settling may come before or after the wait
  // begins, and both must give the status; the minute is only a limit for failure.
  std::thread settler([answer] { answer->settle(TAVRIN_PLAYER_UNAVAILABLE, nullptr, 0); });
  EXPECT_EQ(answer->wait(60'000), TAVRIN_PLAYER_UNAVAILABLE);
  settler.join();
}

}  // namespace
}  // namespace tavrin::player
