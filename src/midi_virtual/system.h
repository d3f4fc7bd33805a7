// The operating-system side of the shell's virtual MIDI ports: what opens a pair, and the self-test peer
// that plays a foreign program against it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "midi/registry.h"
#include "midi_virtual/bytes.h"

namespace tavrin::shell::midi_virtual {

using midi::Error;
using midi::Result;
using midi::UmpSink;

// One open virtual pair: the port others write to (destroying `input` closes it) and the port they read.
struct Pair {
  std::unique_ptr<midi::KeepAlive> input;
  std::unique_ptr<midi::UmpSend> output;
};

// Connects to the shell's own pair from outside, as another program would.
class Peer {
 public:
  virtual ~Peer() = default;
  // Into the shell's virtual input port.
  virtual Status write(std::span<const uint32_t> words) = 0;
  // What came from the shell's virtual output port since the last take, oldest first.
  virtual std::vector<Packet> take() = 0;
};

// Filled on a receiving thread, emptied by `take` on the command's thread.
struct Received {
  std::mutex lock;
  std::vector<Packet> packets;  // guarded by lock

  std::vector<Packet> take() {
    std::lock_guard guard(lock);
    return std::exchange(packets, {});
  }
};

// Whether `name` is the port `port` of client `client`: the exact name (the ALSA UMP source's form) or the
// port library's "Client:Port C:P" with two unsigned 8-bit numbers.
bool is_named(std::string_view name, std::string_view client, std::string_view port);

class VirtualSystem {
 public:
  virtual ~VirtualSystem() = default;
  virtual bool supported() = 0;
  // The pair owns `deliver` from this call on, and calls it on its receiving thread.
  virtual Result<Pair> open_midi1(UmpSink deliver) = 0;
  virtual Result<Pair> open_midi2(UmpSink deliver) = 0;
  virtual Result<std::unique_ptr<Peer>> peer(bool midi2) = 0;
};

}  // namespace tavrin::shell::midi_virtual
