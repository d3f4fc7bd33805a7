// A taken frame is lent to the program, never copied: this binary replaces operator new and delete to watch
// the one allocation of a frame's size, from the copy that stores it to the free after collection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "MediaBindRig.h"

namespace {

// The replaced operators recognise a frame by its exact size alone, 2048 × 1536 × 4 = 12,582,912
// bytes, and remember the latest such block. The test stores a frame, takes it from script,
// compares the two addresses, then drops the buffer and collects until that block is freed.
constexpr std::size_t kFrameBytes = 2048u * 1536u * 4u;

// These are atomic because the operators serve every thread, and constant-initialised so that
// allocations made before main find them ready.
std::atomic<std::size_t> gFrameSized{0};
std::atomic<std::size_t> gFrameSizedFreed{0};
std::atomic<void*> gLastFrameSized{nullptr};
std::atomic<bool> gFreedLast{false};

void* takeAllocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (size == kFrameBytes) {
    gFrameSized.fetch_add(1);
    gLastFrameSized.store(p);
    gFreedLast.store(false);
  }
  return p;
}

void takeRelease(void* p) noexcept {
  if (!p) return;
  if (p == gLastFrameSized.load()) {
    gFrameSizedFreed.fetch_add(1);
    gFreedLast.store(true);
    // Cleared before the free, since malloc may hand the same address to an unrelated block whose
    // release would then be counted as the frame's.
    gLastFrameSized.store(nullptr);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return takeAllocate(size); }
void* operator new[](std::size_t size) { return takeAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return takeAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return takeAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { takeRelease(p); }
void operator delete[](void* p) noexcept { takeRelease(p); }
void operator delete(void* p, std::size_t) noexcept { takeRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { takeRelease(p); }

namespace tavrin::player {
namespace {

using testing::MediaBindImage;
using testing::MediaBindRig;

TEST(LiveSourcesTake, ALargeFrameIsLentNotCopiedAndFreedWithItsBuffer) {
  MediaBindRig rig;
  const MediaBindImage image(2048, 1536, 9);
  for (int round = 0; round < 2; ++round) {
    // The image's own pixel vector has a frame's size and was already counted, so each round
    // compares with a fresh baseline.
    const std::size_t before = gFrameSized.load();
    ASSERT_EQ(rig.sources->frameIn(LiveSourceKind::camera, 1, image.view()), PlayerLiveSources::kStored);
    ASSERT_EQ(gFrameSized.load(), before + 1) << "the stored copy is the one allocation of a frame's size";
    void* stored = gLastFrameSized.load();

    rig.run("globalThis.got = __tavrinLiveSources.take('camera', 1);");
    EXPECT_EQ(gFrameSized.load(), before + 1) << "round " << round << ": taking allocated a frame's size";
    const void* lent = nullptr;
    rig.host->onJs([&] {
      jsi::Runtime& rt = *rig.host->host->runtime();
      lent = rt.global().getPropertyAsObject(rt, "got").getPropertyAsObject(rt, "pixels").getArrayBuffer(rt).data(rt);
    });
    EXPECT_EQ(lent, stored) << "the program's buffer is the frame's own bytes";
    // Byte 1 of a pixel is green, the row's low byte: 1535 % 256 = 255.
    EXPECT_EQ(rig.text("new Uint8Array(got.pixels)[(1535 * 2048 + 300) * 4 + 1]"), std::to_string(1535 % 256));
    EXPECT_FALSE(gFreedLast.load()) << "the buffer keeps the frame";

    rig.run("globalThis.got = null;");
    // One collection may not reach the buffer, so up to ten are tried.
    for (int i = 0; i < 10 && !gFreedLast.load(); ++i) rig.collectGarbage();
    EXPECT_TRUE(gFreedLast.load()) << "round " << round << ": the frame is freed once its buffer is collected";
  }
}

}  // namespace
}  // namespace tavrin::player
