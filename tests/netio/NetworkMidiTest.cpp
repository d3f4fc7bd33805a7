// Network MIDI sockets: ids, limits, binding, the switch and the close-all race, the frame, receive limits,
// and network_midi_send's checks in order, budgets, timing and delivery.
#include <gtest/gtest.h>

#include "NetioSupport.h"
#include "network/local_network.h"
#include "midi/clock.h"
#include "network_midi/network_midi.h"

namespace tavrin::netio_midi_test {

using namespace netio_test;
using shell::network_midi::ErrorCode;
using shell::network_midi::NetworkMidi;
using shell::network_midi::NetworkMidiError;
using MidiHeaders = std::map<std::string, std::string>;

// An empty optional from a switch check lets the open go ahead, and a string in it is the refusal
// text. This check stands for a switch that stays on.
shell::network_midi::SwitchCheck midiOn() {
  return [] { return std::optional<std::string>(); };
}

// Builds the four headers of a valid send, so a test can replace or remove one and know what
// caused a refusal. The time `at` is in microseconds, and 0 means send at once.
MidiHeaders midiHeaders(uint64_t socket, uint16_t port, uint64_t at, const char* address = "127.0.0.1") {
  return {{"x-network-midi-socket", std::to_string(socket)},
          {"x-network-midi-address", address},
          {"x-network-midi-port", std::to_string(port)},
          {"x-network-midi-at", std::to_string(at)}};
}

// Codes are compared through their JSON names, so a mismatch prints words rather than enum
// numbers. ASSERT_TRUE leaves only this helper when there is no error, which keeps `got` from
// being dereferenced empty; the calling test runs on.
void expectMidiError(const std::optional<NetworkMidiError>& got, ErrorCode code, const std::string& message) {
  ASSERT_TRUE(got.has_value()) << "expected: " << message;
  EXPECT_EQ(shell::network_midi::json_name(got->code), shell::network_midi::json_name(code));
  EXPECT_EQ(got->message, message);
}

// The same check for calls that return a value or an error, for any value type. The ASSERT keeps
// error() from being read on a result that succeeded.
template <class T>
void expectMidiRefused(const shell::network_midi::Result<T>& got, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(got) << "expected: " << message;
  EXPECT_EQ(shell::network_midi::json_name(got.error().code), shell::network_midi::json_name(code));
  EXPECT_EQ(got.error().message, message);
}

// Strips the 16 bytes before the payload: eight of time, two of port, the 4 and 0, and four of
// address. The frame must hold at least 16 bytes, or the iterator range is invalid.
std::vector<uint8_t> datagramOf(const std::vector<uint8_t>& frame) { return {frame.begin() + 16, frame.end()}; }

// Ids are traced through refusals: the first open gets 1, the port conflict takes none, the raced
// open uses up 2, and the next success gets 3.
TEST(NetworkMidiOpen, IdsRiseAcrossClosesAndRefusedOpens) {
  NetworkMidi midi;
  auto log = FrameLog::make();
  // Each open gets a sink of its own, all writing to the same log.
  auto sink = [&] { return shell::network_midi::sink_from(log->deliver()); };
  auto first = midi.open(midiOn(), 0, sink());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().socket, 1u);
  EXPECT_NE(first.value().port, 0);
  EXPECT_EQ(first.value().to_json().dump(), "{\"socket\":1,\"port\":" + std::to_string(first.value().port) + "}");
  // Asks for the port the first socket still holds, so the bind fails. The text is the system's
  // own message for error 98 on Linux.
  expectMidiRefused(midi.open(midiOn(), first.value().port, sink()), ErrorCode::AddressInUse,
                    "Address already in use (os error 98)");
  // The switch check closes everything right after answering "on": no socket stays, the id is used up.
  auto raced = midi.open([&midi] { midi.close_all(); return std::optional<std::string>(); }, 0, sink());
  // The check said "on", yet close_all ran before the open finished. The open has to notice this,
  // or a socket would outlive the switch being turned off.
  expectMidiRefused(raced, ErrorCode::Off, "Network MIDI was turned off while opening");
  EXPECT_EQ(midi.open_count(), 0u);
  EXPECT_TRUE(udp_port_free(first.value().port));  // closed by the close-all, rebindable at once
  auto next = midi.open(midiOn(), first.value().port, sink());
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value().socket, 3u);
  // Uses the real switch instead of a stub: a new LocalNetwork has the feature off, and its
  // message reaches the caller unchanged with the code Off.
  expectMidiRefused(
      midi.open([] { return shell::network::LocalNetwork().require_on(shell::network::NetworkFeature::NetworkMidi); },
                0, sink()),
      ErrorCode::Off, "networkMidi is off: turn it on in Settings to use the local network");
  // Closing an id that was not handed out is allowed and reports nothing.
  midi.close(999);
  midi.close(next.value().socket);
  EXPECT_TRUE(udp_port_free(next.value().port));
}

