/*
 * Makes a throwaway certificate authority and a server certificate with the openssl command, then
 * runs a python3 script as a child process that serves with them. The constructor does this
 * strictly in order, since each openssl step reads files the previous ones wrote, and returns only
 * once the child has printed its port. The child's pid is the one resource held afterwards, and
 * stopping kills and reaps it.
 */
#include "TlsTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace tavrin::test_support {

namespace {

// Runs a program without a shell; throws with the command and what it printed when it fails.
void mustRun(const std::string& folder, std::vector<std::string> argv) {
  // Truncated by each command, so an error quotes only the output of the command that failed.
  const std::string log = folder + "/openssl.log";
  std::string command;
  for (const auto& word : argv) command += word + " ";
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, so that stderr joins stdout in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: the wait runs only if the spawn succeeded, and the status is read only
  // after the wait. Death by a signal counts as failure too.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    throw std::runtime_error("failed: " + command + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

}  // namespace

TlsTestServer::TlsTestServer(const std::string& folder, const std::string& caName, const std::string& script,
                             const std::vector<std::string>& extraArgs) {
  ::mkdir((folder + "/www").c_str(), 0700);
  caFile_ = folder + "/ca.pem";
  // Clients match the address they dial against these names, and signing takes them from this
  // file, as the request carries none.
  std::ofstream(folder + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  mustRun(folder, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", folder + "/ca.key", "-out", caFile_, "-days", "2", "-subj", "/CN=" + caName, "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  mustRun(folder, {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", folder + "/server.key", "-out", folder + "/server.csr", "-subj", "/CN=127.0.0.1"});
  mustRun(folder, {"openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", caFile_, "-CAkey",
                   folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.pem", "-days", "2", "-extfile",
                   folder + "/server.ext"});

  // Close-on-exec keeps both pipe ends out of the child except the copy made as its stdout. With
  // the parent's write end closed too, a child that dies early gives end of file below instead of
  // a read that blocks forever.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv = {"/usr/bin/python3", script, folder + "/www", folder + "/server.pem",
                                   folder + "/server.key"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&server_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    server_ = -1;
    throw std::runtime_error("python3 did not start");
  }
  FILE* lines = ::fdopen(out[0], "r");
  if (lines == nullptr || std::fscanf(lines, "%d", &port_) != 1 || port_ <= 0) {
    if (lines) std::fclose(lines);
    else ::close(out[0]);
    // A throwing constructor runs no destructor, so the child must be ended here.
    stop();
    throw std::runtime_error("the TLS server did not report its port");
  }
  std::fclose(lines);
}

TlsTestServer::~TlsTestServer() { stop(); }

void TlsTestServer::stop() {
  if (server_ > 0) {
    // SIGKILL: a handler may be in the middle of a deliberately stalled answer.
    ::kill(server_, SIGKILL);
    int status;
    ::waitpid(server_, &status, 0);
    // Makes a second call do nothing, rather than signal a pid the system may have reused.
    server_ = -1;
  }
}

}  // namespace tavrin::test_support
