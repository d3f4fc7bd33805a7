// `__tavrinLiveSources` through a real script host: frames fed as the shell feeds them, taken by the program.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "MediaBindRig.h"
#include "host/PlayerInstallers.h"
#include "views/SharedTextureHandle.h"

namespace tavrin::player {
namespace {

using testing::MediaBindImage;
using testing::MediaBindRig;

// Feeds frames, textures and publish sinks in from C++ and reads them back as a script does,
// through the global __tavrinLiveSources. MediaBindRig holds the script runtime and the sources
// behind the global. Its run executes a script, text gives a result as a string, and outcome gives
// either "ok" with the value or the error's name and message, so refusals can be compared as text
// too. The first tests cover frames, arguments and the shape of the global; the last two cover a
// runtime whose sources are gone and one that was given none.
TEST(LiveSourcesBinding, TakeGivesTheNewestFrameOnceAndNullOtherwise) {
  MediaBindRig rig;
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.take('camera', 0)"), "ok null") << "before any frame";
  const MediaBindImage first(2, 2, 1), second(3, 2, 2, 20);  // the second with padded rows
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::camera, 0, first.view()), PlayerLiveSources::kStored);
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::camera, 0, second.view()), PlayerLiveSources::kStored);
  // Kept in a global because the frame can be taken only once and the checks below need the same
  // object.
  rig.run("globalThis.got = __tavrinLiveSources.take('camera', 0);");
  // 3 by 2 pixels of 4 bytes are 24, so the row padding did not reach the script. The frame number
  // is 2 because the replaced first frame counted too.
  EXPECT_EQ(rig.text("[got.width, got.height, got.frame, got.pixels instanceof ArrayBuffer, got.pixels.byteLength]"),
            "3,2,2,true,24");
  // Rows packed, red and green the column and row, blue the second frame's tag.
  EXPECT_EQ(rig.text("Array.from(new Uint8Array(got.pixels)).join(' ')"),
            "0 0 2 255 1 0 2 255 2 0 2 255 0 1 2 255 1 1 2 255 2 1 2 255");
  EXPECT_EQ(rig.text("Object.keys(got).join()"), "width,height,frame,pixels");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.take('camera', 0)"), "ok null") << "taken once";
  // Two frames came in, the second replaced the untaken first, and one was taken. The takes that
  // gave null are not counted.
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinLiveSources.states())"),
            R"([{"kind":"camera","slot":0,"width":3,"height":2,"frames":2,"replaced":1,"taken":1,"shared":0,)"
            R"("path":"cpu"}])");
}

TEST(LiveSourcesBinding, AFittedFrameReportsItsSourceSizeInStatesAndItsOwnWhenTaken) {
  MediaBindRig rig;
  const MediaBindImage hd(1920, 1080, 7);
  // The image holds 1920 by 1080 pixels, while the view states a source of 3840 by 2160. states()
  // reports the source's size, take() that of the pixels handed over.
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::screen, 3, hd.view(3840, 2160)), PlayerLiveSources::kStored);
  const MediaBindImage own(4, 2, 8);
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::ndi, 15, own.view()), PlayerLiveSources::kStored);
  EXPECT_EQ(rig.text("__tavrinLiveSources.states().map((s) => [s.kind, s.slot, s.width, s.height].join(' ')).join()"),
            "screen 3 3840 2160,ndi 15 4 2");
  // 1920 * 1080 * 4 = 8294400 bytes.
  EXPECT_EQ(rig.text("(() => { const f = __tavrinLiveSources.take('screen', 3); "
                     "return [f.width, f.height, f.pixels.byteLength]; })()"),
            "1920,1080,8294400");
}

