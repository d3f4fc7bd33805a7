// Resident memory of a process, for tests and benches that bound what input may cost.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tavrin::test {

// Bytes; 0 when the process is gone.
inline size_t residentBytes(pid_t pid = getpid()) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace tavrin::test
