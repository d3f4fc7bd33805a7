/*
 * Checks the RtMidi-backed library against the machine's real ALSA sequencer. The two tests split
 * on has_sequencer(), so a run executes one and skips the other. Without a sequencer, listing and
 * opening must fail with one fixed text; with one, a virtual output is found by its listed name,
 * opened as an input by its id, and sent messages that must come back through the callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>

#include "midi/classic_source.h"

namespace tavrin::test::midiports {
namespace {

// Read and write access are both required, so a device node the user may not open counts as no
// sequencer.
bool has_sequencer() { return access("/dev/snd/seq", R_OK | W_OK) == 0; }

TEST(RtMidiLibrary, WithoutASequencerEveryOpeningFailsWithTheInitText) {
  if (has_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto library = shell::midi::rtmidi_library();
  shell::midi::ClassicSource source(library);
  shell::midi::Registry registry({std::make_shared<shell::midi::ClassicSource>(library)});
  testing::internal::CaptureStderr();  // ALSA and RtMidi print their own lines
  auto listed = source.list();
  // Listing twice shows that the first failure does not change the answer to the next call.
  auto again = source.list();
  auto all = registry.list();
  auto input = shell::midi::connect_input(*library, "24:0", false, [](auto, auto) {});
  auto output = shell::midi::connect_output(*library, "24:0");
  auto virtual_output = shell::midi::create_virtual_output(*library, "Tavrin Self-Test");
  testing::internal::GetCapturedStderr();
  for (const auto* failed : {&listed, &again, &all}) {
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error(), "MIDI support could not be initialized");
  }
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error(), "MIDI support could not be initialized");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "MIDI support could not be initialized");
  ASSERT_FALSE(virtual_output);
  EXPECT_EQ(virtual_output.error(), "MIDI support could not be initialized");
}

TEST(RtMidiLibrary, VirtualOutputIsListedAndLoopsIntoAnInput) {
  if (!has_sequencer()) GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq) on this machine";
  auto library = shell::midi::rtmidi_library();
  shell::midi::ClassicSource source(library);
  // The process id keeps test runs going on at the same time from picking up each other's port.
  const std::string name = "Tavrin Loop " + std::to_string(getpid());
  auto virtual_output = shell::midi::create_virtual_output(*library, name);
  ASSERT_TRUE(virtual_output) << virtual_output.error();
  auto listed = source.list();
  ASSERT_TRUE(listed) << listed.error();
  std::string id;
  for (const auto& port : listed->inputs) {
    // The colon and the space anchor the whole port name: "Tavrin Loop 12" does not match a port
    // called "Tavrin Loop 123".
    if (port.name.find(":" + name + " ") != std::string::npos) id = port.id;
  }
  ASSERT_FALSE(id.empty()) << "the virtual output is not listed";
  // A non-empty id means the loop matched a port, so front() has an element to return.
  EXPECT_EQ(listed->inputs.front().deviceKey, shell::midi::system_id(listed->inputs.front().id));

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> messages;
  // The callback refers to the mutex, the condition and the vector, so they are declared before
  // input and outlive it.
  auto input = shell::midi::connect_input(*library, id, false, [&](uint64_t, std::span<const uint8_t> bytes) {
    std::lock_guard guard(mutex);
    messages.emplace_back(bytes.begin(), bytes.end());
    arrived.notify_all();
  });
  ASSERT_TRUE(input) << input.error();
  // The system exclusive message goes first on purpose: had it been let through, it would be
  // messages[0] by the time the note arrives, and the checks below would fail.
  ASSERT_TRUE((*virtual_output)->send(std::vector<uint8_t>{0xF0, 0x7D, 0x01, 0xF7}));
  ASSERT_TRUE((*virtual_output)->send(std::vector<uint8_t>{0x90, 0x3C, 0x64}));
  // Declared after input, so the lock is released before input closes and a callback waiting for
  // it can finish.
  std::unique_lock guard(mutex);
  arrived.wait_for(guard, std::chrono::seconds(20), [&] { return !messages.empty(); });
  ASSERT_EQ(messages.size(), 1u) << "system exclusive must not arrive without sysex";
  EXPECT_EQ(messages[0], (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

}  // namespace
}  // namespace tavrin::test::midiports
