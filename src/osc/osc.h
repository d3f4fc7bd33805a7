// OSC transports for the page: UDP senders and receivers, TCP listeners and outgoing connections, each with a
// numeric id, whose traffic and troubles reach the page as byte frames; timed sends on the shell clock; and
// closing everything at page load, switch-off and exit. The shell moves OSC bytes without reading them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "midi/once.h"
#include "midi/schedule.h"
#include "network/socket_table.h"
#include "network/transport.h"
#include "player/fd.h"
#include "webview/App.h"
#include "webview/Body.h"
#include "webview/Channel.h"
#include "webview/Json.h"

namespace tavrin::shell::osc {

enum class ErrorCode { AddressInUse, Busy, Closed, Error, Invalid, Limit, Off, Unresolved };
std::string_view json_name(ErrorCode code);

using OscError = network::TransportError<ErrorCode>;

template <class T>
using Result = network::Answer<T, OscError>;

using network::Opened;

// {"crateMicros":…,"wallMicros":…}
struct ClockReading {
  uint64_t crate_micros = 0;
  uint64_t wall_micros = 0;
  webview::OrderedJson to_json() const;
};

inline constexpr size_t kMaxSockets = 16;
inline constexpr size_t kMaxListenerReaders = 16;
inline constexpr size_t kLargestDatagram = 65'536;
inline constexpr size_t kReadChunk = 65'536;
inline constexpr uint64_t kWindowBytes = 8'388'608;
inline constexpr std::chrono::milliseconds kPoll{50};
inline constexpr std::chrono::seconds kLookUpTimeout{5};
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr size_t kWriterQueuePlaces = 256;
inline constexpr int kListenBacklog = 128;
inline constexpr uint64_t kSendHorizonMicros = 60'000'000;
// The largest UDP payload a datagram can carry to an IPv4 or an IPv6 peer.
inline constexpr size_t kLargestUdp4Send = 65'507;
inline constexpr size_t kLargestUdp6Send = 65'527;
inline constexpr size_t kLargestTcpSend = 131'074;
inline constexpr size_t kBudgetBytes = 4'194'304;
inline constexpr size_t kSendOverhead = 64;

inline constexpr std::string_view kTooManySockets = "at most 16 OSC sockets may be open";
inline constexpr std::string_view kTurnedOffWhileOpening = "OSC was turned off while opening";
inline constexpr std::string_view kNotMulticast = " is not an IPv4 multicast group";
inline constexpr std::string_view kDoesNotResolve = " does not resolve";
inline constexpr std::string_view kConnectTimedOut = "connection timed out";
inline constexpr std::string_view kFrameLost = "an OSC frame could not reach the webview: ";
inline constexpr std::string_view kAcceptedFailed = "an accepted OSC connection failed: ";
inline constexpr std::string_view kAcceptedUnread = "an accepted OSC connection could not be read: ";
inline constexpr std::string_view kSendFailed = "an OSC send failed: ";
inline constexpr std::string_view kRawBytes = "an OSC send carries raw bytes";
inline constexpr std::string_view kNeedsWholeNumber = "an OSC send needs a whole number in ";
inline constexpr std::string_view kTooFarAhead = "an OSC send may be queued at most 60000000 µs ahead";
inline constexpr std::string_view kNoSocket = "no open OSC socket ";
inline constexpr std::string_view kOnlyReceives = " only receives";
inline constexpr std::string_view kNotKeepingUp = "the connection is not keeping up";
inline constexpr std::string_view kConnectionClosed = "the connection closed";
inline constexpr std::string_view kClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kSocketHeader = "x-osc-socket";
inline constexpr std::string_view kAtHeader = "x-osc-at";

// Frame kinds.
enum Kind : uint8_t { Datagram = 0, Chunk = 1, Ended = 2, Dropped = 3, Failure = 4, Recovered = 5 };
inline constexpr size_t kFrameHeader = 24;

using network::Deliver;
using network::Sink;
// A refused frame is logged and dropped; the socket goes on. `room` tells whether the page takes its frames.
Sink sink_from(Deliver deliver, network::Room room = {});
Sink channel_sink(webview::Channel channel);

// The 24-byte big-endian header (clock, wall, value, kind, three zeros) and the payload.
std::vector<uint8_t> encode_frame(uint64_t clock, uint64_t wall, uint32_t value, uint8_t kind,
                                  std::span<const uint8_t> payload);
// Makes a frame now and hands it to the sink. Any thread.
void emit(const Sink& sink, uint32_t value, uint8_t kind, std::span<const uint8_t> payload);

// The switch check of an open: nothing when "osc" is on, else the refusal text.
using SwitchCheck = network::SwitchCheck;

// Every address of host and port in the resolver's order, or a failure (any text).
using LookUp = std::function<network::Answer<std::vector<sockaddr_storage>, std::string>(std::string host,
                                                                                         uint16_t port)>;
// The system resolver.
network::Answer<std::vector<sockaddr_storage>, std::string> look_up(std::string host, uint16_t port);
// One peer address through `look_up` on a thread of its own, waiting at most `timeout`: the first IPv4
// address, else the first of any family.
Result<sockaddr_storage> resolve_with(const LookUp& look_up, const std::string& host, uint16_t port,
                                      std::chrono::milliseconds timeout);

// A bounded queue of byte vectors from the deliveries to a TCP connection's writer thread.
class WriterQueue {
 public:
  enum class Put { Taken, Full, Closed };
  explicit WriterQueue(size_t places) : places_(places) {}
  // Never waits. Any thread.
  Put try_put(std::vector<uint8_t> bytes);
  // The next vector; nothing once the sending side is gone and the queue is empty. Writer thread only.
  std::optional<std::vector<uint8_t>> take();
  // The sending side lets go (the writer ends when the queue is empty).
  void close_sending();
  // The writer has ended; later puts are refused.
  void close_receiving();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> items_;  // guarded by lock_
  bool sending_ = true;                     // guarded by lock_
  bool receiving_ = true;                   // guarded by lock_
  size_t places_;
};

// What a socket sends with: nothing (receive-only), a UDP socket and its peer, or a TCP connection.
struct Mover {
  enum class Kind { ReceiveOnly, Udp, Tcp };
  Kind kind = Kind::ReceiveOnly;
  player::Fd socket;  // UDP: the sending socket; TCP: the main handle of the connection
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
  std::shared_ptr<WriterQueue> queue;  // TCP only
};

struct Entry {
  std::vector<std::thread> threads;
  Mover mover;
  Sink sink;
  std::shared_ptr<std::atomic<bool>> stop;
  bool failing = false;
};

// Ends one socket that has left the table: stop, shut down, release the mover, join its threads.
void stop_entry(Entry entry);
// Tells the socket's threads to stop and shuts a connection down, without waiting.
void tell_entry(Entry& entry);

using Sockets = network::SocketTable<Entry, ErrorCode>;

struct Delivery {
  uint64_t socket = 0;
  std::vector<uint8_t> bytes;
  size_t cost = 0;
};

// One due send on the scheduler thread: the cost goes back first; the send goes out under the table lock;
// failures are reported once per run, recoveries once.
void deliver(Sockets& sockets, midi::Budget& budget, Delivery item);

class Osc {
 public:
  using Clock = std::function<uint64_t()>;
  struct Setup {
    Clock clock;  // the shell clock when empty
    LookUp look_up;  // the system resolver when empty
    std::chrono::milliseconds look_up_timeout = kLookUpTimeout;
  };

