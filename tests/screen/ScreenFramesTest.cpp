// Screen frames without a desktop: conversion, pacing and the end watch on an injected clock, the share's
// set-up order against a scripted portal, and the self-test node variable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux_screen/frames.h"
#include "capture/linux_screen/kind.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using namespace std::chrono_literals;
using pipewire_dl::kBGRA;
using pipewire_dl::kBGRx;
using pipewire_dl::kRGBA;
using pipewire_dl::kRGBx;
using pipewire_dl::kxBGR;
using pipewire_dl::kxRGB;

// 2 × 2 pixels, stride 12: each row has 4 bytes of padding (0xee) after its two pixels.
const std::vector<uint8_t> kPadded2x2 = {1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee,
                                         9, 10, 11, 12, 13, 14, 15, 16};

TEST(ScreenToFrame, ConvertsEachFormatToPackedRgbaAndRefusesTheRest) {
  // An empty `pixels` means that the conversion has to refuse the input; otherwise it holds the
  // exact packed RGBA bytes expected.
  struct Case {
    const char* name;
    uint32_t format;
    size_t length;  // of kPadded2x2's bytes
    uint64_t stride;
    std::optional<std::vector<uint8_t>> pixels;
  };
  // Two rows at stride 12 need 12 + 8 = 20 bytes, so 19 are refused. With stride 0 and 16 bytes
  // the stride becomes 16 / 2 = 8, and the second row starts in the padding: ee ee ee, then 11 10
  // 9. With 15 bytes it becomes 7, less than the 8 a row needs. For the last case, 2 × 2^63 wraps
  // to 0 in 64 bits, so a plain product would seem to fit.
  const Case cases[] = {
      {"BGRx, stride past the row: swapped, opaque, packed", kBGRx, 20, 12,
       std::vector<uint8_t>{3, 2, 1, 255, 7, 6, 5, 255, 11, 10, 9, 255, 15, 14, 13, 255}},
      {"RGBx: opaque", kRGBx, 20, 12,
       std::vector<uint8_t>{1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255}},
      {"RGBA: unchanged", kRGBA, 20, 12, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"BGRA: swapped, alpha kept", kBGRA, 20, 12,
       std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}},
      {"one byte short of the last row", kBGRx, 19, 12, std::nullopt},
      {"stride left unset: the chunk's rows are its length over the height", kBGRx, 16, 0,
       std::vector<uint8_t>{3, 2, 1, 255, 7, 6, 5, 255, 0xee, 0xee, 0xee, 255, 11, 10, 9, 255}},
      {"stride left unset on a chunk too short for its rows", kBGRx, 15, 0, std::nullopt},
      {"stride shorter than a row", kBGRx, 20, 7, std::nullopt},
      {"xRGB", kxRGB, 20, 12, std::nullopt},
      {"xBGR", kxBGR, 20, 12, std::nullopt},
      {"an unknown format", 0, 20, 12, std::nullopt},
      {"a stride whose rows would wrap 64 bits", kBGRx, 20, uint64_t{1} << 63, std::nullopt},
  };
  for (const Case& c : cases) {
    // `first` only shortens the view. The bytes past it still exist, so a refusal has to come from
    // the length that was passed.
    const auto frame = screen_to_frame({c.format, 2, 2}, std::span(kPadded2x2).first(c.length), c.stride, 64, 64);
    // Fatal, so that past the next line both optionals are known to hold a value and can be
    // dereferenced.
    ASSERT_EQ(frame.has_value(), c.pixels.has_value()) << c.name;
    if (!frame) continue;
    EXPECT_EQ(frame->pixels, *c.pixels) << c.name;
    EXPECT_EQ((std::vector<uint32_t>{frame->width, frame->height, frame->source_width, frame->source_height}),
              (std::vector<uint32_t>{2, 2, 2, 2}))
        << c.name;
  }
  // A zero side is refused even with a valid stride and enough bytes, so no empty frame comes out.
  EXPECT_FALSE(screen_to_frame({kBGRx, 0, 2}, kPadded2x2, 12, 64, 64));
  EXPECT_FALSE(screen_to_frame({kBGRx, 2, 0}, kPadded2x2, 12, 64, 64));
}

