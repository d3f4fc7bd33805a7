// A desktop session of the test's own, as a person's login gives one, and the application started on it as a
// person starts it: the X server (Xvfb, or an Xvnc with two RandR outputs), a window manager, a session bus
// with the accessibility bus, a home and its folders, and a sound server where asked. The page is read as a
// screen reader reads it (libatspi) and worked with the pointer and the keys (XTest); the screen is read back
// with GetImage. Nothing of the application is linked into the test.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::ship_test {

using Json = nlohmann::json;
using Rgb = std::array<int, 3>;
using namespace std::chrono_literals;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
  bool contains(const Box& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
  }
};

bool near(const Rgb& seen, const Rgb& wanted, int tolerance = 3);
std::string text(const Rgb& colour);

// Polls `condition` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

// A shell command's standard output; its exit status in `status` when asked.
std::string run(const std::string& command, int* status = nullptr);

// A path from the build (a test path given by tavrin_test_paths).
std::string buildPath(const char* path);

class Desktop {
 public:
  struct Options {
    // An Xvnc with a 1920 × 1080 output and a 1280 × 720 one to its right, else an Xvfb of 1920 × 1080.
    bool twoOutputs = false;
    // A PipeWire with its PulseAudio server and a null sink named "speakers".
    bool sound = false;
  };
  explicit Desktop(Options options);
  Desktop() : Desktop(Options{}) {}
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // Where the application keeps its cache (the XDG folder under the home).
  std::filesystem::path cacheFolder() const { return home_ / ".cache"; }

  // The screen as the X server holds it: a point, or a box of it at once.
  struct Image {
    Box box;
    std::vector<Rgb> colours;  // row by row; empty when it could not be read
    // A point in screen coordinates; -1s outside the box.
    Rgb at(int x, int y) const {
      const int col = x - box.x, row = y - box.y;
      if (colours.empty() || col < 0 || row < 0 || col >= box.width || row >= box.height) return {-1, -1, -1};
      return colours[size_t(row) * size_t(box.width) + size_t(col)];
    }
  };
  Rgb pixel(int x, int y);
  Image pixels(const Box& box);
  // Mapped top-level windows (the window manager's frames), or with `popups` the windows that pass it by
  // (menus, lists), with their place on the screen.
  std::vector<Box> topLevels(bool popups = false);

  // Input as a person gives it: the pointer moved and clicked, the wheel turned (button 4 up, 5 down, 6 left,
  // 7 right), keys pressed, by their key symbol names ("Escape", "Return", "a", "ctrl+a").
  void clickAt(int x, int y);
  void scrollAt(int x, int y, uint8_t button);
  void key(const std::string& name);
  void type(const std::string& text);

 private:
  void startXvfb();
  void startXvnc();
  void startSound();
  pid_t spawn(const std::vector<std::string>& args, const std::string& log = "/dev/null");
  uint8_t keycodeOf(uint32_t keysym, bool* shifted);
  void pressKeycode(uint8_t code, bool down);

  std::filesystem::path root_;  // the session's own folder: runtime folder, home, logs
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<pid_t> children_;  // ended in reverse order
  xcb_connection_t* x_ = nullptr;
  xcb_window_t rootWindow_ = 0;
};

// The player's audio through the null device: the desktop has no sound server of its own.
inline const std::map<std::string, std::string> kNullAudio = {{"TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1"}};

// Whether an element the accessibility probe listed can be used now (its "sensitive" state).
inline bool sensitive(const Json& element) {
  const auto& states = element.value("states", Json::array());
  return std::find(states.begin(), states.end(), "sensitive") != states.end();
}

// The application started as a person starts it, on the desktop (whose environment it gets, with
// `environment` added): its executable, or `launcher` before it (a command that ends by running it).
class App {
 public:
  struct Options {
    std::map<std::string, std::string> environment;
    std::vector<std::string> arguments;
    std::string executable;             // empty: the build's own
    std::vector<std::string> launcher;  // run with the executable and its arguments after it
  };
  App(Desktop& desktop, Options options);
  explicit App(Desktop& desktop) : App(desktop, Options{}) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The page's element with this id as the screen reader last read it ({"found": false} when the page has
  // none).
  Json read(const std::string& id);
  // Every control a person can work on the page, as the screen reader names it: [{"id", "role", "name",
  // "panel" (the id of the page's section that holds it), "states"}].
  Json controls();
  // Its text, "" when the page has no such element.
  std::string text(const std::string& id);
  // Waits until the page shows the element (30 s); its place on the screen, scrolled into the page's view.
  Box show(const std::string& id);
  // Waits until `holds` is true of the element's text; that text, or the last one read when time ran out.
  std::string waitForText(const std::string& id, const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds limit = 30s);
  std::string waitForText(const std::string& id, const std::string& wanted, std::chrono::milliseconds limit = 30s) {
    return waitForText(id, [&](const std::string& t) { return t == wanted; }, limit);
  }

  // A person's work on the page: a click on an element, a box ticked or cleared, an entry of a list chosen,
  // a field filled in.
  void click(const std::string& id);
  // Clicks until `done` holds, as a person clicks again when a click shows no effect: up to three clicks,
  // 10 s apart. Whether it held in the end.
  bool clickUntil(const std::string& id, const std::function<bool()>& done);
  void check(const std::string& id, bool on);
  void choose(const std::string& id, const std::string& entry);
  void fill(const std::string& id, const std::string& text);

  // The page's Start, then the state "running"; a sample loaded through the sample list and Load project.
  void startPlayer();
  void loadSample(const std::string& entry, const std::string& name);

  // What the program wrote to standard error so far.
  std::string standardError();
  bool running();
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

  Desktop& desktop() { return desktop_; }
  // The program's process (the launcher's, which becomes the program).
  pid_t pid() const { return pid_; }

 private:
  Json request(const Json& question);

  Desktop& desktop_;
  pid_t pid_ = -1;
  std::filesystem::path stderrPath_;
  std::optional<int> exitCode_;
  pid_t probe_ = -1;
  FILE* toProbe_ = nullptr;
  FILE* fromProbe_ = nullptr;
};

}  // namespace tavrin::ship_test
