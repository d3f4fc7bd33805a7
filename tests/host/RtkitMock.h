// A private bus that stands in for the system bus, with Debian's dbusmock on it as RealtimeKit.
// Everything here talks to the bus through the `gdbus` tool, never through GDBus in this process, so a
// test may fork a child that uses GDBus for the first time.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::host_test {

inline std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

class RtkitBus {
 public:
  static constexpr const char* kName = "org.freedesktop.RealtimeKit1";
  static constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

  RtkitBus() = default;
  RtkitBus(const RtkitBus&) = delete;
  RtkitBus& operator=(const RtkitBus&) = delete;
  ~RtkitBus() {
    stopMock();
    if (daemon_ > 0) kill(daemon_, SIGTERM);
  }

  // Starts the bus and points this process's system bus there; false with the daemon's words when it fails.
  ::testing::AssertionResult startBus() {
    const std::string lines = runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto newline = lines.find('\n');
    if (newline == std::string::npos) return ::testing::AssertionFailure() << "dbus-daemon: " << lines;
    address_ = lines.substr(0, newline);
    daemon_ = std::stoi(lines.substr(newline + 1));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    return ::testing::AssertionSuccess();
  }

  // The service with the properties given (absent ones are not offered); `methodCode` is the Python body
  // of "MakeThreadRealtimeWithPID".
  void startMock(std::optional<int32_t> max, std::optional<int64_t> limit, const std::string& methodCode = "") {
    mock_ = fork();
    ASSERT_GE(mock_, 0);
    if (mock_ == 0) {
      freopen("/dev/null", "w", stdout);
      // Debian's Python: the first python3 on PATH may not import Debian's packages.
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", kName, kPath, kName, nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (call("org.freedesktop.DBus.Introspectable.Introspect", "").find("Mock") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (max) {
      call("org.freedesktop.DBus.Mock.AddProperty",
           std::string(kName) + " MaxRealtimePriority '<int32 " + std::to_string(*max) + ">'");
    }
    if (limit) {
      call("org.freedesktop.DBus.Mock.AddProperty",
           std::string(kName) + " RTTimeUSecMax '<int64 " + std::to_string(*limit) + ">'");
    }
    call("org.freedesktop.DBus.Mock.AddMethod",
         std::string(kName) + " MakeThreadRealtimeWithPID ttu '' \"" + methodCode + "\"");
  }

  void stopMock() {
    if (mock_ <= 0) return;
    kill(mock_, SIGTERM);
    waitpid(mock_, nullptr, 0);
    mock_ = 0;
  }

  std::string call(const std::string& method, const std::string& args) {
    return runCommand("gdbus call --address '" + address_ + "' --dest " + kName + " --object-path " + kPath +
                      " --method " + method + " " + args + " 2>&1");
  }

  std::string calls() { return call("org.freedesktop.DBus.Mock.GetCalls", ""); }

  // How the mock records one "MakeThreadRealtimeWithPID" call.
  static std::string recordedCall(uint64_t pid, uint64_t thread, uint32_t priority) {
    return "'MakeThreadRealtimeWithPID', [<uint64 " + std::to_string(pid) + ">, <uint64 " + std::to_string(thread) +
           ">, <uint32 " + std::to_string(priority) + ">]";
  }

 private:
  std::string address_;
  pid_t daemon_ = 0;
  pid_t mock_ = 0;
};

}  // namespace tavrin::host_test
