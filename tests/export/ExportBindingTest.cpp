// `__tavrinExport` through a real script host: the global's shape, the argument readers' texts, handles and
// the open-export limit, the bad-handle table, videos refused on this platform, cancelled ids, and methods
// kept past their binding.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ExportRig.h"
#include "host/PlayerInstallers.h"

namespace tavrin::player {
namespace {

using testing::ExportRig;

// One script expression and the text `ExportRig::outcome` should give for it: "ok " and the
// result, or the error's name, a colon and its message.
struct OutcomeCase {
  std::string expression;
  std::string expected;
};

// Rows run in order on one rig, so files and script globals left by one row are still there for
// the next. A mismatch does not stop the table, and the printed expression tells which row failed.
void expectOutcomes(ExportRig& rig, const std::vector<OutcomeCase>& cases) {
  for (const auto& row : cases) EXPECT_EQ(rig.outcome(row.expression), row.expected) << row.expression;
}

// Each field lies inside its allowed range, so a test can spoil one of them and know which check
// answers. An arrow function that returns this literal has to wrap it in parentheses, or the
// braces would be read as a function body.
constexpr const char* kValidVideo =
    "{width: 64, height: 32, frameRate: 30, bitrate: 1000000, audioBitrate: 128000, sampleRate: 48000,"
    " audioChannels: 2}";

TEST(ExportGlobal, IsAHiddenGlobalWithElevenPropertiesInOrder) {
  ExportRig rig;
  // The array passed to JSON.stringify picks these three keys and fixes their order. It leaves out
  // the descriptor's `value`, which is the export object itself.
  EXPECT_EQ(rig.outcome("JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '__tavrinExport'),"
                        " ['configurable', 'enumerable', 'writable'])"),
            "ok {\"configurable\":true,\"enumerable\":false,\"writable\":true}");
  EXPECT_EQ(rig.outcome("Object.keys(globalThis).includes('__tavrinExport')"), "ok false");
  // A function prints as name/length and anything else as name=value, so a single string pins the
  // order, the kind and the declared argument count of each property.
  EXPECT_EQ(rig.outcome("Object.keys(__tavrinExport).map(k => typeof __tavrinExport[k] === 'function'"
                        " ? k + '/' + __tavrinExport[k].length : k + '=' + __tavrinExport[k]).join(' ')"),
            "ok videoSupported=false maxAudioBitrate/2 isCancelled/1 writePng/4 openFile/1 write/2 openVideo/2 "
            "addAudio/2 addFrame/3 close/1 abandon/1");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng.name"), "ok writePng");
}

TEST(ExportArguments, RefusalsCarryTheReadersTexts) {
  ExportRig rig;
  // `png` makes a buffer of the matching size when `pixels` is left out, so a row can spoil the
  // name or the size alone.
  rig.run("globalThis.px = (w, h) => new Uint8Array(w * h * 4);"
          "globalThis.png = (name, w, h, pixels) => __tavrinExport.writePng(dir + '/' + name, w, h, pixels ?? px(w, h));");
  // 16 bytes is the right amount for a 2 by 2 image, so only the array's type can be the reason
  // for the refusal.
  const std::string clamped = "new Uint8ClampedArray(16)";
  // A 2 by 2 image takes 2 * 2 * 4 = 16 bytes. The view that starts at byte 4 of a 20-byte buffer
  // has exactly 16 and is accepted. A `byteLength` of 17 is wrong in two ways, as it is not 16 and
  // runs past the buffer; the expected text shows that the bounds are checked before the size.
  expectOutcomes(
      rig,
      {
          {"png('a.png', 0, 1)", "RangeError: the width must be a number from 1.000000 to 7680.000000"},
          {"png('a.png', 1.5, 1, px(1, 1))", "RangeError: the width must be an integer"},
          {"png('a.png', 2, 7681, px(1, 1))", "RangeError: the height must be a number from 1.000000 to 7680.000000"},
          {"png('a.png', '2', 2, px(2, 2))", "RangeError: the width must be a number from 1.000000 to 7680.000000"},
          {"png('a.png', NaN, 2, px(2, 2))", "RangeError: the width must be a number from 1.000000 to 7680.000000"},
          {"png('a.png', 2, 2, " + clamped + ")", "TypeError: the pixels must be a Uint8Array"},
          {"png('a.png', 2, 2, new Uint8Array(16).buffer)", "TypeError: the pixels must be a Uint8Array"},
          {"png('a.png', 2, 2, [1, 2, 3])", "TypeError: the pixels must be a Uint8Array"},
          {"png('a.png', 2, 2, px(2, 3))", "RangeError: the pixels are width * height * 4 bytes"},
          {"png('a.png', 2, 2, new Uint8Array(new ArrayBuffer(20), 4))", "ok undefined"},
          {"png('a.png', 2, 2, Object.defineProperty(px(2, 2), 'byteLength', {value: 17}))",
           "RangeError: the pixels is outside its buffer"},
          {"png('a.png', 2, 2, Object.defineProperty(px(2, 2), 'byteOffset', {value: -1}))",
           "RangeError: the pixels is outside its buffer"},
          {"png('a.png', 2, 2, Object.defineProperty(px(2, 2), 'byteOffset', {value: 0.5}))",
           "RangeError: the pixels is outside its buffer"},
          {"png('a.png', 2, 2, Object.defineProperty(px(2, 2), 'buffer', {value: 7}))",
           "TypeError: the pixels must be a Uint8Array"},
          // The program's own errors pass through unchanged, not wrapped as the binding's failures.
          {"png('a.png', 2, 2, Object.defineProperty(px(2, 2), 'byteLength',"
           " {get() { throw new SyntaxError('from the program'); }}))",
           "SyntaxError: from the program"},
          {"png('a.PNG', 1, 1)", "TypeError: an export file is named with letters, digits, - and _, then .png"},
          {"png('a.wav', 1, 1)", "TypeError: an export file is named with letters, digits, - and _, then .png"},
          {"__tavrinExport.writePng('a.png', 1, 1, px(1, 1))", "TypeError: an export path is absolute"},
          {"__tavrinExport.writePng(5, 1, 1, px(1, 1))", "TypeError: an export path must be a string"},
          // The path is checked before the size.
          {"__tavrinExport.writePng('/elsewhere/a.png', 0, 0)",
           "TypeError: an export path is directly inside the export folder"},
          {"__tavrinExport.openFile(dir + '/mix.png')",
           "TypeError: an export file is named with letters, digits, - and _, then .wav"},
          {"__tavrinExport.maxAudioBitrate(48000, 2)", "ok 0"},
          {"__tavrinExport.maxAudioBitrate(48000, 3)",
           "RangeError: the channels must be a number from 1.000000 to 2.000000"},
          {"__tavrinExport.maxAudioBitrate(48000, 1.5)", "RangeError: the channels must be an integer"},
          {"__tavrinExport.maxAudioBitrate(0, 2)",
           "RangeError: the sample rate must be a number from 1.000000 to 192000.000000"},
          {"__tavrinExport.maxAudioBitrate()",
           "RangeError: the sample rate must be a number from 1.000000 to 192000.000000"},
          {"__tavrinExport.isCancelled('never-cancelled')", "ok false"},
          {"__tavrinExport.isCancelled(5)", "TypeError: an export id must be a string"},
      });
  // Among all these rows only the offset view is a valid write, so a file left behind by a refusal
  // would show up here.
  EXPECT_EQ(rig.listing(), std::vector<std::string>{"a.png"});
}

TEST(ExportMessages, PrintBoundsInTheCLocaleWhateverTheProcessUses) {
  // A decimal comma in the process: compiled here, since the machine need not carry the locale.
  const std::filesystem::path locales = testing::exportTestRoot().string() + "-locales";
  std::filesystem::create_directories(locales);
  const std::string compile =
      "localedef -c -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // Without a locale that uses a decimal comma there is nothing to test, so the test is skipped
  // and not counted as passed.
  if (std::system(compile.c_str()) != 0) GTEST_SKIP() << "localedef could not compile de_DE.UTF-8";
  // This has to come before setlocale, which looks in LOCPATH to find the locale by its name.
  setenv("LOCPATH", locales.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char probe[8];
  // Shows that the comma is really in force; otherwise the message check below would pass without
  // proving anything.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");
  {
    ExportRig rig;
    // 0.5 is under the lower bound of 1, so the error prints both bounds. Formatting that followed
    // the process locale would give 1,000000 here.
    EXPECT_EQ(rig.outcome("__tavrinExport.maxAudioBitrate(0.5, 1)"),
              "RangeError: the sample rate must be a number from 1.000000 to 192000.000000");
  }
  // The locale belongs to the whole process, so it is put back for later tests, after the inner
  // block has ended the rig.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  std::filesystem::remove_all(locales);
}

TEST(ExportCancel, TheProgramSeesWhatTheHostCancelled) {
  ExportRig rig;
  EXPECT_EQ(rig.outcome("__tavrinExport.isCancelled('render-7')"), "ok false");
  rig.exports->cancel("render-7");
  EXPECT_EQ(rig.outcome("__tavrinExport.isCancelled('render-7')"), "ok true");
  // Ids are compared whole: cancelling render-7 must not touch an id that merely begins with it.
  EXPECT_EQ(rig.outcome("__tavrinExport.isCancelled('render-70')"), "ok false");
}

TEST(ExportWithoutFolder, PathsAreRefusedAndNothingIsCancelled) {
  ExportRig noExports(false);
  EXPECT_EQ(noExports.outcome("__tavrinExport.writePng(dir + '/a.png', 1, 1, new Uint8Array(4))"),
            "Error: the host named no export folder");
  // The path's type is checked before the missing folder is noticed, so a number gets the
  // TypeError and not the error above.
  EXPECT_EQ(noExports.outcome("__tavrinExport.openFile(7)"), "TypeError: an export path must be a string");
  EXPECT_EQ(noExports.outcome("__tavrinExport.isCancelled('x')"), "ok false");
  EXPECT_EQ(noExports.outcome("__tavrinExport.videoSupported"), "ok false");
}

TEST(ExportVideo, IsRefusedOnThisPlatformAfterItsOptionsAreChecked) {
  ExportRig rig;
  // `withOption` and `without` each change a fresh object from `valid()`, so no row can spoil the
  // options of the next one.
  rig.run(std::string("globalThis.valid = () => (") + kValidVideo + ");"
          "globalThis.video = (options, name = 'clip.mp4') => __tavrinExport.openVideo(dir + '/' + name, options);"
          "globalThis.withOption = (key, value) => Object.assign(valid(), {[key]: value});"
          "globalThis.without = key => { const o = valid(); delete o[key]; return o; };");
  // Zero audio channels lies in the allowed range of 0 to 2, so that row passes the option checks
  // and meets the platform's refusal, just as the valid options do. The bitrate row is a single
  // unit over its limit.
  expectOutcomes(
      rig,
      {
          {"video(valid())", "Error: NotSupportedError: this platform has no system video encoder"},
          {"video(withOption('frameRate', 0))", "RangeError: frameRate must be a number from 1.000000 to 240.000000"},
          {"video(withOption('width', 7681))", "RangeError: width must be a number from 1.000000 to 7680.000000"},
          {"video(withOption('height', 2.5))", "RangeError: height must be an integer"},
          {"video(withOption('bitrate', 1e9 + 1))",
           "RangeError: bitrate must be a number from 1.000000 to 1000000000.000000"},
          {"video(without('audioBitrate'))",
           "RangeError: audioBitrate must be a number from 1.000000 to 1000000000.000000"},
          {"video(withOption('sampleRate', Infinity))",
           "RangeError: sampleRate must be a number from 1.000000 to 192000.000000"},
          {"video(withOption('audioChannels', 3))",
           "RangeError: audioChannels must be a number from 0.000000 to 2.000000"},
          {"video(withOption('audioChannels', 0))", "Error: NotSupportedError: this platform has no system video encoder"},
          // The first bad option in reading order wins.
          {"video(Object.assign(valid(), {sampleRate: 0, width: 0}))",
           "RangeError: width must be a number from 1.000000 to 7680.000000"},
          {"video(7)", "TypeError: the video options must be an object"},
          // The path is refused before the options are read.
          {"video(7, 'clip.mov')", "TypeError: an export file is named with letters, digits, - and _, then .mp4"},
          {"__tavrinExport.videoSupported", "ok false"},
      });
  // The proxy notes each property read. Every name appears once, so each option is read a single
  // time, and a getter cannot give one value to the check and another to later use. The platform's
  // refusal is caught and dropped because only the order matters here.
  EXPECT_EQ(rig.outcome("(() => { const order = [];"
                        " try { video(new Proxy(valid(), {get(t, k) { order.push(k); return t[k]; }})); } catch (e) {}"
                        " return order.join(','); })()"),
            "ok width,height,frameRate,bitrate,audioBitrate,sampleRate,audioChannels");
  // Neither a bad option nor the missing encoder may leave a file behind, not even a partial one.
  EXPECT_TRUE(rig.listing().empty());
}

TEST(ExportHandles, CountUpNeverRepeatAndStopAtEightOpen) {
  ExportRig rig;
  rig.run("globalThis.open = name => __tavrinExport.openFile(dir + '/' + name + '.wav');"
          "globalThis.handles = [1, 2, 3, 4, 5, 6, 7, 8].map(i => open('take-' + i));");
  EXPECT_EQ(rig.outcome("handles.join(',')"), "ok 1,2,3,4,5,6,7,8");
  // Nothing has been closed yet, so the eight entries are the partial files of the open exports.
  EXPECT_EQ(rig.listing().size(), 8u);
  EXPECT_EQ(rig.outcome("open('take-9')"), "RangeError: at most 8 exports are open at once");
  EXPECT_FALSE(std::filesystem::exists(rig.dir() / ".partial-take-9.wav"));
  EXPECT_EQ(rig.listing().size(), 8u);
  // Closing and abandoning free one place each, so exactly two more opens fit before the limit is
  // reached again.
  EXPECT_EQ(rig.outcome("__tavrinExport.close(3)"), "ok undefined");
  EXPECT_EQ(rig.outcome("__tavrinExport.abandon(4)"), "ok undefined");
  // The refused ninth used no number up; closed numbers are not given again.
  EXPECT_EQ(rig.outcome("[open('take-9'), open('take-10')].join(',')"), "ok 9,10");
  EXPECT_EQ(rig.outcome("open('take-11')"), "RangeError: at most 8 exports are open at once");
  // A closed export appears under its final name, while an abandoned one leaves neither the
  // partial file nor the final one.
  EXPECT_TRUE(std::filesystem::exists(rig.dir() / "take-3.wav"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir() / ".partial-take-4.wav"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir() / "take-4.wav"));
}

TEST(ExportHandles, BadHandlesAreRefusedByWriteAndCloseAndIgnoredByAbandon) {
  ExportRig rig;
  // `file` gets handle 1 and stays open throughout. `closed` gets handle 2, which was valid once,
  // so a used-up number is tried along with ones that were never given.
  rig.run("globalThis.file = __tavrinExport.openFile(dir + '/mix.wav');"
          "globalThis.closed = __tavrinExport.openFile(dir + '/gone.wav');"
          "__tavrinExport.close(closed);");
  const std::string notOpen = "TypeError: the handle is not an open export";
  // Handles are not converted from other types: String(file) is "1" and is refused although 1 is
  // open. Numbering starts at 1, so neither 0 nor -0 can name an export. Abandon accepts all of
  // these quietly, so cleanup code may call it without checking first.
  for (const std::string handle : {"String(file)", "closed", "99", "NaN", "undefined", "null", "{}", "-0", "0"}) {
    EXPECT_EQ(rig.outcome("__tavrinExport.write(" + handle + ", new Uint8Array(2))"), notOpen) << handle;
    EXPECT_EQ(rig.outcome("__tavrinExport.close(" + handle + ")"), notOpen) << handle;
    EXPECT_EQ(rig.outcome("__tavrinExport.abandon(" + handle + ")"), "ok undefined") << handle;
  }
  // Both arguments are missing, and the handle's error is the one reported, so the handle is
  // checked before the bytes.
  EXPECT_EQ(rig.outcome("__tavrinExport.write()"), notOpen);
  EXPECT_EQ(rig.outcome("__tavrinExport.abandon()"), "ok undefined");
  // The open export survived every refusal.
  EXPECT_EQ(rig.outcome("__tavrinExport.write(file, new Uint8Array([1, 2, 3]))"), "ok undefined");
  EXPECT_EQ(rig.outcome("__tavrinExport.write(file, 'bytes')"), "TypeError: the bytes must be a Uint8Array");
  // `file` is open but is not a video. The video methods tell that apart from a handle that is not
  // open at all, as the addFrame call with 99 shows.
  EXPECT_EQ(rig.outcome("__tavrinExport.addAudio(file, [new Float32Array(4)])"),
            "TypeError: addAudio takes a video's handle and a list of channels");
  EXPECT_EQ(rig.outcome("__tavrinExport.addFrame(file, 0, new Uint8Array(4))"), "TypeError: the handle is not a video");
  EXPECT_EQ(rig.outcome("__tavrinExport.addFrame(99, 0, new Uint8Array(4))"), notOpen);
  EXPECT_EQ(rig.outcome("__tavrinExport.close(file)"), "ok undefined");
  // The file holds just the three bytes written: nothing is added around them, and the refused
  // write of a string left no trace.
  EXPECT_EQ(testing::fileBytes(rig.dir() / "mix.wav"), std::string("\x01\x02\x03"));
  EXPECT_EQ(rig.listing(), (std::vector<std::string>{"gone.wav", "mix.wav"}));
}

TEST(ExportHandles, AnExportClosedByTheProgramWhileItsBytesAreReadIsNotWritten) {
  ExportRig rig;
  // The bytes' getter runs program code in the middle of the call.
  rig.run("globalThis.file = __tavrinExport.openFile(dir + '/mix.wav');"
          "globalThis.sneaky = Object.defineProperty(new Uint8Array(8), 'byteLength',"
          " {get() { __tavrinExport.abandon(file); return 8; }});");
  // The getter returns the true length, 8, so the view itself is valid and only the abandoned
  // handle can cause the error. The handle was open when the call began, so it has to be looked up
  // again after the bytes are read; a lookup kept from before would refer to an export that is
  // gone.
  EXPECT_EQ(rig.outcome("__tavrinExport.write(file, sneaky)"), "TypeError: the handle is not an open export");
  EXPECT_TRUE(rig.listing().empty());
}

TEST(ExportHandles, ASecondOpenExportUnderOneNameIsRefused) {
  ExportRig rig;
  rig.run("globalThis.first = __tavrinExport.openFile(dir + '/mix.wav');"
          "__tavrinExport.write(first, new Uint8Array([7, 8]));");
  // The first export still holds the partial file for this name. Refusing the second keeps the two
  // from mixing, and the bytes 7 and 8 arrive intact once the first is closed.
  EXPECT_EQ(rig.outcome("__tavrinExport.openFile(dir + '/mix.wav')"), "Error: the export file could not be created");
  EXPECT_EQ(rig.outcome("__tavrinExport.close(first)"), "ok undefined");
  EXPECT_EQ(testing::fileBytes(rig.dir() / "mix.wav"), std::string("\x07\x08"));
  // The refused open used no handle.
  EXPECT_EQ(rig.outcome("__tavrinExport.openFile(dir + '/mix.wav')"), "ok 2");
}

TEST(ExportLifetime, OpenExportsLeaveNoPartialFileWhenTheRuntimeEnds) {
  ExportRig rig;
  rig.run("const h = __tavrinExport.openFile(dir + '/mix.wav'); __tavrinExport.write(h, new Uint8Array(100));");
  // The bytes sit in the partial file until a close, so a half-written export is never found under
  // its final name.
  EXPECT_EQ(rig.listing(), std::vector<std::string>{".partial-mix.wav"});
  // The script calls neither close nor abandon, so ending the runtime is what has to remove the
  // partial file.
  rig.host->onJs([&] { rig.host->host->stop(); });
  EXPECT_TRUE(rig.listing().empty());
}

// The script host keeps installer states for the runtime's life; this table lets the test drop the export
// binding's state while the runtime still runs.
std::shared_ptr<void> gKeptExport;

// Returning null leaves the host without a state to keep, so `gKeptExport` decides how long the
// binding's state lives.
std::shared_ptr<void> installExportKeptByTest(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  gKeptExport = installExport(runtime, context);
  return nullptr;
}

// Stands in for the host's installer list through `config.installers`, with the export entry
// swapped for the one that keeps its state here.
constexpr PlayerBindingInstaller kKeptExportTable[] = {
    {"globals", &installPlayerGlobals},
    {"export", &installExportKeptByTest},
};

TEST(ExportLifetime, AMethodKeptPastItsBindingThrowsOutlived) {
  auto exports = std::make_shared<PlayerExports>(testing::exportTestRoot().string());
  HostConfig config;
  config.exports = exports;
  config.installers = kKeptExportTable;
  testing::HostHarness h(std::move(config));
  ASSERT_FALSE(h.start());
  // The spread copies the function objects into a plain object, so the script can still call them
  // once the binding's state is gone.
  ASSERT_FALSE(h.run("globalThis.kept = {...__tavrinExport};"));
  // Drops the state while the runtime is still running, which leaves the copied methods with
  // nothing behind them.
  h.onJs([] { gKeptExport.reset(); });
  // The calls pass no arguments, which would normally earn an argument or handle error from most
  // of these methods. Each has to notice the missing state before it reads its arguments.
  // `videoSupported` is left out because it is a plain value and cannot be called.
  for (const char* name : {"maxAudioBitrate", "isCancelled", "writePng", "openFile", "write", "openVideo", "addAudio",
                           "addFrame", "close", "abandon"}) {
    EXPECT_EQ(h.text(std::string("(() => { try { kept.") + name + "(); return 'no error'; } catch (e) {"
                     " return e.constructor.name + ': ' + e.message; } })()"),
              std::string("Error: __tavrinExport.") + name + " outlived its player");
  }
}

}  // namespace
}  // namespace tavrin::player
