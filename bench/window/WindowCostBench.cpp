// What the application costs a person who leaves it open: the share of one core its whole process tree (the
// shell and its web processes) uses over 10 s in each state a person puts it in through the page, on a
// desktop of the bench's own (Xvfb, openbox, a session bus, PipeWire), beside what GStreamer's GL sink costs
// to show a picture of the same size sixty times a second on the same desktop, the floor of this machine's GL
// path. One line a state:
//
//   STATE cpu=PERCENT floor=PERCENT ratio=R fps=F [(NOTE)]
//
// fps is how often the picture on the screen changed, read back from the X server a row at a time every
// 4 ms: the frames a person saw, whatever was drawn behind them. A still picture shows 0. The still states
// and those without a picture are held against the floor of the 320 × 180 preview. Each state is measured
// once the page says it is in it (in words) and a little after (see kSettle); standard error has each
// state's share by process and by thread, its resident memory, and what the launch and the first click cost until the tree went quiet.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Desktop.h"
#include "Processes.h"
#include "ProcessTree.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavrin::ship_test::App;
using tavrin::ship_test::Box;
using tavrin::ship_test::Desktop;
using tavrin::ship_test::eventually;
using tavrin::ship_test::TreeProcess;
using tavrin::ship_test::treeCpuTime;
using tavrin::ship_test::treeProcesses;
using tavrin::ship_test::treeThreads;

constexpr auto kSample = 10s;
// The change into a state costs what it costs (a shader compiled, a page laid out): left out.
constexpr auto kSettle = 2s;
// After Stop the tree is to be back at its idle cost within a second.
constexpr auto kSettleAfterStop = 1s;
constexpr auto kPoll = 4ms;
// The launch (the web process laying out the page, caches filled in a fresh home) goes on in bursts for
// seconds after the page shows, and so does the first click into the page: idle is measured, and the player
// started, once the tree stayed below kQuiet percent for kQuietFor, or after kQuietLimit.
constexpr double kQuiet = 5;
constexpr auto kQuietFor = 3s;
constexpr auto kQuietLimit = 30s;

// An animated project of the bench's own, typed into the page's project editor: a triangle turning half a
// turn a second, so that the row through its centre changes in every frame.
constexpr const char* kSpinning =
    R"({"name":"spinning","kind":"triangle","background":[16,16,32,255],"canvas":{"width":320,"height":180},)"
    R"("colour":[255,200,0,255],"spin":0.5})";

struct Reading {
  double cpu = 0;  // percent of one core
  double fps = 0;  // changes of the picture a second
  std::map<std::string, double> byName;    // the cpu of the tree's processes, by name
  std::map<std::string, double> byThread;  // of their threads, a pool's numbered threads as one
  std::map<std::string, double> wakes;     // context switches a second, by thread as above
};

