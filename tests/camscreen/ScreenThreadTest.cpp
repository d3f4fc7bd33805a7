// The screen frame thread on a clock that moves only when the thread sleeps, so that every take's instant and
// every pacing slice can be read exactly; and the format parameter's 64-bit words.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capture/linux_screen/frames.h"
#include "capture/pipewire_dl.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// The frame thread with a virtual clock. The frame callback sees the instant of its take (nothing moves the
// clock between a take and its delivery) and offers the next buffer at once, so that only pacing separates
// two takes. `on_frame` may change the run from the frame thread.
class VirtualRun {
 public:
  explicit VirtualRun(uint32_t rate) {
    state_.frames = [this](frames::Frame) {
      const microseconds at = elapsed();
      takes_.push_back(at);
      if (on_frame) on_frame(takes_.size(), at);
      mailbox_->offer(buffer());
    };
    state_.ended = [this](bool value) { ends_.emplace_back(value, elapsed()); };
    state_.width = 64;
    state_.height = 64;
    state_.interval = frame_interval(rate);
    state_.running = running_;
    state_.mailbox = mailbox_;
    state_.watch = watch_;
    state_.now = [this] { return Clock::time_point{} + now_; };
    state_.sleep = [this](Clock::duration slice) {
      slices_.push_back(std::chrono::duration_cast<microseconds>(slice));
      now_ += slice;
    };
  }
  // Runs the thread until it ends by itself and joins it.
  void run() {
    mailbox_->offer(buffer());
    std::thread(capture_thread, state_).join();
  }
  void stop() { running_->store(false); }
  microseconds elapsed() const { return std::chrono::duration_cast<microseconds>(now_); }

  std::function<void(size_t, microseconds)> on_frame;
  std::shared_ptr<EndWatch> watch_ = std::make_shared<EndWatch>();
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  // Written by the frame thread only, read after the join.
  std::vector<microseconds> takes_;
  std::vector<microseconds> slices_;
  std::vector<std::pair<bool, microseconds>> ends_;

 private:
  static Raw buffer() { return Raw{std::vector<uint8_t>(16, 9), 8, {pipewire_dl::kBGRx, 2, 2}}; }

  CaptureState state_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  Clock::duration now_{0};
};

TEST(CamscreenFrameThread, TakesTheFirstBufferAtOnceAndLaterOnesOneIntervalApartInSlicesOf50ms) {
  struct Case {
    uint32_t rate;
    microseconds interval;
  };
  for (const Case& c : {Case{1, 1'000'000us}, Case{2, 500'000us}, Case{60, 16'666us}}) {
    VirtualRun run(c.rate);
    run.on_frame = [&](size_t taken, microseconds) {
      if (taken == 4) run.stop();
    };
    run.run();
    EXPECT_EQ(run.takes_, (std::vector<microseconds>{0us, c.interval, 2 * c.interval, 3 * c.interval}))
        << "rate " << c.rate;
    for (microseconds slice : run.slices_) EXPECT_LE(slice, 50'000us) << "rate " << c.rate;
    EXPECT_TRUE(run.ends_.empty()) << "a stopped thread sends no end notice";
  }
}

TEST(CamscreenFrameThread, APauseEndsTheShareAtTheFirstCheckAfterOneSecondAndNothingFollows) {
  VirtualRun run(10);
  run.watch_->on_state(StreamState::Streaming, Clock::time_point{});
  run.on_frame = [&](size_t taken, microseconds at) {
    if (taken == 1) run.watch_->on_state(StreamState::Paused, Clock::time_point{} + at);
  };
  run.run();  // ends by itself
  // Takes every 100 ms: the checks at 0.9 s keep the share, the one after the take at 1 s ends it.
  ASSERT_EQ(run.takes_.size(), 11u);
  EXPECT_EQ(run.takes_[9], 900'000us);
  EXPECT_EQ(run.takes_.back(), 1'000'000us);
  EXPECT_EQ(run.ends_, (std::vector<std::pair<bool, microseconds>>{{false, 1'000'000us}}));
  // The buffer offered after the last take is never delivered: the thread is gone.
  EXPECT_TRUE(run.mailbox_->take(0ms).has_value());
}

TEST(CamscreenFrameThread, APauseBeforeStreamingAndTheEndedStatesOfTheStream) {
  {
    VirtualRun run(10);
    run.watch_->on_state(StreamState::Connecting, Clock::time_point{});
    run.watch_->on_state(StreamState::Paused, Clock::time_point{});
    run.on_frame = [&](size_t taken, microseconds) {
      if (taken == 31) run.stop();
    };
    run.run();
    EXPECT_EQ(run.takes_.back(), 3'000'000us);
    EXPECT_TRUE(run.ends_.empty()) << "a pause before the first streaming state never ends the share";
  }
  for (StreamState state : {StreamState::Unconnected, StreamState::Error}) {
    VirtualRun run(10);
    run.on_frame = [&](size_t taken, microseconds) {
      if (taken == 3) run.watch_->on_state(state, Clock::time_point{});
    };
    run.run();
    EXPECT_EQ(run.takes_.size(), 3u) << "the end check of the same pass ends it";
    EXPECT_EQ(run.ends_, (std::vector<std::pair<bool, microseconds>>{{false, 200'000us}}));
  }
}

TEST(CamscreenPortalClose, RunsOnAThreadOfItsOwnAndRaisesItsFailureOnTheCaller) {
  std::thread::id ran_on;
  block_on_own_thread([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_NE(ran_on, std::thread::id{});
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(block_on_own_thread([] { throw std::runtime_error("the bus went away"); }), std::runtime_error);
}

TEST(CamscreenParameterWords, BytesBecomeZeroPaddedWordsWhateverTheirAlignment) {
  // Taken one byte into a buffer, so that the bytes themselves are not 8-byte aligned.
  std::vector<uint8_t> storage(1 + 24);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t length;
    size_t words;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{8, 1}, Case{16, 2}, Case{20, 3}, Case{24, 3}}) {
    const std::span<const uint8_t> bytes(storage.data() + 1, c.length);
    const std::vector<uint64_t> words = pipewire_dl::parameter_words(bytes);
    ASSERT_EQ(words.size(), c.words) << c.length;
    std::vector<uint8_t> laid(words.size() * 8);
    if (!words.empty()) std::memcpy(laid.data(), words.data(), laid.size());
    std::vector<uint8_t> expected(bytes.begin(), bytes.end());
    expected.resize(c.words * 8, 0);
    EXPECT_EQ(laid, expected) << c.length;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(words.data()) % 8, 0u);
  }
  // 20 bytes: the third word holds bytes 17 to 20 of the buffer, then four zero bytes.
  const auto twenty = pipewire_dl::parameter_words(std::span<const uint8_t>(storage.data() + 1, 20));
  uint8_t last[8];
  std::memcpy(last, &twenty[2], 8);
  EXPECT_EQ(std::vector<uint8_t>(last, last + 8), (std::vector<uint8_t>{17, 18, 19, 20, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
