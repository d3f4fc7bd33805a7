// A program in the peer namespace of in_namespaces.sh, spoken to by lines: zeroconf_peer.py (the including
// target names the script with tavrin_test_paths(... PEER_SCRIPT=...)) or any other command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.h"

namespace tavrin::mdns_test {

// Starts a command as a child process in the network namespace mdpeer and holds its standard input
// and output as pipes. say writes a line to it; waitFor reads its output through a buffer and
// picks out the line wanted. Destruction closes the input first, as that is the child's signal to
// end, then reaps it. The object owns the process and both pipe ends, so it cannot be copied.
class NamespacePeer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPatience{30};  // generous: the machine may be loaded

  explicit NamespacePeer(const std::vector<std::string>& command) {
    int in[2], out[2];
    // O_CLOEXEC keeps a second peer from inheriting this one's pipe ends; with a stray copy of the
    // write end open, closing ours would not give end of input. The dup2 copies do not carry the
    // flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {"ip", "netns", "exec", "mdpeer"};
    all.insert(all.end(), command.begin(), command.end());
    pid_ = ::fork();
    // The child never leaves this block: exec replaces it, or _exit ends it without running the
    // test's own cleanup.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& arg : all) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~NamespacePeer() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // It ends by itself on end of input; a stuck one is ended.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      int status = 0;
      // waitpid gives 0 while the child still runs.
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Closed last, so that a child still printing its final lines does not write into a broken
    // pipe.
    if (from_ >= 0) ::close(from_);
  }
  NamespacePeer(const NamespacePeer&) = delete;
  NamespacePeer& operator=(const NamespacePeer&) = delete;

  void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(to_, text.data(), text.size());
  }

  // The next line that starts with `prefix`; nothing at the deadline or end of output.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
      while (true) {
        const size_t end = buffer_.find('\n');
        if (end == std::string::npos) break;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // A line that does not match is dropped for good, so callers must wait for lines in the
        // order they are printed.
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides.
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  // Keeps an unfinished line, and whole lines behind a match, for the next waitFor.
  std::string buffer_;
};

#ifdef PEER_SCRIPT
class ZeroconfPeer : public NamespacePeer {
 public:
  explicit ZeroconfPeer(const std::vector<std::string>& args) : NamespacePeer(command(args)) {}

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/python3", tavrin::test::testPath(PEER_SCRIPT)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};
#endif

}  // namespace tavrin::mdns_test
