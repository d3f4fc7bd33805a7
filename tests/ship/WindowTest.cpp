// The application a person starts, on a desktop of the test's own: the player's picture read back from the
// screen in the preview and the large view, the performance window on the second of two displays closed by
// Escape, and the files the page saves (a PNG of the picture, a recording of the tone) read by Python.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

// A point of the picture, in its own pixels from its top-left corner, and the colour the project gives it.
struct Spot {
  int x;
  int y;
  Rgb colour;
};

// Points of the scene and triangle samples, in the sample's 320 x 180 canvas.
const std::vector<Spot> kSceneSpots = {
    {60, 60, {220, 40, 40}},    // the shape
    {110, 120, {20, 30, 60}},   // the background
    {250, 50, {230, 40, 200}},  // the image's top-left square
    {290, 50, {255, 255, 255}},
    {2, 160, {254, 161, 1}},    // the gradient's two ends
    {317, 160, {2, 160, 253}},
};
const std::vector<Spot> kTriangleSpots = {{160, 90, {255, 200, 0}}, {5, 5, {16, 16, 32}}, {315, 175, {16, 16, 32}}};

class ShipWindow : public ::testing::Test {
 protected:
  // Waits until the screen shows every spot of the page's picture, each of whose pixels is `scale` screen
  // pixels wide; "" then, else what it showed. The picture's place is read again each time: the page may
  // still be laying itself out.
  std::string showsSpots(App& app, const std::vector<Spot>& spots, int scale = 1) {
    std::string seen;
    eventually([&] {
      seen.clear();
      const Box corner = app.show("picture");
      const Desktop::Image image = app.desktop().pixels({corner.x, corner.y, 320 * scale, 180 * scale});
      for (const Spot& spot : spots) {
        // The middle of the spot's pixel.
        const Rgb colour = image.at(corner.x + spot.x * scale + scale / 2, corner.y + spot.y * scale + scale / 2);
        if (!near(colour, spot.colour)) {
          seen += std::to_string(spot.x) + "," + std::to_string(spot.y) + " shows " + text(colour) + " not " +
                  text(spot.colour) + "; ";
        }
      }
      return seen.empty();
    });
    return seen;
  }
};

TEST_F(ShipWindow, ThePictureShowsInThePreviewAndInTheLargeView) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("2D scene", "scene");
  EXPECT_EQ(showsSpots(app, kSceneSpots), "") << app.standardError();
  // Around the picture the page paints its own background.
  const Box picture = app.show("picture");
  EXPECT_EQ(text(desktop.pixel(picture.x - 4, picture.y + 20)), "21,23,28");

  app.loadSample("WebGPU triangle", "triangle");
  EXPECT_EQ(showsSpots(app, kTriangleSpots), "") << app.standardError();

  app.check("large", true);
  const std::string view = app.waitForText("view-status", [](const std::string& t) { return t.starts_with("View: 640 × 360"); });
  EXPECT_TRUE(view.starts_with("View: 640 × 360")) << view;
  EXPECT_EQ(showsSpots(app, kTriangleSpots, 2), "") << app.read("picture").dump();
  app.loadSample("2D scene", "scene");
  EXPECT_EQ(showsSpots(app, {kSceneSpots[0], kSceneSpots[1], kSceneSpots[2]}, 2), "");
}

// The preview shows the project loaded last, whichever came before it and whatever drew first.
struct PreviewOrder {
  const char* name;
  std::vector<std::pair<std::string, std::string>> samples;  // the list's entry, the project's name
  std::vector<Spot> spots;                                   // of the last sample
};

// The control surface's background and its blue Play button.
const std::vector<Spot> kControlSpots = {{40, 122, {70, 90, 200}}, {315, 175, {24, 26, 34}}};

class ShipPreviewOrder : public ShipWindow, public ::testing::WithParamInterface<PreviewOrder> {};

TEST_P(ShipPreviewOrder, ThePreviewShowsTheLastProject) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  for (const auto& [entry, name] : GetParam().samples) app.loadSample(entry, name);
  EXPECT_EQ(showsSpots(app, GetParam().spots), "") << app.text("events");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ShipPreviewOrder,
    ::testing::Values(PreviewOrder{"ControlsFirst", {{"Control surface", "controls"}}, kControlSpots},
                      PreviewOrder{"TriangleThenScene", {{"WebGPU triangle", "triangle"}, {"2D scene", "scene"}},
                                   kSceneSpots},
                      // A project without a picture leaves none of the triangle's: the view is black.
                      PreviewOrder{"TriangleThenLiveInput", {{"WebGPU triangle", "triangle"}, {"Live input", "live input"}},
                                   {{160, 90, {0, 0, 0}}, {5, 5, {0, 0, 0}}}}),
    [](const ::testing::TestParamInfo<PreviewOrder>& info) { return std::string(info.param.name); });

