// An independent OSC implementation on the other end: liblo's oscsend sends to our receiver, and liblo's
// oscdump reads a timed send of ours.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include "NetioSupport.h"
#include "osc/osc.h"

namespace tavrin::netio_liblo_test {

using namespace netio_test;

bool onPath(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

shell::osc::SwitchCheck lolOn() {
  return [] { return std::optional<std::string>(); };
}

// OSC's padded string: the text, a NUL, then NULs to a multiple of four.
void padded(std::vector<uint8_t>& into, std::string_view text) {
  into.insert(into.end(), text.begin(), text.end());
  into.push_back(0);
  while (into.size() % 4 != 0) into.push_back(0);
}

// A child process whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = shell::player::Fd(pipeFds[0]);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until `text` shows up in the output or the deadline passes.
  bool waitFor(const std::string& text, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
        if (output_.find(text) != std::string::npos) return true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  shell::player::Fd out_;
  std::string output_;
};

TEST(OscLiblo, OscsendArrivesAsOneDatagramFrameWithLiblosBytes) {
  if (!onPath("oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  auto receiver = osc.open_udp_receiver(lolOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(receiver);
  const std::string command =
      "oscsend 127.0.0.1 " + std::to_string(receiver.value().port) + " /tavrin/ping if 7 1.5";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(log->wait_count(1));
  std::vector<uint8_t> expected;
  padded(expected, "/tavrin/ping");
  padded(expected, ",if");
  for (uint8_t b : {0x00, 0x00, 0x00, 0x07, 0x3f, 0xc0, 0x00, 0x00}) expected.push_back(b);
  const auto frame = log->frames()[0];
  EXPECT_EQ(frame.at(20), 0);  // a datagram
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 24, frame.end()), expected);
}

TEST(OscLiblo, OscdumpPrintsOurTimedSend) {
  if (!onPath("oscdump")) GTEST_SKIP() << "liblo-tools is not installed";
  // oscdump takes a port number; a free one is found by binding and letting go.
  uint16_t port;
  {
    TestUdp probe;
    port = probe.port();
  }
  Child dump({"oscdump", "-L", std::to_string(port)});
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  auto sender = osc.open_udp_sender(lolOn(), "127.0.0.1", port, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(sender);
  std::vector<uint8_t> packet;
  padded(packet, "/tavrin/timed");
  padded(packet, ",si");
  padded(packet, "hello");
  for (uint8_t b : {0x00, 0x00, 0x01, 0x00}) packet.push_back(b);
  // oscdump may still be starting: send again until it prints, each send timed 20 ms ahead.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool printed = false;
  while (!printed && std::chrono::steady_clock::now() < deadline) {
    const uint64_t at = osc.clock_now().crate_micros + 20'000;
    ASSERT_FALSE(osc.send(packet, {{"x-osc-socket", std::to_string(sender.value())}, {"x-osc-at", std::to_string(at)}}));
    printed = dump.waitFor("/tavrin/timed si \"hello\" 256", 500ms);
  }
  EXPECT_TRUE(printed) << dump.output();
  EXPECT_EQ(log->size(), 0u);  // no failure frames
}

}  // namespace tavrin::netio_liblo_test
