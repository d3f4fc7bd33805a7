// Screen shares against a private PipeWire daemon with an independent GStreamer producer: through the
// self-test node and through a scripted portal that hands out the daemon's socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <mutex>

#include "PortalPeer.h"
#include "PrivatePipewire.h"
#include "SessionBus.h"
#include "capture/linux_screen/frames.h"
#include "capture/linux_screen/kind.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using namespace std::chrono_literals;
using screen_test::PrivatePipewire;

// What a share delivered, for a test thread to wait on.
class Received {
 public:
  // The callback captures `this`, so a Received must outlive the share that calls it. The tests
  // declare it before the share, which makes it the later of the two to be destroyed.
  frames::FrameCallback frames() {
    return [this](frames::Frame frame) {
      std::lock_guard lock(mutex_);
      ++count_;
      last_ = std::move(frame);
      changed_.notify_all();
    };
  }
  EndCallback ended() {
    return [this](bool value) {
      std::lock_guard lock(mutex_);
      // Notices are collected in a list, not folded into a flag, so a test can tell one end from
      // two and `false` from `true`.
      ends_.push_back(value);
      changed_.notify_all();
    };
  }
  bool wait_for_frames(size_t n) {
    std::unique_lock lock(mutex_);
    // `n` counts frames since construction, not since this call. If 60 s pass first, the result is
    // false and the calling test fails instead of hanging.
    return changed_.wait_for(lock, 60s, [&] { return count_ >= n; });
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return !ends_.empty(); });
  }
  // Hands out a copy made under the lock, because the next delivery may replace `last_` while the
  // test is still reading pixels.
  frames::Frame last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<bool> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
  frames::Frame last_;
  std::vector<bool> ends_;
};

class ScreenDaemon : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a daemon
  // that is not there.
  void SetUp() override { ASSERT_TRUE(pipewire_.started()) << "pipewire did not start"; }

  // Opens the producer's node as the self-test screen.
  Result<frames::OwnedSource> open_self_test(uint32_t node, uint32_t width, uint32_t height, Received& received) {
    // The blanks around the id exercise the trimming: " 42 " has to read as 42. The variable is
    // read when the source is opened, so it must be set before `open_watched`.
    setenv(kSelfTestNode, (" " + std::to_string(node) + " ").c_str(), 1);
    // The kind is destroyed on return while the share goes on streaming, so the share must not
    // depend on it.
    ScreenKind kind(true, pipewire_dl::system_loader());
    return kind.open_watched("selfTest", width, height, 30, received.frames(), received.ended());
  }

  // As a fixture member it outlives the locals of the test body, so the shares are gone before
  // their daemon is.
  PrivatePipewire pipewire_;
};

TEST_F(ScreenDaemon, ASolidBgrxProducerArrivesAsRgbaOfThatColour) {
  // The colour reads as alpha, red, green, blue: 0xff204080 is expected below as the RGBA bytes 20
  // 40 80 ff.
  const auto node = pipewire_.produce("tavrin-producer", "BGRx", 64, 48, 0xff204080);
  ASSERT_TRUE(node.has_value());
  Received received;
  auto share = open_self_test(*node, 640, 480, received);
  ASSERT_TRUE(share.ok()) << share.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  ASSERT_TRUE(received.wait_for_frames(2));
  const frames::Frame frame = received.last();
  EXPECT_EQ(std::tie(frame.width, frame.height, frame.source_width, frame.source_height),
            std::make_tuple(64u, 48u, 64u, 48u));
  // Fatal, because the loop reads four bytes per step and the message below reads the first pixel;
  // 64 × 48 × 4 gives 12288 bytes.
  ASSERT_EQ(frame.pixels.size(), 64u * 48 * 4);
  // Wrong pixels are counted and reported once, which avoids up to 3072 separate failures for one
  // wrong colour.
  size_t off = 0;
  for (size_t i = 0; i < frame.pixels.size(); i += 4) {
    if (frame.pixels[i] != 0x20 || frame.pixels[i + 1] != 0x40 || frame.pixels[i + 2] != 0x80 ||
        frame.pixels[i + 3] != 0xff) {
      ++off;
    }
  }
  EXPECT_EQ(off, 0u) << "first pixel " << int(frame.pixels[0]) << "," << int(frame.pixels[1]) << ","
                     << int(frame.pixels[2]) << "," << int(frame.pixels[3]);
  share.value()->close();
  EXPECT_TRUE(received.ends().empty()) << "a close sends no end notice";
}

