#include "support/Peers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavrin::updates_test {

namespace {

void mustRun(const std::vector<std::string>& argv) {
  std::string output;
  if (runProgram(argv, &output) != 0) throw std::runtime_error(argv[0] + " failed: " + output);
}

}  // namespace

std::string MinisignKeys::publicText() const { return readFile(publicFile); }

Peers::Peers() {
  const auto& dir = bench_.dir();
  ::mkdir((dir + "/www").c_str(), 0700);
  caFile_ = dir + "/ca.pem";
  writeFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/ca.key", "-out", caFile_, "-days", "2", "-subj", "/CN=Updater Test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  mustRun({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", caFile_, "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"});

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv = {"/usr/bin/python3", TAVRIN_TLS_SERVER, dir + "/www", dir + "/server.pem",
                                   dir + "/server.key", dir + "/redirects.json"};
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&server_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("python3 did not start");
  }
  FILE* lines = ::fdopen(out[0], "r");
  if (lines == nullptr || std::fscanf(lines, "%d", &port_) != 1 || port_ <= 0) {
    if (lines) std::fclose(lines);
    throw std::runtime_error("the TLS server did not report its port");
  }
  std::fclose(lines);
}

Peers::~Peers() {
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    int status;
    ::waitpid(server_, &status, 0);
  }
}

std::string Peers::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

MinisignKeys makeKeys(const Workbench& bench, const std::string& name) {
  MinisignKeys keys{bench.path(name + ".pub"), bench.path(name + ".key")};
  mustRun({"minisign", "-G", "-f", "-W", "-p", keys.publicFile, "-s", keys.secretFile});
  return keys;
}

std::string signFile(const MinisignKeys& keys, const std::string& file, bool legacy) {
  std::string signature = file + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secretFile, "-m", file, "-x", signature,
                                   "-t", "a tested package"};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  mustRun(argv);
  return readFile(signature);
}

void Peers::setRedirects(const std::string& json) const { writeFile(bench_.path("redirects.json"), json); }

}  // namespace tavrin::updates_test
