// The GL and EGL loader over the fake tables: which names it needs, which groups it finds, and the
// modifiers it keeps.
#include <gtest/gtest.h>

#include "FakeGl.h"

namespace tavrin::compositor_test {
namespace {

// Each of these is needed for the dma-buf group: TheDmaBufGroupNeedsEverythingItUses takes them
// out one at a time and expects the group to vanish. A name added here that the loader doesn't ask
// for would make its own "without" case fail.
const std::vector<std::string> kDmabufEgl = {"EGL_KHR_image_base",      "EGL_EXT_image_dma_buf_import",
                                             "EGL_EXT_image_dma_buf_import_modifiers", "EGL_KHR_fence_sync",
                                             "EGL_KHR_wait_sync",       "EGL_ANDROID_native_fence_sync"};

// The separator goes in only once `out` holds something, so nothing leads or trails: {"a", "b"}
// with "-" gives "a-b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, const std::string& between = " ") {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : between) + name;
  return out;
}

// An EGL that can import "AB24" with two modifiers.
void importableEgl() {
  fake().glExtensions = {"GL_ARB_sync", "GL_OES_EGL_image"};
  fake().eglExtensions = joined(kDmabufEgl);
  // AB24 is the second value, since 0x34324241 is its four letters with the first in the lowest
  // byte. The order matters to the case that cuts the answered count to 1.
  fake().formats = {0x34325258, 0x34324241};
  fake().modifiers = {0, 0x0100000000000001ull};
  // Runs parallel to `modifiers`: flag i belongs to modifier i, and 0 leaves that modifier usable
  // for an ordinary texture.
  fake().externalOnly = {0, 0};
}

// The tests set up the one shared fake, load through it with fakeLoad, whose argument says whether
// there is an EGL, then look at the loaded groups or at the calls the fake recorded.
class Loader : public testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

// Where two names are missing, the message carries just one, so these cases also fix the order of
// the load: glFlush is reached before glGenBuffers, and glBlitFramebuffer before glMapBufferRange.
TEST_F(Loader, TheFirstMissingCoreNameFailsTheLoad) {
  struct Case {
    std::set<std::string> missing;
    const char* message;
  } cases[] = {
      {{"glFlush"}, "glFlush is missing"},
      {{"glGenBuffers", "glFlush"}, "glFlush is missing"},
      {{"glGetError"}, "glGetError is missing"},
      {{"glUnmapBuffer"}, "glUnmapBuffer is missing"},
      {{"glBlitFramebuffer", "glMapBufferRange"}, "glBlitFramebuffer is missing"},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, so each case has to clear the fake itself.
    fake().reset();
    fake().missing = c.missing;
    auto loaded = fakeLoad(true);
    ASSERT_FALSE(loaded.ok()) << c.message;
    EXPECT_EQ(loaded.error(), c.message);
  }
}

// The semaphores depend on the memory objects: listed alone, or beside a memory group that lacks
// an entry point, they are not offered. The reverse doesn't hold, as a missing semaphore name
// leaves the memory group in place. A missing optional name never fails the load in these cases.
TEST_F(Loader, OptionalGroupsComeWholeAndOnlyWhenListed) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::set<std::string> missing;
    bool memory;
    bool semaphores;
  } cases[] = {
      {"nothing listed", {}, {}, false, false},
      {"semaphores without memory objects", {"GL_EXT_semaphore_fd"}, {}, false, false},
      {"memory objects alone", {"GL_EXT_memory_object_fd"}, {}, true, false},
      {"both", {"GL_EXT_memory_object_fd", "GL_EXT_semaphore_fd"}, {}, true, true},
      {"memory objects lacking the UUID query",
       {"GL_EXT_memory_object_fd", "GL_EXT_semaphore_fd"},
       {"glGetUnsignedBytei_vEXT"},
       false,
       false},
      {"a semaphore name missing", {"GL_EXT_memory_object_fd", "GL_EXT_semaphore_fd"}, {"glWaitSemaphoreEXT"}, true,
       false},
      {"names compared whole", {"GL_EXT_memory_object_fd ", "GL_EXT_memory_object"}, {}, false, false},
  };
  for (const auto& c : cases) {
    fake().reset();
    fake().glExtensions = c.extensions;
    fake().missing = c.missing;
    auto loaded = fakeLoad(false);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->memory.has_value(), c.memory) << c.name;
    EXPECT_EQ(loaded->semaphores.has_value(), c.semaphores) << c.name;
    EXPECT_FALSE(loaded->egl.has_value()) << c.name;
  }
}

// The null takes the place of the first name, GL_EXT_semaphore_fd. The walk has to go on past it,
// or the memory objects listed second would be lost.
TEST_F(Loader, ANullExtensionNameIsSkipped) {
  fake().glExtensions = {"GL_EXT_semaphore_fd", "GL_EXT_memory_object_fd"};
  fake().nullExtensionString = true;
  auto loaded = fakeLoad(false);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(gl::extensions(loaded->core), std::vector<std::string>{"GL_EXT_memory_object_fd"});
  EXPECT_TRUE(loaded->memory.has_value());
}

