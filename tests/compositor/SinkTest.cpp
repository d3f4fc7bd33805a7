// The frame sink's callbacks on records of every shape, and the queue between the player's threads and
// the main context.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "player/compositor/sink/Callbacks.h"
#include "player/compositor/sink/Queue.h"

namespace tavrin::compositor_test {
namespace {

namespace compositor = shell::player::compositor;
namespace sink = shell::player::compositor::sink;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// three too high. That excess is the same on each call, which makes only the difference between
// two counts meaningful.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// A duplicate has another number but the same inode and device, while each memfd is a file of its
// own. A descriptor that cannot be examined counts as different.
bool sameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

// Asks about the number, not the file: once closed, a number can be given out again, so check
// before anything else is opened.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int memfd() { return memfd_create("tavrin-sink-test", MFD_CLOEXEC); }

// The generation travels as the pointer's value, not as an address to read from; it comes back as
// the first member of each queued event.
void* userOf(uint64_t generation) { return reinterpret_cast<void*>(static_cast<uintptr_t>(generation)); }

class Sink : public testing::Test {
 protected:
  void SetUp() override {
    // The wake function and the queue outlive a single test, so both are reset here. Taking the
    // events and dropping them also closes the descriptors they own.
    sink::set_wake(nullptr);
    sink::take();
  }
  void TearDown() override {
    sink::set_wake(nullptr);
    sink::take();
    for (int fd : owned_) close(fd);
  }

  // Plane descriptors stay the player's: the test closes them.
  int playerFd() {
    owned_.push_back(memfd());
    return owned_.back();
  }

  // At most four planes are filled, but planeCount keeps the number asked for, so 9 makes a record
  // that claims more planes than it describes. The stride of 16 is four pixels of four bytes.
  TavrinPlayerFrameBuffer buffer(uint32_t id, uint32_t planes) {
    TavrinPlayerFrameBuffer b{};
    b.size = 104;
    b.id = id;
    b.width = 4;
    b.height = 2;
    b.route = TAVRIN_PLAYER_ROUTE_COPY;
    b.fourcc = 0x34324241;
    b.planeCount = planes;
    for (uint32_t k = 0; k < 4 && k < planes; ++k) b.planes[k] = {playerFd(), 0, 16};
    return b;
  }

