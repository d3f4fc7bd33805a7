// OSC sockets: ids, limits, binding, groups, the switch and the close-all race, the frame format, timed
// sends with their checks, budgets and order, and frames from real loopback traffic.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>

#include "NetioSupport.h"
#include "network/local_network.h"
#include "osc/osc.h"

namespace tavrin::netio_osc_test {

using namespace netio_test;
using shell::osc::ErrorCode;
using shell::osc::Osc;
using shell::osc::OscError;
using Headers = std::map<std::string, std::string>;
using Found = shell::network::Answer<std::vector<sockaddr_storage>, std::string>;

// A frame's kind byte takes one of these values, and the kind decides how the 32-bit value before
// it reads: for kChunk and kEnded it is the connection's index, for kDropped the number of
// datagrams dropped so far. The numbers are repeated here by hand, so a change to the encoder's
// kinds has to be made here too.
constexpr uint8_t kDatagram = 0, kChunk = 1, kEnded = 2, kDropped = 3, kFailure = 4, kRecovered = 5;

// The header puts 8 + 8 + 4 bytes ahead of the kind, hence offset 20. at() throws on a frame that
// is too short, which fails the test instead of reading past the end.
uint8_t kindOf(const std::vector<uint8_t>& frame) { return frame.at(20); }
// Puts the big-endian bytes 16 to 19 back together: 0x21, 0x22, 0x23, 0x24 give 0x21222324. The
// first three bytes are widened to uint32_t before the shift, because a plain uint8_t would become
// a signed int and a top byte of 0x80 or more would reach its sign bit.
uint32_t valueOf(const std::vector<uint8_t>& frame) {
  return uint32_t{frame.at(16)} << 24 | uint32_t{frame.at(17)} << 16 | uint32_t{frame.at(18)} << 8 | frame.at(19);
}
// The payload starts after the 24-byte header, so the frame must hold at least 24 bytes. A frame
// of exactly 24 gives an empty vector.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& frame) { return {frame.begin() + 24, frame.end()}; }
std::string textOf(const std::vector<uint8_t>& frame) { return {frame.begin() + 24, frame.end()}; }

// An empty optional is the switch's yes. A string in it is the refusal, and the open hands that
// string on as its error message.
shell::osc::SwitchCheck switchOn() {
  return [] { return std::optional<std::string>(); };
}
// Asks a freshly built LocalNetwork, in which OSC has not been turned on, so the refusal text is
// the one the network code itself produces.
shell::osc::SwitchCheck switchOff() {
  return [] { return shell::network::LocalNetwork().require_on(shell::network::NetworkFeature::Osc); };
}

// x-osc-at is a time in microseconds on the clock that clock_now() reports as crate_micros. Tests
// that want a send to leave at once pass 0, which lies in the past.
Headers sendHeaders(uint64_t socket, uint64_t at) {
  return {{"x-osc-socket", std::to_string(socket)}, {"x-osc-at", std::to_string(at)}};
}

// A JSON body as the page's text makes it.
std::optional<webview::Bytes> bodyOf(std::string_view text) {
  // Index 0 picks the JSON alternative of the body variant. An array that is not made of byte
  // values ends up refused by send() with the raw-bytes error, while an empty array passes as zero
  // bytes and meets the size check instead.
  return webview::bodyBytes(webview::InvokeBody(std::in_place_index<0>, webview::Json::parse(text)));
}

// For send(), where an empty optional means the send was accepted. A failed ASSERT leaves only
// this helper, so it guards the two reads of got below it, and the calling test carries on.
void expectError(const std::optional<OscError>& got, ErrorCode code, const std::string& message) {
  ASSERT_TRUE(got.has_value()) << "expected: " << message;
  EXPECT_EQ(shell::osc::json_name(got->code), shell::osc::json_name(code));
  EXPECT_EQ(got->message, message);
}

// The counterpart of expectError for calls that answer a value or an error. error() is read only
// once got is known to hold no value, and the codes are compared by their JSON names so that a
// mismatch prints as readable text.
template <class T>
void expectRefused(const shell::osc::Result<T>& got, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(got) << "expected: " << message;
  EXPECT_EQ(shell::osc::json_name(got.error().code), shell::osc::json_name(code));
  EXPECT_EQ(got.error().message, message);
}

// A frozen clock for the checks that compare with now.
Osc::Setup frozenAt(uint64_t now) {
  // Because this clock does not advance, a send timed later than now never falls due. It stays in
  // the queue with its cost in the budget, which lets tests check budget_waiting() without racing
  // the delivery.
  Osc::Setup setup;
  setup.clock = [now] { return now; };
  return setup;
}

TEST(OscFrames, TheHeaderIsBigEndianWithThreeZerosAfterTheKind) {
  // The two 64-bit numbers, the value and the payload use different bytes, so a swapped field or a
  // wrong byte order changes the result.
  const std::vector<uint8_t> payload = {0xab, 0xcd};
  auto frame = shell::osc::encode_frame(0x0102030405060708ULL, 0x1112131415161718ULL, 0x21222324u, 4, payload);
  const std::vector<uint8_t> expected = {1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12, 0x13, 0x14, 0x15,
                                         0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 4,    0,    0,    0,    0xab, 0xcd};
  EXPECT_EQ(frame, expected);
  // The frame is allocated once at its exact size, 24 + 2 = 26 bytes here, with no spare capacity
  // left from growing.
  EXPECT_EQ(frame.capacity(), frame.size());
}

TEST(Window, CountsUpToItsLimitAndStartsOverAfterAWholeSecond) {
  using Steady = std::chrono::steady_clock;
  // Times are passed in as offsets from a fixed point, so this test does not depend on the real
  // clock or on the speed of the machine.
  const Steady::time_point t0{};
  shell::network::RateWindow window(t0, 100);
  struct Step {
    std::chrono::milliseconds at;
    uint64_t amount;
    bool admitted;
  };
  // The steps share one window, so their order matters. 60 + 40 reaches 100 and passes, and one
  // more is refused. At 1999 ms an amount of 0 still passes although 1 was refused at 1500 ms, so
  // a refused amount is not added to the count. The same shows at 2001 ms, where a full 100 fits
  // right after the huge amount was turned away.
  const Step steps[] = {
      {0ms, 60, true},     {10ms, 40, true},  // exactly the limit
      {20ms, 1, false},    {999ms, 1, false},  // still the first window
      {1000ms, 100, true},                     // a whole second: a new window
      {1500ms, 1, false},  {1999ms, 0, true},  {2000ms, UINT64_MAX, false},  // saturates instead of wrapping
      {2001ms, 100, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(window.admit(t0 + step.at, step.amount), step.admitted) << step.at.count() << " ms";
  }
}

TEST(OscErrors, SerializeAsCodeThenMessage) {
  const OscError error{ErrorCode::Limit, "at most 16 OSC sockets may be open"};
  // The page receives this text, so the test fixes the key order as well as the names.
  EXPECT_EQ(error.to_json().dump(), R"({"code":"limit","message":"at most 16 OSC sockets may be open"})");
  const std::pair<ErrorCode, const char*> names[] = {
      {ErrorCode::AddressInUse, "addressInUse"}, {ErrorCode::Busy, "busy"},   {ErrorCode::Closed, "closed"},
      {ErrorCode::Error, "error"},               {ErrorCode::Invalid, "invalid"}, {ErrorCode::Limit, "limit"},
      {ErrorCode::Off, "off"},                   {ErrorCode::Unresolved, "unresolved"}};
  for (auto [code, name] : names) EXPECT_EQ(shell::osc::json_name(code), name);
  // EADDRINUSE gets a code of its own, while another errno such as ECONNREFUSED falls under the
  // general one. The message joins the system's text with the number, which is 98 on Linux.
  EXPECT_EQ(OscError::io(EADDRINUSE), (OscError{ErrorCode::AddressInUse, "Address already in use (os error 98)"}));
  EXPECT_EQ(OscError::io(ECONNREFUSED).code, ErrorCode::Error);
}

TEST(OscOpen, IdsStartAtOneAndARefusalAtInsertionLeavesAGap) {
  // Ids are counted per Osc, so a fresh one starts at 1 whatever other tests have opened.
  Osc osc;
  auto log = FrameLog::make();
  auto first = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value(), 1u);
  // A close-all between the switch's answer and the insertion refuses the open after it took id 2.
  auto raced = osc.open_udp_sender([&osc] { osc.close_all(); return std::optional<std::string>(); }, "127.0.0.1", 9,
                                   shell::osc::sink_from(log->deliver()));
  expectRefused(raced, ErrorCode::Off, "OSC was turned off while opening");
  // Refused before insertion (bad group): no id used.
  expectRefused(osc.open_udp_receiver(switchOn(), 0, std::string("10.0.0.1"), shell::osc::sink_from(log->deliver())),
                ErrorCode::Invalid, "10.0.0.1 is not an IPv4 multicast group");
  auto third = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(third);
  // Id 1 went to the first sender and id 2 was used up by the raced open. The bad group took none,
  // so this one gets 3.
  EXPECT_EQ(third.value(), 3u);
}

TEST(OscOpen, TheSwitchRefusesWithItsOwnText) {
  Osc osc;
  auto log = FrameLog::make();
  expectRefused(osc.open_tcp_listener(switchOff(), 0, shell::osc::sink_from(log->deliver())), ErrorCode::Off,
                "osc is off: turn it on in Settings to use the local network");
  // The switch is asked before anything enters the table, so a refusal leaves nothing to clean up.
  EXPECT_EQ(osc.open_count(), 0u);
}

TEST(OscOpen, ACloseAllRightAfterTheSwitchSaysOnLeavesNoSocketAndFreesThePort) {
  Osc osc;
  auto log = FrameLog::make();
  uint16_t port = 0;
  {
    // The probe gets a free port from the system and gives it back at the end of this block. The
    // receiver below can then be told a known port, which the last check looks at again.
    TestUdp probe;
    port = probe.port();
  }
  // Running close_all() inside the switch check puts it exactly between the check and the
  // insertion. The race is thereby reproduced on each run instead of depending on thread timing.
  auto closing = [&osc] {
    osc.close_all();
    return std::optional<std::string>();
  };
  expectRefused(osc.open_udp_receiver(closing, port, std::nullopt, shell::osc::sink_from(log->deliver())),
                ErrorCode::Off, "OSC was turned off while opening");
  expectRefused(osc.open_tcp_listener(closing, 0, shell::osc::sink_from(log->deliver())), ErrorCode::Off,
                "OSC was turned off while opening");
  EXPECT_EQ(osc.open_count(), 0u);
  // An open count of zero shows only that the table is empty. A free port shows that the refused
  // receiver's own socket was closed as well.
  EXPECT_TRUE(udp_port_free(port));
}

TEST(OscOpen, TheSeventeenthSocketIsRefusedUntilOneCloses) {
  Osc osc;
  auto log = FrameLog::make();
  std::vector<uint64_t> ids;
  // Senders fill the table here, yet a receiver is what gets refused below: the limit of 16 counts
  // sockets of different kinds together.
  for (int i = 0; i < 16; ++i) {
    auto id = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
    ASSERT_TRUE(id) << i;
    ids.push_back(id.value());
  }
  expectRefused(osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver())),
                ErrorCode::Limit, "at most 16 OSC sockets may be open");
  // Position 3 in the list is socket 4, and which one closes does not matter, since a single free
  // place is enough for the next open.
  osc.close(ids[3]);
  osc.close(ids[3]);   // closed before: nothing
  osc.close(999'999);  // never given out: nothing
  EXPECT_TRUE(osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver())));
}

