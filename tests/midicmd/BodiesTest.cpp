// The command bodies that the dispatcher's forms wrap, on the fake sequencer: the port listing with its
// announcement and watcher start, the UMP status, and the self-test ports with their notes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CommandWorld.h"

namespace tavrin::test::midicmd {
namespace {

namespace midi = shell::midi;

// Calls the MIDI command functions directly, with no dispatcher or page between, and checks both
// what they answer and what the fake sequencer holds afterwards. Tests that need ports build their
// own CommandWorld, so the first listing and the self-test publication start fresh in them.
// Announced stands in for the announcement and watcher callbacks; its lambdas keep a pointer to
// it, so it has to outlive the calls it is handed to. The threaded tests compare their counts only
// after joining the callers.
struct Announced {
  std::vector<std::string> events;
  int starts = 0;
  midi::Announce announce() {
    return [this](const midi::MidiPorts& ports) { events.push_back(midi::to_json(ports)); };
  }
  std::function<void()> start() {
    return [this] { ++starts; };
  }
};

// Looks in both directions, so a name among the inputs or the outputs is enough; an empty listing
// gives false.
bool lists(const midi::MidiPorts& ports, const std::string& name) {
  for (const auto& port : ports.inputs) {
    if (port.name == name) return true;
  }
  for (const auto& port : ports.outputs) {
    if (port.name == name) return true;
  }
  return false;
}

// The first listing has nothing before it to match, so it counts as a change. The three calls
// leave 1, 1 and 2 events, while the start count stays at 1.
TEST(MidiPortsCommand, TheFirstCallAnnouncesAndStartsTheWatcherOnceAndAPlugIsInBothEventAndAnswer) {
  CommandWorld world;
  Announced seen;
  auto first = midi::midi_ports(*world.midi, seen.announce(), seen.start());
  EXPECT_TRUE(lists(first, "Keys out"));
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0], midi::to_json(first));
  EXPECT_EQ(seen.starts, 1);

  auto second = midi::midi_ports(*world.midi, seen.announce(), seen.start());
  EXPECT_EQ(midi::to_json(second), midi::to_json(first));
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.starts, 1);

  // The start callback only counts, so no watcher runs here; the third call itself has to notice
  // the new port.
  int drums = world.sequencer->add_client("Drums", 1);
  world.sequencer->add_port(drums, 0, "Drum pads", midiseq::kTypeMidiGeneric, midivirtual::kOutCaps);
  auto plugged = midi::midi_ports(*world.midi, seen.announce(), seen.start());
  EXPECT_TRUE(lists(plugged, "Drum pads"));
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[1], midi::to_json(plugged));
  EXPECT_EQ(seen.starts, 1);
}

