// The download tests' peer: a test CA, a server certificate for 127.0.0.1 and python3's HTTPS server
// over a private folder, with a log of the paths it was asked for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace tavrin::files_test {

class DownloadServer {
 public:
  // Throws std::runtime_error with the failing step.
  DownloadServer();
  ~DownloadServer();

  std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>
  const std::string& caFile() const { return caFile_; }
  // Puts a file under /files/<name>.
  void serve(const std::string& name, const std::string& bytes) const;
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::string caFile_;
  pid_t server_ = -1;
  int port_ = 0;
};

}  // namespace tavrin::files_test