// Ids keep rising while slots are reused: eight opens take 1 to 8, the open after one close takes
// 9, and the one after close_all takes 10. Neither kind of close resets the counter.
TEST(NetworkMidiOpen, TheNinthSocketIsRefusedUntilOneCloses) {
  NetworkMidi midi;
  auto log = FrameLog::make();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto opened = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
    ASSERT_TRUE(opened);
    ids.push_back(opened.value().socket);
  }
  expectMidiRefused(midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver())), ErrorCode::Limit,
                    "at most 8 Network MIDI sockets may be open");
  midi.close(ids[0]);
  EXPECT_TRUE(midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver())));
  midi.close_all();
  EXPECT_EQ(midi.open_count(), 0u);
  auto after = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(after);
  // The ninth open was refused before it took an id.
  EXPECT_EQ(after.value().socket, 10u);
}

// Pins the byte layout. The time is little-endian, so 0x0807060504030201 becomes 1 to 8. The port
// is little-endian too: 5004 is 0x138c, written 8c 13. The address keeps its network order, 0a 00
// 00 07, and the payload follows.
TEST(NetworkMidiFrames, ADatagramBecomesTimeSenderAndBytes) {
  sockaddr_in sender = loopback(5004, "10.0.0.7");
  const std::vector<uint8_t> payload = {0xf0, 0x7f};
  auto frame = shell::network_midi::encode_frame(0x0807060504030201ULL, sender, payload);
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 0x8c, 0x13, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x07,
                                         0xf0, 0x7f};
  EXPECT_EQ(frame, expected);
}

TEST(NetworkMidiFrames, RealDatagramsFromLoopbackAndTheSizeLimit) {
  NetworkMidi midi;
  auto log = FrameLog::make();
  auto opened = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(opened);
  // 127.0.0.7 port 5004 when that port is free here; any port otherwise.
  TestUdp fixed("127.0.0.7", 5004);
  // Binding port 0 lets the system choose, so the test still runs when 5004 is taken. The expected
  // bytes are built from whichever port was bound.
  TestUdp any("127.0.0.7", 0);
  const TestUdp& peer = fixed.bound() ? fixed : any;
  const uint16_t port = peer.port();
  ASSERT_TRUE(peer.send_to(opened.value().port, std::vector<uint8_t>{0xf0, 0x7f}));
  // An empty datagram is not dropped: it arrives as a frame of just the 16 header bytes.
  ASSERT_TRUE(peer.send_to(opened.value().port, std::vector<uint8_t>{}));
  ASSERT_TRUE(peer.send_to(opened.value().port, std::vector<uint8_t>(1401, 1)));  // dropped
  ASSERT_TRUE(peer.send_to(opened.value().port, std::vector<uint8_t>(1400, 2)));
  ASSERT_TRUE(log->wait_count(3));
  // wait_count returns as soon as three frames exist. The pause gives an oversized datagram that
  // got through time to show up as a fourth.
  std::this_thread::sleep_for(50ms);
  auto frames = log->frames();
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<uint8_t> head = {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 4, 0, 127, 0, 0, 7};
  // The first eight bytes hold the arrival time, which differs from run to run, so the comparison
  // starts at the port.
  EXPECT_EQ(std::vector<uint8_t>(frames[0].begin() + 8, frames[0].end()),
            (std::vector<uint8_t>{head[0], head[1], 4, 0, 127, 0, 0, 7, 0xf0, 0x7f}));
  if (fixed.bound()) {
    EXPECT_EQ(frames[0][8], 0x8c);
    EXPECT_EQ(frames[0][9], 0x13);
  }
  EXPECT_EQ(frames[1].size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(frames[1].begin() + 8, frames[1].end()), head);
  EXPECT_EQ(frames[2].size(), 16u + 1400);
  EXPECT_EQ(datagramOf(frames[2]), std::vector<uint8_t>(1400, 2));
}

