// The updater's real peers on loopback: minisign key pairs made with Debian's minisign tool, and python3's
// HTTPS server with a test CA over a folder of this test's own.
#pragma once

#include <string>

#include "TlsTestServer.h"
#include "support/Workbench.h"

namespace tavrin::updates_test {

struct MinisignKeys {
  std::string publicFile;  // the .pub file
  std::string secretFile;
  std::string publicText() const;
};

// A new key pair in the bench's folder, made by the minisign tool without a password.
MinisignKeys makeKeys(const Workbench& bench, const std::string& name);
// The .minisig text of the file, signed with the key (prehashed unless legacy).
std::string signFile(const MinisignKeys& keys, const std::string& file, bool legacy = false);

class Peers {
 public:
  // Throws std::runtime_error with the failing step.
  Peers();

  const Workbench& bench() const { return bench_; }
  std::string served(const std::string& name) const { return bench_.path("www/" + name); }
  // https://127.0.0.1:<port>/<path>
  std::string url(const std::string& path) const { return server_.origin() + "/" + path; }
  const std::string& caFile() const { return server_.caFile(); }
  int port() const { return server_.port(); }

  // Paths answered with a 302 to the target ("{port}" is the server's port).
  void setRedirects(const std::string& json) const;

 private:
  Workbench bench_;
  test_support::TlsTestServer server_;  // after bench_: it runs in that folder
};

}  // namespace tavrin::updates_test
