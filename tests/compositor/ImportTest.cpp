// Importing a dma-buf through the fake EGL, waiting on a sync file, and freeing what an import holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "FakeGl.h"

namespace tavrin::compositor_test {
namespace {

// Runs the import, wait and free functions against the fake EGL and checks them through what the
// fake recorded. The fixture prepares the shared fake, loads through it and clears the call list,
// so each test sees only its own calls. Imports use made-up descriptor numbers such as 40, because
// the fake just copies them; waits use real duplicated descriptors, because closing is checked
// with the kernel.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each plane gets its own offset and stride, so mixed-up planes show: plane 0 has 0 and 2560 (640
// pixels of 4 bytes), plane 1 has 100 and 2561. The record's descriptors are -1, since the real
// ones are passed separately. Four planes are filled whatever count is claimed, which allows a
// record claiming 5.
TavrinPlayerFrameBuffer bufferRecord(uint32_t planes, uint64_t modifier) {
  TavrinPlayerFrameBuffer buffer{};
  buffer.size = 104;
  buffer.id = 7;
  buffer.width = 640;
  buffer.height = 360;
  buffer.fourcc = gl::kDrmFormatAbgr8888;
  buffer.modifier = modifier;
  buffer.planeCount = planes;
  for (uint32_t k = 0; k < 4; ++k) buffer.planes[k] = {-1, 100 * k, 2560 + k};
  return buffer;
}

class Import : public testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because the fake is shared, and the extensions, formats and modifiers
    // must be in place before the load that queries them.
    fake().reset();
    fake().glExtensions = {"GL_OES_EGL_image"};
    fake().eglExtensions =
        "EGL_KHR_image_base EGL_EXT_image_dma_buf_import EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_fence_sync "
        "EGL_KHR_wait_sync EGL_ANDROID_native_fence_sync";
    fake().formats = {0x34324241};
    fake().modifiers = {0};
    auto loaded = fakeLoad(true);
    ASSERT_TRUE(loaded.ok());
    gl_.emplace(std::move(*loaded));
    ASSERT_TRUE(gl_->egl->dmabuf.has_value());
    fake().calls.clear();
  }

  const gl::Egl& egl() { return *gl_->egl; }

  std::optional<gl::Gl> gl_;
};

TEST_F(Import, AttributeListsHoldEachPlaneAndTheModifierOnlyWhenItApplies) {
  const int fds[] = {40, 41};
  auto one = gl::Egl::import(egl(), bufferRecord(1, gl::kDrmFormatModInvalid), std::span(fds, 1));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, fake().image);
  auto two = gl::Egl::import(egl(), bufferRecord(2, gl::kDrmFormatModInvalid), fds);
  ASSERT_TRUE(two.ok());
  // The 64-bit modifier travels as two 32-bit halves, low first: here 2 and then 0x01000000,
  // repeated after each plane.
  auto modified = gl::Egl::import(egl(), bufferRecord(2, 0x0100000000000002ull), fds);
  ASSERT_TRUE(modified.ok());

  ASSERT_EQ(fake().imageAttributes.size(), 3u);
  EXPECT_EQ(fake().imageAttributes[0], (std::vector<int32_t>{0x3057, 640, 0x3056, 360, 0x3271, 0x34324241, 0x3272, 40,
                                                             0x3273, 0, 0x3274, 2560, 0x3038}));
  // Three pairs for size and format, three pairs for each of two planes and the terminator: 6 + 12
  // + 1 = 19, with no modifier entries.
  EXPECT_EQ(fake().imageAttributes[1].size(), 19u);
  EXPECT_EQ(fake().imageAttributes[2],
            (std::vector<int32_t>{0x3057, 640, 0x3056, 360, 0x3271, 0x34324241,
                                  0x3272, 40, 0x3273, 0, 0x3274, 2560, 0x3443, 2, 0x3444, 0x01000000,
                                  0x3275, 41, 0x3276, 100, 0x3277, 2561, 0x3445, 2, 0x3446, 0x01000000, 0x3038}));
}

