#pragma once
// The event lines a player made through the C interface hands its host callback, and waits on them; and the
// configuration of a player that runs our shipped program and reports to such a log.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "playerProgram.pack.h"
#include "tavrin_player.h"

namespace tavrin::audiojs {

struct ProgramEvents {
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<ProgramEvents*>(user);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(json, length);
    self->changed.notify_all();
  }
  // Whether a line holding text arrived, at from or later; the bound only turns a hang into a failure.
  bool waitFor(const std::string& text, size_t from = 0) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
      return false;
    });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  // The lines from `from` on that hold text.
  std::vector<std::string> holding(const std::string& text, size_t from = 0) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) found.push_back(lines[i]);
    return found;
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

inline TavrinPlayerConfig programConfig(ProgramEvents& events) {
  const auto program = tavrin::packed::playerProgram();
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.callback = &ProgramEvents::callback;
  config.user = &events;
  return config;
}

}  // namespace tavrin::audiojs
