/*
 * Checks how artwork travels from base64 text or a fallback colour to PNG bytes, then to a
 * numbered file, then to a file URL in the media controls' state. The first tests call the
 * decoding functions directly and compare exact error texts. The file tests work in a temporary
 * folder of their own and watch which files appear and vanish as pictures are replaced, removed or
 * fail to be written. The last ones run the whole step through a Controller and read the resulting
 * URL under the state's mutex.
 */
#include <gtest/gtest.h>
#include <glib.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "now_playing/artwork.h"
#include "now_playing/artwork_file.h"

namespace tavrin::shell::now_playing {
namespace {

namespace fs = std::filesystem;
using artwork::Bytes;

std::string base64Of(const Bytes& bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// Builds bytes that pass for a PNG by their signature alone; the rest is filler that no decoder
// would read. size must be at least 8, because the signature is copied over the start without a
// length check.
Bytes fakePng(size_t size) {
  Bytes bytes(size, 0x42);
  const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(signature, signature + 8, bytes.begin());
  return bytes;
}

// The placeholder makes a wrongly accepted input show up as a plain string mismatch; std::get on
// the wrong alternative would throw instead.
std::string errorOf(const std::variant<Bytes, std::string>& result) {
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(accepted)";
}

TEST(NowPlayingArtwork, Base64IsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none: refused
  };
  // Spare bits are those the last character carries beyond the final byte. In QR== the values are
  // 16 and 17: six bits of the first and two of the second give 65, the letter A, and the other
  // four bits of 17 are 0001. QQ== leaves 0000 there, so it is the one accepted spelling of A.
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QR==", std::nullopt},    // spare bits set
      {"QUJ=", std::nullopt},    // spare bits set
      {"QQ=", std::nullopt},     // not a multiple of 4
      {"QQ", std::nullopt},      // padding left out
      {"Q===", std::nullopt},  // three padding characters
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"QU=D", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU\nJD", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJ-", std::nullopt},      // the URL alphabet is not this one
      {"QUJ_", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = artwork::decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(decoded)) << std::get<std::string>(decoded);
      EXPECT_EQ(std::string(std::get<Bytes>(decoded).begin(), std::get<Bytes>(decoded).end()), *c.bytes);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(decoded));
    }
  }
  // The position in the message counts from 0: Q is byte 0, U is byte 1 and the line break is byte
  // 2.
  EXPECT_EQ(std::get<std::string>(artwork::decode_base64("QU\nJD")), "byte 2 (0x0A) is not in the base64 alphabet");
}

