// The page's controls as a person meets them: each named for a screen reader by what it does, so that no two
// in one panel sound alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

std::string describe(const Json& control) {
  return control.value("role", std::string()) + " #" + control.value("id", std::string()) + " in " +
         control.value("panel", std::string());
}

// Every control on the page, those the page adds as it lists things included (the running player's lists,
// the MIDI ports, the sources found).
TEST(ShipPageControls, EveryControlHasANameOfItsOwnWithinItsPanel) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  const Json controls = app.controls();
  ASSERT_GT(controls.size(), 40u) << controls.dump();
  std::map<std::string, std::map<std::string, std::string>> named;  // panel -> name -> the first control so named
  std::string unnamed, twice;
  for (const Json& control : controls) {
    const std::string name = control.value("name", std::string());
    const std::string panel = control.value("panel", std::string());
    if (name.find_first_not_of(" \t\n") == std::string::npos) {
      unnamed += describe(control) + "\n";
      continue;
    }
    auto [at, fresh] = named[panel].emplace(name, describe(control));
    if (!fresh) twice += "\"" + name + "\": " + at->second + " and " + describe(control) + "\n";
  }
  EXPECT_EQ(unnamed, "") << "controls without a name";
  EXPECT_EQ(twice, "") << "controls of one panel with the same name";
}

// The colour most of a box shows: a button's own background.
Rgb mostOf(const Desktop::Image& image) {
  std::map<Rgb, int> counts;
  for (const Rgb& colour : image.colours) counts[colour]++;
  Rgb most{-1, -1, -1};
  int best = 0;
  for (const auto& [colour, count] : counts) {
    if (count > best) most = colour, best = count;
  }
  return most;
}

// Perform waits for the player's display list and Stop for a running player: disabled before Start, enabled
// once it runs, while Start turns the other way. What the screen shows of each differs, its background most of
// all.
TEST(ShipPageControls, ADisabledButtonLooksDifferentFromTheSameButtonEnabled) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const struct {
    const char* id;
    bool enabledOnceRunning;
  } buttons[] = {{"perform", true}, {"stop", true}, {"start", false}};
  std::map<std::string, Desktop::Image> before;
  for (const auto& button : buttons) {
    ASSERT_TRUE(eventually([&] { return sensitive(app.read(button.id)) != button.enabledOnceRunning; }))
        << app.read(button.id).dump();
    before[button.id] = desktop.pixels(app.show(button.id));
  }
  app.startPlayer();
  for (const auto& button : buttons) {
    SCOPED_TRACE(button.id);
    ASSERT_TRUE(eventually([&] { return sensitive(app.read(button.id)) == button.enabledOnceRunning; }))
        << app.read(button.id).dump();
    const Box box = app.show(button.id);
    Desktop::Image after;
    // The page repaints the button a moment after its state changes.
    EXPECT_TRUE(eventually([&] {
      after = desktop.pixels(box);
      return mostOf(after) != mostOf(before[button.id]);
    }, 5s)) << "both ways the button shows " << text(mostOf(before[button.id])) << " most";
    EXPECT_EQ(before[button.id].box.width, box.width);
    EXPECT_NE(before[button.id].colours, after.colours);
  }
}

// The microphone's Open and Close say how it stands in a line of their own.
TEST(ShipPageControls, TheMicrophoneSaysWhetherItIsOpen) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  EXPECT_EQ(app.waitForText("mic-state", "Microphone: closed"), "Microphone: closed");
  app.startPlayer();
  app.click("mic-open");
  const std::string opened = app.waitForText("mic-state", [](const std::string& t) {
    return t.starts_with("Microphone: ") && t != "Microphone: closed" && t.find("opening") == std::string::npos;
  });
  EXPECT_TRUE(opened.find(" open, heard on the player's live inputs from 0") != std::string::npos ||
              opened.starts_with("Microphone: could not open: "))
      << opened;
  // Whatever Open met, the error line beside the audio controls agrees with the state line.
  if (opened.starts_with("Microphone: could not open: ")) {
    EXPECT_EQ("Microphone: could not open: " + app.text("audio-error"), opened);
  }
  app.click("mic-close");
  const std::string closed = app.waitForText("mic-state", [](const std::string& t) {
    return t == "Microphone: closed" || t.starts_with("Microphone: could not close: ");
  });
  EXPECT_TRUE(closed == "Microphone: closed" || closed.starts_with("Microphone: could not close: ")) << closed;
}