TEST(NetworkMidiFrames, TheWindowPassesEightThousandOneHundredNinetyTwoDatagramsASecond) {
  // Paced in batches so the kernel keeps every datagram; a run slowed past the second is tried again.
  for (int attempt = 0;; ++attempt) {
    // Each attempt opens a new socket and log, so datagrams counted in a slow run do not carry
    // over.
    NetworkMidi midi;
    auto log = FrameLog::make();
    // Taken before the open, so the time measured from here is at least the age of the socket, and
    // a run that looks quick enough really was.
    const auto opened = std::chrono::steady_clock::now();
    auto socket = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
    ASSERT_TRUE(socket);
    TestUdp peer;
    const std::vector<uint8_t> one = {0x90};
    // 128 batches of 64 make 8192. Waiting for each batch to reach the log keeps at most 64
    // datagrams in the socket's receive buffer at a time.
    for (size_t sent = 0; sent < 8192; sent += 64) {
      for (int i = 0; i < 64; ++i) ASSERT_TRUE(peer.send_to(socket.value().port, one));
      ASSERT_TRUE(log->wait_count(sent + 64));
    }
    const std::vector<uint8_t> extra = {0x80};
    ASSERT_TRUE(peer.send_to(socket.value().port, extra));  // the 8,193rd: lost without a report
    const std::vector<uint8_t> marker = {0xb0};
    // A datagram the thread has surely read after the extra one: sent once the window is over.
    const bool inTime = std::chrono::steady_clock::now() - opened < 900ms;
    // Attempts 0 to 2 start over when slow; the fourth goes on to the skip. The 900 ms bound
    // leaves a margin before the second ends.
    if (!inTime && attempt < 3) continue;
    // The window's arithmetic is covered apart from the clock (Window.*); this is the real traffic.
    if (!inTime) GTEST_SKIP() << "the machine is too slow to send 8,193 datagrams within one second";
    while (std::chrono::steady_clock::now() - opened < 1100ms) std::this_thread::sleep_for(20ms);
    // By now more than a second has passed, so a new window lets the marker through.
    ASSERT_TRUE(peer.send_to(socket.value().port, marker));
    ASSERT_TRUE(log->wait_count(8193));
    auto frames = log->frames();
    ASSERT_EQ(frames.size(), 8193u) << "the 8,193rd datagram is lost, and nothing tells of it";
    EXPECT_EQ(datagramOf(frames[8191]), one);
    // Had the extra datagram passed, 0x80 would stand at index 8192 in place of the marker.
    EXPECT_EQ(datagramOf(frames[8192]), marker);
    return;
  }
}

// One row of the header table. Without a refusal text the send must be accepted, and the code is
// then ignored.
struct MidiHeaderCase {
  const char* name;
  MidiHeaders change;  // values replacing the valid ones; an empty value with "-" removes the header
  std::optional<std::string> refusal;
  ErrorCode code = ErrorCode::Invalid;
};

