/*
 * Turns a command's result into JSON text and passes it to the reply's sink. Small answers go
 * straight through send; large JSON answers given on the main thread become jobs for a single
 * writer thread, which makes the text and calls the sink there. Holding the sink is what marks a
 * reply as unanswered: the first answer takes it out, later ones return false, and a reply
 * destroyed with it still in place sends an error.
 */
#include "webview/Reply.h"

#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::webview {

namespace {

constexpr std::string_view kDropped = "the command ended without an answer";

// One thread that writes out the answers given on the main thread, in the order they were given.
class ReplyWriter {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  // Each job runs outside the lock, so posting does not wait for an answer being written, and is
  // destroyed before the next wait, which frees what it holds. A job must not throw: an exception
  // leaving this thread ends the process.
  void run() {
    pthread_setname_np(pthread_self(), "reply writer");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool started_ = false;                    // guarded by mutex_
};

// Estimates the size without writing: a string counts its bytes, a binary value four per byte,
// each child 8 plus its key. An array of 8191 numbers costs 65528 and is small; the 8192nd spends
// the last 8 and makes it large. The explicit stack keeps deep nesting off the call stack.
template <typename J>
bool isLarge(const J& value) {
  size_t budget = kLargeAnswer;
  auto spend = [&](size_t cost) {
    if (cost >= budget) return true;
    budget -= cost;
    return false;
  };
  std::vector<const J*> pending{&value};
  while (!pending.empty()) {
    const J* at = pending.back();
    pending.pop_back();
    if (at->is_string() && spend(at->template get_ref<const typename J::string_t&>().size())) return true;
    if (at->is_binary() && spend(at->get_binary().size() * 4)) return true;
    if (!at->is_structured()) continue;
    for (auto it = at->begin(); it != at->end(); ++it) {
      if (spend(8 + (at->is_object() ? it.key().size() : 0))) return true;
      pending.push_back(&it.value());
    }
  }
  return false;
}

ReplyWriter& replyWriter() {
  // Never destroyed: answers may still be written while the process ends.
  static auto* writer = new ReplyWriter;
  return *writer;
}

}  // namespace

bool isLargeAnswer(const Json& value) { return isLarge(value); }

void postToReplyWriter(std::function<void()> job) { replyWriter().post(std::move(job)); }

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
  // Taken out before the call, so that a sink which comes back to this reply finds it answered.
  auto sink = std::move(sink_);
  try {
    (*sink)(kind, std::move(json));
  } catch (...) {
    // A sink that cannot deliver has nobody left to tell.
  }
  return true;
}

bool Reply::sendWritten(ReplyKind kind, bool large, std::function<std::string()> write) {
  if (!sink_) return false;
  if (!large || !g_main_context_is_owner(g_main_context_default())) return send(kind, write());
  // std::function needs a copyable callable, which a captured unique_ptr would prevent.
  std::shared_ptr<ReplySink> sink(std::move(sink_));
  replyWriter().post([sink, kind, write = std::move(write)] {
    try {
      (*sink)(kind, write());
    } catch (...) {
    }
  });
  return true;
}

bool Reply::ok(Json&& value) {
  if (!isLarge(value)) return send(ReplyKind::Ok, toPageJson(value));
  return sendWritten(ReplyKind::Ok, true,
                     [value = std::make_shared<const Json>(std::move(value))] { return toPageJson(*value); });
}

bool Reply::okOrdered(OrderedJson&& value) {
  if (!isLarge(value)) return send(ReplyKind::Ok, toPageJson(value));
  return sendWritten(ReplyKind::Ok, true,
                     [value = std::make_shared<const OrderedJson>(std::move(value))] { return toPageJson(*value); });
}

bool Reply::okWritten(bool large, std::function<std::string()> write) {
  return sendWritten(ReplyKind::Ok, large, std::move(write));
}

bool Reply::error(std::string_view text) {
  if (text.size() < kLargeAnswer) return send(ReplyKind::Error, toPageJson(Json(std::string(text))));
  // The viewed text may be gone before the writer thread runs, so a large one is copied first.
  return error(std::string(text));
}

bool Reply::error(std::string&& text) {
  return sendWritten(ReplyKind::Error, text.size() >= kLargeAnswer,
                     [text = std::make_shared<const std::string>(std::move(text))] { return toPageJson(Json(*text)); });
}

bool Reply::errorRecord(Json&& record) {
  if (!isLarge(record)) return send(ReplyKind::Error, toPageJson(record));
  return sendWritten(ReplyKind::Error, true,
                     [record = std::make_shared<const Json>(std::move(record))] { return toPageJson(*record); });
}

// Reaches the sink before returning whatever its size, as there is no JSON to write.
bool Reply::bytes(std::string raw) { return send(ReplyKind::Bytes, std::move(raw)); }

}  // namespace tavrin::webview
