// The download tests' peer: python3's HTTPS server with a test CA over a private folder, with a log of the
// paths it was asked for.
#pragma once

#include <string>
#include <vector>

#include "TlsTestServer.h"
#include "support/TempDir.h"

namespace tavrin::files_test {

class DownloadServer {
 public:
  // Throws std::runtime_error with the failing step.
  DownloadServer();

  std::string url(const std::string& path) const { return server_.origin() + path; }
  const std::string& caFile() const { return server_.caFile(); }
  // Puts a file under /files/<name>.
  void serve(const std::string& name, const std::string& bytes) const;
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;
  int port() const { return server_.port(); }

 private:
  TempDir dir_;
  test_support::TlsTestServer server_;  // after dir_: it runs in that folder
};

}  // namespace tavrin::files_test
