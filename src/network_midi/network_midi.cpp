/*
 * Carries Network MIDI datagrams between IPv4 UDP sockets and the page, and browses for and
 * publishes services through a discovery back end. A received datagram goes from its socket's own
 * thread through encode_frame into that socket's sink. An outgoing one goes from send_request to
 * send, which reserves budget and queues it, and later from the scheduler thread to deliver, which
 * gives the budget back and sends. Discovery relies on the socket table's generation: a browse or
 * advertise overtaken by a close-all sees the count change and gives up. The command functions at
 * the end unpack webview calls for the one managed NetworkMidi.
 */
#include "network_midi/network_midi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "midi/clock.h"
#include "network/network.h"
#include "player/text.h"

namespace tavrin::shell::network_midi {

namespace {

using player::Fd;
using Steady = std::chrono::steady_clock;

// Indexed by the numeric value of ErrorCode in json_name, so the order here must follow the enum's
// declaration, and a new code needs its name at the same position.
constexpr std::array<std::string_view, 7> kCodeNames = {"addressInUse", "busy",  "closed", "error",
                                                        "invalid",      "limit", "off"};

NetworkMidiError fail(ErrorCode code, std::string_view message) { return NetworkMidiError{code, std::string(message)}; }

template <class... Parts>
std::string joined(Parts&&... parts) {
  // The fold runs from the left, so the parts are appended in argument order, and a part may be
  // anything std::string can append.
  std::string text;
  (text += ... += parts);
  return text;
}

// Errors that need no report: the timeout that ends each idle wait, an interrupted call, and a
// reset connection. The receive loop goes straight back to its stop check after one of these.
bool quietError(int number) {
  return number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT || number == EINTR ||
         number == ECONNRESET;
}

// Body of a socket's receive thread. It owns its duplicate descriptor and shares only the stop
// flag with the table's entry, so it never touches the entry itself and can go on while the entry
// is being moved.
void receive(Fd socket, std::shared_ptr<std::atomic<bool>> stop, Sink sink) {
  // One byte more than the largest datagram allowed: recvfrom silently cuts longer ones to the
  // buffer, so a result of 1401 shows that the datagram was over 1400 and must be dropped rather
  // than passed on truncated.
  std::vector<uint8_t> buffer(kLargestDatagram + 1);
  network::RateWindow window(Steady::now(), kWindowDatagrams);
  // The flag is read only between receives, so the socket's receive timeout bounds how long a stop
  // request goes unseen on a quiet socket.
  while (!stop->load(std::memory_order_acquire)) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n =
        ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) {
      // errno is copied at once, since the calls that build and print the message may change it.
      const int number = errno;
      if (quietError(number)) continue;
      const std::string text = player::text::os_error(number);
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kCouldNotReceive.size()), kCouldNotReceive.data(),
                   text.c_str());
      // A lasting error would make recvfrom return immediately each time; the pause keeps the loop
      // from spinning and flooding stderr.
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    const auto size = static_cast<size_t>(n);
    if (size > kLargestDatagram) continue;
    // Beyond the window, or while the page does not take its frames: lost without a report.
    if (!sink->room() || !window.admit(Steady::now(), 1)) continue;
    (*sink)(encode_frame(midi::clock_micros(), sender, std::span(buffer.data(), size)));
  }
}

// The header's text: present and visible ASCII (tabs allowed).
Result<std::string> readHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  // A missing header and one with other characters get the same refusal, which names the header.
  if (found == headers.end() || !network::visible_ascii(found->second)) {
    return fail(ErrorCode::Invalid, joined(kNeeds, name));
  }
  return found->second;
}

// Adds a second refusal to those of readHeader: text that is present and visible but not a whole
// number gets its own message. The value has no upper limit here beyond uint64_t, so callers check
// narrower ranges.
Result<uint64_t> readNumber(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto text = readHeader(headers, name);
  if (!text) return text.error();
  auto number = network::whole_number(text.value());
  if (!number) return fail(ErrorCode::Invalid, joined(kNeedsWholeNumber, name));
  return *number;
}

}  // namespace

std::string_view json_name(ErrorCode code) { return kCodeNames.at(static_cast<size_t>(code)); }

Sink sink_from(Deliver deliver, network::Room room) {
  return network::sink_from(std::move(deliver), kFrameLost, std::move(room));
}

Sink channel_sink(webview::Channel channel) { return network::channel_sink(std::move(channel), kFrameLost); }

