// What the transport tests share: a frame log that stands for the page (and can refuse), plain sockets of
// the test's own on loopback, and waiting on a condition with a generous deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "network/transport.h"
#include "player/fd.h"

namespace tavrin::netio_test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 20s;

// The page of a socket: collects every frame in order, or refuses them while `refusing` is set.
class FrameLog : public std::enable_shared_from_this<FrameLog> {
 public:
  static std::shared_ptr<FrameLog> make() { return std::make_shared<FrameLog>(); }

  shell::network::Deliver deliver() {
    return [self = shared_from_this()](std::span<const uint8_t> frame) -> std::optional<std::string> {
      std::lock_guard lock(self->mutex_);
      if (self->refusing_) return std::string("the test page refuses");
      self->frames_.emplace_back(frame.begin(), frame.end());
      self->changed_.notify_all();
      return std::nullopt;
    };
  }

  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refusing_ = on;
  }

  // Waits until `done` holds for the frames so far; false at the deadline.
  bool wait(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& done,
            std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return done(frames_); });
  }
  bool wait_count(size_t count) {
    return wait([count](const auto& frames) { return frames.size() >= count; });
  }

  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> frames_;
  bool refusing_ = false;
};

inline sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

// A UDP socket of the test's own, bound on loopback to any free port unless told otherwise.
class TestUdp {
 public:
  explicit TestUdp(const char* address = "127.0.0.1", uint16_t port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in at = loopback(port, address);
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    shell::network::receive_timeout(fd_.get(), std::chrono::milliseconds(200));
  }
  bool bound() const { return bound_; }
  uint16_t port() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
  }
  bool send_to(uint16_t port, std::span<const uint8_t> bytes, const char* address = "127.0.0.1") const {
    const sockaddr_in at = loopback(port, address);
    return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One datagram, waiting up to the deadline.
  std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds patience = kPatience) const {
    std::vector<uint8_t> buffer(70'000);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n >= 0) return std::vector<uint8_t>(buffer.begin(), buffer.begin() + n);
    }
    return std::nullopt;
  }
  int fd() const { return fd_.get(); }

 private:
  shell::player::Fd fd_;
  bool bound_ = false;
};

// Whether a UDP port on 0.0.0.0 can be bound right now.
inline bool udp_port_free(uint16_t port) {
  shell::player::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tavrin::netio_test
