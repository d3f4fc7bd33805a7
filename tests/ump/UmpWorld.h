// The fake libasound attached once per test binary, and a fresh sequencer per test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeAsound.h"
#include "midi/alsa_ump_source.h"

namespace tavrin::test::ump {

// Loads the fake library in place of the system's, before any source object can.
umpfake::Control& attached_control();

struct UmpWorld {
  umpfake::Control& control = attached_control();
  std::unique_ptr<midiseq::FakeSequencer> sequencer = std::make_unique<midiseq::FakeSequencer>();
  UmpWorld() { control.reset(sequencer.get()); }
  ~UmpWorld() { control.reset(nullptr); }
};

// Packets a sink received, waited for by the test thread; `gone` is set when the sink is destroyed.
struct Packets {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<uint32_t>> packets;
  std::vector<bool> timed;
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);

  shell::midi::UmpSink sink() {
    // The guard's deleter runs when the sink (and its copy of the guard) is destroyed.
    std::shared_ptr<void> guard(nullptr, [this, flag = gone](void*) {
      std::lock_guard lock(mutex);
      *flag = true;
      arrived.notify_all();
    });
    return [this, guard](std::span<const uint32_t> words, std::optional<uint64_t> device) {
      std::lock_guard lock(mutex);
      packets.emplace_back(words.begin(), words.end());
      timed.push_back(device.has_value());
      arrived.notify_all();
    };
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return packets.size() >= count; });
  }
  bool destroyed() {
    std::lock_guard lock(mutex);
    return *gone;
  }
};

// Threads of this process that bear the listener's name.
size_t listener_threads();

inline shell::midi::ump::SeqUmpEvent ump_event(std::vector<uint32_t> words, uint8_t flags = 0x20) {
  shell::midi::ump::SeqUmpEvent event{};
  event.flags = flags;
  for (size_t i = 0; i < words.size() && i < 4; ++i) event.ump[i] = words[i];
  return event;
}

}  // namespace tavrin::test::ump
