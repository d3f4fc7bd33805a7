// A private temporary folder and small helpers to run the peers the updater tests use (minisign,
// openssl, python3) and to read and write files in that folder.
#pragma once

#include <string>
#include <vector>

namespace tavrin::updates_test {

class Workbench {
 public:
  Workbench();
  ~Workbench();
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs the program with its arguments (no shell), stdin from /dev/null; its exit status, or -1.
// What it wrote to stdout and stderr lands in `output` when given.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0600);

// Standard padded base64.
std::string base64(const std::string& bytes);

}  // namespace tavrin::updates_test
