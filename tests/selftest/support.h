// Small helpers of the self-test and crash-report suites: private folders and whole files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::selftest_test {

// A fresh folder of the test's own, removed with the object.
class PrivateFolder {
 public:
  PrivateFolder() {
    char pattern[] = "/tmp/tavrin-selftest-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string wholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

inline void putFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace tavrin::selftest_test
