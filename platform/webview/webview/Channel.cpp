#include "webview/Channel.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GlibOwned.h"
#include "webview/Runtime.h"

namespace tavrin::webview {

struct Channel::Shared {
  std::shared_ptr<WebviewLink> link;
  uint64_t id = 0;
  uint64_t page = 0;
  // Shared with every other object made for this id on this page.
  std::shared_ptr<std::atomic<uint64_t>> nextSeq;

  std::mutex mutex;
  // Guarded by mutex: messages as script literals, in send order, whether a flush is queued, and how
  // many messages were handed to the page without it having run them yet.
  std::vector<std::string> pending;
  bool flushQueued = false;
  size_t inPage = 0;
  size_t pendingBytes = 0;  // of pending
  size_t inPageBytes = 0;
};

namespace {

// Ids of channels no object holds any more whose numbers are still remembered, per page; beyond this
// the ones nobody holds are forgotten.
constexpr size_t kRememberedChannels = 1024;

// Main thread: hands every queued message to the page in one script, in order.
void flush(const std::shared_ptr<Channel::Shared>& shared);

std::shared_ptr<std::atomic<uint64_t>> numbersFor(WebviewLink& link, uint64_t page, uint64_t id) {
  ChannelNumbers& numbers = link.channels;
  std::lock_guard lock(numbers.mutex);
  if (numbers.page != page) {
    numbers.next.clear();
    numbers.page = page;
  }
  std::shared_ptr<std::atomic<uint64_t>> next = numbers.next[id];
  if (next) return next;
  next = std::make_shared<std::atomic<uint64_t>>(0);
  numbers.next[id] = next;
  if (numbers.next.size() > kRememberedChannels) {
    std::erase_if(numbers.next, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  return next;
}

struct InPage {
  std::shared_ptr<Channel::Shared> shared;
  size_t count = 0;
  size_t bytes = 0;
};

// Main thread: the page ran a batch (or the web view went with it).
void ranInPage(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<InPage> batch(static_cast<InPage*>(data));
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  std::lock_guard lock(batch->shared->mutex);
  batch->shared->inPage -= batch->count;
  batch->shared->inPageBytes -= batch->bytes;
}

}  // namespace

void evaluateInPage(const WebviewLink& link, uint64_t page, const std::string& script) {
  if (link.view == nullptr || link.page.load() != page) return;
  webkit_web_view_evaluate_javascript(link.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

Channel::Channel(std::shared_ptr<WebviewLink> link, uint64_t id) : shared_(std::make_shared<Shared>()) {
  shared_->page = link->page.load();
  shared_->nextSeq = numbersFor(*link, shared_->page, id);
  shared_->link = std::move(link);
  shared_->id = id;
}

uint64_t Channel::id() const { return shared_->id; }

bool Channel::isOpen() const { return shared_->link->page.load() == shared_->page; }

size_t Channel::backlog() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.size() + shared_->inPage;
}

size_t Channel::backlogBytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pendingBytes + shared_->inPageBytes;
}

namespace {

bool enqueue(const std::shared_ptr<Channel::Shared>& shared, int kind, std::string literal) {
  if (shared->link->page.load() != shared->page) return false;
  bool schedule = false;
  {
    std::lock_guard lock(shared->mutex);
    uint64_t seq = shared->nextSeq->fetch_add(1);
    shared->pending.push_back("[" + std::to_string(seq) + "," + std::to_string(kind) + "," + literal + "]");
    shared->pendingBytes += shared->pending.back().size();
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
  size_t bytes = 0;
  const WebviewLink& link = *shared->link;
  const bool shown = link.view != nullptr && link.page.load() == shared->page;
  {
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->pending);
    bytes = std::exchange(shared->pendingBytes, 0);
    shared->flushQueued = false;
    if (shown) {
      shared->inPage += batch.size();
      shared->inPageBytes += bytes;
    }
  }
  if (batch.empty() || !shown) return;
  std::string text = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) text += ',';
    text += batch[i];
  }
  text += "]";
  // The batch is an argument of one unchanging function, not a literal of a script of its own: the page
  // compiles that function once, where every new script text would be compiled and kept for a while.
  // WebKit only reads the arguments: the reference is ours to drop.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "id", "d", static_cast<double>(shared->id));
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_take_string(g_strndup(text.data(), text.size())));
  std::string().swap(text);
  const glib::Variant arguments(g_variant_dict_end(&dict));
  static const std::string body = std::string("return ") + kPageReceiver + "&&" + kPageReceiver +
                                  ".receive(id, JSON.parse(batch));";
  webkit_web_view_call_async_javascript_function(link.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 arguments.get(), nullptr, nullptr, nullptr, &ranInPage,
                                                 new InPage{shared, batch.size(), bytes});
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