TEST(OscOpen, PortZeroAnswersTheBoundPortAndASecondBindIsAddressInUse) {
  Osc osc;
  auto log = FrameLog::make();
  auto opened = osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(opened);
  // Port 0 lets the system choose, so the answer must carry the port that was really bound.
  // Otherwise the page could not tell its peers where to send.
  ASSERT_NE(opened.value().port, 0);
  EXPECT_EQ(opened.value().to_json().dump(),
            "{\"socket\":1,\"port\":" + std::to_string(opened.value().port) + "}");
  TestUdp peer;
  ASSERT_TRUE(peer.send_to(opened.value().port, bytes_of("/ping")));
  // Frames arrive from the receiver's own thread, so the test waits for the count before it looks
  // at the log.
  ASSERT_TRUE(log->wait_count(1));
  EXPECT_EQ(kindOf(log->frames()[0]), kDatagram);
  EXPECT_EQ(textOf(log->frames()[0]), "/ping");
  // The first receiver is still open on this port, so the system refuses the second bind and its
  // errno comes through as addressInUse.
  expectRefused(osc.open_udp_receiver(switchOn(), opened.value().port, std::nullopt,
                                      shell::osc::sink_from(log->deliver())),
                ErrorCode::AddressInUse, "Address already in use (os error 98)");
  auto listener = osc.open_tcp_listener(switchOn(), 0, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(listener);
  EXPECT_NE(listener.value().port, 0);
}

TEST(OscOpen, GroupsThatAreNotIpv4MulticastAreRefused) {
  Osc osc;
  auto log = FrameLog::make();
  for (const std::string group : {"192.168.1.10", "", "localhost", "240.0.0.1", "223.255.255.255", "239.1.2"}) {
    SCOPED_TRACE(group);
    expectRefused(osc.open_udp_receiver(switchOn(), 0, group, shell::osc::sink_from(log->deliver())),
                  ErrorCode::Invalid, group + " is not an IPv4 multicast group");
  }
  EXPECT_EQ(osc.open_count(), 0u);
}

TEST(OscResolve, TheFirstIpv4AddressWinsAndSlowOrEmptyLookUpsDoNotResolve) {
  // Builds an IPv4 address inside the larger sockaddr_storage that a look-up answers with. The
  // port stays zero, since only the address is compared.
  auto v4 = [](const char* text) {
    sockaddr_storage address{};
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    inet_pton(AF_INET, text, &four->sin_addr);
    return address;
  };
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  shell::osc::LookUp both = [&](std::string, uint16_t) {
    return Found(
        std::vector<sockaddr_storage>{v6, v4("10.1.2.3"), v4("10.9.9.9")});
  };
  auto got = shell::osc::resolve_with(both, "both.example", 1, 1s);
  ASSERT_TRUE(got);
  const sockaddr_storage expected = v4("10.1.2.3");
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&got.value())->sin_addr.s_addr,
            reinterpret_cast<const sockaddr_in*>(&expected)->sin_addr.s_addr);

  // With no IPv4 address in the answer, the IPv6 one is used rather than the name being refused.
  shell::osc::LookUp onlySix = [&](std::string, uint16_t) {
    return Found(std::vector<sockaddr_storage>{v6});
  };
  auto six = shell::osc::resolve_with(onlySix, "six.example", 1, 1s);
  ASSERT_TRUE(six);
  EXPECT_EQ(six.value().ss_family, AF_INET6);

  // resolve_with gives up after 50 ms while the slow look-up is still looping. The flag is
  // therefore held by a shared_ptr copied into the lambda, so it stays alive for as long as the
  // look-up needs it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  shell::osc::LookUp slow = [release](std::string, uint16_t) {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return Found(std::vector<sockaddr_storage>{});
  };
  shell::osc::LookUp empty = [](std::string, uint16_t) {
    return Found(std::vector<sockaddr_storage>{});
  };
  // Here the answer holds an error string instead of a list. That string does not reach the page:
  // the refusal is the same as for an empty list.
  shell::osc::LookUp failing = [](std::string, uint16_t) {
    return Found(std::string("no such host"));
  };
  // The return type has to be written out, because a body that only throws would be deduced as
  // void. The exception must turn into an ordinary refusal and not escape from resolve_with.
  shell::osc::LookUp throwing = [](std::string, uint16_t) -> Found {
    throw std::runtime_error("look-up thread died");
  };
  // Too slow, empty, failed and thrown all end in the same code and message, so the page has a
  // single case to handle.
  for (auto* lookUp : {&slow, &empty, &failing, &throwing}) {
    auto refused = shell::osc::resolve_with(*lookUp, "nowhere.example", 1, 50ms);
    expectRefused(refused, ErrorCode::Unresolved, "nowhere.example does not resolve");
  }
  // Lets the abandoned slow look-up leave its loop, which would otherwise go on sleeping and
  // checking.
  release->store(true);
  // The system resolver reads numbers without a look-up.
  auto numeric = shell::osc::resolve_with(shell::osc::look_up, "127.0.0.1", 9000, 5s);
  ASSERT_TRUE(numeric);
  // The port passed to the look-up comes back inside the address in network byte order, hence the
  // ntohs.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&numeric.value())->sin_port), 9000);
}

