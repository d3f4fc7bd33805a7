// The player's start, the program's output as host events, messages and frames in, the one restart after a
// lost runtime, lost events and teardown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "failingStart.pack.h"
#include "host/ScriptHost.h"
#include "noProgram.pack.h"
#include "PlayerHarness.h"
#include "scriptedProgram.pack.h"

namespace tavrin::player::testing {
namespace {

// Compared with a whole event line, not searched for in it, so a change to the wording or key
// order of the player's message has to be made here as well.
constexpr const char* kRestarted =
    R"({"kind":"runtimeError","message":"the runtime stopped and started again, so the project must be loaded again","source":"runtime","version":1})";
// Used both as a whole line and as a search text; both work because it is the complete event.
constexpr const char* kProgramLost = R"({"kind":"programLost","reason":"restart","version":1})";
constexpr const char* kEcho = R"({"do":"echo"})";
// The tests that post this also set a small heapLimit, so that it ends in outOfMemory rather than
// at the time limit.
constexpr const char* kAllocateForever = R"({"do":"allocate"})";

// Copies the half-open range [from, to), so the temporary that lines() returns can be passed in.
// The bounds are not checked: callers must first have ruled out the -1 that waitFor answers on
// failure.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, size_t from, size_t to) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Counts lines, not occurrences: each line adds 0 or 1 however often it holds the text.
size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// ---- start ----

TEST(PlayerStart, GivesTheProgramItsOptionsFromMemoryAndDrainsWhatItSays) {
  // Both options differ from what a default setup reports (48000 and false, as the restart test
  // below shows), so the started line proves that they reached the program.
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram(), .sampleRate = 44100, .liveAudio = true});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  // waitFor answers an index, so 0 also says that nothing came before this event.
  ASSERT_EQ(h.events.waitFor("started"), 0);
  EXPECT_EQ(h.events.lines()[0], R"({"kind":"started","liveInputs":true,"sampleRate":44100})");
  EXPECT_EQ(h.player->stats().runtimeStarts, 1u);
}

// Each row makes Player::create fail in its own way, and all must look alike to the host: the same
// status, no player, and one runtimeError that carries the reason.
TEST(PlayerStart, ARuntimeThatDoesNotStartAnswersFiveAndTellsTheHostWhy) {
  // The table below holds only paths, and a ProgramFile removes its file when it is destroyed, so
  // these three have to outlive the loop.
  ProgramFile notAContainer(textBytes("hello"));
  ProgramFile noProgram(tavrin::packed::noProgram());
  ProgramFile failingStart(tavrin::packed::failingStart());
  // A FIFO without a writer: reading it would wait forever.
  const std::string fifo = notAContainer.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    const char* said;
  } cases[] = {
      {"missing file", "/nonexistent/player.tvpack", "cannot be read"},
      {"not a script container", notAContainer.path(), "is not a script container"},
      {"no player object", noProgram.path(), "__tavrinPlayer"},
      {"start throws", failingStart.path(), "no start today"},
      {"a FIFO", fifo, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerHarness h({.path = c.path});
    EXPECT_EQ(h.status, TAVRIN_PLAYER_UNAVAILABLE);
    EXPECT_EQ(h.player, nullptr);
    // Read without a wait: the reason must already have been delivered when create returns, since
    // no player is left to deliver it later.
    const auto lines = h.events.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the line.
    EXPECT_EQ(lines[0].rfind(R"({"kind":"runtimeError","message":")", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("source":"runtime","version":1})"), std::string::npos) << lines[0];
  }
  ::unlink(fifo.c_str());
}

// ---- the program's output ----

TEST(PlayerDrain, CutsTheOutputAtEveryNewlineAndKeepsEachLineAsItIs) {
  // Each row pairs the value the program is told to hand out with the events the host must get for
  // it; an empty list means that the value produces none.
  const struct {
    const char* name;
    nlohmann::json value;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty lines between and after are skipped", "a\n\nb\n", {"a", "b"}},
      {"a leading newline is skipped, a carriage return kept", "\nx\r\n", {"x\r"}},
      {"blanks are not trimmed", "  y  ", {"  y  "}},
      {"an empty text says nothing", "", {}},
      {"a number says nothing", 42, {}},
      {"null says nothing", nullptr, {}},
  };
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the after-task pass of the previous row finish before the log is measured, so that none
    // of its output is counted in this row.
    h.sync();
    const size_t before = h.events.lines().size();
    ASSERT_EQ(h.post(nlohmann::json{{"do", "drain"}, {"value", c.value}}.dump()), TAVRIN_PLAYER_OK);
    ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
    // The echo is a fence: work runs in order, so whatever this row's drain produced lies between
    // before and the echo. This is how the rows that expect nothing are proved without waiting for
    // a timeout.
    const int echo = h.events.waitFor(R"("kind":"echo")", before);
    ASSERT_GE(echo, 0);
    EXPECT_EQ(linesFrom(h.events.lines(), before, static_cast<size_t>(echo)), c.lines);
  }
}

