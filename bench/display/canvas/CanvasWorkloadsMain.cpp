// Runs the player program canvas-workloads.js through the C interface, as a host does:
//   bench_canvas_workloads IMAGE_PNG WORKLOAD FRAMES [PIXELS_OUT]
// prints one line, "WORKLOAD ms1 ms2 … / draw1 draw2 …" (each frame's building of the list, replay and read of
// the canvas; then each frame's replay and read alone), and
// writes the last frame's RGBA bytes to PIXELS_OUT when given. CANVAS_WORKLOADS_EVENTS=1 prints every event on
// standard error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "canvasWorkloads.pack.h"
#include "tavrin_player.h"

namespace {

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  // The player's JS thread.
  static void callback(void* user, const char* json, size_t length) {
    auto* events = static_cast<Events*>(user);
    std::lock_guard lock(events->mutex);
    events->lines.emplace_back(json, length);
    if (std::getenv("CANVAS_WORKLOADS_EVENTS")) std::fprintf(stderr, "event: %.300s\n", events->lines.back().c_str());
    events->changed.notify_all();
  }
  // The first line from `from` on that holds `text`, or empty after a minute.
  std::string waitFor(const std::string& text, std::size_t& from) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      for (; from < lines.size(); ++from)
        if (lines[from].find(text) != std::string::npos || lines[from].find("runtimeError") != std::string::npos ||
            lines[from].find("\"kind\":\"failed\"") != std::string::npos)
          return lines[from++];
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) return {};
    }
  }
};

// The text of a JSON string field, as the program writes it (no escapes inside).
std::string field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return line.substr(start, line.find('"', start) - start);
}

std::vector<unsigned char> fromBase64(const std::string& text) {
  std::vector<unsigned char> out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    if (c == '=' || !at || !c) break;
    value = (value << 6) | unsigned(at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((unsigned char)(value >> bits));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE_PNG WORKLOAD FRAMES [PIXELS_OUT]\n", argv[0]);
    return 2;
  }
  Events events;
  const std::span<const uint8_t> program = tavrin::packed::canvasWorkloads();
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.heapLimit = 2ull << 30;
  config.timeLimitMs = 60000;
  config.nullAudio = 1;
  config.callback = &Events::callback;
  config.user = &events;
  TavrinPlayer* player = nullptr;
  if (tavrin_player_create(&config, &player) != TAVRIN_PLAYER_OK) {
    std::fprintf(stderr, "the player did not start\n");
    return 1;
  }
  const auto post = [&](const std::string& text) {
    tavrin_player_post(player, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  std::size_t seen = 0;
  post(std::string(R"({"do":"setup","image":")") + argv[1] + "\"}");
  std::string line = events.waitFor("\"kind\":\"ready\"", seen);
  int status = 0;
  if (line.find("\"kind\":\"ready\"") == std::string::npos) {
    std::fprintf(stderr, "setup: %s\n", line.empty() ? "no answer" : line.c_str());
    status = 1;
  } else {
    post(std::string(R"({"do":"run","workload":")") + argv[2] + R"(","frames":)" + argv[3] +
         R"(,"pixels":)" + (argc > 4 ? "true" : "false") + "}");
    line = events.waitFor("\"kind\":\"ran\"", seen);
    if (line.find("\"kind\":\"ran\"") == std::string::npos) {
      std::fprintf(stderr, "%s: %s\n", argv[2], line.empty() ? "no answer" : line.c_str());
      status = 1;
    } else {
      std::printf("%s %s / %s\n", argv[2], field(line, "ms").c_str(), field(line, "drawMs").c_str());
      if (argc > 4) {
        const std::vector<unsigned char> pixels = fromBase64(field(line, "pixels"));
        std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
      }
    }
  }
  tavrin_player_destroy(player);
  return status;
}
