// `__tavrinVideo` through a real script host: the Linux layer as it is, then the whole open path, the video
// object and its release on a platform layer of the test's own that reports itself available.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MediaBindRig.h"
#include "TestVideoPlatform.h"
#include "host/PlayerInstallers.h"
#include "media/PlayerVideo.h"

namespace tavrin::player {
namespace {

namespace fs = std::filesystem;
using testing::MediaBindRig;
using testing::TestVideoScope;

// Scripts call the binding through MediaBindRig and the tests compare the text that comes back,
// while TestVideoLog shows what reached the platform and a private TMPDIR shows which files were
// left behind. Tests that open videos declare the scope first, then any folder, then the rig.
// Destruction runs the other way, so the runtime closes its videos while the log they write to and
// the folder they clean up still exist.
constexpr const char* kReason =
    "the player plays no video on Linux, which has no system video decoder it uses, so each video shows a "
    "placeholder (plan 0018 invariant 9's gap 1)";

// A temporary folder of the test's own, named through TMPDIR while the test runs.
class PrivateTemporaryFolder {
 public:
  PrivateTemporaryFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep runs side by side apart. The path is worked out
    // before TMPDIR changes, because temp_directory_path reads that variable.
    path_ = fs::temp_directory_path() /
            ("tavrin-mediabind-" + std::to_string(getpid()) + "-" + test->test_suite_name() + "-" + test->name());
    // A run that was cut short may have left a folder of this name, and the listings below must
    // start empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
    // The old value is copied, since setenv may invalidate the pointer from getenv. An empty old_
    // means the variable was not set, so the destructor unsets it again.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTemporaryFolder() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would restore TMPDIR and delete the folder a second time, while the other object still
  // uses them.
  PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
  PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so names are sorted to compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

TEST(VideoBindingLinux, ReportsNoVideoAndRefusesEveryOpen) {
  // Guards the constant itself, whose length MediaBindGpuTest.cpp also relies on.
  ASSERT_EQ(std::string(kReason).size(), 144u);
  MediaBindRig rig;
  // JSON.stringify leaves functions out, so open is missing here and appears only among the keys
  // below. The limits are 4096 × 2160 = 8,847,360 pixels and 64 × 1024 × 1024 = 67,108,864 bytes.
  EXPECT_EQ(rig.text("JSON.stringify(__tavrinVideo)"),
            std::string(R"({"available":false,"reason":")") + kReason +
                R"(","limits":{"side":4096,"pixels":8847360,"bytes":67108864}})");
  EXPECT_EQ(rig.text("Object.keys(__tavrinVideo).join()"), "available,reason,limits,open");
  EXPECT_EQ(rig.text("__tavrinVideo.open.length"), "2");
  EXPECT_EQ(rig.text("(() => { const d = Object.getOwnPropertyDescriptor(globalThis, '__tavrinVideo'); "
                     "return [d.configurable, d.enumerable, d.writable]; })()"),
            "true,false,true");
  // Good and bad arguments get the same answer, so availability is checked before any argument is
  // looked at.
  for (const char* args : {"", "1", "'clip.mp4', '/tmp/clip.mp4'", "'clip.mp4', new ArrayBuffer(4)", "{}, null"})
    EXPECT_EQ(rig.outcome(std::string("__tavrinVideo.open(") + args + ")"), std::string("Error: ") + kReason) << args;
  // Comparing constructors shows the error is made from the program's own Error, which a matching
  // name would not prove. If open threw nothing, the answer would be "ok undefined".
  EXPECT_EQ(rig.outcome("(() => { try { __tavrinVideo.open(); } catch (e) { return e.constructor === Error; } })()"),
            "ok true");
}

TEST(VideoBindingOpen, ChecksNameAndSourceInOrder) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  const std::string existing = (temporary.path() / "given.webm").string();
  std::ofstream(existing) << "12345";
  fs::create_directories(temporary.path() / "folder");
  const std::string badSource = "TypeError: a video is a path or an ArrayBuffer or a view of one";
  const std::string outside = "RangeError: the video's view is outside its buffer";
  const std::string unreadable = "Error: the video file cannot be read";
  // The name is checked before the source, so open() with neither complains of the name. A plain
  // object with a buffer is treated as a view, and its numbers are not converted: a missing or
  // text offset is outside, as is 4 + 5 = 9 in a buffer of 8 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open()", "TypeError: a video needs its file's name"},
      {"open(5, new ArrayBuffer(1))", "TypeError: a video needs its file's name"},
      {"open('a'.repeat(1025), new ArrayBuffer(1))", "RangeError: a video's name is at most 1024 bytes"},
      // 1,025 bytes of UTF-8 in 513 characters.
      {"open('é'.repeat(512) + 'a', new ArrayBuffer(1))", "RangeError: a video's name is at most 1024 bytes"},
      {"open('clip.mp4')", badSource},
      {"open('clip.mp4', 7)", badSource},
      {"open('clip.mp4', null)", badSource},
      {"open('clip.mp4', {})", badSource},
      {"open('clip.mp4', { buffer: 'no' })", badSource},
      {"open('clip.mp4', { buffer: new ArrayBuffer(8), byteOffset: 1.5, byteLength: 2 })", outside},
      {"open('clip.mp4', { buffer: new ArrayBuffer(8), byteOffset: 4, byteLength: 5 })", outside},
      {"open('clip.mp4', { buffer: new ArrayBuffer(8), byteOffset: -1, byteLength: 2 })", outside},
      {"open('clip.mp4', { buffer: new ArrayBuffer(8), byteOffset: '0', byteLength: 2 })", outside},
      {"open('clip.mp4', { buffer: new ArrayBuffer(8), byteLength: 2 })", outside},
      {"open('clip.mp4', 'clip.mp4')", unreadable},
      {"open('clip.mp4', './clip.mp4')", unreadable},
      {"open('clip.mp4', '" + (temporary.path() / "missing.mp4").string() + "')", unreadable},
      {"open('clip.mp4', '" + (temporary.path() / "folder").string() + "')", unreadable},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(rig.outcome("__tavrinVideo." + call), expected) << call;
  EXPECT_TRUE(video.log.opened.empty()) << "no refused call reached the platform";
  // Only the two entries made above remain, so the refused calls left no copy behind.
  EXPECT_EQ(temporary.listing(), (std::vector<std::string>{"folder", "given.webm"})) << "no temporary file left";

