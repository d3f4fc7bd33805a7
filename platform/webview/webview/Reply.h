// The one-shot answer to a command call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webview/Json.h"

namespace tavrin::webview {

enum class ReplyKind { Ok, Error, Bytes };

// Answers this large or larger, given on the main thread, are written out on the reply writer's thread;
// smaller ones at once, so that a command that answers and then acts (a restart, an exit) is answered first.
inline constexpr size_t kLargeAnswer = 64 * 1024;
// Whether writing `value` out would cost about kLargeAnswer bytes or more. Looks at no more than that.
bool isLargeAnswer(const Json& value);
// Runs `job` on the reply writer's thread, after every answer and job handed to it before. Any thread.
void postToReplyWriter(std::function<void()> job);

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
  // An answer is moved in, never copied: a copy of a large one would be made on the calling thread.
  bool ok(Json&& value = nullptr);
  bool ok(const Json&) = delete;
  // Keeps the keys in the order they were written.
  bool okOrdered(OrderedJson&& value);
  bool okOrdered(const OrderedJson&) = delete;
  // An answer that holds values shared with their owner (a stored value, a kept id): `write` makes its JSON
  // text from them, on the reply writer's thread when it is `large` (see isLargeAnswer).
  bool okWritten(bool large, std::function<std::string()> write);
  bool error(std::string_view text);
  bool error(const char* text) { return error(std::string_view(text)); }
  bool error(std::string&& text);
  bool errorRecord(Json&& record);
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
