// The GL and EGL entry points of the preview's context, loaded at run time: the shell links neither.
// Every record here belongs to the main thread and is used with the GL area's context current.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "player/result.h"
#include "tavrin_player.h"

namespace tavrin::shell::player::compositor::gl {

using GLenum = uint32_t;
using GLuint = uint32_t;
using GLint = int32_t;
using GLsizei = int32_t;
using GLbitfield = uint32_t;
using GLboolean = uint8_t;
using GLsync = void*;
using EGLint = int32_t;
using EGLBoolean = uint32_t;
using EGLDisplay = void*;
using EGLImage = void*;
using EGLSync = void*;

// GL and EGL constants this loader and its callers use.
inline constexpr GLenum kGlNoError = 0;
inline constexpr GLenum kGlExtensions = 0x1F03;
inline constexpr GLenum kGlNumExtensions = 0x821D;
inline constexpr GLenum kGlTexture2D = 0x0DE1;
inline constexpr GLenum kGlTextureMagFilter = 0x2800;
inline constexpr GLenum kGlTextureMinFilter = 0x2801;
inline constexpr GLenum kGlNearest = 0x2600;
inline constexpr GLenum kGlPixelPackBuffer = 0x88EB;
inline constexpr GLenum kGlStreamRead = 0x88E1;
inline constexpr GLenum kGlDeviceUuidExt = 0x9597;
inline constexpr EGLint kEglNone = 0x3038;
inline constexpr EGLint kEglExtensions = 0x3055;
inline constexpr EGLint kEglHeight = 0x3056;
inline constexpr EGLint kEglWidth = 0x3057;
inline constexpr EGLint kEglLinuxDmaBufExt = 0x3270;
inline constexpr EGLint kEglLinuxDrmFourccExt = 0x3271;
inline constexpr EGLint kEglSyncNativeFenceAndroid = 0x3144;
inline constexpr EGLint kEglSyncNativeFenceFdAndroid = 0x3145;
inline constexpr EGLBoolean kEglTrue = 1;
inline constexpr uint64_t kDrmFormatModInvalid = 0x00ffffffffffffffull;
inline constexpr uint32_t kDrmFormatAbgr8888 = 0x34324241;  // "AB24"

// The 29 entry points every load needs, in the order they are resolved.
#define TAVRIN_GL_CORE(X)                                                                                  \
  X(glGetError, GLenum (*)())                                                                              \
  X(glGetIntegerv, void (*)(GLenum, GLint*))                                                               \
  X(glGetStringi, const uint8_t* (*)(GLenum, GLuint))                                                      \
  X(glGenTextures, void (*)(GLsizei, GLuint*))                                                             \
  X(glDeleteTextures, void (*)(GLsizei, const GLuint*))                                                    \
  X(glBindTexture, void (*)(GLenum, GLuint))                                                               \
  X(glTexParameteri, void (*)(GLenum, GLenum, GLint))                                                      \
  X(glTexImage2D, void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*))    \
  X(glTexSubImage2D, void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
  X(glPixelStorei, void (*)(GLenum, GLint))                                                                \
  X(glGenFramebuffers, void (*)(GLsizei, GLuint*))                                                         \
  X(glDeleteFramebuffers, void (*)(GLsizei, const GLuint*))                                                \
  X(glBindFramebuffer, void (*)(GLenum, GLuint))                                                           \
  X(glFramebufferTexture2D, void (*)(GLenum, GLenum, GLenum, GLuint, GLint))                               \
  X(glBlitFramebuffer, void (*)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum)) \
  X(glClearColor, void (*)(float, float, float, float))                                                    \
  X(glClear, void (*)(GLbitfield))                                                                         \
  X(glDisable, void (*)(GLenum))                                                                           \
  X(glFlush, void (*)())                                                                                   \
  X(glFenceSync, GLsync (*)(GLenum, GLbitfield))                                                           \
  X(glClientWaitSync, GLenum (*)(GLsync, GLbitfield, uint64_t))                                            \
  X(glDeleteSync, void (*)(GLsync))                                                                        \
  X(glGenBuffers, void (*)(GLsizei, GLuint*))                                                              \
  X(glDeleteBuffers, void (*)(GLsizei, const GLuint*))                                                     \
  X(glBindBuffer, void (*)(GLenum, GLuint))                                                                \
  X(glBufferData, void (*)(GLenum, intptr_t, const void*, GLenum))                                         \
  X(glReadPixels, void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*))                         \
  X(glMapBufferRange, void* (*)(GLenum, intptr_t, intptr_t, GLbitfield))                                   \
  X(glUnmapBuffer, GLboolean (*)(GLenum))

// GL_EXT_memory_object_fd, present only as a whole.
#define TAVRIN_GL_MEMORY(X)                                                                  \
  X(glCreateMemoryObjectsEXT, void (*)(GLsizei, GLuint*))                                    \
  X(glDeleteMemoryObjectsEXT, void (*)(GLsizei, const GLuint*))                              \
  X(glMemoryObjectParameterivEXT, void (*)(GLuint, GLenum, const GLint*))                    \
  X(glImportMemoryFdEXT, void (*)(GLuint, uint64_t, GLenum, GLint))                          \
  X(glTexStorageMem2DEXT, void (*)(GLenum, GLsizei, GLenum, GLsizei, GLsizei, GLuint, uint64_t)) \
  X(glGetUnsignedBytei_vEXT, void (*)(GLenum, GLuint, uint8_t*))

