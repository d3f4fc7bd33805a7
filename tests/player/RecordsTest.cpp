/*
 * Checks how the player's C records are read into C++ values: which are refused, which fields get
 * defaults, and what is copied. Most tests start from a valid record made by a helper, change one
 * thing and pass it to the type's read function, so a refusal points at that one change. Size
 * handling is tested separately with Truncated, which puts a record in a buffer no longer than its
 * declared size. The remaining tests cover the names of enum values and the agreement of record
 * layouts between C and C++.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>

#include "runtime/PlayerConfig.h"
#include "runtime/PlayerEnums.h"
#include "runtime/PlayerRecords.h"
#include "runtime/RecordSize.h"

namespace tavrin::player {
namespace {

// A record copied into a buffer of exactly `size` bytes, so that reading past its size is caught by ASan.
template <class R>
class Truncated {
 public:
  // The copy stops at the smaller of the two sizes, so a size above sizeof(R) does not read past
  // the source. The size is then written over the first four bytes, which relies on the record
  // starting with its 32-bit size field and on a size of at least 4.
  Truncated(const R& full, uint32_t size) : bytes_(new unsigned char[size]) {
    std::memcpy(bytes_.get(), &full, std::min<size_t>(size, sizeof(R)));
    std::memcpy(bytes_.get(), &size, sizeof size);
  }
  // The pointer is borrowed from the buffer and dangles once this object is gone.
  const R* get() const { return reinterpret_cast<const R*>(bytes_.get()); }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
};

// The fixture holds nothing; it only carries the record type to the typed test, so a new record
// joins by being added to the list below.
template <class R>
class SizedRecord : public ::testing::Test {};
using SizedRecords = ::testing::Types<TavrinPlayerConfig, TavrinPlayerViewAttach, TavrinPlayerWindowConfig,
                                      TavrinPlayerFrameSink, TavrinPlayerFrame, TavrinPlayerSharedTexture,
                                      TavrinPlayerOutputTap, TavrinPlayerPublishSink, TavrinPlayerGpuAdapter,
                                      TavrinPlayerPathRequest>;
TYPED_TEST_SUITE(SizedRecord, SizedRecords);

TYPED_TEST(SizedRecord, IsRefusedBelowItsMinimumAndReadFromIt) {
  constexpr uint32_t minimum = RecordMinimum<TypeParam>::value;
  // With a minimum above the type's size, Truncated would leave the end of its buffer
  // uninitialised.
  static_assert(minimum <= sizeof(TypeParam));
  TypeParam full{};
  EXPECT_EQ(readSized<TypeParam>(nullptr), nullptr);
  const Truncated<TypeParam> below(full, minimum - 1), exact(full, minimum);
  EXPECT_EQ(readSized(below.get()), nullptr);
  // The same pointer comes back, so the result is a view of the caller's record and lives no
  // longer than it does.
  EXPECT_EQ(readSized(exact.get()), exact.get());
}

// The sizes sit on both sides of each field's end: exportFolder ends at byte 96, frameFenceMode at
// 100 and liveAudio at 104. At 95 the folder pointer lacks its last byte and counts as absent.
TEST(RecordSize, CoversAFieldOnlyWhenTheSizeReachesItsEnd) {
  TavrinPlayerConfig config{};
  // Only the first row spells out std::tuple; that fixes the element type for the braced rows
  // after it.
  for (auto [size, folder, fence, live] : {std::tuple{88u, false, false, false}, {95u, false, false, false},
                                           {96u, true, false, false}, {99u, true, false, false},
                                           {100u, true, true, false}, {104u, true, true, true}}) {
    config.size = size;
    EXPECT_EQ(covers(config, &TavrinPlayerConfig::exportFolder), folder) << size;
    EXPECT_EQ(covers(config, &TavrinPlayerConfig::frameFenceMode), fence) << size;
    EXPECT_EQ(covers(config, &TavrinPlayerConfig::liveAudio), live) << size;
  }
}

// A full configuration whose optional tail holds values that must not be read from shorter records.
TavrinPlayerConfig fullConfig() {
  // Static, because the returned record keeps a pointer to these bytes after the function has
  // ended.
  static const uint8_t image[] = {1, 2, 3, 4};
  TavrinPlayerConfig c{};
  c.size = sizeof c;
  c.bytecode = image;
  c.bytecodeSize = sizeof image;
  c.exportFolder = "/tmp/exports";
  c.frameFenceMode = 2;
  c.liveAudio = 1;
  return c;
}

// One row of the table below. The change is applied to a full record before it is cut to size;
// either function may be left empty.
struct ConfigCase {
  const char* name;
  uint32_t size;
  std::function<void(TavrinPlayerConfig&)> change;
  bool accepted;
  // Runs only for a config that was read, so a refused row has no use for it.
  std::function<void(const PlayerConfig&)> check;
};

TEST(PlayerConfigRead, AcceptsAndRefusesAsTheRecordSays) {
  const ConfigCase cases[] = {
      {"exactly 88 bytes reads no tail", 88, {}, true,
       [](const PlayerConfig& c) {
         // The source record held "/tmp/exports", 2 and 1 in these fields, but the buffer ends at
         // byte 88, so the defaults must appear.
         EXPECT_EQ(c.exportFolder, "");
         EXPECT_EQ(c.frameFenceMode, 0u);
         EXPECT_FALSE(c.liveAudio);
       }},
      {"87 bytes", 87, {}, false, {}},
      {"96 bytes reads the folder only", 96, [](auto& c) { c.frameFenceMode = 3; }, true,
       [](const PlayerConfig& c) {
         // Fence mode 3 is refused at 100 bytes. Here the field lies beyond the declared 96, so it
         // must not be validated either.
         EXPECT_EQ(c.exportFolder, "/tmp/exports");
         EXPECT_EQ(c.frameFenceMode, 0u);
       }},
      {"100 bytes with fence mode 3", 100, [](auto& c) { c.frameFenceMode = 3; }, false, {}},
      {"fence mode 2", 100, {}, true, [](const PlayerConfig& c) { EXPECT_EQ(c.frameFenceMode, 2u); }},
      {"104 bytes reads live audio", 104, {}, true, [](const PlayerConfig& c) { EXPECT_TRUE(c.liveAudio); }},
      {"a null folder is none", 104, [](auto& c) { c.exportFolder = nullptr; }, true,
       [](const PlayerConfig& c) { EXPECT_EQ(c.exportFolder, ""); }},
      {"both a path and an image", 104, [](auto& c) { c.bytecodePath = "player.js"; }, false, {}},
      {"an image pointer with size 0 and no path", 104, [](auto& c) { c.bytecodeSize = 0; }, false, {}},
      {"neither", 104,
       [](auto& c) {
         // Both are cleared because an image pointer with size 0 is already refused by the row
         // above.
         c.bytecode = nullptr;
         c.bytecodeSize = 0;
       },
       false, {}},
      {"a path alone", 104,
       [](auto& c) {
         // bytecodeSize stays 4, so a size without a pointer does not count as an image next to
         // the path.
         c.bytecode = nullptr;
         c.bytecodePath = "/opt/player.hbc";
       },
       true,
       [](const PlayerConfig& c) {
         EXPECT_EQ(c.bytecodePath, "/opt/player.hbc");
         EXPECT_TRUE(c.bytecode.empty());
       }},
      {"an empty path is no path", 104, [](auto& c) { c.bytecodePath = ""; }, true,
       [](const PlayerConfig& c) { EXPECT_EQ(c.bytecode, (std::vector<uint8_t>{1, 2, 3, 4})); }},
      {"defaults", 104, {}, true,
       [](const PlayerConfig& c) {
         // fullConfig leaves these three fields zero, and zero selects the default: 268,435,456 is
         // 256 MiB.
         EXPECT_EQ(c.heapLimit, 268'435'456u);
         EXPECT_EQ(c.timeLimitMs, 10'000u);
         EXPECT_EQ(c.sampleRate, 48'000);
       }},
      {"limits given", 104,
       [](auto& c) {
         c.heapLimit = 1 << 20;
         c.timeLimitMs = 50;
         // Any non-zero flag reads as true, so 7 does as well as 1.
         c.frameDrivenTime = 7;
         c.nullAudio = 1;
       },
       true,
       [](const PlayerConfig& c) {
         EXPECT_EQ(c.heapLimit, 1u << 20);
         EXPECT_EQ(c.timeLimitMs, 50u);
         EXPECT_TRUE(c.frameDrivenTime);
         EXPECT_TRUE(c.nullAudio);
         // Left at zero while its neighbours are set, which would expose flags read from the wrong
         // field.
         EXPECT_FALSE(c.useTestAdapter);
       }},
      {"rate -0 means the default", 104, [](auto& c) { c.sampleRate = -0.0; }, true,
       [](const PlayerConfig& c) { EXPECT_EQ(c.sampleRate, 48'000); }},
      {"rate 192000", 104, [](auto& c) { c.sampleRate = 192'000; }, true,
       [](const PlayerConfig& c) { EXPECT_EQ(c.sampleRate, 192'000); }},
      {"rate 192000.5", 104, [](auto& c) { c.sampleRate = 192'000.5; }, false, {}},
      {"rate -1", 104, [](auto& c) { c.sampleRate = -1; }, false, {}},
      {"rate infinity", 104, [](auto& c) { c.sampleRate = INFINITY; }, false, {}},
      {"rate NaN", 104, [](auto& c) { c.sampleRate = NAN; }, false, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TavrinPlayerConfig full = fullConfig();
    // Calling an empty std::function throws, hence the test before the call.
    if (test.change) test.change(full);
    const Truncated<TavrinPlayerConfig> record(full, test.size);
    // Starts at 99 so that a read which forgets to write the status is noticed, on success as well
    // as on refusal.
    TavrinPlayerStatus status = 99;
    const auto config = PlayerConfig::read(record.get(), status);
    EXPECT_EQ(config.has_value(), test.accepted);
    EXPECT_EQ(status, test.accepted ? TAVRIN_PLAYER_OK : TAVRIN_PLAYER_INVALID_ARGUMENT);
    if (config && test.check) test.check(*config);
  }
}

TEST(PlayerConfigRead, CopiesTheImageAndKeepsTheCallback) {
  uint8_t image[] = {9, 8, 7};
  int user = 0;
  TavrinPlayerConfig record = fullConfig();
  record.bytecode = image;
  record.bytecodeSize = sizeof image;
  record.callback = [](void*, const char*, size_t) {};
  record.user = &user;
  TavrinPlayerStatus status = 0;
  const auto config = PlayerConfig::read(&record, status);
  ASSERT_TRUE(config);
  // Changing the caller's array after the read tells a copy from a kept pointer: the config must
  // still hold 9, 8, 7.
  image[0] = 0;
  EXPECT_EQ(config->bytecode, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(config->callback, record.callback);
  // Unlike the image, user is passed through as the same address.
  EXPECT_EQ(config->user, &user);
  // Reset so that the error below can only come from the null record.
  status = 0;
  EXPECT_FALSE(PlayerConfig::read(nullptr, status));
  EXPECT_EQ(status, TAVRIN_PLAYER_INVALID_ARGUMENT);
}

// Zero, -0 and NaN select the default for their own side only, so -0 by 10 reads as 960 by 10. One
// negative side refuses the whole record, even when the other is fine.
TEST(PlayerWindowOptionsRead, TakesDefaultsAndRefusesNegativeSides) {
  struct Case {
    double width, height;
    bool accepted;
    double readWidth, readHeight;
  };
  const Case cases[] = {
      {-1, 100, false, 0, 0},   {100, -0.5, false, 0, 0}, {0, 0, true, 960, 540},
      {NAN, NAN, true, 960, 540}, {1280, 720, true, 1280, 720}, {-0.0, 10, true, 960, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TavrinPlayerWindowConfig record{};
    record.size = sizeof record;
    record.width = c.width;
    record.height = c.height;
    const auto options = PlayerWindowOptions::read(&record);
    // A fatal check, since the lines below dereference the options whenever a row is not refused.
    ASSERT_EQ(options.has_value(), c.accepted);
    if (!options) continue;
    EXPECT_EQ(options->width, c.readWidth);
    EXPECT_EQ(options->height, c.readHeight);
    EXPECT_EQ(options->title, "Tavrin");
  }
  TavrinPlayerWindowConfig titled{};
  // A declared size of 40 is enough for the title, display and fullScreen fields to be read.
  titled.size = 40;
  titled.title = "Stage";
  titled.display = 2;
  titled.fullScreen = 5;
  const auto options = PlayerWindowOptions::read(&titled);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Stage");
  EXPECT_EQ(options->display, 2u);
  EXPECT_TRUE(options->fullScreen);
}

// A sink with one route and its three callbacks, and with empty format and modifier lists, which
// are allowed. The lambdas capture nothing, so they convert to plain C function pointers.
TavrinPlayerFrameSink validSink() {
  TavrinPlayerFrameSink sink{};
  sink.size = sizeof sink;
  sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routeCount = 1;
  sink.bufferAdded = [](void*, const TavrinPlayerFrameBuffer*) {};
  sink.bufferRemoved = [](void*, uint32_t) {};
  sink.frameReady = [](void*, const TavrinPlayerFrameReady*) {};
  return sink;
}

TEST(FrameSinkOfferRead, RefusesEveryFailedCheck) {
  // The counts are one past their limits: 3 routes, 16 formats and 64 modifiers. A route value of
  // 3 is refused here, although frameRouteName falls back to "copy" for a value it does not know.
  const std::pair<const char*, std::function<void(TavrinPlayerFrameSink&)>> refused[] = {
      {"size 663", [](auto& s) { s.size = 663; }},
      {"route count 0", [](auto& s) { s.routeCount = 0; }},
      {"route count 4", [](auto& s) { s.routeCount = 4; }},
      {"a route of 3", [](auto& s) { s.routes[0] = 3; }},
      {"17 formats", [](auto& s) { s.formatCount = 17; }},
      {"65 modifiers", [](auto& s) { s.modifierCount = 65; }},
      {"no bufferAdded", [](auto& s) { s.bufferAdded = nullptr; }},
      {"no bufferRemoved", [](auto& s) { s.bufferRemoved = nullptr; }},
      {"no frameReady", [](auto& s) { s.frameReady = nullptr; }},
  };
  for (const auto& [name, change] : refused) {
    TavrinPlayerFrameSink sink = validSink();
    change(sink);
    EXPECT_FALSE(FrameSinkOffer::read(&sink)) << name;
  }
  EXPECT_FALSE(FrameSinkOffer::read(nullptr));
}

TEST(FrameSinkOfferRead, DropsDuplicateRoutesInOrderAndCopiesTheLists) {
  TavrinPlayerFrameSink sink = validSink();
  // Copy, copy, dmabuf must become copy, dmabuf. Dmabuf has the lower value, so sorting to remove
  // duplicates would break the sink's order of preference.
  sink.routes[0] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routes[1] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routes[2] = TAVRIN_PLAYER_ROUTE_DMABUF;
  sink.routeCount = 3;
  sink.formats[0] = 0x34324241;  // "AB24"
  sink.formatCount = 1;
  sink.modifiers[0] = 7;
  // Filling the last slot shows that all 64 entries are copied, including the zeros in between.
  sink.modifiers[63] = 9;
  sink.modifierCount = 64;
  sink.deviceUuid[15] = 0xEE;
  sink.hostFlag = 1;
  const auto offer = FrameSinkOffer::read(&sink);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->routes, (std::vector<TavrinPlayerFrameRoute>{TAVRIN_PLAYER_ROUTE_COPY, TAVRIN_PLAYER_ROUTE_DMABUF}));
  EXPECT_EQ(offer->formats, (std::vector<uint32_t>{0x34324241}));
  ASSERT_EQ(offer->modifiers.size(), 64u);
  EXPECT_EQ(offer->modifiers.back(), 9u);
  EXPECT_EQ(offer->deviceUuid[15], 0xEE);
  EXPECT_EQ(offer->hostFlag, 1u);
}

TEST(PlayerFrameInRead, ChecksSizesStrideAndPixels) {
  // Four bytes stand behind even the frame that claims 65,535 by 65,535, so read may test the
  // pointer but must not walk the pixels.
  static const uint8_t pixels[4] = {};
  const auto frame = [](uint32_t width, uint32_t height, uint32_t stride) {
    TavrinPlayerFrame f{};
    f.size = sizeof f;
    f.width = width;
    f.height = height;
    f.bytesPerRow = stride;
    f.pixels = pixels;
    return f;
  };
  // A row needs at least 4 bytes per pixel: width 10 takes a stride of 40 and refuses 39. The row
  // with width 65,536 has the largest possible stride, so only its width can be at fault.
  const std::pair<const char*, TavrinPlayerFrame> refused[] = {
      {"stride one short", frame(10, 10, 39)},
      {"width 0", frame(0, 10, 40)},
      {"height 0", frame(10, 0, 40)},
      {"width 65536", frame(65'536, 1, 0xFFFFFFFF)},
      {"height 65536", frame(1, 65'536, 4)},
      {"stride one short at the widest", frame(65'535, 1, 65'535 * 4 - 1)},
      {"no pixels", [&] { auto f = frame(1, 1, 4); f.pixels = nullptr; return f; }()},
      {"source width 65536", [&] { auto f = frame(1, 1, 4); f.sourceWidth = 65'536; return f; }()},
      {"source height 65536", [&] { auto f = frame(1, 1, 4); f.sourceHeight = 65'536; return f; }()},
      {"size 31", [&] { auto f = frame(1, 1, 4); f.size = 31; return f; }()},
  };
  for (const auto& [name, f] : refused) EXPECT_FALSE(PlayerFrameIn::read(&f)) << name;
  const TavrinPlayerFrame exact = frame(10, 10, 40);
  const auto read = PlayerFrameIn::read(&exact);
  ASSERT_TRUE(read);
  // Source sides left at zero take the frame's own width and height.
  EXPECT_EQ(read->sourceWidth, 10u);
  EXPECT_EQ(read->sourceHeight, 10u);
  // The largest accepted sides. Stride times height is 17,179,344,900 bytes, which does not fit in
  // 32 bits.
  TavrinPlayerFrame scaled = frame(65'535, 65'535, 65'535 * 4);
  scaled.sourceWidth = 1920;
  ASSERT_TRUE(PlayerFrameIn::read(&scaled));
  EXPECT_EQ(PlayerFrameIn::read(&scaled)->sourceWidth, 1920u);
}

TEST(PlayerOutputTapRead, NeedsItsCallback) {
  TavrinPlayerOutputTap tap{};
  tap.size = 24;
  EXPECT_FALSE(PlayerOutputTapIn::read(&tap));
  tap.callback = [](void*, const float* const*, size_t, size_t, uint64_t) {};
  EXPECT_TRUE(PlayerOutputTapIn::read(&tap));
  // The callback is still set, so only the size, one byte short, can cause this refusal.
  tap.size = 23;
  EXPECT_FALSE(PlayerOutputTapIn::read(&tap));
}

// The fallbacks differ: an unknown publish target is named "unknown", while an unknown route is
// named "copy".
TEST(PlayerEnums, NameEveryValueAndFallBackAsTheInterfaceSays) {
  const std::tuple<const char*, std::string_view, std::string_view> names[] = {
      {"source 0", sourceKindName(0), "camera"},    {"source 1", sourceKindName(1), "screen"},
      {"source 2", sourceKindName(2), "ndi"},       {"source 3", sourceKindName(3), "spout"},
      {"source 4", sourceKindName(4), "syphon"},    {"target 0", publishTargetName(0), "spout"},
      {"target 1", publishTargetName(1), "syphon"}, {"target 2", publishTargetName(2), "ndi"},
      {"target 3", publishTargetName(3), "unknown"}, {"route 0", frameRouteName(0), "dmabuf"},
      {"route 1", frameRouteName(1), "opaque"},     {"route 2", frameRouteName(2), "copy"},
      {"route 9", frameRouteName(9), "copy"},
  };
  for (const auto& [what, got, want] : names) EXPECT_EQ(got, want) << what;
}

}  // namespace
}  // namespace tavrin::player

// Declared outside the unnamed namespace, which would give them internal linkage and keep the
// linker from finding their definitions.
extern "C" size_t tavrinConfigSizeFromC(void);
extern "C" size_t tavrinFrameSinkSizeFromC(void);
extern "C" size_t tavrinPublishSinkTextureOffsetFromC(void);

TEST(PlayerHeader, CompilesAsCWithTheSameLayouts) {
  EXPECT_EQ(tavrinConfigSizeFromC(), sizeof(TavrinPlayerConfig));
  EXPECT_EQ(tavrinFrameSinkSizeFromC(), sizeof(TavrinPlayerFrameSink));
  // Equal total sizes can hide a shifted field, so the offset of the nested texture is compared as
  // well.
  EXPECT_EQ(tavrinPublishSinkTextureOffsetFromC(), offsetof(TavrinPlayerPublishSink, texture));
}

namespace tavrin::player {
namespace {

// syncKind stays 0, which needs no syncHandle.
TavrinPlayerSharedTexture validTexture() {
  TavrinPlayerSharedTexture t{};
  t.size = sizeof t;
  t.handle = 42;
  t.width = 1920;
  t.height = 1080;
  return t;
}

TEST(PlayerSharedTextureRead, ChecksHandleSizesAndSync) {
  const std::pair<const char*, std::function<void(TavrinPlayerSharedTexture&)>> refused[] = {
      {"size 55", [](auto& t) { t.size = 55; }},
      {"no handle", [](auto& t) { t.handle = 0; }},
      {"width 0", [](auto& t) { t.width = 0; }},
      {"height 65536", [](auto& t) { t.height = 65'536; }},
      {"sync kind 3", [](auto& t) { t.syncKind = 3; }},
      {"sync kind 2 without its handle", [](auto& t) { t.syncKind = 2; }},
  };
  for (const auto& [name, change] : refused) {
    TavrinPlayerSharedTexture t = validTexture();
    change(t);
    EXPECT_FALSE(PlayerSharedTextureIn::read(&t)) << name;
  }
  TavrinPlayerSharedTexture t = validTexture();
  // The same kind is refused above while its handle is 0, so the handle alone makes the
  // difference.
  t.syncKind = 2;
  t.syncHandle = 5;
  ASSERT_TRUE(PlayerSharedTextureIn::read(&t));
  EXPECT_EQ(PlayerSharedTextureIn::read(&t)->syncHandle, 5u);
}

// The rate and side sit at their read-back limits; the test below refuses 31 and 961.
TavrinPlayerPublishSink validReadBackSink() {
  TavrinPlayerPublishSink s{};
  s.size = sizeof s;
  s.mode = 0;
  s.framesPerSecond = 30;
  s.maxSide = 960;
  s.frame = [](void*, const TavrinPlayerFrame*, uint64_t) {};
  return s;
}

TEST(PlayerPublishSinkRead, ChecksModeRateSideAndCallbacks) {
  const std::pair<const char*, std::function<void(TavrinPlayerPublishSink&)>> refused[] = {
      {"size 119", [](auto& s) { s.size = 119; }},
      {"mode 2", [](auto& s) { s.mode = 2; }},
      {"rate 0", [](auto& s) { s.framesPerSecond = 0; }},
      {"rate 31 reading back", [](auto& s) { s.framesPerSecond = 31; }},
      {"no frame callback reading back", [](auto& s) { s.frame = nullptr; }},
      {"max side 0", [](auto& s) { s.maxSide = 0; }},
      {"max side 961", [](auto& s) { s.maxSide = 961; }},
      {"texture mode with a bad texture", [](auto& s) {
         // The rate of 60 is allowed in this mode, so the refusal comes from the texture, which
         // the helper left zeroed.
         s.mode = 1;
         s.framesPerSecond = 60;
       }},
      {"texture mode at 61", [](auto& s) {
         s.mode = 1;
         s.framesPerSecond = 61;
         // A valid texture leaves the rate as the only fault: texture mode allows 60, reading back
         // 30.
         s.texture = validTexture();
       }},
  };
  for (const auto& [name, change] : refused) {
    TavrinPlayerPublishSink s = validReadBackSink();
    change(s);
    EXPECT_FALSE(PlayerPublishSinkIn::read(&s)) << name;
  }
  TavrinPlayerPublishSink texture = validReadBackSink();
  texture.mode = 1;
  texture.framesPerSecond = 60;
  texture.frame = nullptr;  // the fallback is optional in texture mode, and so is its side
  texture.maxSide = 0;
  texture.texture = validTexture();
  const auto read = PlayerPublishSinkIn::read(&texture);
  ASSERT_TRUE(read);
  // Fatal, because the nested texture is optional and is dereferenced next.
  ASSERT_TRUE(read->texture);
  EXPECT_EQ(read->texture->handle, 42u);
  const TavrinPlayerPublishSink readBack = validReadBackSink();
  EXPECT_TRUE(PlayerPublishSinkIn::read(&readBack));
}

}  // namespace
}  // namespace tavrin::player
