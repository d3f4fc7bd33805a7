// Timed sends: items queued for a due time on the shell clock, byte budgets that bound what may wait, and the
// scheduler loop that hands each item to a delivery action when it comes due. Free of MIDI types, so that
// every kind of timed send (MIDI 1.0, UMP, OSC, network MIDI) runs the same loop with its own payload.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::shell::midi {

// The bytes waiting in one scheduler, shared by its senders and its thread.
struct Budget {
  std::mutex lock;
  size_t waiting = 0;  // guarded by lock
};

// Adds `cost` when the sum neither overflows nor exceeds `limit` (reaching it exactly is allowed). Any thread.
bool reserve(Budget& budget, size_t cost, size_t limit);
// Subtracts `cost`, stopping at 0. Any thread.
void release(Budget& budget, size_t cost);
// What is waiting now. Any thread.
size_t waiting(Budget& budget);

template <class D>
struct Timed {
  D item;
  uint64_t at = 0;   // due time in clock microseconds
  uint64_t seq = 0;  // from the sender's counter; orders items due at the same microsecond
};

// An unbounded channel of many senders and one receiver. It closes for the receiver when the last sender is
// gone, and for the senders when the receiver is gone.
template <class T>
class TimedChannel {
  struct Shared {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<T> queue;     // guarded by lock
    size_t senders = 1;      // guarded by lock
    bool receiving = true;   // guarded by lock
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) {
      std::lock_guard guard(shared_->lock);
      ++shared_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!shared_) return;
      std::lock_guard guard(shared_->lock);
      if (--shared_->senders == 0) shared_->arrived.notify_all();
    }

    // The value back when the receiver is gone. Any thread.
    std::optional<T> send(T value) {
      {
        std::lock_guard guard(shared_->lock);
        if (!shared_->receiving) return std::optional<T>(std::move(value));
        shared_->queue.push_back(std::move(value));
      }
      shared_->arrived.notify_one();
      return std::nullopt;
    }

   private:
    friend class TimedChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!shared_) return;
      std::deque<T> dropped;
      std::lock_guard guard(shared_->lock);
      shared_->receiving = false;
      dropped.swap(shared_->queue);
    }

    enum class Wait { Item, TimedOut, Closed };

    // Moves every waiting item into `into`; blocks while none waits, for at most `limit` when one is given.
    // Receiving thread only.
    template <class Into>
    Wait take(Into&& into, std::optional<std::chrono::microseconds> limit) {
      std::unique_lock guard(shared_->lock);
      auto ready = [&] { return !shared_->queue.empty() || shared_->senders == 0; };
      if (limit) {
        if (!shared_->arrived.wait_for(guard, *limit, ready)) return Wait::TimedOut;
      } else {
        shared_->arrived.wait(guard, ready);
      }
      if (shared_->queue.empty()) return Wait::Closed;
      while (!shared_->queue.empty()) {
        into(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
      }
      return Wait::Item;
    }

   private:
    friend class TimedChannel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

template <class D>
using ScheduleSender = typename TimedChannel<Timed<D>>::Sender;
template <class D>
using ScheduleReceiver = typename TimedChannel<Timed<D>>::Receiver;

// Lets this thread's timed waits end within a few microseconds of their deadline rather than the default 50.
void tighten_timer_slack();

// A wait longer than this is cut short and simply looped; a due time far ahead cannot overflow the wait.
inline constexpr uint64_t kLongestWaitMicros = 3'600'000'000;

// Delivers every item when `clock` reaches its `at`, smallest (at, seq) first; returns when every sender is
// gone, dropping what still waits. Never polls: it sleeps until the earliest due time or the next arrival.
// `clock` answers microseconds; `deliver` takes one payload by value. Scheduler thread only.
template <class D, class Clock, class Deliver>
void run_schedule(ScheduleReceiver<D> receiver, Clock clock, Deliver deliver) {
  struct Later {
    bool operator()(const Timed<D>& a, const Timed<D>& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  std::priority_queue<Timed<D>, std::vector<Timed<D>>, Later> heap;
  tighten_timer_slack();
  auto push = [&heap](Timed<D>&& timed) { heap.push(std::move(timed)); };
  for (;;) {
    const uint64_t now = clock();
    while (!heap.empty() && heap.top().at <= now) {
      // The heap's top is const; the item leaves the heap right after.
      Timed<D> due = std::move(const_cast<Timed<D>&>(heap.top()));
      heap.pop();
      deliver(std::move(due.item));
    }
    std::optional<std::chrono::microseconds> limit;
    if (!heap.empty()) {
      limit = std::chrono::microseconds(static_cast<int64_t>(std::min(heap.top().at - now, kLongestWaitMicros)));
    }
    if (receiver.take(push, limit) == ScheduleReceiver<D>::Wait::Closed) return;
  }
}

// "failed to spawn thread", through the process's fatal-error path.
[[noreturn]] void thread_spawn_failed();

// Spawns one detached thread running `run_schedule` with a new channel and answers its sending end. A thread
// that cannot be started is fatal.
template <class D, class Clock, class Deliver>
ScheduleSender<D> start_schedule(Clock clock, Deliver deliver) {
  auto [sender, receiver] = TimedChannel<Timed<D>>::make();
  try {
    std::thread([receiver = std::move(receiver), clock = std::move(clock), deliver = std::move(deliver)]() mutable {
      run_schedule<D>(std::move(receiver), std::move(clock), std::move(deliver));
    }).detach();
  } catch (const std::system_error&) {
    thread_spawn_failed();
  }
  return std::move(sender);
}

}  // namespace tavrin::shell::midi