// GL_EXT_semaphore_fd, present only as a whole and only beside the memory objects.
#define TAVRIN_GL_SEMAPHORES(X)                                       \
  X(glGenSemaphoresEXT, void (*)(GLsizei, GLuint*))                   \
  X(glDeleteSemaphoresEXT, void (*)(GLsizei, const GLuint*))          \
  X(glImportSemaphoreFdEXT, void (*)(GLuint, GLenum, GLint))          \
  X(glWaitSemaphoreEXT, void (*)(GLuint, GLuint, const GLuint*, GLuint, const GLuint*, const GLenum*))

// EGL's dma-buf import and native fences; the last is a GL entry point found through eglGetProcAddress.
#define TAVRIN_EGL_DMABUF(X)                                                                      \
  X(eglCreateImageKHR, EGLImage (*)(EGLDisplay, void*, uint32_t, void*, const EGLint*))           \
  X(eglDestroyImageKHR, EGLBoolean (*)(EGLDisplay, EGLImage))                                     \
  X(eglQueryDmaBufFormatsEXT, EGLBoolean (*)(EGLDisplay, EGLint, EGLint*, EGLint*))               \
  X(eglQueryDmaBufModifiersEXT,                                                                   \
    EGLBoolean (*)(EGLDisplay, EGLint, EGLint, uint64_t*, EGLBoolean*, EGLint*))                  \
  X(eglCreateSyncKHR, EGLSync (*)(EGLDisplay, uint32_t, const EGLint*))                           \
  X(eglDestroySyncKHR, EGLBoolean (*)(EGLDisplay, EGLSync))                                       \
  X(eglWaitSyncKHR, EGLint (*)(EGLDisplay, EGLSync, EGLint))                                      \
  X(eglDupNativeFenceFDANDROID, EGLint (*)(EGLDisplay, EGLSync))                                  \
  X(glEGLImageTargetTexture2DOES, void (*)(GLenum, void*))

#define TAVRIN_GL_FIELD(name, ...) std::type_identity_t<__VA_ARGS__> name = nullptr;

struct Core {
  TAVRIN_GL_CORE(TAVRIN_GL_FIELD)
};
struct MemoryObjects {
  TAVRIN_GL_MEMORY(TAVRIN_GL_FIELD)
};
struct Semaphores {
  TAVRIN_GL_SEMAPHORES(TAVRIN_GL_FIELD)
};
struct DmaBuf {
  TAVRIN_EGL_DMABUF(TAVRIN_GL_FIELD)
};

// An open library, closed when its owner goes.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// The EGL side of an EGL context.
struct Egl {
  std::vector<uint64_t> modifiers;  // importable for "AB24"; empty unless `dmabuf` is present
  EGLDisplay (*eglGetCurrentContext)() = nullptr;
  EGLDisplay (*eglGetCurrentDisplay)() = nullptr;
  void* (*eglGetProcAddress)(const char*) = nullptr;
  const char* (*eglQueryString)(EGLDisplay, EGLint) = nullptr;
  Library library;
  EGLDisplay display = nullptr;
  std::optional<DmaBuf> dmabuf;

  // An EGL image of the buffer's planes; a null image is EGL's refusal, for the caller to judge.
  static Result<EGLImage> import(const Egl& egl, const TavrinPlayerFrameBuffer& buffer, std::span<const int> fds);
  // A GPU-side wait on a sync file before the next GL commands; the descriptor is consumed in every case.
  static std::optional<std::string> wait(const Egl& egl, int fd);
};

using ProcAddress = std::function<void*(const char*)>;

struct Gl {
  Library glx;
  std::optional<Egl> egl;
  Core core;
  std::optional<MemoryObjects> memory;
  std::optional<Semaphores> semaphores;

  // The entry points of the current context: EGL's when `egl`, else GLX's.
  static Result<Gl> load(bool egl);
  // The resolution shared by both paths; tests hand in their own tables.
  static Result<Gl> with(const ProcAddress& proc_address, std::optional<Egl> egl, Library glx);
  // A texture with nearest filtering and no storage, left bound to kGlTexture2D.
  GLuint new_texture() const;
};

// The names the context lists as GL extensions.
std::vector<std::string> extensions(const Core& core);
// The modifiers EGL can import "AB24" with, outside external-only, at most 64, in EGL's order.
std::vector<uint64_t> importable_modifiers(const Egl& egl);
// The per-plane part of the EGL attribute list of a dma-buf import.
Result<std::vector<EGLint>> dmabuf_attributes(const TavrinPlayerFrameBuffer& buffer, std::span<const int> fds);

// What one frame-sink buffer holds on the GL side.
struct CopyImport {
  const void* address = nullptr;
  size_t length = 0;
};
struct OpaqueImport {
  GLuint memory = 0;
  GLuint texture = 0;
};
struct DmaBufImport {
  GLuint texture = 0;
  EGLImage image = nullptr;
};
using BufferImport = std::variant<CopyImport, OpaqueImport, DmaBufImport>;

void free_import(const Gl& gl, const BufferImport& import);

// The read-only shared mapping of a copy-route buffer's plane 0 (`fd`), refused where the rows the record
// describes would reach past the file: an upload from such a mapping would fault.
Result<CopyImport> map_copy(int fd, const TavrinPlayerFrameBuffer& record);
// The system's text of an error number, as in "No such device (os error 19)".
std::string system_error(int error);

inline constexpr const char* kNoEglContext = "the GL area has no current EGL context";
inline constexpr const char* kNoDmabufImport = "EGL imports no dma-buf";
inline constexpr const char* kNoSyncWait = "EGL waits on no sync_file";
inline constexpr const char* kSyncRefused = "EGL refused the sync_file";
inline constexpr const char* kSyncNotWaited = "EGL did not wait on the sync_file";
inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

}  // namespace tavrin::shell::player::compositor::gl