  Osc();
  explicit Osc(Setup setup);
  // Closes every socket; the scheduler thread, if started, keeps what it shares.
  ~Osc();
  Osc(const Osc&) = delete;
  Osc& operator=(const Osc&) = delete;

  // The opens. Each blocks its caller (an async worker) for at most the look-up and connect time-outs.
  Result<uint64_t> open_udp_sender(const SwitchCheck& check, const std::string& host, uint16_t port, Sink sink);
  Result<Opened> open_udp_receiver(const SwitchCheck& check, uint16_t port, const std::optional<std::string>& group,
                                   Sink sink);
  Result<Opened> open_tcp_listener(const SwitchCheck& check, uint16_t port, Sink sink);
  Result<uint64_t> connect_tcp(const SwitchCheck& check, const std::string& host, uint16_t port, Sink sink);

  // Any thread; returns once the socket's threads have ended.
  void close(uint64_t socket);
  void close_all();

  // Checks, charges and queues one timed send; never waits on the network. Any thread.
  std::optional<OscError> send(const std::optional<webview::Bytes>& body,
                               const std::map<std::string, std::string>& headers);
  ClockReading clock_now() const;

  size_t open_count();
  size_t budget_waiting() { return midi::waiting(*budget_); }

 private:
  Result<sockaddr_storage> resolve(const std::string& host, uint16_t port) const;
  midi::ScheduleSender<Delivery>* scheduler();

  Clock clock_;
  LookUp look_up_;
  std::chrono::milliseconds look_up_timeout_;
  std::shared_ptr<Sockets> sockets_ = std::make_shared<Sockets>(
      Sockets::Rules{kMaxSockets, kTooManySockets, kTurnedOffWhileOpening, stop_entry, tell_entry});
  std::shared_ptr<midi::Budget> budget_ = std::make_shared<midi::Budget>();
  std::atomic<uint64_t> next_sequence_{0};
  std::mutex starting_;
  midi::OnceCell<midi::ScheduleSender<Delivery>> scheduler_;
};

// The feature's registration and hooks on the application.
webview::Builder register_(webview::Builder builder);
void close_all(webview::App& app);

// The commands. The opens and osc_close run on async workers; osc_send and osc_clock_now inside the dispatch.
void osc_open_udp_sender(webview::Invoke& call);
void osc_open_udp_receiver(webview::Invoke& call);
void osc_open_tcp_listener(webview::Invoke& call);
void osc_connect_tcp(webview::Invoke& call);
void osc_close(webview::Invoke& call);
void osc_send(webview::Invoke& call);
void osc_clock_now(webview::Invoke& call);

}  // namespace tavrin::shell::osc
