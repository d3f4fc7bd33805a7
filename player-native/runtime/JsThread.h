#pragma once
// The one thread that owns a player's JavaScript runtime. Other threads hand it work through a bounded queue;
// it keeps the runtime's timers, runs coalesced frames and calls an after-task hook after every unit of work.
// It knows nothing of the engine: runtime tasks go through a runner that the script host installs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/JsCallScheduler.h"

namespace tavrin::player {

struct JsThreadStats {
  uint64_t tasks = 0;
  uint64_t refused = 0;
  uint64_t frames = 0;
  uint64_t coalescedFrames = 0;
  uint64_t frameNanosTotal = 0;
  uint64_t frameNanosMax = 0;
  uint64_t timersFired = 0;
  uint64_t timers = 0;
  uint64_t queued = 0;
};

class JsThread final : public JsCallScheduler {
 public:
  struct Options {
    size_t capacity = 1024;
    bool virtualTime = false;
    bool framesAdvanceTime = false;
    std::function<double()> clock;  // ms; empty means the steady clock since construction
  };

  using Task = std::function<void()>;
  using Runner = std::function<void(const RuntimeTask&)>;
  using AfterTask = std::function<void()>;
  using FrameTask = std::function<void(jsi::Runtime&, double)>;

  explicit JsThread(Options options);
  // Must not run on the JS thread itself: a thread cannot join itself.
  ~JsThread() override;

  JsThread(const JsThread&) = delete;
  JsThread& operator=(const JsThread&) = delete;

  // Any thread. Cuts the link, then ends and joins the thread; queued entries never run. Idempotent.
  void stop();

  // Any thread. False when the queue is full, the thread stopped or the function is empty.
  bool post(Task task);
  // Any thread.
  bool invokeAsync(RuntimeTask fn) override;
  // Any thread. A frame already waiting takes the newer time instead of queueing a second one.
  bool postFrame(double timeMs);

  // Any thread; an empty function removes the hook.
  void setRunner(Runner runner);
  void setAfterTask(AfterTask hook);
  void setFrameTask(FrameTask task);

  // Any thread: the same link on every call; cut when the thread stops.
  std::shared_ptr<JsSchedulerLink> scheduler() const { return link_; }
  // Any thread.
  bool onThread() const { return std::this_thread::get_id() == id_; }
  // Any thread: true on the thread of any JsThread.
  static bool isJsThread();
  // Any thread: the JS time in ms.
  double now() const;
  // Any thread: one consistent snapshot.
  JsThreadStats stats() const;
  // Any thread.
  std::thread::id id() const { return id_; }
  // Any thread: measure wall time inside virtual time (true) or stop measuring (false).
  void measure(bool on);

  // JS thread only: the timer tables are not locked.
  uint64_t addTimer(double delayMs, bool repeat, RuntimeTask callback);
  bool cancelTimer(uint64_t id);
  void discardRuntimeWork();
  // Any thread: while a runtime is going, runtime work is refused (destroyed unrun by the caller) rather
  // than queued, so that nothing it holds into the runtime outlives it.
  void refuseRuntimeWork(bool refuse);
  void advance(double stepMs);
  // Runs a frame at once on the JS thread (true); from any other thread does nothing (false).
  bool runFrameNow(double timeMs);

 private:
  enum EntryKind : int { kTask = 0, kRuntimeTask = 1, kFrame = 2 };

  struct Entry {
    int kind = kTask;
    Task task;
    RuntimeTask runtimeTask;
  };

  struct Timer {
    uint64_t id = 0;
    double delay = 0;
    bool repeat = false;
    RuntimeTask callback;
  };

  using TimerKey = std::pair<double, uint64_t>;  // due time in ms, sequence number

  bool enqueue(Entry entry);
  void loop();
  void runEntry(Entry& entry);
  void runRuntimeTask(const RuntimeTask& fn);
  void runFrame(double timeMs);
  void runDueTimer(double timeMs);
  void runTimersUpTo(double target);
  void finishTask();
  void refreshTimerCount();  // takes the lock
  double realNowMs() const;

  const Options options_;
  const int64_t startNanos_;
  std::shared_ptr<JsSchedulerLink> link_;

  // Guarded by mutex_: the queue, the frame slot, the stopped flag, the hooks and the statistics.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  bool framePending_ = false;
  double frameTime_ = 0;
  bool stopped_ = false;
  bool refusingRuntimeWork_ = false;
  Runner runner_;
  AfterTask afterTask_;
  FrameTask frameTask_;
  JsThreadStats stats_;

  // JS thread only (the loop reads them under the mutex, on its own thread).
  std::map<TimerKey, Timer> timers_;
  std::unordered_map<uint64_t, TimerKey> timerIds_;
  uint64_t nextTimerId_ = 1;
  uint64_t nextSequence_ = 0;
  double frameOffset_ = 0;
  bool frameOffsetKnown_ = false;

  // Written with atomic exchanges on the JS thread (measure: any thread), read from any thread by now().
  std::atomic<double> virtualBase_{0};
  std::atomic<int64_t> measureStart_{0};

  std::mutex joinMutex_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace tavrin::player