// A screen reader finds a control of the player's surface where the player drew it, at the size drawn, in
// each view that shows it: the box of "Play" holds the button's blue along its edges, and just outside them
// the picture shows something else.
TEST_F(ShipWindow, ThePlayersAccessibleControlsLieWhereTheyAreDrawnInEveryView) {
  Desktop desktop;
  // As a screen reader that starts says to the desktop.
  run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
      "org.freedesktop.DBus.Properties.Set org.a11y.Status ScreenReaderEnabled '<true>'");
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("Control surface", "controls");
  ASSERT_EQ(showsSpots(app, kControlSpots), "");
  const Rgb blue{70, 90, 200};
  const std::pair<const char*, std::function<void()>> views[] = {
      {"the preview", [] {}},
      // Scrolled to, as a person scrolls to see it.
      {"the large view", [&] {
         app.check("large", true);
         eventually([&] { return app.text("view-status").starts_with("View: 640 × 360"); });
         app.show("picture");
       }},
      {"the performance window", [&] {
         app.check("large", false);
         app.click("perform");
       }},
  };
  // "… 'Play' [...] at X,Y,W,H actions click" as the probe writes each node.
  const std::regex play(R"('Play' \[[^\]]*\] at (-?\d+),(-?\d+),(\d+),(\d+))");
  for (const auto& [name, open] : views) {
    SCOPED_TRACE(name);
    open();
    std::string seen;
    const bool found = eventually([&] {
      const std::string dump = run("/usr/bin/python3 " + buildPath(TAVRIN_ATSPI_PROBE) + " dump 4 2>&1");
      std::smatch at;
      if (!std::regex_search(dump, at, play)) {
        seen = "no Play in " + dump;
        return false;
      }
      const Box box{std::stoi(at[1]), std::stoi(at[2]), std::stoi(at[3]), std::stoi(at[4])};
      seen = "Play is said to be at " + std::to_string(box.x) + "," + std::to_string(box.y) + " " +
             std::to_string(box.width) + "×" + std::to_string(box.height) + ":";
      const std::pair<int, int> inside[] = {{box.x + 3, box.centreY()}, {box.x + box.width - 4, box.centreY()},
                                            {box.centreX(), box.y + 3}, {box.centreX(), box.y + box.height - 4}};
      const std::pair<int, int> outside[] = {{box.x - 4, box.centreY()}, {box.x + box.width + 3, box.centreY()},
                                             {box.centreX(), box.y - 4}, {box.centreX(), box.y + box.height + 3}};
      bool right = true;
      for (const auto& [x, y] : inside) {
        if (near(desktop.pixel(x, y), blue, 8)) continue;
        seen += " " + std::to_string(x) + "," + std::to_string(y) + " inside shows " + text(desktop.pixel(x, y));
        right = false;
      }
      for (const auto& [x, y] : outside) {
        if (!near(desktop.pixel(x, y), blue, 8)) continue;
        seen += " " + std::to_string(x) + "," + std::to_string(y) + " outside shows Play's blue";
        right = false;
      }
      return right;
    });
    EXPECT_TRUE(found) << seen << "\n" << app.text("view-status");
  }
}

// A person's click on the picture in the page reaches the player: the control surface's Play button turns to
// its "on" colour.
TEST_F(ShipWindow, AClickOnThePictureWorksTheControlUnderIt) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("Control surface", "controls");
  ASSERT_EQ(showsSpots(app, kControlSpots), "");
  const Box picture = app.show("picture");
  desktop.clickAt(picture.x + 60, picture.y + 100);
  EXPECT_EQ(showsSpots(app, {{40, 122, {60, 200, 90}}, kControlSpots[1]}), "");
}

