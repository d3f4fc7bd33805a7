// Pools, route choice, releases and sweeps, without a GPU: the copy route's buffers need none until a frame
// is drawn.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "FrameSinkCompositor.h"
#include "runtime/PlayerEnums.h"

namespace tavrin::player {
namespace {

using framesinktest::Compositor;
using framesinktest::fdIsOpen;

constexpr TavrinPlayerFrameRoute kDmabuf = TAVRIN_PLAYER_ROUTE_DMABUF;
constexpr TavrinPlayerFrameRoute kOpaque = TAVRIN_PLAYER_ROUTE_OPAQUE;
constexpr TavrinPlayerFrameRoute kCopy = TAVRIN_PLAYER_ROUTE_COPY;

// Sets the environment the frame buffers read, for one test.
struct PoolTestEnvironment {
  std::map<std::string, std::string> values;
  explicit PoolTestEnvironment(std::map<std::string, std::string> v) : values(std::move(v)) {
    setFrameSinkEnvironment([this](const char* name) -> std::optional<std::string> {
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    });
  }
  ~PoolTestEnvironment() { setFrameSinkEnvironment(nullptr); }
};

int poolTestOpenFdCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

TEST(FramePools, CopyPoolIsThreeSharedMemfdsOfTheFrameSize) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 1920, 1080);
  const auto before = linuxFrameSinkStats();
  auto pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 1920, 1080);
  ASSERT_TRUE(pool);
  uint32_t expectedId = 1;
  for (FrameSlot& slot : pool->slots) {
    const TavrinPlayerFrameBuffer& b = slot.buffer;
    EXPECT_EQ(b.size, 104u);
    EXPECT_EQ(b.id, expectedId++);
    EXPECT_EQ(b.width, 1920u);
    EXPECT_EQ(b.height, 1080u);
    EXPECT_EQ(b.route, kCopy);
    EXPECT_EQ(b.fourcc, kFrameFourccAb24);
    EXPECT_EQ(b.modifier, 0u);
    EXPECT_EQ(b.planeCount, 1u);
    EXPECT_EQ(b.planes[0].offset, 0u);
    EXPECT_EQ(b.planes[0].stride, 7680u);
    EXPECT_EQ(b.planes[1].fd, -1);
    const int fd = b.planes[0].fd;
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 8'294'400);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Shared: what the player writes is what a reader of the file sees.
    slot.mapping[8'294'399] = 0x5a;
    uint8_t last = 0;
    ASSERT_EQ(::pread(fd, &last, 1, 8'294'399), 1);
    EXPECT_EQ(last, 0x5a);
  }
  const auto after = linuxFrameSinkStats();
  EXPECT_EQ(after[2], before[2] + 1);  // pools
  EXPECT_EQ(after[3], before[3] + 3);  // slots
  EXPECT_EQ(after[6], before[6] + 1);  // poolsMade
  const int fd = pool->slots[0].buffer.planes[0].fd;
  pool.reset();
  EXPECT_FALSE(fdIsOpen(fd));
  const auto gone = linuxFrameSinkStats();
  EXPECT_EQ(gone[2], before[2]);
  EXPECT_EQ(gone[3], before[3]);
}

TEST(FramePools, IdsContinueAcrossPoolsAndStrictNeedsAb24) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 4, 4);
  auto first = buffers->makePool(*target, kCopy, true, {}, nullptr, 4, 4);
  auto second = buffers->makePool(*target, kCopy, false, {}, nullptr, 4, 4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->slots[0].id, 4u);
  EXPECT_EQ(second->slots[2].id, 6u);

  Compositor plain;
  auto noAb24 = plain.attach({kDmabuf, kOpaque, kCopy}, buffers, 4, 4, false);
  const auto before = linuxFrameSinkStats();
  for (TavrinPlayerFrameRoute route : {kDmabuf, kOpaque, kCopy})
    EXPECT_FALSE(buffers->makePool(*noAb24, route, true, {}, nullptr, 4, 4)) << frameRouteName(route);
  EXPECT_EQ(linuxFrameSinkStats(), before);
  // Not strict, the copy route does not ask the sink's formats.
  EXPECT_TRUE(buffers->makePool(*noAb24, kCopy, false, {}, nullptr, 4, 4));
}

TEST(FramePools, AFailingThirdMemfdLeavesNoPoolAndCountersBack) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 16, 16);
  const auto before = linuxFrameSinkStats();
  const int open = poolTestOpenFdCount();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for exactly two more descriptors: the lowest free numbers below the limit.
  rlimit tight = old;
  tight.rlim_cur = rlim_t(open + 2);
  while (true) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> probe;
    for (int fd; (fd = ::dup(0)) >= 0;) probe.push_back(fd);
    for (int fd : probe) ::close(fd);
    if (probe.size() <= 2) break;
    tight.rlim_cur -= probe.size() - 2;
  }
  auto pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 16, 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(pool);
  EXPECT_EQ(linuxFrameSinkStats(), before);
  EXPECT_EQ(poolTestOpenFdCount(), open);
  // The failed pool used no ids.
  auto next = buffers->makePool(*target, kCopy, true, {}, nullptr, 16, 16);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slots[0].id, 1u);
}