  // A view within its buffer, a 1,024-byte name, and a file of the program's own (opened where it is).
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('a'.repeat(1020) + '.mp4', "
                        "new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4)) !== null"),
            "ok true");
  EXPECT_EQ(rig.outcome("typeof __tavrinVideo.open('x.webm', '" + existing + "').state"), "ok function");
  ASSERT_EQ(video.log.opened.size(), 2u);
  // subarray(1, 4) covers three of the five bytes, so the view's range was written and not its
  // whole buffer.
  EXPECT_EQ(video.log.openedSizes[0], 3u);
  EXPECT_EQ(fs::path(video.log.opened[0]).extension(), ".mp4");
  // A program's bytes go to a temporary file in the folder TMPDIR names, while the path given
  // below reaches the platform unchanged.
  EXPECT_EQ(fs::path(video.log.opened[0]).parent_path(), temporary.path());
  EXPECT_EQ(video.log.opened[1], existing);
}

// The limit is inclusive: 67,108,864 bytes open, and one more is refused for a buffer, a view and
// a file alike.
TEST(VideoBindingOpen, SizeLimitIsSixtyFourMebibytes) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('big.mp4', new ArrayBuffer(67108865))"),
            "RangeError: the video file is past the player's limit of 67108864 bytes");
  // The view starts at byte 1 of 67,108,866, so it is 67,108,865 bytes long, one past the limit.
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('big.mp4', new Uint8Array(new ArrayBuffer(67108866), 1))"),
            "RangeError: the video file is past the player's limit of 67108864 bytes");
  const fs::path large = temporary.path() / "large.mp4";
  { std::ofstream(large) << ""; }
  // Growing the file sets its size without writing 64 MiB of data; it must exist first, which is
  // what the empty write above is for.
  fs::resize_file(large, 67108865);
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('x', '" + large.string() + "')"),
            "RangeError: the video file is past the player's limit of 67108864 bytes");
  // Removed so that the listing at the end shows only what the binding leaves.
  fs::remove(large);
  EXPECT_TRUE(video.log.opened.empty());
  rig.run("globalThis.v = __tavrinVideo.open('big.mp4', new ArrayBuffer(67108864));");
  ASSERT_EQ(video.log.openedSizes.size(), 1u);
  EXPECT_EQ(video.log.openedSizes[0], 67108864u);
  rig.run("v.close();");
  EXPECT_TRUE(temporary.listing().empty());
}