TEST_F(ScreenDaemon, AFullHdScreenIsFittedInsideTheRequestedSize) {
  const auto node = pipewire_.produce("tavrin-producer", "BGRx", 1920, 1080, 0xff102030, 5);
  ASSERT_TRUE(node.has_value());
  Received received;
  auto share = open_self_test(*node, 1280, 720, received);
  ASSERT_TRUE(share.ok()) << share.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  ASSERT_TRUE(received.wait_for_frames(1));
  const frames::Frame frame = received.last();
  // Both sides shrink by the same 2/3, so the picture fills 1280 × 720 exactly, while the source
  // size still tells what the producer sent.
  EXPECT_EQ(std::tie(frame.width, frame.height, frame.source_width, frame.source_height),
            std::make_tuple(1280u, 720u, 1920u, 1080u));
}

TEST_F(ScreenDaemon, AProducerInAFormatTheShellDoesNotTakeEndsTheShareWithALine) {
  for (const char* format : {"xRGB", "I420"}) {
    SCOPED_TRACE(format);
    const auto node = pipewire_.produce("tavrin-producer", format, 32, 32, 0xff00ff00);
    ASSERT_TRUE(node.has_value());
    Received received;
    // Capturing starts before the share opens, so a line written at any point of its life is
    // caught.
    testing::internal::CaptureStderr();
    auto share = open_self_test(*node, 640, 480, received);
    ASSERT_TRUE(share.ok()) << share.error();
    // The result is not asserted: the two sides have no format in common, and the test judges only
    // by the end notice and the line.
    PrivatePipewire::link("tavrin-producer");
    // A stream that settles without agreeing counts as ended only after five seconds, so this wait
    // can take that long. Its result is kept and checked once the capture has been taken back.
    const bool ended = received.wait_for_end();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received.count(), 0u);
    EXPECT_NE(said.find(kNoPicture), std::string::npos) << said;
    share.value()->close();
    // The next round starts a producer of the same name, and `link` finds its producer by name
    // alone.
    pipewire_.stop_producers();
  }
}

TEST_F(ScreenDaemon, StoppingTheProducerEndsTheShareWithOneFalse) {
  const auto node = pipewire_.produce("tavrin-producer", "BGRx", 32, 32, 0xff00ff00);
  ASSERT_TRUE(node.has_value());
  Received received;
  auto share = open_self_test(*node, 640, 480, received);
  ASSERT_TRUE(share.ok()) << share.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  ASSERT_TRUE(received.wait_for_frames(1));
  pipewire_.stop_producers();
  ASSERT_TRUE(received.wait_for_end());
  // Read after the end notice, so the comparison below covers both the ended stream and the close
  // that follows it.
  const size_t frames_at_end = received.count();
  share.value()->close();
  // Comparing the whole list proves that `close` did not add a second notice.
  EXPECT_EQ(received.ends(), std::vector<bool>{false});
  EXPECT_EQ(received.count(), frames_at_end);
}