TEST(FramePools, FreeSlotsLeavesLentOnesUnlessAll) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 4, 4);
  auto pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 4, 4);
  ASSERT_TRUE(pool);
  buffers->adopt(pool);
  pool->slots[1].lent = true;
  const int lentFd = pool->slots[1].fd;
  const auto before = linuxFrameSinkStats();
  buffers->freeSlots(*pool, false);
  EXPECT_TRUE(pool->slots[0].freed && pool->slots[2].freed);
  EXPECT_FALSE(pool->slots[1].freed);
  EXPECT_TRUE(fdIsOpen(lentFd));
  EXPECT_EQ(linuxFrameSinkStats()[3], before[3] - 2);
  buffers->freeSlots(*pool, true);
  EXPECT_TRUE(pool->slots[1].freed);
  EXPECT_FALSE(fdIsOpen(lentFd));
  EXPECT_EQ(linuxFrameSinkStats()[3], before[3] - 3);
}

struct ChooseCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::vector<TavrinPlayerFrameRoute> offer;
  std::vector<std::string> events;
  bool failed;
};

TEST(FrameRouteChoice, EnvironmentAndOfferOrder) {
  const std::string copyNoSkip = R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[],"version":1})";
  const ChooseCase cases[] = {
      {"COPY true forces nothing", {{"TAVRIN_PLAYER_FRAME_COPY", "true"}}, {kDmabuf, kCopy},
       {R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[{"reason":"unsupported","route":"dmabuf"}],"version":1})"},
       false},
      {"COPY 1 beats ROUTE dmabuf",
       {{"TAVRIN_PLAYER_FRAME_COPY", "1"}, {"TAVRIN_PLAYER_FRAME_ROUTE", "dmabuf"}},
       {kDmabuf, kOpaque, kCopy},
       {R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[{"reason":"forced","route":"dmabuf"},{"reason":"forced","route":"opaque"}],"version":1})"},
       false},
      {"ROUTE opaque not offered", {{"TAVRIN_PLAYER_FRAME_ROUTE", "opaque"}}, {kDmabuf, kCopy},
       {R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[{"reason":"unsupported","route":"dmabuf"}],"version":1})"},
       false},
      {"ROUTE Copy is not a name", {{"TAVRIN_PLAYER_FRAME_ROUTE", "Copy"}}, {kCopy}, {copyNoSkip}, false},
      {"nothing forced, no shared memory", {}, {kDmabuf, kOpaque, kCopy},
       {R"({"kind":"frameRoute","reason":null,"route":"copy","skipped":[{"reason":"unsupported","route":"dmabuf"},{"reason":"unsupported","route":"opaque"}],"version":1})"},
       false},
      {"forced dmabuf fails",
       {{"TAVRIN_PLAYER_FRAME_ROUTE", "dmabuf"}},
       {kOpaque, kDmabuf, kCopy},
       {R"({"kind":"frameRoute","reason":null,"route":"dmabuf","skipped":[{"reason":"forced","route":"opaque"},{"reason":"forced","route":"copy"}],"version":1})",
        R"({"kind":"frameRoute","reason":"access","route":"dmabuf","skipped":[],"version":1})"},
       true},
      {"no route works", {}, {kOpaque, kDmabuf},
       {R"({"kind":"frameRoute","reason":null,"route":null,"skipped":[{"reason":"unsupported","route":"opaque"},{"reason":"unsupported","route":"dmabuf"}],"version":1})"},
       true},
  };
  for (const ChooseCase& c : cases) {
    PoolTestEnvironment environment(c.environment);
    auto buffers = std::make_shared<PlayerFrameBuffers>();
    Compositor sink;
    auto target = sink.attach(c.offer, buffers, 8, 8);
    const auto pool = buffers->choose(*target, {}, nullptr, 8, 8);
    EXPECT_EQ(sink.events, c.events) << c.name;
    EXPECT_EQ(target->failed, c.failed) << c.name;
    EXPECT_TRUE(target->chosen) << c.name;
    EXPECT_EQ(bool(pool), !c.failed) << c.name;
    if (pool) {
      EXPECT_EQ(pool->route, kCopy) << c.name;
    }
    // A failed target shows nothing more.
    PresentSkip skip{};
    if (c.failed) {
      EXPECT_EQ(buffers->present(*target, {}, nullptr, {}, skip), 2) << c.name;
    }
  }
}