// The threads race on a state that has not been listed yet, the one moment when the start could be
// taken twice. The counter is atomic because the callback runs on whichever caller gets there
// first.
TEST(MidiPortsCommand, ConcurrentFirstCallsStartOneWatcher) {
  CommandWorld world;
  std::atomic<int> starts{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { midi::midi_ports(*world.midi, [](const midi::MidiPorts&) {}, [&] { ++starts; }); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(starts.load(), 1);
}

// A source that answers a fixed UMP status, or none.
class StatusSource final : public midi::PortSource {
 public:
  StatusSource(std::string name, std::optional<midi::Midi2Status> status) : name_(std::move(name)), status_(status) {}
  std::string_view name() const override { return name_; }
  midi::Result<midi::MidiPorts> list() override { return midi::MidiPorts{}; }
  std::optional<midi::Midi2Status> midi2() override { return status_; }
  midi::Result<std::unique_ptr<midi::KeepAlive>> open_input(std::string_view, midi::UmpSink) override {
    return midi::Error{"none"};
  }
  midi::Result<std::unique_ptr<midi::UmpSend>> open_output(std::string_view) override { return midi::Error{"none"}; }

 private:
  std::string name_;
  std::optional<midi::Midi2Status> status_;
};

// An empty optional is the good answer here. The text "missing" also covers having no sources, and
// having sources that report nothing.
TEST(MidiUmpStatusCommand, NullWhenAnySourceIsReadyElseMissing) {
  {
    CommandWorld world;  // the fake libasound carries UMP
    EXPECT_EQ(midi::midi_ump_status(*world.midi), std::nullopt);
  }
  using S = midi::Midi2Status;
  struct Row {
    std::vector<std::optional<S>> answers;
    std::optional<std::string> status;
  };
  // The last two rows show that order does not matter: a Missing met before a Ready must not
  // settle the answer, and a Missing after a Ready must not undo it.
  const std::vector<Row> rows = {
      {{}, "missing"},
      {{std::nullopt, std::nullopt}, "missing"},
      {{S::Missing}, "missing"},
      {{std::nullopt, S::Missing, S::Ready}, std::nullopt},
      {{S::Ready, S::Missing}, std::nullopt},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::shared_ptr<midi::PortSource>> sources;
    for (size_t s = 0; s < rows[i].answers.size(); ++s) {
      sources.push_back(std::make_shared<StatusSource>("s" + std::to_string(s), rows[i].answers[s]));
    }
    // Neither a port library nor a clock is given, so the status has to come from the sources
    // alone.
    Midi state(Midi::Setup{nullptr, std::move(sources)});
    EXPECT_EQ(midi::midi_ump_status(state), rows[i].status);
  }
}

TEST(MidiClockCommand, IsTheShellClock) {
  // Both comparisons allow equality, because readings this close together can fall in the same
  // microsecond.
  const uint64_t before = midi::clock_micros();
  const uint64_t now = midi::midi_clock_now();
  const uint64_t after = midi::clock_micros();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The first argument says whether a self-test was requested. The refusal must come before
// publication, so the sequencer is checked as well as the error text.
TEST(SelfTestPorts, OutsideASelfTestBothRefuseBeforeTouchingAnyPort) {
  CommandWorld world;
  for (bool write : {false, true}) {
    SCOPED_TRACE(write);
    EXPECT_EQ(midi::midi_self_test_port(false, *world.midi, write).error(), "the self-test was not requested");
    EXPECT_EQ(midi::midi_self_test_ump_port(false, *world.midi, write).error(), "the self-test was not requested");
  }
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 0u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 0u);
}

TEST(SelfTestPorts, PublishOnceAndAnswerTheSameName) {
  CommandWorld world;
  for (int i = 0; i < 2; ++i) {
    auto port = midi::midi_self_test_port(true, *world.midi, false);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(port.value(), "Tavrin Self-Test");
    auto ump = midi::midi_self_test_ump_port(true, *world.midi, false);
    ASSERT_TRUE(ump) << ump.error();
    EXPECT_EQ(ump.value(), "Tavrin Self-Test MIDI 2.0");
  }
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 1u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 1u);
  // Page loads leave them published.
  world.midi->on_page_load();
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 1u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 1u);
}

// The note is played in the call that creates the port, when it has no subscriber yet, and that
// must still succeed.
TEST(SelfTestPorts, AFirstCallWithWritePublishesAndPlaysTheNote) {
  CommandWorld world;
  ASSERT_TRUE(midi::midi_self_test_port(true, *world.midi, true).ok());
  auto port = world.port_named("Tavrin Self-Test");
  ASSERT_TRUE(port);
  // Nobody listened to the first note; the next reaches a subscriber.
  ASSERT_TRUE(world.sequencer->subscribe(*port, world.in));
  ASSERT_TRUE(midi::midi_self_test_port(true, *world.midi, true).ok());
  auto heard = world.sequencer->wait_received(world.in, 1);
  // Exactly one event shows that the unheard first note was not kept back for the new subscriber.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 1u);
}

TEST(SelfTestPorts, AnInputOnTheMidi1PortReceivesTheNoteAsAnInputMessage) {
  CommandWorld world;
  ASSERT_TRUE(midi::midi_self_test_port(true, *world.midi, false).ok());
  auto port = world.port_named("Tavrin Self-Test");
  ASSERT_TRUE(port);
  RecordingPage page;
  auto input = world.midi->open_page_input(port->text(), false, page);
  ASSERT_TRUE(input) << input.error();
  world.clock.set(5'000'000);
  ASSERT_TRUE(midi::midi_self_test_port(true, *world.midi, true).ok());
  auto json = page.wait_json(1);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(webview::Json::parse(json[0])["bytes"], webview::Json::array({144, 60, 100}));
}

TEST(SelfTestPorts, AUmpInputOnTheMidi2PortReceivesTheNoteWords) {
  CommandWorld world;
  ASSERT_TRUE(midi::midi_self_test_ump_port(true, *world.midi, false).ok());
  auto port = world.port_named("Tavrin Self-Test MIDI 2.0");
  ASSERT_TRUE(port);
  RecordingPage page;
  auto input = midi::midi_open_ump_input(*world.midi, CommandWorld::ump_id(*port), page);
  ASSERT_TRUE(input) << input.error();
  // Moving the clock off its starting 1,000,000 tells a stamp taken on arrival from one taken when
  // the input was opened.
  world.clock.set(7'000'000);
  ASSERT_TRUE(midi::midi_self_test_ump_port(true, *world.midi, true).ok());
  // The lock is kept while the frame is read, because frames may be added from another thread. The
  // predicate covers a frame that arrived before the wait began.
  std::unique_lock guard(page.log->mutex);
  ASSERT_TRUE(page.log->arrived.wait_for(guard, std::chrono::seconds(20), [&] { return !page.log->frames.empty(); }));
  auto frame = decode_frame(page.log->frames[0]);
  // Together the words are one MIDI 2.0 note-on: type 4, status 0x90 and note 0x3C, then a 16-bit
  // velocity of 0xFFFF in the top half of the second word.
  EXPECT_EQ(frame.words, (std::vector<uint32_t>{0x40903C00, 0xFFFF0000}));
  EXPECT_EQ(frame.stamp, 7'000'000u);
}

