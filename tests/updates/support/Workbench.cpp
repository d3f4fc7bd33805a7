/*
 * Gives the updater tests a folder of their own, a way to run outside programs, and plain file and
 * base64 helpers. The folder lives as long as its Workbench object, so paths taken from it go
 * stale when the object ends. runProgram works apart from that folder: it collects a child's
 * output in a temporary file and reads it back through readFile once the child has ended. Failures
 * to create the folder or to write a file throw, while a program that can't be run shows as -1.
 */
#include "support/Workbench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; runProgram passes it on so that the child inherits
// the test's environment.
extern char** environ;

namespace tavrin::updates_test {

// mkdtemp replaces the six X in place, so it needs a writable, terminated copy of the pattern. An
// unset or empty TMPDIR means /tmp.
Workbench::Workbench() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrin-updates-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = name.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Workbench::~Workbench() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int runProgram(const std::vector<std::string>& argv, std::string* output) {
  std::string capture = output ? std::filesystem::temp_directory_path().string() + "/tavrin-updates-outXXXXXX" : "";
  int captureFd = -1;
  if (output) {
    std::vector<char> name(capture.begin(), capture.end());
    name.push_back('\0');
    captureFd = ::mkstemp(name.data());
    capture = name.data();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one descriptor and so one file offset: their output is interleaved as
  // written and neither overwrites the other.
  if (captureFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, captureFd, 1);
    posix_spawn_file_actions_adddup2(&actions, captureFd, 2);
  }
  // These pointers borrow the strings of argv, which outlive the call; the closing null ends the
  // list for posix_spawnp.
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) {
    // A signal can interrupt the wait before the child has ended, so only that error is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (captureFd >= 0) {
    ::close(captureFd);
    *output = readFile(capture);
    ::unlink(capture.c_str());
  }
  // A child ended by a signal has no exit status and counts as -1, like one that never started.
  if (rc != 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file that can't be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The inner scope closes the stream before the mode is set, so a mode without write permission
// doesn't hinder the writing.
void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("could not write " + path);
  }
  ::chmod(path.c_str(), mode);
}

// Three bytes become four characters of six bits each; a rest of one or two bytes is filled with
// zero bits and padded. The byte 'M' (0x4D) gives the indexes 19 and 16, so "TQ==". The uint8_t
// casts keep bytes from 0x80 up from spreading their sign into the other bits.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace tavrin::updates_test
