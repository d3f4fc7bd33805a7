#include "webview/Channel.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <vector>

#include "webview/Runtime.h"

namespace tavrin::webview {

struct Channel::Shared {
  std::shared_ptr<WebviewLink> link;
  uint64_t id = 0;
  uint64_t page = 0;

  std::mutex mutex;
  // Guarded by mutex: messages as script literals, in send order, and whether a flush is queued.
  std::vector<std::string> pending;
  uint64_t nextSeq = 0;
  bool flushQueued = false;
};

namespace {

// Main thread: hands every queued message to the page in one script, in order.
void flush(const std::shared_ptr<Channel::Shared>& shared);

}  // namespace

void evaluateInPage(const WebviewLink& link, uint64_t page, const std::string& script) {
  if (link.view == nullptr || link.page.load() != page) return;
  webkit_web_view_evaluate_javascript(link.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

Channel::Channel(std::shared_ptr<WebviewLink> link, uint64_t id) : shared_(std::make_shared<Shared>()) {
  shared_->page = link->page.load();
  shared_->link = std::move(link);
  shared_->id = id;
}

uint64_t Channel::id() const { return shared_->id; }

bool Channel::isOpen() const { return shared_->link->page.load() == shared_->page; }

namespace {

bool enqueue(const std::shared_ptr<Channel::Shared>& shared, int kind, std::string literal) {
  if (shared->link->page.load() != shared->page) return false;
  bool schedule = false;
  {
    std::lock_guard lock(shared->mutex);
    uint64_t seq = shared->nextSeq++;
    shared->pending.push_back("[" + std::to_string(seq) + "," + std::to_string(kind) + "," + literal + "]");
    if (!shared->flushQueued) {
      shared->flushQueued = true;
      schedule = true;
    }
  }
  if (schedule) runOnMainThread([shared] { flush(shared); });
  return true;
}

void flush(const std::shared_ptr<Channel::Shared>& shared) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->pending);
    shared->flushQueued = false;
  }
  if (batch.empty()) return;
  std::string script = std::string(kPageReceiver) + "&&" + kPageReceiver + ".receive(" +
                       std::to_string(shared->id) + ",[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += batch[i];
  }
  script += "])";
  evaluateInPage(*shared->link, shared->page, script);
}

}  // namespace

bool Channel::send(const Json& message) { return enqueue(shared_, 0, toPageJson(message)); }

bool Channel::sendBytes(std::span<const uint8_t> bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string literal = "\"" + std::string(encoded) + "\"";
  g_free(encoded);
  return enqueue(shared_, 1, std::move(literal));
}

}  // namespace tavrin::webview
