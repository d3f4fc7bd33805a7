/*
 * Runs queue entries, timers and frames one at a time on a single thread, with the mutex released
 * while they run. Entries come in through enqueue or postFrame, the loop picks an entry or a due
 * timer, and finishTask then counts the unit and calls the hook. In real time the loop sleeps
 * until the earliest timer is due. In virtual time it ignores timers; they fire when advance or a
 * frame moves the base forward through runTimersUpTo. Runtime tasks, timer callbacks and the frame
 * task reach the runtime through the installed runner.
 */
#include "runtime/JsThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "runtime/SteadyClock.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

namespace {

thread_local bool tIsJsThread = false;
// A repeating timer further behind than this many periods fires once and starts again from the present.
constexpr double kMaxTimerCatchUp = 1000;

}  // namespace

bool JsSchedulerLink::invokeAsync(RuntimeTask fn) {
  std::lock_guard lock(mutex_);
  if (!thread_) return false;
  return thread_->invokeAsync(std::move(fn));
}

void JsSchedulerLink::cut() {
  std::lock_guard lock(mutex_);
  thread_ = nullptr;
}

JsThread::JsThread(Options options) : options_(std::move(options)), startNanos_(steadyNanos()) {
  link_ = std::make_shared<JsSchedulerLink>(this);
  // The loop's first turn takes the lock, so it sees id_ written.
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this] { loop(); });
  id_ = thread_.get_id();
}

JsThread::~JsThread() {
  stop();
  // stop() leaves the thread unjoined when it ran on the thread itself.
  std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void JsThread::stop() {
  // The link is cut before mutex_ is taken. A call through the link locks the link first and
  // mutex_ second, so cutting while holding mutex_ could deadlock.
  link_->cut();
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (onThread()) return;
  std::lock_guard join(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

bool JsThread::isJsThread() { return tIsJsThread; }

bool JsThread::enqueue(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    // Timers live in their own table and do not count towards the capacity. Plain tasks and frames
    // are still accepted while runtime work is refused.
    if (stopped_ || queue_.size() >= options_.capacity || (refusingRuntimeWork_ && entry.kind == kRuntimeTask)) {
      ++stats_.refused;
      return false;
    }
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
  return true;
}

bool JsThread::post(Task task) {
  // An empty function would throw on the JS thread, where nothing catches it.
  if (!task) return false;
  Entry entry;
  entry.kind = kTask;
  entry.task = std::move(task);
  return enqueue(std::move(entry));
}

bool JsThread::invokeAsync(RuntimeTask fn) {
  if (!fn) return false;
  Entry entry;
  entry.kind = kRuntimeTask;
  entry.runtimeTask = std::move(fn);
  return enqueue(std::move(entry));
}

bool JsThread::postFrame(double timeMs) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ++stats_.refused;
      return false;
    }
    // The waiting frame keeps its place in the queue: times 16 and 33 posted before it runs give
    // one frame at 33. This also succeeds when the queue is full, since nothing is added.
    if (framePending_) {
      frameTime_ = timeMs;
      ++stats_.coalescedFrames;
      return true;
    }
    if (queue_.size() >= options_.capacity) {
      ++stats_.refused;
      return false;
    }
    framePending_ = true;
    frameTime_ = timeMs;
    queue_.push_back(Entry{kFrame, {}, {}});
  }
  wake_.notify_one();
  return true;
}

void JsThread::setRunner(Runner runner) {
  std::lock_guard lock(mutex_);
  runner_ = std::move(runner);
}

void JsThread::setAfterTask(AfterTask hook) {
  std::lock_guard lock(mutex_);
  afterTask_ = std::move(hook);
}

void JsThread::setFrameTask(FrameTask task) {
  std::lock_guard lock(mutex_);
  frameTask_ = std::move(task);
}


double JsThread::realNowMs() const {
  if (options_.clock) return options_.clock();
  return double(steadyNanos() - startNanos_) / 1e6;
}

double JsThread::now() const {
  if (!options_.virtualTime) return realNowMs();
  double base = virtualBase_.load();
  const int64_t start = measureStart_.load();
  // A start of 0 means that nothing is being measured; otherwise the wall time since the start is
  // added to the virtual base.
  if (start != 0) base += double(steadyNanos() - start) / 1e6;
  return base;
}