// What the page offers of the shell's commands, each worked through its own control and answered in words. A
// row's words prove the command was reached: its result, or the shell's own refusal.
struct Reached {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fills;  // fields filled in first
  std::vector<std::pair<std::string, std::string>> picks;  // list entries chosen first
  const char* control;                                     // what a person presses
  const char* answer;                                      // where the page answers
  std::function<bool(const std::string&)> holds;
};

std::function<bool(const std::string&)> startsWith(std::string prefix) {
  return [prefix](const std::string& t) { return t.starts_with(prefix); };
}

TEST(ShipPageControls, EachOfTheShellsCommandsIsReachedThroughItsControlAndAnswersInWords) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("Live video", "live video");
  app.click("export-png");
  ASSERT_FALSE(app.waitForText("export-path", [](const std::string& t) { return !t.empty(); }).empty())
      << app.text("export-error");
  const std::string exported = app.text("export-path");
  const std::string outside = (desktop.home() / "not-granted.bin").string();

  const std::vector<Reached> rows = {
      {"the machine's details (desktop_device_info)", {}, {}, "about-device", "about-state",
       startsWith("Model: ")},
      {"a download (files_download) to a path no folder grants", {{"files-url", "http://127.0.0.1:9/a"}, {"files-path", outside}},
       {}, "files-download", "files-download-state", startsWith("http://127.0.0.1:9/a was not downloaded: ")},
      {"the sources of a kind (frames_sources)", {}, {{"feed-kind", "camera"}}, "feed-sources", "feed-sources-state",
       [](const std::string& t) { return t.starts_with("camera: ") || t.starts_with("camera sources could not be listed: "); }},
      {"a picture into a slot (frames_player_push)", {{"feed-slot", "0"}}, {{"feed-picture", "colour bars"}}, "feed-push",
       "feed-state", startsWith("fed colour bars (320 × 180) into slot 0 as a camera picture")},
      {"what feeds the player (frames_player_paths)", {}, {}, "feed-paths", "feed-paths-state", startsWith("camera: ")},
      {"a slot's feed stopped (frames_player_stop)", {}, {}, "feed-stop", "feed-state",
       startsWith("slot 0 no longer takes camera pictures")},
      // Without a sequencer no output can be open, so panic has nothing to clear and says so.
      {"MIDI panic (midi_clear_output)", {}, {}, "midi-panic", "midi-panic-state",
       [](const std::string& t) { return t.starts_with("no MIDI output is open") || t.starts_with("dropped what waited"); }},
      {"an address for the browser (navigation_open_outside) that the shell keeps in", {{"links-url", "file:///etc/hostname"}},
       {}, "links-open", "links-open-state", startsWith("file:///etc/hostname was not opened: ")},
      {"NDI's discovery settings (ndi_configure)", {{"ndi-server", ""}, {"ndi-groups", "public, studio"}}, {}, "ndi-configure",
       "ndi-configure-state", startsWith("NDI looks for sources on the local network in the groups public, studio")},
      {"NDI's discovery settings refused (ndi_configure)", {{"ndi-server", "no such:host:1:2"}}, {}, "ndi-configure",
       "ndi-configure-state", startsWith("not applied: ")},
      {"an export deleted (player_export_remove)", {}, {}, "export-remove", "export-path",
       startsWith("nothing (deleted " + exported + ")")},
      {"a still of a chosen size (player_render_offscreen)", {{"still-width", "64"}, {"still-height", "36"}}, {}, "still-render",
       "still-state", startsWith("rendered a still of 64 × 36 at 0 ms")},
      {"the picture's setting for the next start (player_setting_get, player_setting_set)", {}, {}, "preview-setting",
       "preview-setting-state", startsWith("on now, off from the next start")},
      {"the picture detached (player_view_detach)", {}, {}, "view-detach", "view-status", startsWith("View: not attached")},
  };
  for (const Reached& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [id, entry] : row.picks) app.choose(id, entry);
    for (const auto& [id, text] : row.fills) app.fill(id, text);
    app.click(row.control);
    const std::string answer = app.waitForText(row.answer, row.holds, 15s);
    EXPECT_TRUE(row.holds(answer)) << "#" << row.answer << " says \"" << answer << "\"";
  }
  EXPECT_FALSE(std::filesystem::exists(exported)) << exported;
  // The detached picture leaves the box in the page unticked.
  EXPECT_FALSE(app.read("preview").value("states", Json::array()).dump().find("checked") != std::string::npos)
      << app.read("preview").dump();
}

