/*
 * Checks that a context factory which throws makes shell::run_with end the process with code 101
 * and one line on stderr. Each case is a gtest death test, so the exit happens in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib.h"

namespace tavrin::shell_test {
namespace {

TEST(ContextFailure, EndsTheProcessWithCode101AndOneLine) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shell::run_with([]() -> webview::Context { throw std::runtime_error("bad version\nsecond line"); }),
              testing::ExitedWithCode(101),
              testing::Eq("the generated application context failed during its creation: bad version second line\n"));
}

TEST(ContextFailure, RunsTheFactoryOnAThreadWithAnEightMebibyteStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The factory reports the stack and the name of the thread it runs on through the failure line.
  EXPECT_EXIT(shell::run_with([]() -> webview::Context {
                pthread_attr_t attr;
                // Reads the attributes of the running thread; a freshly initialised attr would
                // only give the defaults.
                pthread_getattr_np(pthread_self(), &attr);
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                throw std::runtime_error(std::to_string(size) + " " + name);
              }),
              testing::ExitedWithCode(101),
              testing::Eq("the generated application context failed during its creation: 8388608 context-create\n"));
}

}  // namespace
}  // namespace tavrin::shell_test
