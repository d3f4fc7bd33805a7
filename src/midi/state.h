// The shell's managed MIDI state: the port registry, the open MIDI 1.0 connections, the byte budget and the two
// schedulers of timed sends, the subscribers of MIDI 1.0 input with each port's lead input, and the last port
// listing. One instance for the whole run, reached by the commands, the port poll thread and the player host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "midi/clock.h"
#include "midi/input.h"
#include "midi/once.h"
#include "midi/output.h"
#include "midi/port_library.h"
#include "midi/registry.h"
#include "midi/schedule.h"

namespace tavrin::shell::midi {

// Sends are queued at most this far ahead of the shell's microsecond clock.
inline constexpr uint64_t kSendHorizonMicros = 60'000'000;
inline constexpr const char* kSendTooFarAhead = "a MIDI send may be queued at most 60000000 µs ahead";
inline constexpr std::string_view kNoOpenUmpOutput = "no open UMP output ";

using MicrosClock = std::function<uint64_t()>;
// Whether the port watcher's next poll may run. Called on the poll thread.
using SequencerCheck = std::function<bool()>;

inline constexpr const char* kSequencerDevice = "/dev/snd/seq";

// The sources of this machine, in the registry's order.
std::vector<std::shared_ptr<PortSource>> platform_sources(const std::shared_ptr<PortLibrary>& library);

// Whether `device` opens for reading and writing, as a sequencer client opens it; says nothing either way.
bool sequencer_opens(const char* device);

class Midi {
 public:
  using MidiOutput = Opened<Output<std::unique_ptr<OutputConnection>>>;
  struct Outputs {
    std::mutex lock;
    std::unordered_map<uint64_t, MidiOutput> map;  // guarded by lock
    size_t opening = 0;                            // guarded by lock
  };
  struct Inputs {
    std::mutex lock;
    std::unordered_map<uint64_t, Opened<std::unique_ptr<InputConnection>>> map;  // guarded by lock
    size_t opening = 0;                                                           // guarded by lock
  };
  using MidiDelivery = Delivery<MidiMessage>;
  using UmpDelivery = Delivery<UmpPacket>;

  // What the state is built on; tests hand in a fake library, scripted sources and their own clock.
  struct Setup {
    std::shared_ptr<PortLibrary> library;
    std::vector<std::shared_ptr<PortSource>> sources;
    MicrosClock clock = clock_micros;
    // The machine's setup asks whether the sequencer device opens: without one, ALSA and RtMidi would
    // write to stderr at every poll.
    SequencerCheck sequencer = [] { return true; };
  };

  // The machine's: RtMidi on ALSA, its sources and the shell clock. Opens and lists nothing yet.
  Midi();
  explicit Midi(Setup setup);
  // Virtual so that the player host's suites can record what it sends.
  virtual ~Midi();
  Midi(const Midi&) = delete;
  Midi& operator=(const Midi&) = delete;

  // --- outputs (any thread) ---
  Result<uint64_t> open_output(std::string_view port);
  // An open output of the port, or a newly opened one.
  virtual std::variant<uint64_t, std::string> output_for(const std::string& port);
  // Queues the bytes, cut into whole messages, for `at` (a past time goes at once); or the refusal.
  virtual std::optional<std::string> send(uint64_t connection, std::span<const uint8_t> bytes, uint64_t at);
  // Queues the words, framed into packets, on a UMP output of the registry.
  std::optional<std::string> send_ump(uint64_t connection, std::span<const uint32_t> words, uint64_t at);
  // Sends queued for the output before this call are dropped when they come due.
  void clear_output(uint64_t connection);
  void close_output(uint64_t connection);

