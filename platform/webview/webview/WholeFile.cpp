/*
 * Reads and writes whole files, reporting failures as text. A write fills and flushes a temporary
 * file before renaming it over the target, so a failure before the rename leaves the old contents
 * in place.
 */
#include "webview/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::webview {

namespace {

constexpr mode_t kNewFileMode = 0600;

std::string systemError(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> writeWholeFile(const std::string& path, std::string_view bytes) {
  mode_t mode = kNewFileMode;
  struct stat existing{};
  // The mask keeps the permission bits and drops the file type. If stat fails, as for a new file,
  // the default stays.
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp makes the file 0600, so nobody else can read it before the mode below is set.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return systemError("could not create a temporary file for", path, errno);
  std::string temporary(name.data());
  // errno is saved first, because close and unlink may overwrite it.
  auto fail = [&](std::string_view what) {
    int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return systemError(what, path, error);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("could not set the permissions of");
  // Flushing before the rename keeps a crash from leaving the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("could not flush");
  // `fail` is not used from here on: the descriptor is already given up, and a second close could
  // hit one that another thread has just opened.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return systemError("could not close", path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return systemError("could not replace", path, error);
  }
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::string& path, std::string& out) {
  return readWholeFile(path, out, UINT64_MAX);
}

// A limit of 10 accepts 10 bytes and refuses 11. After a read error `out` holds whatever was read
// until then.
std::optional<std::string> readWholeFile(const std::string& path, std::string& out, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  out.clear();
  auto tooLarge = [&] {
    ::close(fd);
    out.clear();
    out.shrink_to_fit();
    return "larger than " + std::to_string(limit) + " bytes";
  };
  struct stat info{};
  // The size known in advance refuses a large file before reading it and saves reallocations.
  // Pipes and devices have no such size, so for them the loop alone enforces the limit.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (static_cast<uint64_t>(info.st_size) > limit) return tooLarge();
    out.reserve(static_cast<size_t>(info.st_size));
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::string(std::strerror(error));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the limit as well.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace tavrin::webview
