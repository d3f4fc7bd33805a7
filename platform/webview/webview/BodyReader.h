// The thread that reads and checks the bodies of command calls, so that the main loop never waits for
// one: jobs run one at a time in the order they were handed over, and a finished call goes back to the
// main thread in that same order. Large values that a call leaves behind come back here to be freed, and
// once the reader has been idle a moment after such work, the freed memory is given back to the system.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin::webview {

class BodyReader {
 public:
  using Job = std::function<void()>;

  BodyReader();
  // Drops the jobs that have not started (destroying what they hold) and joins the thread.
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Any thread. `large` marks work after which the process's free memory should be handed back.
  void post(Job job, bool large = false);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, bool>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavrin::webview
