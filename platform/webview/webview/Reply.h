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

  // Each returns false when the call was already answered.
  bool ok(const Json& value = nullptr);
  // Keeps the keys in the order they were written.
  bool okOrdered(const OrderedJson& value);
  bool error(std::string_view text);
  bool errorRecord(const Json& record);
  // Raw bytes for the page (an ArrayBuffer there), not JSON.
  bool bytes(std::string raw);

  bool answered() const { return sink_ == nullptr; }

 private:
  bool send(ReplyKind kind, std::string json);

  std::unique_ptr<ReplySink> sink_;
};

}  // namespace tavrin::webview
