// A private PipeWire daemon under its own XDG_RUNTIME_DIR (no session manager: links are made with pw-link),
// and GStreamer's pipewiresink fed by videotestsrc as an independent producer. The environment that this
// changes is put back when the daemon goes.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::screen_test {

inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

template <typename Fn>
bool wait_until(Fn done, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A child process with its output in a log file; ended with SIGTERM unless it ended before.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PrivatePipewire {
 public:
  PrivatePipewire() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "PIPEWIRE_REMOTE"}) {
      const char* value = getenv(variable);
      saved_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
    }
    char name[] = "/tmp/tavrin-screen-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir_ = name;
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "state");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    daemon_.emplace(std::vector<std::string>{"pipewire"}, dir_ / "pipewire.log");
    started_ = wait_until([&] { return std::filesystem::exists(dir_ / "pipewire-0"); });
  }
  ~PrivatePipewire() {
    producers_.clear();
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  bool started() const { return started_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts a producer of `format` frames of one colour (0xAARRGGBB) and gives its node id once it is listed.
  std::optional<uint32_t> produce(const std::string& name, const std::string& format, uint32_t width,
                                  uint32_t height, uint32_t argb, uint32_t rate = 30) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%08x", argb);
    producers_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "pattern=solid-color",
                                 std::string("foreground-color=") + colour, "!",
                                 "video/x-raw,format=" + format + ",width=" + std::to_string(width) +
                                     ",height=" + std::to_string(height) + ",framerate=" + std::to_string(rate) + "/1",
                                 "!", "pipewiresink", "stream-properties=props,node.name=" + name},
        dir_ / (name + ".log")));
    std::optional<uint32_t> id;
    wait_until([&] { return (id = node_named(name)).has_value(); });
    return id;
  }
  void stop_producers() { producers_.clear(); }

  static std::optional<uint32_t> node_named(const std::string& name) {
    const auto dump = nlohmann::json::parse(output_of("pw-dump 2>/dev/null"), nullptr, false);
    if (!dump.is_array()) return std::nullopt;
    for (const auto& object : dump) {
      if (object.value("type", "") != "PipeWire:Interface:Node") continue;
      const auto props = object.contains("info") ? object["info"].value("props", nlohmann::json::object())
                                                 : nlohmann::json::object();
      if (props.value("node.name", "") == name) return object.value("id", 0u);
    }
    return std::nullopt;
  }

  // Links the producer's output to our stream's input once both ports exist.
  // Links the producer's output to our stream's input, the newest input port (an earlier stream's may linger
  // in the listing for a moment after it closed), by port ids; retried until PipeWire takes the link.
  static bool link(const std::string& producer) {
    return wait_until([&] {
      const auto out = newest_port(output_of("pw-link -I -o"), producer + ":");
      const auto in = newest_port(output_of("pw-link -I -i"), "");
      if (!out || !in) return false;
      const std::string command = "pw-link " + std::to_string(*out) + " " + std::to_string(*in) + " >/dev/null 2>&1";
      return std::system(command.c_str()) == 0;
    });
  }

 private:
  // The highest id among "ID NODE:PORT" lines whose port name starts with `prefix`.
  static std::optional<uint32_t> newest_port(const std::string& listing, const std::string& prefix) {
    std::optional<uint32_t> newest;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      uint32_t id = 0;
      std::string name;
      if (fields >> id >> name && name.rfind(prefix, 0) == 0 && (!newest || id > *newest)) newest = id;
    }
    return newest;
  }

  std::filesystem::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::optional<Child> daemon_;
  std::vector<std::unique_ptr<Child>> producers_;
  bool started_ = false;
};

}  // namespace tavrin::screen_test