TEST(OscOpen, AReloadDuringASlowConnectRefusesItAndLeavesNoSocket) {
  // The look-up is where the open waits; the page reloads meanwhile.
  Osc* self = nullptr;
  Osc::Setup setup;
  // Whatever name is asked for, this answers the loopback address on which a listener really
  // waits. The connect could therefore succeed, and the refusal can only come from the close_all()
  // called just before.
  setup.look_up = [&self](std::string, uint16_t port) {
    self->close_all();
    return shell::osc::look_up("127.0.0.1", port);
  };
  Osc osc(setup);
  // The look-up needs the Osc that is built from the setup holding it. It captures the pointer by
  // reference, and the pointer must be set before the first connect.
  self = &osc;
  auto log = FrameLog::make();
  // The listener belongs to a second Osc, so the close_all() on the first one leaves it running.
  Osc peerSide;
  auto peer = peerSide.open_tcp_listener(switchOn(), 0, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(peer);
  expectRefused(osc.connect_tcp(switchOn(), "localhost", peer.value().port, shell::osc::sink_from(log->deliver())),
                ErrorCode::Off, "OSC was turned off while opening");
  EXPECT_EQ(osc.open_count(), 0u);
}

// --- timed sends ---

struct HeaderCase {
  const char* name;
  // No value means that the header is left out altogether, which is a different case from a header
  // that is present but empty.
  std::optional<std::string> value;
  bool accepted;
};

TEST(OscSend, HeadersAreWholeDecimalNumbersWithAnOptionalPlus) {
  Osc osc(frozenAt(1'000));
  auto log = FrameLog::make();
  auto id = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(id);
  // The largest u64 is 18446744073709551615, so the fourth case is one too many and must be
  // refused rather than wrap to 0. The last text case ends in a UTF-8 no-break space, which must
  // not be trimmed away.
  const HeaderCase cases[] = {
      {"plus five", "+5", true},
      {"minus five", "-5", false},
      {"a fraction", "5.0", false},
      {"one above u64", "18446744073709551616", false},
      {"empty", "", false},
      {"leading blank", " 5", false},
      {"plus alone", "+", false},
      {"not ascii", "5\xc2\xa0", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is tried in both headers, each time with the other header valid, so the error
    // has to name the right one.
    Headers headers = {{"x-osc-socket", std::to_string(id.value())}};
    if (c.value) headers["x-osc-at"] = *c.value;
    auto got = osc.send(bytes_of("/a"), headers);
    if (c.accepted) {
      EXPECT_FALSE(got.has_value());
    } else {
      expectError(got, ErrorCode::Invalid, "an OSC send needs a whole number in x-osc-at");
    }
    Headers socketHeaders = {{"x-osc-at", "0"}};
    if (c.value) socketHeaders["x-osc-socket"] = *c.value;
    // The accepted "+5" is not tried as a socket: it would parse, but only socket 1 is open here,
    // so the send would fail for another reason.
    if (!c.accepted) {
      expectError(osc.send(bytes_of("/a"), socketHeaders), ErrorCode::Invalid,
                  "an OSC send needs a whole number in x-osc-socket");
    }
  }
}

TEST(OscSend, ChecksAnswerInTheirOrder) {
  Osc osc(frozenAt(1'000));
  auto log = FrameLog::make();
  auto receiver = osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(receiver);
  const uint64_t r = receiver.value().socket;
  // A bad body is refused before the headers are read, even when they are missing.
  expectError(osc.send(std::nullopt, {}), ErrorCode::Invalid, "an OSC send carries raw bytes");
  // The horizon comes before the table.
  expectError(osc.send(bytes_of("/a"), sendHeaders(77, 1'000 + 60'000'001)), ErrorCode::Limit,
              "an OSC send may be queued at most 60000000 µs ahead");
  // Socket 77 again, but now with a time that passes the horizon, so the look in the table is
  // reached and gives its own error.
  expectError(osc.send(bytes_of("/a"), sendHeaders(77, 0)), ErrorCode::Closed, "no open OSC socket 77");
  // The socket's kind comes before the size.
  expectError(osc.send(webview::Bytes{}, sendHeaders(r, 0)), ErrorCode::Invalid,
              "OSC socket " + std::to_string(r) + " only receives");
}

TEST(OscSend, BodiesAndSizesPerKind) {
  Osc osc(frozenAt(1'000));
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  Osc peerSide;
  auto listener = peerSide.open_tcp_listener(switchOn(), 0, shell::osc::sink_from(FrameLog::make()->deliver()));
  ASSERT_TRUE(listener);
  auto tcp = osc.connect_tcp(switchOn(), "127.0.0.1", listener.value().port, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(tcp);
  // Thirty seconds ahead of the frozen clock is inside the sixty-second horizon, so these sends
  // are accepted and then wait.
  const uint64_t later = 1'000 + 30'000'000;  // stays queued on the frozen clock

  // One element outside 0 to 255, or one that is not whole, spoils the entire array; the last case
  // has three good bytes before the bad one.
  for (const char* bad : {"[256]", "[-1]", "[1.5]", "{}", "[47, 97, 0, 256]"}) {
    expectError(osc.send(bodyOf(bad), sendHeaders(udp.value(), later)), ErrorCode::Invalid,
                "an OSC send carries raw bytes");
  }
  expectError(osc.send(bodyOf("[]"), sendHeaders(udp.value(), later)), ErrorCode::Invalid,
              "an OSC send holds 1 to 65507 bytes, not 0");
  auto udp6 = osc.open_udp_sender(switchOn(), "::1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp6) << udp6.error().message;
  // An IPv4-mapped address is written as IPv6 but its datagrams travel over IPv4, so the smaller
  // IPv4 limit has to apply.
  auto mapped = osc.open_udp_sender(switchOn(), "::ffff:127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(mapped) << mapped.error().message;
  struct Size {
    uint64_t socket;
    size_t length;
    std::optional<std::string> refusal;
  };
  // The UDP limits follow from 16-bit length fields. IPv4 counts its own 20-byte header and the 8
  // of UDP, so 65535 - 28 = 65507. IPv6 leaves its fixed header out of the length, so 65535 - 8 =
  // 65527.
  const Size sizes[] = {
      // What one datagram can carry over IPv4 and over IPv6, and no more.
      {udp.value(), 65'507, std::nullopt},
      {udp.value(), 65'508, "an OSC send holds 1 to 65507 bytes, not 65508"},
      {udp.value(), 65'536, "an OSC send holds 1 to 65507 bytes, not 65536"},
      {udp6.value(), 65'527, std::nullopt},
      {udp6.value(), 65'528, "an OSC send holds 1 to 65527 bytes, not 65528"},
      {mapped.value(), 65'507, std::nullopt},
      {mapped.value(), 65'508, "an OSC send holds 1 to 65507 bytes, not 65508"},
      {tcp.value(), 131'074, std::nullopt},
      {tcp.value(), 131'075, "an OSC send holds 1 to 131074 bytes, not 131075"},
      {tcp.value(), 0, "an OSC send holds 1 to 131074 bytes, not 0"},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.length);
    const size_t before = osc.budget_waiting();
    auto got = osc.send(webview::Bytes(size.length, 7), sendHeaders(size.socket, later));
    if (size.refusal) {
      expectError(got, ErrorCode::Invalid, *size.refusal);
      EXPECT_EQ(osc.budget_waiting(), before);
    } else {
      EXPECT_FALSE(got.has_value());
      // A waiting send costs its length plus 64, so 65,507 bytes take 65,571 from the budget. A
      // refused send costs nothing, as the branch above checks.
      EXPECT_EQ(osc.budget_waiting(), before + size.length + 64);
    }
  }
}

TEST(OscSend, TheHorizonIsSixtySecondsOnTheShellClock) {
  Osc osc(frozenAt(5'000'000));
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  // The limit itself still passes: exactly 60,000,000 µs ahead is accepted, and one microsecond
  // more is refused.
  EXPECT_FALSE(osc.send(bytes_of("/a"), sendHeaders(udp.value(), 5'000'000 + 60'000'000)).has_value());
  expectError(osc.send(bytes_of("/a"), sendHeaders(udp.value(), 5'000'000 + 60'000'001)), ErrorCode::Limit,
              "an OSC send may be queued at most 60000000 µs ahead");
  // A time in the past is as soon as possible.
  EXPECT_FALSE(osc.send(bytes_of("/a"), sendHeaders(udp.value(), 0)).has_value());
}

TEST(OscSend, TheBudgetHoldsSixtyThreeLargestDatagramsAndClosingKeepsTheirCost) {
  Osc osc(frozenAt(1'000));
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", 9, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  // The sends are due at 2,000,000 while the clock stands at 1,000, so none leaves and the budget
  // only fills.
  for (int i = 0; i < 63; ++i) {
    ASSERT_FALSE(osc.send(webview::Bytes(65'507, 1), sendHeaders(udp.value(), 2'000'000)).has_value()) << i;
  }
  expectError(osc.send(webview::Bytes(65'507, 1), sendHeaders(udp.value(), 2'000'000)), ErrorCode::Busy,
              "too many OSC sends are waiting");
  const size_t waiting = osc.budget_waiting();
  // 63 sends of 65,571 come to 4,130,973. A sixty-fourth would bring the total to 4,196,544, which
  // is over the budget, and the refused one has added nothing.
  EXPECT_EQ(waiting, 63u * (65'507 + 64));
  // Closing does not touch the waiting sends: their bytes still count until their time.
  osc.close_all();
  EXPECT_EQ(osc.budget_waiting(), waiting);
}

TEST(OscSend, AJsonArrayBodyGoesOutAsItsBytes) {
  TestUdp peer;
  Osc osc;
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  auto refused = osc.send(bodyOf("[47, 97, 0, 0]"), sendHeaders(udp.value(), 0));
  ASSERT_FALSE(refused.has_value()) << refused->message;
  auto got = peer.receive();
  ASSERT_TRUE(got);
  // The two zero bytes must arrive as well, so the body may not be treated as text that ends at
  // the first zero.
  EXPECT_EQ(*got, (std::vector<uint8_t>{47, 97, 0, 0}));
}

TEST(OscSend, TheLargestIpv4SendArrivesWholeAndOneByteMoreIsRefusedAtTheSend) {
  TestUdp peer;
  Osc osc;
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  // This Osc runs on the real clock, so the datagram really leaves. That shows the system accepts
  // the size which the table of limits only checks on paper.
  ASSERT_FALSE(osc.send(webview::Bytes(65'507, 3), sendHeaders(udp.value(), 0)));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<uint8_t>(65'507, 3));
  expectError(osc.send(webview::Bytes(65'508, 3), sendHeaders(udp.value(), 0)), ErrorCode::Invalid,
              "an OSC send holds 1 to 65507 bytes, not 65508");
  // The oversized send was refused when it was made, so nothing of it may turn up at the peer, not
  // even a shortened datagram.
  EXPECT_FALSE(peer.receive(300ms));
  EXPECT_EQ(osc.budget_waiting(), 0u);
  EXPECT_TRUE(log->frames().empty()) << "no delivery failed";
}

TEST(OscSend, SendsOfOneTimeLeaveInAcceptanceOrderAcrossSockets) {
  TestUdp peer;
  Osc osc;
  auto log = FrameLog::make();
  auto a = osc.open_udp_sender(switchOn(), "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver()));
  auto b = osc.open_udp_sender(switchOn(), "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(a && b);
  // Half a second ahead gives the loop time to queue all twenty before the first falls due. They
  // then share one time, and only the order of acceptance can decide between them.
  const uint64_t at = osc.clock_now().crate_micros + 500'000;
  for (int i = 0; i < 20; ++i) {
    const std::string text = "/" + std::to_string(i);
    // Even numbers go through a and odd ones through b. Both send to the same peer, so an order
    // kept only within each socket would show as a mix-up.
    ASSERT_FALSE(osc.send(bytes_of(text), sendHeaders(i % 2 ? b.value() : a.value(), at)).has_value());
  }
  for (int i = 0; i < 20; ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(std::string(got->begin(), got->end()), "/" + std::to_string(i));
  }
  EXPECT_EQ(osc.budget_waiting(), 0u);
}

TEST(OscSend, ASendForASocketClosedBeforeItsTimeIsDroppedAndItsCostReturns) {
  TestUdp peer;
  Osc osc;
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(switchOn(), "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  // Two seconds ahead, so that the close below surely comes before the send is due.
  ASSERT_FALSE(osc.send(bytes_of("/late"), sendHeaders(udp.value(), osc.clock_now().crate_micros + 2'000'000)));
  osc.close(udp.value());
  // The text has 5 bytes, so its cost is 69, and it stays charged after the close until the send's
  // time comes.
  EXPECT_EQ(osc.budget_waiting(), 5u + 64);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (osc.budget_waiting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(osc.budget_waiting(), 0u);
  EXPECT_FALSE(peer.receive(100ms));
  // The drop is silent: the page closed the socket itself and gets no failure frame for it.
  EXPECT_EQ(log->size(), 0u);
}

TEST(OscClock, TheShellClockGrowsAndTheWallClockIsSinceTheEpoch) {
  Osc osc;
  auto first = osc.clock_now();
  auto second = osc.clock_now();
  // Two readings may fall within the same microsecond, so equal is allowed.
  EXPECT_LE(first.crate_micros, second.crate_micros);
  // 1.6 × 10^15 µs after 1970 falls in September 2020. A wall clock that counted in milliseconds
  // or started at boot would be far below it.
  EXPECT_GT(first.wall_micros, 1'600'000'000'000'000ULL);
  auto json = second.to_json().dump();
  EXPECT_EQ(json.rfind("{\"crateMicros\":", 0), 0u) << json;
  EXPECT_NE(json.find(",\"wallMicros\":"), std::string::npos);
}

// --- frames from real traffic ---

TEST(OscTraffic, DatagramsPastEightMebibytesInASecondAreCountedThenPassAgain) {
  // 128 datagrams of the largest IPv4 size fill the window; the next three are dropped, each said by a
  // frame of its own counting 1, 2, 3. The window starts when the socket opens, so a run slowed past the
  // second by a loaded machine is tried again.
  constexpr size_t kSize = 65'507;
  // The loop has no end condition of its own. A run that was in time returns at the bottom, a slow
  // one goes round again with a new socket and window, and the fourth slow one skips the test.
  for (int attempt = 0;; ++attempt) {
    Osc osc;
    auto log = FrameLog::make();
    // Taken before the socket opens, so the measured time is never shorter than the age of the
    // window.
    const auto opened = std::chrono::steady_clock::now();
    auto receiver = osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
    ASSERT_TRUE(receiver);
    TestUdp peer;
    const std::vector<uint8_t> datagram(kSize, 0x2f);
    bool delivered = true;
    // Waiting for each frame before the next send keeps the datagrams from piling up in the
    // kernel's receive buffer, where some could be lost unseen. 128 × 65,507 is 8,384,896, which
    // leaves 3,712 bytes of the 8 MiB, so number 129 is the first drop and still produces a frame.
    for (size_t i = 0; i < 129 && delivered; ++i) {
      delivered = peer.send_to(receiver.value().port, datagram) && log->wait_count(i + 1);
    }
    ASSERT_TRUE(delivered);
    ASSERT_TRUE(peer.send_to(receiver.value().port, datagram) && peer.send_to(receiver.value().port, datagram));
    ASSERT_TRUE(log->wait_count(131));
    const bool inTime = std::chrono::steady_clock::now() - opened < 900ms;
    if (!inTime && attempt < 3) continue;
    // The window's arithmetic is covered apart from the clock (Window.*); this is the real traffic.
    if (!inTime) GTEST_SKIP() << "the machine is too slow to send 131 datagrams within one second";
    auto frames = log->frames();
    for (size_t i = 0; i < 128; ++i) {
      ASSERT_EQ(kindOf(frames[i]), kDatagram) << i;
      ASSERT_EQ(frames[i].size(), 24 + kSize);
    }
    for (size_t i = 128; i < 131; ++i) {
      EXPECT_EQ(kindOf(frames[i]), kDropped);
      EXPECT_EQ(valueOf(frames[i]), i - 127) << "the count so far";
      // A drop frame is the bare header; the dropped datagram's bytes are not passed on.
      EXPECT_EQ(frames[i].size(), 24u);
    }
    while (std::chrono::steady_clock::now() - opened < 1100ms) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.send_to(receiver.value().port, bytes_of("/again")));
    ASSERT_TRUE(log->wait_count(132));
    EXPECT_EQ(log->frames().size(), 132u);
    EXPECT_EQ(kindOf(log->frames()[131]), kDatagram);
    EXPECT_EQ(textOf(log->frames()[131]), "/again");
    return;
  }
}

TEST(OscTraffic, AFrameThePageRefusesIsLoggedAndTheSocketGoesOn) {
  Osc osc;
  auto log = FrameLog::make();
  auto receiver = osc.open_udp_receiver(switchOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(receiver);
  TestUdp peer;
  log->refuse(true);
  // The capture has to be running before the datagram goes out, or the message could be written
  // before anyone collects it.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(peer.send_to(receiver.value().port, bytes_of("/lost")));
  // The refused frame leaves nothing in the log; the next one, taken again, shows the thread went on.
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    std::this_thread::sleep_for(10ms);
    // Reading the captured text also ends the capture, so it is started again as long as nothing
    // has arrived.
    err += testing::internal::GetCapturedStderr();
    if (err.empty()) testing::internal::CaptureStderr();
  } while (err.empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(err, "an OSC frame could not reach the webview: the test page refuses\n");
  log->refuse(false);
  ASSERT_TRUE(peer.send_to(receiver.value().port, bytes_of("/kept")));
  ASSERT_TRUE(log->wait_count(1));
  EXPECT_EQ(textOf(log->frames()[0]), "/kept");
}

// A TCP peer of the test's own: a listener with a small receive buffer, and the connections it accepted.
class TestTcpPeer {
 public:
  TestTcpPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The small receive buffer is set on the listener before it listens, because accepted
    // connections take the setting over from it. The less the kernel holds for a peer that does
    // not read, the sooner the sender's writes block.
    const int small = 4096;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in at = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(listener_.get(), 4);
  }
  // The constructor binds to port 0, so the port the system chose has to be asked for afterwards.
  uint16_t port() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
  }
  // Waits until a connection is there and gives its descriptor to the caller, whose Fd closes it.
  shell::player::Fd accept() { return shell::player::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  shell::player::Fd listener_;
};

TEST(OscTraffic, APeerThatStopsReadingIsReportedOnceAndItsReturnOnce) {
  TestTcpPeer peerListener;
  Osc osc;
  auto log = FrameLog::make();
  auto tcp = osc.connect_tcp(switchOn(), "127.0.0.1", peerListener.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(tcp);
  auto peer = peerListener.accept();
  ASSERT_TRUE(peer.valid());
  auto failed = [](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return kindOf(f) == kFailure; });
  };
  // Large sends fill the kernel's buffers and block the writer; small ones then fill its queue.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t sent = 0;
  while (!log->wait(failed, 0ms) && std::chrono::steady_clock::now() < deadline) {
    // A one-byte send costs 65 of the budget where a large one costs 131,138. Many more small ones
    // can therefore be under way at once, which is what it takes to fill a queue that counts
    // entries.
    const size_t length = sent < 200 ? 131'074 : 1;
    // An empty optional means accepted, so sent counts only the sends that were taken, not the
    // attempts refused for a full budget.
    if (!osc.send(webview::Bytes(length, 0x41), sendHeaders(tcp.value(), 0))) {
      ++sent;
    } else {
      std::this_thread::sleep_for(1ms);  // the budget is full until deliveries catch up
    }
  }
  ASSERT_TRUE(log->wait(failed, 0ms));
  auto frames = log->frames();
  // Exactly one frame, although the sends kept coming: the failure is reported when the queue
  // first overflows, not once for each send that finds it full.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(textOf(frames[0]), "the connection is not keeping up");
  // More sends while the queue is full stay silent.
  for (int i = 0; i < 20; ++i) (void)osc.send(bytes_of("x"), sendHeaders(tcp.value(), 0));
  // The peer reads again: the next delivery that finds room reports the recovery.
  std::atomic<bool> reading{true};
  // The thread uses peer and reading by reference, so it must be joined before either goes out of
  // scope.
  std::thread drain([&] {
    std::vector<uint8_t> buffer(1 << 16);
    while (reading.load()) {
      // MSG_DONTWAIT keeps the thread from blocking in recv once the data runs out. It could not
      // see reading turn false there, and the join would hang.
      if (::recv(peer.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto recovered = [](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return kindOf(f) == kRecovered; });
  };
  while (!log->wait(recovered, 20ms) && std::chrono::steady_clock::now() < deadline + kPatience) {
    (void)osc.send(bytes_of("y"), sendHeaders(tcp.value(), 0));
  }
  reading.store(false);
  // The join comes before the next ASSERT, because a failed one returns from the test, and
  // destroying a thread that was not joined ends the whole process.
  drain.join();
  frames = log->frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(kindOf(frames[0]), kFailure);
  EXPECT_EQ(kindOf(frames[1]), kRecovered);
  // Closing reports the end of the outgoing connection (index 0) before it returns.
  osc.close(tcp.value());
  // Read straight after close() without waiting, so the end frame must already be in the log by
  // then.
  frames = log->frames();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                          [](const auto& f) { return kindOf(f) == kEnded && valueOf(f) == 0; }));
}

TEST(OscTraffic, WritingToAClosedPeerFailsWithoutASignalAndLaterSendsMeetTheClosedConnection) {
  TestTcpPeer peerListener;
  Osc osc;
  auto log = FrameLog::make();
  auto tcp = osc.connect_tcp(switchOn(), "127.0.0.1", peerListener.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(tcp);
  // The accepted descriptor is closed at once, so the peer ends the connection before it has read
  // anything.
  peerListener.accept().reset();
  // The reader sees the close (kind 2, index 0); the entry stays until the page closes it.
  ASSERT_TRUE(log->wait([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const auto& f) { return kindOf(f) == kEnded && valueOf(f) == 0; });
  }));
  // The returned predicate is used after this call has ended, so it keeps its own copy of the
  // text.
  auto failedWith = [](std::string text) {
    return [text](const auto& frames) {
      return std::any_of(frames.begin(), frames.end(),
                         [&](const auto& f) { return kindOf(f) == kFailure && textOf(f) == text; });
    };
  };
  // Writes to the closed peer fail (EPIPE) instead of raising SIGPIPE, which would end this process.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // One send may not be enough: the first write after the peer's close can still succeed, and only
  // the reset it provokes makes a later one fail with EPIPE, error 32.
  while (!log->wait(failedWith("Broken pipe (os error 32)"), 20ms) && std::chrono::steady_clock::now() < deadline) {
    (void)osc.send(bytes_of("/x"), sendHeaders(tcp.value(), 0));
  }
  ASSERT_TRUE(log->wait(failedWith("Broken pipe (os error 32)"), 0ms));
  // The writer has ended: the next delivery reports the closed connection.
  while (!log->wait(failedWith("the connection closed"), 20ms) && std::chrono::steady_clock::now() < deadline) {
    (void)osc.send(bytes_of("/y"), sendHeaders(tcp.value(), 0));
  }
  EXPECT_TRUE(log->wait(failedWith("the connection closed"), 0ms));
  // A dead connection keeps its place in the table, and so counts towards the limit, until the
  // page closes it.
  EXPECT_EQ(osc.open_count(), 1u);
}

TEST(OscTraffic, ListenerConnectionsAreNumberedAndEachEndIsReported) {
  Osc osc;
  auto log = FrameLog::make();
  auto listener = osc.open_tcp_listener(switchOn(), 0, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(listener);
  auto connect = [&] {
    shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = loopback(listener.value().port);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return client;
  };
  auto chunkFrom = [](uint32_t index) {
    return [index](const auto& frames) {
      return std::any_of(frames.begin(), frames.end(),
                         [index](const auto& f) { return kindOf(f) == kChunk && valueOf(f) == index; });
    };
  };
  auto first = connect();
  ASSERT_EQ(::send(first.get(), "one", 3, MSG_NOSIGNAL), 3);
  // Waiting for the first connection's data before making the second fixes which one is number 1
  // and which is number 2.
  ASSERT_TRUE(log->wait(chunkFrom(1)));
  auto second = connect();
  ASSERT_EQ(::send(second.get(), "two", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(log->wait(chunkFrom(2)));
  // The listener and the second connection stay open, so only connection 1 may be reported as
  // ended here.
  first.reset();
  ASSERT_TRUE(log->wait([](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return kindOf(f) == kEnded && valueOf(f) == 1; });
  }));
  // Closing the listener reports every live connection before it returns, and nothing follows.
  osc.close(listener.value().socket);
  auto frames = log->frames();
  EXPECT_EQ(kindOf(frames.back()), kEnded);
  // Connection 1 had already ended, so 2 is the last one alive and its end is the last frame.
  EXPECT_EQ(valueOf(frames.back()), 2u);
  for (const auto& f : frames) {
    if (kindOf(f) == kChunk) {
      EXPECT_EQ(textOf(f), valueOf(f) == 1 ? "one" : "two");
    }
  }
  const size_t count = frames.size();
  std::this_thread::sleep_for(100ms);
  // A thread that was still delivering after the close would add a frame during the pause.
  EXPECT_EQ(log->size(), count);
}

TEST(OscTraffic, TheSeventeenthConnectionIsClosedWithoutAFrame) {
  Osc osc;
  auto log = FrameLog::make();
  auto listener = osc.open_tcp_listener(switchOn(), 0, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(listener);
  std::vector<shell::player::Fd> clients;
  for (uint32_t i = 1; i <= 16; ++i) {
    shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = loopback(listener.value().port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
    // The frame proves that the listener has taken this connection in, so sixteen are certainly
    // live before the extra one comes.
    ASSERT_TRUE(log->wait_count(i));
    // Kept in the vector so that the connections stay open; a client closed at the end of its turn
    // would free its place.
    clients.push_back(std::move(client));
  }
  shell::player::Fd extra(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = loopback(listener.value().port);
  // The connect succeeds even for a connection that will not be kept, because the kernel completes
  // the handshake before the listener accepts it.
  ASSERT_EQ(::connect(extra.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  shell::network::receive_timeout(extra.get(), std::chrono::milliseconds(kPatience));
  char byte;
  EXPECT_LE(::recv(extra.get(), &byte, 1, 0), 0);  // closed by the listener
  // Sixteen clients sent one byte each, which makes sixteen frames. The extra connection adds
  // neither data nor an end, and the loop below checks that no frame carries the number 17.
  EXPECT_EQ(log->size(), 16u);
  for (const auto& f : log->frames()) EXPECT_NE(valueOf(f), 17u);
}

}  // namespace tavrin::netio_osc_test
