// A per-call channel: ordered JSON and byte messages from a command back to the page that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "webview/Json.h"
#include "webview/Webview.h"

namespace tavrin::webview {

class Channel {
 public:
  Channel(std::shared_ptr<WebviewLink> link, uint64_t id);

  uint64_t id() const;

  // Queue one message; messages reach the page in the order they were sent. False when the web view
  // is gone or shows another page than the one that opened the channel. Any thread.
  bool send(const Json& message);
  bool sendBytes(std::span<const uint8_t> bytes);

  // Whether the page that opened the channel is still shown. Any thread.
  bool isOpen() const;

  // Messages sent through this object that the page has not run yet: queued for the main thread or
  // handed to the page. Any thread.
  size_t backlog() const;
  // The script text of those messages, in bytes. Any thread.
  size_t backlogBytes() const;

  // Why send and sendBytes answer false, for the lines that report a lost message.
  static constexpr std::string_view kRefused = "the page that opened the channel is gone";

  // Opaque; shared by the copies of one channel and its queued flush.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin::webview