TEST(VideoBindingOpen, TemporaryFilesArePrivateAndNamedFromTheExtension) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The text after the last dot is kept, case included, when it is short and made of letters and
  // digits: eight characters pass and eleven do not. A space, a hyphen, a slash or nothing after
  // the dot gives no extension.
  const Case cases[] = {{"clip.MP4", ".MP4"}, {"clip.tar.gz", ".gz"},     {"clip", ""},
                        {"clip.", ""},        {"a.b c", ""},             {"clip.verylongext", ""},
                        {"clip.12345678", ".12345678"}, {"dir.d/clip", ""}, {"clip.m-4", ""}};
  for (const Case& c : cases) EXPECT_EQ(media::videoExtension(c.name), c.extension) << c.name;

  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  // Both videos stay in globals, because a collected video takes its temporary file with it and
  // the file is examined below.
  rig.run("globalThis.v = __tavrinVideo.open('holiday.MP4', new Uint8Array([1, 2, 3]));"
          "globalThis.w = __tavrinVideo.open('a.b c', new Uint8Array([4]).buffer);");
  ASSERT_EQ(video.log.opened.size(), 2u);
  const fs::path first = video.log.opened[0];
  const std::string name = first.filename().string();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("tavrin-player-video-", 0), 0u) << name;
  EXPECT_EQ(first.extension(), ".MP4");
  EXPECT_EQ(fs::path(video.log.opened[1]).extension(), "");
  struct stat info {};
  // lstat does not follow links, so a link to a regular file would fail the check below.
  ASSERT_EQ(lstat(first.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask keeps only the permission bits: 0600 is read and write for the owner and nothing for
  // anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "only this user reads the program's bytes";
  EXPECT_EQ(testing::MediaBindRig::fileBytes(first), std::string("\1\2\3", 3));
}

TEST(VideoBindingOpen, APlantedLinkIsNeverWrittenThrough) {
  PrivateTemporaryFolder temporary;
  const fs::path target = temporary.path() / "victim.txt";
  std::ofstream(target) << "keep me";
  // A name is made from the clock and a counter, so fixing one and peeking at the other tells
  // which names come next.
  const uint64_t clock = 123456789;
  const uint64_t next = media::peekVideoTemporaryCounter();
  // This repeats the name format of writeVideoTemporary, and the two must change together, or the
  // links would sit at names that are never tried.
  const auto nameFor = [&](uint64_t counter) {
    return temporary.path() / ("tavrin-player-video-" + std::to_string(clock) + "-" + std::to_string(counter) + ".mp4");
  };
  fs::create_symlink(target, nameFor(next));
  fs::create_symlink(temporary.path() / "nowhere", nameFor(next + 1));  // a dangling link too
  const uint8_t bytes[] = {'n', 'e', 'w'};
  // The first two names are taken by links, so the writer has to move on to counter next + 2.
  const auto written = media::writeVideoTemporary(temporary.path(), ".mp4", bytes, sizeof bytes, clock);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, nameFor(next + 2)) << "the next free name";
  EXPECT_EQ(testing::MediaBindRig::fileBytes(target), "keep me");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(temporary.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(nameFor(next)));
  EXPECT_EQ(testing::MediaBindRig::fileBytes(*written), "new");

  // A folder that cannot take files leaves nothing and answers none.
  EXPECT_FALSE(media::writeVideoTemporary(temporary.path() / "missing", ".mp4", bytes, sizeof bytes, clock));
}

TEST(VideoBindingOpen, RefusalsLeaveNoFileAndNoSource) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  // TestVideo's opener hands this text back as its error. The "-" further down makes it fail
  // without a text, and the binding then supplies its own.
  video.log.refuse = "the system cannot play this video's format (h266)";
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('a.mp4', new ArrayBuffer(4))"),
            "Error: the system cannot play this video's format (h266)");
  video.log.refuse = "-";
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('a.mp4', new ArrayBuffer(4))"),
            "Error: the system could not play the video");
  // Both calls reached the platform, so temporary files had been written by then and the empty
  // listing shows they were removed.
  EXPECT_EQ(video.log.opened.size(), 2u);
  EXPECT_TRUE(temporary.listing().empty());
  // An empty format leaves out the brackets as well.
  EXPECT_EQ(media::unsupportedVideoReason(""), "the system cannot play this video's format");
  EXPECT_EQ(media::unsupportedVideoReason("h266"), "the system cannot play this video's format (h266)");

  // Without the WebGPU install the file is removed again before the platform is asked.
  constexpr std::array<PlayerBindingInstaller, 2> table{{
      {"globals", &installPlayerGlobals},
      {"video", &installVideo},
  }};
  HostConfig config;
  config.installers = table;
  // The second argument leaves out the live sources, which this short table has no installer for.
  MediaBindRig bare(config, false);
  video.log.refuse.clear();
  EXPECT_EQ(bare.outcome("__tavrinVideo.open('a.mp4', new ArrayBuffer(4))"), "Error: WebGPU is not installed");
  // Still the two opens from before, so the missing WebGPU was noticed before the platform was
  // asked.
  EXPECT_EQ(video.log.opened.size(), 2u);
  EXPECT_TRUE(temporary.listing().empty());
}

