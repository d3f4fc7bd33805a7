// Starts and exits of the in-process shell with its background watchers running. With
// TAVRIN_TEST_PRIVATE_NETWORK set (the run inside a private network namespace) each run also browses
// for network MIDI services; elsewhere a browse would multicast on this machine's network.
#include <dirent.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>

#include "SessionFixture.h"
#include "lib.h"

namespace tavrin::session_test {
namespace {

class SessionApp : public SessionFixture {};

int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// One run of the shell: once the page has loaded it lists the MIDI ports (which starts the port watcher)
// and, where asked, turns network MIDI on and browses (which starts the browse's listener); then the shell
// is asked to exit. `answer` is what the page got back.
struct Cycle {
  webview::App* app = nullptr;
  std::map<std::string, int>* loads = nullptr;
  bool browse = false;
  bool asked = false;
  std::string answer;
  std::chrono::steady_clock::time_point exitAsked{};

  static gboolean step(gpointer data) {
    auto* cycle = static_cast<Cycle*>(data);
    if ((*cycle->loads)["main"] < 1) return G_SOURCE_CONTINUE;
    webview::Window* main = cycle->app->window("main");
    const std::string body = std::string(R"(
      const ipc = await import('./ipc.js');
      try {
        await ipc.invoke('midi_ports');
        if ()") + (cycle->browse ? "true" : "false") + R"() {
          await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });
          await ipc.invoke('network_midi_browse', { on: true });
        }
        return 'ok';
      } catch (error) {
        return JSON.stringify(error);
      })";
    webkit_web_view_call_async_javascript_function(
        main->webview->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* cycle = static_cast<Cycle*>(data);
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                     nullptr)) {
            char* text = jsc_value_to_string(value);
            cycle->answer = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          cycle->asked = true;
          cycle->exitAsked = std::chrono::steady_clock::now();
          cycle->app->exit(0);
        },
        cycle);
    return G_SOURCE_REMOVE;
  }
};

TEST_F(SessionApp, TenStartsAndExitsLeaveNoThreadBehind) {
  const bool browse = std::getenv("TAVRIN_TEST_PRIVATE_NETWORK") != nullptr;
  std::vector<int> threads;
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    finishedLoads_.clear();
    buildShell(false);
    Cycle cycle;
    cycle.app = app_.get();
    cycle.loads = &finishedLoads_;
    cycle.browse = browse;
    g_timeout_add(20, &Cycle::step, &cycle);
    EXPECT_EQ(app_->run(shell::on_run_event), 0);
    ASSERT_TRUE(cycle.asked);
    EXPECT_EQ(cycle.answer, "ok");
    app_.reset();
    const auto took = std::chrono::steady_clock::now() - cycle.exitAsked;
    EXPECT_LT(took, std::chrono::seconds(2));
    longest = std::max(longest, took);
    threads.push_back(threadCount());
  }
  std::cerr << (browse ? "browsing; " : "") << "longest exit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms; threads after each run " << testing::PrintToString(threads) << "\n";
  // Threads the libraries start once may appear in the first rounds; none may be added per run.
  EXPECT_LE(threads.back(), threads[2]) << testing::PrintToString(threads);
}

}  // namespace
}  // namespace tavrin::session_test