TEST(ScreenToFrame, FitsLargeScreensInsideTheRequestAndKeepsSmallOnes) {
  struct Case {
    uint32_t width, height, fitted_width, fitted_height;
  };
  // 3840 × 2160 shrinks to a third and 1920 × 1080 to two thirds, both giving 1280 × 720. 640 ×
  // 480 already fits and is not enlarged.
  for (const Case& c : {Case{3840, 2160, 1280, 720}, Case{640, 480, 640, 480}, Case{1920, 1080, 1280, 720}}) {
    const std::vector<uint8_t> bytes(size_t{c.width} * c.height * 4, 0x40);
    const auto frame = screen_to_frame({kBGRx, c.width, c.height}, bytes, c.width * 4, 1280, 720);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, c.fitted_width);
    EXPECT_EQ(frame->height, c.fitted_height);
    EXPECT_EQ(frame->source_width, c.width);
    EXPECT_EQ(frame->source_height, c.height);
    EXPECT_EQ(frame->pixels.size(), size_t{c.fitted_width} * c.fitted_height * 4);
    // The source's fourth byte is 0x40, so 255 shows that the unused byte of BGRx is replaced by
    // full opacity, with or without scaling.
    EXPECT_EQ(frame->pixels[3], 255);
  }
}

TEST(ScreenPacing, IntervalIsWholeMicrosecondsAndOneSecondAtRatesZeroAndOne) {
  // The division truncates: 1,000,000 / 60 is 16,666.67 and gives 16,666. Rate 0, which cannot be
  // divided by, shares the one second of rate 1.
  const std::pair<uint32_t, int64_t> table[] = {{0, 1'000'000}, {1, 1'000'000}, {2, 500'000},
                                                {30, 33'333},    {60, 16'666},    {1000, 1'000}};
  for (auto [rate, micros] : table) EXPECT_EQ(frame_interval(rate).count(), micros) << rate;
}

TEST(ScreenEndWatch, PausesEndOnlyAfterASecondOfPauseThatFollowedStreaming) {
  const Clock::time_point t0{};
  EndWatch watch;
  watch.on_state(StreamState::Connecting, t0);
  watch.on_state(StreamState::Paused, t0);
  // 4.9 s lies just under the five seconds a stream may settle, and Streaming then arrives in time
  // to cancel that limit.
  EXPECT_FALSE(watch.ended(t0 + 4900ms)) << "a pause before streaming is the stream settling";
  watch.on_state(StreamState::Streaming, t0 + 4900ms);
  EXPECT_FALSE(watch.ended(t0 + 10s));
  watch.on_state(StreamState::Paused, t0 + 11s);
  watch.on_state(StreamState::Paused, t0 + 11500ms);  // a repeated pause keeps its first instant
  // The pause began at 11 s, so 0.9 s have passed here and the full second is reached at 12 s, the
  // limit included. Counting from the repeat at 11.5 s would move the end to 12.5 s.
  EXPECT_FALSE(watch.ended(t0 + 11900ms));
  EXPECT_TRUE(watch.ended(t0 + 12s));
  // This share ended by a pause after it had streamed, so a format had been agreed; only a stream
  // that never streamed can count as unagreed.
  EXPECT_FALSE(watch.unagreed(t0 + 12s));
  watch.on_state(StreamState::Streaming, t0 + 12s);
  EXPECT_FALSE(watch.ended(t0 + 60s)) << "streaming again clears the pause";
  watch.on_state(StreamState::Connecting, t0 + 60s);
  EXPECT_FALSE(watch.ended(t0 + 60s));
  // Both states end the share at the very instant they are reported, with no waiting time and
  // without streaming first. They are not taken for a missing common format, even ten seconds
  // later.
  for (StreamState end : {StreamState::Unconnected, StreamState::Error}) {
    EndWatch finished;
    finished.on_state(end, t0);
    EXPECT_TRUE(finished.ended(t0));
    EXPECT_FALSE(finished.unagreed(t0 + 10s));
  }
}

TEST(ScreenEndWatch, AStreamThatSettlesForFiveSecondsWithoutStreamingFoundNoCommonFormat) {
  const Clock::time_point t0{};
  EndWatch watch;
  watch.on_state(StreamState::Connecting, t0);
  // Connecting has no time limit, so a share may wait a minute for its producer. The five seconds
  // start with the first pause.
  EXPECT_FALSE(watch.ended(t0 + 60s)) << "not yet met by a producer";
  watch.on_state(StreamState::Paused, t0 + 60s);
  watch.on_state(StreamState::Paused, t0 + 62s);  // the settling keeps its first instant
  EXPECT_FALSE(watch.ended(t0 + 64900ms));
  EXPECT_FALSE(watch.unagreed(t0 + 64900ms));
  // The first pause came at 60 s, which puts the limit at 65 s. Had the repeat at 62 s restarted
  // the count, it would be 67 s.
  EXPECT_TRUE(watch.ended(t0 + 65s));
  EXPECT_TRUE(watch.unagreed(t0 + 65s));
}

// A clock the test moves by hand.
class HandClock {
 public:
  Clock::time_point now() const { return Clock::time_point{} + std::chrono::nanoseconds(offset_.load()); }
  // Sets the absolute time since zero, not a step: `set(900ms)` followed by `set(950ms)` leaves
  // the clock at 950 ms.
  void set(Clock::duration since_zero) { offset_.store(std::chrono::nanoseconds(since_zero).count()); }

 private:
  // Atomic because the test thread moves the clock while the capture thread reads it.
  std::atomic<int64_t> offset_{0};
};

// The capture thread with its state, recording what it delivers.
class CaptureRun {
 public:
  explicit CaptureRun(uint32_t rate = 60) {
    // Both callbacks run on the capture thread and capture `this`, so they share `mutex_` with the
    // waiting test, and the thread has to be joined before the members are destroyed.
    state_.frames = [this](frames::Frame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
    state_.ended = [this](bool value) {
      std::lock_guard lock(mutex_);
      ends_.push_back(value);
      changed_.notify_all();
    };
    state_.width = 1280;
    state_.height = 720;
    state_.interval = frame_interval(rate);
    // The running flag, mailbox and watch are shared pointers, so the copy of the state that the
    // thread receives still refers to the objects the test acts on.
    state_.running = running_;
    state_.mailbox = mailbox_;
    state_.watch = watch_;
    state_.now = [this] { return clock_.now(); };
  }
  // A fatal assertion leaves a test early with the thread still running, and destroying a joinable
  // std::thread would terminate the process.
  ~CaptureRun() { stop(); }

  // std::thread copies `state_`, so a field changed after this call would not reach the running
  // thread.
  void start() { thread_ = std::thread(capture_thread, state_); }
  void stop() {
    // The flag is cleared before the mailbox is closed, so a thread woken by the close finds that
    // it should stop. The joinable check lets the destructor call this again after an earlier stop
    // or join.
    running_->store(false);
    mailbox_->close();
    if (thread_.joinable()) thread_.join();
  }
  // Asks nothing of the thread and waits without a limit, so it belongs after an end notice, when
  // the thread is finishing by itself.
  void join() { thread_.join(); }
  // A 2 × 2 buffer with stride 8 and 2 × 8 = 16 bytes is complete and unpadded, so the format
  // alone decides whether it converts.
  void offer(uint32_t format = kBGRx) { mailbox_->offer(Raw{std::vector<uint8_t>(16, 7), 8, {format, 2, 2}}); }
  bool wait_for_frames(size_t n) {
    std::unique_lock lock(mutex_);
    // The 30 s are real time; the hand clock has no influence on how long a test waits.
    return changed_.wait_for(lock, 30s, [&] { return frames_.size() >= n; });
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return !ends_.empty(); });
  }
  std::vector<bool> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  HandClock clock_;
  std::shared_ptr<EndWatch> watch_ = std::make_shared<EndWatch>();

 private:
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  CaptureState state_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<frames::Frame> frames_;
  std::vector<bool> ends_;
};

TEST(ScreenCaptureThread, APauseOfNineTenthsKeepsTheShareAndAWholeSecondEndsItOnce) {
  CaptureRun run;
  // Both states are recorded at time zero before the thread starts, so the pause is measured from
  // zero and no frame is needed to begin it.
  run.watch_->on_state(StreamState::Streaming, run.clock_.now());
  run.watch_->on_state(StreamState::Paused, run.clock_.now());
  run.start();
  run.clock_.set(900ms);
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(1));
  // The next take waits for the interval on the hand clock; a frame after it proves the 0.9 s check kept going.
  run.clock_.set(950ms);
  // At 60 frames a second the interval is 16,666 µs, so moving the clock by 50 ms lets this buffer
  // through while the pause stays under one second.
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(2));
  EXPECT_TRUE(run.ends().empty());
  run.clock_.set(1s);
  ASSERT_TRUE(run.wait_for_end());
  run.join();  // the thread ends by itself after the notice
  EXPECT_EQ(run.ends(), std::vector<bool>{false});
  // The count is final because the thread has been joined: the end notice was followed by no
  // further frame.
  EXPECT_EQ(run.frame_count(), 2u);
}

