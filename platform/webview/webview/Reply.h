// The one-shot answer to a command call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webview/Json.h"

namespace tavrin::webview {

enum class ReplyKind { Ok, Error, Bytes };

// Called once with the reply's kind and its JSON text (for Bytes, the raw bytes).
using ReplySink = std::function<void(ReplyKind kind, std::string json)>;

// Exactly one reply reaches the page: the first call wins, later ones are ignored, and a reply that
// is dropped unanswered answers with an error so that no page waits for ever. One owner at a time,
// on any thread: a command hands its reply on to the task that answers.
class Reply {
 public:
  explicit Reply(ReplySink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Each returns false when the call was already answered. A large answer given on the main thread is
  // written out as JSON on the reply writer's thread and handed to the sink from there, so that what a
  // command answers or echoes costs the main loop no more than taking it over; a small one reaches the
  // sink before the call returns, wherever it is given.
  bool ok(const Json& value = nullptr);
  bool ok(Json&& value);
  // Keeps the keys in the order they were written.
  bool okOrdered(const OrderedJson& value);
  bool okOrdered(OrderedJson&& value);
  bool error(std::string_view text);
  bool error(const char* text) { return error(std::string_view(text)); }
  bool error(std::string&& text);
  bool errorRecord(const Json& record);
  // Raw bytes for the page (an ArrayBuffer there), not JSON.
  bool bytes(std::string raw);

  bool answered() const { return sink_ == nullptr; }

 private:
  bool send(ReplyKind kind, std::string json);
  // `write` makes the text: on the reply writer's thread for a large answer on the main thread, else at once.
  bool sendWritten(ReplyKind kind, bool large, std::function<std::string()> write);

  std::unique_ptr<ReplySink> sink_;
};

}  // namespace tavrin::webview
