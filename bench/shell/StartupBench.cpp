// Time from starting `tavrin` until its main window is mapped, and until that window shows the painted web UI;
// ten runs each, the median reported. Each run of the first pair starts on a profile of its own, as a first
// launch does; the warm pair starts again and again on one profile that a launch before them filled (the GL
// driver's shader cache, the web engine's caches), as a person's next launch does.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestPaths.h"
#include "support/LaunchedShell.h"

namespace {

using namespace std::chrono_literals;

// Whether a top-level window of the main window's size is viewable on the display.
bool mainWindowMapped(xcb_connection_t* x) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
  if (tree == nullptr) return false;
  bool mapped = false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !mapped; ++i) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, children[i]), nullptr);
    mapped = attributes != nullptr && geometry != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
             geometry->width >= 400;
    std::free(attributes);
    std::free(geometry);
  }
  std::free(tree);
  return mapped;
}

std::map<std::string, std::string> environmentOf(const std::filesystem::path& home) {
  return {{"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          // Another copy on the machine's bus would take this launch.
          {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

std::filesystem::path newHome() {
  char pattern[] = "/tmp/tavrin-bench-XXXXXX";
  return mkdtemp(pattern);
}

std::filesystem::path warmHome;

void removeWarmHome() {
  std::error_code ignored;
  if (!warmHome.empty()) std::filesystem::remove_all(warmHome, ignored);
}

// The shared profile, filled by one launch that shows the page; empty when that launch failed.
const std::filesystem::path& filledHome() {
  static const bool filled = [] {
    warmHome = newHome();
    std::atexit(removeWarmHome);
    tavrin::shell_test::LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), environmentOf(warmHome));
    return shell.waitUntilShown(30s);
  }();
  static const std::filesystem::path none;
  return filled ? warmHome : none;
}

// `pageToo`: until the page painted, else until the window is mapped. `warm`: on the filled profile.
void startup(benchmark::State& state, bool pageToo, bool warm = false) {
  tavrin::shell_test::usePrivateDisplay();
  std::filesystem::path home = warm ? filledHome() : newHome();
  if (home.empty()) {
    state.SkipWithError("the launch that fills the profile did not show the web UI");
    return;
  }
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  const std::map<std::string, std::string> env = environmentOf(home);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tavrin::shell_test::LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), env);
    if (pageToo) {
      if (!shell.waitUntilShown(30s)) {
        state.SkipWithError("the main window did not show the web UI");
        break;
      }
    } else {
      while (!mainWindowMapped(x) && shell.running() && std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(1ms);
      }
      if (!mainWindowMapped(x)) {
        state.SkipWithError("the main window was not mapped");
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  xcb_disconnect(x);
  if (!warm) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
}

void StartupToWindowMapped(benchmark::State& state) { startup(state, false); }
void StartupToWindowShown(benchmark::State& state) { startup(state, true); }
void WarmStartupToWindowMapped(benchmark::State& state) { startup(state, false, true); }
void WarmStartupToWindowShown(benchmark::State& state) { startup(state, true, true); }

BENCHMARK(StartupToWindowMapped)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartupToWindowShown)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WarmStartupToWindowMapped)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WarmStartupToWindowShown)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
