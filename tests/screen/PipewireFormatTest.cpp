// The format pod the screen stream offers, and the walk that reads the negotiated Format back, against
// libspa's own builder and parser.
#include <gtest/gtest.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <vector>

#include "capture/pipewire_dl.h"

namespace tavrin::shell::capture::pipewire_dl {
namespace {

// Checks the format negotiation in both directions: enum_format and its helpers property and
// choice write the offer, and format_of_param reads a Format back. The offer is held against a
// table of words and libspa's builder, the walk against libspa's parser and then against Choices
// and damaged pods. object_of builds a param from a list of properties and set_u32 patches its
// size or type word afterwards, so a damaged case differs from a good one in a known place.
std::vector<uint32_t> as_words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// SPA_POD_SIZE counts the 8-byte header as well as the body, and the copy outlives the builder's
// stack buffer.
std::vector<uint8_t> pod_bytes(const spa_pod* pod) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
  return {bytes, bytes + SPA_POD_SIZE(pod)};
}

// BGRx stands twice because an Enum choice puts its default first and then lists the alternatives,
// the default among them.
const uint32_t kScreenFormats[] = {kBGRx, kBGRx, kBGRA, kRGBx, kRGBA};

TEST(ScreenFormatOffer, At640x480MatchesTheLaidOutTableWordForWord) {
  const auto pod = enum_format(kScreenFormats, {640, 480, 1, 1, 8192, 8192});
  ASSERT_EQ(pod.size(), 232u);
  // Sizes leave out a pod's own header and padding: 224 is 232 less the 8-byte header, and 36 is a
  // 16-byte choice head plus five 4-byte Ids, followed by one zero word to reach 40. The two
  // ranges take 16 + 3 × 8 = 40 and need no padding.
  const std::vector<uint32_t> expected = {
      224, 15, 0x40003, 3,                               // header, object type, EnumFormat
      1, 0, 4, 3, 2, 0,                                  // mediaType video, padded
      2, 0, 4, 3, 1, 0,                                  // mediaSubtype raw, padded
      0x20001, 0, 36, 19, 3, 0, 4, 3, 8, 8, 12, 7, 11, 0,  // format: Enum of Id, padded
      0x20003, 0, 40, 19, 1, 0, 8, 10, 640, 480, 1, 1, 8192, 8192,
      0x20004, 0, 40, 19, 1, 0, 8, 11, 30, 1, 0, 1, 1000, 1};
  EXPECT_EQ(as_words(pod), expected);
}

TEST(ScreenFormatOffer, EqualsLibspasOwnBuilderByteForByte) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{640, 480}, {1, 1}, {3840, 2160}}) {
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle def = SPA_RECTANGLE(w, h), min = SPA_RECTANGLE(1, 1), max = SPA_RECTANGLE(8192, 8192);
    spa_fraction rate = SPA_FRACTION(30, 1), slowest = SPA_FRACTION(0, 1), fastest = SPA_FRACTION(1000, 1);
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
    ASSERT_NE(pod, nullptr);
    EXPECT_EQ(enum_format(kScreenFormats, {w, h, 1, 1, 8192, 8192}), pod_bytes(pod)) << w << " x " << h;
  }
}

TEST(ScreenFormatOffer, PropertyPadsEveryValueToEightBytes) {
  // The 8 bytes already here show that property appends. Its key, flags, size and type take 16
  // more, so the value starts at 24 and its 5 bytes are followed by three zeros.
  std::vector<uint8_t> body(8, 0xee);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  property(body, 7, 3, five);
  ASSERT_EQ(body.size(), 8u + 16 + 8);
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 24, body.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(choice(10, {1, 2, 3, 4, 5, 6}).size(), 40u);
}

// A fixed Format param as PipeWire hands it over after negotiation.
std::vector<uint8_t> fixed_format(spa_video_format format, uint32_t width, uint32_t height) {
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_video_info_raw info{};
  info.format = format;
  info.size = SPA_RECTANGLE(width, height);
  info.framerate = SPA_FRACTION(30, 1);
  return pod_bytes(spa_format_video_raw_build(&b, SPA_PARAM_Format, &info));
}

TEST(ScreenFormatWalk, AgreesWithLibspasParserOnFixedFormats) {
  struct Case {
    spa_video_format format;
    uint32_t width, height;
  };
  // xRGB is not among the offered formats and is still read back: the walk reports what the param
  // holds without consulting the offer.
  for (const Case& c : {Case{SPA_VIDEO_FORMAT_BGRx, 1920, 1080}, Case{SPA_VIDEO_FORMAT_RGBA, 1, 1},
                        Case{SPA_VIDEO_FORMAT_xRGB, 8192, 8192}, Case{SPA_VIDEO_FORMAT_BGRA, 641, 479}}) {
    const auto pod = fixed_format(c.format, c.width, c.height);
    spa_video_info_raw parsed{};
    ASSERT_GE(spa_format_video_raw_parse(reinterpret_cast<const spa_pod*>(pod.data()), &parsed), 0);
    const auto walked = format_of_param(pod);
    ASSERT_TRUE(walked.has_value()) << c.format;
    EXPECT_EQ(*walked, (VideoFormat{parsed.format, parsed.size.width, parsed.size.height}));
  }
}