TEST(PlayerPost, TakesAMessageOfExactlyTheLimitAndRefusesOneByteMore) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::string message = R"({"do":"ignore"})";
  // Trailing blanks are valid after a JSON value, so the padding brings the message to exactly
  // kMaxMessageBytes without changing what it means.
  message.resize(Player::kMaxMessageBytes, ' ');
  EXPECT_EQ(h.post(message), TAVRIN_PLAYER_OK);
  message.push_back(' ');
  EXPECT_EQ(h.post(message), TAVRIN_PLAYER_TOO_LARGE);
  ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor(R"("kind":"echo")"), 0);
  EXPECT_EQ(countContaining(h.events.lines(), "runtimeError"), 0u);
  // The padded message and the echo make 2; the refused post is not counted.
  EXPECT_EQ(h.player->stats().acceptedPosts, 2u);
}

TEST(PlayerPost, AScriptErrorIsReportedAndThePlayerGoesOn) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post(R"({"do":"throw","message":"bad input"})"), TAVRIN_PLAYER_OK);
  const int error = h.events.waitFor("runtimeError");
  ASSERT_GE(error, 0);
  const std::string line = h.events.lines()[static_cast<size_t>(error)];
  // The prefix names the kind of failure: a plain script error says "error: ", where running out
  // of memory says "outOfMemory: " and leads to a restart.
  EXPECT_EQ(line.rfind(R"({"kind":"runtimeError","message":"error: )", 0), 0u) << line;
  EXPECT_NE(line.find("bad input"), std::string::npos) << line;
  ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
  EXPECT_GE(h.events.waitFor(R"("kind":"echo")"), 0);
}

// ---- frames ----

TEST(PlayerFrames, ReachTheProgramWithTheirTime) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.player->frame(12.5), TAVRIN_PLAYER_OK);
  EXPECT_GE(h.events.waitFor(R"({"kind":"frame","time":12.5})"), 0);
}

TEST(PlayerFrames, DoNothingOnceTheProgramObjectIsGone) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor("started"), 0);
  ASSERT_EQ(h.post(R"({"do":"forget"})"), TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.player->frame(20), TAVRIN_PLAYER_OK);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Without a program object a frame produces no event to wait for, so the frame counter is polled
  // instead.
  while (h.player->stats().frames == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Frames 21 to 39, 19 more units of work that each meet the missing object.
  for (double t = 21; t < 40; ++t) ASSERT_EQ(h.player->frame(t), TAVRIN_PLAYER_OK);
  h.sync();
  // Every unit of work fails to drain the program, but only the first failure is news; a frame that failed
  // on its own would add more.
  EXPECT_EQ(countContaining(h.events.lines(), "runtimeError"), 1u);
  EXPECT_EQ(countContaining(h.events.lines(), R"("kind":"frame")"), 0u);
  // A good drain in between makes the next failure news again.
  h.onJs([&] {
    // The restored object deletes itself in its first drain. The pass after this task therefore
    // succeeds, and the pass after the next task fails again.
    h.player->host()->run([](jsi::Runtime& runtime) {
      runtime.evaluateJavaScript(
          std::make_shared<jsi::StringBuffer>("globalThis.__tavrinPlayer = {drain() { delete globalThis.__tavrinPlayer; }};"),
          "restore.js");
    });
  });
  // onJs returns once its second, empty task has run, but the failing drain comes in the pass
  // after that task. Without this sync the count below could be taken too early.
  h.sync();
  // One report from before the good drain and one from after it.
  EXPECT_EQ(countContaining(h.events.lines(), "runtimeError"), 2u);
}