TEST(NowPlayingArtwork, ColoursAreHashAndSixHexDigits) {
  EXPECT_EQ(std::get<artwork::Color>(artwork::parse_color("#FFaa00")), (artwork::Color{0xFF, 0xAA, 0x00}));
  EXPECT_EQ(std::get<artwork::Color>(artwork::parse_color("#ff0000")), (artwork::Color{0xFF, 0, 0}));
  // A well-formed picture, so that an error from resolve below can come only from the colour.
  const std::string png = base64Of(fakePng(16));
  struct Case {
    std::string color;
    const char* error;
  };
  // The error quotes the input with quotes, backslashes and control characters escaped, so it
  // stays on one line. The last input is joined from two pieces because a hex escape takes in all
  // hex digits after it: written in one literal, the zeros would become part of the \x01.
  const std::vector<Case> cases = {
      {"#fff", R"(the fallback color "#fff" is not #rrggbb)"},
      {"ff0000", R"(the fallback color "ff0000" is not #rrggbb)"},
      {"#ff00000", R"(the fallback color "#ff00000" is not #rrggbb)"},
      {"#gg0000", R"(the fallback color "#gg0000" is not #rrggbb)"},
      {"", R"(the fallback color "" is not #rrggbb)"},
      {"#ff\"\\00", R"(the fallback color "#ff\"\\00" is not #rrggbb)"},
      {std::string("#ff\n\x01") + "00", R"(the fallback color "#ff\n\u{1}00" is not #rrggbb)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(std::get<std::string>(artwork::parse_color(c.color)), c.error);
    // The colour is checked first, also beside a PNG.
    EXPECT_EQ(errorOf(artwork::resolve(png, c.color)), c.error);
  }
}

// Reads a PNG back with libpng: width, height and the RGB pixels.
struct Decoded {
  // Both sizes stay 0 when the picture cannot be read, so a caller's size check fails without a
  // separate error value.
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgb;
};

Decoded readPng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // The format is chosen between the two libpng calls: the first fills image from the header, and
  // both PNG_IMAGE_SIZE and the second call then work with three bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  // Returns a fresh value rather than out, whose pixel buffer has already been sized.
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

TEST(NowPlayingArtwork, TheFallbackIsA512SquareOfTheColour) {
  auto png = artwork::resolve(std::nullopt, "#FFaa00");
  ASSERT_TRUE(std::holds_alternative<Bytes>(png)) << std::get<std::string>(png);
  const Bytes& bytes = std::get<Bytes>(png);
  // IHDR: width, height, depth 8, colour type 2, no interlace.
  ASSERT_GT(bytes.size(), 33u);
  // The header fields start at 16, after 8 signature bytes, 4 of chunk length and 4 of chunk type,
  // and take 13 bytes; a 4-byte checksum ends the chunk at 33. 512 is 0x0200, stored big-endian as
  // 0, 0, 2, 0.
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 29),
            (Bytes{0, 0, 2, 0, 0, 0, 2, 0, 8, 2, 0, 0, 0}));
  Decoded decoded = readPng(bytes);
  EXPECT_EQ(decoded.width, 512u);
  EXPECT_EQ(decoded.height, 512u);
  // The loop below indexes without bounds checks, so a wrong size has to end the test here.
  ASSERT_EQ(decoded.rgb.size(), 512u * 512u * 3u);
  for (size_t i = 0; i < decoded.rgb.size(); i += 3) {
    ASSERT_EQ(decoded.rgb[i], 0xFF) << i;
    ASSERT_EQ(decoded.rgb[i + 1], 0xAA) << i;
    ASSERT_EQ(decoded.rgb[i + 2], 0x00) << i;
  }
}

// Both limits are tested from each side. With the 4194304 bytes the message names, the largest
// picture leaves one byte over after groups of three, so a picture one byte longer has text of the
// same length. That case gets past a check of the text length and has to be caught on the decoded
// size.
TEST(NowPlayingArtwork, AGivenPngIsCheckedAndPassedThroughUnchanged) {
  const Bytes largest = fakePng(artwork::kMaxPngBytes);
  auto accepted = artwork::resolve(base64Of(largest), "#000000");
  ASSERT_TRUE(std::holds_alternative<Bytes>(accepted)) << std::get<std::string>(accepted);
  EXPECT_EQ(std::get<Bytes>(accepted), largest);

  const std::string over = "the artwork is over 4194304 bytes, so it was not shown";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01};
  std::string wrapped = base64Of(fakePng(64));
  // Index 40 falls within the 88 characters of the text, and the expected error names that same
  // byte.
  wrapped.insert(40, "\n");
  // In the non-canonical case the p has the value 41, whose low two bits are 01. An o, value 40,
  // would leave them zero and spell exactly the eight signature bytes. An empty text decodes
  // without error, so it fails later, at the signature.
  const std::vector<Case> cases = {
      {"one byte more", base64Of(fakePng(artwork::kMaxPngBytes + 1)), over},
      // Refused on its length alone: it is not even base64.
      {"text over the limit", std::string(artwork::kMaxBase64Bytes + 4, '!'), over},
      {"a line break", wrapped, "the artwork is not base64: byte 40 (0x0A) is not in the base64 alphabet"},
      {"non-canonical padding", "iVBORw0KGgp=", "the artwork is not base64: the last character before the padding "
                                                "carries bits beyond the data"},
      {"JPEG bytes", base64Of(jpeg), "the artwork is not a PNG"},
      {"too short for the signature", base64Of(Bytes{0x89, 0x50, 0x4E}), "the artwork is not a PNG"},
      {"nothing", "", "the artwork is not a PNG"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(artwork::resolve(c.text, "#000000")), c.error) << c.what;
  EXPECT_EQ(base64Of(largest).size(), artwork::kMaxBase64Bytes) << "the text limit is the largest PNG's text";
}

// Gives each test a root folder that does not exist yet. Tests of ArtworkFile pass dir_ directly,
// while tests of set_artwork_now pass root_ and expect the now-playing folder to be made below it.
class NowPlayingArtworkFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("nowplaying-files-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a folder behind under the same process id and test name.
    fs::remove_all(root_);
    dir_ = root_ / "now-playing";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the file is complete when touch
  // returns.
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting compares bytes, which puts artwork-7.PNG before
    // artwork-7.png.bak.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(NowPlayingArtworkFiles, EachPictureIsANewNumberedFileAndTheOldOneGoes) {
  artwork_file::ArtworkFile keeper(dir_);  // a missing folder is no error
  const Bytes first = {1, 2, 3};
  auto written = keeper.replace(first);
  ASSERT_TRUE(std::holds_alternative<fs::path>(written)) << std::get<std::string>(written);
  EXPECT_EQ(std::get<fs::path>(written), dir_ / "artwork-0.png");
  EXPECT_EQ(listing(), (std::vector<std::string>{"artwork-0.png"}));
  auto second = keeper.replace(Bytes{4});
  ASSERT_TRUE(std::holds_alternative<fs::path>(second));
  EXPECT_EQ(listing(), (std::vector<std::string>{"artwork-1.png"}));

  // A directory where the next file goes: the write fails, the shown file stays, its number is used.
  fs::create_directories(dir_ / "artwork-2.png");
  auto failed = keeper.replace(Bytes{5});
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "Is a directory");
  EXPECT_EQ(keeper.current(), dir_ / "artwork-1.png");
  EXPECT_TRUE(fs::exists(dir_ / "artwork-1.png"));
  // The failed write used up number 2, so this picture is number 3, and only its success removes
  // picture 1.
  auto after = keeper.replace(Bytes{6});
  ASSERT_TRUE(std::holds_alternative<fs::path>(after));
  EXPECT_EQ(std::get<fs::path>(after), dir_ / "artwork-3.png");
  EXPECT_FALSE(fs::exists(dir_ / "artwork-1.png"));
}

TEST_F(NowPlayingArtworkFiles, FilesOfEarlierRunsGoAndOthersStay) {
  fs::create_directories(dir_);
  for (const char* name : {"artwork-7.png", "artwork-.png", "artwork-7.PNG", "cover.png", "artwork-7.png.bak"})
    touch(dir_ / name);
  fs::create_directories(dir_ / "keep");
  // The constructor does the sweeping. A name goes when it starts with artwork- and ends in
  // exactly .png, even with no number between; another case, a further suffix or another stem
  // keeps it.
  artwork_file::ArtworkFile keeper(dir_);
  EXPECT_EQ(listing(), (std::vector<std::string>{"artwork-7.PNG", "artwork-7.png.bak", "cover.png", "keep"}));
  // Numbering does not continue from the file 7 that was swept away.
  EXPECT_EQ(keeper.next(), 0u);
}

TEST_F(NowPlayingArtworkFiles, RemovingAFileAlreadyGoneIsSilent) {
  artwork_file::ArtworkFile keeper(dir_);
  testing::internal::CaptureStderr();
  keeper.remove();  // nothing shown
  ASSERT_TRUE(std::holds_alternative<fs::path>(keeper.replace(Bytes{1})));
  // Deletes the file behind the keeper's back: remove must then forget it without writing an
  // error.
  fs::remove(dir_ / "artwork-0.png");
  keeper.remove();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(keeper.current(), std::nullopt);
}

TEST_F(NowPlayingArtworkFiles, SettingArtworkWritesTheSquareAndPointsTheStateAtIt) {
  mpris::Controller controller;
  auto png = std::get<Bytes>(artwork::resolve(std::nullopt, "#ff0000"));
  // The braces pair the cache folder with the reason for having none, which is empty here.
  ASSERT_EQ(artwork::set_artwork_now(controller, {root_.string(), {}}, png), std::nullopt);
  const fs::path first = dir_ / "artwork-0.png";
  std::ifstream in(first, std::ios::binary);
  Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, png);
  Decoded decoded = readPng(onDisk);
  EXPECT_EQ(decoded.width, 512u);
  EXPECT_EQ(decoded.height, 512u);
  EXPECT_EQ(Bytes(decoded.rgb.begin(), decoded.rgb.begin() + 3), (Bytes{0xFF, 0, 0}));
  // An independent reader passes it.
  EXPECT_EQ(std::system(("pngcheck -q '" + first.string() + "' >/dev/null").c_str()), 0);
  {
    // The enclosing block releases the lock before the next set_artwork_now, which changes this
    // same state.
    std::lock_guard lock(controller.state->mutex);
    EXPECT_EQ(controller.state->state.art_url, "file://" + first.string());
  }

  // The same picture again still gets a new number, so the URL changes with it.
  ASSERT_EQ(artwork::set_artwork_now(controller, {root_.string(), {}}, png), std::nullopt);
  EXPECT_EQ(listing(), (std::vector<std::string>{"artwork-1.png"}));
  std::lock_guard lock(controller.state->mutex);
  EXPECT_EQ(controller.state->state.art_url, "file://" + (dir_ / "artwork-1.png").string());
}

TEST_F(NowPlayingArtworkFiles, FailuresLeaveTheShownArtworkAlone) {
  mpris::Controller controller;
  auto png = std::get<Bytes>(artwork::resolve(std::nullopt, "#ff0000"));
  EXPECT_EQ(artwork::set_artwork_now(controller, {std::nullopt, "no folder here"}, png),
            "the app has no cache folder for the artwork: no folder here");
  // Without a folder no keeper is created, so a later call that has one starts at number 0.
  EXPECT_FALSE(controller.artwork.has_value());

  ASSERT_EQ(artwork::set_artwork_now(controller, {root_.string(), {}}, png), std::nullopt);
  // A directory under the next name makes the write fail even when the tests run as root, which a
  // permission change would not.
  fs::create_directories(dir_ / "artwork-1.png");
  EXPECT_EQ(artwork::set_artwork_now(controller, {root_.string(), {}}, png),
            "the artwork could not be written: Is a directory");
  std::lock_guard lock(controller.state->mutex);
  EXPECT_EQ(controller.state->state.art_url, "file://" + (dir_ / "artwork-0.png").string());
  EXPECT_TRUE(fs::exists(dir_ / "artwork-0.png"));
}

TEST(NowPlayingArtworkUrl, PathsArePercentEncodedInTheUrl) {
  // The space, # and % would each break a URL if left as they are; they must come out as %20, %23
  // and %25.
  fs::path root = fs::temp_directory_path() / ("nowplaying url " + std::to_string(getpid()) + " #%");
  fs::remove_all(root);
  mpris::Controller controller;
  auto png = std::get<Bytes>(artwork::resolve(std::nullopt, "#ff0000"));
  ASSERT_EQ(artwork::set_artwork_now(controller, {root.string(), {}}, png), std::nullopt);
  std::string url;
  {
    std::lock_guard lock(controller.state->mutex);
    url = controller.state->state.art_url.value_or("");
  }
  EXPECT_NE(url.find("nowplaying%20url%20"), std::string::npos) << url;
  EXPECT_NE(url.find("%23%25/now-playing/artwork-0.png"), std::string::npos) << url;
  // GLib decodes the URL independently, which proves that the escaping leads back to the same
  // path.
  gchar* back = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back), (root / "now-playing" / "artwork-0.png").string());
  g_free(back);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrin::shell::now_playing