TEST(VideoBindingObject, StateSeekPlayPauseAndClose) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  video.log.state.status = 1;
  video.log.state.width = 640;
  video.log.state.height = 360;
  // JSON has no infinity, and the state below reports this duration as 0.
  video.log.state.duration = std::numeric_limits<double>::infinity();
  video.log.state.currentTime = 1.5;
  video.log.state.playing = true;
  video.log.state.settled = true;
  video.log.state.frames = 12;
  video.log.state.frameTime = 0.5;
  video.log.state.importPath = 2;
  rig.run("globalThis.v = __tavrinVideo.open('clip.mp4', new ArrayBuffer(16));");
  EXPECT_EQ(rig.text("Object.keys(v).join()"), "state,play,pause,seek,draw,close");
  EXPECT_EQ(rig.text("['state', 'play', 'pause', 'seek', 'draw', 'close'].map((m) => v[m].length)"), "0,0,0,1,1,0");
  // Status 1 reads as "ready" and import path 2 as "upload".
  EXPECT_EQ(rig.text("JSON.stringify(v.state())"),
            R"({"status":"ready","reason":null,"width":640,"height":360,"duration":0,"currentTime":1.5,)"
            R"("playing":true,"seeking":false,"settled":true,"muted":false,"frames":12,"frameTime":0.5,)"
            R"("importPath":"upload"})");
  // A state with odd values: the unknown status 7 reads as "loading", the NaN time as 0 and import
  // path 1 as "shared". A null frameTime joins as an empty field, hence the two commas in a row.
  video.log.state = {};
  video.log.state.status = 7;
  video.log.state.reason = "still opening";
  video.log.state.currentTime = std::nan("");
  video.log.state.importPath = 1;
  EXPECT_EQ(rig.text("(() => { const s = v.state(); return [s.status, s.reason, s.currentTime, s.frameTime, "
                     "s.importPath]; })()"),
            "loading,still opening,0,,shared");

  const std::string badSeek = "TypeError: a video seeks to a finite time of at least 0 seconds";
  // The empty entry calls seek() with no argument. The text '1' is refused too, so times are not
  // converted from other types.
  for (const char* time : {"-1", "NaN", "Infinity", "'1'", "", "null"})
    EXPECT_EQ(rig.outcome(std::string("v.seek(") + time + ")"), badSeek) << time;
  rig.run("v.seek(-0); v.seek(2.25); v.play(); v.pause();");
  // TestVideo would log negative zero as "seek -0.000000", so the plain zero shows that the
  // binding dropped the sign. The refused seeks above left no entry.
  EXPECT_EQ(video.log.calls, (std::vector<std::string>{"seek 0.000000", "seek 2.250000", "play", "pause"}));
  video.log.throwOnPlay = "the decoder stopped";
  // The binding adds nothing; the script layer names the host function the failure came from.
  EXPECT_EQ(rig.outcome("v.play()"), "Error: Exception in HostFunction: the decoder stopped");
  video.log.throwOnPlay.clear();

  ASSERT_EQ(temporary.listing().size(), 1u);
  // The second close must do nothing, and the single destruction below confirms it.
  rig.run("v.close(); v.close();");
  EXPECT_TRUE(temporary.listing().empty()) << "closing removes the temporary file";
  EXPECT_EQ(video.log.destroyed, 1);
  // The closed video no longer asks the platform, whose log still holds status 7; it answers with
  // a fixed failed state.
  EXPECT_EQ(rig.text("JSON.stringify(v.state())"),
            R"({"status":"failed","reason":"the video was closed","width":0,"height":0,"duration":0,)"
            R"("currentTime":0,"playing":false,"seeking":false,"settled":false,"muted":true,"frames":0,)"
            R"("frameTime":null,"importPath":null})");
  video.log.calls.clear();
  // seek(3) is a valid time, so only the closed state can keep it from the platform.
  rig.run("v.play(); v.pause(); v.seek(3);");
  EXPECT_TRUE(video.log.calls.empty()) << "a closed video does nothing";
  EXPECT_EQ(rig.outcome("v.seek(-1)"), badSeek) << "the time is still checked";
}

