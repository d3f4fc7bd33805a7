// The system's own libasound.so.2: a packet looped through our virtual ports where the sequencer carries
// UMP, and the missing answers everywhere else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>

#include "midi/alsa_ump_source.h"

namespace tavrin::test::ump {
namespace {

using shell::midi::AlsaUmpSource;
using shell::midi::Midi2Status;

// Why the system library cannot serve; empty when it has all 27 functions.
std::string system_lack() {
  // The loader's error text doubles as the answer, which lets the two tests below pick opposite
  // conditions for skipping.
  auto api = shell::midi::alsa_ump_source::load_api();
  return api ? std::string() : api.error();
}

TEST(UmpSystem, WithoutUmpSupportEverythingAnswersMissing) {
  // This test runs where loading fails and the loop test where it succeeds, so on one machine at
  // least one of them is skipped.
  if (system_lack().empty()) GTEST_SKIP() << "the system library has the UMP functions";
  ::testing::internal::CaptureStderr();
  {
    AlsaUmpSource source;
    EXPECT_EQ(source.midi2(), Midi2Status::Missing);
    auto listed = source.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->inputs.empty() && listed->outputs.empty());
    auto input = source.open_input("24:0", [](std::span<const uint32_t>, std::optional<uint64_t>) {});
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), "libasound.so.2 has no UMP sequencer");
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Which function is lacking depends on the machine, so only the fixed beginning is compared.
  // With a start position of 0, rfind can match nowhere but at the front.
  EXPECT_EQ(written.rfind("MIDI 2.0 on Linux is missing: ", 0), 0u) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST(UmpSystem, LoopsAPacketThroughVirtualPorts) {
  // Having the functions is not enough, since the device node must also be readable and writable
  // by this user.
  if (!system_lack().empty() || access("/dev/snd/seq", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/snd/seq and an alsa-lib with UMP";
  }
  AlsaUmpSource source;
  ASSERT_EQ(source.midi2(), Midi2Status::Ready);
  // The sink below holds references to these three objects. They are declared before
  // `destination`, so they are destroyed after it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint32_t> got;
  auto destination = source.create_virtual_destination(
      "Tavrin Loop In", [&](std::span<const uint32_t> words, std::optional<uint64_t>) {
        std::lock_guard lock(mutex);
        got.assign(words.begin(), words.end());
        arrived.notify_all();
      });
  ASSERT_TRUE(destination) << destination.error();
  auto sender = source.create_virtual_source("Tavrin Loop Out");
  ASSERT_TRUE(sender) << sender.error();
  auto ports = source.list();
  ASSERT_TRUE(ports) << ports.error();
  std::string in_id, out_id;
  for (const auto& port : ports->inputs) {
    // The virtual source is found among the inputs because other clients read from it, and the
    // virtual destination among the outputs. The first five characters of a listed id are cut off
    // before it goes to the open calls.
    if (port.name == "Tavrin Loop Out") in_id = port.id.substr(5);
  }
  for (const auto& port : ports->outputs) {
    if (port.name == "Tavrin Loop In") out_id = port.id.substr(5);
  }
  ASSERT_FALSE(in_id.empty() || out_id.empty());
  // Our own output reads the virtual source and writes into the virtual destination through two clients.
  std::vector<uint32_t> relayed;
  // The output is opened before the input because the input's sink dereferences `relay_out` as
  // soon as a packet arrives.
  auto relay_out = source.open_output(out_id);
  ASSERT_TRUE(relay_out) << relay_out.error();
  auto relay_in = source.open_input(in_id, [&](std::span<const uint32_t> words, std::optional<uint64_t>) {
    (void)(*relay_out)->send(words);
  });
  ASSERT_TRUE(relay_in) << relay_in.error();
  const uint32_t note[] = {0x40903C00, 0x80000000};
  // The packet passes from the virtual source to `relay_in`, on through `relay_out` to the virtual
  // destination, whose sink fills `got`.
  ASSERT_TRUE((*sender)->send(note));
  std::unique_lock lock(mutex);
  // The predicate is tested before sleeping, so a packet that arrived before the lock was taken is
  // still noticed.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<uint32_t>{0x40903C00, 0x80000000}));
}

}  // namespace
}  // namespace tavrin::test::ump