void JsThread::measure(bool on) { measureStart_.exchange(on ? steadyNanos() : 0); }

JsThreadStats JsThread::stats() const {
  std::lock_guard lock(mutex_);
  JsThreadStats s = stats_;
  s.queued = queue_.size();
  return s;
}

void JsThread::loop() {
  nameThisThread("player-js");
  tIsJsThread = true;
  bool lastWasTimer = false;
  for (;;) {
    Entry entry;
    bool popped = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return;
        if (!queue_.empty()) break;
        // Timers never wake the loop in virtual time, so it sleeps until an entry or a stop
        // arrives.
        if (timers_.empty() || options_.virtualTime) {
          wake_.wait(lock);
          continue;
        }
        // The wait is capped at 1e12 ms, which is 1e18 ns and still fits int64_t. A timer further
        // away just makes the loop turn once more and wait again.
        const double remaining = timers_.begin()->first.first - now();
        if (remaining <= 0) break;
        // A fraction of a nanosecond counts as a whole one, so the wait never ends just short of due.
        const auto wait = std::chrono::nanoseconds(int64_t(std::ceil(std::min(remaining, 1e12) * 1e6)));
        wake_.wait_until(lock, std::chrono::steady_clock::now() + wait);
      }
      // After a timer the queue gets the next turn, so a steady run of due timers cannot starve
      // the entries, nor the entries the timers.
      const bool timerPreferred = !options_.virtualTime && !timers_.empty() &&
                                  timers_.begin()->first.first <= now() && !lastWasTimer;
      if (!queue_.empty() && !timerPreferred) {
        entry = std::move(queue_.front());
        queue_.pop_front();
        popped = true;
      }
    }
    if (popped) {
      runEntry(entry);
      // Destroys what the function captured before the after-task hook runs, not at the end of the
      // turn.
      entry = Entry{};
      lastWasTimer = false;
    } else {
      const double t = now();
      lastWasTimer = true;
      runDueTimer(t);
    }
    finishTask();
  }
}

void JsThread::runEntry(Entry& entry) {
  switch (entry.kind) {
    case kFrame: {
      double t;
      {
        std::lock_guard lock(mutex_);
        // Cleared before the frame runs, so a frame posted meanwhile queues a new entry.
        framePending_ = false;
        t = frameTime_;
      }
      runFrame(t);
      break;
    }
    case kRuntimeTask:
      runRuntimeTask(entry.runtimeTask);
      break;
    default:
      entry.task();
      break;
  }
}

void JsThread::runRuntimeTask(const RuntimeTask& fn) {
  Runner runner;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the work can post, add timers or replace the
    // runner without deadlock. With no runner installed the task is dropped.
    runner = runner_;
  }
  if (runner) runner(fn);
}

void JsThread::finishTask() {
  AfterTask hook;
  {
    std::lock_guard lock(mutex_);
    ++stats_.tasks;
    hook = afterTask_;
  }
  if (hook) hook();
}

void JsThread::runTimersUpTo(double target) {
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    const double due = timers_.begin()->first.first;
    // Each callback sees its own due time as the base: with a target of 100 and timers due at 30
    // and 60, the base goes 30, 60, 100. A timer added by a callback and due by the target fires
    // in this same loop.
    virtualBase_.exchange(std::max(virtualBase_.load(), due));
    runDueTimer(target);
    finishTask();
  }
  virtualBase_.exchange(target);
}

void JsThread::runFrame(double timeMs) {
  FrameTask task;
  {
    std::lock_guard lock(mutex_);
    task = frameTask_;
    ++stats_.frames;
  }
  if (options_.virtualTime && options_.framesAdvanceTime) {
    if (!frameOffsetKnown_) {
      // The first frame ties frame time to the current base. With base 0 and a first frame at 5000
      // the offset is 5000, so a frame at 5016 runs timers up to 16 before the frame task.
      frameOffset_ = timeMs - virtualBase_.load();
      frameOffsetKnown_ = true;
    }
    const double target = timeMs - frameOffset_;
    // Virtual time never runs backwards: an older frame time leaves the base where it is.
    if (target > virtualBase_.load()) runTimersUpTo(target);
  }
  if (!task) return;
  const int64_t begin = steadyNanos();
  runRuntimeTask([&task, timeMs](jsi::Runtime& runtime) { task(runtime, timeMs); });
  const auto elapsed = uint64_t(std::max<int64_t>(0, steadyNanos() - begin));
  std::lock_guard lock(mutex_);
  stats_.frameNanosTotal += elapsed;
  stats_.frameNanosMax = std::max(stats_.frameNanosMax, elapsed);
}