// The UMP port fails while its sequencer port is created, the MIDI 1.0 port while its client is.
// Remembering either as published would make the next call answer the name of a port that does not
// exist.
TEST(SelfTestPorts, AFailedPublicationStoresNothingAndTheNextCallTriesAgain) {
  CommandWorld world;
  world.control.fail("snd_seq_create_simple_port", 12);
  auto failed = midi::midi_self_test_ump_port(true, *world.midi, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 0u);
  world.control.heal("snd_seq_create_simple_port");
  EXPECT_TRUE(midi::midi_self_test_ump_port(true, *world.midi, false).ok());
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 1u);

  world.sequencer->set_client_creation_fails(true);
  EXPECT_FALSE(midi::midi_self_test_port(true, *world.midi, false).ok());
  world.sequencer->set_client_creation_fails(false);
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 0u);
  EXPECT_TRUE(midi::midi_self_test_port(true, *world.midi, false).ok());
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 1u);
}

// The MIDI 1.0 port is published and subscribed to before the threads start, so none of the 4 × 10
// = 40 notes goes unheard. The UMP port is left unpublished, which makes its first publication the
// contested one.
TEST(SelfTestPorts, ConcurrentCallsPublishOnePortAndEveryNoteGoesOut) {
  CommandWorld world;
  ASSERT_TRUE(midi::midi_self_test_port(true, *world.midi, false).ok());
  ASSERT_TRUE(world.sequencer->subscribe(*world.port_named("Tavrin Self-Test"), world.in));
  constexpr int kThreads = 4;
  constexpr int kNotes = 10;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kNotes; ++i) {
        failures += midi::midi_self_test_port(true, *world.midi, true).ok() ? 0 : 1;
        failures += midi::midi_self_test_ump_port(true, *world.midi, i % 2 == 0).ok() ? 0 : 1;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(world.ports_named("Tavrin Self-Test"), 1u);
  EXPECT_EQ(world.sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 1u);
  auto heard = world.sequencer->wait_received(world.in, kThreads * kNotes);
  EXPECT_EQ(heard.size(), size_t{kThreads * kNotes});
  for (const auto& event : heard) EXPECT_EQ(event.bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

// Four threads share one state for 40 rounds each. The real clock is chosen so that sends queued
// 500 µs ahead come due without the test moving time.
TEST(CommandRaces, ListingsOpensSendsAndClearsAtOnce) {
  CommandWorld world(true);
  auto& state = *world.midi;
  auto ump = state.registry.open_output(CommandWorld::ump_id(world.synth_port));
  ASSERT_TRUE(ump) << ump.error();
  const uint64_t umpOutput = ump.value();
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) midi::midi_ports(state, [](const midi::MidiPorts&) {}, [] {});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto input = state.open_page_input(world.keys_out.text(), i % 2 == 0, RecordingPage{});
      if (!input) ++failures;
      // Emitting just before the close lets closing meet a delivery that is still under way.
      world.sequencer->emit(world.keys_out, {0x90, 0x3C, 0x64}, 1);
      if (input) state.close_input(input.value());
    }
  });
  threads.emplace_back([&] {
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    for (int i = 0; i < kRounds; ++i) {
      auto output = state.open_output(world.keys_in.text());
      if (!output) {
        ++failures;
        continue;
      }
      // A send answers with an error or nothing, so a true result is a failure. The clear may fall
      // before or after the 500 µs are up; the immediate send after it must work either way.
      if (state.send(output.value(), note, midi::clock_micros() + 500)) ++failures;
      state.clear_output(output.value());
      if (state.send(output.value(), note, 0)) ++failures;
      state.close_output(output.value());
    }
  });
  threads.emplace_back([&] {
    const uint32_t words[] = {0x20903C40};
    for (int i = 0; i < kRounds; ++i) {
      if (state.send_ump(umpOutput, words, i % 2 == 0 ? 0 : midi::clock_micros() + 500)) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Queued sends may still be waiting when the threads end, hence the polling. Reaching 0 shows
  // that sent, cleared and closed sends gave back their reservations; a leak would hold the count
  // above 0.
  EXPECT_TRUE(midistate::eventually([&] { return midi::waiting(*state.budget) == 0; }));
}

}  // namespace
}  // namespace tavrin::test::midicmd