TEST_F(Import, BadPlaneSetsAndOutOfRangeNumbersFailBeforeAnyEglCall) {
  const int fds[] = {40, 41, 42, 43, 44};
  struct Case {
    const char* name;
    TavrinPlayerFrameBuffer buffer;
    size_t fdCount;
    const char* message;
  };
  auto offset = bufferRecord(1, gl::kDrmFormatModInvalid);
  // EGL attributes are signed 32-bit numbers, so 2^31 is the first value that does not fit.
  offset.planes[0].offset = 0x80000000u;
  auto stride = bufferRecord(2, 5);
  // Only the second plane is bad here, so the check has to reach beyond the first.
  stride.planes[1].stride = 0xffffffffu;
  auto width = bufferRecord(1, gl::kDrmFormatModInvalid);
  width.width = 0x80000000u;
  Case cases[] = {
      {"5 planes", bufferRecord(5, 0), 5, "the buffer has 5 planes and 5 fds"},
      {"2 planes, 1 fd", bufferRecord(2, 0), 1, "the buffer has 2 planes and 1 fds"},
      {"no planes", bufferRecord(0, 0), 0, "the buffer has 0 planes and 0 fds"},
      {"offset 2^31", offset, 1, "out of range integral type conversion attempted"},
      {"stride of the second plane", stride, 2, "out of range integral type conversion attempted"},
      {"width 2^31", width, 1, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    auto image = gl::Egl::import(egl(), c.buffer, std::span(fds, c.fdCount));
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error(), c.message) << c.name;
  }
  // The cleared call list is still empty, so each case failed before EGL was asked for anything.
  EXPECT_TRUE(fake().calls.empty());

  // 2^31 - 1 is the largest offset that fits and must still be accepted.
  auto largest = bufferRecord(1, gl::kDrmFormatModInvalid);
  largest.planes[0].offset = 0x7fffffffu;
  EXPECT_TRUE(gl::Egl::import(egl(), largest, std::span(fds, 1)).ok());
}

TEST_F(Import, WithoutTheDmaBufGroupNothingIsImportedOrWaitedOn) {
  auto plain = fakeLoad(false);
  ASSERT_TRUE(plain.ok());
  // This record never went through the loader, so it has no dma-buf group.
  gl::Egl none = fakeEgl();
  const int fds[] = {40};
  auto image = gl::Egl::import(none, bufferRecord(1, 0), fds);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "EGL imports no dma-buf");
  // The wait must close the descriptor even when it cannot start, so a real one is needed to see
  // it.
  int fence = dup(0);
  EXPECT_EQ(gl::Egl::wait(none, fence), "EGL waits on no sync_file");
  EXPECT_FALSE(isOpen(fence));
}

TEST_F(Import, AWaitAlwaysConsumesItsDescriptor) {
  struct Case {
    const char* name;
    bool refuse;
    int32_t answer;
    std::optional<std::string> message;
  } cases[] = {
      {"waited", false, 1, std::nullopt},
      {"refused sync", true, 1, "EGL refused the sync_file"},
      {"not waited", false, 0, "EGL did not wait on the sync_file"},
  };
  for (const auto& c : cases) {
    // When the sync is refused, the fake never takes the descriptor, so the wait itself has to
    // close it. In the other rows the fake closes it when the sync is destroyed.
    fake().refuseSync = c.refuse;
    fake().waitAnswer = c.answer;
    int fence = dup(0);
    EXPECT_EQ(gl::Egl::wait(egl(), fence), c.message) << c.name;
    EXPECT_FALSE(isOpen(fence)) << c.name;
  }
}

TEST_F(Import, FreeingAnImportReleasesWhatItHolds) {
  fake().calls.clear();
  // A null image must be skipped and only the texture deleted; the next call is the reverse, with
  // texture 0 skipped and the image destroyed.
  gl::free_import(*gl_, gl::DmaBufImport{5, nullptr});
  EXPECT_EQ(fake().deleted, (std::vector<std::pair<std::string, uint32_t>>{{"glDeleteTextures", 5}}));
  EXPECT_EQ(fake().count("eglDestroyImageKHR"), 0u);
  gl::free_import(*gl_, gl::DmaBufImport{0, fake().image});
  EXPECT_EQ(fake().count("eglDestroyImageKHR"), 1u);
  EXPECT_EQ(fake().deleted.size(), 1u);

  // A second load with other extensions starts from a fresh fake, which also empties the deleted
  // list.
  fake().reset();
  fake().glExtensions = {"GL_EXT_memory_object_fd"};
  auto opaque = fakeLoad(false);
  ASSERT_TRUE(opaque.ok());
  ASSERT_TRUE(opaque->memory.has_value());
  gl::free_import(*opaque, gl::OpaqueImport{9, 0});
  EXPECT_EQ(fake().deleted, (std::vector<std::pair<std::string, uint32_t>>{{"glDeleteMemoryObjectsEXT", 9}}));

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  gl::free_import(*opaque, gl::CopyImport{mapping, page});
  unsigned char resident = 0;
  // mincore fails with ENOMEM for a range that is not mapped, which shows that the copy's mapping
  // was released.
  EXPECT_EQ(mincore(mapping, page, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
}  // namespace tavrin::compositor_test
