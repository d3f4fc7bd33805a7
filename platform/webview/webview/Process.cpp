/*
 * Captures the program's path and arguments from /proc when the plugin is made, and answers the
 * page's restart and exit commands by ending the event loop. A restart sets only a flag before
 * that exit; restartIfRequested later replaces the process with the captured command. The plugin
 * must therefore be made before a restart can work.
 */
#include "webview/Process.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kNotRestarted = "the program could not be started again: ";
constexpr std::string_view kNoCommand = "its command line is not known";

std::atomic<bool> restartWanted{false};
std::mutex commandMutex;
std::vector<std::string> command;  // guarded by commandMutex

// Gives the executable's path, then the arguments from argv[0] on, or nothing when either source
// cannot be read. The text "a\0\0b\0" yields "a", "" and "b": empty arguments stay, and the last
// NUL adds no word.
std::vector<std::string> readCommand() {
  std::vector<std::string> words;
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string cmdline;
  if (n <= 0 || readWholeFile("/proc/self/cmdline", cmdline)) return words;
  words.emplace_back(path, static_cast<size_t>(n));
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    words.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool processCommand(Invoke& call) {
  if (call.command == "restart") {
    process::requestRestart();
    call.reply.ok();
    if (call.app) call.app->exit(0);
  } else if (call.command == "exit") {
    auto code = call.arg<std::optional<int32_t>>("code").value_or(0);
    call.reply.ok();
    if (call.app) call.app->exit(code);
  } else {
    return false;
  }
  return true;
}

}  // namespace

Plugin processPlugin() {
  {
    std::lock_guard lock(commandMutex);
    if (command.empty()) command = readCommand();
  }
  Plugin plugin;
  plugin.name = std::string(kProcessPlugin);
  plugin.invoke = processCommand;
  return plugin;
}

namespace process {

void requestRestart() { restartWanted = true; }
bool restartRequested() { return restartWanted; }

std::vector<std::string> restartCommand() {
  std::lock_guard lock(commandMutex);
  return command;
}

std::optional<std::string> restartIfRequested() {
  if (!restartWanted) return std::nullopt;
  auto words = restartCommand();
  // The first argument is argv[0]; without it there is nothing to run.
  if (words.size() < 2) return std::string(kNotRestarted) + std::string(kNoCommand);
  std::vector<char*> argv;
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  // A successful execv discards this process's memory, and with it any output stdio still buffers.
  std::fflush(nullptr);
  ::execv(words[0].c_str(), argv.data());
  // Reached only when execv failed, as a success does not return.
  return std::string(kNotRestarted) + std::strerror(errno);
}

}  // namespace process

}  // namespace tavrin::webview
