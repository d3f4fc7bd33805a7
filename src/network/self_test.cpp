/*
 * Sends one UDP datagram between two loopback sockets and returns the bytes that arrived with the
 * clock reading taken afterwards. The receiver is bound and given its timeout first, then the
 * sender is opened and aims at the port the kernel gave the receiver. Because the receiver is
 * bound before the send, the datagram can wait in its queue until recv runs on the same thread.
 */
#include "network/self_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "midi/clock.h"
#include "player/text.h"
#include "self_test/request.h"

namespace tavrin::shell::network {

namespace {

// One byte more than the datagram, so that a longer one shows as longer.
constexpr size_t kReceiveBuffer = kSelfTestPayload.size() + 1;

// Closes its descriptor on every path out.
class UdpSocket {
 public:
  UdpSocket() = default;
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Binds to 127.0.0.1 on any free port; errno is set on false.
  bool openOnLoopback() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If bind fails, the descriptor stays in fd_ and the destructor closes it.
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  int fd_ = -1;
};

// Must directly follow the failing call, before anything else sets errno. In a return statement
// the error is built before the sockets' destructors run, so their close cannot change the text.
player::Error osError() { return player::Error{player::text::os_error(errno)}; }

}  // namespace

player::Result<SelfTestDatagram> network_self_test() {
  return loopback_self_test(self_test::request().has_value(), kSelfTestTimeout);
}

player::Result<SelfTestDatagram> loopback_self_test(bool requested, std::chrono::microseconds timeout,
                                                    std::optional<std::string_view> datagram) {
  if (!requested) return player::Error{std::string(kSelfTestNotRequested)};
  UdpSocket receiver;
  if (!receiver.openOnLoopback()) return osError();
  // A zero timeout would mean "wait for ever" to the kernel.
  const auto micros = std::max<int64_t>(timeout.count(), 1);
  timeval wait{};
  // Splits the timeout into the two timeval fields: 1,500,000 microseconds become 1 second and
  // 500,000 microseconds.
  wait.tv_sec = static_cast<time_t>(micros / 1'000'000);
  wait.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  if (::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return osError();
  UdpSocket sender;
  if (!sender.openOnLoopback()) return osError();
  sockaddr_in target{};
  socklen_t length = sizeof target;
  if (::getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&target), &length) != 0) return osError();
  // With no datagram nothing is sent, and recv below is left to run into its timeout and return
  // the system's error.
  if (datagram && ::sendto(sender.fd(), datagram->data(), datagram->size(), 0,
                           reinterpret_cast<const sockaddr*>(&target), length) < 0) {
    return osError();
  }
  uint8_t buffer[kReceiveBuffer];
  ssize_t received;
  // A signal may interrupt the wait; each retry starts with the full timeout again.
  do {
    received = ::recv(receiver.fd(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return osError();
  return SelfTestDatagram{std::vector<uint8_t>(buffer, buffer + received), midi::clock_micros()};
}

webview::OrderedJson to_json(const SelfTestDatagram& datagram) {
  webview::OrderedJson json = webview::OrderedJson::object();
  json["bytes"] = datagram.bytes;
  json["micros"] = datagram.micros;
  return json;
}

}  // namespace tavrin::shell::network
