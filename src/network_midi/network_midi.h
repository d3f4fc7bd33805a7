// Network MIDI datagrams for the page: IPv4 UDP sockets whose every received datagram reaches the page as a
// frame, and datagrams queued for a peer at a time on the shell clock. The shell never reads the bytes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "midi/once.h"
#include "midi/schedule.h"
#include "network/socket_table.h"
#include "network/transport.h"
#include "network_midi/mdns_discovery.h"
#include "player/fd.h"
#include "webview/App.h"
#include "webview/Body.h"
#include "webview/Channel.h"
#include "webview/Json.h"

namespace tavrin::shell::network_midi {

enum class ErrorCode { AddressInUse, Busy, Closed, Error, Invalid, Limit, Off };
std::string_view json_name(ErrorCode code);

using NetworkMidiError = network::TransportError<ErrorCode>;

template <class T>
using Result = network::Answer<T, NetworkMidiError>;

using network::Opened;

inline constexpr size_t kMaxSockets = 8;
inline constexpr size_t kLargestDatagram = 1400;
inline constexpr uint64_t kWindowDatagrams = 8192;
inline constexpr std::chrono::milliseconds kPoll{50};
inline constexpr uint64_t kSendHorizonMicros = 60'000'000;
inline constexpr size_t kBudgetBytes = 1'048'576;
inline constexpr size_t kSendOverhead = 64;

inline constexpr std::string_view kTooManySockets = "at most 8 Network MIDI sockets may be open";
inline constexpr std::string_view kTurnedOffWhileOpening = "Network MIDI was turned off while opening";
inline constexpr std::string_view kRawBytes = "a Network MIDI send carries raw bytes";
inline constexpr std::string_view kNeeds = "a Network MIDI send needs ";
inline constexpr std::string_view kNeedsWholeNumber = "a Network MIDI send needs a whole number in ";
inline constexpr std::string_view kBadPeer =
    "a Network MIDI peer is an IPv4 unicast address and a port from 1 to 65535";
inline constexpr std::string_view kTooFarAhead = "a Network MIDI send may be queued at most 60000000 µs ahead";
inline constexpr std::string_view kNoSocket = "no open Network MIDI socket ";
inline constexpr std::string_view kBusy = "too many Network MIDI datagrams are waiting";
inline constexpr std::string_view kClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kCouldNotReceive = "a Network MIDI socket could not receive: ";
inline constexpr std::string_view kFrameLost = "a Network MIDI datagram could not reach the webview: ";
inline constexpr std::string_view kCouldNotSend = "a Network MIDI datagram could not be sent: ";
inline constexpr size_t kMaxAdverts = 4;
inline constexpr size_t kMaxAdvertName = 63;
inline constexpr size_t kMaxAdvertEntries = 8;
inline constexpr size_t kMaxAdvertKey = 32;
inline constexpr size_t kMaxAdvertEntry = 255;
inline constexpr std::string_view kTurnedOff = "Network MIDI was turned off";
inline constexpr std::string_view kBadAdvertName = "an advertised name holds 1 to 63 bytes of text";
inline constexpr std::string_view kBadAdvertPort = "an advertised port is from 1 to 65535";
inline constexpr std::string_view kTooManyEntries = "an advert holds at most 8 entries";
inline constexpr std::string_view kBadAdvertEntry =
    "each advert entry is a printable key of at most 32 bytes, without '=', and at most 255 bytes with its value";
inline constexpr std::string_view kTooManyAdverts = "at most 4 Network MIDI adverts may be published";
inline constexpr std::string_view kChangeLost = "a Network MIDI service change could not be sent: ";
inline constexpr std::string_view kServicesChanged = "network-midi://services-changed";
inline constexpr std::string_view kSocketHeader = "x-network-midi-socket";
inline constexpr std::string_view kAddressHeader = "x-network-midi-address";
inline constexpr std::string_view kPortHeader = "x-network-midi-port";
inline constexpr std::string_view kAtHeader = "x-network-midi-at";

using network::Deliver;
using network::Sink;
// A refused frame is logged and dropped; the socket goes on. `room` tells whether the page takes its frames.
Sink sink_from(Deliver deliver, network::Room room = {});
Sink channel_sink(webview::Channel channel);

// Little-endian: time, the sender's port, address length 4, 0, the address octets, then the datagram.
std::vector<uint8_t> encode_frame(uint64_t micros, const sockaddr_in& sender, std::span<const uint8_t> datagram);

// Four decimal octets 0 to 255, no leading zeros, nothing around them.
std::optional<in_addr> dotted_ipv4(std::string_view text);

struct Entry {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  player::Fd socket;  // for sending; the receive thread owns a duplicate
};

// Ends one socket that has left the table: stop, close, join.
void stop_entry(Entry entry);
// Tells the receive thread to stop, without waiting.
void tell_entry(Entry& entry);

using Sockets = network::SocketTable<Entry, ErrorCode>;

struct Delivery {
  std::vector<uint8_t> bytes;
  sockaddr_in peer{};
  size_t cost = 0;
  uint64_t socket = 0;
};

// One due datagram on the scheduler thread: the cost goes back first; it is sent under the table lock.
void deliver(Sockets& sockets, midi::Budget& budget, Delivery item);

// The switch check of an open: nothing when "networkMidi" is on, else the refusal text.
using SwitchCheck = network::SwitchCheck;

// The discovery state of one NetworkMidi: published adverts by id, the back end once something needed it.
struct Discovered {
  std::unordered_map<uint64_t, std::string> adverts;  // id to service key, at most 4
  std::unique_ptr<Discovery> discovery;
  bool browsing = false;
};

class NetworkMidi {
 public:
  using Clock = std::function<uint64_t()>;

