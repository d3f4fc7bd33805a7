// Runs the C driver of the player's entry points, with our own player program written to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <span>
#include <string>

#include "player/Player.h"
#include "playerProgram.pack.h"
#include "scriptedProgramForC.pack.h"

extern "C" {
const char* tavrinCTestLifecycle(const char* programPath);
const char* tavrinCTestNullHandle(void);
const char* tavrinCTestStatuses(const char* programPath);
const char* tavrinCTestScriptedAnswers(const char* scriptedPath);
void tavrinTestThrowOnAllocation(size_t bytes);
size_t tavrinTestPlayerSize(void);
}

// ---- an operator new that throws once for one chosen size ----

namespace {
std::atomic<size_t> throwForSize{0};

void* allocate(size_t size) {
  size_t armed = size;
  if (size != 0 && throwForSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

extern "C" void tavrinTestThrowOnAllocation(size_t bytes) { throwForSize = bytes; }
extern "C" size_t tavrinTestPlayerSize(void) { return sizeof(tavrin::player::Player); }

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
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
    char name[] = "/tmp/tavrin-player-program-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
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

}  // namespace
