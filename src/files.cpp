/*
 * Writes a whole text to a file with POSIX calls and reports failure as an errno value instead of
 * throwing.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::shell::files {

int write_all(const std::string& path, std::string_view text, Mode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    // May write less than asked: if 3 of 10 bytes go out, `done` becomes 3 and the next round
    // sends the other 7.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // An earlier write error is kept over one from closing.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace tavrin::shell::files