TEST(ScreenCaptureThread, APauseBeforeStreamingDoesNotEndAShareWhoseFramesArrive) {
  CaptureRun run;
  run.watch_->on_state(StreamState::Connecting, run.clock_.now());
  run.watch_->on_state(StreamState::Paused, run.clock_.now());
  run.start();
  run.clock_.set(3s);
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(1));
  // Going by the watch's states alone, the share would have ended at 5 s for never having
  // streamed. The frame taken at 3 s shows that a producer delivers, so the share goes on at 30 s
  // and again at 60 s.
  run.clock_.set(30s);
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(2));
  run.clock_.set(60s);
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(3));
  EXPECT_TRUE(run.ends().empty());
}

// Standard error sent into a pipe for one scope, so that a test can wait for a line as it is written.
class StderrPipe {
 public:
  StderrPipe() {
    // Text still buffered belongs to the old standard error and would otherwise come out in the
    // pipe.
    fflush(stderr);
    // On failure `saved_` stays -1, which tells the destructor that standard error was not
    // redirected.
    if (pipe(fds_) != 0) return;
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    // Flushing comes first, so buffered text goes to the pipe it was meant for. Descriptor 2 is
    // then put back before both pipe ends close, because until then it refers to the write end.
    fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written until `text` has appeared, or up to the deadline.
  std::string read_until(const std::string& text) {
    const auto until = Clock::now() + 30s;
    while (got_.find(text) == std::string::npos && Clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      // This process holds the write end open, so a plain read would block with no end of file to
      // release it. Polling for at most 100 ms lets the loop look at the deadline again.
      if (poll(&p, 1, 100) == 1) {
        char buffer[512];
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        // A line may arrive in several pieces, so the search runs over everything gathered so far,
        // not over the latest read.
        if (n > 0) got_.append(buffer, static_cast<size_t>(n));
      }
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string got_;
};

TEST(ScreenCaptureThread, AnUnconvertibleBufferIsDroppedWithOneLineAndCaptureGoesOn) {
  const std::string line = "a screen frame was dropped: its format or size is not one the shell reads\n";
  CaptureRun run;
  // Redirected before the thread starts, so its first line cannot be missed.
  StderrPipe errors;
  run.start();
  run.offer(kxRGB);
  // Equality also demands that nothing else was written to standard error up to this line.
  EXPECT_EQ(errors.read_until(line), line);
  run.clock_.set(1s);  // past the interval that the dropped buffer started
  run.offer(kRGBA);
  ASSERT_TRUE(run.wait_for_frames(1));
  run.stop();
  EXPECT_TRUE(run.ends().empty());
}

TEST(ScreenCaptureThread, AStreamThatFinishesEndsTheShareWithFalseOnce) {
  CaptureRun run;
  run.start();
  // The state change does not touch the mailbox and no buffer is offered, so the thread has to
  // look at the watch itself while it waits.
  run.watch_->on_state(StreamState::Unconnected, run.clock_.now());
  ASSERT_TRUE(run.wait_for_end());
  run.join();
  EXPECT_EQ(run.ends(), std::vector<bool>{false});
}

TEST(ScreenCaptureThread, ACloseWakesTheWaitingThreadWithoutAnEndNotice) {
  // Rate 1 gives an interval of one second, and the hand clock stays at zero, so the pacing cannot
  // run out by itself; only the close can release the thread.
  CaptureRun run(1);
  run.start();
  run.offer();
  ASSERT_TRUE(run.wait_for_frames(1));
  // Now pacing for a whole second on a clock that never moves, then waiting in take: neither holds a close.
  const auto before = Clock::now();
  run.stop();
  // Measured on the real clock. The limit is wide enough for a slow machine, while a thread that
  // is not woken would hang in the join.
  EXPECT_LT(Clock::now() - before, 10s);
  EXPECT_TRUE(run.ends().empty());
}

// A portal whose every step answers as scripted, counting what it was asked.
struct ScriptedPortal final : Portal {
  struct Script {
    // An empty optional means that the step succeeds; a text makes the step fail with exactly that
    // text.
    std::optional<std::string> create, select, remote;
    Result<uint32_t> start = uint32_t{42};
    int fd = -1;
    static Script failing_create(std::string e) {
      Script s;
      s.create = std::move(e);
      return s;
    }
    static Script failing_select(std::string e) {
      Script s;
      s.select = std::move(e);
      return s;
    }
    static Script failing_start(std::string e) {
      Script s;
      s.start = Error{std::move(e)};
      return s;
    }
    static Script failing_remote(std::string e) {
      Script s;
      s.remote = std::move(e);
      return s;
    }
    // The descriptor passes to the share when the remote is opened, so a test using this must not
    // close it as well.
    static Script giving(int fd) {
      Script s;
      s.fd = fd;
      return s;
    }
  };
  // Kept behind a shared pointer because the share takes the portal and may destroy it before the
  // test reads the calls.
  struct Log {
    std::vector<std::string> calls;
  };
  ScriptedPortal(Script s, std::shared_ptr<Log> log) : script(std::move(s)), log(std::move(log)) {}
  Status answer(const char* step, const std::optional<std::string>& error) {
    // Logged before the outcome is decided, so a failing step appears in the list too.
    log->calls.push_back(step);
    if (error) return Error{*error};
    return player::done();
  }
  Status create() override { return answer("create", script.create); }
  Status select() override { return answer("select", script.select); }
  Result<uint32_t> start() override {
    log->calls.push_back("start");
    return script.start;
  }
  Result<int> open_pipewire_remote() override {
    log->calls.push_back("remote");
    if (script.remote) return Error{*script.remote};
    return script.fd;
  }
  // Records every call without filtering repeats, so a portal closed twice shows as two entries.
  void close() override { log->calls.push_back("close"); }
  Script script;
  std::shared_ptr<Log> log;
};

pipewire_dl::Loader& missing_pipewire() {
  // The static is built on first use and lasts until the program ends, so shares and kinds can
  // keep the reference.
  static pipewire_dl::Loader loader([] { return pipewire_dl::load("libtavrin-no-such-pipewire.so.0"); });
  return loader;
}

TEST(ScreenShare, EachFailingStepClosesThePortalOnceAndGivesItsTextUnchanged) {
  using Script = ScriptedPortal::Script;
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> calls;
    std::string error;
  };
  const std::string refused = "the desktop portal refused the screen: Portal request didn't succeed with no information";
  // Each list stops at the failing step and then closes: a refused select gives create, select,
  // close, without start or remote. A failed create is closed as well.
  const Case cases[] = {
      {"create", Script::failing_create("denied"), {"create", "close"}, "denied"},
      {"select", Script::failing_select(refused), {"create", "select", "close"}, refused},
      {"start", Script::failing_start("denied"), {"create", "select", "start", "close"}, "denied"},
      {"remote", Script::failing_remote("the portal session is not open"),
       {"create", "select", "start", "remote", "close"}, "the portal session is not open"},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<ScriptedPortal::Log>();
    // The callbacks can be empty because no stream opens. The loader that finds no PipeWire is a
    // check too: its message would replace the expected text if a share went on after a failed
    // step.
    auto shared = share_with(std::make_unique<ScriptedPortal>(c.script, log), 640, 480, 30, {}, {},
                             missing_pipewire());
    ASSERT_FALSE(shared.ok()) << c.name;
    EXPECT_EQ(shared.error(), c.error) << c.name;
    EXPECT_EQ(log->calls, c.calls) << c.name;
  }
}

TEST(ScreenShare, AStreamThatDoesNotOpenClosesThePortalAndTheDescriptorOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto log = std::make_shared<ScriptedPortal::Log>();
  // The read end of the pipe stands in for the portal's socket, so all four portal steps succeed
  // and it is the loading of PipeWire that fails.
  auto shared = share_with(std::make_unique<ScriptedPortal>(ScriptedPortal::Script::giving(fds[0]), log), 640, 480,
                           30, {}, {}, missing_pipewire());
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().find("libtavrin-no-such-pipewire.so.0"), std::string::npos) << shared.error();
  EXPECT_EQ(log->calls, (std::vector<std::string>{"create", "select", "start", "remote", "close"}));
  // fcntl gives -1 for a descriptor that is no longer open, so the failed share has closed it. The
  // write end was not handed over and stays with the test.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  close(fds[1]);
}

TEST(ScreenSessionHolder, ClosesThePortalOnceWhateverCloseAndDestructionFollow) {
  auto log = std::make_shared<ScriptedPortal::Log>();
  {
    ScreenSession session(std::make_unique<ScriptedPortal>(ScriptedPortal::Script{}, log), 7);
    session.close();
    session.close();
    EXPECT_TRUE(session.closed());
  }
  { ScreenSession dropped(std::make_unique<ScriptedPortal>(ScriptedPortal::Script{}, log), 8); }
  // One entry comes from each session: the first was closed twice and then destroyed, the second
  // only destroyed.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"close", "close"}));
}

TEST(ScreenSelfTestNode, ReadsATrimmedUnsignedDecimalOrSaysWhyNot) {
  const std::string not_a_node = "TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE is not a node id: ";
  const std::string no_node = "the self-test names no PipeWire test node (TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE)";
  struct Case {
    const char* value;
    Result<uint32_t> expected;
  };
  // 4294967295 is 2^32 - 1, the largest id; one more overflows. In "99999999999a" the digits
  // overflow before the letter is reached, so the size is reported and not the letter. One leading
  // plus is accepted, a second is a bad digit. The lone byte 0xff is not valid UTF-8 and is
  // answered like an unset variable.
  const Case cases[] = {
      {" 42 ", uint32_t{42}},
      {"+42", uint32_t{42}},
      {"\t7\n", uint32_t{7}},
      {"4294967295", uint32_t{4294967295u}},
      {"-1", Error{not_a_node + "invalid digit found in string"}},
      {"42a", Error{not_a_node + "invalid digit found in string"}},
      {"+", Error{not_a_node + "invalid digit found in string"}},
      {"++1", Error{not_a_node + "invalid digit found in string"}},
      {"   ", Error{not_a_node + "cannot parse integer from empty string"}},
      {"", Error{not_a_node + "cannot parse integer from empty string"}},
      {"4294967296", Error{not_a_node + "number too large to fit in target type"}},
      {"99999999999a", Error{not_a_node + "number too large to fit in target type"}},
      {"\xff", Error{no_node}},
      {nullptr, Error{no_node}},
  };
  for (const Case& c : cases) {
    const auto got = self_test_node(c.value);
    // A std::string cannot be built from a null pointer, so the unset case needs a name of its
    // own.
    const std::string name = c.value ? c.value : "(unset)";
    // Fatal, because the branches below read a value or an error from both results and rely on the
    // two being of the same kind.
    ASSERT_EQ(got.ok(), c.expected.ok()) << name;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value()) << name;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << name;
    }
  }
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied before the variable changes, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // The optional tells a variable that was unset from one that was set to nothing, and each is
    // restored as it was.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the scope, as a constant does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ScreenKindSelfTest, ListsItsOneSourceAndOpensTheNamedNodeWithoutThePortal) {
  // One kind serves all the blocks below although the variable changes between them, so the node
  // is read at each opening and not at construction.
  ScreenKind kind(true, missing_pipewire());
  EXPECT_EQ(kind.sources(), (std::vector<frames::SourceEntry>{{"selfTest", "selfTest"}}));
  EXPECT_EQ(kind.availability(), frames::UnavailableReason::Missing);
  // Asked a second time to show that the failed load gives the same answer again.
  EXPECT_EQ(kind.availability(), frames::UnavailableReason::Missing);
  {
    ScopedVariable node(kSelfTestNode, nullptr);
    auto opened = kind.open_watched("selfTest", 640, 480, 30, {}, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "the self-test names no PipeWire test node (TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE)");
  }
  {
    ScopedVariable node(kSelfTestNode, "42a");
    auto opened = kind.open("selfTest", 640, 480, 30, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE is not a node id: invalid digit found in string");
  }
  {
    // A good node reaches the stream set-up, which fails here for want of PipeWire.
    ScopedVariable node(kSelfTestNode, " 42 ");
    // The three blocks use `open_watched`, `open` and `open_shared` in turn, so each way of
    // opening is shown to go through the node variable.
    auto opened = kind.open_shared("selfTest", 640, 480, 30, {}, {}, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("libtavrin-no-such-pipewire.so.0"), std::string::npos) << opened.error();
  }
}

TEST(ScreenKindSelfTest, OutsideASelfTestListsNothing) {
  ScreenKind kind(false, pipewire_dl::system_loader());
  EXPECT_TRUE(kind.sources().empty());
  // An empty list outside a self-test is not treated as a failure, so no reason for unavailability
  // comes with it.
  EXPECT_EQ(kind.availability(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