TEST(PlayerFrames, AFrameAnHourAheadRunsARepeatingTimerOnlyBoundedTimes) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.player->frame(1000), TAVRIN_PLAYER_OK);  // fixes where frame time starts
  ASSERT_GE(h.events.waitFor(R"({"kind":"frame","time":1000})"), 0);
  ASSERT_EQ(h.post(R"({"do":"interval"})"), TAVRIN_PLAYER_OK);
  // The timer has to be set before the clock jumps, or the jump would not pass over any of its
  // periods.
  h.sync();
  // The jump is 3,600,000 ms, one hour, which puts the frame at 3,601,000, the time expected
  // below.
  ASSERT_EQ(h.player->frame(1000 + 3'600'000), TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor(R"({"kind":"frame","time":3601000})"), 0);
  ASSERT_EQ(h.post(R"({"do":"ticks"})"), TAVRIN_PLAYER_OK);
  const int at = h.events.waitFor(R"("kind":"ticks")");
  ASSERT_GE(at, 0);
  const auto ticks = nlohmann::json::parse(h.events.lines()[static_cast<size_t>(at)])["ticks"].get<int>();
  EXPECT_GE(ticks, 1);
  // The upper bound is what matters: the timer must not run once for every period the jump
  // skipped. The lower one only shows that it ran at all.
  EXPECT_LE(ticks, 1001);
}

// ---- the one restart ----

TEST(PlayerRestart, AfterRunningOutOfMemoryTheProgramStartsAgainAndRuns) {
  ProgramFile program(tavrin::packed::scriptedProgram());
  // 16ull << 20 is 16 MiB. The limit is kept low so that the allocation loop reaches it soon, well
  // within the default time limit of 5000 ms.
  PlayerHarness h({.path = program.path(), .heapLimit = 16ull << 20});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.events.waitFor("started"), 0);
  ASSERT_EQ(h.post(kAllocateForever), TAVRIN_PLAYER_OK);
  // The search starts at 1 because event 0 is the started line of the first runtime.
  const int restarted = h.events.waitFor(R"("kind":"started")", 1);
  ASSERT_GE(restarted, 0);
  // The + 1 takes in the second started line, which gives four events in a fixed order: the cause,
  // the advice to load the project again, programLost, and the new program's first words. A host
  // that reacts to programLost must get it before the new program speaks.
  const auto lines = linesFrom(h.events.lines(), 1, static_cast<size_t>(restarted) + 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(R"({"kind":"runtimeError","message":"outOfMemory: )", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], kRestarted);
  EXPECT_EQ(lines[2], kProgramLost);
  EXPECT_EQ(lines[3], R"({"kind":"started","liveInputs":false,"sampleRate":48000})");
  ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
  EXPECT_GE(h.events.waitFor(R"("kind":"echo")"), 0);
  EXPECT_EQ(h.player->stats().runtimeStarts, 2u);
}

TEST(PlayerRestart, ARestartThatFailsLeavesThePlayerDeadAndIsNeverTriedAgain) {
  ProgramFile program(tavrin::packed::scriptedProgram());
  PlayerHarness h({.path = program.path(), .heapLimit = 16ull << 20});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  // The path is read again at the restart, so the first start succeeds and the second finds these
  // bytes. A program given in memory could not be swapped like this.
  program.replace(textBytes("not a program any more"));
  ASSERT_EQ(h.post(kAllocateForever), TAVRIN_PLAYER_OK);
  const int gaveUp = h.events.waitFor("the runtime could not start again: ");
  ASSERT_GE(gaveUp, 0);
  // Dead: nothing reaches a program any more, and nothing restarts it again.
  ASSERT_EQ(h.post(kAllocateForever), TAVRIN_PLAYER_OK);
  // Posts to a dead player are still accepted; the counts below show that they have no effect.
  ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
  auto saved = [](void*, const uint8_t*, size_t) {};
  EXPECT_EQ(h.player->saveState(saved, nullptr), TAVRIN_PLAYER_FAILED);
  h.sync();
  const auto lines = h.events.lines();
  EXPECT_EQ(countContaining(lines, kProgramLost), 1u);
  // Two allocate messages were posted but only one ran out of memory, so the second never reached
  // a program.
  EXPECT_EQ(countContaining(lines, "outOfMemory"), 1u);
  EXPECT_EQ(countContaining(lines, R"("kind":"echo")"), 0u);
  // The message that gives up is the last event of all, and the line before it holds the reason
  // the start failed.
  EXPECT_EQ(lines.back(), lines[static_cast<size_t>(gaveUp)]);
  EXPECT_NE(lines[static_cast<size_t>(gaveUp) - 1].find("is not a script container"), std::string::npos);
  // The failed restart counts as a start too; a third attempt would make this 3.
  EXPECT_EQ(h.player->stats().runtimeStarts, 2u);
}

// ---- events for the host ----

