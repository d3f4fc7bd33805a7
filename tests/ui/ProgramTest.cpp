// Our player program with the page's sample projects: what each draws, read back from the canvas it presents;
// the control surface's accessibility tree and its actions; and the projects it refuses while it keeps running.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "PlayerHarness.h"
#include "gpu/PlayerCanvasContext.h"
#include "media/PlayerLiveSources.h"
#include "media/PlayerMedia.h"
#include "playerProgram.pack.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

using Rgba = std::array<int, 4>;

struct Frame {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> rgba;

  Rgba at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Our program on the software GPU, every presented canvas read back.
class OurProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
    h.onJs([&] {
      h.player->presentation().setPresentHook([&](jsi::Runtime& rt, const jsi::Value& value) {
        Frame frame;
        const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, value);
        const jsi::Value read = rt.global()
                                    .getPropertyAsObject(rt, "__tavrinCanvases")
                                    .getPropertyAsFunction(rt, "read")
                                    .call(rt, value);
        if (canvas && read.isObject()) {
          jsi::ArrayBuffer bytes = read.getObject(rt).getArrayBuffer(rt);
          frame.width = canvas->width;
          frame.rgba.assign(bytes.data(rt), bytes.data(rt) + bytes.size(rt));
        }
        std::lock_guard lock(mutex);
        presented.push_back(std::move(frame));
        return PresentResult::presented;
      });
    });
  }

  size_t count() {
    std::lock_guard lock(mutex);
    return presented.size();
  }

  // Frames until one more canvas than `after` was presented; that canvas.
  Frame nextFrame(size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() <= after && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
      h.sync();
    }
    std::lock_guard lock(mutex);
    return presented.size() > after ? presented.back() : Frame{};
  }

  Frame load(const std::string& project) {
    const size_t before = count();
    const size_t lines = h.events.lines().size();
    EXPECT_EQ(h.post(R"({"kind":"project","project":)" + project + "}"), TAVRIN_PLAYER_OK);
    EXPECT_GE(h.events.waitFor("projectLoaded", lines), 0);
    return nextFrame(before);
  }

  testing::PlayerHarness h{{.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000}};
  std::mutex mutex;
  std::vector<Frame> presented;
  double time = 0;
};

// The 8 x 8 checkerboard of the page's scene sample.
#define TAVRIN_UI_CHECKER \
  "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAYAAADED76LAAAAGklEQVR42mN4pnHiPzJGBwx0UIAugK6BDgoAcWjaIYrbEN4AAAAASUVORK5CYII="

