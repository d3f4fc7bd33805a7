#include "webview/Reply.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kDropped = "the command ended without an answer";

}  // namespace

Reply::Reply(ReplySink sink) : sink_(std::make_unique<ReplySink>(std::move(sink))) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) error(kDropped);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) error(kDropped);
}

bool Reply::send(ReplyKind kind, std::string json) {
  if (!sink_) return false;
  auto sink = std::move(sink_);
  try {
    (*sink)(kind, std::move(json));
  } catch (...) {
    // A sink that cannot deliver has nobody left to tell.
  }
  return true;
}

bool Reply::ok(const Json& value) { return send(ReplyKind::Ok, toPageJson(value)); }

bool Reply::okOrdered(const OrderedJson& value) { return send(ReplyKind::Ok, toPageJson(value)); }

bool Reply::error(std::string_view text) { return send(ReplyKind::Error, toPageJson(Json(std::string(text)))); }

bool Reply::errorRecord(const Json& record) { return send(ReplyKind::Error, toPageJson(record)); }

bool Reply::bytes(std::string raw) { return send(ReplyKind::Bytes, std::move(raw)); }

}  // namespace tavrin::webview