TEST_F(ScreenDaemon, AShareThroughThePortalStreamsOverItsDescriptorAndClosesTheSessionOnce) {
  session_test::SessionBus bus;
  const auto node = pipewire_.produce("tavrin-producer", "BGRA", 16, 8, 0x80ff0000);
  ASSERT_TRUE(node.has_value());
  screen_test::PortalPeer::Script script;
  // The portal offers two streams, and the test made no node for the second id. The producer's
  // colour arriving below shows that the first one was used.
  script.streams = {*node, 9999};
  const std::string socket_path = (pipewire_.dir() / "pipewire-0").string();
  // Each call connects a new socket to the daemon and returns it open, so the descriptor passes to
  // whoever asked. The path is captured by value, as the peer keeps the script.
  script.remote = [socket_path] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  };
  screen_test::PortalPeer peer(script);
  Received received;
  auto shared = linux_screen::share(640, 480, 30, received.frames(), received.ended());
  ASSERT_TRUE(shared.ok()) << shared.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  ASSERT_TRUE(received.wait_for_frames(1));
  const frames::Frame frame = received.last();
  ASSERT_EQ(frame.pixels.size(), 16u * 8 * 4);
  // Alpha 0x80 and red 0xff travel as the BGRA bytes 00 00 ff 80; swapping blue and red gives ff
  // 00 00 80.
  EXPECT_EQ(std::vector<uint8_t>(frame.pixels.begin(), frame.pixels.begin() + 4),
            (std::vector<uint8_t>{0xff, 0, 0, 0x80}))
      << "BGRA keeps its alpha";
  // Two closes and then the destruction are three chances to end the portal session, of which one
  // may reach the peer.
  shared.value()->close();
  shared.value()->close();
  shared.value().reset();
  EXPECT_EQ(peer.count("Close"), 1);
}

TEST_F(ScreenDaemon, ClosingWhilePipewireDeliversEndsCleanly) {
  const auto node = pipewire_.produce("tavrin-producer", "BGRx", 320, 240, 0xff808080, 60);
  ASSERT_TRUE(node.has_value());
  for (int round = 0; round < 3; ++round) {
    Received received;
    auto share = open_self_test(*node, 640, 480, received);
    ASSERT_TRUE(share.ok()) << share.error();
    ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
    ASSERT_TRUE(received.wait_for_frames(3));
    share.value()->close();
    // Counted once `close` has returned. A frame delivered later would show up as a difference,
    // and its callback could run into `received` after the round has destroyed it.
    const size_t at_close = received.count();
    share.value().reset();
    EXPECT_EQ(received.count(), at_close) << "no frame after close";
    EXPECT_TRUE(received.ends().empty());
  }
}

TEST_F(ScreenDaemon, DroppingAStreamReportsNoFurtherState) {
  const auto node = pipewire_.produce("tavrin-producer", "BGRx", 16, 16, 0xff000000);
  ASSERT_TRUE(node.has_value());
  // The mutex, condition and list are declared before the stream because its state callback uses
  // them until the stream is gone.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StreamState> states;
  // BGRx appears twice because the first value of a PipeWire enum choice is the default and the
  // alternatives come after it.
  const uint32_t formats[] = {pipewire_dl::kBGRx, pipewire_dl::kBGRx, pipewire_dl::kBGRA};
  auto opened = pipewire_dl::Stream::open(
      -1, *node, pipewire_dl::enum_format(formats, {16, 16, 1, 1, 8192, 8192}), [](auto&&...) {},
      [&](StreamState state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
        changed.notify_all();
      });
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  {
    // The inner scope releases the mutex before the stream is dropped; a state callback running at
    // that moment needs it to finish.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] {
      return std::find(states.begin(), states.end(), StreamState::Streaming) != states.end();
    })) << "states seen: " << states.size() << ", last " << (states.empty() ? -1 : int(states.back()));
  }
  opened.value().reset();  // disconnecting would report Unconnected to a callable still in place
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(states.begin(), states.end(), StreamState::Unconnected), 0);
  // The list cannot be empty here, since the wait above found Streaming in it. The check also
  // rules out a Paused reported during the teardown.
  EXPECT_EQ(states.back(), StreamState::Streaming);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
