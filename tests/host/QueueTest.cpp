// The event queue and its dispatcher thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "player/events.h"

namespace tavrin::host_test {
namespace {

namespace events = shell::player::events;
using events::EventQueue;
using events::FrameCounts;

// Puts an `EventQueue` between two observable ends: callbacks that record into the rig, and a
// receiver that holds the forwarded texts. Tests push, check totals and callback results, then
// call `drain()`. The callbacks capture `this`, so the rig must stay where it was built.
struct QueueRig {
  explicit QueueRig(size_t capacity = events::kQueueCapacity) {
    auto [s, r] = events::TextChannel::bounded(capacity);
    receiver.emplace(std::move(r));
    queue = std::make_shared<EventQueue>(std::move(s), [this] { windowClosed++; },
                                         [this](std::string_view text) { routes.emplace_back(text); });
  }
  // Uses up the queue: afterwards `queue` is null, so `frame_counts()` and `dropped()` have to be
  // read before this call.
  std::vector<std::string> drain() {
    // Nothing else holds a sender once the queue is gone, so the receiver ends after the last text.
    queue.reset();
    std::vector<std::string> texts;
    while (auto text = receiver->recv()) texts.push_back(*text);
    return texts;
  }
  std::optional<events::Receiver> receiver;
  std::shared_ptr<EventQueue> queue;
  std::atomic<int> windowClosed{0};
  std::vector<std::string> routes;
};

TEST(EventQueue, FrameTimesAddUpAndEveryTextIsStillForwarded) {
  QueueRig rig;
  const std::string tick = R"({"frames":3,"kind":"frameTime","presented":2,"skipped":1,"version":1})";
  rig.queue->push(tick);
  rig.queue->push(tick);
  // Two ticks of 3 frames, 2 presented and 1 skipped give 6, 4 and 2. The totals are read straight
  // after the pushes, so they must be up to date when `push` returns.
  EXPECT_EQ(rig.queue->frame_counts(), (FrameCounts{6, 4, 2}));
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{tick, tick}));
}

TEST(EventQueue, TextsThatAreNotFrameTimesChangeNoTotals) {
  // Each text breaks one condition: a negative, fractional, quoted, missing or repeated count, a
  // count of 2^64 (one more than 64 bits hold), another kind, trailing characters, a kind that is
  // an array, or no object at all. Most still carry a valid `presented` of 2, so adding only the
  // good fields would show in the totals.
  const std::vector<std::string> texts = {
      R"({"frames":-1,"kind":"frameTime","presented":2,"skipped":1})",
      R"({"frames":1.0,"kind":"frameTime","presented":2,"skipped":1})",
      R"({"frames":"3","kind":"frameTime","presented":2,"skipped":1})",
      R"({"kind":"frameTime","presented":2,"skipped":1})",
      R"({"frames":18446744073709551616,"kind":"frameTime","presented":2,"skipped":1})",
      R"({"frames":3,"frames":4,"kind":"frameTime","presented":2,"skipped":1})",
      R"({"kind":"clock","note":"frameTime","frames":3,"presented":2,"skipped":1})",
      R"({"kind":"frameTime","frames":3,"presented":2,"skipped":1} trailing)",
      R"({"kind":["frameTime"],"frames":3,"presented":2,"skipped":1})",
      R"(["frameTime",3,2,1])",
  };
  QueueRig rig;
  for (const auto& text : texts) rig.queue->push(text);
  EXPECT_EQ(rig.queue->frame_counts(), (FrameCounts{0, 0, 0}));
  EXPECT_EQ(rig.drain(), texts);
}

TEST(EventQueue, HandlersRunOnlyForTheirOwnKind) {
  QueueRig rig;
  const std::string route = R"({"kind":"frameRoute","route":"copy","version":1})";
  rig.queue->push(route);
  rig.queue->push(R"({"kind":"windowClosed","version":1})");
  // The kind names appear only inside values here.
  rig.queue->push(R"({"kind":"diagnostic","message":"\"frameRoute\"","version":1})");
  rig.queue->push(R"({"kind":"diagnostic","message":"\"windowClosed\"","version":1})");
  // A repeated `kind` key selects no handler, even though its first value is a known one;
  // `windowClosed` stays at 1. All five texts are still forwarded.
  rig.queue->push(R"({"kind":"windowClosed","kind":"x"})");
  EXPECT_EQ(rig.windowClosed.load(), 1);
  EXPECT_EQ(rig.routes, std::vector<std::string>{route});
  EXPECT_EQ(rig.drain().size(), 5u);
}

