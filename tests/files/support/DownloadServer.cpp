/*
 * Runs an HTTPS peer inside a private temporary folder: serve() writes files under its www/
 * folder, and requests() reads back the log whose path the server was given.
 */
#include "support/DownloadServer.h"

#include <sstream>

#include "TestPaths.h"

namespace tavrin::files_test {

DownloadServer::DownloadServer()
    : server_(dir_.dir(), "Download Test CA", tavrin::test::testPath(TAVRIN_DOWNLOAD_SERVER),
              {dir_.path("requests.log")}) {}

void DownloadServer::serve(const std::string& name, const std::string& bytes) const { dir_.write("www/" + name, bytes); }

std::vector<std::string> DownloadServer::requests() const {
  // Read afresh, so later requests show up.
  std::istringstream in(TempDir::read(dir_.path("requests.log")));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tavrin::files_test
