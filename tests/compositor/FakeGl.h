// A GL and EGL of the test's own behind the loader's proc-address lookups: it answers what a test sets,
// records what is called, and hands out GL names from a counter. One process-wide instance.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "player/compositor/gl/Gl.h"

namespace tavrin::compositor_test {

namespace gl = shell::player::compositor::gl;

struct FakeGl {
  std::set<std::string> missing;  // names the lookups answer null for
  std::vector<std::string> glExtensions;
  bool nullExtensionString = false;  // glGetStringi answers null for the first entry
  std::string eglExtensions;
  bool nullEglExtensions = false;
  std::vector<int32_t> formats;
  std::vector<uint64_t> modifiers;
  std::vector<uint32_t> externalOnly;
  int32_t formatCountOverride = 0;  // non-zero: the count the format query answers instead
  std::array<uint8_t, 16> uuid{};
  std::vector<uint32_t> pendingErrors;  // glGetError answers these first, then 0

  gl::EGLImage image = reinterpret_cast<gl::EGLImage>(0x1a6e);
  bool refuseSync = false;
  int32_t waitAnswer = 1;

  // Syncs: handed out by glFenceSync from a counter; glClientWaitSync answers signalled for these.
  std::set<uintptr_t> signalledSyncs;
  bool everySyncSignalled = false;
  uintptr_t nextSync = 0x5000;
  std::vector<uintptr_t> deletedSyncs;
  std::array<uint8_t, 64> mapped{};  // what the pack buffer maps to
  bool refuseMap = false;
  std::vector<std::array<int32_t, 4>> readPixels;  // x, y, width, height of each read
  std::vector<std::array<int32_t, 10>> blits;  // each glBlitFramebuffer's eight corners, mask and filter
  std::vector<uint64_t> waitTimeouts;  // each glClientWaitSync's time-out
  bool nativeFences = false;  // eglDupNativeFenceFDANDROID answers a fresh descriptor, else -1
  std::vector<std::array<int32_t, 2>> textureImages;  // width and height of each glTexImage2D
  std::vector<int32_t> importedSemaphoreFds;          // each glImportSemaphoreFdEXT's descriptor (GL closes it)
  bool refuseSemaphoreImport = false;  // glImportSemaphoreFdEXT raises GL_INVALID_OPERATION and keeps no fd
  std::vector<std::pair<uint32_t, uint32_t>> semaphoreWaits;  // (texture, layout) of each glWaitSemaphoreEXT

  std::vector<std::string> calls;  // every recorded call, by name
  std::vector<std::vector<int32_t>> imageAttributes;
  std::vector<uint32_t> generated;  // names handed out by glGen*/glCreate*
  std::vector<std::pair<std::string, uint32_t>> deleted;  // (call, name)
  uint32_t nextName = 1;

  void reset() { *this = FakeGl(); }
  size_t count(const std::string& call) const;
};

FakeGl& fake();

// The lookup both paths use: GL names and, through the EGL record, EGL's.
void* fakeProc(const char* name);
// An EGL record whose functions are the fake's; its display is a fixed token.
gl::Egl fakeEgl();
inline constexpr uintptr_t kFakeDisplay = 0xd15;

// A whole load over the fake: EGL with `egl`, GLX-like otherwise.
shell::player::Result<gl::Gl> fakeLoad(bool egl);

}  // namespace tavrin::compositor_test