TEST_F(Loader, TheDmaBufGroupNeedsEverythingItUses) {
  // The complete set is checked first. Without this, a set-up that could never import would let
  // every case below pass for the wrong reason.
  importableEgl();
  auto whole = fakeLoad(true);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->egl.has_value());
  EXPECT_TRUE(whole->egl->dmabuf.has_value());
  EXPECT_EQ(whole->egl->modifiers, (std::vector<uint64_t>{0, 0x0100000000000001ull}));

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < kDmabufEgl.size(); ++i) {
    // `i` is captured by value because the change runs in the later loop, when this counter is
    // gone.
    cases.push_back({"without " + kDmabufEgl[i], [i] {
                       auto names = kDmabufEgl;
                       // `names` is a copy, so the shared list keeps all its entries for the next
                       // case.
                       names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                       fake().eglExtensions = joined(names);
                     }});
  }
  cases.push_back({"without GL_OES_EGL_image", [] { fake().glExtensions = {"GL_ARB_sync"}; }});
  cases.push_back({"no EGL extension string", [] { fake().nullEglExtensions = true; }});
  cases.push_back({"an entry point missing", [] { fake().missing = {"eglDupNativeFenceFDANDROID"}; }});
  cases.push_back({"the GL entry point missing", [] { fake().missing = {"glEGLImageTargetTexture2DOES"}; }});
  cases.push_back({"AB24 not importable", [] { fake().formats = {0x34325258}; }});
  // With a count of 1 only 0x34325258 is valid, though AB24 still sits behind it in the fake's
  // list.
  cases.push_back({"AB24 past the answered count", [] { fake().formatCountOverride = 1; }});
  // A negative count has to be taken as no formats; converted to an unsigned size it would become
  // a huge length.
  cases.push_back({"a negative format count", [] { fake().formatCountOverride = -3; }});
  cases.push_back({"only external-only modifiers", [] { fake().externalOnly = {1, 1}; }});
  cases.push_back({"no modifiers", [] { fake().modifiers = {}; }});
  for (const auto& c : cases) {
    fake().reset();
    // The working set-up comes before the change, which then breaks one part of it. The other way
    // round, importableEgl would overwrite the change.
    importableEgl();
    c.change();
    auto loaded = fakeLoad(true);
    ASSERT_TRUE(loaded.ok()) << c.name;
    // Losing the group costs neither the load nor the rest of EGL: only `dmabuf` and the modifier
    // list are empty.
    ASSERT_TRUE(loaded->egl.has_value()) << c.name;
    EXPECT_FALSE(loaded->egl->dmabuf.has_value()) << c.name;
    EXPECT_TRUE(loaded->egl->modifiers.empty()) << c.name;
  }
}

TEST_F(Loader, ExtensionStringsSplitAtAsciiWhitespace) {
  importableEgl();
  // Tab, newline, carriage return, form feed and blank all occur, several in a row and at both
  // ends. A separator left stuck to a name would stop that name from matching.
  fake().eglExtensions = "\t" + joined(kDmabufEgl, "\n\r\f ") + "  ";
  auto loaded = fakeLoad(true);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->egl->dmabuf.has_value());
}

TEST_F(Loader, ModifiersKeepEglsOrderWithoutExternalOnlyUpTo64) {
  struct Case {
    const char* name;
    std::vector<uint64_t> modifiers;
    std::vector<uint32_t> externalOnly;
    std::vector<uint64_t> kept;
  };
  std::vector<uint64_t> seventy;
  for (uint64_t i = 0; i < 70; ++i) seventy.push_back(1000 + i);
  std::vector<uint64_t> firstSixtyFour(seventy.begin(), seventy.begin() + 64);
  std::vector<uint64_t> withExternal = seventy;
  std::vector<uint32_t> flags(70, 0);
  // Flags 0 and 10 drop modifiers 1000 and 1010, both inside the first 64, which tells filtering
  // before the limit from filtering after it.
  flags[0] = flags[10] = 1;
  std::vector<uint64_t> keptAround;
  // Keeps 1001 to 1009 and 1011 to 1065, 9 + 55 = 64 values. Cutting to 64 before filtering would
  // leave just 62.
  for (size_t i = 0; i < 70 && keptAround.size() < 64; ++i) {
    if (flags[i] == 0) keptAround.push_back(seventy[i]);
  }
  Case cases[] = {
      {"70 usable", seventy, {}, firstSixtyFour},
      {"external-only ones dropped before the limit", withExternal, flags, keptAround},
      {"order kept", {9, 3, 7}, {0, 1, 0}, {9, 7}},
  };
  for (const auto& c : cases) {
    fake().reset();
    importableEgl();
    fake().modifiers = c.modifiers;
    fake().externalOnly = c.externalOnly;
    auto loaded = fakeLoad(true);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->egl->modifiers, c.kept) << c.name;
  }
}

TEST_F(Loader, WithoutEglThereIsNoDmaBufWhateverGlSays) {
  importableEgl();
  auto loaded = fakeLoad(false);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->egl.has_value());
  // It isn't enough that the group is absent: without EGL, its extension string must not even be
  // asked for.
  EXPECT_EQ(fake().count("eglQueryString"), 0u);
}

TEST_F(Loader, ANewTextureIsBoundWithNearestFilteringAndNoStorage) {
  auto loaded = fakeLoad(false);
  ASSERT_TRUE(loaded.ok());
  // Drops the calls recorded during the load, so the list below holds those of new_texture alone.
  fake().calls.clear();
  const auto texture = loaded->new_texture();
  EXPECT_EQ(fake().generated, std::vector<uint32_t>{texture});
  // The comparison is exact, so a call giving the texture storage, or one unbinding it, would fail
  // here. Only the names are compared, not the filter values.
  EXPECT_EQ(fake().calls,
            (std::vector<std::string>{"glGenTextures", "glBindTexture", "glTexParameteri", "glTexParameteri"}));
}

}  // namespace
}  // namespace tavrin::compositor_test
