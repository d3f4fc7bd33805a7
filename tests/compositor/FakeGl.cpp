/*
 * Stands in for a GL and EGL driver with plain functions over the single state object behind
 * fake(): tests put answers into it and read back what was asked. A name lookup goes through
 * fakeProc to a table that is built once, and fakeLoad hands that lookup to the loader, so the
 * code under test reaches these functions through its own pointers. The functions read the state
 * at each call, so most settings may change after a load. The set of missing names is consulted
 * only during lookup and has to be filled before loading.
 */
#include "FakeGl.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace tavrin::compositor_test {

namespace {

using gl::kDrmFormatAbgr8888;
using gl::kEglExtensions;
using gl::kEglNone;
using gl::kEglSyncNativeFenceFdAndroid;
using gl::EGLBoolean;
using gl::EGLDisplay;
using gl::EGLImage;
using gl::EGLint;
using gl::EGLSync;
using gl::kGlNumExtensions;
using gl::GLbitfield;
using gl::GLboolean;
using gl::GLsync;
using gl::GLenum;
using gl::GLint;
using gl::GLsizei;
using gl::GLuint;

void record(const char* name) { fake().calls.emplace_back(name); }

// One counter serves all kinds of object, so a texture and a buffer never share a name between
// resets. It starts at 1, which keeps 0 free: after a reset, two textures get 1 and 2 and the next
// buffer gets 3.
void generate(const char* name, GLsizei n, GLuint* out) {
  record(name);
  for (GLsizei i = 0; i < n; ++i) {
    out[i] = fake().nextName++;
    fake().generated.push_back(out[i]);
  }
}

// One call is recorded however many names it carries, but each name gets its own entry in the
// deleted list, 0 included.
void remove(const char* name, GLsizei n, const GLuint* names) {
  record(name);
  for (GLsizei i = 0; i < n; ++i) fake().deleted.emplace_back(name, names[i]);
}

// A fake that only records its call, for the entry points whose behaviour no test looks at.
template <class F>
struct Quiet;
// The specialisation takes a function-pointer type apart, so each entry point gets a stub with
// exactly its own signature.
template <class R, class... A>
struct Quiet<R (*)(A...)> {
  // A non-void stub answers a value-initialised result, which is 0 for a number and null for a
  // pointer.
  static R call(A...) {
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

// Hands out queued errors oldest first, one per call, then 0. The call itself is not recorded, so
// error checks do not show up in the call list.
GLenum fakeGetError() {
  auto& errors = fake().pendingErrors;
  if (errors.empty()) return 0;
  GLenum first = errors.front();
  errors.erase(errors.begin());
  return first;
}
// Only the extension count is answered; for other names the caller's variable keeps the value it
// had.
void fakeGetIntegerv(GLenum name, GLint* out) {
  record("glGetIntegerv");
  if (name == kGlNumExtensions) *out = static_cast<GLint>(fake().glExtensions.size());
}
// The pointer leads into the string held by the fake, so it is good only until the extension list
// changes or is reset.
const uint8_t* fakeGetStringi(GLenum, GLuint i) {
  if (i == 0 && fake().nullExtensionString) return nullptr;
  if (i >= fake().glExtensions.size()) return nullptr;
  return reinterpret_cast<const uint8_t*>(fake().glExtensions[i].c_str());
}
void fakeGenTextures(GLsizei n, GLuint* out) { generate("glGenTextures", n, out); }
void fakeDeleteTextures(GLsizei n, const GLuint* names) { remove("glDeleteTextures", n, names); }
void fakeBindTexture(GLenum, GLuint) { record("glBindTexture"); }
void fakeTexParameteri(GLenum, GLenum, GLint) { record("glTexParameteri"); }
void fakeGenFramebuffers(GLsizei n, GLuint* out) { generate("glGenFramebuffers", n, out); }
void fakeDeleteFramebuffers(GLsizei n, const GLuint* names) { remove("glDeleteFramebuffers", n, names); }
void fakeGenBuffers(GLsizei n, GLuint* out) { generate("glGenBuffers", n, out); }
void fakeDeleteBuffers(GLsizei n, const GLuint* names) { remove("glDeleteBuffers", n, names); }
void fakeBindBuffer(GLenum, GLuint) { record("glBindBuffer"); }
void fakeBufferData(GLenum, intptr_t, const void*, GLenum) { record("glBufferData"); }
void fakeClear(GLbitfield) { record("glClear"); }
// The sync is a counter value dressed as a pointer and must not be dereferenced. The first after a
// reset is 0x5000, the next 0x5001, so a test can mark one as signalled before it exists.
GLsync fakeFenceSync(GLenum, GLbitfield) {
  record("glFenceSync");
  return reinterpret_cast<GLsync>(fake().nextSync++);
}
// Never blocks: the time-out is only noted, and the answer depends on the blanket flag or on this
// sync being in the signalled set.
GLenum fakeClientWaitSync(GLsync sync, GLbitfield, uint64_t timeout) {
  record("glClientWaitSync");
  fake().waitTimeouts.push_back(timeout);
  const bool done = fake().everySyncSignalled || fake().signalledSyncs.count(reinterpret_cast<uintptr_t>(sync)) > 0;
  return done ? 0x911A : 0x911B;
}
void fakeDeleteSync(GLsync sync) {
  record("glDeleteSync");
  fake().deletedSyncs.push_back(reinterpret_cast<uintptr_t>(sync));
}
// The requested offset and length are ignored and the same 64-byte array is returned each time, so
// a reader must stay within 64 bytes.
void* fakeMapBufferRange(GLenum, intptr_t, intptr_t, GLbitfield) {
  record("glMapBufferRange");
  return fake().refuseMap ? nullptr : fake().mapped.data();
}
// Nothing is written through the destination pointer; pixels a test wants to see come from the
// mapped array instead.
void fakeReadPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum, GLenum, void*) {
  record("glReadPixels");
  fake().readPixels.push_back({x, y, w, h});
}
void fakeBlitFramebuffer(GLint a, GLint b, GLint c, GLint d, GLint e, GLint f, GLint g, GLint h, GLbitfield mask,
                         GLenum filter) {
  record("glBlitFramebuffer");
  fake().blits.push_back({a, b, c, d, e, f, g, h, static_cast<int32_t>(mask), static_cast<int32_t>(filter)});
}
void fakeCreateMemoryObjects(GLsizei n, GLuint* out) { generate("glCreateMemoryObjectsEXT", n, out); }
void fakeDeleteMemoryObjects(GLsizei n, const GLuint* names) { remove("glDeleteMemoryObjectsEXT", n, names); }
void fakeGetUnsignedBytei(GLenum, GLuint, uint8_t* out) {
  record("glGetUnsignedBytei_vEXT");
  std::memcpy(out, fake().uuid.data(), 16);
}
void fakeDeleteSemaphores(GLsizei n, const GLuint* names) { remove("glDeleteSemaphoresEXT", n, names); }
void fakeGenSemaphores(GLsizei n, GLuint* out) { generate("glGenSemaphoresEXT", n, out); }
// The descriptor is noted before the outcome is known. A refusal queues an error and leaves the
// descriptor open, so closing it remains the caller's job.
void fakeImportSemaphoreFd(GLuint, GLenum, GLint fd) {
  record("glImportSemaphoreFdEXT");
  fake().importedSemaphoreFds.push_back(fd);
  if (fake().refuseSemaphoreImport) {
    fake().pendingErrors.push_back(0x0502);
    return;
  }
  // A successful import owns the descriptor.
  close(fd);
}
// Texture names and layouts are parallel arrays, paired by index; the semaphore and the buffers
// are not recorded.
void fakeWaitSemaphore(GLuint, GLuint, const GLuint*, GLuint textures, const GLuint* names, const GLenum* layouts) {
  record("glWaitSemaphoreEXT");
  for (GLuint i = 0; i < textures; ++i) fake().semaphoreWaits.emplace_back(names[i], layouts[i]);
}
// This import has no refusal path, so the descriptor is always taken over and closed.
void fakeImportMemoryFd(GLuint, uint64_t, GLenum, GLint fd) {
  record("glImportMemoryFdEXT");
  close(fd);
}
void fakeTexImage2D(GLenum, GLint, GLint, GLsizei width, GLsizei height, GLint, GLenum, GLenum, const void*) {
  record("glTexImage2D");
  fake().textureImages.push_back({width, height});
}

// Walks the attributes in key and value pairs, so a value that happens to equal the terminator
// does not end the list. The terminator is stored as well: one pair gives three recorded numbers.
EGLImage fakeCreateImage(EGLDisplay, void*, uint32_t, void*, const EGLint* attributes) {
  record("eglCreateImageKHR");
  std::vector<int32_t> list;
  for (const EGLint* a = attributes; *a != kEglNone; a += 2) list.insert(list.end(), {a[0], a[1]});
  list.push_back(kEglNone);
  fake().imageAttributes.push_back(std::move(list));
  return fake().image;
}
EGLBoolean fakeDestroyImage(EGLDisplay, EGLImage) {
  record("eglDestroyImageKHR");
  return 1;
}
// Follows EGL's two-step query: a maximum of 0 asks for the count alone, another maximum asks for
// the entries. The override replaces the count in both steps but not the number of entries
// written. With one format, an override of 5 and a maximum of 5, one entry is filled while the
// count says 5.
EGLBoolean fakeQueryFormats(EGLDisplay, EGLint max, EGLint* formats, EGLint* count) {
  record("eglQueryDmaBufFormatsEXT");
  const auto& all = fake().formats;
  if (max == 0) {
    *count = fake().formatCountOverride != 0 ? fake().formatCountOverride : static_cast<EGLint>(all.size());
    return 1;
  }
  const size_t n = std::min(all.size(), static_cast<size_t>(max));
  std::copy_n(all.begin(), n, formats);
  *count = fake().formatCountOverride != 0 ? fake().formatCountOverride : static_cast<EGLint>(n);
  return 1;
}
// Fails for every format but the one ABGR code. Flags missing from externalOnly read as 0, so
// three modifiers with externalOnly {1} give 1, 0, 0.
EGLBoolean fakeQueryModifiers(EGLDisplay, EGLint format, EGLint max, uint64_t* modifiers, EGLBoolean* external,
                              EGLint* count) {
  record("eglQueryDmaBufModifiersEXT");
  if (format != static_cast<EGLint>(kDrmFormatAbgr8888)) return 0;
  const auto& all = fake().modifiers;
  if (max == 0) {
    *count = static_cast<EGLint>(all.size());
    return 1;
  }
  const size_t n = std::min(all.size(), static_cast<size_t>(max));
  for (size_t i = 0; i < n; ++i) {
    modifiers[i] = all[i];
    external[i] = i < fake().externalOnly.size() ? fake().externalOnly[i] : 0;
  }
  *count = static_cast<EGLint>(n);
  return 1;
}

// A sync owns the descriptor it was made from, as EGL's native fence syncs do.
struct FakeSync {
  int fd;
};
EGLSync fakeCreateSync(EGLDisplay, uint32_t, const EGLint* attributes) {
  record("eglCreateSyncKHR");
  // Refusing comes before the descriptor is looked at, so ownership stays with the caller.
  if (fake().refuseSync) return nullptr;
  int fd = -1;
  for (const EGLint* a = attributes; *a != kEglNone; a += 2) {
    if (a[0] == kEglSyncNativeFenceFdAndroid) fd = a[1];
  }
  return new FakeSync{fd};
}
// Closes the descriptor along with the sync, so each sync must be destroyed exactly once.
EGLBoolean fakeDestroySync(EGLDisplay, EGLSync sync) {
  record("eglDestroySyncKHR");
  auto* owned = static_cast<FakeSync*>(sync);
  if (owned->fd >= 0) close(owned->fd);
  delete owned;
  return 1;
}
EGLint fakeWaitSync(EGLDisplay, EGLSync, EGLint) {
  record("eglWaitSyncKHR");
  return fake().waitAnswer;
}
// The memfd is a real descriptor, so the caller has to close it and a test can check that it did.
EGLint fakeDupNativeFence(EGLDisplay, EGLSync) {
  record("eglDupNativeFenceFDANDROID");
  return fake().nativeFences ? memfd_create("tavrin-fake-fence", MFD_CLOEXEC) : -1;
}
void fakeImageTarget(GLenum, void*) { record("glEGLImageTargetTexture2DOES"); }

// Answers only for the fake's own display token and the extension query; the call is recorded even
// when the answer is null.
const char* fakeQueryString(EGLDisplay display, EGLint name) {
  record("eglQueryString");
  if (reinterpret_cast<uintptr_t>(display) != kFakeDisplay || name != kEglExtensions) return nullptr;
  return fake().nullEglExtensions ? nullptr : fake().eglExtensions.c_str();
}
EGLDisplay fakeCurrentContext() { return reinterpret_cast<EGLDisplay>(0xc0); }
EGLDisplay fakeCurrentDisplay() { return reinterpret_cast<EGLDisplay>(kFakeDisplay); }
void* fakeEglProc(const char* name) { return fakeProc(name); }

const std::map<std::string, void*>& table() {
  // Built on first use and then kept, as it holds only function addresses; resetting the fake
  // leaves it valid.
  static const std::map<std::string, void*> entries = [] {
    std::map<std::string, void*> out;
#define TAVRIN_FAKE_QUIET(name, ...) out[#name] = reinterpret_cast<void*>(&Quiet<std::type_identity_t<__VA_ARGS__>>::call);
    // Each name in the loader's lists first gets a quiet stub. The set calls further down
    // overwrite those that need behaviour, so they must come after.
    TAVRIN_GL_CORE(TAVRIN_FAKE_QUIET)
    TAVRIN_GL_MEMORY(TAVRIN_FAKE_QUIET)
    TAVRIN_GL_SEMAPHORES(TAVRIN_FAKE_QUIET)
    TAVRIN_EGL_DMABUF(TAVRIN_FAKE_QUIET)
#undef TAVRIN_FAKE_QUIET
    auto set = [&](const char* name, auto function) { out[name] = reinterpret_cast<void*>(function); };
    set("glGetError", &fakeGetError);
    set("glGetIntegerv", &fakeGetIntegerv);
    set("glGetStringi", &fakeGetStringi);
    set("glGenTextures", &fakeGenTextures);
    set("glDeleteTextures", &fakeDeleteTextures);
    set("glBindTexture", &fakeBindTexture);
    set("glTexParameteri", &fakeTexParameteri);
    set("glGenFramebuffers", &fakeGenFramebuffers);
    set("glDeleteFramebuffers", &fakeDeleteFramebuffers);
    set("glGenBuffers", &fakeGenBuffers);
    set("glDeleteBuffers", &fakeDeleteBuffers);
    set("glBindBuffer", &fakeBindBuffer);
    set("glBufferData", &fakeBufferData);
    set("glClear", &fakeClear);
    set("glFenceSync", &fakeFenceSync);
    set("glClientWaitSync", &fakeClientWaitSync);
    set("glDeleteSync", &fakeDeleteSync);
    set("glMapBufferRange", &fakeMapBufferRange);
    set("glReadPixels", &fakeReadPixels);
    set("glBlitFramebuffer", &fakeBlitFramebuffer);
    set("glCreateMemoryObjectsEXT", &fakeCreateMemoryObjects);
    set("glDeleteMemoryObjectsEXT", &fakeDeleteMemoryObjects);
    set("glGetUnsignedBytei_vEXT", &fakeGetUnsignedBytei);
    set("glDeleteSemaphoresEXT", &fakeDeleteSemaphores);
    set("glGenSemaphoresEXT", &fakeGenSemaphores);
    set("glImportSemaphoreFdEXT", &fakeImportSemaphoreFd);
    set("glWaitSemaphoreEXT", &fakeWaitSemaphore);
    set("glImportMemoryFdEXT", &fakeImportMemoryFd);
    set("glTexImage2D", &fakeTexImage2D);
    set("eglCreateImageKHR", &fakeCreateImage);
    set("eglDestroyImageKHR", &fakeDestroyImage);
    set("eglQueryDmaBufFormatsEXT", &fakeQueryFormats);
    set("eglQueryDmaBufModifiersEXT", &fakeQueryModifiers);
    set("eglCreateSyncKHR", &fakeCreateSync);
    set("eglDestroySyncKHR", &fakeDestroySync);
    set("eglWaitSyncKHR", &fakeWaitSync);
    set("glEGLImageTargetTexture2DOES", &fakeImageTarget);
    set("eglDupNativeFenceFDANDROID", &fakeDupNativeFence);
    return out;
  }();
  return entries;
}

}  // namespace

size_t FakeGl::count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

// The instance outlives each test, so a test has to reset it or it inherits the previous one's
// settings and records.
FakeGl& fake() {
  static FakeGl instance;
  return instance;
}

void* fakeProc(const char* name) {
  // The missing set wins over the table, which lets a test take away a function that is otherwise
  // there.
  if (fake().missing.count(name)) return nullptr;
  auto found = table().find(name);
  return found == table().end() ? nullptr : found->second;
}

// Fills only the base functions and the display. The dma-buf group stays empty until the loader
// adds it, so a record used directly behaves like an EGL without that support.
gl::Egl fakeEgl() {
  gl::Egl egl;
  egl.eglGetCurrentContext = &fakeCurrentContext;
  egl.eglGetCurrentDisplay = &fakeCurrentDisplay;
  egl.eglGetProcAddress = &fakeEglProc;
  egl.eglQueryString = &fakeQueryString;
  egl.display = fakeCurrentDisplay();
  return egl;
}

shell::player::Result<gl::Gl> fakeLoad(bool egl) {
  // Without the flag the record stays empty, and that is what makes the load GLX-like.
  std::optional<gl::Egl> record;
  if (egl) record = fakeEgl();
  return gl::Gl::with([](const char* name) { return fakeProc(name); }, std::move(record), gl::Library());
}

}  // namespace tavrin::compositor_test