TEST_F(OurProgram, DrawsEachKindOfProject) {
  const struct {
    const char* name;
    const char* project;
    std::vector<std::pair<std::array<std::uint32_t, 2>, Rgba>> points;
  } cases[] = {
      {"a scene with a gradient, a shape and an image",
       R"({"kind":"scene","background":[20,30,60,255],"canvas":{"width":160,"height":90},"scene":{)"
       R"("gradient":{"x":0,"y":70,"width":160,"height":20,"from":[255,0,0,255],"to":[0,0,255,255]},)"
       R"("path":{"data":"M10 10 H50 V50 H10 Z","colour":[220,40,40,255]},)"
       R"("image":{"data":")" TAVRIN_UI_CHECKER R"(","x":100,"y":10,"width":32,"height":32}}})",
       {{{5, 5}, {20, 30, 60, 255}},
        {{30, 30}, {220, 40, 40, 255}},
        {{104, 14}, {230, 40, 200, 255}},   // the image's top-left square
        {{124, 14}, {255, 255, 255, 255}},  // its top-right square
        {{1, 80}, {254, 0, 1, 255}},
        {{158, 80}, {2, 0, 253, 255}}}},
      {"a WebGPU triangle",
       R"({"kind":"triangle","background":[16,16,32,255],"canvas":{"width":160,"height":90},"colour":[255,200,0,255]})",
       {{{80, 45}, {255, 200, 0, 255}}, {{2, 2}, {16, 16, 32, 255}}, {{157, 2}, {16, 16, 32, 255}}}},
      {"a canvas without a scene", R"({"background":[1,2,3,255],"canvas":{"width":8,"height":8}})",
       {{{4, 4}, {1, 2, 3, 255}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = load(c.project);
    ASSERT_FALSE(frame.rgba.empty());
    for (const auto& [point, colour] : c.points) {
      const Rgba seen = frame.at(point[0], point[1]);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen[i], colour[i], 3) << point[0] << "," << point[1];
    }
  }
}

// A spinning triangle turns with the frames' time from its first frame, about the canvas's centre and in its
// pixels: upright at the start and after a whole turn, upside down after half of one, and after a quarter its
// apex points left as far from the centre in pixels as it stood above it (36), so its shape holds on a wide
// canvas.
TEST_F(OurProgram, ASpinningTriangleTurnsWithTheFramesTime) {
  constexpr Rgba kYellow{255, 200, 0, 255}, kBackground{16, 16, 32, 255};
  using Point = std::array<std::uint32_t, 2>;
  // In the canvas's pixels: right of the apex and right of the base (each inside after a half turn); left of
  // the centre inside and outside the apex's reach after a quarter turn; and below-left, inside the upright
  // triangle only.
  constexpr Point kUp{112, 18}, kDown{112, 72}, kLeftIn{50, 45}, kLeftOut{30, 45}, kLowLeft{48, 72};
  const Frame first = load(R"({"kind":"triangle","background":[16,16,32,255],"canvas":{"width":160,"height":90},)"
                           R"("colour":[255,200,0,255],"spin":0.25})");
  ASSERT_FALSE(first.rgba.empty());
  const double start = time;
  const struct {
    double after;  // ms from the first frame
    std::vector<std::pair<Point, Rgba>> points;
  } cases[] = {
      {0, {{kUp, kBackground}, {kDown, kYellow}, {kLowLeft, kYellow}}},
      {1008, {{kLeftIn, kYellow}, {kLeftOut, kBackground}, {kLowLeft, kBackground}}},
      {2000, {{kUp, kYellow}, {kDown, kBackground}}},
      {4000, {{kUp, kBackground}, {kDown, kYellow}, {kLowLeft, kYellow}}},
  };
  Frame frame = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    while (time - start < c.after) frame = nextFrame(count());
    ASSERT_EQ(time - start, c.after);
    for (const auto& [point, colour] : c.points) EXPECT_EQ(frame.at(point[0], point[1]), colour) << point[0] << "," << point[1];
  }
}

constexpr const char* kControls =
    R"({"kind":"controls","background":[24,26,34,255],"canvas":{"width":320,"height":180},"title":"Mixer",)"
    R"("controls":[{"key":"play","label":"Play","role":"button","colour":[70,90,200,255],"onColour":[60,200,90,255]},)"
    R"({"key":"level","label":"Level","role":"slider","value":0.5,"colour":[230,150,40,255]}]})";

TEST_F(OurProgram, TheControlSurfaceDescribesItselfAndAnswersActions) {
  const Frame first = load(kControls);
  ASSERT_FALSE(first.rgba.empty());
  const std::string tree = h.player->accessibility()->describe();
  for (const char* part : {R"("key":"surface","role":"pane")", R"("key":"play","role":"button")",
                           R"("key":"level","role":"slider")", R"("label":"Play")", R"("label":"Level")"}) {
    EXPECT_NE(tree.find(part), std::string::npos) << part << " in " << tree;
  }
  EXPECT_NE(tree.find("0.5"), std::string::npos) << tree;

  // The play button sits at the start of the row, below the title; a click turns it to its "on" colour.
  auto playColour = [](const Frame& frame) {
    for (std::uint32_t x = 14; x < 100; ++x) {
      const Rgba pixel = frame.at(x, 100);
      if (pixel == Rgba{70, 90, 200, 255} || pixel == Rgba{60, 200, 90, 255}) return pixel;
    }
    return Rgba{};
  };
  EXPECT_EQ(playColour(first), (Rgba{70, 90, 200, 255}));
  const struct {
    const char* message;
    const char* event;
  } actions[] = {
      {R"({"event":{"action":"click","key":"play","type":"accessibility"},"kind":"input","version":1})",
       R"({"key":"play","kind":"control","value":true,"version":1})"},
      {R"({"event":{"action":"setValue","key":"level","type":"accessibility","value":0.25},"kind":"input","version":1})",
       R"({"key":"level","kind":"control","value":0.25,"version":1})"},
      {R"({"event":{"action":"increment","key":"level","type":"accessibility"},"kind":"input","version":1})",
       R"({"key":"level","kind":"control","value":0.35,"version":1})"},
      {R"({"event":{"action":"setValue","key":"level","type":"accessibility","value":7},"kind":"input","version":1})",
       R"({"key":"level","kind":"control","value":1,"version":1})"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.message);
    const size_t lines = h.events.lines().size();
    ASSERT_EQ(h.post(a.message), TAVRIN_PLAYER_OK);
    const int at = h.events.waitFor(R"("kind":"control")", lines);
    ASSERT_GE(at, 0);
    EXPECT_EQ(h.events.lines()[static_cast<size_t>(at)], a.event);
  }
  EXPECT_EQ(playColour(nextFrame(count())), (Rgba{60, 200, 90, 255}));
  EXPECT_NE(h.player->accessibility()->describe().find(R"("toggled":"true")"), std::string::npos)
      << h.player->accessibility()->describe();
}

// A press works the control drawn where it lands, in the canvas's units without a view and in the view's with
// one. With the sample's layout the play button spans x 12-107 and the level slider x 119-308, both y 80-128.
TEST_F(OurProgram, APressWorksTheControlUnderIt) {
  ASSERT_FALSE(load(kControls).rgba.empty());
  auto press = [](double x, double y, const char* phase = "down") {
    return std::string(R"({"event":{"button":0,"phase":")") + phase + R"(","pointerId":1,"pointerType":"mouse",)" +
           R"("pressure":0.5,"type":"pointer","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
           R"(},"kind":"input","version":1})";
  };
  const struct {
    const char* name;
    std::vector<std::string> messages;  // only the last one answers
    const char* key;
    double value;
  } cases[] = {
      {"a press on the button toggles it", {press(50, 100)}, "play", 1},
      {"a press outside every control, a release and a move do nothing",
       {press(5, 5), press(113, 100), press(50, 100, "up"), press(50, 100, "move"), press(50, 100)}, "play", 0},
      {"a press three quarters along the slider sets it there", {press(119 + 0.75 * 189.33, 100)}, "level", 0.75},
      {"a view twice the canvas's size halves the press",
       {R"({"height":360,"kind":"view","pixelRatio":1,"width":640})", press(100, 200)}, "play", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = h.events.lines().size();
    for (const std::string& message : c.messages) ASSERT_EQ(h.post(message), TAVRIN_PLAYER_OK);
    const int at = h.events.waitFor(R"("kind":"control")", lines);
    ASSERT_GE(at, 0);
    const std::string event = h.events.lines()[static_cast<size_t>(at)];
    EXPECT_NE(event.find(std::string(R"("key":")") + c.key + "\""), std::string::npos) << event;
    const size_t value = event.find(R"("value":)");
    ASSERT_NE(value, std::string::npos) << event;
    const std::string text = event.substr(value + 8);
    const double seen = text.rfind("true", 0) == 0 ? 1 : text.rfind("false", 0) == 0 ? 0 : std::stod(text);
    EXPECT_NEAR(seen, c.value, 0.01) << event;
  }
  // A press that answered twice would show up here, before the action that follows the last case.
  const size_t lines = h.events.lines().size();
  ASSERT_EQ(h.post(R"({"event":{"action":"setValue","key":"level","type":"accessibility","value":0.5},"kind":"input","version":1})"),
            TAVRIN_PLAYER_OK);
  const int at = h.events.waitFor(R"("kind":"control")", lines);
  ASSERT_GE(at, 0);
  EXPECT_EQ(h.events.lines()[static_cast<size_t>(at)], R"({"key":"level","kind":"control","value":0.5,"version":1})");
}

// A project of kind "video" draws the newest frame of its live source as large as the canvas holds, its shape
// kept, over the background; a source of another kind in the slot is not its source; when the source stops the
// background is back. Each change is told as a "liveSource" event.
TEST_F(OurProgram, DrawsItsLiveSourceFittedIntoTheCanvasUntilTheSourceStops) {
  const Rgba background{50, 20, 70, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  // 4 x 2: the left half red, the right half blue; fitted into 160 x 90 it is 160 x 80 from y = 5.
  const auto picture = [](Rgba left, Rgba right) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x)
        for (int c : (x < 2 ? left : right)) pixels.push_back(std::uint8_t(c));
    return pixels;
  };
  const auto feed = [&](LiveSourceKind kind, const std::vector<std::uint8_t>& pixels) {
    return h.player->media().liveSources()->frameIn(kind, 3, LiveFrameView{4, 2, 16, pixels.data()});
  };
  // Frames until `wanted` holds of one; the last frame drawn.
  const auto until = [&](auto wanted) {
    Frame frame;
    for (int i = 0; i < 200; ++i) {
      frame = nextFrame(count());
      if (frame.width == 160 && wanted(frame)) break;
    }
    return frame;
  };
  const size_t lines = h.events.lines().size();
  Frame frame = load(R"({"kind":"video","background":[50,20,70,255],"canvas":{"width":160,"height":90},)"
                     R"("source":{"kind":"screen","slot":3}})");
  ASSERT_EQ(frame.width, 160u);
  EXPECT_EQ(frame.at(40, 45), background);
  EXPECT_GE(h.events.waitFor(R"({"kind":"liveSource","slot":3,"source":null,"version":1})", lines), 0);

  const std::vector<std::uint8_t> halves = picture(red, blue);
  ASSERT_EQ(feed(LiveSourceKind::screen, halves), PlayerLiveSources::kStored);
  frame = until([&](const Frame& f) { return f.at(40, 45) == red; });
  EXPECT_EQ(frame.at(40, 45), red);
  EXPECT_EQ(frame.at(120, 45), blue);
  EXPECT_EQ(frame.at(80, 2), background);
  EXPECT_EQ(frame.at(80, 87), background);
  EXPECT_GE(h.events.waitFor(R"({"height":2,"kind":"liveSource","slot":3,"source":"screen","width":4,"version":1})",
                             lines),
            0);

  const std::vector<std::uint8_t> green = picture({0, 255, 0, 255}, {0, 255, 0, 255});
  ASSERT_EQ(feed(LiveSourceKind::camera, green), PlayerLiveSources::kStored);
  for (int i = 0; i < 5; ++i) frame = nextFrame(count());
  EXPECT_EQ(frame.at(40, 45), red) << "a camera in the slot is not the project's screen";

  const size_t beforeStop = h.events.lines().size();
  ASSERT_TRUE(h.player->media().liveSources()->stop(LiveSourceKind::screen, 3));
  frame = until([&](const Frame& f) { return f.at(40, 45) == background; });
  EXPECT_EQ(frame.at(40, 45), background);
  EXPECT_GE(h.events.waitFor(R"({"kind":"liveSource","slot":3,"source":null,"version":1})", beforeStop), 0);
}

TEST_F(OurProgram, RefusesWhatItCannotPlayAndKeepsRunning) {
  const struct {
    const char* name;
    const char* message;
    const char* said;
  } cases[] = {
      {"text that is not JSON", R"({"kind":"project","project":{"name": oops}})",
       "a message that is not JSON was dropped: "},
      {"a kind it does not know", R"({"kind":"project","project":{"kind":"hologram"}})",
       R"(a project of kind \"hologram\" is not known: it is one of scene, triangle, controls, video)"},
      {"a project that is not an object", R"({"kind":"project","project":"tone"})", "a project must be a JSON object"},
      {"a live source in a slot the player does not have",
       R"({"kind":"project","project":{"kind":"video","source":{"slot":16}}})",
       "its source needs a slot below 16 and a kind among camera, screen, ndi, spout, syphon"},
      {"a triangle that would spin faster than the player turns it",
       R"({"kind":"project","project":{"kind":"triangle","spin":1e6}})",
       "the project plays without what it could not use: its spin is not a number of turns a second within 1000"},
      {"an export in a format it does not write",
       R"({"kind":"export","format":"gif","id":"x","path":"/tmp/x.gif"})",
       R"({"id":"x","kind":"exportFailed","message":"the player exports png or wav, not \"gif\"","version":1})"},
      {"a PNG export with no picture", R"({"kind":"export","format":"png","id":"y","path":"/tmp/y.png"})",
       R"({"id":"y","kind":"exportFailed","message":"there is no picture to export","version":1})"},
  };
  ASSERT_GE(h.events.waitFor("ready"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = h.events.lines().size();
    ASSERT_EQ(h.post(c.message), TAVRIN_PLAYER_OK);
    EXPECT_GE(h.events.waitFor(c.said, lines), 0);
    // Still playing: the next good project loads.
    const size_t after = h.events.lines().size();
    ASSERT_EQ(h.post(R"({"kind":"project","project":{"name":"good"}})"), TAVRIN_PLAYER_OK);
    EXPECT_GE(h.events.waitFor(R"({"kind":"projectLoaded","name":"good","version":1})", after), 0);
  }
}

}  // namespace
}  // namespace tavrin::player