TEST(LiveSourcesBinding, ArgumentsAreCheckedKindFirst) {
  MediaBindRig rig;
  const std::string kind = "TypeError: a live source is a camera, a screen, NDI, Spout or Syphon";
  const std::string slot = "RangeError: a live source's slot is a whole number below 16";
  const std::string texture = "TypeError: a shared texture draws into a GPU texture";
  // Rows with two bad arguments fix the order of the checks: 'webcam' with 99 fails on the kind,
  // 'spout' with 16 on the slot before the texture is looked at. A slot given as text is refused,
  // not converted, while -0 passes as 0. The array's size must equal the number of rows: a row
  // left unfilled would hold a null call, which the loop turns into a std::string.
  const std::array<std::pair<const char*, std::string>, 20> cases{{
      {"take('Camera', 0)", kind},
      {"take('NDI', 0)", kind},
      {"take(0, 0)", kind},
      {"take()", kind},
      {"take('webcam', 99)", kind},
      {"take('camera', 1.5)", slot},
      {"take('camera', -1)", slot},
      {"take('camera', 16)", slot},
      {"take('camera')", slot},
      {"take('camera', NaN)", slot},
      {"take('camera', Infinity)", slot},
      {"take('camera', '0')", slot},
      {"take('camera', -0)", "ok null"},
      {"take('syphon', 15)", "ok null"},
      {"drawShared('camera', 0, {})", texture},
      {"drawShared('camera', 0)", texture},
      {"drawShared('camera', 0, __tavrinLiveSources)", texture},
      {"drawShared('Camera', 16, {})", kind},
      {"drawShared('spout', 16, {})", slot},
      {"states(1, 2, 3).length", "ok 0"},
  }};
  for (const auto& [call, expected] : cases) EXPECT_EQ(rig.outcome("__tavrinLiveSources." + std::string(call)), expected) << call;
}

TEST(LiveSourcesBinding, GlobalShapeIsHiddenButReplaceable) {
  MediaBindRig rig;
  EXPECT_EQ(rig.text("JSON.stringify([__tavrinLiveSources.kinds, __tavrinLiveSources.limits])"),
            R"([["camera","screen","ndi","spout","syphon"],{"sources":4,"slots":16,"side":2048}])");
  EXPECT_EQ(rig.text("Object.keys(__tavrinLiveSources).join()"), "kinds,limits,states,take,drawShared,publishStates");
  // A function's length is its number of declared parameters: kind and slot for take, and a
  // texture besides for drawShared.
  EXPECT_EQ(rig.text("['states', 'take', 'drawShared', 'publishStates'].map((m) => __tavrinLiveSources[m].length)"),
            "0,2,3,0");
  // The global does not show up when a program lists its globals, but it stays configurable and
  // writable, so a program may put its own value under the name.
  EXPECT_EQ(rig.text("[Object.keys(globalThis).includes('__tavrinLiveSources'), "
                     "globalThis.propertyIsEnumerable('__tavrinLiveSources')]"),
            "false,false");
  EXPECT_EQ(rig.text("(() => { const d = Object.getOwnPropertyDescriptor(globalThis, '__tavrinLiveSources'); "
                     "return [d.configurable, d.writable]; })()"),
            "true,true");
  rig.run("globalThis.__tavrinLiveSources = 'mine';");
  EXPECT_EQ(rig.text("__tavrinLiveSources"), "mine");
}

TEST(LiveSourcesBinding, StatesFollowStopsAndSharedTextures) {
  MediaBindRig rig;
  const MediaBindImage image(2, 1, 0);
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::camera, 0, image.view()), PlayerLiveSources::kStored);
  ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::screen, 0, image.view()), PlayerLiveSources::kStored);
  // A shared texture carries only its handle and size here, no pixels for a CPU take.
  ASSERT_EQ(rig.sources->textureIn(LiveSourceKind::spout, 2,
                                   std::make_shared<SharedTextureHandle>(TAVRIN_PLAYER_TEXTURE_DMABUF, 64, 32)),
            PlayerLiveSources::kStored);
  const std::string rows = "__tavrinLiveSources.states().map((s) => [s.kind, s.slot, s.width, s.height, s.frames, "
                           "s.shared, s.path].join(' ')).join()";
  // The texture counts both as a frame and as shared, hence "1 1"; the CPU frames have 0 in the
  // second place.
  EXPECT_EQ(rig.text(rows), "camera 0 2 1 1 0 cpu,screen 0 2 1 1 0 cpu,spout 2 64 32 1 1 shared");
  // The stopped source disappears from the list entirely, and the other two keep their counts.
  EXPECT_TRUE(rig.sources->stop(LiveSourceKind::camera, 0));
  EXPECT_EQ(rig.text(rows), "screen 0 2 1 1 0 cpu,spout 2 64 32 1 1 shared");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.take('camera', 0)"), "ok null") << "a stopped source holds nothing";
  // A CPU take does not take the shared texture.
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.take('spout', 2)"), "ok null");
}