// How often a thread has been switched out so far: each time it slept, or was made to wait for a core.
long contextSwitches(pid_t tid) {
  long total = 0;
  std::istringstream status(tavrin::test::readText("/proc/" + std::to_string(tid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// "tavrin/llvmpipe-12" and its siblings as "tavrin/llvmpipe-*".
std::string poolName(std::string name) {
  const auto digits = name.find_last_not_of("0123456789");
  if (digits != std::string::npos && digits + 1 < name.size() && digits > name.find('/')) {
    name.replace(digits + 1, std::string::npos, "*");
  }
  return name;
}

// The tree's share over kSample while the row through the middle of `picture` is read back every kPoll.
Reading measure(Desktop& desktop, pid_t root, const Box& picture) {
  const Box row{picture.x, picture.centreY(), picture.width, 1};
  const std::vector<TreeProcess> before = treeProcesses(root), threadsBefore = treeThreads(root);
  std::map<pid_t, long> switchesBefore;
  for (const TreeProcess& thread : threadsBefore) switchesBefore[thread.pid] = contextSwitches(thread.pid);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  std::vector<tavrin::ship_test::Rgb> last = desktop.pixels(row).colours;
  int changes = 0;
  while (std::chrono::steady_clock::now() - start < kSample) {
    next += kPoll;
    std::this_thread::sleep_until(next);
    std::vector<tavrin::ship_test::Rgb> seen = desktop.pixels(row).colours;
    if (seen != last) ++changes;
    last = std::move(seen);
  }
  const std::vector<TreeProcess> after = treeProcesses(root), threadsAfter = treeThreads(root);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Reading reading{.fps = changes / seconds};
  // A process that ended in between went into its parent's count of reaped children.
  std::map<pid_t, std::chrono::nanoseconds> earlier;
  for (const TreeProcess& process : before) earlier[process.pid] = process.cpu;
  for (const TreeProcess& process : after) {
    const double used = std::chrono::duration<double>(process.cpu - earlier[process.pid]).count();
    reading.byName[process.name] += 100 * used / seconds;
    reading.cpu += 100 * used / seconds;
  }
  std::map<pid_t, std::chrono::nanoseconds> threadEarlier;
  for (const TreeProcess& thread : threadsBefore) threadEarlier[thread.pid] = thread.cpu;
  for (const TreeProcess& thread : threadsAfter) {
    const double used = std::chrono::duration<double>(thread.cpu - threadEarlier[thread.pid]).count();
    reading.byThread[poolName(thread.name)] += 100 * used / seconds;
    if (auto found = switchesBefore.find(thread.pid); found != switchesBefore.end()) {
      reading.wakes[poolName(thread.name)] += (contextSwitches(thread.pid) - found->second) / seconds;
    }
  }
  return reading;
}

// The mapped top-level window that `before` did not list and that holds at least width × height.
std::optional<Box> newWindow(Desktop& desktop, const std::vector<Box>& before, int width, int height) {
  std::optional<Box> found;
  eventually([&] {
    for (const Box& box : desktop.topLevels()) {
      const bool known = std::any_of(before.begin(), before.end(), [&](const Box& b) {
        return b.x == box.x && b.y == box.y && b.width == box.width && b.height == box.height;
      });
      if (!known && box.width >= width && box.height >= height) found = box;
    }
    return found.has_value();
  }, 30s);
  return found;
}

// GStreamer's test source through its GL sink at width × height, 60 frames a second, scrolling 4 pixels a
// frame so that every frame changes the picture.
Reading glFloor(Desktop& desktop, int width, int height) {
  const std::vector<Box> before = desktop.topLevels();
  const std::string caps = "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                           ",framerate=60/1";
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "videotestsrc", "horizontal-speed=4", "!", caps, "!",
                                   "glimagesink"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("gst-launch-1.0 did not start (scripts/setup.sh installs it)");
  struct Ended {
    pid_t pid;
    ~Ended() {
      kill(pid, SIGTERM);
      if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } ended{pid};
  const std::optional<Box> window = newWindow(desktop, before, width, height);
  if (!window) {
    throw std::runtime_error("glimagesink showed no window of " + std::to_string(width) + " × " +
                             std::to_string(height) + " (gstreamer1.0-gl installs it)");
  }
  std::this_thread::sleep_for(kSettle);
  return measure(desktop, pid, *window);
}

// The resident memory of the tree's processes, in MB, as "name=MB ...".
std::string residentMemory(pid_t root) {
  std::string out;
  for (const TreeProcess& process : treeProcesses(root)) {
    long kb = 0;
    std::istringstream status(tavrin::test::readText("/proc/" + std::to_string(process.pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) kb = std::stol(line.substr(6));
    }
    out += " " + process.name + "=" + std::to_string(kb / 1024);
  }
  return out;
}

double loadAverage() {
  double load = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// On standard error: the state's share by process and by its busiest threads, and its resident memory.
void tellWhereItWent(const char* state, const Reading& reading, pid_t root) {
  std::string parts;
  for (const auto& [process, cpu] : reading.byName) parts += " " + process + "=" + std::to_string(int(cpu + 0.5));
  // The machine's other work takes cores from the tree, which then draws less: its load says how far.
  std::fprintf(stderr, "# %s by process (load average %.1f):%s\n", state, loadAverage(), parts.c_str());
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [thread, cpu] : reading.byThread) threads.emplace_back(cpu, thread);
  std::sort(threads.rbegin(), threads.rend());
  parts.clear();
  // Tenths: a still state's few percent spread over a handful of threads.
  char share[32];
  for (size_t i = 0; i < threads.size() && i < 12 && threads[i].first >= 0.05; ++i) {
    std::snprintf(share, sizeof share, "=%.1f", threads[i].first);
    parts += " " + threads[i].second + share;
  }
  std::fprintf(stderr, "# %s by thread:%s\n", state, parts.c_str());
  threads.clear();
  for (const auto& [thread, rate] : reading.wakes) threads.emplace_back(rate, thread);
  std::sort(threads.rbegin(), threads.rend());
  parts.clear();
  for (size_t i = 0; i < threads.size() && i < 12 && threads[i].first >= 1; ++i) {
    parts += " " + threads[i].second + "=" + std::to_string(int(threads[i].first + 0.5));
  }
  std::fprintf(stderr, "# %s switches a second by thread:%s\n", state, parts.c_str());
  std::fprintf(stderr, "# %s resident MB:%s\n", state, residentMemory(root).c_str());
}

// Waits until the tree has gone quiet; says how long that took and what the tree used meanwhile.
void waitUntilQuiet(pid_t root, const char* after) {
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds used = treeCpuTime(root);
  auto quietSince = start;
  std::chrono::nanoseconds quietFrom = used;
  for (;;) {
    std::this_thread::sleep_for(500ms);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpu = treeCpuTime(root);
    if (100 * (cpu - quietFrom).count() > kQuiet * (now - quietSince).count()) {
      quietSince = now;
      quietFrom = cpu;
    }
    if (now - start >= kQuietLimit) {
      std::fprintf(stderr, "# %s: not quiet after %.0f s\n", after, std::chrono::duration<double>(kQuietLimit).count());
      return;
    }
    if (now - quietSince >= kQuietFor) {
      const double seconds = std::chrono::duration<double>(quietSince - start).count();
      std::fprintf(stderr, "# %s: quiet after %.1f s, %.0f%% of a core until then\n", after, seconds,
                   seconds > 0 ? 100 * std::chrono::duration<double>(quietFrom - used).count() / seconds : 0.0);
      return;
    }
  }
}

void waitFor(App& app, const std::string& id, const std::function<bool(const std::string&)>& holds,
             const std::string& what) {
  const std::string seen = app.waitForText(id, holds, 60s);
  if (!holds(seen)) throw std::runtime_error("the page did not show " + what + ": #" + id + " says \"" + seen + "\"");
}

bool startsWith(const std::string& text, const char* start) { return text.starts_with(start); }

void WindowCost(benchmark::State& state) {
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    try {
      Desktop desktop({.sound = true});
      const std::map<int, Reading> floors = {{320, glFloor(desktop, 320, 180)},
                                             {640, glFloor(desktop, 640, 360)},
                                             {960, glFloor(desktop, 960, 540)}};
      App app(desktop);

      auto report = [&](const char* name, const Box& picture, int floorWidth, std::chrono::milliseconds settle,
                        const char* note = "") {
        std::this_thread::sleep_for(settle);
        const Reading reading = measure(desktop, app.pid(), picture);
        const Reading& floor = floors.at(floorWidth);
        const double ratio = floor.cpu > 0 ? reading.cpu / floor.cpu : 0;
        std::printf("%s cpu=%.1f floor=%.1f ratio=%.2f fps=%.1f%s\n", name, reading.cpu, floor.cpu, ratio, reading.fps,
                    note);
        std::fflush(stdout);
        tellWhereItWent(name, reading, app.pid());
        state.counters[std::string(name) + "_cpu"] = reading.cpu;
        state.counters[std::string(name) + "_fps"] = reading.fps;
      };
      std::printf("floor 320x180 cpu=%.1f fps=%.1f; 640x360 cpu=%.1f fps=%.1f; 960x540 cpu=%.1f fps=%.1f\n",
                  floors.at(320).cpu, floors.at(320).fps, floors.at(640).cpu, floors.at(640).fps,
                  floors.at(960).cpu, floors.at(960).fps);

      // The page has started once it listed what it can without a player.
      waitFor(app, "player-state", [](const std::string& t) { return t == "stopped"; }, "the stopped player");
      waitFor(app, "device-status", [](const std::string& t) { return startsWith(t, "Devices: ") && t != "Devices: not listed yet"; },
              "its start-up done");
      waitUntilQuiet(app.pid(), "the launch");
      const Box picture = app.show("picture");
      report("idle", picture, 320, 0s);
      // The first click into the page costs seconds once (left out of the player's states), as a person
      // makes it on the page's background beside the picture.
      desktop.clickAt(picture.x - 100, picture.y + 10);
      waitUntilQuiet(app.pid(), "the first click into the page");

      app.startPlayer();
      waitFor(app, "view-status", [](const std::string& t) { return startsWith(t, "View: 320 × 180"); }, "the preview");
      report("started", app.show("picture"), 320, kSettle,
             " (about 1% of a core of it is the audio device, which renders silence from Start to Stop)");

      for (const auto& [entry, name] : std::vector<std::pair<const char*, const char*>>{
               {"Tone", "tone"}, {"2D scene", "scene"}, {"WebGPU triangle", "triangle"}}) {
        app.loadSample(entry, name);
        report(name, app.show("picture"), 320, kSettle);
      }

      app.fill("project", kSpinning);
      app.click("load");
      waitFor(app, "player-state", [](const std::string& t) { return t == "running: spinning"; }, "the spinning project");
      report("animated", app.show("picture"), 320, kSettle);

      app.check("large", true);
      waitFor(app, "view-status", [](const std::string& t) { return startsWith(t, "View: 640 × 360"); }, "the large view");
      report("large", app.show("picture"), 640, kSettle);

      app.check("large", false);
      waitFor(app, "view-status", [](const std::string& t) { return startsWith(t, "View: 320 × 180"); }, "the preview again");
      const std::vector<Box> before = desktop.topLevels();
      app.click("perform");
      waitFor(app, "view-status", [](const std::string& t) { return t.find("performing") != std::string::npos; },
              "the performance");
      const std::optional<Box> window = newWindow(desktop, before, 960, 540);
      if (!window) throw std::runtime_error("the performance window of 960 × 540 did not show");
      report("perform", *window, 960, kSettle);

      // The performance window lies over the page: Escape in it ends the performance, as a person ends it.
      desktop.clickAt(window->centreX(), window->centreY());
      desktop.key("Escape");
      waitFor(app, "view-status", [](const std::string& t) { return t.find("performing") == std::string::npos; },
              "the performance closed");
      app.click("stop");
      waitFor(app, "player-state", [](const std::string& t) { return t == "stopped"; }, "the player stopped");
      report("stopped", app.show("picture"), 320, kSettleAfterStop);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
}

BENCHMARK(WindowCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
