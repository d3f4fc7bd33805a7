// What the shell's main thread costs with the player started, at launch and after many rounds of Start and
// Stop through the page, on a desktop of the bench's own with sound (the ship tests' harness). A line a state:
//
//   STATE main=PERCENT wakes=N/s fds=N sockets=N threads=N
//
// main is the share of one core the shell's main thread used over 10 s, wakes how often it was switched
// out a second; fds, sockets and threads are the shell process's own. With `perf` on the machine, each
// state's main-thread samples go to standard error by symbol (the top 15).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Desktop.h"
#include "Processes.h"

namespace {

using namespace std::chrono_literals;
using tavrin::ship_test::App;
using tavrin::ship_test::Desktop;

constexpr auto kSample = 10s;
constexpr int kRounds = 50;

// The thread's user and system time so far, in clock ticks.
long ticks(pid_t pid) {
  std::istringstream stat(tavrin::test::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::getline(stat, field, ')');  // past the name, which may hold spaces
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long switches(pid_t pid) {
  long total = 0;
  std::istringstream status(tavrin::test::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

void report(const char* state, pid_t pid) {
  std::this_thread::sleep_for(2s);
  const long ticksBefore = ticks(pid), switchesBefore = switches(pid);
  const bool profiled = std::system("command -v perf >/dev/null 2>&1") == 0;
  const std::string data = "/tmp/tavrin-rounds-" + std::to_string(getpid()) + ".perf";
  if (profiled) {
    std::system(("perf record -q -g -t " + std::to_string(pid) + " -o " + data + " -- sleep " +
                 std::to_string(kSample.count()) + " >/dev/null 2>&1").c_str());
  } else {
    std::this_thread::sleep_for(kSample);
  }
  const double seconds = static_cast<double>(kSample.count());
  const double main = 100.0 * static_cast<double>(ticks(pid) - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  const double wakes = static_cast<double>(switches(pid) - switchesBefore) / seconds;
  size_t fds = 0, sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++fds;
    std::error_code ignored;
    sockets += std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:");
  }
  size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++threads;
  std::printf("%s main=%.2f wakes=%.0f/s fds=%zu sockets=%zu threads=%zu\n", state, main, wakes, fds, sockets, threads);
  std::fflush(stdout);
  if (profiled) {
    std::fprintf(stderr, "%s: the main thread's samples by symbol\n", state);
    std::system(("perf report -q -i " + data +
                 " --no-children --sort symbol --stdio -g none 2>/dev/null | head -15 | cut -c1-80 >&2; rm -f " + data)
                    .c_str());
  }
}

void StartStopRounds(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Desktop desktop({.sound = true});
      App app(desktop);
      app.waitForText("player-state", "stopped", 60s);
      app.startPlayer();
      report("started-at-launch", app.pid());
      for (int i = 0; i < kRounds; ++i) {
        app.click("stop");
        if (app.waitForText("player-state", "stopped", 60s) != "stopped") throw std::runtime_error("the player did not stop");
        app.startPlayer();
      }
      report("started-after-50-rounds", app.pid());
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
}

BENCHMARK(StartStopRounds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
