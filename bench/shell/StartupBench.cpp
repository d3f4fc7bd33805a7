// Time from starting `tavrin` until its main window is mapped, and until that window shows the painted web UI;
// ten runs each, the median reported.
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

// `pageToo`: until the page painted, else until the window is mapped.
void startup(benchmark::State& state, bool pageToo) {
  tavrin::shell_test::usePrivateDisplay();
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  char pattern[] = "/tmp/tavrin-bench-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"XDG_CACHE_HOME", (home / "cache").string()},
                                            // Another copy on the machine's bus would take this launch.
                                            {"DBUS_SESSION_BUS_ADDRESS", ""}};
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
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

void StartupToWindowMapped(benchmark::State& state) { startup(state, false); }
void StartupToWindowShown(benchmark::State& state) { startup(state, true); }

BENCHMARK(StartupToWindowMapped)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartupToWindowShown)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
