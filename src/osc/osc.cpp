/*
 * Moves OSC bytes between sockets and the page. An open asks the socket table for admission,
 * prepares its socket, starts the threads that socket needs and hands an Entry to the table along
 * with the generation it got at admission. Reader threads turn what arrives into frames through
 * emit, and a shared stop flag plus short socket time-outs let them end. A send goes the other
 * way: it is checked and charged to a budget, waits in the scheduler until its time, and then
 * deliver passes it to a UDP socket or to a TCP connection's writer queue.
 */
#include "osc/osc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstdio>
#include <system_error>

#include "midi/clock.h"
#include "network/network.h"
#include "player/text.h"

namespace tavrin::shell::osc {

namespace {

using player::Fd;
using Steady = std::chrono::steady_clock;

// Indexed by the numeric value of ErrorCode, so the order must match the enum: Limit is 5 and
// gives "limit". A new code needs its name at the same position.
constexpr std::array<std::string_view, 8> kCodeNames = {"addressInUse", "busy",  "closed", "error",
                                                        "invalid",      "limit", "off",    "unresolved"};

OscError fail(ErrorCode code, std::string message) { return OscError{code, std::move(message)}; }

// A thread that cannot be started fails its open with the system's text.
OscError spawnFailed(const std::system_error& e) { return fail(ErrorCode::Error, e.what()); }

// A receive time-out set on a socket shows up as EAGAIN or EWOULDBLOCK, so these numbers mean that
// nothing has arrived yet, not that the socket has failed.
bool idleError(int number) { return number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT; }

void stderrLine(std::string_view head, std::string_view text) {
  // The views need not end in a null character, so each is printed with an explicit length.
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(head.size()), head.data(), static_cast<int>(text.size()),
               text.data());
}

// Socket index 0 goes into the frame, so the text concerns the socket as a whole and not one
// accepted connection.
void emitText(const Sink& sink, uint8_t kind, const std::string& text) {
  emit(sink, 0, kind, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The port stays 0 from the zeroed struct, which makes bind pick a free local port.
sockaddr_storage anyAddressOf(int family) {
  sockaddr_storage address{};
  if (family == AF_INET6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_any;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_ANY);
  }
  return address;
}

// Anything but AF_INET6 is measured as IPv4, so callers must pass one of these two families.
socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

sockaddr_in anyIpv4(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return address;
}

// When an open asks for port 0 the system picks the port, and this reads back the real one for the
// answer to the page.
Result<uint16_t> localPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return OscError::io(errno);
  return ntohs(bound.sin_port);
}

// A dotted-decimal IPv4 address whose first number is 224 to 239.
std::optional<in_addr> multicastGroup(const std::string& text) {
  in_addr group{};
  if (::inet_pton(AF_INET, text.c_str(), &group) != 1) return std::nullopt;
  // The address is in network order; after ntohl the first number sits in the top eight bits, so
  // 0xEF010203 gives 239 and passes, while 0xF0010203 gives 240 and is refused.
  const uint32_t first = ntohl(group.s_addr) >> 24;
  if (first < 224 || first > 239) return std::nullopt;
  return group;
}

// The thread bodies.

void receiveDatagrams(Fd socket, std::shared_ptr<std::atomic<bool>> stop, Sink sink, size_t largest) {
  // The extra byte reveals oversized datagrams: recv cuts a datagram to the buffer, so with a
  // limit of 65,536 a longer one reads as 65,537 and fails the size test below instead of passing
  // as a shortened message.
  std::vector<uint8_t> buffer(largest + 1, 0);
  network::RateWindow window(Steady::now(), kWindowBytes);
  network::DropCount dropped;
  // Called on each path through the loop, idle time-outs included, so a pending count of drops can
  // still reach the page after traffic has stopped.
  auto report = [&] {
    if (auto count = dropped.due(*sink)) emit(sink, *count, Dropped, {});
  };
  // The flag is looked at between receives. The opener has set a receive time-out of kPoll, so a
  // quiet socket still notices a stop after about 50 ms.
  while (!stop->load(std::memory_order_acquire)) {
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      const int number = errno;
      report();
      if (idleError(number) || number == EINTR) continue;
      emitText(sink, Failure, player::text::os_error(number));
      // An error that persists would otherwise make this loop spin and flood the page with Failure
      // frames.
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // Zero is a valid size here: an empty UDP datagram is no end of stream. In the test below the
    // rate window comes last, so a datagram refused for its size or for want of room is not put to
    // the window.
    const auto size = static_cast<size_t>(n);
    // A page that does not take its frames gets none until it catches up; they would only pile up.
    if (size > largest || !sink->room() || !window.admit(Steady::now(), size)) {
      dropped.drop();
      report();
      continue;
    }
    report();
    emit(sink, 0, Datagram, std::span(buffer.data(), size));
  }
}

// Serves both an outgoing connection, with index 0, and accepted ones, numbered from 1. Whatever
// ends the loop, the page gets an Ended frame with that index after the last chunk.
void readStream(Fd stream, uint32_t index, std::shared_ptr<std::atomic<bool>> stop, Sink sink,
                std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<RepeatedFailure> failed) {
  std::vector<uint8_t> buffer(kReadChunk, 0);
  network::RateWindow window(Steady::now(), kWindowBytes);
  while (!stop->load(std::memory_order_acquire)) {
    const ssize_t n = ::recv(stream.get(), buffer.data(), buffer.size(), 0);
    // Zero means the peer has finished sending, or that tell_entry has shut the connection down.
    if (n == 0) break;
    if (n < 0) {
      const int number = errno;
      if (idleError(number) || number == EINTR) continue;
      // Accepted connections share one RepeatedFailure instead of each sending a Failure frame, so
      // a peer that keeps resetting connections cannot flood the page. The single outgoing
      // connection tells the page directly.
      if (index != 0) {
        failed->report(player::text::os_error(number));
      } else {
        emitText(sink, Failure, player::text::os_error(number));
      }
      break;
    }
    // Stream bytes are never dropped: a fast peer, or one whose page does not take its frames, waits in
    // the kernel instead.
    while (!stop->load(std::memory_order_acquire) &&
           (!sink->room() || !window.admit(Steady::now(), static_cast<uint64_t>(n)))) {
      std::this_thread::sleep_for(kPoll);
    }
    // A stop during the wait above also leads here, so the chunk already read is still emitted
    // before the outer loop ends.
    emit(sink, index, Chunk, std::span(buffer.data(), static_cast<size_t>(n)));
  }
  emit(sink, index, Ended, {});
  // The descriptor is released before done is set, so once the acceptor sees the flag this thread
  // has nothing left but to return, and the join is short. An outgoing connection passes no flag.
  stream.reset();
  if (done) done->store(true, std::memory_order_release);
}

// Blocking mode with the poll time-out, then the reader thread; the errno when either fails.
network::Answer<std::thread, int> spawnReader(Fd stream, uint32_t index, std::shared_ptr<std::atomic<bool>> stop,
                                              Sink sink, std::shared_ptr<std::atomic<bool>> done,
                                              std::shared_ptr<RepeatedFailure> failed = nullptr) {
  // readStream counts on a blocking recv that gives up after kPoll. On a non-blocking socket it
  // would get EAGAIN at once and spin.
  const int flags = ::fcntl(stream.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  if (!network::receive_timeout(stream.get(), kPoll)) return errno;
  try {
    return std::thread(readStream, std::move(stream), index, std::move(stop), std::move(sink), std::move(done),
                       std::move(failed));
  } catch (const std::system_error& e) {
    // A code of 0 would read as no error to the caller, so EAGAIN, the usual errno for a thread
    // that cannot be created, takes its place.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

// Runs on the listener's one thread and owns its reader threads. The listener is non-blocking, so
// each turn collects finished readers, tries one accept and sleeps for kPoll when there is nothing
// to take.
void acceptStreams(Fd listener, std::shared_ptr<std::atomic<bool>> stop, Sink sink) {
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Reader> readers;
  uint32_t count = 0;
  // A peer may open and reset connections as fast as it likes: one line for the first, then a count.
  auto failed = std::make_shared<RepeatedFailure>(std::string(kAcceptedFailed));
  RepeatedFailure unread{std::string(kAcceptedUnread)};
  while (!stop->load(std::memory_order_acquire)) {
    // A finished thread must be joined before its Reader goes away, because destroying a joinable
    // std::thread ends the process. Only readers whose done flag is set are joined here, so
    // accepting is not held up by a live connection.
    std::erase_if(readers, [](Reader& reader) {
      if (!reader.done->load(std::memory_order_acquire)) return false;
      reader.thread.join();
      return true;
    });
    Fd stream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!stream.valid()) {
      const int number = errno;
      // Having no connection waiting is the normal case and stays silent; other errors, such as
      // running out of descriptors, are told to the page. Both cases sleep before the next try.
      if (!idleError(number) && number != EINTR) emitText(sink, Failure, player::text::os_error(number));
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // Over the limit a connection is accepted and then shut down, so the peer learns of it at once
    // instead of waiting in the backlog.
    if (readers.size() >= kMaxListenerReaders) {
      ::shutdown(stream.get(), SHUT_RDWR);
      continue;
    }
    // Index 0 is kept for outgoing connections, so the count wraps from 4,294,967,295 to 1. A
    // number is used up even when the reader cannot be started.
    count = count == UINT32_MAX ? 1 : count + 1;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto spawned = spawnReader(std::move(stream), count, stop, sink, done, failed);
    if (!spawned) {
      unread.report(player::text::os_error(spawned.error()));
      continue;
    }
    readers.push_back(Reader{std::move(spawned.value()), std::move(done)});
  }
  // The readers hold the same stop flag as this loop, so they are already ending. Joining them
  // here means that joining the acceptor also waits for its connections.
  for (auto& reader : readers) reader.thread.join();
}

// Sends queued vectors in order on a blocking socket. It ends when take has nothing more to give
// or when a send fails; both ways reach close_receiving, after which try_put answers Closed.
void writeStream(Fd stream, std::shared_ptr<WriterQueue> queue, Sink sink) {
  while (auto bytes = queue->take()) {
    size_t written = 0;
    int failed = 0;
    while (written < bytes->size()) {
      // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the whole process.
      const ssize_t n = ::send(stream.get(), bytes->data() + written, bytes->size() - written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is saved at once, since later calls may change it before the text is made.
        failed = errno;
        break;
      }
      // A blocking send may still take only part of the bytes; the loop goes on from the first
      // byte not yet sent.
      written += static_cast<size_t>(n);
    }
    if (failed != 0) {
      emitText(sink, Failure, player::text::os_error(failed));
      break;
    }
  }
  queue->close_receiving();
}

// Connects with a time-out and leaves the socket blocking.
Result<Fd> connectWithin(const sockaddr_storage& peer, std::chrono::milliseconds timeout) {
  // Non-blocking at first, so that connect returns at once with EINPROGRESS and poll can bound the
  // wait. A blocking connect could last far longer than the time-out.
  Fd socket(::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return OscError::io(errno);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), lengthOf(peer)) != 0) {
    if (errno != EINPROGRESS) return OscError::io(errno);
    pollfd waiting{socket.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return OscError::io(errno);
    if (ready == 0) return fail(ErrorCode::Error, std::string(kConnectTimedOut));
    int error = 0;
    socklen_t length = sizeof error;
    // poll reports the socket as ready after a failed attempt too, so the real outcome has to be
    // read from SO_ERROR.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return OscError::io(errno);
    if (error != 0) return OscError::io(error);
  }
  // The writer treats EAGAIN as a failed connection, so the socket must be blocking again before
  // it is handed on.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OscError::io(errno);
  return socket;
}

// A missing header, one with characters outside visible ASCII and one that is not a whole number
// all give nothing; send turns that into an Invalid error naming the header.
std::optional<uint64_t> readHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  // Header names arrive in lower case; ours are written so.
  auto found = headers.find(std::string(name));
  if (found == headers.end() || !network::visible_ascii(found->second)) return std::nullopt;
  return network::whole_number(found->second);
}

}  // namespace

// at() throws for a value outside the table instead of reading past it.
std::string_view json_name(ErrorCode code) { return kCodeNames.at(static_cast<size_t>(code)); }

webview::OrderedJson ClockReading::to_json() const {
  webview::OrderedJson json = webview::OrderedJson::object();
  json["crateMicros"] = crate_micros;
  json["wallMicros"] = wall_micros;
  return json;
}

// --- frames ---

std::vector<uint8_t> encode_frame(uint64_t clock, uint64_t wall, uint32_t value, uint8_t kind,
                                  std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame;
  frame.reserve(kFrameHeader + payload.size());
  // Shifting from the top byte down writes big-endian order whatever the machine's own order is.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(clock >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(wall >> shift));
  // A value of 258 is 0x00000102 and goes out as the bytes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(value >> shift));
  frame.push_back(kind);
  // The fields so far take 8 + 8 + 4 + 1 = 21 bytes; three zeros bring the header to the 24 of
  // kFrameHeader, where the payload starts.
  frame.insert(frame.end(), 3, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Both clocks are read here, so a frame's times tell when it was made, not when the network
// delivered its bytes. The sink is dereferenced unchecked and must not be null.
void emit(const Sink& sink, uint32_t value, uint8_t kind, std::span<const uint8_t> payload) {
  (*sink)(encode_frame(midi::clock_micros(), network::wall_micros(), value, kind, payload));
}

Sink sink_from(Deliver deliver, network::Room room) {
  return network::sink_from(std::move(deliver), kFrameLost, std::move(room));
}

Sink channel_sink(webview::Channel channel) { return network::channel_sink(std::move(channel), kFrameLost); }

// --- resolution ---

network::Answer<std::vector<sockaddr_storage>, std::string> look_up(std::string host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type. The
  // addresses serve TCP as well, since only address and port are copied.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // getaddrinfo has its own error numbers, so the text comes from gai_strerror and not from errno.
  if (status != 0) return std::string(::gai_strerror(status));
  std::vector<sockaddr_storage> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // Keeps the copy below within the fixed storage.
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, at->ai_addr, at->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// getaddrinfo cannot be cancelled, so it runs on a detached thread while the caller waits for a
// limited time. The two share only the Place, which lives until the later of them lets go. A
// time-out, a thread that cannot be started, a failed look-up and an empty list all answer
// Unresolved.
Result<sockaddr_storage> resolve_with(const LookUp& look_up, const std::string& host, uint16_t port,
                                      std::chrono::milliseconds timeout) {
  // One place for the answer; a late answer lands here after the opener has gone and is dropped with it.
  struct Place {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<network::Answer<std::vector<sockaddr_storage>, std::string>> answer;
    bool ended = false;
  };
  auto place = std::make_shared<Place>();
  const OscError unresolved = fail(ErrorCode::Unresolved, host + std::string(kDoesNotResolve));
  try {
    // Everything is captured by value because the thread may outlive the caller, its arguments and
    // the Osc that owns the look-up.
    std::thread([place, look_up, host, port] {
      std::optional<network::Answer<std::vector<sockaddr_storage>, std::string>> answer;
      // An exception leaving a thread would end the process. Here it leaves the answer empty,
      // which the waiting side reads as unresolved.
      try {
        answer.emplace(look_up(host, port));
      } catch (...) {
      }
      // The lock is taken only after the look-up; holding it during the look-up would keep
      // wait_for from returning at its time-out.
      std::lock_guard guard(place->lock);
      place->answer = std::move(answer);
      place->ended = true;
      place->ready.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return unresolved;
  }
  std::unique_lock guard(place->lock);
  // Testing ended covers both spurious wake-ups and an answer that came before the wait began.
  if (!place->ready.wait_for(guard, timeout, [&] { return place->ended; })) return unresolved;
  if (!place->answer || !*place->answer || place->answer->value().empty()) return unresolved;
  const auto& addresses = place->answer->value();
  for (const auto& address : addresses) {
    // A list of one IPv6 address followed by one IPv4 address gives the IPv4 one; a list with IPv6
    // alone falls through to its first entry.
    if (address.ss_family == AF_INET) return address;
  }
  return addresses.front();
}

// --- the writer queue ---

WriterQueue::Put WriterQueue::try_put(std::vector<uint8_t> bytes) {
  {
    std::lock_guard guard(lock_);
    // Closed is tested before Full, so a dead connection is reported as closed even if its queue
    // had filled up.
    if (!receiving_) return Put::Closed;
    // With 256 places, the 257th waiting vector is refused, which keeps a slow peer from growing
    // memory without bound.
    if (items_.size() >= places_) return Put::Full;
    items_.push_back(std::move(bytes));
  }
  // Notifying after the lock is released spares the woken writer from blocking on it straight
  // away.
  ready_.notify_one();
  return Put::Taken;
}

std::optional<std::vector<uint8_t>> WriterQueue::take() {
  std::unique_lock guard(lock_);
  // Waiting items win over a closed sending side: after close_sending the writer still gets what
  // is queued, and nothing comes back only once the queue is empty.
  ready_.wait(guard, [&] { return !items_.empty() || !sending_; });
  if (items_.empty()) return std::nullopt;
  auto bytes = std::move(items_.front());
  items_.pop_front();
  return bytes;
}

void WriterQueue::close_sending() {
  {
    std::lock_guard guard(lock_);
    sending_ = false;
  }
  ready_.notify_all();
}

void WriterQueue::close_receiving() {
  std::lock_guard guard(lock_);
  // No notification is needed, because the writer, the one thread that waits on this queue, is the
  // one calling. Whatever is still queued can no longer be sent and is freed.
  receiving_ = false;
  items_.clear();
}

// --- the table ---

void tell_entry(Entry& entry) {
  // The flag is raised before the shutdown, so a thread woken by it finds the stop already set.
  // Receivers and listeners own their sockets in their threads, leaving none in the mover, and end
  // by the flag alone.
  if (entry.stop) entry.stop->store(true, std::memory_order_release);
  if (entry.mover.kind == Mover::Kind::Tcp && entry.mover.socket.valid()) {
    ::shutdown(entry.mover.socket.get(), SHUT_RDWR);
  }
}

// The order matters. The shutdown wakes a reader in recv and a writer in send, closing the queue
// wakes a writer that waits for bytes, and only then can the joins return. It must not run on one
// of the entry's own threads, since a thread cannot join itself.
void stop_entry(Entry entry) {
  tell_entry(entry);
  if (entry.mover.queue) entry.mover.queue->close_sending();
  entry.mover.socket.reset();
  for (auto& thread : entry.threads) {
    if (thread.joinable()) thread.join();
  }
}

Osc::Osc() : Osc(Setup{}) {}

// Empty functions in the setup are replaced here, so the other methods can call clock_ and
// look_up_ without a check.
Osc::Osc(Setup setup)
    : clock_(setup.clock ? std::move(setup.clock) : Clock(midi::clock_micros)),
      look_up_(setup.look_up ? std::move(setup.look_up) : LookUp(look_up)),
      look_up_timeout_(setup.look_up_timeout) {}

Osc::~Osc() { close_all(); }

size_t Osc::open_count() { return sockets_->size(); }

Result<sockaddr_storage> Osc::resolve(const std::string& host, uint16_t port) const {
  return resolve_with(look_up_, host, port, look_up_timeout_);
}


Result<uint64_t> Osc::open_udp_sender(const SwitchCheck& check, const std::string& host, uint16_t port, Sink sink) {
  auto admitted = sockets_->admit(check);
  if (!admitted) return admitted.error();
  // Taken before the look-up, which may last seconds, and given to hold at the end, so that the
  // table can tell a socket whose opening began before a switch-off.
  const uint64_t generation_before = admitted.value();
  auto peer = resolve(host, port);
  if (!peer) return peer.error();
  const int family = peer.value().ss_family;
  Fd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return OscError::io(errno);
  // The local address must have the peer's family, or bind would refuse it.
  const sockaddr_storage local = anyAddressOf(family);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0) {
    return OscError::io(errno);
  }
  // Without SO_BROADCAST the system refuses sends to an IPv4 broadcast address. IPv6 has no
  // broadcast, so the option is left alone there.
  if (family == AF_INET) {
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return OscError::io(errno);
  }
  // A UDP sender has no thread of its own: its datagrams go out on the scheduler thread through
  // sendOn.
  Entry entry;
  entry.mover.kind = Mover::Kind::Udp;
  entry.mover.socket = std::move(socket);
  entry.mover.peer = peer.value();
  entry.mover.peer_length = lengthOf(peer.value());
  entry.sink = std::move(sink);
  entry.stop = std::make_shared<std::atomic<bool>>(false);
  return sockets_->hold(generation_before, std::move(entry));
}

Result<Opened> Osc::open_udp_receiver(const SwitchCheck& check, uint16_t port,
                                      const std::optional<std::string>& group, Sink sink) {
  auto admitted = sockets_->admit(check);
  if (!admitted) return admitted.error();
  const uint64_t generation_before = admitted.value();
  std::optional<in_addr> joined;
  if (group) {
    // The group is checked before a socket is made, so a wrong address costs nothing and gets its
    // own message.
    joined = multicastGroup(*group);
    if (!joined) return fail(ErrorCode::Invalid, *group + std::string(kNotMulticast));
  }
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return OscError::io(errno);
  const sockaddr_in local = anyIpv4(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return OscError::io(errno);
  if (joined) {
    ip_mreq membership{};
    membership.imr_multiaddr = *joined;
    // INADDR_ANY leaves the choice of the network interface for the group to the system.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      return OscError::io(errno);
    }
  }
  if (!network::receive_timeout(socket.get(), kPoll)) return OscError::io(errno);
  // The port is read now because the next steps move the socket into the receiving thread.
  auto bound = localPort(socket.get());
  if (!bound) return bound.error();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The mover keeps its default kind, ReceiveOnly, which is how send recognises and refuses this
  // socket.
  Entry entry;
  try {
    entry.threads.emplace_back(receiveDatagrams, std::move(socket), stop, sink, kLargestDatagram);
  } catch (const std::system_error& e) {
    return spawnFailed(e);
  }
  // The thread already runs, so frames may reach the page before it has the socket's id. From here
  // the entry must go to the table or through stop_entry; dropping it with a joinable thread would
  // end the process.
  entry.sink = std::move(sink);
  entry.stop = std::move(stop);
  auto id = sockets_->hold(generation_before, std::move(entry));
  if (!id) return id.error();
  return Opened{id.value(), bound.value()};
}

Result<Opened> Osc::open_tcp_listener(const SwitchCheck& check, uint16_t port, Sink sink) {
  auto admitted = sockets_->admit(check);
  if (!admitted) return admitted.error();
  const uint64_t generation_before = admitted.value();
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return OscError::io(errno);
  const int on = 1;
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return OscError::io(errno);
  const sockaddr_in local = anyIpv4(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return OscError::io(errno);
  }
  if (::listen(listener.get(), kListenBacklog) != 0) return OscError::io(errno);
  // acceptStreams relies on accept4 returning at once; a blocking accept would not see the stop
  // flag until the next peer came.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return OscError::io(errno);
  auto bound = localPort(listener.get());
  if (!bound) return bound.error();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Entry entry;
  try {
    entry.threads.emplace_back(acceptStreams, std::move(listener), stop, sink);
  } catch (const std::system_error& e) {
    return spawnFailed(e);
  }
  entry.sink = std::move(sink);
  entry.stop = std::move(stop);
  auto id = sockets_->hold(generation_before, std::move(entry));
  if (!id) return id.error();
  return Opened{id.value(), bound.value()};
}

// The waits add up: as much as 5 seconds for the look-up and then 5 for the connection. No thread
// exists until both have succeeded, so the early returns have nothing to join.
Result<uint64_t> Osc::connect_tcp(const SwitchCheck& check, const std::string& host, uint16_t port, Sink sink) {
  auto admitted = sockets_->admit(check);
  if (!admitted) return admitted.error();
  const uint64_t generation_before = admitted.value();
  auto peer = resolve(host, port);
  if (!peer) return peer.error();
  auto connected = connectWithin(peer.value(), kConnectTimeout);
  if (!connected) return connected.error();
  Fd main = std::move(connected.value());
  const int on = 1;
  // Turns off Nagle's algorithm, which could hold a small timed message back while earlier data
  // awaits acknowledgement.
  if (::setsockopt(main.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return OscError::io(errno);
  // Reader, writer and entry each own a descriptor of the same connection, so none closes a number
  // another thread is using. A shutdown through the main one still reaches all three.
  Fd reader(::fcntl(main.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) return OscError::io(errno);
  Fd writer(::fcntl(main.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer.valid()) return OscError::io(errno);

  Entry entry;
  entry.sink = sink;
  entry.stop = std::make_shared<std::atomic<bool>>(false);
  auto spawned = spawnReader(std::move(reader), 0, entry.stop, sink, nullptr);
  if (!spawned) return OscError::io(spawned.error());
  entry.threads.push_back(std::move(spawned.value()));
  entry.mover.kind = Mover::Kind::Tcp;
  entry.mover.socket = std::move(main);
  entry.mover.queue = std::make_shared<WriterQueue>(kWriterQueuePlaces);
  try {
    entry.threads.emplace_back(writeStream, std::move(writer), entry.mover.queue, sink);
  } catch (const std::system_error& e) {
    // The reader is already running, so a plain return would destroy a joinable thread. The main
    // handle is in the mover by now, which lets stop_entry wake the reader by shutting the
    // connection down.
    stop_entry(std::move(entry));
    return spawnFailed(e);
  }
  return sockets_->hold(generation_before, std::move(entry));
}

void Osc::close(uint64_t socket) { sockets_->close(socket); }

void Osc::close_all() { sockets_->close_all(); }

// --- timed sends ---

midi::ScheduleSender<Delivery>* Osc::scheduler() {
  // The scheduler is made at the first send that needs it, with starting_ guarding its making. A
  // failed start gives null, which send answers as an error.
  auto made = midi::get_or_try_init(scheduler_, starting_, [this]() -> player::Result<
                                                                  std::unique_ptr<midi::ScheduleSender<Delivery>>> {
    // The callback holds shared pointers to the table and the budget instead of this, so a
    // delivery that runs late does not touch a destroyed Osc.
    auto sender = midi::start_schedule<Delivery>(clock_, [sockets = sockets_, budget = budget_](Delivery item) {
      deliver(*sockets, *budget, std::move(item));
    });
    return std::make_unique<midi::ScheduleSender<Delivery>>(std::move(sender));
  });
  return made ? made.value() : nullptr;
}

namespace {

// An IPv4-mapped IPv6 peer is reached over IPv4, with IPv4's smaller datagrams.
bool carriedOverIpv6(const sockaddr_storage& peer) {
  // The IPv4 limit is 20 bytes lower, 65,507 against 65,527, because IPv4 counts its own header in
  // the packet length.
  if (peer.ss_family != AF_INET6) return false;
  return !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
}

}  // namespace

// The checks come first and the charge last, so the early returns have nothing to give back.
// Success means the send is queued; later trouble reaches the page as a Failure frame.
std::optional<OscError> Osc::send(const std::optional<webview::Bytes>& body,
                                  const std::map<std::string, std::string>& headers) {
  if (!body) return fail(ErrorCode::Invalid, std::string(kRawBytes));
  const auto socket = readHeader(headers, kSocketHeader);
  if (!socket) return fail(ErrorCode::Invalid, std::string(kNeedsWholeNumber) + std::string(kSocketHeader));
  const auto at = readHeader(headers, kAtHeader);
  if (!at) return fail(ErrorCode::Invalid, std::string(kNeedsWholeNumber) + std::string(kAtHeader));
  const uint64_t now = clock_();
  // The first comparison keeps the unsigned subtraction from wrapping for a time already past,
  // which is accepted. With now at 1,000,000, a time of 61,000,000 passes and 61,000,001 is
  // refused.
  if (*at > now && *at - now > kSendHorizonMicros) return fail(ErrorCode::Limit, std::string(kTooFarAhead));
  Mover::Kind kind = Mover::Kind::ReceiveOnly;
  bool overIpv6 = false;
  // Kind and family are copied out under the table lock, which is then released. The socket may
  // close before the send is due, so deliver looks it up again by its id.
  if (!sockets_->visit(*socket, [&](const Entry& entry) {
        kind = entry.mover.kind;
        overIpv6 = carriedOverIpv6(entry.mover.peer);
      })) {
    return fail(ErrorCode::Closed, std::string(kNoSocket) + std::to_string(*socket));
  }
  size_t largest = kLargestTcpSend;
  switch (kind) {
    case Mover::Kind::ReceiveOnly:
      return fail(ErrorCode::Invalid, "OSC socket " + std::to_string(*socket) + std::string(kOnlyReceives));
    case Mover::Kind::Udp: largest = overIpv6 ? kLargestUdp6Send : kLargestUdp4Send; break;
    case Mover::Kind::Tcp: largest = kLargestTcpSend; break;
  }
  const size_t length = body->size();
  if (length == 0 || length > largest) {
    return fail(ErrorCode::Invalid, "an OSC send holds 1 to " + std::to_string(largest) + " bytes, not " +
                                        std::to_string(length));
  }
  // The overhead makes small sends count too: one byte costs 65, so the budget of 4,194,304 holds
  // 64,527 of them, where counting payload alone would let millions queue up.
  const size_t cost = length + kSendOverhead;
  if (!midi::reserve(*budget_, cost, kBudgetBytes)) return fail(ErrorCode::Busy, "too many OSC sends are waiting");
  const uint64_t seq = next_sequence_.fetch_add(1);
  auto* queue = scheduler();
  if (queue == nullptr) {
    // Once the charge is made, each failing path must give it back; otherwise the budget would
    // shrink for good until every send answered Busy.
    midi::release(*budget_, cost);
    return fail(ErrorCode::Error, std::string(kClosedChannel));
  }
  // A true result from the scheduler's send means it did not take the item.
  if (queue->send(midi::Timed<Delivery>{Delivery{*socket, *body, cost}, *at, seq})) {
    midi::release(*budget_, cost);
    return fail(ErrorCode::Error, std::string(kClosedChannel));
  }
  return std::nullopt;
}

ClockReading Osc::clock_now() const {
  ClockReading reading;
  // The two clocks are read one right after the other, so the page can use the pair to convert
  // between shell time and wall time.
  reading.crate_micros = clock_();
  reading.wall_micros = network::wall_micros();
  return reading;
}

namespace {

// Under the table lock.
void sendOn(Entry& entry, std::vector<uint8_t> bytes) {
  std::optional<std::string> failure;
  std::optional<int> number;
  if (entry.mover.kind == Mover::Kind::Udp) {
    const ssize_t sent = ::sendto(entry.mover.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&entry.mover.peer), entry.mover.peer_length);
    if (sent < 0) {
      number = errno;
      failure = player::text::os_error(*number);
    }
  } else if (entry.mover.kind == Mover::Kind::Tcp) {
    // A TCP send only enters the writer's queue, so a slow peer does not hold up the scheduler or
    // the table lock. Taken counts as success here; an error on the wire is reported by
    // writeStream.
    switch (entry.mover.queue->try_put(std::move(bytes))) {
      case WriterQueue::Put::Taken: break;
      case WriterQueue::Put::Full: failure = std::string(kNotKeepingUp); break;
      case WriterQueue::Put::Closed: failure = std::string(kConnectionClosed); break;
    }
  } else {
    return;
  }
  if (failure) {
    // Only a change of state is told: failure, failure, success gives one Failure frame and one
    // Recovered frame, and further successes give nothing.
    if (entry.failing) return;
    entry.failing = true;
    // Failures of the writer queue have no errno, so the log line shows None for them.
    const std::string code = number ? "Some(" + std::to_string(*number) + ")" : "None";
    stderrLine(kSendFailed, *failure + " (" + code + ")");
    emitText(entry.sink, Failure, *failure);
  } else if (entry.failing) {
    entry.failing = false;
    emit(entry.sink, 0, Recovered, {});
  }
}

}  // namespace

void deliver(Sockets& sockets, midi::Budget& budget, Delivery item) {
  // The cost is released whether or not the socket is still in the table, so sends to a closed
  // socket do not use up the budget.
  midi::release(budget, item.cost);
  sockets.visit(item.socket, [&item](Entry& entry) { sendOn(entry, std::move(item.bytes)); });
}

// --- the application ---

namespace {

constexpr std::string_view kStateField = "osc";

SwitchCheck switchOf(webview::App& app) {
  // The check keeps a reference to the application, so it must not outlive the command that made
  // it.
  return [&app] { return network::require_on(app, network::NetworkFeature::Osc); };
}

// Turns a Result into the reply: an error as a record, an Opened through its ordered JSON, a plain
// id as it is.
template <class T>
void answer(webview::Invoke& call, const Result<T>& result) {
  if (!result) return void(call.reply.errorRecord(result.error().to_json()));
  if constexpr (std::is_same_v<T, Opened>) {
    call.reply.okOrdered(result.value().to_json());
  } else {
    call.reply.ok(result.value());
  }
}

}  // namespace

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<Osc>());
  return builder;
}

void close_all(webview::App& app) {
  // Does nothing when the application holds no Osc state.
  if (auto osc = app.state<Osc>()) osc->close_all();
}

void osc_open_udp_sender(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  answer(call, osc->open_udp_sender(switchOf(*call.app), call.arg<std::string>("host"), call.arg<uint16_t>("port"),
                                    channel_sink(call.channel("channel"))));
}

void osc_open_udp_receiver(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  answer(call, osc->open_udp_receiver(switchOf(*call.app), call.arg<uint16_t>("port"),
                                      call.arg<std::optional<std::string>>("group"),
                                      channel_sink(call.channel("channel"))));
}

void osc_open_tcp_listener(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  answer(call, osc->open_tcp_listener(switchOf(*call.app), call.arg<uint16_t>("port"),
                                      channel_sink(call.channel("channel"))));
}

void osc_connect_tcp(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  answer(call, osc->connect_tcp(switchOf(*call.app), call.arg<std::string>("host"), call.arg<uint16_t>("port"),
                                channel_sink(call.channel("channel"))));
}

void osc_close(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  // Osc::close has no result to pass on, so the page gets the same reply whether or not the id was
  // open.
  osc->close(call.arg<uint64_t>("socket"));
  call.reply.ok();
}

void osc_send(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  // The bytes travel as the raw body, with socket and time in headers; a body that yields no bytes
  // is refused by send as Invalid.
  if (auto error = osc->send(webview::bodyBytes(call.body), call.headers)) {
    call.reply.errorRecord(error->to_json());
  } else {
    call.reply.ok();
  }
}

void osc_clock_now(webview::Invoke& call) {
  auto osc = call.state<Osc>(kStateField);
  call.reply.okOrdered(osc->clock_now().to_json());
}

}  // namespace tavrin::shell::osc
