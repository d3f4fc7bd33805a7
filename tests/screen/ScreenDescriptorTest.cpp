// The descriptor handed to a screen stream is closed exactly once, whether the stream opens or fails at any
// step. This executable counts every close of a high descriptor number, PipeWire's own closes included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "PrivatePipewire.h"
#include "capture/linux_screen/frames.h"

namespace {

constexpr int kWatchedFrom = 900;
std::atomic<int> closes[100];

}  // namespace

// Every close of the process comes here first, libpipewire's too.
extern "C" int close(int fd) {
  if (fd >= kWatchedFrom && fd < kWatchedFrom + 100) ++closes[fd - kWatchedFrom];
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace tavrin::shell::capture::linux_screen {
namespace {

using screen_test::PrivatePipewire;

// `fd` moved to the watched number `at`.
int watched(int fd, int at) {
  dup2(fd, at);
  ::close(fd);
  closes[at - kWatchedFrom] = 0;
  return at;
}

int daemon_socket(const PrivatePipewire& pipewire) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (pipewire.dir() / "pipewire-0").c_str());
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

TEST(ScreenDescriptor, IsClosedOnceByAShareThatOpenedAndRanAndClosed) {
  PrivatePipewire pipewire;
  ASSERT_TRUE(pipewire.started());
  const auto node = pipewire.produce("tavrin-producer", "BGRx", 16, 16, 0xff0000ff);
  ASSERT_TRUE(node.has_value());
  std::atomic<int> frames{0};
  const int fd = watched(daemon_socket(pipewire), kWatchedFrom);
  auto share = stream(fd, *node, 64, 64, 30, [&](frames::Frame) { ++frames; }, [](bool) {}, nullptr);
  ASSERT_TRUE(share.ok()) << share.error();
  ASSERT_TRUE(PrivatePipewire::link("tavrin-producer"));
  ASSERT_TRUE(screen_test::wait_until([&] { return frames.load() > 0; }));
  share.value()->close();
  share.value().reset();
  EXPECT_EQ(closes[0].load(), 1);
}

TEST(ScreenDescriptor, IsClosedOnceWhenItIsNoPipewireSocket) {
  PrivatePipewire pipewire;
  ASSERT_TRUE(pipewire.started());
  // Not a socket: PipeWire takes it and the connection fails later, or it refuses it at once.
  const int fd = watched(open("/dev/null", O_RDWR | O_CLOEXEC), kWatchedFrom + 1);
  auto share = stream(fd, 42, 64, 64, 30, [](frames::Frame) {}, [](bool) {}, nullptr);
  if (share.ok()) share.value()->close();
  share = Error{""};
  EXPECT_EQ(closes[1].load(), 1);
  EXPECT_EQ(fcntl(kWatchedFrom + 1, F_GETFD), -1);
}

TEST(ScreenDescriptor, IsClosedOnceWhenPipewireDoesNotLoad) {
  static pipewire_dl::Loader missing([] { return pipewire_dl::load("libtavrin-no-such-pipewire.so.0"); });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int fd = watched(fds[0], kWatchedFrom + 2);
  auto share = stream(fd, 42, 64, 64, 30, [](frames::Frame) {}, [](bool) {}, nullptr, missing);
  ASSERT_FALSE(share.ok());
  EXPECT_EQ(closes[2].load(), 1);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
