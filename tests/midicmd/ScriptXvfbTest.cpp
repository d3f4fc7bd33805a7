// The MIDI commands through the shell's dispatcher, on an application whose managed MIDI state and virtual
// ports stand on the fake sequencer. Channels here have no page behind them; what reaches a page is shown by
// the page test.
#include "ScriptFixture.h"

#include <glib.h>

#include <future>

// After the fixture, whose `testing::` means gtest.
#include "AllocationCounter.h"

namespace tavrin::test::midicmd {
namespace {

// Drives the MIDI commands by name with JSON arguments and checks the exact text or value that
// comes back, along with its effect on the fake sequencer. Except in the large-id test, the
// fixture's helpers dispatch a command and read its reply as soon as dispatch returns. The clock
// stands at 1,000,000 until a test moves it, so a send with a later time stays queued until then.
// Connection ids come from counters in the state that a test's own world holds, which is why tests
// can expect literal ids.
bool hasPortNamed(const Json& list, const std::string& name) {
  for (const auto& port : list) {
    if (port["name"] == name) return true;
  }
  return false;
}

TEST_F(MidiScript, PortsStatusClockAndTheVirtualPorts) {
  auto first = ok("midi_ports");
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(hasPortNamed(first["inputs"], "Keys out")) << first.dump();
  EXPECT_TRUE(hasPortNamed(first["outputs"], "Keys in")) << first.dump();
  // Synth is left out of the MIDI 1.0 listing, so finding it here shows that the UMP source's
  // ports are merged into the same answer.
  EXPECT_TRUE(hasPortNamed(first["inputs"], "Synth")) << first.dump();
  EXPECT_EQ(call("midi_ports").text, call("midi_ports").text);
  // Keys in the order the listing writes them.
  EXPECT_EQ(call("midi_ports").text.rfind(R"({"inputs":[{"id":)", 0), 0u);

  int drums = world_->sequencer->add_client("Drums", 1);
  world_->sequencer->add_port(drums, 0, "Drum pads", midiseq::kTypeMidiGeneric, midivirtual::kOutCaps);
  EXPECT_TRUE(hasPortNamed(ok("midi_ports")["inputs"], "Drum pads"));

  EXPECT_EQ(ok("midi_ump_status"), Json(nullptr));

  auto a = ok("midi_clock_now");
  auto b = ok("midi_clock_now");
  ASSERT_TRUE(a.is_number_unsigned() && b.is_number_unsigned());
  EXPECT_LE(a.get<uint64_t>(), b.get<uint64_t>());

  EXPECT_EQ(call("midi_virtual_ports_status").text, R"({"on":false,"midi2":false,"reason":null})");
  EXPECT_EQ(call("midi_virtual_ports_set", Json{{"on", true}}).text, R"({"on":true,"midi2":true,"reason":null})");
  // Switching the virtual ports on adds two entries to the inputs, told apart by fixed ids rather
  // than by a sequencer address.
  auto withVirtual = ok("midi_ports");
  bool midi1 = false, midi2 = false;
  for (const auto& port : withVirtual["inputs"]) {
    midi1 = midi1 || port["id"] == "virtual:midi1";
    midi2 = midi2 || port["id"] == "virtual:midi2";
  }
  EXPECT_TRUE(midi1 && midi2) << withVirtual.dump();
  EXPECT_EQ(call("midi_virtual_ports_set", Json{{"on", false}}).text, R"({"on":false,"midi2":false,"reason":null})");
  EXPECT_FALSE(hasPortNamed(ok("midi_ports")["inputs"], "Tavrin MIDI 2.0"));
}

TEST_F(MidiScript, ConnectionIdsFailedOpensAndWrongSources) {
  const std::string keysOut = world_->keys_out.text();
  const std::string keysIn = world_->keys_in.text();
  // MIDI 1.0 inputs and outputs draw from one counter, giving 0 and then 1. UMP connections have a
  // counter of their own, so the third open starts again at 0.
  EXPECT_EQ(ok("midi_open_input", openInput(keysOut)), 0);
  EXPECT_EQ(ok("midi_open_output", Json{{"id", keysIn}}), 1);
  EXPECT_EQ(ok("midi_open_ump_input", openUmpInput(CommandWorld::ump_id(world_->synth_port))), 0);

  // The MIDI 1.0 commands take a bare address, so a prefixed id is looked up whole and not found.
  // The UMP commands need the prefix: without one no source matches, and with "classic:" the
  // source is found but opens no UMP output.
  EXPECT_EQ(fails("midi_open_input", openInput("alsa:" + keysOut)), "no MIDI input alsa:" + keysOut);
  EXPECT_EQ(fails("midi_open_output", Json{{"id", "77:7"}}), "no MIDI output 77:7");
  EXPECT_EQ(fails("midi_open_ump_input", openUmpInput(keysOut)), "no MIDI port source holds " + keysOut);
  EXPECT_EQ(fails("midi_open_ump_output", Json{{"id", "classic:" + keysIn}}),
            "classic opens no UMP output " + keysIn);
  // The failures took no id.
  EXPECT_EQ(ok("midi_open_input", openInput(keysOut)), 2);
  // The UMP input above took 0, and the two failed UMP opens in between used nothing, so this
  // output gets 1.
  EXPECT_EQ(ok("midi_open_ump_output", Json{{"id", CommandWorld::ump_id(world_->synth_port)}}), 1);

  for (const char* command : {"midi_close_input", "midi_close_output", "midi_clear_output", "midi_close_ump_input",
                              "midi_close_ump_output"}) {
    SCOPED_TRACE(command);
    // Closing or clearing an id that is not open succeeds with null, so a page may repeat a close
    // without handling an error.
    auto answer = call(command, Json{{"connection", 4000}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "null");
  }
  // Ids are never reused.
  EXPECT_EQ(call("midi_close_input", Json{{"connection", 2}}).text, "null");
  EXPECT_EQ(ok("midi_open_input", openInput(keysOut)), 3);
}

TEST_F(MidiScript, SixtyFourInputsThenTheLimitWhileOutputsStillOpen) {
  const std::string keysOut = world_->keys_out.text();
  for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ(ok("midi_open_input", openInput(keysOut)), i);
  EXPECT_EQ(fails("midi_open_input", openInput(keysOut)), "at most 64 MIDI connections of a kind may be open");
  // The limit counts inputs and outputs apart, but the ids are shared: inputs hold 0 to 63, the
  // refused open took none, and this output gets 64. Closing input 10 then frees a place, not its
  // number, so the next input is 65.
  EXPECT_EQ(ok("midi_open_output", Json{{"id", world_->keys_in.text()}}), 64);
  EXPECT_EQ(call("midi_close_input", Json{{"connection", 10}}).text, "null");
  EXPECT_EQ(ok("midi_open_input", openInput(keysOut)), 65);
  EXPECT_EQ(fails("midi_open_input", openInput(keysOut)), "at most 64 MIDI connections of a kind may be open");
}

TEST_F(MidiScript, AClearDropsQueuedSendsAndALaterSendGoesOut) {
  const uint64_t output = ok("midi_open_output", Json{{"id", world_->keys_in.text()}}).get<uint64_t>();
  // This equals the clock's starting value, so the sends below are 500, 900 and 1000 µs ahead and
  // none can leave before the clock moves.
  const uint64_t t = 1'000'000;
  EXPECT_EQ(call("midi_send", sendBytes(output, {0x90, 0x3C, 0x64}, t + 500)).text, "null");
  EXPECT_EQ(call("midi_send", sendBytes(output, {0x90, 0x3E, 0x64}, t + 900)).text, "null");
  EXPECT_EQ(call("midi_clear_output", Json{{"connection", output}}).text, "null");
  EXPECT_EQ(call("midi_send", sendBytes(output, {0x80, 0x3C, 0x00}, t + 1000)).text, "null");
  // By t + 2000 the three sends would have been due. Only the one queued after the clear may
  // arrive.
  world_->clock.set(t + 2000);
  auto heard = world_->sequencer->wait_received(world_->keys_in, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, (std::vector<uint8_t>{0x80, 0x3C, 0x00}));
  // The cleared sends are gone for good, not late.
  EXPECT_EQ(call("midi_send", sendBytes(output, {0xC0, 0x05}, 0)).text, "null");
  heard = world_->sequencer->wait_received(world_->keys_in, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, (std::vector<uint8_t>{0xC0, 0x05}));
}

TEST_F(MidiScript, UmpSendsKeepTheirOrderOfChecks) {
  const std::string synth = CommandWorld::ump_id(world_->synth_port);
  const uint64_t input = ok("midi_open_ump_input", openUmpInput(synth)).get<uint64_t>();
  const uint64_t output = ok("midi_open_ump_output", Json{{"id", synth}}).get<uint64_t>();
  ASSERT_EQ(input, 0u);
  ASSERT_EQ(output, 1u);
  const uint64_t t = 1'000'000;
  const std::vector<uint32_t> note = {0x20903C40};
  // Exactly 60,000,000 µs ahead is still accepted; one microsecond more is refused.
  EXPECT_EQ(call("midi_send_ump", sendUmp(output, note, t + 60'000'000)).text, "null");
  EXPECT_EQ(fails("midi_send_ump", sendUmp(output, note, t + 60'000'001)),
            "a MIDI send may be queued at most 60000000 µs ahead");
  // The horizon comes first, even for an unknown id; then the framing; then empty words answer null.
  EXPECT_EQ(fails("midi_send_ump", sendUmp(999, {}, t + 60'000'001)),
            "a MIDI send may be queued at most 60000000 µs ahead");
  EXPECT_EQ(call("midi_send_ump", sendUmp(999, {}, t)).text, "null");
  EXPECT_EQ(fails("midi_send_ump", sendUmp(999, std::vector<uint32_t>(4097, 0x20903C40), t)),
            "a UMP batch may hold at most 4096 words");
  // Type 0x4 packets are two words long and only one is given. The framing error wins over the
  // unknown id 999.
  EXPECT_EQ(fails("midi_send_ump", sendUmp(999, {0x40903C00}, t)), "the packet at word 0 (message type 0x4) needs 2 words");
  // UMP inputs and outputs share a counter, so id 0 belongs to the input and cannot also name an
  // output.
  EXPECT_EQ(fails("midi_send_ump", sendUmp(input, note, t)), "no open UMP output 0");
  EXPECT_EQ(fails("midi_send_ump", sendUmp(999, note, t)), "no open UMP output 999");
  // A past time goes out at once.
  EXPECT_EQ(call("midi_send_ump", sendUmp(output, {0x20903C41}, 0)).text, "null");
  // Only the past send arrives, because the note accepted earlier is still a minute ahead of the
  // unmoved clock.
  EXPECT_EQ(world_->sequencer->wait_received(world_->synth_port, 1).size(), 1u);
}

TEST_F(MidiScript, SendsReservingExactlyTheBudgetPassAndOneUnitMoreWaitsForDelivery) {
  const std::string synth = CommandWorld::ump_id(world_->synth_port);
  const uint64_t output = ok("midi_open_ump_output", Json{{"id", synth}}).get<uint64_t>();
  const uint64_t at = 1'000'000 + 1000;
  // 1,024 four-word packets cost 1,024 × (64 + 16) = 81,920; 204 of those and one send of 65,536 fill
  // 16,777,216 exactly.
  std::vector<uint32_t> full;
  // Four words for each of 1,024 packets is 4,096 words, the most that one batch may hold.
  for (int i = 0; i < 1024; ++i) full.insert(full.end(), {0x50000000, 1, 2, 3});
  std::vector<uint32_t> last;
  // A packet costs 64 plus 4 per word. The 814 four-word packets cost 80 each (65,120), the 2
  // two-word ones 72 each (144) and the 4 one-word ones 68 each (272), which adds up to 65,536.
  for (int i = 0; i < 814; ++i) last.insert(last.end(), {0x50000000, 1, 2, 3});
  for (int i = 0; i < 2; ++i) last.insert(last.end(), {0x30000000, 0});
  for (int i = 0; i < 4; ++i) last.push_back(0x20903C40);
  for (int i = 0; i < 204; ++i) ASSERT_EQ(call("midi_send_ump", sendUmp(output, full, at)).text, "null") << i;
  ASSERT_EQ(call("midi_send_ump", sendUmp(output, last, at)).text, "null");
  EXPECT_EQ(shell::midi::waiting(*world_->midi->budget), 16'777'216u);
  EXPECT_EQ(fails("midi_send_ump", sendUmp(output, {0x20903C40}, at)), "too many MIDI sends are waiting");
  // Byte sends draw on the same budget as UMP sends, so even a single byte on another connection
  // is refused.
  EXPECT_EQ(fails("midi_send", sendBytes(ok("midi_open_output", Json{{"id", world_->keys_in.text()}}).get<uint64_t>(),
                                         {0xF8}, at)),
            "too many MIDI sends are waiting");
  world_->clock.set(at + 1000);
  ASSERT_TRUE(midistate::eventually([&] { return shell::midi::waiting(*world_->midi->budget) == 0; }));
  EXPECT_EQ(call("midi_send_ump", sendUmp(output, {0x20903C40}, at)).text, "null");
}

TEST_F(MidiScript, TheDispatcherRefusesBadArgumentsBeforeTheBody) {
  const uint64_t output = ok("midi_open_output", Json{{"id", world_->keys_in.text()}}).get<uint64_t>();
  // The item number counts from 0, so 300 in second place is item 1.
  EXPECT_EQ(fails("midi_send", Json{{"connection", output}, {"bytes", {0x90, 300, 1}}, {"atMicros", 0}}),
            "invalid args `bytes` for command `midi_send`: item 1: expected a whole number from 0 to 255, got the "
            "number 300");
  EXPECT_EQ(fails("midi_send", Json{{"connection", output}, {"bytes", {0x90, 0x3C, 0x64}}}),
            "command midi_send missing required key atMicros");
  // 4294967296 is 2^32, one more than a 32-bit word can hold. Only the start of the message is
  // compared.
  EXPECT_EQ(fails("midi_send_ump", Json{{"connection", output}, {"words", {4294967296ull}}, {"atMicros", 0}}).rfind(
                "invalid args `words` for command `midi_send_ump`", 0),
            0u);
  EXPECT_EQ(fails("midi_open_input", Json{{"id", world_->keys_out.text()}, {"sysex", false}}),
            "command midi_open_input missing required key channel");
  // None of them ran: nothing was queued and no input was opened.
  EXPECT_EQ(shell::midi::waiting(*world_->midi->budget), 0u);
  // The output took the id before this one, so getting the very next id shows that the refused
  // open used none.
  EXPECT_EQ(ok("midi_open_input", openInput(world_->keys_out.text())), output + 1);
}

TEST_F(MidiScript, OutsideASelfTestTheSelfTestCommandsRefuse) {
  for (bool write : {false, true}) {
    EXPECT_EQ(fails("midi_self_test_port", Json{{"write", write}}), "the self-test was not requested");
    EXPECT_EQ(fails("midi_self_test_ump_port", Json{{"write", write}}), "the self-test was not requested");
  }
  EXPECT_EQ(fails("midi_self_test_virtual_peer", Json{{"words", Json::array()}}), "the self-test was not requested");
  EXPECT_EQ(world_->ports_named("Tavrin Self-Test"), 0u);
  EXPECT_EQ(world_->sequencer->clients_named("Tavrin Self-Test MIDI 2.0"), 0u);
}

// An id the main thread is given is read where it stands in the body, and a refusal that echoes it builds
// its text once and leaves writing it out to the reply's own thread: what this thread allocates while a
// 16 MiB id is refused stays within one copy of it (each further copy would be another 16 MiB).
TEST_F(MidiScript, ARefusedLargeIdIsEchoedWithOneCopy) {
  constexpr size_t kLarge = size_t{16} << 20;
  const std::string id(kLarge, 'x');
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"midi_open_ump_output", Json{{"id", id}}, "no MIDI port source holds " + id},
      {"midi_open_ump_output", Json{{"id", "classic:" + id}}, "classic opens no UMP output " + id},
      {"midi_open_ump_input", openUmpInput(id), "no MIDI port source holds " + id},
      {"midi_open_output", Json{{"id", id}}, "no MIDI output " + id},
  };
  // Answers are written out off the thread that owns the main context, as on the shell's main thread.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The reply may come from another thread after dispatch has returned, so the test waits on a
    // future. The promise is captured by reference and has to live until that wait ends.
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    webview::Invoke invoke{c.command, c.args, {}, link, app_.get(),
                           webview::Reply([&answered](webview::ReplyKind kind, std::string json) {
                             // A success is turned into an empty text, so it fails the comparison
                             // below instead of passing unnoticed.
                             answered.set_value(kind == webview::ReplyKind::Error ? std::move(json) : "");
                           }),
                           {}};
    size_t spent = 0;
    {
      tavrin::testing::AllocationScope counting;
      // The invocation, with its own copy of the arguments, is built before this reading, so only
      // what dispatch allocates on this thread is counted.
      const size_t before = tavrin::testing::threadAllocatedBytes();
      EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [](webview::Task) { ADD_FAILURE() << "a task was spawned"; }));
      spent = tavrin::testing::threadAllocatedBytes() - before;
    }
    // The id needs no escaping, so its JSON is the text in quotes.
    EXPECT_EQ(answer.get(), '"' + c.text + '"');
    // The bound is 16 MiB plus an eighth, 18 MiB in all: one copy of the id fits with room for
    // small allocations, while two copies would need 32 MiB.
    EXPECT_LT(spent, kLarge + kLarge / 8);
  }
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace tavrin::test::midicmd