TEST(PlayerEvents, EventsMeetingAFullQueueArriveInOrderOnceItDrains) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  {
    // The order matters: with the thread held first, nothing leaves the queue while fill runs, so
    // the two events below are certain to meet a full one. The end of the block releases the
    // thread.
    JsThreadHold hold(h.player->thread());
    JsThreadHold::fill(h.player->thread());
    h.player->postEvent(R"({"kind":"windowClosed","version":1})");
    h.player->reportDiagnostic("info", "after the window");
  }
  const int closed = h.events.waitFor("windowClosed");
  ASSERT_GE(closed, 0);
  const int diagnostic = h.events.waitFor("after the window");
  EXPECT_EQ(diagnostic, closed + 1);
  // The queue may still be full just after the release, so a plain post could be refused.
  ASSERT_EQ(h.postWhenRoom(kEcho), TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor(R"("kind":"echo")"), 0);
  EXPECT_EQ(countContaining(h.events.lines(), "windowClosed"), 1u);
  EXPECT_EQ(countContaining(h.events.lines(), "were lost"), 0u);
  EXPECT_EQ(h.player->stats().eventsLost, 0u);
}

TEST(PlayerEvents, OnlyEventsPastTheOverflowBoundAreLostAndTheyAreReportedOnceWithTheirCount) {
  // Repeats the player's own bound for events that wait outside the queue; the two numbers have to
  // change together.
  constexpr size_t kBoundOfTheList = 1024;
  constexpr size_t kPast = 5;
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  {
    JsThreadHold hold(h.player->thread());
    JsThreadHold::fill(h.player->thread());
    // Sends 1029 events: 0 to 1023 are kept, 1024 to 1028 are lost. The dot after the number stops
    // a search for "kept 1." from matching "kept 10.".
    for (size_t i = 0; i < kBoundOfTheList + kPast; ++i)
      h.player->reportDiagnostic("info", "kept " + std::to_string(i) + ".");
    // Read while the JS thread is still held, so a loss is counted at once by the call that meets
    // it, not later at delivery.
    EXPECT_EQ(h.player->stats().eventsLost, kPast);
  }
  const int report = h.events.waitFor("were lost");
  ASSERT_GE(report, 0);
  // Everything queued has run once the echo comes back.
  ASSERT_EQ(h.postWhenRoom(kEcho), TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor(R"("kind":"echo")"), 0);
  const auto lines = h.events.lines();
  EXPECT_EQ(lines[static_cast<size_t>(report)],
            "{\"kind\":\"diagnostic\",\"level\":\"warn\",\"message\":\"" + std::to_string(kPast) +
                " events for the host were lost because the player's queue was full or stopped\",\"version\":1}");
  EXPECT_EQ(countContaining(lines, "were lost"), 1u);
  // The kept ones arrive in order, before the report.
  const int first = h.events.waitFor("kept 0.");
  ASSERT_GE(first, 0);
  // With "kept 0." at index f, the 1024 kept events fill f to f + 1023 and the report follows
  // directly at f + 1024.
  EXPECT_EQ(report - first, static_cast<int>(kBoundOfTheList));
  EXPECT_NE(lines[static_cast<size_t>(report) - 1].find("kept " + std::to_string(kBoundOfTheList - 1) + "."),
            std::string::npos);
  EXPECT_EQ(countContaining(lines, "kept " + std::to_string(kBoundOfTheList) + "."), 0u);
}

TEST(PlayerEvents, DiagnosticLevelsOtherThanErrorAndWarnAreSentAsInfo) {
  // Levels are matched exactly, case included, so "ERROR" and "warning" fall back to info just as
  // an empty level does.
  const struct {
    const char* level;
    const char* sent;
  } cases[] = {{"error", "error"}, {"warn", "warn"}, {"info", "info"}, {"warning", "info"}, {"ERROR", "info"}, {"", "info"}};
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The message is the same in each row, so the search has to start after the events of the
    // earlier rows.
    const size_t before = h.events.lines().size();
    h.player->reportDiagnostic(c.level, "note");
    const int at = h.events.waitFor("note", before);
    ASSERT_GE(at, 0);
    EXPECT_EQ(h.events.lines()[static_cast<size_t>(at)],
              std::string(R"({"kind":"diagnostic","level":")") + c.sent + R"(","message":"note","version":1})");
  }
}