// Builds a 16-byte head and the datagram after it: 8 bytes of time, 2 of port, 2 for address
// length and zero, 4 of address. An empty datagram gives a frame of just the head.
std::vector<uint8_t> encode_frame(uint64_t micros, const sockaddr_in& sender, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> frame;
  frame.reserve(16 + datagram.size());
  // Shifting byte by byte fixes the order as lowest byte first, whatever the machine's own byte
  // order.
  for (int shift = 0; shift < 64; shift += 8) frame.push_back(static_cast<uint8_t>(micros >> shift));
  // The port arrives in network order and is turned round before it is split: 5004 is 0x138C and
  // goes out as 8C 13.
  const uint16_t port = ntohs(sender.sin_port);
  frame.push_back(static_cast<uint8_t>(port));
  frame.push_back(static_cast<uint8_t>(port >> 8));
  frame.push_back(4);
  frame.push_back(0);
  const auto* octets = reinterpret_cast<const uint8_t*>(&sender.sin_addr.s_addr);  // network order
  frame.insert(frame.end(), octets, octets + 4);
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return frame;
}

std::optional<in_addr> dotted_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    uint32_t value = 0;
    // Stopping at three digits keeps value at 999 or less, so it cannot overflow. A fourth digit
    // is left in the text and fails as a missing dot or, after the last octet, as trailing text.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
      ++digits;
    }
    // A single "0" passes, while "00" and "01" are refused.
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    text.remove_prefix(digits);
    address = (address << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  in_addr result{};
  result.s_addr = htonl(address);
  return result;
}

// The release store pairs with the acquire load in the receive loop. Calling it twice is harmless,
// as stop_entry does for an entry that was already told.
void tell_entry(Entry& entry) {
  if (entry.stop) entry.stop->store(true, std::memory_order_release);
}

// Takes the entry by value, so the caller gives up the thread and the descriptor. The flag has to
// be set before the join, which would otherwise wait for a loop that has no reason to end. Closing
// this descriptor does not wake the thread, which reads from its duplicate; the join waits for the
// next stop check.
void stop_entry(Entry entry) {
  tell_entry(entry);
  entry.socket.reset();
  if (entry.thread.joinable()) entry.thread.join();
}

void deliver(Sockets& sockets, midi::Budget& budget, Delivery item) {
  // Done before the socket is looked up, so the budget is returned whether or not the socket is
  // still open or the send succeeds.
  midi::release(budget, item.cost);
  sockets.visit(item.socket, [&item](Entry& entry) {
    // The sender was told long before that the datagram is queued, so a failure here can only be
    // logged.
    const ssize_t sent = ::sendto(entry.socket.get(), item.bytes.data(), item.bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&item.peer), sizeof item.peer);
    if (sent < 0) {
      const int number = errno;
      const std::string text = player::text::os_error(number);
      std::fprintf(stderr, "%.*s%s (Some(%d))\n", static_cast<int>(kCouldNotSend.size()), kCouldNotSend.data(),
                   text.c_str(), number);
    }
  });
}

NetworkMidi::NetworkMidi() : NetworkMidi(Clock(midi::clock_micros)) {}
// An empty function in either argument is replaced by the default, so clock_ and
// discovery_factory_ can be called without a check.
NetworkMidi::NetworkMidi(Clock clock, DiscoveryFactory discovery_factory)
    : clock_(clock ? std::move(clock) : Clock(midi::clock_micros)),
      discovery_factory_(discovery_factory ? std::move(discovery_factory) : DiscoveryFactory(mdns_discovery::create)) {}
NetworkMidi::~NetworkMidi() { close_all(); }

size_t NetworkMidi::open_count() { return sockets_->size(); }

// The steps run from admission to hold, and the Fd objects close what was opened when a step
// fails. The receive thread already runs when hold is asked, and hold can still refuse, so an open
// may fail at its very last step.
Result<Opened> NetworkMidi::open(const SwitchCheck& check, uint16_t port, Sink sink) {
  auto admitted = sockets_->admit(check);
  if (!admitted) return admitted.error();
  // Kept from before the socket is made and handed to hold at the end, tying the new entry to the
  // state in which it was admitted.
  const uint64_t generation = admitted.value();
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return NetworkMidiError::io(errno);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return NetworkMidiError::io(errno);
  }
  // Without this timeout recvfrom could block for good on a quiet socket, and the join in
  // stop_entry would never return.
  if (!network::receive_timeout(socket.get(), kPoll)) return NetworkMidiError::io(errno);
  // Port 0 lets the system choose a port, so the number reported to the page is read back from the
  // socket rather than taken from the argument.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return NetworkMidiError::io(errno);
  }
  // The entry and the thread each own a descriptor of the same socket, so closing the entry's copy
  // cannot pull the thread's out from under a receive. Both share the binding.
  Fd duplicate(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return NetworkMidiError::io(errno);
  Entry entry;
  entry.stop = std::make_shared<std::atomic<bool>>(false);
  entry.socket = std::move(socket);
  try {
    entry.thread = std::thread(receive, std::move(duplicate), entry.stop, std::move(sink));
  } catch (const std::system_error& e) {
    return fail(ErrorCode::Error, e.what());
  }
  auto id = sockets_->hold(generation, std::move(entry));
  if (!id) return id.error();
  return Opened{id.value(), ntohs(bound.sin_port)};
}