// A project typed into the page that the player cannot play leaves it playing, and the page says why.
TEST_F(ShipWindow, AProjectThePlayerRefusesLeavesItRunningAndTheMessageInThePage) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  const struct {
    const char* name;
    const char* project;
    const char* message;
  } cases[] = {
      {"text that is not JSON", "{\"name\": tone}", "a message that is not JSON was dropped: "},
      {"a kind the player does not know", "{\"kind\": \"hologram\"}",
       "a project of kind \"hologram\" is not known: it is one of scene, triangle, controls, video"},
      {"a canvas of no size", "{\"canvas\": {\"width\": 0, \"height\": 5}}",
       "the project plays without what it could not use: its canvas needs a whole width and height from 1 to 16384"},
  };
  // The player still plays what comes next: a sample chosen from the list, another each time, since choosing
  // the entry the list already shows changes nothing.
  const std::pair<const char*, const char*> next[] = {{"2D scene", "scene"}, {"Tone", "tone"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.fill("project", c.project);
    app.click("load");
    const std::string error = app.waitForText("player-error", [&](const std::string& t) { return t.starts_with(c.message); });
    EXPECT_TRUE(error.starts_with(c.message)) << error;
    const auto& [entry, name] = next[round++ % 2];
    app.loadSample(entry, name);
  }
}

struct Performance {
  const char* name;
  bool fullScreen;
};

class ShipPerformance : public ShipWindow, public ::testing::WithParamInterface<Performance> {};