TEST(ScreenFormatWalk, AChoiceGivesItsFirstValueWhateverItsKind) {
  // The offer itself is a Format object of Choices: BGRx first, 640 × 480 the default.
  EXPECT_EQ(format_of_param(enum_format(kScreenFormats, {640, 480, 1, 1, 8192, 8192})),
            (VideoFormat{kBGRx, 640, 480}));
  // The height 9 lies above the range's maximum of 8 and still comes back, because the first value
  // is taken without comparing it to the bounds.
  const uint32_t rgba_first[] = {kRGBA, kBGRx};
  EXPECT_EQ(format_of_param(enum_format(rgba_first, {7, 9, 1, 1, 8, 8})), (VideoFormat{kRGBA, 7, 9}));
}

// Body of a Format object with the given properties (each one: key, type, value words).
struct Prop {
  uint32_t key, type;
  std::vector<uint32_t> value;
};
// Writes the pod header last, because the body size is known only once property has appended every
// entry. Values go in as given, so a wrong type or a missing word reaches the walk unchanged.
std::vector<uint8_t> object_of(const std::vector<Prop>& props) {
  std::vector<uint8_t> body(8, 0);
  const uint32_t head[2] = {0x40003, 4};
  std::memcpy(body.data(), head, 8);
  for (const auto& p : props) {
    std::vector<uint8_t> value(p.value.size() * 4);
    if (!value.empty()) std::memcpy(value.data(), p.value.data(), value.size());
    property(body, p.key, p.type, value);
  }
  std::vector<uint8_t> pod(8);
  const uint32_t size = static_cast<uint32_t>(body.size()), type = 15;
  std::memcpy(pod.data(), &size, 4);
  std::memcpy(pod.data() + 4, &type, 4);
  pod.insert(pod.end(), body.begin(), body.end());
  return pod;
}

void set_u32(std::vector<uint8_t>& pod, size_t at, uint32_t value) { std::memcpy(pod.data() + at, &value, 4); }

TEST(ScreenFormatWalk, IncompleteOrMalformedParamsStoreNoFormat) {
  const Prop format{0x20001, 3, {kBGRx}};
  const Prop size{0x20003, 10, {64, 48}};
  // The offsets patched below rest on this layout: pod header at 0, object type and id at 8,
  // format property at 16, size property at 40 with its value at 56, 64 bytes in all.
  const auto good = object_of({format, size});
  ASSERT_EQ(format_of_param(good), (VideoFormat{kBGRx, 64, 48}));

  struct Case {
    const char* name;
    std::vector<uint8_t> pod;
  };
  // In these cases the properties are wrong while the pod's own sizes agree. A choice starts with
  // kind, flags, child size and child type, so {3, 0, 4, 3} announces Ids and holds none.
  std::vector<Case> cases = {
      {"no size", object_of({format})},
      {"no format", object_of({size})},
      {"size of the wrong type", object_of({format, {0x20003, 3, {64, 48}}})},
      {"a format choice of rectangles", object_of({{0x20001, 19, {3, 0, 8, 10, 1, 2}}, size})},
      {"a choice with no value", object_of({{0x20001, 19, {3, 0, 4, 3}}, size})},
      {"a short Id", object_of({{0x20001, 3, {}}, size})},
      {"a later bad size replaces a good one", object_of({format, size, {0x20003, 10, {64}}})},
  };
  {
    auto pod = good;  // declared body ends inside the size value: truncated
    // 64 - 8 - 4 = 52 ends the body at byte 60, between width and height. The height's bytes are
    // still there, so the declared size has to decide.
    set_u32(pod, 0, static_cast<uint32_t>(pod.size() - 8 - 4));
    cases.push_back({"truncated value", pod});
  }
  {
    auto pod = good;  // the size property claims more bytes than the body holds: overlong
    set_u32(pod, 8 + 8 + 24 + 8, 4096);
    cases.push_back({"overlong value", pod});
  }
  {
    auto pod = good;  // a trailing half of a property header
    pod.insert(pod.end(), 8, 0);
    // The declared size must grow with the bytes; otherwise the extra 8 would lie outside the body
    // and the half header would not be part of it.
    set_u32(pod, 0, static_cast<uint32_t>(pod.size() - 8));
    cases.push_back({"truncated header", pod});
  }
  {
    auto pod = good;
    set_u32(pod, 4, 14);
    cases.push_back({"not an object", pod});
  }
  {
    auto pod = good;
    set_u32(pod, 0, 4096);
    cases.push_back({"body longer than the bytes", pod});
  }
  cases.push_back({"body under 24 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 8 + 16)});
  // The 24 bytes kept hold a body of 16. One byte is enough to say so, since the old size of 56
  // also fits in the low byte of the little-endian word.
  cases.back().pod[0] = 16;
  for (const auto& c : cases) EXPECT_EQ(format_of_param(c.pod), std::nullopt) << c.name;

  // A later good property replaces an earlier bad one; unknown keys are skipped.
  EXPECT_EQ(format_of_param(object_of({{0x20001, 3, {}}, {0x777, 3, {1, 2, 3}}, format, size})),
            (VideoFormat{kBGRx, 64, 48}));
}

}  // namespace
}  // namespace tavrin::shell::capture::pipewire_dl