TEST(NetworkMidiSend, HeadersAndPeersAreCheckedInOrder) {
  // The clock stands still at 1,000 µs, which makes the horizon exact: 1,000 + 60,000,000 =
  // 60,001,000 is still accepted, and 60,001,001 is refused.
  NetworkMidi midi([] { return uint64_t{1'000}; });
  auto log = FrameLog::make();
  auto socket = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(socket);
  const std::string id = std::to_string(socket.value().socket);
  // A bad port can fail in two ways. 0 parses as a number and is then refused as a peer, while
  // 65536, -1 and a leading blank already fail as numbers.
  const std::string peer = "a Network MIDI peer is an IPv4 unicast address and a port from 1 to 65535";
  const std::string portNumber = "a Network MIDI send needs a whole number in x-network-midi-port";
  const MidiHeaderCase cases[] = {
      {"valid", {}, std::nullopt},
      {"port with plus", {{"x-network-midi-port", "+5004"}}, std::nullopt},
      {"port zero", {{"x-network-midi-port", "0"}}, peer},
      {"port 65536", {{"x-network-midi-port", "65536"}}, portNumber},
      {"port -1", {{"x-network-midi-port", "-1"}}, portNumber},
      {"port leading blank", {{"x-network-midi-port", " 5004"}}, portNumber},
      {"mDNS group", {{"x-network-midi-address", "224.0.0.251"}}, peer},
      {"broadcast", {{"x-network-midi-address", "255.255.255.255"}}, peer},
      {"unspecified", {{"x-network-midi-address", "0.0.0.0"}}, peer},
      {"leading zeros", {{"x-network-midi-address", "192.168.001.020"}}, peer},
      {"last multicast", {{"x-network-midi-address", "239.255.255.255"}}, peer},
      {"three octets", {{"x-network-midi-address", "10.0.0"}}, peer},
      {"octet 256", {{"x-network-midi-address", "10.0.0.256"}}, peer},
      {"trailing dot", {{"x-network-midi-address", "10.0.0.1."}}, peer},
      {"a name", {{"x-network-midi-address", "localhost"}}, peer},
      {"private", {{"x-network-midi-address", "192.168.1.20"}}, std::nullopt},
      {"subnet broadcast", {{"x-network-midi-address", "10.0.0.255"}}, std::nullopt},
      {"missing at", {{"x-network-midi-at", "-"}}, "a Network MIDI send needs x-network-midi-at"},
      {"missing address", {{"x-network-midi-address", "-"}}, "a Network MIDI send needs x-network-midi-address"},
      {"address not ascii", {{"x-network-midi-address", "10.0.0.1\x7f"}},
       "a Network MIDI send needs x-network-midi-address"},
      {"socket not a number", {{"x-network-midi-socket", "one"}},
       "a Network MIDI send needs a whole number in x-network-midi-socket"},
      {"at as a fraction", {{"x-network-midi-at", "1.5"}}, "a Network MIDI send needs a whole number in x-network-midi-at"},
      {"at beyond u64", {{"x-network-midi-at", "18446744073709551616"}},
       "a Network MIDI send needs a whole number in x-network-midi-at"},
      // Order: the socket header before the address, the peer before the time, the horizon before the table.
      {"bad socket and bad peer", {{"x-network-midi-socket", "x"}, {"x-network-midi-address", "0.0.0.0"}},
       "a Network MIDI send needs a whole number in x-network-midi-socket"},
      {"bad peer and missing at", {{"x-network-midi-address", "0.0.0.0"}, {"x-network-midi-at", "-"}}, peer},
      {"closed socket beyond horizon", {{"x-network-midi-socket", "99"}, {"x-network-midi-at", "60001001"}},
       "a Network MIDI send may be queued at most 60000000 µs ahead", ErrorCode::Limit},
      {"at the horizon", {{"x-network-midi-at", "60001000"}}, std::nullopt},
      {"closed socket", {{"x-network-midi-socket", "99"}}, "no open Network MIDI socket 99", ErrorCode::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each row, so one row's change does not leak into the next.
    MidiHeaders headers = midiHeaders(socket.value().socket, 5004, 50'000);
    for (const auto& [name, value] : c.change) {
      if (value == "-") {
        headers.erase(name);
      } else {
        headers[name] = value;
      }
    }
    // Accepted rows may leave datagrams waiting, so a refusal is checked against the level just
    // before it rather than against zero.
    const size_t before = midi.budget_waiting();
    auto got = midi.send_request(webview::Bytes{0x90, 60, 100}, headers);
    if (c.refusal) {
      expectMidiError(got, c.code, *c.refusal);
      EXPECT_EQ(midi.budget_waiting(), before);
    } else {
      // The streamed message is evaluated only when the expectation fails, that is, when `got`
      // holds an error.
      EXPECT_FALSE(got.has_value()) << got->message;
    }
  }
  // A bad body is refused before any header is read.
  expectMidiError(midi.send_request(std::nullopt, {}), ErrorCode::Invalid, "a Network MIDI send carries raw bytes");
}

// A waiting datagram costs its size plus 64 bytes. 716 of 1400 bytes cost 716 × 1464 = 1,048,224,
// and one more would make 1,049,688, which is over the budget. The two sends refused for their
// size cost nothing, or the final sum would differ.
TEST(NetworkMidiSend, DatagramSizesAndTheBudget) {
  NetworkMidi midi([] { return uint64_t{1'000}; });
  auto log = FrameLog::make();
  auto socket = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(socket);
  // Due well after the fixed clock's 1,000 µs, so the datagrams wait and their costs add up.
  auto headers = midiHeaders(socket.value().socket, 5004, 2'000'000);
  expectMidiError(midi.send_request(webview::Bytes{}, headers), ErrorCode::Invalid,
                  "a Network MIDI datagram holds 1 to 1400 bytes, not 0");
  expectMidiError(midi.send_request(webview::Bytes(1401, 1), headers), ErrorCode::Invalid,
                  "a Network MIDI datagram holds 1 to 1400 bytes, not 1401");
  for (int i = 0; i < 716; ++i) ASSERT_FALSE(midi.send_request(webview::Bytes(1400, 1), headers)) << i;
  expectMidiError(midi.send_request(webview::Bytes(1400, 1), headers), ErrorCode::Busy,
                  "too many Network MIDI datagrams are waiting");
  EXPECT_EQ(midi.budget_waiting(), 716u * 1464);
}

TEST(NetworkMidiSend, DatagramsLeaveByTimeThenByOrderOfQueueing) {
  TestUdp peer;
  NetworkMidi midi;
  auto log = FrameLog::make();
  auto a = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  auto b = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(a && b);
  // One second ahead leaves time to queue all eleven before the first is due. If queueing took
  // longer, early ones would leave before 0xee was queued.
  const uint64_t at = shell::midi::clock_micros() + 1'000'000;
  // Same time across two sockets: order of queueing; an earlier time queued last still leaves first.
  for (uint8_t i = 0; i < 10; ++i) {
    // Even numbers go through socket a and odd ones through b, so the expected order holds only if
    // both sockets share one queue.
    ASSERT_FALSE(midi.send_request(webview::Bytes{i}, midiHeaders(i % 2 ? b.value().socket : a.value().socket,
                                                                   peer.port(), at)));
  }
  ASSERT_FALSE(midi.send_request(webview::Bytes{0xee}, midiHeaders(a.value().socket, peer.port(), at - 1)));
  std::vector<uint8_t> order;
  for (int i = 0; i < 11; ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    order.push_back((*got)[0]);
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{0xee, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The array body [144, 60, 100] goes out as three bytes, at once for a time of 0.
  ASSERT_FALSE(midi.send_request(webview::bodyBytes(webview::InvokeBody(std::in_place_index<0>,
                                                                        webview::Json::parse("[144, 60, 100]"))),
                                 midiHeaders(a.value().socket, peer.port(), 0)));
  auto three = peer.receive();
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<uint8_t>{144, 60, 100}));
  // 256 does not fit in a byte, so the whole array yields no bytes. send_request refuses such an
  // empty optional as a body that is not raw bytes.
  EXPECT_FALSE(webview::bodyBytes(webview::InvokeBody(std::in_place_index<0>, webview::Json::parse("[256]"))));
}

// Closing a socket does not search the queue. The datagram stays there until its time, and only
// then is it dropped and its cost given back.
TEST(NetworkMidiSend, ADatagramForAClosedSocketIsDroppedAndItsCostReturns) {
  TestUdp peer;
  NetworkMidi midi;
  auto log = FrameLog::make();
  auto socket = midi.open(midiOn(), 0, shell::network_midi::sink_from(log->deliver()));
  ASSERT_TRUE(socket);
  ASSERT_FALSE(midi.send_request(webview::Bytes{1, 2, 3},
                                 midiHeaders(socket.value().socket, peer.port(), shell::midi::clock_micros() + 2'000'000)));
  midi.close(socket.value().socket);
  // Three payload bytes plus the fixed 64 are still charged right after the close. The send time
  // two seconds ahead keeps the datagram queued while this is read.
  EXPECT_EQ(midi.budget_waiting(), 3u + 64);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (midi.budget_waiting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(midi.budget_waiting(), 0u);
  // Checked after the budget is back at zero, when the datagram has already been dealt with, so a
  // short wait is enough.
  EXPECT_FALSE(peer.receive(100ms));
}

}  // namespace tavrin::netio_midi_test