// Xvnc makes the two outputs; the second is 1280 × 720 at 1920, 0.
TEST_P(ShipPerformance, ThePerformanceWindowShowsThePictureOnTheSecondDisplayAndEscapeClosesIt) {
  Desktop desktop({.twoOutputs = true});
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("WebGPU triangle", "triangle");

  // The page names the displays as the server's RandR outputs.
  const std::string xrandr = run("xrandr --query");
  std::smatch second;
  ASSERT_TRUE(std::regex_search(xrandr, second, std::regex(R"((\S+) connected 1280x720\+1920\+0)"))) << xrandr;
  const std::string entry = second[1].str() + " (1280 × 720)";
  app.choose("display", entry);
  const size_t before = desktop.topLevels().size();
  if (GetParam().fullScreen) app.check("full-screen", true);
  app.click("perform");
  const std::string performing =
      app.waitForText("view-status", [](const std::string& t) { return t.find("performing") != std::string::npos; });
  ASSERT_NE(performing.find("performing"), std::string::npos)
      << performing << " " << app.text("display-error") << "\n" << app.read("perform").dump() << "\n"
      << app.read("view-status").dump() << "\n" << app.read("display").dump() << "\n"
      << (app.running() ? "still running" : "no longer running") << "\n" << app.standardError();

  const Box output{1920, 0, 1280, 720};
  Box window;
  ASSERT_TRUE(eventually([&] {
    for (const Box& placed : desktop.topLevels()) {
      if (output.contains(placed)) window = placed;
    }
    return window.width > 0;
  })) << "no window inside the second display: " << [&] {
    std::string listed;
    for (const Box& b : desktop.topLevels()) listed += std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" + std::to_string(b.y) + " ";
    return listed;
  }();
  if (GetParam().fullScreen) {
    EXPECT_EQ(window.x, output.x);
    EXPECT_EQ(window.y, output.y);
    EXPECT_EQ(window.width, output.width);
    EXPECT_EQ(window.height, output.height);
  }
  // The player draws there: the triangle in the middle, the background near a corner.
  EXPECT_TRUE(eventually([&] { return near(desktop.pixel(window.centreX(), window.centreY()), {255, 200, 0}); }))
      << text(desktop.pixel(window.centreX(), window.centreY()));
  EXPECT_TRUE(eventually([&] { return near(desktop.pixel(window.x + 8, window.y + window.height - 8), {16, 16, 32}); }))
      << text(desktop.pixel(window.x + 8, window.y + window.height - 8));

  // Escape, typed into the performance window (the pointer on it gives it the keys), ends the performance.
  desktop.clickAt(window.centreX(), window.centreY());
  desktop.key("Escape");
  // The view goes back to the page's picture.
  const std::string after = app.waitForText("view-status", [](const std::string& t) {
    return t.starts_with("View: 320 × 180") && t.find("performing") == std::string::npos;
  });
  EXPECT_TRUE(after.starts_with("View: 320 × 180") && after.find("performing") == std::string::npos) << after;
  EXPECT_TRUE(eventually([&] { return desktop.topLevels().size() == before; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, ShipPerformance,
                         ::testing::Values(Performance{"Windowed", false}, Performance{"FullScreen", true}),
                         [](const ::testing::TestParamInfo<Performance>& info) { return std::string(info.param.name); });

// A windowed performance window on the main window's own display sits in that display's middle, over much of
// the page: the page's Close for it stays uncovered and works with the pointer, and Escape typed into the page
// ends the performance too.
TEST_F(ShipWindow, WithAPerformanceWindowOverThePageItsCloseIsReachedByThePointerAndByEscape) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("WebGPU triangle", "triangle");
  const Box screen{0, 0, 1920, 1080};
  const size_t before = desktop.topLevels().size();
  const auto perform = [&]() -> Box {
    app.click("perform");
    const std::string performing =
        app.waitForText("view-status", [](const std::string& t) { return t.find("performing") != std::string::npos; });
    EXPECT_NE(performing.find("performing"), std::string::npos) << performing << " " << app.text("display-error");
    Box window;
    // The newest top level is the performance window, centred on the screen.
    eventually([&] {
      const std::vector<Box> levels = desktop.topLevels();
      if (levels.size() <= before) return false;
      window = levels.back();
      return true;
    });
    EXPECT_NEAR(window.centreX(), screen.centreX(), 2);
    EXPECT_NEAR(window.centreY(), screen.centreY(), 40);
    return window;
  };
  const auto ended = [&] {
    const std::string after = app.waitForText("view-status", [](const std::string& t) {
      return t.starts_with("View: ") && t.find("performing") == std::string::npos;
    }, 10s);
    return after.find("performing") == std::string::npos && eventually([&] { return desktop.topLevels().size() == before; });
  };

  const Box window = perform();
  const Box close = app.show("perform-close");
  const bool covered = close.x < window.x + window.width && window.x < close.x + close.width &&
                       close.y < window.y + window.height && window.y < close.y + close.height;
  EXPECT_FALSE(covered) << "Close at " << close.x << "," << close.y << " under the window at " << window.x << ","
                        << window.y << " " << window.width << "x" << window.height;
  desktop.clickAt(close.centreX(), close.centreY());
  EXPECT_TRUE(ended()) << "the pointer on Close left the performance open: " << app.text("view-status");

  perform();
  // The pointer on the page's header gives the page the keys; Escape there ends the performance.
  const Json header = app.read("perform-close");
  desktop.clickAt(header["view"][0].get<int>() + 8, close.centreY());
  desktop.key("Escape");
  EXPECT_TRUE(ended()) << "Escape in the page left the performance open: " << app.text("view-status");
}

TEST_F(ShipWindow, ThePngOfThePictureHasTheScenesColours) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("2D scene", "scene");
  ASSERT_EQ(showsSpots(app, {kSceneSpots[0]}), "");
  app.click("export-png");
  const std::string path = app.waitForText("export-path", [&](const std::string& t) {
    return !t.empty() || !app.text("export-error").empty();
  });
  ASSERT_FALSE(path.empty()) << app.text("export-error");
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "player-exports") << path;
  EXPECT_TRUE(path.starts_with(desktop.cacheFolder().string())) << path;

  std::string points;
  for (const Spot& spot : kSceneSpots) points += " " + std::to_string(spot.x) + "," + std::to_string(spot.y);
  int status = -1;
  const std::string decoded = run(
      "/usr/bin/python3 -c \"\nimport sys\nfrom PIL import Image\n"
      "image = Image.open(sys.argv[1]).convert('RGB')\nprint(*image.size)\n"
      "for xy in sys.argv[2:]:\n  print(*image.getpixel(tuple(int(v) for v in xy.split(','))))\n\" '" +
          path + "'" + points,
      &status);
  ASSERT_EQ(status, 0) << decoded;
  std::istringstream lines(decoded);
  int width = 0, height = 0;
  lines >> width >> height;
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);
  for (const Spot& spot : kSceneSpots) {
    Rgb pixel{};
    lines >> pixel[0] >> pixel[1] >> pixel[2];
    EXPECT_TRUE(near(pixel, spot.colour)) << spot.x << "," << spot.y << ": " << text(pixel);
  }
}

