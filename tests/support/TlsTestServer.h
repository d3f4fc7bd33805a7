// A python3 HTTPS server on 127.0.0.1 for tests that talk to a real TLS peer: a test CA and a server
// certificate for 127.0.0.1 made with openssl in the caller's folder, and the caller's server script, which
// serves <folder>/www and prints its port (of the system's choice) as the first line of stdout.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::test_support {

class TlsTestServer {
 public:
  // Starts `python3 script <folder>/www <cert> <key> extraArgs...`; throws std::runtime_error with the
  // failing step. The folder must outlive the server.
  TlsTestServer(const std::string& folder, const std::string& caName, const std::string& script,
                const std::vector<std::string>& extraArgs);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  const std::string& caFile() const { return caFile_; }
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop();

  std::string caFile_;
  pid_t server_ = -1;
  int port_ = 0;
};

}  // namespace tavrin::test_support
