// Time from starting `tavrin` until its main window shows the web UI; ten runs, the median reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "TestPaths.h"
#include "support/LaunchedShell.h"

namespace {

using namespace std::chrono_literals;

void StartupToWindowShown(benchmark::State& state) {
  tavrin::shell_test::usePrivateDisplay();
  char pattern[] = "/tmp/tavrin-bench-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()}};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tavrin::shell_test::LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), env);
    if (!shell.waitUntilShown(30s)) {
      state.SkipWithError("the main window did not show the web UI");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

BENCHMARK(StartupToWindowShown)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
