/*
 * Drives one `Midi` from several threads at once and then checks what must still hold when they
 * stop: sends arrive complete and in order per sender, the first input stays its port's lead, and
 * no budget or connection is left behind. The manual clock stays at 0 throughout, so a send timed
 * 0 is due at once. Where a background thread runs, the workers are joined before it is told to
 * stop, so their work overlaps with it. Delivery can go on after `send` returns, which is why the
 * closing checks wait or poll.
 */
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "midi/watch.h"

namespace tavrin::test::midistate {
namespace {

TEST(MidiConcurrency, EightSendersOfBothKindsAllArriveAndGiveTheBudgetBack) {
  MidiWorld w;
  const auto device = w.add_port(0, "Out", kDeviceOut);
  const uint64_t id = *w.midi->open_output("24:0");
  const uint64_t ump = *w.midi->registry.open_output("alsa:1:0");
  constexpr int kThreads = 8, kSends = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        // Sender t's send number i carries both as data bytes, in either format: t = 3, i = 5
        // gives 0x90 3 5 and the word 0x20900305.
        const std::vector<uint8_t> note = {0x90, static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        const std::vector<uint32_t> packet = {0x20900000u | (static_cast<uint32_t>(t) << 8) | static_cast<uint32_t>(i)};
        ASSERT_EQ(w.midi->send(id, note, 0), std::nullopt);
        ASSERT_EQ(w.midi->send_ump(ump, packet, 0), std::nullopt);
      }
    });
  }
  for (auto& s : senders) s.join();
  std::vector<midiseq::Event> events;
  // One wait may return part of the 800 notes, so it is repeated for the rest; an empty answer
  // fails the test instead of looping forever.
  while (events.size() < kThreads * kSends) {
    auto more = w.sequencer->wait_received(device, kThreads * kSends - events.size());
    ASSERT_FALSE(more.empty()) << "only " << events.size() << " arrived";
    events.insert(events.end(), more.begin(), more.end());
  }
  // Each sender's own sends keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : events) {
    ASSERT_EQ(e.bytes[2], next[e.bytes[1]]) << "sender " << int(e.bytes[1]);
    ++next[e.bytes[1]];
  }
  ASSERT_TRUE(eventually([&] { return w.alsa->sent().size() == kThreads * kSends; }));
  EXPECT_TRUE(eventually([&] { return waiting(*w.midi->budget) == 0; }));
}

TEST(MidiConcurrency, FanOutAndReleadRaceOpensAndCloses) {
  MidiWorld w;
  const auto device = w.add_port(0, "In", kDeviceIn);
  std::atomic<int> heard{0};
  w.midi->subscribers->add(w.midi->next_subscriber.fetch_add(1),
                           std::make_shared<shell::midi::InputListener>(
                               [&](const std::string&, const shell::midi::InputMessage&) { ++heard; }));
  RecordingPage page;
  // Opened before the churn threads start, so it has the lowest id on the port and must remain the
  // lead through every `relead`.
  const uint64_t steady = *w.midi->open_page_input("24:0", false, page);
  std::atomic<bool> running{true};
  std::thread emitter([&] {
    while (running) w.sequencer->emit(device, {0xF8}, 0);
  });
  std::vector<std::thread> churn;
  std::atomic<int> opened{0};
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        RecordingPage mine;
        auto id = w.midi->open_page_input("24:0", false, mine);
        ASSERT_TRUE(id) << id.error();
        w.midi->relead();
        ++opened;
        w.midi->close_input(*id);
      }
    });
  }
  for (auto& c : churn) c.join();
  EXPECT_GT(opened.load(), 0);
  running = false;
  emitter.join();
  {
    std::lock_guard guard(w.midi->leads->lock);
    EXPECT_EQ(w.midi->leads->map.at("24:0"), steady) << "the first input stays the lead";
  }
  EXPECT_GT(heard.load(), 0);
  w.midi->close_input(steady);
}

TEST(MidiConcurrency, RefreshesRaceCommandsAndPageLoads) {
  MidiWorld w;
  w.add_port(0, "A", kDeviceIn | kDeviceOut);
  w.add_port(1, "B", kDeviceIn | kDeviceOut);
  const auto a = listed_port("24:0", "classic");
  const auto b = listed_port("24:1", "classic");
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    bool both = true;
    while (running) {
      // Port 24:0 comes and goes between refreshes while 24:1 stays listed.
      w.classic->set_listing(both ? MidiPorts{{a, b}, {a, b}} : MidiPorts{{b}, {b}});
      both = !both;
      w.midi->refresh_ports();
    }
  });
  std::vector<std::thread> commands;
  for (int t = 0; t < 3; ++t) {
    commands.emplace_back([&, t] {
      RecordingPage page;
      for (int i = 0; i < 40; ++i) {
        const std::string port = i % 2 ? "24:0" : "24:1";
        if (auto out = w.midi->output_for(port); std::holds_alternative<uint64_t>(out)) {
          (void)w.midi->send(std::get<uint64_t>(out), std::vector<uint8_t>{0x90, 1, 1}, 0);
          // Outputs left open on the other rounds are found again by `output_for`, so a thread may
          // use one that another thread is closing; the result of the send above is therefore
          // ignored.
          if (i % 3 == 0) w.midi->close_output(std::get<uint64_t>(out));
        }
        if (auto in = w.midi->open_page_input(port, false, page)) w.midi->close_input(*in);
        if (auto ump = w.midi->registry.open_output("alsa:24:0")) {
          (void)w.midi->send_ump(*ump, std::vector<uint32_t>{0x20903C64}, 0);
        }
        // Thread 0 alone does this, at i = 0, 10, 20 and 30, while the other threads are still
        // opening and sending.
        if (t == 0 && i % 10 == 0) w.midi->on_page_load();
      }
    });
  }
  for (auto& c : commands) c.join();
  running = false;
  watcher.join();
  // With the threads joined nothing can reopen a connection, so this last page load must leave
  // both maps empty.
  w.midi->on_page_load();
  EXPECT_TRUE(w.midi->outputs->map.empty());
  EXPECT_TRUE(w.midi->inputs.map.empty());
  EXPECT_TRUE(eventually([&] { return waiting(*w.midi->budget) == 0; }));
}

}  // namespace
}  // namespace tavrin::test::midistate
