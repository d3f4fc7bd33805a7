// The ALSA sequencer's UMP clients as the port source "alsa": the library is opened at run time and
// looked up by name, so a system without UMP support (or without ALSA) simply lists nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "midi/registry.h"
#include "midi/ump.h"

struct pollfd;

namespace tavrin::shell::midi::alsa_ump_source {

inline constexpr std::string_view kLibrary = "libasound.so.2";

// ALSA's functions, in lookup order. The sequencer and info records stay opaque.
struct Api {
  int (*seq_open)(void** seq, const char* name, int streams, int mode);
  int (*seq_close)(void* seq);
  int (*set_client_name)(void* seq, const char* name);
  int (*set_client_midi_version)(void* seq, int version);
  int (*client_id)(void* seq);
  int (*client_info_malloc)(void** info);
  void (*client_info_free)(void* info);
  void (*client_info_set_client)(void* info, int client);
  int (*client_info_get_client)(const void* info);
  const char* (*client_info_get_name)(void* info);
  int (*client_info_get_midi_version)(const void* info);
  int (*query_next_client)(void* seq, void* info);
  int (*port_info_malloc)(void** info);
  void (*port_info_free)(void* info);
  void (*port_info_set_client)(void* info, int client);
  void (*port_info_set_port)(void* info, int port);
  int (*port_info_get_port)(const void* info);
  const char* (*port_info_get_name)(const void* info);
  unsigned (*port_info_get_capability)(const void* info);
  int (*query_next_port)(void* seq, void* info);
  int (*create_simple_port)(void* seq, const char* name, unsigned caps, unsigned type);
  int (*connect_from)(void* seq, int my_port, int src_client, int src_port);
  int (*connect_to)(void* seq, int my_port, int dest_client, int dest_port);
  int (*nonblock)(void* seq, int nonblock);
  int (*poll_descriptors)(void* seq, pollfd* fds, unsigned space, short events);
  int (*ump_event_input)(void* seq, ump::SeqUmpEvent** event);
  int (*ump_event_output_direct)(void* seq, ump::SeqUmpEvent* event);
};

// The library file to open in place of the system's; only before the first load (tests use it, since the
// library once opened stays for the life of the process).
void set_library_path(std::string path);

// Opens the library once per process and builds a new table of its 27 functions.
Result<std::shared_ptr<const Api>> load_api();

// One open sequencer client, closed on destruction.
class Handle {
 public:
  Handle(std::shared_ptr<const Api> api, void* seq) : api_(std::move(api)), seq_(seq) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const Api& api() const { return *api_; }
  const std::shared_ptr<const Api>& shared_api() const { return api_; }
  void* seq() const { return seq_; }

 private:
  std::shared_ptr<const Api> api_;
  void* seq_;
};

// The step's text, " failed (error ", the positive error number and ")".
std::string step_message(std::string_view step, int result);
// The non-negative result, or the step message.
Result<int> check(int result, std::string_view step);

// A client named `name`; a MIDI version of 0 leaves its protocol untouched.
Result<std::unique_ptr<Handle>> open_handle(std::shared_ptr<const Api> api, std::string_view name, int midi_version);

// "client:port" as two decimal 32-bit numbers.
Result<std::pair<int, int>> parse_address(std::string_view address);

// Our own simple port on the client; answers its number.
Result<int> create_port(const Api& api, void* seq, std::string_view name, unsigned caps);

struct PortInfo {
  int port = 0;
  std::string name;
  uint32_t capability = 0;
};

struct ClientInfo {
  int client = 0;
  std::string name;
  int midi_version = 0;
  std::vector<PortInfo> ports;
};

MidiPorts to_ports(const std::vector<ClientInfo>& clients, int own_client);
MidiPort to_port(const ClientInfo& client, const PortInfo& port, Protocol protocol);

// An open input or virtual destination: destroying it stops its listener and waits until the listener
// has closed the client and dropped the sink.
class Input final : public KeepAlive {
 public:
  Input(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  ~Input() override;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

inline constexpr std::string_view kListenerName = "tavrin-midi-ump";

// Starts the listener thread on the client; owns `handle` and `sink` on every path.
Result<std::unique_ptr<Input>> listen(std::unique_ptr<Handle> handle, UmpSink sink);
// The listener's loop: poll for at most 100 ms, drain every waiting event, until `stop`.
void read_input(const Handle& handle, const std::atomic<bool>& stop, const UmpSink& sink);

// An output or virtual source; one caller at a time.
class Sender final : public UmpSend {
 public:
  Sender(std::unique_ptr<Handle> handle, uint8_t port) : handle_(std::move(handle)), port_(port) {}
  // One whole packet, sent straight to the subscribers; allocates nothing when it succeeds.
  Status send(std::span<const uint32_t> words) override;

 private:
  std::unique_ptr<Handle> handle_;
  uint8_t port_;
};

class AlsaUmpSource final : public PortSource {
 public:
  AlsaUmpSource() = default;
  ~AlsaUmpSource() override;

  std::string_view name() const override { return "alsa"; }
  Result<MidiPorts> list() override;
  std::optional<Midi2Status> midi2() override;
  Result<std::unique_ptr<KeepAlive>> open_input(std::string_view address, UmpSink sink) override;
  Result<std::unique_ptr<UmpSend>> open_output(std::string_view address) override;
  Result<std::unique_ptr<UmpSend>> create_virtual_source(std::string_view name);
  Result<std::unique_ptr<KeepAlive>> create_virtual_destination(std::string_view name, UmpSink sink);

  // The library's table, loaded on first use; none when it cannot be used.
  std::shared_ptr<const Api> api();
  // Passes when the library loads and the sequencer takes a UMP MIDI 2.0 client.
  Result<std::shared_ptr<const Api>> running();

 private:
  std::once_flag api_once_;
  std::shared_ptr<const Api> api_;
  std::once_flag status_once_;
  Midi2Status status_ = Midi2Status::Missing;
  std::mutex listing_lock_;
  std::unique_ptr<Handle> listing_;
};

}  // namespace tavrin::shell::midi::alsa_ump_source

namespace tavrin::shell::midi {
using alsa_ump_source::AlsaUmpSource;
}  // namespace tavrin::shell::midi
