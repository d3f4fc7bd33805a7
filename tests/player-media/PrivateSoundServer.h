// A private PipeWire with its PulseAudio server (pipewire, wireplumber, pipewire-pulse) under a temporary
// runtime folder and a private session bus, never the user's; this process's PULSE_SERVER points at it
// until the server goes, when the environment it changed is put back.
// pactl, pacat and parec are the peers.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::player::testing {

// What the command writes, bytes as they come.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Each line's second column (`pactl list short …`).
inline std::vector<std::string> secondColumn(const std::string& listing) {
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

class PrivateSoundServer {
 public:
  PrivateSoundServer() = default;
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  ~PrivateSoundServer() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      kill(*it, SIGTERM);
      waitpid(*it, nullptr, 0);
    }
    if (bus_ > 0) kill(bus_, SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  // Starts everything and adds the null sinks named (the first one the default).
  ::testing::AssertionResult start(const std::vector<std::string>& sinks) {
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                 "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PULSE_SERVER"}) {
      const char* value = getenv(variable);
      saved_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
    }
    char name[] = "/tmp/tavrin-sound-XXXXXX";
    if (mkdtemp(name) == nullptr) return ::testing::AssertionFailure() << "no temporary folder";
    dir_ = name;
    for (const char* sub : {"config", "state", "data"}) std::filesystem::create_directories(dir_ / sub);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PULSE_SERVER");
    const std::string lines = shell("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto newline = lines.find('\n');
    if (newline == std::string::npos) return ::testing::AssertionFailure() << "dbus-daemon: " << lines;
    setenv("DBUS_SESSION_BUS_ADDRESS", lines.substr(0, newline).c_str(), 1);
    bus_ = std::stoi(lines.substr(newline + 1));
    spawn("pipewire");
    if (!waitFor([&] { return std::filesystem::exists(dir_ / "pipewire-0"); })) {
      return ::testing::AssertionFailure() << "pipewire did not start";
    }
    spawn("wireplumber");
    spawn("pipewire-pulse");
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
    if (!waitFor([] { return shell("pactl info 2>/dev/null").find("Server Name") != std::string::npos; })) {
      return ::testing::AssertionFailure() << "pipewire-pulse did not answer";
    }
    for (const auto& sink : sinks) shell("pactl load-module module-null-sink sink_name=" + sink + " >/dev/null");
    // wireplumber takes its placeholder sink away once real ones exist.
    if (!waitFor([&] { return secondColumn(shell("pactl list short sinks")) == sinks; })) {
      return ::testing::AssertionFailure() << "the sinks are " << shell("pactl list short sinks");
    }
    if (!sinks.empty()) setDefaultSink(sinks.front());
    return ::testing::AssertionSuccess();
  }

  void setDefaultSink(const std::string& sink) {
    shell("pactl set-default-sink " + sink);
    waitFor([&] { return shell("pactl get-default-sink") == sink + "\n"; });
  }

  template <typename Fn>
  static bool waitFor(Fn done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Our streams as the server lists them: index, then the sink's index.
  static std::vector<std::pair<std::string, std::string>> sinkInputs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(shell("pactl list short sink-inputs"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, sink;
      if (fields >> index >> sink) out.emplace_back(index, sink);
    }
    return out;
  }
  // The PipeWire node of the first stream playing on the server.
  static std::string firstStreamNode() {
    const std::string listing = shell("pactl list sink-inputs");
    const std::string key = "object.id = \"";
    const auto at = listing.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    return listing.substr(from, listing.find('"', from) - from);
  }
  static std::string sinkIndex(const std::string& name) {
    std::istringstream lines(shell("pactl list short sinks"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, sink;
      if (fields >> index >> sink && sink == name) return index;
    }
    return "";
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void spawn(const char* program) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string log = (dir_ / (std::string(program) + ".log")).string();
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      execlp(program, program, nullptr);
      _exit(127);
    }
    children_.push_back(child);
  }

  std::filesystem::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;  // put back at the end
  pid_t bus_ = 0;
  std::vector<pid_t> children_;
};

// Frequency (from the median time between rising zero crossings, interpolated, so that a few cycles cut by
// a lost or a silent stretch do not move it) and RMS of a tone, after its leading silence.
struct ToneFigures {
  double frequency = 0;
  double rms = 0;
};

// The samples without their gaps of silence (two or more samples of exactly 0, as a server or a live ring
// that ran short fills in).
inline std::vector<float> withoutSilence(const std::vector<float>& samples) {
  std::vector<float> kept;
  for (size_t i = 0; i < samples.size();) {
    size_t zeros = 0;
    while (i + zeros < samples.size() && samples[i + zeros] == 0.0f) ++zeros;
    if (zeros >= 2) {
      i += zeros;
      continue;
    }
    kept.insert(kept.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                samples.begin() + static_cast<std::ptrdiff_t>(i + std::max<size_t>(zeros, 1)));
    i += std::max<size_t>(zeros, 1);
  }
  return kept;
}

inline ToneFigures measureTone(const std::vector<float>& samples, double rate) {
  size_t start = 0;
  while (start < samples.size() && std::fabs(samples[start]) < 1e-3f) ++start;
  std::optional<double> previous;
  std::vector<double> periods;
  double sumSquares = 0;
  for (size_t i = start + 1; i < samples.size(); ++i) {
    sumSquares += double{samples[i]} * samples[i];
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (previous) periods.push_back(at - *previous);
      previous = at;
    }
  }
  ToneFigures figures;
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    figures.frequency = rate / periods[periods.size() / 2];
  }
  if (samples.size() > start + 1) figures.rms = std::sqrt(sumSquares / static_cast<double>(samples.size() - start - 1));
  return figures;
}

// One channel of interleaved stereo f32.
inline std::vector<float> channelOf(const std::string& bytes, size_t channel) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::vector<float> out;
  for (size_t i = channel; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

// What the sink's monitor carries for a moment, as interleaved stereo f32 at 48 kHz.
inline std::string recordMonitor(const std::string& sink, double seconds) {
  return shell("timeout " + std::to_string(seconds) + " parec --latency-msec=20 --device=" + sink +
               ".monitor --format=float32le --rate=48000 --channels=2 --raw 2>/dev/null");
}

// One channel of the monitor without its silence (a server that ran short of our samples plays silence),
// listened to again, up to three times, while it holds less than 0.1 s of sound: a loaded machine may be
// slow to start the stream or the recording.
inline std::vector<float> soundOnMonitor(const std::string& sink, size_t channel) {
  std::vector<float> sounding;
  for (int attempt = 0; attempt < 3 && sounding.size() <= 4800; ++attempt) {
    sounding = withoutSilence(channelOf(recordMonitor(sink, 1.5), channel));
  }
  return sounding;
}

}  // namespace tavrin::player::testing
