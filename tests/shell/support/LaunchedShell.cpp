/*
 * Starts the shell with posix_spawn, collects its standard error through a pipe and decides from
 * the screen's pixels whether its page is showing. The method running is the hub: it reaps the
 * child without blocking and stores the exit code, and the two waits call it in a loop, emptying
 * the pipe in between. To take effect, usePrivateDisplay has to run before the first capture and
 * before a child starts, because GDK is initialised once and the child's environment is copied in
 * the constructor.
 */
#include "LaunchedShell.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::shell_test {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);

// Colours of the stand-in page: page background, header, panels, buttons.
constexpr uint32_t kPage = 0x15171c, kHeader = 0x1f2230, kPanel = 0x1c1f29, kButton = 0x3a4ba8;

GdkPixbuf* captureScreen() {
  static bool ready = gdk_init_check(nullptr, nullptr);
  if (!ready) throw std::runtime_error("no display to look at");
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

pid_t xvfbPid = -1;

void stopXvfb() {
  // The check matters: the value is -1 until Xvfb starts, and kill with -1 signals every process
  // the user may signal.
  if (xvfbPid > 0) {
    kill(xvfbPid, SIGTERM);
    waitpid(xvfbPid, nullptr, 0);
  }
}

}  // namespace

std::string usePrivateDisplay() {
  static const std::string name = [] {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    // Xvfb inherits the write end, whose number is passed to -displayfd, but not the read end.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&xvfbPid, "Xvfb", nullptr, nullptr, argv.data(), environ);
    // With this copy open, the read below would not see the end of the pipe if Xvfb died without
    // writing a number.
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("could not start Xvfb");
    std::atexit(stopXvfb);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb named no display");
    std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    return display;
  }();
  return name;
}

bool screenShowsStandIn(const std::string& png) {
  GdkPixbuf* shot = captureScreen();
  if (shot == nullptr) return false;
  if (!png.empty()) gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
  int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  // Rows may be padded, so a row's start is found with the stride, not with width times channels.
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  size_t page = 0, header = 0, panel = 0, button = 0;
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      // Bytes 0x15, 0x17 and 0x1c pack to 0x15171c, the form of the colour constants.
      uint32_t rgb = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
      page += rgb == kPage;
      header += rgb == kHeader;
      panel += rgb == kPanel;
      button += rgb == kButton;
    }
  }
  g_object_unref(shot);
  // Sampled every other pixel: the header bar alone covers thousands, each button a few hundred.
  return page > 10000 && header > 2000 && panel > 2000 && button > 200;
}

LaunchedShell::LaunchedShell(const std::string& program, const std::map<std::string, std::string>& environment,
                             const std::vector<std::string>& arguments) {
  // Keyed by name so that the caller's entries replace inherited ones; splitting at the first '='
  // keeps later ones in the value.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) merged[key] = value;
  std::vector<std::string> texts;
  for (const auto& [key, value] : merged) texts.push_back(key + "=" + value);
  // Pointers are taken once texts is complete, since growing the vector could move the strings.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec; the duplicate on standard error does not carry that flag, so it
  // is the one the child keeps.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error(std::string("could not start the shell: ") + std::strerror(rc));
  }
  stderrFd_ = pipeFds[0];
  // Lets drainStandardError stop at an empty pipe rather than wait for the child to write.
  fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
}

LaunchedShell::~LaunchedShell() {
  if (running()) {
    kill(pid_, SIGTERM);
    if (!waitForExit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitForExit(std::chrono::seconds(5));
    }
  }
  if (stderrFd_ >= 0) close(stderrFd_);
}

void LaunchedShell::drainStandardError() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(stderrFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    stderr_.append(buffer, static_cast<size_t>(n));
  }
}

bool LaunchedShell::running() {
  // Once the child is reaped its process number may be given to another process, so it is not
  // waited for or signalled again.
  if (exitCode_) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // A child ended by SIGTERM, number 15, answers 143.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  drainStandardError();
  return false;
}

void LaunchedShell::sendSignal(int signal) {
  if (running()) kill(pid_, signal);
}

std::optional<int> LaunchedShell::waitForExit(std::chrono::milliseconds timeout) {
  auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // A full pipe would block the child in its write, so it is emptied while waiting.
    drainStandardError();
    if (std::chrono::steady_clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  return exitCode_;
}

bool LaunchedShell::waitUntilShown(std::chrono::milliseconds timeout, const std::string& png) {
  auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    drainStandardError();
    // When png is given, each look rewrites it, so after a timeout it holds the last screen seen.
    if (screenShowsStandIn(png)) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

std::string LaunchedShell::standardError() {
  drainStandardError();
  return stderr_;
}

}  // namespace tavrin::shell_test
