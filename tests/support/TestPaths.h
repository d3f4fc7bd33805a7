#pragma once

#include <filesystem>
#include <string>

// Files the build hands a test (peers, fixtures, fakes, the executable) come as paths from the test
// executable's folder (tavrin_test_paths in cmake/TavrinTesting.cmake): the text compiled in is then the same in
// every clone of the checkout, and ccache shares the objects that name them.
namespace tavrin::test {

inline std::string testPath(const char* fromExecutable) {
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (folder / fromExecutable).lexically_normal().string();
}

}  // namespace tavrin::test
