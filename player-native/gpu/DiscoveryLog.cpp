/*
 * Holds back standard error by pointing its descriptor at an in-memory file, then replays the text
 * without the warnings. The outermost guard on a thread takes gHeld, swaps the descriptor and
 * undoes both in its destructor. Nested guards change nothing but the depth.
 */
#include "gpu/DiscoveryLog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tavrin::gpu {

namespace {

std::mutex gHeld;
// Per thread, so a nested guard returns before locking gHeld, which its own thread already holds.
thread_local int tDepth = 0;

bool goesOn(std::string_view line) { return line.starts_with(" - ") || line.starts_with("    at "); }

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(size_t(written));
  }
}

}  // namespace

std::string withoutDawnWarnings(std::string_view text) {
  std::string kept;
  bool inWarning = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Keeps the newline with its line; a last line without one is taken whole, so "a\nb" gives
    // "a\n", then "b".
    const std::string_view whole = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(whole.size());
    if (line.starts_with("Warning: ")) {
      inWarning = true;
      continue;
    }
    if (inWarning && goesOn(line)) continue;
    const bool closes = inWarning && line.empty();
    inWarning = false;
    if (closes) continue;
    kept += whole;
  }
  return kept;
}

QuietDiscovery::QuietDiscovery() {
  if (tDepth++ > 0) return;
  outermost_ = true;
  gHeld.lock();
  // Text buffered earlier must leave before the swap.
  std::fflush(stderr);
  file_ = memfd_create("tavrin-adapter-log", MFD_CLOEXEC);
  if (file_ < 0) return;
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
    if (saved_ >= 0) close(saved_);
    close(file_);
    file_ = saved_ = -1;
  }
}

QuietDiscovery::~QuietDiscovery() {
  --tDepth;
  if (!outermost_) return;
  if (file_ >= 0) {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string written;
    char buffer[4096];
    // Writing left the offset at the end.
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) written.append(buffer, size_t(n));
    close(file_);
    writeAll(STDERR_FILENO, withoutDawnWarnings(written));
  }
  gHeld.unlock();
}

}  // namespace tavrin::gpu