TEST(VideoBindingObject, ACollectedVideoIsReleasedAndItsKeptMethodsThrow) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  MediaBindRig rig;
  // Only the state method escapes the function, leaving the video object itself unreachable. The
  // test would fail if the method kept the source alive.
  rig.run("globalThis.kept = (() => { const v = __tavrinVideo.open('clip.mp4', new ArrayBuffer(4)); "
          "return v.state; })();");
  ASSERT_EQ(video.log.alive, 1);
  // One collection may not be enough, so up to ten are run, stopping as soon as the source is
  // gone.
  for (int i = 0; i < 10 && video.log.alive > 0; ++i) rig.collectGarbage();
  EXPECT_EQ(video.log.alive, 0) << "the source goes with its object";
  EXPECT_TRUE(temporary.listing().empty());
  // The method outlives what it worked on, so it has to notice that and throw.
  EXPECT_EQ(rig.outcome("kept()"), "Error: the video outlived its player");
}

TEST(VideoBindingObject, EndingTheRuntimeClosesOpenVideos) {
  TestVideoScope video;
  PrivateTemporaryFolder temporary;
  {
    // The inner block ends the runtime while the log and the folder are still there to inspect.
    MediaBindRig rig;
    rig.run("globalThis.a = __tavrinVideo.open('a.mp4', new ArrayBuffer(4));"
            "globalThis.b = __tavrinVideo.open('b.mp4', new ArrayBuffer(4)); b.close();");
    EXPECT_EQ(video.log.alive, 1);
    EXPECT_EQ(temporary.listing().size(), 1u);
  }
  EXPECT_EQ(video.log.alive, 0);
  // One was destroyed by b.close() and the other, a, by the end of the runtime.
  EXPECT_EQ(video.log.destroyed, 2);
  EXPECT_TRUE(temporary.listing().empty());
}

// An installer that lets its binding go at once.
std::shared_ptr<void> installVideoAndLetGo(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  // The pointer that installVideo returns is dropped here, so nothing holds the binding for the
  // host, while the script's global still has its open function.
  installVideo(runtime, context);
  return nullptr;
}

TEST(VideoBindingObject, OpenKeptPastItsBindingThrows) {
  TestVideoScope video;
  constexpr std::array<PlayerBindingInstaller, 2> table{{
      {"globals", &installPlayerGlobals},
      {"video", &installVideoAndLetGo},
  }};
  HostConfig config;
  config.installers = table;
  MediaBindRig rig(config, false);
  // The source is valid, so the refusal comes from the binding being gone and not from an
  // argument.
  EXPECT_EQ(rig.outcome("__tavrinVideo.open('a.mp4', new ArrayBuffer(1))"),
            "Error: __tavrinVideo.open outlived its player");
}

TEST(VideoLimits, SidesAndPixelsPerFrame) {
  struct Case {
    int64_t width, height;
    bool fits;
  };
  // 4096 × 2160 is exactly the 8,847,360 pixels allowed, and one more row makes 8,851,456. 4097 ×
  // 1 fails on its side alone, 2160 × 4096 shows that either side may be the long one, and zero or
  // negative sides never fit.
  const Case cases[] = {{4096, 2160, true}, {4096, 2161, false}, {0, 10, false}, {4097, 1, false},
                        {1, 4096, true},    {2160, 4096, true},  {-3, 5, false}, {4096, 4096, false}};
  for (const Case& c : cases) {
    const std::string text = media::checkVideoLimits(c.width, c.height);
    // An empty text means the size fits; anything else is the reason shown to the program.
    EXPECT_EQ(text.empty(), c.fits) << c.width << "x" << c.height;
  }
  EXPECT_EQ(media::checkVideoLimits(4096, 2161),
            "the video is 4096 by 2161 pixels, and the player decodes at most 4096 pixels a side and 8847360 a frame");
  // The sides are signed, so a negative one is reported as it came and not as a huge number.
  EXPECT_EQ(media::checkVideoLimits(-3, 5).rfind("the video is -3 by 5 pixels", 0), 0u);
}

}  // namespace
}  // namespace tavrin::player
