#include "webview/BodyReader.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "webview/Panic.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kThreadName = "tavrin-bodies";
// Long enough that a burst of large calls trims once, short enough that memory comes back soon after.
constexpr auto kTrimAfterIdle = std::chrono::milliseconds(300);

}  // namespace

BodyReader::BodyReader() : thread_([this] { loop(); }) {}

BodyReader::~BodyReader() {
  std::deque<std::pair<Job, bool>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
}

void BodyReader::post(Job job, bool large) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace_back(std::move(job), large);
  }
  wake_.notify_one();
}

void BodyReader::loop() {
  nameThisThread(kThreadName);
  bool trimDue = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (trimDue) {
      if (!wake_.wait_for(lock, kTrimAfterIdle, [this] { return stopping_ || !jobs_.empty(); })) {
        lock.unlock();
        // Freed values of many small pieces stay with the allocator's arenas; this hands their pages back.
        ::malloc_trim(0);
        lock.lock();
        trimDue = false;
        continue;
      }
    } else {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    }
    if (stopping_) return;
    auto [job, large] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a command body could not be read: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a command body could not be read\n");
    }
    job = nullptr;  // what the job held goes here, not under the lock
    trimDue = trimDue || large;
    lock.lock();
  }
}

}  // namespace tavrin::webview