TEST(PlayerAfterTask, AStepThatThrowsBecomesADiagnosticAndTheOfflinePassIsStillReleased) {
  // A pass that was never released would cost one time limit and count as timed out.
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram(), .timeLimitMs = 2000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_EQ(h.post(R"({"do":"settleSays","line":"{\"kind\":\"settled\"}"})"), TAVRIN_PLAYER_OK);
  h.sync();
  // The log stores the line before it throws, so the event can still be found below although its
  // callback failed.
  h.events.throwOnce(R"("kind":"settled")");
  PlayerMedia& media = h.player->media();
  ASSERT_EQ(media.prepareAudio(48000, 128, 0, 2), TAVRIN_PLAYER_OK);
  ASSERT_EQ(media.setOffline(true), TAVRIN_PLAYER_OK);
  std::vector<float> left(128), right(128);
  float* outputs[] = {left.data(), right.data()};
  ASSERT_EQ(media.process(nullptr, outputs, 128, nullptr, nullptr, 0), TAVRIN_PLAYER_OK);
  // One wait and no timeout: the pass did wait for the JS thread, and was released although a step
  // of its after-task work threw.
  EXPECT_EQ(h.player->stats().offlineWaits, 1u);
  EXPECT_EQ(h.player->stats().offlineTimeouts, 0u);
  const int settled = h.events.waitFor(R"("kind":"settled")");
  ASSERT_GE(settled, 0);
  // Searched from the settled line on, since the diagnostic can only follow the event whose
  // callback threw.
  const int diagnostic = h.events.waitFor("the host's callback failed", static_cast<size_t>(settled));
  ASSERT_GE(diagnostic, 0);
  EXPECT_EQ(h.events.lines()[static_cast<size_t>(diagnostic)],
            R"({"kind":"diagnostic","level":"error","message":"the host's callback failed","version":1})");
}

// ---- teardown ----

TEST(PlayerTeardown, EventsLostJustBeforeItAreReportedByTheTeardownItself) {
  constexpr size_t kBoundOfTheList = 1024;
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  ASSERT_GE(h.events.waitFor("started"), 0);
  // The JS thread stops inside the after-task pass of the echo, past its overflow delivery.
  std::future<void> held = h.events.holdOn(R"("kind":"echo")");
  ASSERT_EQ(h.post(kEcho), TAVRIN_PLAYER_OK);
  ASSERT_EQ(held.wait_for(kBound), std::future_status::ready);
  // Taken before the reset starts, because unique_ptr::reset empties h.player before it runs the
  // destructor. Both stay valid while the callback is held, since the teardown still needs the JS
  // thread.
  Player* player = h.player.get();
  JsThread& thread = player->thread();
  auto destroyed = std::async(std::launch::async, [&] { h.player.reset(); });
  // The teardown task is the next unit; the queue behind it fills up, then the overflow list, then 3 are lost.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The queue may be filled only once the teardown task is in it; otherwise that task would itself
  // meet a full queue and not be next in line.
  while (thread.stats().queued == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(thread.stats().queued, 1u);
  JsThreadHold::fill(thread);
  for (size_t i = 0; i < kBoundOfTheList + 3; ++i) player->reportDiagnostic("info", "late " + std::to_string(i) + ".");
  h.events.release();
  ASSERT_EQ(destroyed.wait_for(kBound), std::future_status::ready);
  const auto lines = h.events.lines();
  ASSERT_FALSE(lines.empty());
  // The report is the very last event, so the teardown delivers the 1024 kept events first and
  // then says that 3 were lost.
  EXPECT_EQ(lines.back(),
            R"({"kind":"diagnostic","level":"warn","message":"3 events for the host were lost because the player's queue was full or stopped","version":1})");
  EXPECT_EQ(countContaining(lines, "late "), kBoundOfTheList);
}

TEST(PlayerTeardown, DestroyingWhileTheQueueIsFullWaitsUntilTheTeardownFits) {
  PlayerHarness h({.bytecode = tavrin::packed::scriptedProgram()});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  JsThreadHold hold(h.player->thread());
  JsThreadHold::fill(h.player->thread());
  auto destroyed = std::async(std::launch::async, [&] { h.player.reset(); });
  // Not a measurement: gives the destroyer time to meet the full queue before it empties.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A wait of zero only asks for the state: timeout means that the destructor is still running,
  // blocked by the full queue.
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Released by hand, not left to the destructor of hold: destroyed was declared later and so is
  // destroyed first, and the future of std::async blocks there until its task ends, which needs
  // this release.
  hold.release();
  // Once the queue moves, the teardown fits and the destructor ends.
  EXPECT_EQ(destroyed.wait_for(kBound), std::future_status::ready);
}


}  // namespace
}  // namespace tavrin::player::testing