// A picture fed into the player's slot 0 is what the live-video project draws in the preview: the colour bars,
// each where the page painted it.
TEST(ShipPageControls, ColourBarsFedIntoSlotZeroShowInThePreview) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("Live video", "live video");
  app.choose("feed-picture", "colour bars");
  app.click("feed-push");
  const std::string fed = app.waitForText("feed-state", startsWith("fed colour bars"));
  ASSERT_TRUE(fed.starts_with("fed colour bars")) << fed;
  const struct {
    int x;
    Rgb colour;
  } bars[] = {{20, {255, 255, 255}}, {100, {0, 255, 255}}, {180, {255, 0, 255}}, {260, {0, 0, 255}}, {310, {0, 0, 0}}};
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen.clear();
    const Box picture = app.show("picture");
    for (const auto& bar : bars) {
      const Rgb colour = desktop.pixel(picture.x + bar.x, picture.y + 90);
      if (!near(colour, bar.colour, 12)) seen += std::to_string(bar.x) + " shows " + text(colour) + "; ";
    }
    return seen.empty();
  })) << seen << app.text("events");
}

// What the application writes to standard error when a person starts it, plays a sample, stops and closes its
// window: only what a person should know, each once. Each allowed line is a prefix with why it is there.
// At the window's default width the page needs no scrolling across: no control that shows reaches past the
// right edge of the page's columns, where the events log that spans them ends.
TEST(ShipPageControls, AtTheDefaultWidthNoControlReachesPastTheColumns) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  const Json log = app.read("events");
  ASSERT_EQ(log.value("box", Json::array()).size(), 4u) << log.dump();
  const int right = log["box"][0].get<int>() + log["box"][2].get<int>();
  std::string past;
  for (const Json& control : app.controls()) {
    const std::string id = control.value("id", std::string());
    if (id.empty()) continue;
    const auto box = app.read(id).value("box", Json::array());
    if (box.size() != 4 || box[2].get<int>() == 0) continue;
    const int end = box[0].get<int>() + box[2].get<int>();
    // The screen reader's boxes may round a pixel outwards.
    if (end > right + 1) past += describe(control) + " ends at " + std::to_string(end) + "; ";
  }
  EXPECT_EQ(past, "") << "the columns end at " << right;
}

// The Files panel's download may go where the person says in its save chooser, outside every opened folder:
// the path the shell refuses from the field alone it takes from the chooser, and the download goes on to the
// address (where nothing listens, so it fails there).
TEST(ShipPageControls, TheFilesPanelDownloadsWhereTheSaveChooserSays) {
  Desktop desktop;
  const std::filesystem::path elsewhere = desktop.home() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Nothing listens there: past the path, the download fails at the connection.
  const std::string url = "https://127.0.0.1:9/hello.txt";
  App app(desktop, {.environment = kNullAudio});
  const std::string target = (elsewhere / "got.txt").string();
  const std::string unpicked = "was not picked in a save dialog";
  app.fill("files-url", url);
  app.fill("files-path", target);
  app.click("files-download");
  const std::string refused =
      app.waitForText("files-download-state", [&](const std::string& t) { return t.find(unpicked) != std::string::npos; });
  EXPECT_NE(refused.find(unpicked), std::string::npos) << refused;
  app.click("files-download-as");
  // The chooser's name field has the focus: the whole path typed there, as a person may.
  const auto done = [&] {
    const std::string state = app.text("files-download-state");
    return state.find(unpicked) == std::string::npos && !state.starts_with("downloading");
  };
  for (int attempt = 0; attempt < 3 && !done(); ++attempt) {
    std::this_thread::sleep_for(1500ms);
    if (attempt == 0) {
      desktop.key("ctrl+a");
      desktop.type(target);
    }
    desktop.key("Return");
    eventually(done, 5s);
  }
  const std::string state = app.text("files-download-state");
  EXPECT_TRUE(state.starts_with(url + " was not downloaded: ") && state.find(unpicked) == std::string::npos) << state;
  EXPECT_EQ(app.read("files-path").value("text", std::string()), target);
}