TEST(EventQueue, AFullQueueDropsTheNewestAndKeepsTheFirstInOrder) {
  QueueRig rig;
  // Nothing reads during the loop, so 4097 pushes overfill the default capacity of 4096 by exactly
  // one. The literals pin that capacity: changing `kQueueCapacity` means changing them too.
  for (int i = 0; i < 4097; ++i) rig.queue->push("{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(rig.queue->dropped(), 1u);
  auto texts = rig.drain();
  ASSERT_EQ(texts.size(), 4096u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(texts[i], "{\"n\":" + std::to_string(i) + "}");
}

TEST(EventQueue, WithoutItsReceiverEveryTextIsDropped) {
  QueueRig rig;
  rig.receiver.reset();
  for (int i = 0; i < 5; ++i) rig.queue->push("{}");
  rig.queue->push_diagnostic("warn", "x");
  // Five pushes and one diagnostic: the queue's own diagnostics count as dropped like any other
  // text.
  EXPECT_EQ(rig.queue->dropped(), 6u);
}

TEST(EventQueue, DiagnosticsAreCompactWithTheirKeysInOrder) {
  QueueRig rig;
  rig.queue->push_diagnostic("warn", "x");
  rig.queue->push_diagnostic("info", "a \"quoted\"\nline");
  // Compared as raw text, so spacing and key order matter. The real newline in the message has to
  // come out as the two characters `\n`.
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{
                             R"({"kind":"diagnostic","level":"warn","message":"x","version":1})",
                             R"({"kind":"diagnostic","level":"info","message":"a \"quoted\"\nline","version":1})"}));
}

TEST(EventQueue, TheCallbackIgnoresNullPointersAndRepairsItsText) {
  QueueRig rig;
  events::on_event(nullptr, "{}", 2);
  events::on_event(rig.queue.get(), nullptr, 4);
  events::on_event(rig.queue.get(), "", 0);
  // The length of 9 ends at the closing brace, so `tail` must not be read. The byte 0xFF is not
  // valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. An empty text with a valid
  // pointer is forwarded, unlike a null one.
  events::on_event(rig.queue.get(), "{\"a\":\"\xff\"}tail", 9);
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"", "{\"a\":\"\xEF\xBF\xBD\"}"}));
}

// Thread names of this process.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread can end between the listing and this open; its name is then read as empty and
    // matches nothing.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// Compares with `tavrin-player-e`, the first 15 bytes of the full name, so other threads that
// share this beginning count too. Callers therefore compare with a count taken beforehand.
int dispatchers() {
  int count = 0;
  // Linux keeps 15 bytes of a thread's name.
  for (const auto& name : threadNames()) count += name == std::string("tavrin-player-events").substr(0, 15);
  return count;
}

// Polls for about five seconds, 500 rounds of 10 ms, and checks once more after the last sleep.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(Dispatcher, ItRunsUntilTheLastHolderOfTheQueueLetsGo) {
  const int before = dispatchers();
  auto [sender, receiver] = events::TextChannel::bounded(events::kQueueCapacity);
  auto queue = std::make_shared<EventQueue>(std::move(sender), nullptr, nullptr);
  auto page = std::make_shared<events::PageChannel>();
  ASSERT_TRUE(events::spawn_dispatcher(std::move(receiver), page, {}).ok());
  ASSERT_TRUE(waitFor([&] { return dispatchers() == before + 1; }));
  // The second reference keeps the sender alive after `queue` is reset, so the dispatcher has to
  // keep running.
  auto second = queue;
  queue.reset();
  // Texts without a page are observed and discarded; the thread goes on.
  for (int i = 0; i < 100; ++i) second->push("{\"kind\":\"clock\",\"timeMs\":1}");
  // Gives a dispatcher that ended too early time to disappear before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dispatchers(), before + 1);
  second.reset();
  EXPECT_TRUE(waitFor([&] { return dispatchers() == before; }));
  // The thread let go of its slot reference as it ended.
  EXPECT_TRUE(waitFor([&] { return page.use_count() == 1; }));
}

TEST(Dispatcher, PushesFromManyThreadsAllArriveOrDropWithoutBlocking) {
  // With room for only 64 texts, four fast writers can outrun the reader, so drops are possible
  // but their number varies from run to run.
  QueueRig rig(64);
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    while (rig.receiver->recv()) received++;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        rig.queue->push(R"({"frames":1,"kind":"frameTime","presented":1,"skipped":0})");
      }
    });
  }
  for (auto& w : writers) w.join();
  auto counts = rig.queue->frame_counts();
  auto dropped = rig.queue->dropped();
  // The totals are read before this, as the queue is gone afterwards. Letting go of it ends the
  // reader's `recv()` loop; joining first would wait forever.
  rig.queue.reset();
  reader.join();
  EXPECT_EQ(counts, (FrameCounts{8000, 8000, 0}));
  // Only the sum is fixed: 4 writers times 2000 texts is 8000, each either received or dropped.
  // The frame totals reach 8000 regardless, because dropped texts are counted too.
  EXPECT_EQ(received.load() + dropped, 8000u);
}

}  // namespace
}  // namespace tavrin::host_test
