// The loopback datagram self-test: its refusal outside a self-test, the exchange, the 33-byte receive
// buffer, and the timeout that answers the system's error and leaves no socket open.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "midi/clock.h"
#include "network/self_test.h"
#include "player/text.h"

namespace tavrin::localnet_test {
namespace {

using namespace std::chrono_literals;
using shell::network::loopback_self_test;

// The sockets this process holds, by their kernel identities ("socket:[inode]").
std::multiset<std::string> openSockets() {
  std::multiset<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) sockets.insert(target.string());
  }
  return sockets;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LocalNetworkSelfTest, OutsideASelfTestItIsRefusedWithoutOpeningAnything) {
  auto before = openSockets();
  // This test process was started without a self-test request.
  for (const auto& result : {shell::network::network_self_test(), loopback_self_test(false, 200ms)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the self-test was not requested");
  }
  EXPECT_EQ(openSockets(), before);
}

TEST(LocalNetworkSelfTest, TheDatagramComesBackOverLoopbackStampedByTheShellClock) {
  auto before = openSockets();
  uint64_t earliest = shell::midi::clock_micros();
  auto result = loopback_self_test(true, 5s);
  uint64_t latest = shell::midi::clock_micros();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->bytes, bytesOf("tavrin/local-network/self-test/1"));
  EXPECT_EQ(result->bytes.size(), 32u);
  EXPECT_GE(result->micros, earliest);
  EXPECT_LE(result->micros, latest);
  EXPECT_EQ(openSockets(), before);

  auto json = to_json(result.value());
  EXPECT_EQ(json.begin().key(), "bytes");
  EXPECT_EQ(json["bytes"].dump(),
            "[116,97,118,114,105,110,47,108,111,99,97,108,45,110,101,116,119,111,114,107,47,115,101,108,102,45,116,"
            "101,115,116,47,49]");
  EXPECT_EQ(json["micros"].get<uint64_t>(), result->micros);
}

TEST(LocalNetworkSelfTest, ALongerDatagramShowsAsOneByteMoreThanTheSelfTestDatagram) {
  const std::string longer = "tavrin/local-network/self-test/1 and more";
  auto result = loopback_self_test(true, 5s, longer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->bytes, bytesOf(std::string_view(longer).substr(0, 33)));
}

TEST(LocalNetworkSelfTest, NothingSentTimesOutWithTheSystemsErrorAndClosesBothSockets) {
  auto before = openSockets();
  auto result = loopback_self_test(true, 200ms, std::nullopt);
  ASSERT_FALSE(result);
  // The receive timeout, as the system words it.
  EXPECT_EQ(result.error(), shell::player::text::os_error(EAGAIN));
  EXPECT_NE(result.error().find("(os error "), std::string::npos);
  EXPECT_EQ(openSockets(), before);
}

}  // namespace
}  // namespace tavrin::localnet_test
