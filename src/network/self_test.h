// The local-network self-test: one datagram over loopback UDP, from one socket of ours to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "player/result.h"
#include "webview/Json.h"

namespace tavrin::shell::network {

struct SelfTestDatagram {
  std::vector<uint8_t> bytes;
  uint64_t micros = 0;
};

inline constexpr std::string_view kSelfTestPayload = "tavrin/local-network/self-test/1";
inline constexpr std::chrono::milliseconds kSelfTestTimeout{5000};
inline constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";

// The command: refuses outside a self-test, else the exchange with the 5-second timeout.
// Blocks for up to the timeout; any thread but the main one.
player::Result<SelfTestDatagram> network_self_test();

// The steps of the command with what a test varies: whether a self-test was requested, the receive
// timeout, and the datagram sent (none: nothing is sent). The operating system's error text on failure;
// both sockets are closed on every path.
player::Result<SelfTestDatagram> loopback_self_test(bool requested, std::chrono::microseconds timeout,
                                                    std::optional<std::string_view> datagram = kSelfTestPayload);

// {"bytes":[…],"micros":…}
webview::OrderedJson to_json(const SelfTestDatagram& datagram);

}  // namespace tavrin::shell::network
