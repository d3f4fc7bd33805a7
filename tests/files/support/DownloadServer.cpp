#include "support/DownloadServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrin::files_test {

namespace {

// Runs a program without a shell, its output kept for the error; throws when it fails.
void mustRun(std::vector<std::string> argv) {
  std::string command;
  for (const auto& word : argv) command += word + " ";
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

DownloadServer::DownloadServer() {
  const std::string& dir = dir_.dir();
  dir_.make("www");
  caFile_ = dir + "/ca.pem";
  dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/ca.key", "-out", caFile_, "-days", "2", "-subj", "/CN=Download Test CA", "-addext",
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
  std::vector<std::string> argv = {"/usr/bin/python3", TAVRIN_DOWNLOAD_SERVER, dir + "/www", dir + "/server.pem",
                                   dir + "/server.key", dir + "/requests.log"};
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
    throw std::runtime_error("the download server did not report its port");
  }
  std::fclose(lines);
}

DownloadServer::~DownloadServer() {
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    int status;
    ::waitpid(server_, &status, 0);
  }
}

std::string DownloadServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void DownloadServer::serve(const std::string& name, const std::string& bytes) const { dir_.write("www/" + name, bytes); }

std::vector<std::string> DownloadServer::requests() const {
  std::istringstream in(TempDir::read(dir_.path("requests.log")));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tavrin::files_test