// The checks run in a fixed order, and the first failure is the one reported: body, socket,
// address, port, peer, then time.
std::optional<NetworkMidiError> NetworkMidi::send_request(const std::optional<webview::Bytes>& body,
                                                          const std::map<std::string, std::string>& headers) {
  if (!body) return fail(ErrorCode::Invalid, kRawBytes);
  auto socket = readNumber(headers, kSocketHeader);
  if (!socket) return socket.error();
  auto address = readHeader(headers, kAddressHeader);
  if (!address) return address.error();
  auto portText = readHeader(headers, kPortHeader);
  if (!portText) return portText.error();
  auto port = network::whole_number(portText.value());
  // Port 70000 is refused here as no usable number, while port 0 passes on to the peer check. The
  // limit also makes the later cast to uint16_t lossless.
  if (!port || *port > 65535) return fail(ErrorCode::Invalid, joined(kNeedsWholeNumber, kPortHeader));
  auto peerAddress = dotted_ipv4(address.value());
  if (!peerAddress || *port == 0) return fail(ErrorCode::Invalid, kBadPeer);
  const uint32_t host = ntohl(peerAddress->s_addr);
  const uint32_t first = host >> 24;
  if (host == 0 || host == 0xffffffffu || (first >= 224 && first <= 239)) return fail(ErrorCode::Invalid, kBadPeer);
  auto at = readNumber(headers, kAtHeader);
  if (!at) return at.error();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(*port));
  peer.sin_addr = *peerAddress;
  return send(socket.value(), peer, *body, at.value());
}

// Success means the datagram is queued, not sent. Nothing is reserved until the time, socket and
// size checks have passed, so those refusals have nothing to undo.
std::optional<NetworkMidiError> NetworkMidi::send(uint64_t socket, const sockaddr_in& peer, std::vector<uint8_t> bytes,
                                                  uint64_t at) {
  const uint64_t now = clock_();
  // Comparing at with now first keeps the unsigned subtraction from wrapping for a time already
  // past; such a datagram is accepted.
  if (at > now && at - now > kSendHorizonMicros) return fail(ErrorCode::Limit, kTooFarAhead);
  if (!sockets_->contains(socket)) return fail(ErrorCode::Closed, joined(kNoSocket, std::to_string(socket)));
  if (bytes.empty() || bytes.size() > kLargestDatagram) {
    return fail(ErrorCode::Invalid, joined(std::string_view("a Network MIDI datagram holds 1 to "),
                                           std::to_string(kLargestDatagram), std::string_view(" bytes, not "),
                                           std::to_string(bytes.size())));
  }
  // The fixed overhead makes small datagrams count too: 1 byte costs 65 and 1400 bytes cost 1464.
  // The cost travels in the Delivery so that deliver releases exactly what was reserved.
  const size_t cost = bytes.size() + kSendOverhead;
  if (!midi::reserve(*budget_, cost, kBudgetBytes)) return fail(ErrorCode::Busy, kBusy);
  // Taken atomically, since send may run on several threads; a datagram the queue then refuses
  // leaves a gap in the numbers.
  const uint64_t seq = next_sequence_.fetch_add(1);
  auto* queue = scheduler();
  // A true answer from the queue's send counts as a refusal. The datagram will then not reach
  // deliver, so its cost has to be released here.
  if (queue == nullptr ||
      queue->send(midi::Timed<Delivery>{Delivery{std::move(bytes), peer, cost, socket}, at, seq})) {
    midi::release(*budget_, cost);
    return fail(ErrorCode::Error, kClosedChannel);
  }
  return std::nullopt;
}

