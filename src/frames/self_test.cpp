/*
 * Provides a test picture drawn by a timed thread, and a loopback that returns published frames to
 * the program. SelfTest opens both sources and starts publications; each Echo it starts shares one
 * Subscribers table with its Loopback sources. A published frame goes through Echo::take, which
 * copies the table's callbacks under a shared lock and calls them after releasing it. Opening and
 * closing a loopback edit that table under the exclusive lock.
 */
#include "frames/self_test.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "frames/fit.h"
#include "player/text.h"

namespace tavrin::shell::frames {

namespace {

constexpr std::string_view kPatternId = "pattern";
constexpr std::string_view kLoopbackId = "loopback";
constexpr std::string_view kSpawnFailed = "failed to spawn thread: ";
// A close waits at most this long for the pattern thread to notice, however slow the rate.
constexpr auto kSleepSlice = std::chrono::milliseconds(20);

constexpr uint8_t kRed[4] = {255, 0, 0, 255};
constexpr uint8_t kGreen[4] = {0, 255, 0, 255};
constexpr uint8_t kBlue[4] = {0, 0, 255, 255};
constexpr uint8_t kYellow[4] = {255, 255, 0, 255};

// Sleeps in slices and rereads the flag between them: a one-second interval is about fifty slices
// of 20 ms. The last slice is cut to the time left, so short intervals are not rounded up to 20
// ms.
void sleepWhileRunning(std::chrono::microseconds interval, const std::atomic<bool>& running) {
  const auto until = std::chrono::steady_clock::now() + interval;
  while (running.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSleepSlice));
  }
}

Result<OwnedSource> startPattern(uint32_t width, uint32_t height, uint32_t frames_per_second, FrameCallback frames) {
  // A requested side of zero counts as 1 before fitting. The frame still reports the 64 by 64
  // pattern as its source size.
  const auto [fitted_width, fitted_height] = fit_frame(kPatternSide, kPatternSide, std::max<uint32_t>(width, 1),
                                                       std::max<uint32_t>(height, 1));
  // Drawn once here; the thread then gives each frame its own copy, so a receiver may keep or
  // change its pixels.
  auto picture = draw_pattern(fitted_width, fitted_height);
  const auto interval = pattern_interval(frames_per_second);
  // Starting a thread can throw std::system_error; callers expect a Result, so it becomes an error
  // with the system's text.
  try {
    return OwnedSource(Producer::start([picture = std::move(picture), fitted_width = fitted_width,
                                        fitted_height = fitted_height, interval,
                                        frames = std::move(frames)](const std::atomic<bool>& running) {
      while (running.load()) {
        frames(Frame{picture, fitted_width, fitted_height, kPatternSide, kPatternSide});
        sleepWhileRunning(interval, running);
      }
    }));
  } catch (const std::system_error& e) {
    return Error{std::string(kSpawnFailed) + player::text::os_error(e.code().value())};
  }
}

}  // namespace

std::vector<uint8_t> draw_pattern(uint32_t width, uint32_t height) {
  // Widened to 64 bits before multiplying, as 32-bit arithmetic would wrap for large sizes such as
  // 65536 by 65536.
  std::vector<uint8_t> pixels(uint64_t{width} * height * 4);
  // Rounds down: a width of 5 gives a half of 2, so columns 0 and 1 are left and 2 to 4 are right.
  // A 1 by 1 picture is a single yellow pixel.
  const uint32_t half_width = width / 2;
  const uint32_t half_height = height / 2;
  uint8_t* out = pixels.data();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const uint8_t* colour = y < half_height ? (x < half_width ? kRed : kGreen) : (x < half_width ? kBlue : kYellow);
      std::copy(colour, colour + 4, out);
    }
  }
  return pixels;
}

std::chrono::microseconds pattern_interval(uint32_t frames_per_second) {
  // Also keeps a rate of zero away from the division below. A rate of 60 gives 16666 microseconds,
  // the fraction dropped.
  if (frames_per_second <= 1) return std::chrono::seconds(1);
  return std::chrono::microseconds(1'000'000 / frames_per_second);
}

