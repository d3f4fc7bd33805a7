#include "media/ExportFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavrin::player {

ExportFile::ExportFile(const std::filesystem::path& partial) {
  // A planted entry under the partial name must neither be written through nor end up under the final name.
  ::unlink(partial.c_str());
  do {
    fd_ = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  created_ = fd_ >= 0;
  failed_ = !created_;
}

ExportFile::~ExportFile() { close(); }

void ExportFile::write(const uint8_t* data, size_t length) {
  if (failed_ || fd_ < 0) {
    failed_ = true;
    return;
  }
  while (length > 0) {
    const ssize_t written = ::write(fd_, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failed_ = true;
      return;
    }
    data += written;
    length -= size_t(written);
  }
}

void ExportFile::close() {
  if (fd_ < 0) return;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
}

bool moveIntoPlace(const std::filesystem::path& partial, const std::filesystem::path& final) {
  return std::rename(partial.c_str(), final.c_str()) == 0;
}

void removePartial(const std::filesystem::path& partial) { ::unlink(partial.c_str()); }

}  // namespace tavrin::player
