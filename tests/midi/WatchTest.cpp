/*
 * Checks how a fresh port listing is compared with the stored one, announced when it differs, and
 * used to close connections to ports that have gone. Tests change the listing through a sequencer
 * or through sources with a set listing, call refresh, then look at the recorded events and the
 * connection maps. Others cover a page load, which closes connections without touching the
 * listing, and the polling thread, which refreshes on its own and skips its work while the
 * sequencer check says no.
 */
#include <gtest/gtest.h>

#include "MidiWorld.h"
#include "midi/watch.h"

namespace tavrin::test::midistate {
namespace {

// The listings announced, as the JSON the event carries.
struct Announced {
  std::mutex mutex;
  std::vector<std::string> events;

  // The returned callback points back at this object, so the object has to outlive every use of
  // it. The lock matters when the callback runs on the polling thread while the test reads the
  // events.
  shell::midi::Announce announce() {
    return [this](const MidiPorts& ports) {
      std::lock_guard guard(mutex);
      events.push_back(shell::midi::to_json(ports));
    };
  }
  size_t count() {
    std::lock_guard guard(mutex);
    return events.size();
  }
  // Returns an empty string when nothing has been announced, so a failed search prints an empty
  // event instead of reading past the vector.
  std::string last() {
    std::lock_guard guard(mutex);
    return events.empty() ? "" : events.back();
  }
};

MidiPorts listing(std::vector<MidiPort> inputs, std::vector<MidiPort> outputs) {
  return MidiPorts{std::move(inputs), std::move(outputs)};
}

// The count goes 1, 2, 3, 4 over first listing, plug, rename and unplug. Refreshing again without
// a change has to leave it alone, or listeners would get an event at every poll.
TEST(MidiWatch, PlugRenameUnplugOnTheSequencerAnnounceOnceEach) {
  MidiWorld w(true);
  Announced seen;
  const auto announce = seen.announce();
  w.add_port(0, "Keys", kDeviceIn);
  shell::midi::refresh(*w.midi, announce);
  ASSERT_EQ(seen.count(), 1u) << "the first listing is a change";
  EXPECT_NE(seen.last().find("\"Synth:Keys 24:0\""), std::string::npos) << seen.last();
  shell::midi::refresh(*w.midi, announce);
  EXPECT_EQ(seen.count(), 1u) << "nothing changed";

  // Pads works in both directions, so it appears in both lists: two inputs together with Keys, but
  // only one output.
  const auto pads = w.add_port(1, "Pads", kDeviceIn | kDeviceOut);
  shell::midi::refresh(*w.midi, announce);
  ASSERT_EQ(seen.count(), 2u) << "plugged";
  EXPECT_EQ(w.midi->ports().inputs.size(), 2u);
  EXPECT_EQ(w.midi->ports().outputs.size(), 1u);

  // Renaming the client changes the names of its ports while the numbers 24:0 and 24:1 stay, so
  // comparing ids alone would miss it.
  w.sequencer->set_client_name(24, "Synth II");
  shell::midi::refresh(*w.midi, announce);
  ASSERT_EQ(seen.count(), 3u) << "renamed";
  EXPECT_NE(seen.last().find("\"Synth II:Pads 24:1\""), std::string::npos) << seen.last();

  w.sequencer->remove_port(pads);
  shell::midi::refresh(*w.midi, announce);
  ASSERT_EQ(seen.count(), 4u) << "unplugged";
  // Pads was the only output, so removing it empties that list while Keys remains an input.
  EXPECT_TRUE(w.midi->ports().outputs.empty());
  shell::midi::refresh(*w.midi, announce);
  EXPECT_EQ(seen.count(), 4u);
}

// Listings are compared without regard to order, so a source that reports the same ports in
// another order causes no event.
TEST(MidiWatch, ReorderedListingIsNoChange) {
  MidiWorld w;
  Announced seen;
  const auto a = listed_port("24:0", "classic");
  const auto b = listed_port("25:0", "classic");
  w.classic->set_listing(listing({a, b}, {b, a}));
  shell::midi::refresh(*w.midi, seen.announce());
  w.classic->set_listing(listing({b, a}, {a, b}));
  shell::midi::refresh(*w.midi, seen.announce());
  EXPECT_EQ(seen.count(), 1u);
  // Had the reordered listing replaced the stored one, 25:0 would now come first.
  EXPECT_EQ(w.midi->ports().inputs[0].id, "24:0") << "the stored listing is kept";
  auto renamed = b;
  // Only the output entry for 25:0 gets the new key; its input entry, id and name stay as they
  // were. One differing field in one direction is enough for an event.
  renamed.deviceKey = "25";
  w.classic->set_listing(listing({b, a}, {a, renamed}));
  shell::midi::refresh(*w.midi, seen.announce());
  EXPECT_EQ(seen.count(), 2u) << "every field counts";
}

// What gets closed follows from the change between two listings: a port that was in the stored one
// and is absent from the new one loses its connections.
TEST(MidiWatch, AVanishedPortClosesItsInputOutputLeadAndUmpConnections) {
  MidiWorld w;
  Announced seen;
  w.add_port(0, "Gone", kDeviceIn | kDeviceOut);
  w.add_port(1, "Stays", kDeviceIn | kDeviceOut);
  // This port can be opened but is in no listing given to refresh, so it can never count as having
  // vanished.
  w.add_port(2, "Never listed", kDeviceOut);
  const auto gone = listed_port("24:0", "classic");
  const auto stays = listed_port("24:1", "classic");
  const auto ump = listed_port("alsa:24:0", "alsa");
  w.classic->set_listing(listing({gone, stays}, {gone, stays}));
  w.alsa->set_listing(listing({ump}, {ump}));
  shell::midi::refresh(*w.midi, seen.announce());

  RecordingPage page;
  ASSERT_TRUE(w.midi->open_page_input("24:0", false, page));
  ASSERT_TRUE(w.midi->open_page_input("24:1", false, page));
  ASSERT_TRUE(w.midi->open_output("24:0"));
  ASSERT_TRUE(w.midi->open_output("24:1"));
  ASSERT_TRUE(w.midi->open_output("24:2"));
  // The registry keeps its own connections apart from the inputs and outputs maps, which is why
  // the counts below are 2 and 3 and these two are checked separately.
  ASSERT_TRUE(w.midi->registry.open_input("alsa:24:0", [](auto, auto) {}));
  auto ump_out = w.midi->registry.open_output("alsa:24:0");
  ASSERT_TRUE(ump_out);
  // A rename keeps every connection.
  auto renamed = gone;
  // The id stays 24:0, and connections are matched by id, so the new name is announced without
  // closing anything.
  renamed.name = "Renamed";
  w.classic->set_listing(listing({renamed, stays}, {renamed, stays}));
  shell::midi::refresh(*w.midi, seen.announce());
  EXPECT_EQ(seen.count(), 2u);
  EXPECT_EQ(w.midi->inputs.map.size(), 2u);
  EXPECT_EQ(w.midi->outputs->map.size(), 3u);

  w.classic->set_listing(listing({stays}, {stays}));
  // Both sources lose their port before the same refresh, so the two changes together make one
  // event, the third.
  w.alsa->set_listing(listing({}, {}));
  shell::midi::refresh(*w.midi, seen.announce());
  EXPECT_EQ(seen.count(), 3u);
  std::vector<std::string> input_ports, output_ports;
  for (const auto& [id, entry] : w.midi->inputs.map) input_ports.push_back(entry.port);
  for (const auto& [id, entry] : w.midi->outputs->map) output_ports.push_back(entry.port);
  // The map is not ordered by port, so the outputs are sorted before comparing. A single input
  // remains and needs no sorting.
  std::sort(output_ports.begin(), output_ports.end());
  EXPECT_EQ(input_ports, (std::vector<std::string>{"24:1"}));
  EXPECT_EQ(output_ports, (std::vector<std::string>{"24:1", "24:2"})) << "a port never listed is not judged";
  {
    // The leads map is read under its own lock; the block ends the lock before the later checks.
    std::lock_guard guard(w.midi->leads->lock);
    EXPECT_EQ(w.midi->leads->map.count("24:0"), 0u);
    EXPECT_EQ(w.midi->leads->map.count("24:1"), 1u);
  }
  EXPECT_EQ(*w.alsa->live_inputs, 0);
  EXPECT_FALSE(w.midi->registry.has_output(*ump_out));
}

// A failed listing is not an empty one. Treating it as empty would close 24:0 and announce that
// every port had gone, though nothing was unplugged.
TEST(MidiWatch, APrimaryListingFailureClosesNothingAndAnnouncesNothing) {
  MidiWorld w;
  Announced seen;
  w.add_port(0, "Out", kDeviceOut);
  const auto port = listed_port("24:0", "classic");
  w.classic->set_listing(listing({}, {port}));
  shell::midi::refresh(*w.midi, seen.announce());
  ASSERT_TRUE(w.midi->open_output("24:0"));
  w.classic->set_failure("MIDI support could not be initialized");
  EXPECT_EQ(w.midi->refresh_ports(), std::nullopt);
  shell::midi::refresh(*w.midi, seen.announce());
  EXPECT_EQ(seen.count(), 1u);
  EXPECT_EQ(w.midi->outputs->map.size(), 1u);
  // The listing from before the failure is still stored, so the next successful refresh has
  // something to compare with.
  EXPECT_EQ(w.midi->ports().outputs.size(), 1u);
}

// A page load ends the connections the old page opened, but keeps the stored listing and the
// subscribers, which do not belong to a page.
TEST(MidiWatch, PageLoadClosesEveryConnectionAndKeepsTheSubscriber) {
  MidiWorld w;
  w.add_port(0, "Both", kDeviceIn | kDeviceOut);
  const auto port = listed_port("24:0", "classic");
  w.classic->set_listing(listing({port}, {port}));
  ASSERT_TRUE(w.midi->refresh_ports());
  std::atomic<int> heard{0};
  // Added once, before the page load, and not again afterwards, so a message heard at the end
  // shows that the subscription survived.
  w.midi->subscribers->add(w.midi->next_subscriber.fetch_add(1),
                           std::make_shared<shell::midi::InputListener>(
                               [&](const std::string&, const shell::midi::InputMessage&) { ++heard; }));
  RecordingPage page;
  ASSERT_TRUE(w.midi->open_page_input("24:0", false, page));
  ASSERT_TRUE(w.midi->open_output("24:0"));
  ASSERT_TRUE(w.midi->registry.open_input("alsa:1:0", [](auto, auto) {}));
  auto ump_out = w.midi->registry.open_output("alsa:1:0");
  ASSERT_TRUE(ump_out);

  w.midi->on_page_load();
  EXPECT_TRUE(w.midi->inputs.map.empty());
  EXPECT_TRUE(w.midi->outputs->map.empty());
  EXPECT_TRUE(w.midi->leads->map.empty());
  EXPECT_EQ(*w.alsa->live_inputs, 0);
  EXPECT_FALSE(w.midi->registry.has_output(*ump_out));
  EXPECT_EQ(w.midi->ports().inputs.size(), 1u) << "the stored listing stays";

  // The next page's input reaches the unchanged subscription.
  RecordingPage next;
  auto id = w.midi->open_page_input("24:0", false, next);
  ASSERT_TRUE(id) << id.error();
  // If counting restarted, the new page would get an id the old page had already used, and a late
  // call with the old id could hit the new connection.
  EXPECT_EQ(*id, 2u) << "ids go on counting across page loads";
  // 0x90 is a note-on for the first channel, here with note 1 and velocity 1.
  w.sequencer->emit({24, 0}, {0x90, 1, 1}, 5);
  ASSERT_EQ(next.wait_json(1).size(), 1u);
  EXPECT_EQ(heard.load(), 1);
}

TEST(MidiWatch, ThePollThreadAnnouncesAPluggedPort) {
  MidiWorld w;
  // The thread outlives the test: it keeps what it announces to alive.
  auto seen = std::make_shared<Announced>();
  shell::midi::start_polling(
      w.midi, [seen](const MidiPorts& ports) { seen->announce()(ports); }, std::chrono::milliseconds(20));
  // The port is listed only after polling was started, and the test never calls refresh itself, so
  // the event can come only from the thread.
  w.classic->set_listing(listing({listed_port("24:0", "classic")}, {}));
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
  // The whole text is compared, which also fixes the field order, the null for a missing deviceKey
  // and the empty outputs list.
  EXPECT_EQ(seen->last(),
            R"({"inputs":[{"id":"24:0","name":"24:0 name","protocol":"midi1","source":"classic","deviceKey":null}],"outputs":[]})");
}

TEST(MidiWatch, WithoutASequencerThePollThreadSkipsEveryPollSilently) {
  // The machine's library and sources: polled without a sequencer they print at every poll, and polled with
  // one they announce its ports.
  auto library = shell::midi::rtmidi_library();
  // Shared and captured by value, because the polling thread may still call the check after the
  // test has returned.
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto midi = std::make_shared<Midi>(Midi::Setup{library, shell::midi::platform_sources(library),
                                                 shell::midi::clock_micros, [checks] {
                                                   // Counts the polls and answers that there is no
                                                   // sequencer, so the library and its sources should
                                                   // not be asked at all.
                                                   ++*checks;
                                                   return false;
                                                 }});
  auto seen = std::make_shared<Announced>();
  // Capturing starts before the thread does, so that output from the very first poll is caught
  // too.
  testing::internal::CaptureStderr();
  shell::midi::start_polling(
      midi, [seen](const MidiPorts& ports) { seen->announce()(ports); }, std::chrono::milliseconds(5));
  // A check after the third means three polls have been skipped whole.
  const bool polled = eventually([&] { return checks->load() >= 4; });
  // The capture is ended before the ASSERT that can leave the test early; googletest allows only
  // one capture of stderr at a time.
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(polled);
  EXPECT_EQ(seen->count(), 0u);
}

TEST(MidiWatch, WithoutASequencerOnlyTheFirstRefreshTriesTheLibrary) {
  auto library = shell::midi::rtmidi_library();
  auto midi = std::make_shared<Midi>(Midi::Setup{library, shell::midi::platform_sources(library),
                                                 shell::midi::clock_micros, [] { return false; }});
  testing::internal::CaptureStderr();
  (void)midi->refresh_ports();  // where there is no sequencer, ALSA and RtMidi say so here
  (void)testing::internal::GetCapturedStderr();
  // A second capture separates the later refreshes from the first, whose messages are thrown away
  // because they depend on the machine.
  testing::internal::CaptureStderr();
  // Each further refresh still reports failure with nullopt, but must print nothing, which shows
  // that the library is not tried again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(midi->refresh_ports(), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The null device opens both ways and a missing path does not. The root directory exists but
// cannot be opened for writing, so a check for mere existence would fail the last case.
TEST(MidiWatch, TheSequencerCheckAsksWhetherTheDeviceOpensForReadingAndWriting) {
  struct Case {
    const char* device;
    bool opens;
  };
  for (const Case& c : {Case{"/dev/null", true}, Case{"/nonexistent/snd/seq", false}, Case{"/", false}}) {
    EXPECT_EQ(shell::midi::sequencer_opens(c.device), c.opens) << c.device;
  }
}

}  // namespace
}  // namespace tavrin::test::midistate
