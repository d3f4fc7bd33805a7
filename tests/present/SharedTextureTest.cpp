// Shared textures on a platform that imports none: which records are malformed, and the fixed refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "views/PlayerCanvas.h"
#include "views/SharedTextureHandle.h"

namespace tavrin::player {
namespace {

// Each test hands records or handles to the shared-texture functions and expects a refusal with a
// particular text or status. The records start from this valid one and have a field or two
// changed, so the error shows which rule was met first: a malformed record gets one text, and a
// well-formed one gets the text for a kind that is not imported. The remaining tests call the
// handle's copy and access methods and the adapter query directly.
TavrinPlayerSharedTexture validShared() {
  TavrinPlayerSharedTexture record{};
  record.size = 56;
  record.kind = 1;
  record.handle = 42;
  record.width = 640;
  record.height = 360;
  return record;
}

TEST(SharedTextureHold, MalformedRecordsAndValidOnesGetTheirOwnTexts) {
  // Pins the size that validShared writes as a plain 56; size 55 below is one byte too short.
  static_assert(sizeof(TavrinPlayerSharedTexture) == 56);
  struct Case {
    const char* name;
    std::function<void(TavrinPlayerSharedTexture&)> change;
    const char* error;
  };
  // Sides run from 1 to 65535, so 65535 passes the record check and 65536 does not. Only sync kind
  // 2 needs a sync handle; kind 1 passes without one.
  const Case cases[] = {
      {"size 55", [](auto& r) { r.size = 55; }, kSharedTextureMalformed},
      {"size 56", [](auto&) {}, kSharedTextureKindNotImported},
      {"zero handle", [](auto& r) { r.handle = 0; }, kSharedTextureMalformed},
      {"width 0", [](auto& r) { r.width = 0; }, kSharedTextureMalformed},
      {"height 65536", [](auto& r) { r.height = 65536; }, kSharedTextureMalformed},
      {"sides 65535", [](auto& r) { r.width = r.height = 65535; }, kSharedTextureKindNotImported},
      {"sync kind 3", [](auto& r) { r.syncKind = 3; }, kSharedTextureMalformed},
      {"sync kind 2 without a handle", [](auto& r) { r.syncKind = 2; }, kSharedTextureMalformed},
      {"sync kind 2 with a handle",
       [](auto& r) {
         r.syncKind = 2;
         r.syncHandle = 9;
       },
       kSharedTextureKindNotImported},
      {"sync kind 1 without a handle", [](auto& r) { r.syncKind = 1; }, kSharedTextureKindNotImported},
  };
  for (const Case& c : cases) {
    TavrinPlayerSharedTexture record = validShared();
    c.change(record);
    std::string error;
    EXPECT_EQ(SharedTextureHandle::hold(&record, error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  std::string error;
  EXPECT_EQ(SharedTextureHandle::hold(nullptr, error), nullptr);
  EXPECT_EQ(error, kSharedTextureMalformed);
  // Kinds 0 to 7 are tried, so the refusal does not hang on the kind used in the records above.
  for (TavrinPlayerSharedTextureKind kind = 0; kind < 8; ++kind) EXPECT_FALSE(importsSharedTexture(kind)) << kind;
}

TEST(SharedTextureHold, CopiesAndAccessFailWithTheFixedTextAndNeverLend) {
  SharedTextureHandle handle(2, 64, 32);
  EXPECT_EQ(handle.kind(), 2u);
  EXPECT_EQ(handle.width(), 64u);
  EXPECT_EQ(handle.height(), 32u);
  // Separate strings, so that each call has to write its own text.
  std::string into, from, access;
  EXPECT_FALSE(handle.copyInto({}, {}, into));
  EXPECT_FALSE(handle.copyFrom({}, {}, from));
  bool lent = false;
  // The callback must not run on a refusal; `lent` would record it.
  EXPECT_FALSE(handle.access({}, access, [&](const wgpu::Texture&) { lent = true; }));
  EXPECT_EQ(into, "this system imports no shared texture");
  EXPECT_EQ(from, "this system imports no shared texture");
  EXPECT_EQ(access, "this system imports no shared texture");
  EXPECT_FALSE(lent);
}

TEST(SharedTextureHold, AdapterRecordIsLeftUntouchedWithFour) {
  TavrinPlayerGpuAdapter record;
  // A non-zero pattern makes any later write visible in the byte comparison, even a write of
  // zeros.
  std::memset(&record, 0xab, sizeof record);
  record.size = sizeof record;
  TavrinPlayerGpuAdapter before = record;
  // Merely a non-null address, no real device; the answer must be the same as for null.
  int device = 0;
  EXPECT_EQ(readGpuAdapter(&device, record), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(readGpuAdapter(nullptr, record), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

}  // namespace
}  // namespace tavrin::player