void JsThread::refreshTimerCount() {
  std::lock_guard lock(mutex_);
  stats_.timers = timers_.size();
}

uint64_t JsThread::addTimer(double delayMs, bool repeat, RuntimeTask callback) {
  const uint64_t id = nextTimerId_++;
  // NaN reads as 0 like any other bad delay.
  const double delay = delayMs > 0 ? delayMs : 0;
  // The sequence number makes keys unique and fires timers with equal due times in the order they
  // were scheduled.
  const TimerKey key{now() + delay, nextSequence_++};
  timers_.emplace(key, Timer{id, delay, repeat, std::move(callback)});
  timerIds_.emplace(id, key);
  refreshTimerCount();
  return id;
}

bool JsThread::cancelTimer(uint64_t id) {
  const auto found = timerIds_.find(id);
  if (found == timerIds_.end()) return false;
  // The callback is destroyed outside the lock and after the tables are consistent again.
  auto node = timers_.extract(found->second);
  timerIds_.erase(found);
  refreshTimerCount();
  return true;
}

void JsThread::runDueTimer(double timeMs) {
  if (timers_.empty() || timers_.begin()->first.first > timeMs) return;
  // The tables are updated before the callback runs, so a repeating timer can cancel itself from
  // inside its callback. Its function is copied for that reason: cancelling destroys the stored
  // one.
  auto node = timers_.extract(timers_.begin());
  const double due = node.key().first;
  Timer& timer = node.mapped();
  RuntimeTask callback;
  if (timer.repeat) {
    // At least 1 ms, or a repeating timer with delay 0 would stay due at the same virtual time and
    // runTimersUpTo would not end.
    const double interval = std::max(1.0, timer.delay);
    // In real time, due 100 with interval 10 at time 135 goes to 145, not 110. In virtual time
    // missed periods fire one by one, unless the jump is too long: 20000 ms at interval 16 is 1250
    // periods, so one firing stands for them.
    double next = due + interval;
    if (!options_.virtualTime) {
      const double current = now();
      // Missed periods are skipped, not caught up in a burst.
      if (next < current) next = current + interval;
    } else if ((timeMs - due) / interval > kMaxTimerCatchUp) {
      // A jump far ahead in frame time would otherwise run every missed period on this thread.
      next = timeMs + interval;
    }
    const TimerKey key{next, nextSequence_++};
    timerIds_[timer.id] = key;
    callback = timer.callback;
    // The same node goes back under its next due time: no allocation per tick.
    node.key() = key;
    timers_.insert(std::move(node));
  } else {
    timerIds_.erase(timer.id);
    callback = std::move(timer.callback);
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.timersFired;
    stats_.timers = timers_.size();
  }
  runRuntimeTask(callback);
}

void JsThread::advance(double stepMs) {
  if (!options_.virtualTime) return;
  // A negative or NaN step counts as 0, which still runs timers already due.
  const double target = std::max(0.0, stepMs) + virtualBase_.load();
  runTimersUpTo(target);
}

bool JsThread::runFrameNow(double timeMs) {
  if (!onThread()) return false;
  runFrame(timeMs);
  return true;
}

void JsThread::refuseRuntimeWork(bool refuse) {
  std::lock_guard lock(mutex_);
  refusingRuntimeWork_ = refuse;
}

void JsThread::discardRuntimeWork() {
  // Moved out first, so a callback's destructor that comes back here finds empty tables. Plain
  // tasks and a waiting frame stay queued in their order.
  std::map<TimerKey, Timer> droppedTimers = std::move(timers_);
  timers_.clear();
  timerIds_.clear();
  std::vector<Entry> droppedEntries;
  {
    std::lock_guard lock(mutex_);
    std::deque<Entry> kept;
    for (auto& entry : queue_) {
      if (entry.kind == kRuntimeTask)
        droppedEntries.push_back(std::move(entry));
      else
        kept.push_back(std::move(entry));
    }
    queue_.swap(kept);
    stats_.timers = 0;
  }
  // Destroyed here, after the lock is released.
}

}  // namespace tavrin::player
