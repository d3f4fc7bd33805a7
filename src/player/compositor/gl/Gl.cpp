/*
 * Resolves the GL and EGL functions of the current context at run time and turns frame buffers
 * into mapped memory or EGL images. Gl::load opens libEGL or libGL and hands its lookup function
 * to Gl::with, which fills the required core table and then the optional groups the context's
 * extension list permits. The function pointers depend on the opened library, so the library
 * travels inside the resulting Gl. A missing core function fails the load, whereas a missing
 * optional group just stays empty. What a buffer holds is released through free_import.
 */
#include "player/compositor/gl/Gl.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavrin::shell::player::compositor::gl {

namespace {

// These five tables are indexed by plane number and end at 3. Egl::import refuses plane counts
// outside 1 to 4 before dmabuf_attributes reads them.
constexpr EGLint kPlaneFd[4] = {0x3272, 0x3275, 0x3278, 0x3440};
constexpr EGLint kPlaneOffset[4] = {0x3273, 0x3276, 0x3279, 0x3441};
constexpr EGLint kPlanePitch[4] = {0x3274, 0x3277, 0x327A, 0x3442};
constexpr EGLint kPlaneModifierLo[4] = {0x3443, 0x3445, 0x3447, 0x3449};
constexpr EGLint kPlaneModifierHi[4] = {0x3444, 0x3446, 0x3448, 0x344A};

// findDmabuf requires all six, for the image import as well as the fence wait; a display that
// lacks one gets no dma-buf group at all.
constexpr std::array<std::string_view, 6> kDmabufEglExtensions = {
    "EGL_KHR_image_base",      "EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers",
    "EGL_KHR_fence_sync",      "EGL_KHR_wait_sync",            "EGL_ANDROID_native_fence_sync"};

std::string missing(const char* name) { return std::string(name) + " is missing"; }

// dlerror hands out its text once and then forgets it, and returns null when no error is pending,
// which becomes an empty string here.
std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "";
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of a space-separated list, split at ASCII whitespace.
std::vector<std::string_view> tokens(std::string_view text) {
  // The pieces are views into `text`, so they must not outlive it.
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave `start` at the end of the text, so no empty name is added: "a  b "
    // gives just "a" and "b".
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Each optional group is resolved as a whole: one null entry leaves the group absent.
#define TAVRIN_RESOLVE_GROUP(Group, LIST)                                                 \
  template <class Resolve>                                                                \
  std::optional<Group> resolve##Group(Resolve&& resolve) {                                \
    Group group;                                                                          \
    bool whole = true;                                                                    \
    LIST(TAVRIN_RESOLVE_ONE)                                                              \
    if (!whole) return std::nullopt;                                                      \
    return group;                                                                         \
  }
// The function's name doubles as the string looked up. After the first null result `whole` is
// false and the remaining lookups are skipped.
#define TAVRIN_RESOLVE_ONE(name, ...)                                   \
  if (whole) {                                                          \
    group.name = reinterpret_cast<decltype(group.name)>(resolve(#name)); \
    whole = group.name != nullptr;                                      \
  }
TAVRIN_RESOLVE_GROUP(MemoryObjects, TAVRIN_GL_MEMORY)
TAVRIN_RESOLVE_GROUP(Semaphores, TAVRIN_GL_SEMAPHORES)
TAVRIN_RESOLVE_GROUP(DmaBuf, TAVRIN_EGL_DMABUF)
#undef TAVRIN_RESOLVE_ONE
#undef TAVRIN_RESOLVE_GROUP

// The dma-buf group of an EGL display that can import "AB24" with at least one modifier.
void findDmabuf(Egl& egl, const std::vector<std::string>& glExtensions) {
  // Binding an EGL image to a texture takes the GL extension as well as the EGL ones. Each early
  // return leaves `egl` untouched, so the context still loads, without dma-buf import.
  if (!listed(glExtensions, "GL_OES_EGL_image")) return;
  const char* text = egl.eglQueryString(egl.display, kEglExtensions);
  const auto names = tokens(text ? std::string_view(text) : std::string_view());
  for (auto required : kDmabufEglExtensions) {
    if (std::find(names.begin(), names.end(), required) == names.end()) return;
  }
  auto group = resolveDmaBuf([&](const char* name) { return egl.eglGetProcAddress(name); });
  if (!group) return;

  EGLint count = 0;
  // The first call has no room for results and asks for the count alone; the second fills the
  // array.
  group->eglQueryDmaBufFormatsEXT(egl.display, 0, nullptr, &count);
  std::vector<EGLint> formats(static_cast<size_t>(std::max(count, 0)), 0);
  EGLint listedCount = count;
  group->eglQueryDmaBufFormatsEXT(egl.display, static_cast<EGLint>(formats.size()), formats.data(), &listedCount);
  // The second call may report another count than the first, so the search is bounded by both the
  // array's size and the reported number.
  const size_t seen = std::min(formats.size(), static_cast<size_t>(std::max(listedCount, 0)));
  const auto end = formats.begin() + static_cast<std::ptrdiff_t>(seen);
  if (std::find(formats.begin(), end, static_cast<EGLint>(kDrmFormatAbgr8888)) == end) return;

  // A scratch record carries the group to importable_modifiers, so that `egl` gains a group only
  // once a usable modifier is known. Its library is empty, so nothing is closed when it goes.
  Egl probe;
  probe.display = egl.display;
  probe.dmabuf = group;
  auto modifiers = importable_modifiers(probe);
  if (modifiers.empty()) return;
  egl.modifiers = std::move(modifiers);
  egl.dmabuf = group;
}

}  // namespace

// The source is left with a null handle, so its destructor does not close the library a second
// time.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The handle held before is closed first, which invalidates function pointers taken from it if
// this was its last reference. The self-check keeps an object from closing the handle it is about
// to keep.
Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

// Needs just glGetIntegerv and glGetStringi. A failed count query leaves `count` at 0 and gives an
// empty list, which turns off the optional groups.
std::vector<std::string> extensions(const Core& core) {
  GLint count = 0;
  core.glGetIntegerv(kGlNumExtensions, &count);
  std::vector<std::string> out;
  for (GLint i = 0; i < count; ++i) {
    const uint8_t* name = core.glGetStringi(kGlExtensions, static_cast<GLuint>(i));
    if (name == nullptr) continue;
    out.emplace_back(reinterpret_cast<const char*>(name));
  }
  return out;
}

// Works on the group inside `egl`, which findDmabuf supplies through a scratch record before the
// real one has it. Without a group the result is empty.
std::vector<uint64_t> importable_modifiers(const Egl& egl) {
  if (!egl.dmabuf) return {};
  const auto& group = *egl.dmabuf;
  const auto format = static_cast<EGLint>(kDrmFormatAbgr8888);
  EGLint wanted = 0;
  group.eglQueryDmaBufModifiersEXT(egl.display, format, 0, nullptr, nullptr, &wanted);
  const size_t capacity = static_cast<size_t>(std::max(wanted, 0));
  std::vector<uint64_t> modifiers(capacity, 0);
  std::vector<EGLBoolean> externalOnly(capacity, 0);
  EGLint count = 0;
  group.eglQueryDmaBufModifiersEXT(egl.display, format, static_cast<EGLint>(capacity), modifiers.data(),
                                   externalOnly.data(), &count);
  const size_t seen = std::min(capacity, static_cast<size_t>(std::max(count, 0)));
  std::vector<uint64_t> out;
  // The cap counts accepted modifiers, not inspected ones: with 70 entries of which the first 10
  // are external-only, the remaining 60 are all returned.
  for (size_t i = 0; i < seen && out.size() < 64; ++i) {
    if (externalOnly[i] == 0) out.push_back(modifiers[i]);
  }
  return out;
}

// The context must be current, because the extension list is read from it through the core
// functions just resolved. On an error the moved-in libraries close with the parameters.
Result<Gl> Gl::with(const ProcAddress& proc_address, std::optional<Egl> egl, Library glx) {
  Gl gl;
#define TAVRIN_RESOLVE_CORE(name, ...)                                        \
  gl.core.name = reinterpret_cast<decltype(gl.core.name)>(proc_address(#name)); \
  if (gl.core.name == nullptr) return Error{missing(#name)};
  TAVRIN_GL_CORE(TAVRIN_RESOLVE_CORE)
#undef TAVRIN_RESOLVE_CORE

  const auto names = extensions(gl.core);
  // The extension list is asked before the lookup, because a lookup function may return an address
  // even for a function the context does not support.
  if (listed(names, "GL_EXT_memory_object_fd")) gl.memory = resolveMemoryObjects(proc_address);
  // Semaphores are tried only after the memory objects resolved, so `semaphores` is never set
  // without `memory`.
  if (gl.memory && listed(names, "GL_EXT_semaphore_fd")) gl.semaphores = resolveSemaphores(proc_address);
  if (egl) findDmabuf(*egl, names);
  gl.egl = std::move(egl);
  gl.glx = std::move(glx);
  return gl;
}

// The caller picks the path by the kind of context that is current; there is no fallback from one
// to the other. An early return closes the library through its destructor.
Result<Gl> Gl::load(bool egl) {
  if (egl) {
    Library library(dlopen("libEGL.so.1", RTLD_LAZY));
    if (!library.get()) return Error{kNoEglContext};
    Egl record;
#define TAVRIN_RESOLVE_EGL(name)                                                           \
  record.name = reinterpret_cast<decltype(record.name)>(dlsym(library.get(), #name));      \
  if (record.name == nullptr) return Error{missing(#name)};
    TAVRIN_RESOLVE_EGL(eglGetCurrentContext)
    TAVRIN_RESOLVE_EGL(eglGetCurrentDisplay)
    TAVRIN_RESOLVE_EGL(eglGetProcAddress)
    TAVRIN_RESOLVE_EGL(eglQueryString)
#undef TAVRIN_RESOLVE_EGL
    if (record.eglGetCurrentContext() == nullptr) return Error{kNoEglContext};
    record.display = record.eglGetCurrentDisplay();
    // Moving the handle into the record keeps libEGL open for as long as the resolved pointers are
    // held.
    record.library = std::move(library);
    // Copied out before the call below, whose arguments also move `record` away.
    auto proc = record.eglGetProcAddress;
    return with([proc](const char* name) { return proc(name); }, std::move(record), Library());
  }
  Library library(dlopen("libGL.so.1", RTLD_LAZY));
  if (!library.get()) return Error{"libGL.so.1 did not load: " + loaderError()};
  // Clears an older error, so the text reported below belongs to the symbol lookup.
  dlerror();
  using GetProc = void* (*)(const uint8_t*);
  auto proc = reinterpret_cast<GetProc>(dlsym(library.get(), "glXGetProcAddressARB"));
  if (proc == nullptr) return Error{"libGL.so.1 has no glXGetProcAddressARB: " + loaderError()};
  return with([proc](const char* name) { return proc(reinterpret_cast<const uint8_t*>(name)); }, std::nullopt,
              std::move(library));
}

// The default minifying filter expects mipmaps, and a texture with a single level would be
// incomplete under it; nearest filtering avoids that.
GLuint Gl::new_texture() const {
  GLuint texture = 0;
  core.glGenTextures(1, &texture);
  core.glBindTexture(kGlTexture2D, texture);
  core.glTexParameteri(kGlTexture2D, kGlTextureMinFilter, kGlNearest);
  core.glTexParameteri(kGlTexture2D, kGlTextureMagFilter, kGlNearest);
  return texture;
}

// Expects at most four descriptors. The list has no terminator, because Egl::import puts it
// between the size attributes and kEglNone. Two planes give 12 values without a modifier and 20
// with one.
Result<std::vector<EGLint>> dmabuf_attributes(const TavrinPlayerFrameBuffer& buffer, std::span<const int> fds) {
  const bool withModifier = buffer.modifier != kDrmFormatModInvalid;
  constexpr uint32_t kLimit = 0x7fffffffu;
  std::vector<EGLint> out;
  for (size_t k = 0; k < fds.size(); ++k) {
    const auto& plane = buffer.planes[k];
    // EGLint is signed, so an offset or stride of 0x80000000 would turn negative; it is refused
    // instead.
    if (plane.offset > kLimit || plane.stride > kLimit) return Error{kOutOfRange};
    out.insert(out.end(), {kPlaneFd[k], fds[k], kPlaneOffset[k], static_cast<EGLint>(plane.offset), kPlanePitch[k],
                           static_cast<EGLint>(plane.stride)});
    if (withModifier) {
      // The 64-bit modifier is passed as two halves: 0x0100000000000002 becomes low 0x00000002 and
      // high 0x01000000. The buffer's one modifier is repeated for each plane.
      out.insert(out.end(), {kPlaneModifierLo[k], static_cast<EGLint>(static_cast<uint32_t>(buffer.modifier)),
                             kPlaneModifierHi[k], static_cast<EGLint>(static_cast<uint32_t>(buffer.modifier >> 32))});
    }
  }
  return out;
}

// An error result means the request was never made. A successful result can still hold a null
// image, so callers must check both.
Result<EGLImage> Egl::import(const Egl& egl, const TavrinPlayerFrameBuffer& buffer, std::span<const int> fds) {
  if (!egl.dmabuf) return Error{kNoDmabufImport};
  const uint32_t planes = buffer.planeCount;
  if (planes < 1 || planes > 4 || fds.size() != planes) {
    return Error{"the buffer has " + std::to_string(planes) + " planes and " + std::to_string(fds.size()) + " fds"};
  }
  auto planeAttributes = dmabuf_attributes(buffer, fds);
  if (!planeAttributes) return Error{planeAttributes.error()};
  if (buffer.width > 0x7fffffffu || buffer.height > 0x7fffffffu) return Error{kOutOfRange};
  std::vector<EGLint> attributes = {kEglWidth,  static_cast<EGLint>(buffer.width),  kEglHeight,
                                    static_cast<EGLint>(buffer.height), kEglLinuxDrmFourccExt,
                                    static_cast<EGLint>(buffer.fourcc)};
  attributes.insert(attributes.end(), planeAttributes->begin(), planeAttributes->end());
  attributes.push_back(kEglNone);
  return egl.dmabuf->eglCreateImageKHR(egl.display, nullptr, static_cast<uint32_t>(kEglLinuxDmaBufExt), nullptr,
                                       attributes.data());
}

// Returns nothing on success and the reason otherwise. The early exits close the descriptor here,
// since no sync took it over.
std::optional<std::string> Egl::wait(const Egl& egl, int fd) {
  if (!egl.dmabuf) {
    if (fd >= 0) close(fd);
    return std::string(kNoSyncWait);
  }
  const EGLint attributes[] = {kEglSyncNativeFenceFdAndroid, fd, kEglNone};
  EGLSync sync = egl.dmabuf->eglCreateSyncKHR(egl.display, static_cast<uint32_t>(kEglSyncNativeFenceAndroid),
                                              attributes);
  if (sync == nullptr) {
    if (fd >= 0) close(fd);
    return std::string(kSyncRefused);
  }
  // The sync owns the descriptor from here on.
  const EGLint waited = egl.dmabuf->eglWaitSyncKHR(egl.display, sync, 0);
  // The sync can be destroyed straight away: EGL puts off the deletion while a wait on it is still
  // pending. This also releases the descriptor when the wait failed.
  egl.dmabuf->eglDestroySyncKHR(egl.display, sync);
  if (waited != static_cast<EGLint>(kEglTrue)) return std::string(kSyncNotWaited);
  return std::nullopt;
}

std::string system_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The descriptor stays the caller's and may be closed afterwards, as a mapping does not depend on
// it. The mapping starts at byte 0 of the file, so readers must add the plane's offset to the
// address.
Result<CopyImport> map_copy(int fd, const TavrinPlayerFrameBuffer& record) {
  const uint64_t width = record.width;
  const uint64_t height = record.height;
  const uint64_t stride = record.planes[0].stride;
  const uint64_t offset = record.planes[0].offset;
  struct stat info {};
  if (fstat(fd, &info) != 0) return Error{system_error(errno)};
  // Pixels take four bytes. A shorter stride would make rows overlap, and one that is no multiple
  // of four is no whole number of pixels.
  if (stride < 4 * width || stride % 4 != 0) {
    return Error{"a row of " + std::to_string(stride) + " bytes does not hold " + std::to_string(width) + " pixels"};
  }
  // All of u32 × u32 plus a u32 fits in 64 bits.
  const uint64_t end = height == 0 ? offset : offset + stride * (height - 1) + 4 * width;
  // The last row needs its pixels but not its padding: width 100, height 10, stride 512 and offset
  // 0 end at 512 * 9 + 400 = 5008, so a file of 5008 bytes passes although 5120 are mapped. A
  // negative file size counts as 0 rather than as a huge unsigned number.
  if (end > static_cast<uint64_t>(std::max<off_t>(info.st_size, 0))) {
    return Error{"the frame reaches byte " + std::to_string(end) + " of a file of " + std::to_string(info.st_size)};
  }
  const uint64_t length = height * stride + offset;
  void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return Error{system_error(errno)};
  return CopyImport{address, length};
}

// Needs the GL context current for the two texture kinds. The record is not cleared, so call this
// once per import; a second call would release names or addresses that may have been reused.
void free_import(const Gl& gl, const BufferImport& import) {
  if (const auto* copy = std::get_if<CopyImport>(&import)) {
    // munmap needs the length that was mapped, which is why CopyImport carries it.
    if (copy->address) munmap(const_cast<void*>(copy->address), copy->length);
  } else if (const auto* opaque = std::get_if<OpaqueImport>(&import)) {
    if (opaque->texture != 0) gl.core.glDeleteTextures(1, &opaque->texture);
    if (gl.memory) gl.memory->glDeleteMemoryObjectsEXT(1, &opaque->memory);
  } else if (const auto* dmabuf = std::get_if<DmaBufImport>(&import)) {
    if (dmabuf->texture != 0) gl.core.glDeleteTextures(1, &dmabuf->texture);
    if (gl.egl && gl.egl->dmabuf && dmabuf->image) gl.egl->dmabuf->eglDestroyImageKHR(gl.egl->display, dmabuf->image);
  }
}

}  // namespace tavrin::shell::player::compositor::gl
