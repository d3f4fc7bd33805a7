// Runs the C driver of the player's entry points, with our own player program written to a file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <span>
#include <string>

#include "player/Player.h"
#include "tavrin_player.h"
#include "playerProgram.pack.h"
#include "scriptedProgramForC.pack.h"

extern "C" {
// Each driver function returns null when its checks pass, or a text describing the failure, which
// outcome turns into something gtest can compare.
const char* tavrinCTestLifecycle(const char* programPath);
const char* tavrinCTestNullHandle(void);
const char* tavrinCTestStatuses(const char* programPath);
const char* tavrinCTestScriptedAnswers(const char* scriptedPath);
void tavrinTestThrowOnAllocation(size_t bytes);
size_t tavrinTestPlayerSize(void);
}

// ---- an operator new that throws once for one chosen size ----

namespace {
// Zero means that no throw is armed.
std::atomic<size_t> throwForSize{0};

void* allocate(size_t size) {
  size_t armed = size;
  // The exchange succeeds for one allocation only and disarms in the same step, even with several
  // threads allocating. Armed with 64, a request for 32 passes, the first for 64 throws and the
  // next for 64 succeeds. Without the check for zero, an empty request would match the disarmed
  // value and throw.
  if (size != 0 && throwForSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  // malloc may return null for zero bytes, while operator new must return a usable pointer, so at
  // least one byte is asked for.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

extern "C" void tavrinTestThrowOnAllocation(size_t bytes) { throwForSize = bytes; }
// C code cannot take the size of a C++ class. With this number the driver can arm the throw for an
// allocation of exactly one Player.
extern "C" size_t tavrinTestPlayerSize(void) { return sizeof(tavrin::player::Player); }

// These replace the operators for the whole test program, so the armed throw also hits allocations
// made inside the player.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
// Goes straight to malloc: it reports failure as null and does not use up an armed throw.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
// Memory from the operators above comes from malloc, so each form of delete has to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

class ProgramFile {
 public:
  explicit ProgramFile(std::span<const uint8_t> bytes) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char name[] = "/tmp/tavrin-player-program-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before path() can be handed out.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ~ProgramFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::string outcome(const char* failure) { return failure ? failure : ""; }

TEST(PlayerFromC, CreatesRunsOurProgramThroughItsEventsAndDestroys) {
  ProgramFile program(tavrin::packed::playerProgram());
  EXPECT_EQ(outcome(tavrinCTestLifecycle(program.path())), "");
}

TEST(PlayerFromC, EveryEntryRefusesANullHandle) { EXPECT_EQ(outcome(tavrinCTestNullHandle()), ""); }

TEST(PlayerFromC, EachStatusComesFromItsOwnCause) {
  ProgramFile program(tavrin::packed::playerProgram());
  EXPECT_EQ(outcome(tavrinCTestStatuses(program.path())), "");
}

TEST(PlayerFromC, AMisbehavingProgramGetsItsOwnAnswersAndOneRestart) {
  ProgramFile program(tavrin::packed::scriptedProgramForC());
  EXPECT_EQ(outcome(tavrinCTestScriptedAnswers(program.path())), "");
}

// Counts the MIDI events that reached the program, from the "received" lines it answers every message with.
struct MidiReceived {
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<MidiReceived*>(user);
    // Parsing without exceptions yields a discarded value for bad JSON, which is no object and is
    // skipped, so a parse error does not throw out of a C callback.
    const auto event = nlohmann::json::parse(std::string_view(json, length), nullptr, false);
    if (!event.is_object() || event.value("kind", "") != "received") return;
    // The text field is itself JSON: the message as the program received it.
    const auto message = nlohmann::json::parse(event.value("text", ""), nullptr, false);
    if (!message.is_object() || message.value("kind", "") != "midi") return;
    std::lock_guard lock(self->mutex);
    // The second byte is the sender's thread and the third its message number, so thread 2's
    // message 37 becomes 2037. Numbers stay below 100, so no two messages share a value.
    for (const auto& one : message["events"]) self->notes.push_back(one["bytes"][1].get<int>() * 1000 + one["bytes"][2].get<int>());
    self->changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> notes;  // thread * 1000 + message number within the thread
};

TEST(PlayerFromC, MidiFromSeveralThreadsAtOnceReachesTheProgramWhole) {
  constexpr int kThreads = 4, kEach = 100;
  // Declared before the player and alive until it is destroyed, because the callback writes
  // through this pointer.
  MidiReceived received;
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  const auto program = tavrin::packed::scriptedProgramForC();
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.frameDrivenTime = 1;
  config.callback = &MidiReceived::callback;
  config.user = &received;
  TavrinPlayer* player = nullptr;
  ASSERT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([player, t] {
      // The counter moves only when a message was accepted. A full queue means the same message is
      // tried again, and any other status records a failure and ends this sender.
      for (int i = 0; i < kEach;) {
        const uint8_t bytes[3] = {0x90, uint8_t(t), uint8_t(i)};
        const TavrinPlayerStatus status = tavrin_player_midi_in(player, bytes, sizeof bytes, 0);
        if (status == TAVRIN_PLAYER_OK) ++i;
        else if (status == TAVRIN_PLAYER_QUEUE_FULL) std::this_thread::yield();
        else ADD_FAILURE() << "status " << status, i = kEach;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  {
    std::unique_lock lock(received.mutex);
    // A timeout is not checked here: the comparison below then fails and shows which messages are
    // missing.
    received.changed.wait_for(lock, std::chrono::seconds(60), [&] { return received.notes.size() >= kThreads * kEach; });
    std::vector<int> notes = received.notes;
    // The senders interleave freely, so only the set of messages is compared, not their order. The
    // expected list is built in ascending order already.
    std::sort(notes.begin(), notes.end());
    std::vector<int> sent;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i) sent.push_back(t * 1000 + i);
    EXPECT_EQ(notes, sent) << "each message exactly once";
  }
  // The block above has released the mutex, so a callback still running can take it while the
  // player is destroyed.
  EXPECT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);
}

}  // namespace