TEST(ShipPageControls, AtANormalStartAndCloseStandardErrorSaysOnlyWhatAPersonShouldKnowOnce) {
  const struct {
    const char* prefix;
    const char* why;
  } allowed[] = {
      // Where this machine's ALSA library predates MIDI 2.0: said once, as MIDI 2.0's absence.
      {"MIDI 2.0 on Linux is missing: ", "this machine's ALSA has no MIDI 2.0"},
  };
  Desktop desktop;
  App app(desktop);
  app.startPlayer();
  app.loadSample("2D scene", "scene");
  app.loadSample("Tone", "tone");
  // An OSC receiver left open as the window closes.
  app.check("osc-switch", true);
  app.click("osc-recv-open");
  EXPECT_TRUE(eventually([&] { return app.read("osc-recv-open").value("name", std::string()) == "Close the OSC receiver"; }))
      << app.read("osc-recv-open").dump();
  EXPECT_TRUE(app.clickUntil("stop", [&] { return app.text("player-state") == "stopped"; }))
      << "#player-state shows " << app.text("player-state");
  // The window manager's close, as a person gives it, to the window the pointer chose (on the page's header).
  const Box close = app.show("perform-close");
  desktop.clickAt(app.read("perform-close")["view"][0].get<int>() + 8, close.centreY());
  desktop.key("alt+F4");
  EXPECT_TRUE(app.waitForExit(20s).has_value()) << "the window did not close";

  std::string unexpected, repeated;
  std::set<std::string> seen;
  std::istringstream lines(app.standardError());
  for (std::string line; std::getline(lines, line);) {
    bool known = false;
    for (const auto& entry : allowed) known = known || line.starts_with(entry.prefix);
    if (!known) unexpected += line + "\n";
    if (!seen.insert(line).second) repeated += line + "\n";
  }
  EXPECT_EQ(unexpected, "") << "lines no person should have to read";
  EXPECT_EQ(repeated, "") << "lines said more than once";
}

// A peer of the page's OSC TCP receiver that sends one packet every two milliseconds until it is stopped or
// the receiver closes the connection.
class OscStreamPeer {
 public:
  explicit OscStreamPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("could not connect to the OSC receiver on port " + std::to_string(port));
    }
    thread_ = std::thread([this] {
      // "/peer" with no arguments, after its 32-bit big-endian length.
      static constexpr uint8_t kPacket[] = {0, 0, 0, 12, '/', 'p', 'e', 'e', 'r', 0, 0, 0, ',', 0, 0, 0};
      while (!stop_.load()) {
        if (::send(fd_, kPacket, sizeof kPacket, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPacket)) break;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~OscStreamPeer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  OscStreamPeer(const OscStreamPeer&) = delete;
  OscStreamPeer& operator=(const OscStreamPeer&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The page hears no unload when its window closes: what it opened must close before the page goes, so that
// a peer still sending to it finds the connection closed rather than the shell finding the page gone.
TEST(ShipPageControls, ClosingTheWindowClosesItsOscReceiverBeforeThePageGoes) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.check("osc-switch", true);
  app.choose("osc-recv-proto", "TCP");
  app.click("osc-recv-open");
  const std::string listening = app.waitForText(
      "osc-recv-state", [](const std::string& t) { return t.starts_with("listening on TCP port "); });
  ASSERT_TRUE(listening.starts_with("listening on TCP port ")) << listening;
  std::optional<OscStreamPeer> peer;
  peer.emplace(std::stoi(listening.substr(std::string("listening on TCP port ").size())));
  const std::string heard =
      app.waitForText("osc-log", [](const std::string& t) { return t.find("/peer") != std::string::npos; });
  ASSERT_NE(heard.find("/peer"), std::string::npos) << heard;

  // The window manager's close to the window the pointer chose, on the page's header.
  const Box header = app.show("perform-close");
  desktop.clickAt(app.read("perform-close")["view"][0].get<int>() + 8, header.centreY());
  desktop.key("alt+F4");
  EXPECT_TRUE(app.waitForExit(20s).has_value()) << "the window did not close";
  peer.reset();
  const std::string standardError = app.standardError();
  EXPECT_EQ(standardError.find("could not reach the webview"), std::string::npos) << standardError;
}

}  // namespace
}  // namespace tavrin::ship_test