TEST(FrameBufferRelease, OnlyALentBufferIsTakenBackAndEveryFenceIsTaken) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 4, 4);
  auto pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 4, 4);
  ASSERT_TRUE(pool);
  buffers->adopt(pool);
  EXPECT_EQ(sink.addedIds(), (std::vector<uint32_t>{1, 2, 3}));
  pool->slots[1].lent = true;

  int fences[2];
  ASSERT_EQ(::pipe2(fences, O_CLOEXEC), 0);
  const int kept = fences[0], second = ::dup(fences[0]);
  EXPECT_EQ(buffers->release(2, kept), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(fdIsOpen(kept));  // kept with the buffer
  EXPECT_EQ(pool->slots[1].releaseFence, kept);
  EXPECT_FALSE(pool->slots[1].lent);
  EXPECT_EQ(buffers->release(2, second), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_FALSE(fdIsOpen(second));
  const int unknown = ::dup(fences[1]);
  EXPECT_EQ(buffers->release(99, unknown), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_FALSE(fdIsOpen(unknown));
  EXPECT_EQ(buffers->release(1, -1), TAVRIN_PLAYER_INVALID_ARGUMENT);  // never lent
  ::close(fences[1]);

  // A new release of a lent buffer closes the fence kept before.
  pool->slots[1].lent = true;
  EXPECT_EQ(buffers->release(2, -1), TAVRIN_PLAYER_OK);
  EXPECT_FALSE(fdIsOpen(kept));
}

TEST(FrameBufferSweep, ARetiredLentBufferComesBackAndTheSweepErasesItsPool) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 4, 4);
  auto pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 4, 4);
  ASSERT_TRUE(pool);
  buffers->adopt(pool);
  pool->slots[0].lent = true;
  const auto before = linuxFrameSinkStats();
  buffers->retire(*pool);
  EXPECT_EQ(sink.removed, (std::vector<uint32_t>{1, 2, 3}));
  buffers->sweep();
  ASSERT_EQ(buffers->pools().size(), 1u);  // the sink still holds buffer 1
  EXPECT_EQ(linuxFrameSinkStats()[3], before[3] - 2);
  EXPECT_EQ(buffers->release(1, -1), TAVRIN_PLAYER_OK);
  buffers->sweep();
  EXPECT_TRUE(buffers->pools().empty());
  EXPECT_EQ(linuxFrameSinkStats()[3], before[3] - 3);
  std::weak_ptr<FramePool> weak = pool;
  pool.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(linuxFrameSinkStats()[2], before[2] - 1);
}

TEST(FrameBufferSweep, AClosedChannelRetiresItsPoolsAndDestroyFreesLentBuffers) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor detached, kept;
  auto gone = detached.attach({kCopy}, buffers, 4, 4);
  auto stays = kept.attach({kCopy}, buffers, 4, 4);
  auto gonePool = buffers->makePool(*gone, kCopy, true, {}, nullptr, 4, 4);
  auto keptPool = buffers->makePool(*stays, kCopy, true, {}, nullptr, 4, 4);
  buffers->adopt(gonePool);
  buffers->adopt(keptPool);
  gone->channel->close();
  EXPECT_EQ(detached.removed, (std::vector<uint32_t>{1, 2, 3}));
  buffers->sweep();
  ASSERT_EQ(buffers->pools().size(), 1u);
  EXPECT_EQ(buffers->pools()[0], keptPool);

  keptPool->slots[2].lent = true;
  const int lentFd = keptPool->slots[2].fd;
  buffers->destroy();
  EXPECT_EQ(kept.removed, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_FALSE(stays->channel->isOpen());
  EXPECT_FALSE(fdIsOpen(lentFd));
  EXPECT_TRUE(buffers->pools().empty());
}

// A copy pool announced to its sink, every buffer lent out to it.
struct LentPool {
  std::shared_ptr<PlayerFrameBuffers> buffers = std::make_shared<PlayerFrameBuffers>();
  Compositor sink;
  std::shared_ptr<PlayerFrameSinkTarget> target = sink.attach({kCopy}, buffers, 4, 4);
  std::shared_ptr<FramePool> pool = buffers->makePool(*target, kCopy, true, {}, nullptr, 4, 4);
  LentPool() {
    buffers->adopt(pool);
    for (FrameSlot& slot : pool->slots) slot.lent = true;
  }
};