// A second close finds no entry and does nothing. A take that copied the callbacks before the
// erase may still deliver its frame after close returns.
void Loopback::close() {
  std::shared_ptr<const FrameCallback> removed;  // released outside the lock
  std::unique_lock lock(subscribers_->mutex);
  if (auto found = subscribers_->callbacks.find(key_); found != subscribers_->callbacks.end()) {
    removed = std::move(found->second);
    subscribers_->callbacks.erase(found);
  }
  lock.unlock();
}

Status Echo::take(const FrameHeader& header, std::span<const uint8_t> pixels) {
  // Counts every frame taken, even when no loopback is open to receive it.
  frames_.fetch_add(1);
  std::vector<std::shared_ptr<const FrameCallback>> callbacks;
  {
    std::shared_lock lock(subscribers_->mutex);
    callbacks.reserve(subscribers_->callbacks.size());
    // Copying the shared pointers keeps each callback alive through the calls below, and running
    // them unlocked lets a callback open or close a loopback without deadlock.
    for (const auto& [key, callback] : subscribers_->callbacks) callbacks.push_back(callback);
  }
  for (const auto& callback : callbacks) {
    (*callback)(Frame{std::vector<uint8_t>(pixels.begin(), pixels.end()), header.width, header.height,
                      header.source_width, header.source_height});
  }
  return player::done();
}

PublishState Echo::state() {
  PublishState state;
  state.frames = frames_.load();
  return state;
}

std::vector<SourceEntry> SelfTest::sources() {
  return {{std::string(kPatternId), std::string(kPatternId)}, {std::string(kLoopbackId), std::string(kLoopbackId)}};
}

Result<OwnedSource> SelfTest::open(const std::string& id, uint32_t width, uint32_t height, uint32_t frames_per_second,
                                   FrameCallback frames) {
  if (id == kLoopbackId) {
    const uint32_t key = next_id_.fetch_add(1);
    auto callback = std::make_shared<const FrameCallback>(std::move(frames));
    std::shared_ptr<const FrameCallback> replaced;
    {
      std::unique_lock lock(subscribers_->mutex);
      // The subscript creates an empty entry for a new key. Should the counter have wrapped onto a
      // key in use, the old callback lands in `replaced` and is destroyed after the lock is
      // released.
      replaced = std::exchange(subscribers_->callbacks[key], std::move(callback));
    }
    return OwnedSource(std::make_unique<Loopback>(subscribers_, key));
  }
  if (id == kPatternId) return startPattern(width, height, frames_per_second, std::move(frames));
  return Error{std::string(kNoSelfTestSource) + id};
}

Result<OwnedSource> SelfTest::open_watched(const std::string& id, uint32_t width, uint32_t height,
                                           uint32_t frames_per_second, FrameCallback frames, EndWatch ended) {
  ended = {};  // these sources never end by themselves
  return open(id, width, height, frames_per_second, std::move(frames));
}

// Name, size, rate and audio options play no part: every publication feeds all loopbacks of this
// SelfTest.
Result<OwnedPublication> SelfTest::start_with(const std::string&, uint32_t, uint32_t, uint32_t, const AudioOptions&) {
  return OwnedPublication(std::make_unique<Echo>(subscribers_));
}

size_t SelfTest::loopbacks() const {
  std::shared_lock lock(subscribers_->mutex);
  return subscribers_->callbacks.size();
}

Result<OwnedSource> open_pattern(uint32_t width, uint32_t height, uint32_t frames_per_second, FrameCallback frames) {
  // May be a local because the pattern thread captures its picture and callback, nothing of the
  // SelfTest.
  SelfTest own;
  return own.open(std::string(kPatternId), width, height, frames_per_second, std::move(frames));
}

Status frames_self_test(Registry& registry, bool requested) {
  if (!requested) return Error{std::string(kSelfTestNotRequested)};
  registry.with_lock([](Registry::Locked& locked) {
    // Check and both additions share one lock, so concurrent calls register one object. Kind and
    // target must be that same object, or published frames would not reach the loopbacks.
    if (locked.has_kind(kSelfTestName)) return;
    auto self_test = std::make_shared<SelfTest>();
    locked.add_kind(kSelfTestName, self_test);
    locked.add_target(kSelfTestName, self_test);
  });
  return player::done();
}

}  // namespace tavrin::shell::frames