// Starts the schedule on first use, so a NetworkMidi that never sends has none. Returns null when
// starting fails, which send reports as a closed channel.
midi::ScheduleSender<Delivery>* NetworkMidi::scheduler() {
  auto made = midi::get_or_try_init(scheduler_, starting_, [this]() -> player::Result<
                                                                  std::unique_ptr<midi::ScheduleSender<Delivery>>> {
    // The callback holds its own shares of the table and the budget instead of this, so both stay
    // alive for as long as the callback does.
    auto sender = midi::start_schedule<Delivery>(clock_, [sockets = sockets_, budget = budget_](Delivery item) {
      deliver(*sockets, *budget, std::move(item));
    });
    return std::make_unique<midi::ScheduleSender<Delivery>>(std::move(sender));
  });
  return made ? made.value() : nullptr;
}

void NetworkMidi::close(uint64_t socket) { sockets_->close(socket); }

// The sockets go first because that advances the generation. In the other order, a browse or
// advertise could slip in after the teardown with an unchanged generation and leave discovery
// running.
void NetworkMidi::close_all() {
  sockets_->close_all();
  teardown_discovery();
}

// --- discovery ---

namespace {

// U+0000 to U+001F and U+007F to U+009F, in text that is valid UTF-8.
bool holdsControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The '=' is barred because it separates key from value in a TXT entry.
bool printableKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxAdvertKey) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 0x20 && byte <= 0x7E && c != '=';
  });
}

}  // namespace

std::optional<NetworkMidiError> check_advert(const Advert& advert) {
  if (advert.name.empty() || advert.name.size() > kMaxAdvertName || holdsControl(advert.name)) {
    return fail(ErrorCode::Invalid, kBadAdvertName);
  }
  if (advert.port == 0) return fail(ErrorCode::Invalid, kBadAdvertPort);
  if (advert.txt.size() > kMaxAdvertEntries) return fail(ErrorCode::Invalid, kTooManyEntries);
  for (const auto& [key, value] : advert.txt) {
    // The 1 is for the '=' between key and value: a 32-byte key leaves room for a value of 222
    // bytes.
    if (!printableKey(key) || key.size() + value.size() + 1 > kMaxAdvertEntry || holdsControl(value)) {
      return fail(ErrorCode::Invalid, kBadAdvertEntry);
    }
  }
  return std::nullopt;
}

// Stopping asks no switch and keeps the back end, which may still carry adverts. Starting while a
// browse runs succeeds but drops the new sink; the first one stays in use.
std::optional<NetworkMidiError> NetworkMidi::browse(const SwitchCheck& check, bool on, ServiceSink sink) {
  if (!on) {
    std::lock_guard guard(discovered_lock_);
    if (discovered_.browsing) {
      discovered_.browsing = false;
      if (discovered_.discovery) discovered_.discovery->stop_browse();
    }
    return std::nullopt;
  }
  // Read before the switch is asked, so that a teardown after an answer of "on" refuses this browse.
  const uint64_t generation = sockets_->generation();
  if (auto refusal = check()) return fail(ErrorCode::Off, *refusal);
  std::lock_guard guard(discovered_lock_);
  // Asked again under the lock that teardown_discovery also takes: either the new count is seen
  // here, or the teardown comes later and takes down what is started now.
  if (sockets_->generation() != generation) return fail(ErrorCode::Off, kTurnedOff);
  if (!discovered_.discovery) {
    auto made = discovery_factory_();
    if (!made) return fail(ErrorCode::Error, made.error());
    discovered_.discovery = std::move(made.value());
  }
  if (discovered_.browsing) return std::nullopt;
  if (auto refused = discovered_.discovery->browse(KnownServices::in_front_of(std::move(sink)))) {
    return fail(ErrorCode::Error, *refused);
  }
  // Set only after the back end accepted, so a refused browse can be tried again with the same
  // back end.
  discovered_.browsing = true;
  return std::nullopt;
}

// Guards against a close-all in the same way as browse: generation first, then the switch, then
// the generation again under the lock. The advert itself is checked before any back end is made.
Result<uint64_t> NetworkMidi::advertise(const SwitchCheck& check, const Advert& advert) {
  const uint64_t generation = sockets_->generation();
  if (auto refusal = check()) return fail(ErrorCode::Off, *refusal);
  if (auto invalid = check_advert(advert)) return *invalid;
  // Ids start at 1 and are not reused after a withdraw, so an old id cannot reach a newer advert.
  const uint64_t id = next_advert_.fetch_add(1) + 1;  // used up even when a later step fails
  std::lock_guard guard(discovered_lock_);
  if (sockets_->generation() != generation) return fail(ErrorCode::Off, kTurnedOff);
  if (!discovered_.discovery) {
    auto made = discovery_factory_();
    if (!made) return fail(ErrorCode::Error, made.error());
    discovered_.discovery = std::move(made.value());
  }
  // The lock is held from this count to the emplace, so two calls at once cannot both take the
  // last place.
  if (discovered_.adverts.size() >= kMaxAdverts) return fail(ErrorCode::Limit, kTooManyAdverts);
  auto key = discovered_.discovery->advertise(advert);
  if (!key) return fail(ErrorCode::Error, key.error());
  discovered_.adverts.emplace(id, std::move(key.value()));
  return id;
}