  // --- inputs (any thread) ---
  // Opens a MIDI 1.0 input with the callback `make` builds around the input's identity, which is filled in
  // once the open succeeded.
  Result<uint64_t> open_input(std::string_view port, bool sysex,
                              const std::function<MessageCallback(std::shared_ptr<const InputIdentity>)>& make);
  // A MIDI 1.0 input whose messages go to `page` (a channel with `send(Json)`) and to the subscribers.
  template <class Page>
  Result<uint64_t> open_page_input(std::string_view port, bool sysex, Page page) {
    return open_input(port, sysex, [&](std::shared_ptr<const InputIdentity> identity) -> MessageCallback {
      return midi_input_callback(subscribers, leads, std::move(identity), std::move(page), clock_);
    });
  }
  void close_input(uint64_t connection);
  // Recomputes `leads` from `inputs`.
  void relead();

  // --- ports ---
  // The new listing when it differs from the stored one (order aside), after closing the connections of
  // vanished ports; nothing when it is unchanged or cannot be had. Any thread.
  std::optional<MidiPorts> refresh_ports();
  // Closes every MIDI 1.0 and UMP connection; subscribers, budget, queued sends and the listing stay.
  void on_page_load();

  // --- schedulers, started by the first send of their kind (any thread) ---
  ScheduleSender<MidiDelivery>& scheduler();
  ScheduleSender<UmpDelivery>& ump_scheduler();

  uint64_t now() const { return clock_(); }
  // Called on the poll thread before each poll.
  bool sequencer_present() const { return sequencer_(); }
  const MicrosClock& clock() const { return clock_; }
  PortLibrary& library() { return *library_; }

  Registry registry;
  // Shared with the MIDI 1.0 scheduler thread, which writes under its lock.
  std::shared_ptr<Outputs> outputs = std::make_shared<Outputs>();
  // Shared with both scheduler threads.
  std::shared_ptr<Budget> budget = std::make_shared<Budget>();
  std::shared_ptr<Subscribers> subscribers = std::make_shared<Subscribers>();
  std::shared_ptr<Leads> leads = std::make_shared<Leads>();
  std::atomic<uint64_t> next_connection{0};
  std::atomic<uint64_t> next_seq{0};
  Inputs inputs;
  std::atomic<uint64_t> next_subscriber{0};
  // Set once the port poll thread runs.
  std::once_flag polling;
  // The port poll thread; it ends when asked to or with the state.
  struct Watcher {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;  // guarded by lock
    std::thread thread;
  };
  Watcher watcher;
  // Ends the poll thread and waits for it; later starts run nothing. Any thread but the poll thread.
  void stop_watching();
  // The self-test's published ports; each lock is held across publishing and sending, and neither is
  // emptied by page loads.
  struct SelfTestOutput {
    std::mutex lock;
    std::unique_ptr<OutputConnection> connection;  // guarded by lock
  };
  struct SelfTestUmp {
    std::mutex lock;
    std::unique_ptr<UmpSend> sender;  // guarded by lock
  };
  SelfTestOutput self_test_output;
  SelfTestUmp self_test_ump;

 private:
  std::shared_ptr<PortLibrary> library_;
  MicrosClock clock_;
  SequencerCheck sequencer_;
  std::mutex ports_lock_;
  MidiPorts ports_;  // guarded by ports_lock_
  std::optional<std::string> listing_error_;  // guarded by ports_lock_
  std::atomic<bool> tried_without_sequencer_{false};
  std::mutex starting_;
  OnceCell<ScheduleSender<MidiDelivery>> schedule_;
  OnceCell<ScheduleSender<UmpDelivery>> ump_schedule_;

 public:
  // A copy of the last listing. Any thread.
  MidiPorts ports();
  // Why the last listing failed, until one succeeds. Any thread.
  std::optional<std::string> listing_error();
};

// Answers the refusal text of a send due at `at` when it is more than the horizon ahead of `now`.
std::optional<std::string> beyond_horizon(uint64_t at, uint64_t now);

// The delivery actions, on their scheduler thread: the cost goes back first; the item is dropped when its
// connection is gone or was cleared after it was queued; each failed message writes one line to stderr.
void deliver_midi(Midi::Outputs& outputs, Budget& budget, Midi::MidiDelivery delivery);
void deliver_ump(Registry::Outputs& outputs, Budget& budget, Midi::UmpDelivery delivery);

}  // namespace tavrin::shell::midi
