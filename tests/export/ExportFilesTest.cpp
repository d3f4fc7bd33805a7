// What lands in the export folder: the path rules with links, partial files that never leak or write through
// a planted link, failures that leave nothing behind, and files read back by independent readers (Pillow,
// pngcheck, Python's wave).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExportRig.h"

namespace tavrin::player {
namespace {

namespace fs = std::filesystem;
using testing::commandOutput;
using testing::ExportRig;
using testing::fileBytes;
using testing::peer;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the bytes are on disk before the next line runs. An existing file is truncated.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each kind of path is tried from script and judged by its exact message; the checks after the
// loop then show that refused paths had no effect on the disk.
TEST(ExportPaths, OnlyPlainNamesDirectlyInsideTheFolderAndNoLinks) {
  ExportRig rig;
  const fs::path dir = rig.dir();
  fs::create_directory(dir / "sub");
  writeText(dir / "target.png", "target");
  fs::create_symlink(dir / "target.png", dir / "to-target.png");
  fs::create_directory_symlink(dir / "sub", dir / "inner.png");
  fs::create_symlink(rig.root() / "missing.png", dir / "dangling.png");
  // The alias sits beside the export folder and resolves to it, so a path through it has the right
  // parent under another spelling. It must be accepted, unlike a link that is itself the export's
  // name.
  fs::create_directory_symlink(dir, rig.root() / "alias");
  // The helper hands back what writePng returns, undefined, which the rig's outcome turns into "ok
  // undefined". One pixel needs exactly four bytes, so only the path can make a call fail.
  rig.run("globalThis.png = path => __tavrinExport.writePng(path, 1, 1, new Uint8Array([1, 2, 3, 4]));");
  const std::string badName = "TypeError: an export file is named with letters, digits, - and _, then .png";
  const std::string notInside = "TypeError: an export path is directly inside the export folder";
  const std::string isLink = "TypeError: an export path is not a link";
  const std::string ok = "ok undefined";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir + '/take-1.png'", ok},
      {"dir + '/./take-2.png'", ok},
      {"dir + '/sub/../a_b-C9.png'", ok},
      {"dir + '/' + 'a'.repeat(128) + '.png'", ok},
      {"'" + (rig.root() / "alias").string() + "/via-alias.png'", ok},
      {"dir + '/sub/take-1.png'", notInside},
      {"dir + '/../take-1.png'", notInside},
      {"'take-1.png'", "TypeError: an export path is absolute"},
      {"dir + '/take 1.png'", badName},
      {"dir + '/take.1.png'", badName},
      {"dir + '/.png'", badName},
      {"dir + '/caf\\u00e9.png'", badName},
      {"dir + '/'", badName},
      {"dir + '/' + 'a'.repeat(129) + '.png'", badName},
      {"dir + '/to-target.png'", isLink},
      {"dir + '/inner.png'", isLink},
      {"dir + '/dangling.png'", isLink},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(rig.outcome("png(" + path + ")"), expected) << path;
  // Accepted names land in the folder itself, whichever form of it the path used.
  for (const char* name : {"take-1.png", "take-2.png", "a_b-C9.png", "via-alias.png"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
  // symlink_status looks at the entry itself, so a link to a regular file would fail here where a
  // plain status would follow it and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / (std::string(128, 'a') + ".png"))));
  EXPECT_EQ(fileBytes(dir / "target.png"), "target");
  // dangling.png points at this path, so a write that followed the link would have created the
  // file.
  EXPECT_FALSE(fs::exists(rig.root() / "missing.png"));
  // One accepted path passes through sub and back out, and one refused path ends inside it;
  // neither may leave an entry there.
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_FALSE(rig.partialLeft());
}

// An export is built under ".partial-" plus its final name, so the name is known beforehand and
// can already be taken by a link. Both routes are covered: writePng in one call, and openFile,
// write and close for the wav.
TEST(ExportPartial, APlantedLinkIsNeitherWrittenThroughNorMovedIntoPlace) {
  ExportRig rig;
  const fs::path dir = rig.dir();
  const fs::path outside = rig.root() / "outside.txt";
  writeText(outside, "precious");
  fs::create_symlink(outside, dir / ".partial-shot.png");
  fs::create_symlink(outside, dir / ".partial-mix.wav");
  // A link to nothing yet: following it would create a file outside the folder.
  fs::create_symlink(rig.root() / "created-outside.png", dir / ".partial-fresh.png");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/shot.png', 1, 1, new Uint8Array([9, 8, 7, 6]))"),
            "ok undefined");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/fresh.png', 1, 1, new Uint8Array([9, 8, 7, 6]))"),
            "ok undefined");
  // The arrow function lets several statements run as one expression whose value is that of close.
  // The four bytes are the ASCII codes of "RIFF".
  EXPECT_EQ(rig.outcome("(() => { const h = __tavrinExport.openFile(dir + '/mix.wav');"
                        " __tavrinExport.write(h, new Uint8Array([82, 73, 70, 70])); return __tavrinExport.close(h); })()"),
            "ok undefined");
  // All writing is over by now, so unchanged content shows that neither the png nor the wav went
  // through the links.
  EXPECT_EQ(fileBytes(outside), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(rig.root() / "created-outside.png")));
  // If the planted link had merely been renamed into place, the final name would be a link and
  // fail this check.
  for (const char* name : {"shot.png", "fresh.png", "mix.wav"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
  // The signature holds no zero byte, so comparing with a plain literal covers all eight bytes.
  EXPECT_EQ(fileBytes(dir / "shot.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The file equals the four bytes exactly: the handle calls add no header of their own.
  EXPECT_EQ(fileBytes(dir / "mix.wav"), "RIFF");
  EXPECT_FALSE(rig.partialLeft());
}

TEST(ExportPartial, AnExistingFileIsReplacedAndNothingPartialRemains) {
  ExportRig rig;
  writeText(rig.dir() / "shot.png", "old image");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/shot.png', 1, 1, new Uint8Array([1, 2, 3, 4]))"),
            "ok undefined");
  // The first byte of a PNG is 0x89, so the letters start at offset 1.
  EXPECT_EQ(fileBytes(rig.dir() / "shot.png").substr(1, 3), "PNG");
  EXPECT_EQ(rig.listing(), std::vector<std::string>{"shot.png"});
}

// A file cannot be renamed over a folder, so the export gets as far as its last step and fails
// there. The partial file exists by then and has to be removed on the error path.
TEST(ExportFailure, AFinalNameThatIsAFolderFailsAndLeavesNoPartialFile) {
  ExportRig rig;
  fs::create_directory(rig.dir() / "shot.png");
  fs::create_directory(rig.dir() / "mix.wav");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/shot.png', 1, 1, new Uint8Array(4))"),
            "Error: __tavrinExport.writePng: the file could not be moved into place");
  // run asserts that nothing throws, so the clash with the folder must stay unnoticed until close.
  rig.run("globalThis.h = __tavrinExport.openFile(dir + '/mix.wav'); __tavrinExport.write(h, new Uint8Array(10));");
  EXPECT_EQ(rig.outcome("__tavrinExport.close(h)"),
            "Error: __tavrinExport.close: the export file could not be moved into place");
  // A close that failed still gives up the handle, so a second close is an error of use and not
  // another try at the move.
  EXPECT_EQ(rig.outcome("__tavrinExport.close(h)"), "TypeError: the handle is not an open export");
  EXPECT_EQ(rig.listing(), (std::vector<std::string>{"mix.wav", "shot.png"}));
  // Empty folders rule out the partial file having been moved inside them under some name.
  EXPECT_TRUE(fs::is_empty(rig.dir() / "shot.png"));
  EXPECT_TRUE(fs::is_empty(rig.dir() / "mix.wav"));
}

// Here the clash is at the start of the export: the partial name cannot be opened for writing. The
// folder holding it belongs to somebody else as far as the export knows, so cleanup after the
// failure must not remove it.
TEST(ExportFailure, APartialNameHeldByAFolderRefusesTheExportAndKeepsTheFolder) {
  ExportRig rig;
  fs::create_directory(rig.dir() / ".partial-shot.png");
  fs::create_directory(rig.dir() / ".partial-mix.wav");
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/shot.png', 1, 1, new Uint8Array(4))"),
            "Error: __tavrinExport.writePng: the file could not be written");
  EXPECT_EQ(rig.outcome("__tavrinExport.openFile(dir + '/mix.wav')"), "Error: the export file could not be created");
  EXPECT_EQ(rig.listing(), (std::vector<std::string>{".partial-mix.wav", ".partial-shot.png"}));
  // The refused open used no handle.
  fs::remove(rig.dir() / ".partial-mix.wav");
  // This export is left open on purpose; the rig's destructor resets the host before it deletes
  // the folder.
  EXPECT_EQ(rig.outcome("__tavrinExport.openFile(dir + '/mix.wav')"), "ok 1");
}

TEST(ExportReaders, APngReadsBackAsTheSameRgbaBytesTransparentRowsIncluded) {
  ExportRig rig;
  // Row 0 fully transparent with colour left under it, row 2 half transparent, the rest opaque noise.
  rig.run("globalThis.w = 7; globalThis.h = 5; globalThis.pixels = new Uint8Array(w * h * 4);"
          "let seed = 12345; const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) >> 16;"
          "for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {"
          "  const i = (y * w + x) * 4;"
          "  pixels[i] = (x * 40 + next()) & 255; pixels[i + 1] = (y * 50) & 255; pixels[i + 2] = next() & 255;"
          "  pixels[i + 3] = y === 0 ? 0 : y === 2 ? 128 : 255; }"
          "__tavrinExport.writePng(dir + '/image.png', w, h, pixels);");
  // padStart keeps two digits for each byte, so 5 becomes "05" and the text lines up with what the
  // reader prints.
  const std::string expected = rig.host->text("Array.from(pixels, b => b.toString(16).padStart(2, '0')).join('')");
  // peer also captures the error output, so a reader that fails shows its message in the mismatch.
  EXPECT_EQ(peer("png", rig.dir() / "image.png"), "RGBA 7 5\n" + expected + "\n");
  // commandOutput returns only text, so the shell appends pngcheck's exit status as a last line
  // for the test to find.
  const std::string check = commandOutput("pngcheck -v '" + (rig.dir() / "image.png").string() + "' 2>&1; echo rc=$?");
  EXPECT_NE(check.find("7 x 5 image, 32-bit RGB+alpha, non-interlaced"), std::string::npos) << check;
  EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
  // The verbose listing names each chunk, so these searches show that the file carries no colour
  // space, gamma or text.
  for (const char* chunk : {"sRGB", "iCCP", "gAMA", "cHRM", "tEXt"})
    EXPECT_EQ(check.find(std::string("chunk ") + chunk), std::string::npos) << check;
}

// The 84 bytes are 44 of header and 10 * 4 of samples, split as 44, 17, 0 and 23. The cut at 61
// falls in the middle of a 16-bit sample, and the later views start at a nonzero offset in their
// buffer, so write has to honour the offset and must not align or pad. The empty write must change
// nothing.
TEST(ExportReaders, BytesWrittenInPiecesLandUnchangedAsAWav) {
  ExportRig rig;
  // 10 frames of 16-bit stereo at 8000 Hz, composed by the program and handed over in three views.
  rig.run("const frames = 10, data = frames * 4, wav = new Uint8Array(44 + data), v = new DataView(wav.buffer);"
          "const text = (at, s) => [...s].forEach((c, i) => { wav[at + i] = c.charCodeAt(0); });"
          "text(0, 'RIFF'); v.setUint32(4, 36 + data, true); text(8, 'WAVE'); text(12, 'fmt ');"
          "v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 2, true);"
          "v.setUint32(24, 8000, true); v.setUint32(28, 32000, true); v.setUint16(32, 4, true);"
          "v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, data, true);"
          "for (let i = 0; i < frames * 2; ++i) v.setInt16(44 + i * 2, (i * 3001) % 32768 - 16384, true);"
          "globalThis.wav = wav;"
          "const h = __tavrinExport.openFile(dir + '/take-1.wav');"
          "__tavrinExport.write(h, wav.subarray(0, 44)); __tavrinExport.write(h, wav.subarray(44, 61));"
          "__tavrinExport.write(h, new Uint8Array(0)); __tavrinExport.write(h, wav.subarray(61));"
          "__tavrinExport.close(h);");
  // The first 44 bytes are the header, which Python's wave does not hand back as samples.
  const std::string hex = "Array.from(wav.subarray(44), b => b.toString(16).padStart(2, '0')).join('')";
  // Two channels, two bytes a sample, 8000 Hz and 10 frames, then the samples in hex.
  EXPECT_EQ(peer("wav", rig.dir() / "take-1.wav"), "2 2 8000 10\n" + rig.host->text(hex) + "\n");
  // The script's bytes come back as decimal text and are rebuilt here, so the header is compared
  // as well, not just the samples.
  std::string expected;
  std::istringstream numbers(rig.host->text("Array.from(wav).join(' ')"));
  for (int byte = 0; numbers >> byte;) expected.push_back(char(byte));
  // Without this an empty result from the script could match an empty file.
  ASSERT_EQ(expected.size(), 84u);
  EXPECT_EQ(fileBytes(rig.dir() / "take-1.wav"), expected);
  EXPECT_EQ(rig.listing(), std::vector<std::string>{"take-1.wav"});
}

}  // namespace
}  // namespace tavrin::player