void NetworkMidi::withdraw(uint64_t advert) {
  std::lock_guard guard(discovered_lock_);
  auto found = discovered_.adverts.find(advert);
  if (found == discovered_.adverts.end()) return;
  // The key is moved out before the erase destroys the element it lives in.
  const std::string key = std::move(found->second);
  discovered_.adverts.erase(found);
  if (discovered_.discovery) discovered_.discovery->withdraw(key);
}

size_t NetworkMidi::advert_count() {
  std::lock_guard guard(discovered_lock_);
  return discovered_.adverts.size();
}

bool NetworkMidi::browsing() {
  std::lock_guard guard(discovered_lock_);
  return discovered_.browsing;
}

void NetworkMidi::teardown_discovery() {
  // Declared outside the locked block, so the back end is destroyed only when the function
  // returns. The swap leaves an empty state with browsing false, from which a later browse or
  // advertise makes a new back end.
  Discovered taken;
  {
    std::lock_guard guard(discovered_lock_);
    std::swap(taken, discovered_);
  }
  // The withdraws and the client's shutdown (up to a second) run with the lock released.
  if (taken.discovery) {
    for (const auto& [id, key] : taken.adverts) taken.discovery->withdraw(key);
  }
}

// --- the application ---

namespace {

constexpr std::string_view kStateField = "networkMidi";

}  // namespace

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<NetworkMidi>());
  return builder;
}

// Does nothing when the application holds no NetworkMidi.
void close_all(webview::App& app) {
  if (auto state = app.state<NetworkMidi>()) state->close_all();
}

void network_midi_open(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  webview::App* app = call.app;
  auto opened = state->open([app] { return network::require_on(*app, network::NetworkFeature::NetworkMidi); },
                            call.arg<uint16_t>("port"), channel_sink(call.channel("channel")));
  if (!opened) return void(call.reply.errorRecord(opened.error().to_json()));
  call.reply.okOrdered(opened.value().to_json());
}

void network_midi_close(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  state->close(call.arg<uint64_t>("socket"));
  call.reply.ok();
}

void network_midi_browse(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  webview::App* app = call.app;
  // The sink outlives this call, so it captures the app pointer and not the call. Exceptions are
  // caught here so that a failed emit loses one change and does not reach the code that reports
  // changes.
  auto sink = std::make_shared<const std::function<void(ServiceChange)>>([app](ServiceChange change) {
    try {
      app->emit(kServicesChanged, change.to_json());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kChangeLost.size()), kChangeLost.data(), e.what());
    }
  });
  auto error = state->browse([app] { return network::require_on(*app, network::NetworkFeature::NetworkMidi); },
                             call.arg<bool>("on"), std::move(sink));
  if (error) return void(call.reply.errorRecord(error->to_json()));
  call.reply.ok();
}

void network_midi_advertise(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  webview::App* app = call.app;
  Advert advert{call.arg<std::string>("name"), call.arg<std::map<std::string, std::string>>("txt"),
                call.arg<uint16_t>("port")};
  auto id = state->advertise([app] { return network::require_on(*app, network::NetworkFeature::NetworkMidi); },
                             advert);
  if (!id) return void(call.reply.errorRecord(id.error().to_json()));
  call.reply.ok(webview::Json(id.value()));
}

void network_midi_withdraw(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  state->withdraw(call.arg<uint64_t>("advert"));
  call.reply.ok();
}

// An ok reply says only that the datagram was queued; a later failure to send goes to stderr and
// not to the page.
void network_midi_send(webview::Invoke& call) {
  auto state = call.state<NetworkMidi>(kStateField);
  if (auto error = state->send_request(webview::bodyBytes(call.body), call.headers)) {
    call.reply.errorRecord(error->to_json());
  } else {
    call.reply.ok();
  }
}

}  // namespace tavrin::shell::network_midi
