// The MIDI port library: MIDI 1.0 clients, ports and connections of the ALSA sequencer, seen through a
// small interface of ours so that the sources can run on RtMidi or on an in-process sequencer in tests.
// Whatever serves it keeps these texts, ids and names: ids are "client:port", names are
// "Client:Port client:port", and every failure is one of the texts below or the library's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "player/result.h"

namespace tavrin::shell::midi {

using player::Done;
using player::Error;
using player::Result;
using player::Status;
using player::done;

// Input filter bits: the message kinds an input client drops.
inline constexpr uint8_t kFilterSysex = 1;    // F0 … F7
inline constexpr uint8_t kFilterTiming = 2;   // quarter frame F1, clock F8, tick F9
inline constexpr uint8_t kFilterSensing = 4;  // active sensing FE

// Whether a filter drops the complete message `message`.
bool filtered(uint8_t filter, std::span<const uint8_t> message);

// The library's failure texts.
inline constexpr std::string_view kInitFailed = "MIDI support could not be initialized";
inline constexpr std::string_view kInvalidPort = "invalid port";
inline constexpr std::string_view kNullInName = "port_name must not contain null bytes";
inline constexpr std::string_view kNoPipe = "could not create communication pipe for ALSA handler";
inline constexpr std::string_view kNoInputPort = "could not create ALSA input port";
inline constexpr std::string_view kNoInputSubscription = "could not create ALSA input subscription";
inline constexpr std::string_view kNoInputThread = "could not start ALSA input handler thread";
inline constexpr std::string_view kNoOutputPort = "could not create ALSA output port";
inline constexpr std::string_view kNoOutputSubscription = "could not create ALSA output subscription";

// Called on the library's input thread of one connection, once per complete message, with the
// library's clock in microseconds.
using MessageCallback = std::function<void(uint64_t micros, std::span<const uint8_t> message)>;

// One port of a client's listing; only meaningful to the client that listed it.
struct LibraryPort {
  uint64_t handle = 0;
};

// Destroying it closes the port, ends its input thread and closes the client it owns.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
};

// Destroying it closes the port and the client it owns.
class OutputConnection {
 public:
  virtual ~OutputConnection() = default;
  // The bytes of one MIDI message.
  virtual Status send(std::span<const uint8_t> message) = 0;
};

// The listing side that input and output clients share. A client is used by one thread at a time.
class PortLister {
 public:
  virtual ~PortLister() = default;
  // The ports this client could connect to, in the sequencer's order of clients and their ports.
  virtual std::vector<LibraryPort> ports() = 0;
  virtual std::string port_id(LibraryPort port) = 0;
  // Fails when the port can no longer be read.
  virtual Result<std::string> port_name(LibraryPort port) = 0;
  // The port whose id is exactly `id`, listed afresh.
  std::optional<LibraryPort> find_port_by_id(std::string_view id);
};

// A client is spent by connect and create_virtual, whether they succeed or not: the connection owns it.
class InputClient : public PortLister {
 public:
  virtual void set_filter(uint8_t filter) = 0;
  virtual Result<std::unique_ptr<InputConnection>> connect(LibraryPort port, std::string_view port_name,
                                                           MessageCallback callback) = 0;
  // A port other programs can write to and subscribe to.
  virtual Result<std::unique_ptr<InputConnection>> create_virtual(std::string_view port_name,
                                                                  MessageCallback callback) = 0;
};

class OutputClient : public PortLister {
 public:
  virtual Result<std::unique_ptr<OutputConnection>> connect(LibraryPort port, std::string_view port_name) = 0;
  // A port other programs can read and subscribe to.
  virtual Result<std::unique_ptr<OutputConnection>> create_virtual(std::string_view port_name) = 0;
};

// Every call makes a new sequencer client, or fails with kInitFailed. Any thread.
class PortLibrary {
 public:
  virtual ~PortLibrary() = default;
  virtual Result<std::unique_ptr<InputClient>> input(std::string_view client_name) = 0;
  virtual Result<std::unique_ptr<OutputClient>> output(std::string_view client_name) = 0;
};

// The library of this machine: RtMidi on ALSA.
std::shared_ptr<PortLibrary> rtmidi_library();

// "client:port" from a library port name that ends with " client:port"; empty when it does not.
std::string address_of_name(std::string_view name);

}  // namespace tavrin::shell::midi