// A still is the picture the view shows, drawn by the same code at the size and the time asked: the scene's
// shape, image and gradient at half its size, the sample triangle, and a spinning triangle turned a quarter by
// its second.
TEST_F(ShipWindow, AStillIsThePictureAtTheSizeAndTheTimeAsked) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  const auto half = [](std::vector<Spot> spots) {
    for (Spot& spot : spots) spot = {spot.x / 2, spot.y / 2, spot.colour};
    return spots;
  };
  const Rgb yellow{255, 200, 0}, night{16, 16, 32};
  const struct {
    const char* name;
    std::string project;  // a sample's entry in the list, or a project typed in
    int width, height, timeMs;
    std::vector<Spot> spots;  // in the still's pixels
  } cases[] = {
      {"the 2D scene at half its size", "2D scene", 160, 90, 0, half(kSceneSpots)},
      {"the WebGPU triangle", "WebGPU triangle", 320, 180, 0, kTriangleSpots},
      {"a spinning triangle at its start",
       R"({"name": "turning", "kind": "triangle", "background": [16, 16, 32, 255], "canvas": {"width": 320, "height": 180}, "colour": [255, 200, 0, 255], "spin": 0.25})",
       320, 180, 0, {{48, 157, yellow}, {230, 20, night}}},
      {"the spinning triangle a second on", "", 320, 180, 1000, {{48, 157, night}, {230, 20, yellow}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.project.starts_with("{")) {
      app.fill("project", c.project);
      app.click("load");
      ASSERT_EQ(app.waitForText("player-state", "running: turning"), "running: turning") << app.text("player-error");
    } else if (!c.project.empty()) {
      app.loadSample(c.project, c.project == "2D scene" ? "scene" : "triangle");
    }
    app.fill("still-width", std::to_string(c.width));
    app.fill("still-height", std::to_string(c.height));
    app.fill("still-time", std::to_string(c.timeMs));
    app.click("still-render");
    const std::string wanted = "rendered a still of " + std::to_string(c.width) + " × " + std::to_string(c.height) +
                               " at " + std::to_string(c.timeMs) + " ms";
    ASSERT_EQ(app.waitForText("still-state", wanted), wanted);
    std::string seen;
    eventually([&] {
      seen.clear();
      // The page fits the still into its column, and may show it smaller.
      const Box still = app.show("still-picture");
      const Desktop::Image image = desktop.pixels(still);
      for (const Spot& spot : c.spots) {
        const Rgb colour = image.at(still.x + int((spot.x + 0.5) * still.width / c.width),
                                    still.y + int((spot.y + 0.5) * still.height / c.height));
        if (!near(colour, spot.colour)) {
          seen += std::to_string(spot.x) + "," + std::to_string(spot.y) + " shows " + text(colour) + " not " +
                  text(spot.colour) + "; ";
        }
      }
      return seen.empty();
    }, 10s);
    EXPECT_EQ(seen, "");
  }
}

// Recording is a self-test command: the application is started in self-test mode.
TEST_F(ShipWindow, ASelfTestRecordingIsAWavOfTheTonesFrequency) {
  Desktop desktop;
  const std::string report = (desktop.home() / "report.json").string();
  App app(desktop, {.environment = kNullAudio,
                    .arguments = {"--tavrin-desktop-self-test=" + report}});
  app.startPlayer();
  app.loadSample("Tone", "tone");
  app.fill("record-seconds", "1.5");
  app.click("record");
  const std::string path = app.waitForText("record-path", [&](const std::string& t) {
    return !t.empty() || !app.text("audio-error").empty();
  });
  ASSERT_FALSE(path.empty()) << app.text("audio-error");
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "player-exports") << path;
  int status = -1;
  const std::string heard = run(
      "/usr/bin/python3 -c \"\nimport sys, wave, numpy\n"
      "w = wave.open(sys.argv[1])\n"
      "frames = numpy.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, w.getnchannels())\n"
      "left = frames[:, 0].astype(float) * numpy.hanning(len(frames))\n"
      "spectrum = numpy.abs(numpy.fft.rfft(left, 1 << 20))\n"
      "peak = int(numpy.argmax(spectrum))\n"
      "a, b, c = numpy.log(spectrum[peak - 1:peak + 2])\n"
      "print('%d %d %d %.6f %.2f' % (w.getnchannels(), w.getsampwidth(), w.getframerate(),"
      " (peak + 0.5 * (a - c) / (a - 2 * b + c)) * w.getframerate() / (1 << 20), w.getnframes() / w.getframerate()))\n\" '" +
          path + "'",
      &status);
  ASSERT_EQ(status, 0) << heard;
  int channels = 0, sampleWidth = 0, rate = 0;
  double frequency = 0, seconds = 0;
  ASSERT_EQ(std::sscanf(heard.c_str(), "%d %d %d %lf %lf", &channels, &sampleWidth, &rate, &frequency, &seconds), 5)
      << heard;
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(sampleWidth, 2);
  EXPECT_NEAR(seconds, 1.5, 0.05);
  EXPECT_NEAR(frequency, 220.0, 1.0) << heard;
}

}  // namespace
}  // namespace tavrin::ship_test
