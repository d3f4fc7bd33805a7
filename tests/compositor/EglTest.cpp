// The loader on the machine's own EGL: a surfaceless desktop-GL context made current by the test.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "player/compositor/gl/Gl.h"

namespace tavrin::compositor_test {
namespace {

namespace gl = shell::player::compositor::gl;

// Checks the real loader against the machine's EGL. A load with no current context must fail with
// a fixed message; the same load must succeed once a surfaceless OpenGL 3.3 context is current.
// The loaded table is then used to make and delete a texture, and the context is torn down last.
TEST(SurfacelessEgl, LoadsOnlyWithAContextCurrent) {
  auto without = gl::Gl::load(true);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "the GL area has no current EGL context");

  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  ASSERT_NE(display, EGL_NO_DISPLAY);
  ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
  ASSERT_TRUE(eglBindAPI(EGL_OPENGL_API));
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  ASSERT_NE(context, EGL_NO_CONTEXT);
  // With no surface for drawing or reading, the context is current only for object work such as
  // textures.
  ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context));

  auto loaded = gl::Gl::load(true);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->egl.has_value());
  EXPECT_EQ(loaded->egl->display, display);
  EXPECT_FALSE(loaded->glx.get());
  // The dma-buf group and the modifier list go together: either both are there or both are absent.
  EXPECT_EQ(loaded->egl->dmabuf.has_value(), !loaded->egl->modifiers.empty());
  EXPECT_LE(loaded->egl->modifiers.size(), 64u);
  EXPECT_FALSE(gl::extensions(loaded->core).empty());
  std::printf("surfaceless EGL: memory objects %d, semaphores %d, dma-buf group %d, modifiers %zu\n",
              loaded->memory.has_value(), loaded->semaphores.has_value(), loaded->egl->dmabuf.has_value(),
              loaded->egl->modifiers.size());
  // A texture made through the loaded table is a real one.
  const auto texture = loaded->new_texture();
  EXPECT_NE(texture, 0u);
  loaded->core.glDeleteTextures(1, &texture);
  EXPECT_EQ(loaded->core.glGetError(), gl::kGlNoError);

  // Assigning an error drops the loaded table while the context is still current, before the
  // teardown below.
  loaded = shell::player::Error{"dropped"};
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, context);
  eglTerminate(display);
}

}  // namespace
}  // namespace tavrin::compositor_test