  std::vector<int> owned_;
};

TEST_F(Sink, AnAddedBufferCarriesDuplicatesOfItsPlanesInOrder) {
  auto record = buffer(3, 3);
  sink::buffer_added(userOf(11), &record);
  auto events = sink::take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 11u);
  auto& added = std::get<compositor::Added>(events[0].second);
  // The record is copied byte for byte, so its planes still show the player's descriptor numbers;
  // the sink's own duplicates are found in fds.
  EXPECT_EQ(std::memcmp(&added.buffer, &record, 104), 0);
  ASSERT_EQ(added.fds.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_NE(added.fds[k].get(), record.planes[k].fd);
    EXPECT_TRUE(sameFile(added.fds[k].get(), record.planes[k].fd)) << k;
    EXPECT_NE(fcntl(added.fds[k].get(), F_GETFD) & FD_CLOEXEC, 0) << k;
  }
  // Noted before the events go, since clearing them destroys the owner of the duplicate. The
  // player's descriptor must survive that.
  const int duplicate = added.fds[0].get();
  events.clear();
  EXPECT_FALSE(descriptorOpen(duplicate));
  EXPECT_TRUE(descriptorOpen(record.planes[0].fd));
}

// A plane's index in fds is its plane number. If the middle one of three were skipped, the third
// would move to index 1 and be taken for the second, so one failure empties the whole list. The
// event itself is still queued.
TEST_F(Sink, PlaneDescriptorsKeepTheirPositionsOrNoneAreQueued) {
  struct Case {
    const char* name;
    uint32_t planes;
    std::function<void(TavrinPlayerFrameBuffer&)> change;
    size_t fds;
  };
  Case cases[] = {
      {"plane count 0", 0, [](TavrinPlayerFrameBuffer&) {}, 0},
      {"plane count 9: the first four", 9, [](TavrinPlayerFrameBuffer&) {}, 4},
      {"a negative second plane", 3, [](TavrinPlayerFrameBuffer& b) { b.planes[1].fd = -1; }, 0},
      {"a closed last plane", 3, [](TavrinPlayerFrameBuffer& b) { b.planes[2].fd = 1 << 20; }, 0},
      {"a negative fifth plane is not looked at", 5, [](TavrinPlayerFrameBuffer&) {}, 4},
  };
  for (auto& c : cases) {
    auto record = buffer(1, c.planes);
    // Only the record's number is overwritten; the fixture still holds the real descriptor and
    // closes it at the end.
    c.change(record);
    // Taken after the record's own descriptors were opened, so that a difference can only come
    // from the sink. This also catches duplicates made before a later plane failed.
    const int before = openDescriptors();
    sink::buffer_added(userOf(1), &record);
    {
      // The inner block ends the events' life, and with it their duplicates, before the
      // descriptors are counted again.
      auto events = sink::take();
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(std::get<compositor::Added>(events[0].second).fds.size(), c.fds) << c.name;
    }
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
}

TEST_F(Sink, ShortOrMissingRecordsQueueNothing) {
  auto record = buffer(1, 1);
  // One byte less than the 104 that the other tests' records state.
  record.size = 103;
  sink::buffer_added(userOf(1), &record);
  record.size = 0;
  sink::buffer_added(userOf(1), &record);
  sink::buffer_added(userOf(1), nullptr);
  sink::frame_ready(userOf(1), nullptr);

  // A short ready record is dropped; a fence it holds is the shell's all the same and is closed.
  TavrinPlayerFrameReady ready{};
  // One byte short of the full 36, yet long enough to cover the fence field.
  ready.size = 35;
  ready.fenceFd = memfd();
  const int fence = ready.fenceFd;
  sink::frame_ready(userOf(1), &ready);
  EXPECT_FALSE(descriptorOpen(fence));
  // A record too short to hold the fence field is not read that far.
  ready.size = 11;
  // Owned by the fixture, because here the sink must leave the descriptor alone and nobody else
  // would close it.
  ready.fenceFd = playerFd();
  sink::frame_ready(userOf(1), &ready);
  EXPECT_TRUE(descriptorOpen(ready.fenceFd));
  EXPECT_TRUE(sink::take().empty());
}

TEST_F(Sink, ReadyFramesOwnTheirFenceAndRemovalsCarryTheirId) {
  TavrinPlayerFrameReady ready{36, 4, -1, 0, 1, 5, 7, 640, 360};
  const auto before = compositor::Clock::now();
  sink::frame_ready(userOf(2), &ready);
  // The same record is used again: the first event keeps its own copy and stays without a fence.
  ready.fenceFd = memfd();
  const int fence = ready.fenceFd;
  sink::frame_ready(userOf(3), &ready);
  sink::buffer_removed(userOf(4), 9);
  auto events = sink::take();
  ASSERT_EQ(events.size(), 3u);
  const auto& unfenced = std::get<compositor::Ready>(events[0].second);
  EXPECT_EQ(events[0].first, 2u);
  EXPECT_FALSE(unfenced.fence);
  EXPECT_EQ(unfenced.frame.width, 640u);
  EXPECT_GE(unfenced.received, before);
  // The very same number comes back: a fence is taken over, whereas a plane's descriptor is
  // duplicated.
  EXPECT_EQ(std::get<compositor::Ready>(events[1].second).fence.get(), fence);
  EXPECT_EQ(events[2].first, 4u);
  EXPECT_EQ(std::get<compositor::Removed>(events[2].second).id, 9u);
  events.clear();
  EXPECT_FALSE(descriptorOpen(fence));
}

TEST_F(Sink, APushAsksTheMainContextToWakeAtIdlePriority) {
  GMainContext* main = g_main_context_default();
  // Owning the context is what lets the first push below run its wake directly, and it keeps the
  // other thread's push from doing so.
  ASSERT_TRUE(g_main_context_acquire(main));
  std::vector<std::string> order;
  sink::set_wake([&] { order.push_back("wake"); });

  // From the thread that owns the context the wake runs at once, inside the push.
  sink::buffer_removed(userOf(1), 1);
  EXPECT_EQ(order, std::vector<std::string>{"wake"});

  // From another thread it waits for the context, behind a higher priority and before a lower one.
  order.clear();
  auto add = [&](int priority, const char* name) {
    auto* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source, [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<std::vector<std::string>*, const char*>*>(data);
          pair->first->push_back(pair->second);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::vector<std::string>*, const char*>(&order, name), nullptr);
    g_source_attach(source, main);
    g_source_unref(source);
  };
  // Attached in the reverse of the expected order, so the result can only come from the
  // priorities. GLib runs lower numbers first, and the wake at the default idle priority of 200
  // belongs between the two.
  add(201, "201");
  add(199, "199");
  // Joining first makes sure the wake is already pending before the context runs. Nothing has been
  // dispatched yet, so the order is still empty.
  std::thread([] { sink::buffer_removed(userOf(1), 2); }).join();
  EXPECT_TRUE(order.empty());
  while (order.size() < 3) g_main_context_iteration(main, TRUE);
  EXPECT_EQ(order, (std::vector<std::string>{"199", "wake", "201"}));
  g_main_context_release(main);
}

// Between iterations nobody holds the main context; a player thread's push must still not run the wake
// itself, since the compositor lives only on the main thread.
TEST_F(Sink, APushFromAnotherThreadWakesOnTheMainThreadWhenNoOneHoldsTheContext) {
  std::vector<std::thread::id> ran;
  sink::set_wake([&] { ran.push_back(std::this_thread::get_id()); });
  std::thread([] { sink::buffer_removed(userOf(1), 1); }).join();
  EXPECT_TRUE(ran.empty());
  // The iterations do not block and are limited to 100, so a wake that never arrives fails the
  // test instead of hanging it.
  for (int i = 0; i < 100 && ran.empty(); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, std::vector<std::thread::id>{std::this_thread::get_id()});
  sink::take();
}

// SetUp left no wake function, so pushes only collect. Taking hands over everything at once and
// leaves the queue empty.
TEST_F(Sink, EventsWaitWithoutAWakeFunction) {
  sink::buffer_removed(userOf(1), 1);
  sink::buffer_removed(userOf(1), 2);
  EXPECT_EQ(sink::take().size(), 2u);
  EXPECT_TRUE(sink::take().empty());
}

// Four player threads call every callback while the main context drains; everything arrives in each
// thread's order and no descriptor is left behind.
TEST_F(Sink, CallbacksFromFourThreadsWhileDraining) {
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  const int before = openDescriptors();
  std::vector<std::pair<uint64_t, compositor::SinkEvent>> received;
  // Runs on this thread, which owns the context, so received needs no lock. One wake may take the
  // events of several pushes, and a later one may then find nothing.
  sink::set_wake([&] {
    for (auto& event : sink::take()) received.push_back(std::move(event));
  });
  constexpr int kThreads = 4;
  constexpr uint32_t kRounds = 200;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &finished] {
      // One plane descriptor serves all of a thread's rounds and is closed after the last push,
      // even if events still wait: they hold duplicates. Fences are made anew each round because
      // the sink takes them over.
      const int plane = memfd();
      for (uint32_t i = 0; i < kRounds; ++i) {
        // Each thread has its own range of ids: round 5 of thread 2 is 200005. With 200 rounds the
        // ranges cannot meet.
        const uint32_t id = static_cast<uint32_t>(t) * 100000 + i;
        TavrinPlayerFrameBuffer b{};
        b.size = 104;
        b.id = id;
        b.planeCount = 1;
        b.planes[0] = {plane, 0, 16};
        sink::buffer_added(userOf(static_cast<uint64_t>(t)), &b);
        TavrinPlayerFrameReady ready{36, id, memfd(), 0, 0, 0, 0, 4, 4};
        sink::frame_ready(userOf(static_cast<uint64_t>(t)), &ready);
        sink::buffer_removed(userOf(static_cast<uint64_t>(t)), id);
      }
      close(plane);
      finished.fetch_add(1);
    });
  }
  while (finished.load() < kThreads) g_main_context_iteration(main, FALSE);
  for (auto& thread : threads) thread.join();
  while (g_main_context_iteration(main, FALSE)) {
  }
  // Picks up whatever no wake has taken, so that the total below is exact.
  for (auto& event : sink::take()) received.push_back(std::move(event));
  g_main_context_release(main);

  ASSERT_EQ(received.size(), kThreads * kRounds * 3);
  std::vector<uint32_t> next(kThreads, 0);
  std::vector<int> step(kThreads, 0);
  // Threads may interleave in any way, so progress is kept per generation: step runs through
  // added, ready and removed, and next moves to the following id only after the removal.
  for (const auto& [generation, event] : received) {
    const auto t = static_cast<size_t>(generation);
    const uint32_t expected = static_cast<uint32_t>(t) * 100000 + next[t];
    if (step[t] == 0) {
      const auto& added = std::get<compositor::Added>(event);
      EXPECT_EQ(added.buffer.id, expected);
      EXPECT_EQ(added.fds.size(), 1u);
    } else if (step[t] == 1) {
      const auto& ready = std::get<compositor::Ready>(event);
      EXPECT_EQ(ready.frame.id, expected);
      EXPECT_TRUE(ready.fence);
    } else {
      EXPECT_EQ(std::get<compositor::Removed>(event).id, expected);
      ++next[t];
    }
    step[t] = (step[t] + 1) % 3;
  }
  // The received events still own their fences and plane duplicates; they must go before the count
  // can match the one taken at the start.
  received.clear();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tavrin::compositor_test