struct TallySink {
  // The two numbers written here reappear in publishStates as program and preview.
  static void tally(void*, int32_t* first, int32_t* second) {
    *first = 3;
    *second = -1;
  }
  static void frame(void*, const TavrinPlayerFrame*, uint64_t) {}
  static TavrinPlayerPublishSink record() {
    // The braces zero the fields that are not set below, so no stray pointer or number reaches
    // attach.
    TavrinPlayerPublishSink sink{};
    sink.size = sizeof sink;
    sink.mode = 0;
    sink.framesPerSecond = 30;
    sink.maxSide = 960;
    sink.frame = &frame;
    sink.state = &tally;
    return sink;
  }
};

TEST(LiveSourcesBinding, PublishStatesListsEachAttachedPublication) {
  MediaBindRig rig;
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinLiveSources.publishStates())"), "[]");
  const TavrinPlayerPublishSink sink = TallySink::record();
  ASSERT_EQ(rig.sources->publish()->attach(TAVRIN_PLAYER_PUBLISH_NDI, sink), TAVRIN_PLAYER_OK);
  TavrinPlayerPublishSink quiet = TallySink::record();
  // Without a state callback there is nobody to ask, and both program and preview are reported as
  // -1.
  quiet.state = nullptr;
  ASSERT_EQ(rig.sources->publish()->attach(TAVRIN_PLAYER_PUBLISH_SPOUT, quiet), TAVRIN_PLAYER_OK);
  // The list does not follow the order of attaching: NDI was attached first, yet Spout is listed
  // first. No frame has been published, so the counters are 0.
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinLiveSources.publishStates())"),
            R"([{"target":"spout","route":"cpu","frames":0,"skipped":0,"failed":0,"program":-1,"preview":-1},)"
            R"({"target":"ndi","route":"cpu","frames":0,"skipped":0,"failed":0,"program":3,"preview":-1}])");
}

// An installer that lets its live sources go at once, as a player that ended would.
std::shared_ptr<void> installLiveSourcesAndLetGo(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  // The result of installLiveSources is dropped here. The global and its methods stay in the
  // runtime, but the sources behind them are gone.
  installLiveSources(runtime, context);
  return nullptr;
}

TEST(LiveSourcesBinding, AMethodKeptPastItsSourcesThrows) {
  constexpr std::array<PlayerBindingInstaller, 2> table{{
      {"globals", &installPlayerGlobals},
      {"liveSources", &installLiveSourcesAndLetGo},
  }};
  HostConfig config;
  config.installers = table;
  MediaBindRig rig(config, false);
  // The method is called later without its object, and the error still names it in full.
  rig.run("globalThis.kept = __tavrinLiveSources.take;");
  EXPECT_EQ(rig.outcome("kept('camera', 0)"), "Error: __tavrinLiveSources.take outlived its player");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.states()"), "Error: __tavrinLiveSources.states outlived its player");
  // The bare object would be refused as a texture, so this shows that the check for a living
  // player comes before the arguments.
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.drawShared('camera', 0, {})"),
            "Error: __tavrinLiveSources.drawShared outlived its player");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.publishStates()"),
            "Error: __tavrinLiveSources.publishStates outlived its player");
}

TEST(LiveSourcesBinding, ARuntimeWithoutAPlayerGetsPrivateSources) {
  // With no sources handed in, the calls answer as empty sources do and do not throw as in the
  // test above.
  MediaBindRig rig({}, false);
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.take('camera', 0)"), "ok null");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.states().length"), "ok 0");
  EXPECT_EQ(rig.outcome("__tavrinLiveSources.publishStates().length"), "ok 0");
}

}  // namespace
}  // namespace tavrin::player
