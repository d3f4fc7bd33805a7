// Other processes of this machine, as a test that started them (and what they started in turn) finds them
// to end them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

// What the calling thread has spent on a processor, in microseconds (schedstat's first field): on a busy
// machine a gap by the clock also holds waits for a processor, this only the thread's own work.
inline long long threadWorkedMicros() {
  FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (file == nullptr) return 0;
  unsigned long long running = 0;
  const int read = std::fscanf(file, "%llu", &running);
  std::fclose(file);
  return read == 1 ? static_cast<long long>(running / 1000) : 0;
}

// A file as text; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Processes other than this one whose command line or environment names `text`.
inline std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    if (readText(entry.path() / "cmdline").find(text) != std::string::npos ||
        readText(entry.path() / "environ").find(text) != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// The parent and the name of a process, from /proc/<pid>/stat; {0, ""} when it is gone.
inline std::pair<pid_t, std::string> parentAndName(pid_t pid) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {0, {}};
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return {parent, text.substr(open + 1, close - open - 1)};
}

// The web process among the descendants of `ancestor`; 0 when there is none.
inline pid_t webProcessOf(pid_t ancestor) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const auto pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0 || parentAndName(pid).second.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = pid; up > 1; up = parentAndName(up).first) {
      if (up == ancestor) return pid;
    }
  }
  return 0;
}

}  // namespace tavrin::test
