// The control side of the fake libasound: the test binary and the shared object both compile this header
// and share one `Control`, handed over through `fake_asound_attach` before the code under test loads it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "FakeSequencer.h"
#include "midi/ump.h"

namespace tavrin::test::umpfake {

struct Control {
  midiseq::FakeSequencer* sequencer = nullptr;
  std::mutex lock;
  // Function name -> the positive error number it answers (as a negative result) while set.
  std::map<std::string_view, int, std::less<>> errors;
  std::map<std::string_view, int, std::less<>> calls;
  // The number create_simple_port gives the next port, in place of the lowest free one.
  int forced_port = -1;
  // Every event handed to snd_seq_ump_event_output_direct, and the reasons any broke the sending contract.
  std::array<uint8_t, 32> last_sent{};
  size_t sent = 0;
  std::vector<std::string> faults;
  // Client and port info records allocated and not yet freed.
  int live_records = 0;
  // Client number -> the eventfd its poll descriptor reports.
  std::map<int, int> wakers;

  void reset(midiseq::FakeSequencer* next) {
    std::lock_guard guard(lock);
    sequencer = next;
    errors.clear();
    calls.clear();
    forced_port = -1;
    last_sent = {};
    sent = 0;
    faults.clear();
    live_records = 0;
  }
  int records() {
    std::lock_guard guard(lock);
    return live_records;
  }
  void fail(std::string_view function, int error) {
    std::lock_guard guard(lock);
    errors[function] = error;
  }
  void heal(std::string_view function) {
    std::lock_guard guard(lock);
    errors.erase(function);
  }
  int called(std::string_view function) {
    std::lock_guard guard(lock);
    auto found = calls.find(function);
    return found == calls.end() ? 0 : found->second;
  }
  // Counts the call; the scripted error number, 0 when none.
  int enter(std::string_view function) {
    std::lock_guard guard(lock);
    ++calls[function];
    auto found = errors.find(function);
    return found == errors.end() ? 0 : found->second;
  }
  // Sends a sequencer event from `from` to its subscribers and wakes their clients' listeners.
  void deliver(midiseq::Address from, const shell::midi::ump::SeqUmpEvent& event) {
    std::vector<uint8_t> bytes(sizeof event);
    std::memcpy(bytes.data(), &event, sizeof event);
    auto subscribers = sequencer->subscribers_of(from);
    sequencer->emit(from, std::move(bytes), 0);
    wake(subscribers);
  }
  void wake(const std::vector<midiseq::Address>& ports) {
    std::lock_guard guard(lock);
    for (const auto& port : ports) {
      if (auto found = wakers.find(port.client); found != wakers.end()) {
        uint64_t one = 1;
        (void)!write(found->second, &one, sizeof one);
      }
    }
  }
};

}  // namespace tavrin::test::umpfake

extern "C" void fake_asound_attach(tavrin::test::umpfake::Control* control);
