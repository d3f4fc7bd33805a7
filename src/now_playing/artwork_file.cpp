/*
 * Stores each picture under a fresh number and writes it in full before the old file is deleted,
 * so that a failed write leaves the current picture in place. The constructor clears leftovers
 * first, and the numbers start again at 0.
 */
#include "now_playing/artwork_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <glib.h>

namespace tavrin::shell::now_playing::artwork_file {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "artwork-";
constexpr std::string_view kExtension = ".png";
constexpr const char* kCouldNotDelete = "could not delete the now-playing artwork %s: %s\n";

bool isOurs(const fs::path& entry) {
  if (entry.extension().native() != kExtension) return false;
  return entry.filename().native().rfind(kPrefix, 0) == 0;
}

// Created or truncated, 0666 before the umask, as any written file.
std::optional<std::string> writeWhole(const fs::path& path, std::span<const uint8_t> bytes) {
  // O_TRUNC matters when a leftover of the same name could not be cleared: its old bytes must not
  // trail the new ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      ::close(fd);
      return error;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

ArtworkFile::ArtworkFile(fs::path dir) : dir_(std::move(dir)) {
  std::error_code error;
  fs::directory_iterator it(dir_, error);
  if (error) return;
  for (const auto& entry : it) {
    std::error_code ignored;
    // File names that are not UTF-8 are left alone; so are names that merely look alike.
    const std::string name = entry.path().filename().native();
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
    if (isOurs(entry.path())) fs::remove(entry.path(), ignored);
  }
}

std::variant<fs::path, std::string> ArtworkFile::replace(std::span<const uint8_t> bytes) {
  std::error_code error;
  fs::create_directories(dir_, error);
  if (error) return error.message();
  fs::path path = dir_ / (std::string(kPrefix) + std::to_string(next_) + std::string(kExtension));
  ++next_;
  if (auto failure = writeWhole(path, bytes)) return *failure;
  // current_ still names the old file here; setting it first would delete the new one.
  remove();
  current_ = path;
  return path;
}

void ArtworkFile::remove() {
  // current_ is emptied even if the delete then fails, so that file is not tried again.
  std::optional<fs::path> old = std::exchange(current_, std::nullopt);
  if (!old) return;
  if (::unlink(old->c_str()) == 0 || errno == ENOENT) return;
  std::fprintf(stderr, kCouldNotDelete, old->c_str(), std::strerror(errno));
  std::fflush(stderr);
}

}  // namespace tavrin::shell::now_playing::artwork_file
