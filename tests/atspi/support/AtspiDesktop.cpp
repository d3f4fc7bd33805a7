#include "AtspiDesktop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Processes.h"
#include "TestPaths.h"

extern char** environ;

namespace tavrin::player::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

AtspiDesktop::AtspiDesktop() {
  char pattern[] = "/tmp/tavrin-atspi-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no private runtime folder");
  runtimeDir_ = pattern;
  for (const char* name : {"XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "AT_SPI_BUS_ADDRESS", "DISPLAY"}) {
    const char* value = getenv(name);
    savedEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // The launcher keeps its bus socket in the runtime folder, and its switches in settings kept in memory.
  setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  unsetenv("DISPLAY");
  bus_ = std::make_unique<session_test::SessionBus>();
  startLauncher();
}

void AtspiDesktop::startLauncher() {
  const char* argv[] = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", nullptr};
  if (posix_spawn(&launcher_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("at-spi-bus-launcher did not start");
  }
  const bool up = eventually([&] {
    const std::string out = session_test::commandOutput(
        "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress "
        "2>/dev/null");
    const auto open = out.find('\'');
    const auto close = out.rfind('\'');
    if (open == std::string::npos || close <= open) return false;
    accessibilityBus_ = out.substr(open + 1, close - open - 1);
    return true;
  });
  if (!up) throw std::runtime_error("the accessibility bus did not come up");
}

using test::processesNaming;

void AtspiDesktop::stopLauncher() {
  if (launcher_ > 0) {
    kill(launcher_, SIGTERM);
    waitpid(launcher_, nullptr, 0);
  }
  launcher_ = -1;
  // The launcher may leave its bus behind, and the bus the registry it started. Neither is our child, and a
  // registry that outlived its bus kept the test's output open, so CTest waited on it until the timeout. What
  // names our bus socket is ours: the bus in its command line, what the bus started in its environment.
  const std::string socket = runtimeDir_ + "/at-spi/bus";
  for (pid_t pid : processesNaming(socket)) kill(pid, SIGTERM);
  const bool gone = eventually([&] { return processesNaming(socket).empty(); }, std::chrono::seconds(5));
  if (!gone) {
    for (pid_t pid : processesNaming(socket)) kill(pid, SIGKILL);
  }
}

void AtspiDesktop::restartLauncher() {
  stopLauncher();
  startLauncher();
}

AtspiDesktop::~AtspiDesktop() {
  stopLauncher();
  bus_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir_, ignored);
  // A later test in the same process must not find a runtime folder that is gone.
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void AtspiDesktop::setStatus(const std::string& property, bool value) {
  session_test::commandOutput(
      "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
      "org.freedesktop.DBus.Properties.Set org.a11y.Status " +
      property + (value ? " '<true>'" : " '<false>'") + " >/dev/null 2>&1");
}

std::string AtspiDesktop::probe(const std::string& arguments, int* status) {
  std::string out;
  FILE* pipe = popen(("/usr/bin/python3 " + tavrin::test::testPath(TAVRIN_ATSPI_PROBE) + " " + arguments).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

std::string AtspiDesktop::probeAfterReady(const std::string& arguments, const std::function<void()>& whenReady) {
  FILE* pipe = popen(("/usr/bin/python3 " + tavrin::test::testPath(TAVRIN_ATSPI_PROBE) + " " + arguments).c_str(), "r");
  if (pipe == nullptr) return {};
  char line[4096];
  if (fgets(line, sizeof line, pipe) == nullptr || std::string(line) != "ready\n") {
    pclose(pipe);
    return std::string("the probe did not get ready");
  }
  whenReady();
  std::string out;
  size_t n = 0;
  while ((n = fread(line, 1, sizeof line, pipe)) > 0) out.append(line, n);
  pclose(pipe);
  return out;
}

}  // namespace tavrin::player::testing