  NetworkMidi();
  explicit NetworkMidi(Clock clock, DiscoveryFactory discovery_factory = mdns_discovery::create);
  ~NetworkMidi();
  NetworkMidi(const NetworkMidi&) = delete;
  NetworkMidi& operator=(const NetworkMidi&) = delete;

  // Binds 0.0.0.0:port and starts its receive thread. Any thread.
  Result<Opened> open(const SwitchCheck& check, uint16_t port, Sink sink);
  // The whole of network_midi_send: body and headers read in their order, then queued. Any thread.
  std::optional<NetworkMidiError> send_request(const std::optional<webview::Bytes>& body,
                                               const std::map<std::string, std::string>& headers);
  // Queues one datagram for `peer` at `at`. Any thread.
  std::optional<NetworkMidiError> send(uint64_t socket, const sockaddr_in& peer, std::vector<uint8_t> bytes,
                                       uint64_t at);
  // Any thread; each returns once the receive threads have ended.
  void close(uint64_t socket);
  // Sockets first, then the discovery teardown: adverts withdrawn, the back end shut down.
  void close_all();

  // Starts (`on`) or stops this state's one browse; its changes reach `sink` through a KnownServices filter.
  // Any thread.
  std::optional<NetworkMidiError> browse(const SwitchCheck& check, bool on, ServiceSink sink);
  // Checks and publishes an advert; its id. Any thread.
  Result<uint64_t> advertise(const SwitchCheck& check, const Advert& advert);
  // An unknown id does nothing. Any thread.
  void withdraw(uint64_t advert);
  size_t advert_count();
  bool browsing();
  // Counts the close-alls begun.
  uint64_t generation() const { return sockets_->generation(); }

  size_t open_count();
  size_t budget_waiting() { return midi::waiting(*budget_); }

 private:
  midi::ScheduleSender<Delivery>* scheduler();

  Clock clock_;
  std::shared_ptr<Sockets> sockets_ = std::make_shared<Sockets>(
      Sockets::Rules{kMaxSockets, kTooManySockets, kTurnedOffWhileOpening, stop_entry, tell_entry});
  std::shared_ptr<midi::Budget> budget_ = std::make_shared<midi::Budget>();
  std::atomic<uint64_t> next_sequence_{0};
  std::mutex starting_;
  midi::OnceCell<midi::ScheduleSender<Delivery>> scheduler_;

  void teardown_discovery();
  DiscoveryFactory discovery_factory_;
  std::mutex discovered_lock_;
  Discovered discovered_;  // guarded by discovered_lock_
  std::atomic<uint64_t> next_advert_{0};
};

// The advert's checks in their order: the refusal, or nothing.
std::optional<NetworkMidiError> check_advert(const Advert& advert);

webview::Builder register_(webview::Builder builder);
void close_all(webview::App& app);

// network_midi_open and network_midi_close run on async workers; network_midi_send inside the dispatch.
void network_midi_open(webview::Invoke& call);
void network_midi_close(webview::Invoke& call);
void network_midi_send(webview::Invoke& call);
// Async workers.
void network_midi_browse(webview::Invoke& call);
void network_midi_advertise(webview::Invoke& call);
void network_midi_withdraw(webview::Invoke& call);

}  // namespace tavrin::shell::network_midi