// The sink's callbacks run without the frame buffers' lock: a sink that releases from inside them goes on.
TEST(FrameBufferLocks, ASinkReleasingInsideItsCallbacksDoesNotDeadlock) {
  LentPool lent;
  auto& buffers = lent.buffers;
  auto& pool = lent.pool;
  std::vector<TavrinPlayerStatus> answers;
  lent.sink.onRemoved = [&](uint32_t id) { answers.push_back(buffers->release(id, -1)); };
  buffers->retire(*pool);
  buffers->sweep();
  EXPECT_EQ(answers, (std::vector<TavrinPlayerStatus>{TAVRIN_PLAYER_OK, TAVRIN_PLAYER_OK, TAVRIN_PLAYER_OK}));
  EXPECT_TRUE(buffers->pools().empty());
}

// A host that closes the channel (a view detached on its main thread) and, inside the removal, releases
// the buffer while the JS thread sweeps: the sweep must not wait for the closing channel.
TEST(FrameBufferLocks, ASweepDuringACloseWhoseSinkReleasesGoesOn) {
  LentPool lent;
  auto& buffers = lent.buffers;
  std::vector<bool> sweptInTime;
  std::vector<TavrinPlayerStatus> answers;
  std::vector<std::future<void>> sweeps;  // kept past the close, so that a sweep stuck on it ends after it
  lent.sink.onRemoved = [&](uint32_t id) {
    sweeps.push_back(std::async(std::launch::async, [&] { buffers->sweep(); }));
    sweptInTime.push_back(sweeps.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    // A sweep still waiting holds the buffers' lock, which the release would wait for in turn.
    if (sweptInTime.back()) answers.push_back(buffers->release(id, -1));
  };
  lent.target->channel->close();
  for (auto& sweep : sweeps) sweep.wait();
  EXPECT_EQ(sweptInTime, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(answers, (std::vector<TavrinPlayerStatus>{TAVRIN_PLAYER_OK, TAVRIN_PLAYER_OK, TAVRIN_PLAYER_OK}));
  buffers->sweep();
  EXPECT_TRUE(buffers->pools().empty());
}

// Releases and a close from other threads while the JS thread presents and sweeps, and the view is moved and
// resized meanwhile. Canvases are a fixed image, so no GPU (and no engine) is needed.
TEST(FrameBufferThreads, ReleasesAndACloseRaceAgainstPresents) {
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  buffers->setCanvasReader([](FramePool&, const wgpu::Texture&) {
    FrameCanvasRead read;
    read.pixels.width = 6;
    read.pixels.height = 5;
    read.pixels.bytes = PixelBytes(6 * 5 * 4);
    std::fill(read.pixels.bytes.begin(), read.pixels.bytes.end(), 0x7f);
    return read;
  });
  Compositor sink;
  auto target = sink.attach({kCopy}, buffers, 8, 8);
  const auto before = linuxFrameSinkStats();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  // Each resize makes a pool with new ids: the releases alternate between the first twelve ids, whose pools
  // are soon retired, and the buffers of the newest pool, which the presents are lending.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        uint32_t id = 1 + (i * 2 + t) % 12;
        if (i % 2 == 1) {
          const auto pools = buffers->pools();
          if (pools.empty()) continue;
          const auto& slots = pools.back()->slots;
          id = slots[(i / 2) % slots.size()].id;
        }
        if (buffers->release(id, -1) == TAVRIN_PLAYER_OK) taken.fetch_add(1);
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      target->x = i;
      target->width = 8 + (i / 64) % 2;
      std::this_thread::yield();
    }
  });
  std::atomic<int> presents{0};
  threads.emplace_back([&] {
    // Under load the releasing threads may not have run yet: the close waits for one release (or gives up
    // after a while, and the count below fails), so that releases are seen racing it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (presents.load() < 1500 || (taken.load() == 0 && std::chrono::steady_clock::now() < giveUp))
      std::this_thread::yield();
    target->channel->close();
  });
  int shown = 0, afterClose = 0;
  for (int i = 0; i < 3000; ++i) {
    PresentSkip skip{};
    const int result = buffers->present(*target, {}, nullptr, {}, skip);
    if (result == 0) ++shown;
    if (result == 2) ++afterClose;
    if (result == 1) {
      EXPECT_EQ(skip, PresentSkip::NoFreeBuffer);
    }
    presents.fetch_add(1);
    // The last thousand presents come after the close.
    while (i == 2000 && target->channel->isOpen()) std::this_thread::yield();
    buffers->sweep();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(shown, 0);
  EXPECT_GT(afterClose, 0);
  EXPECT_GT(taken.load(), 0u);
  EXPECT_FALSE(target->channel->isOpen());
  buffers->destroy();
  EXPECT_TRUE(buffers->pools().empty());
  const auto after = linuxFrameSinkStats();
  EXPECT_EQ(after[2], before[2]);  // pools
  EXPECT_EQ(after[3], before[3]);  // slots
}

}  // namespace
}  // namespace tavrin::player
