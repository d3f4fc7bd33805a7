/*
 * Carries MIDI both ways between the shell's ports and the running player. Input arrives at a
 * listener on the shell's side, which filters by port, stamps the message with the player's clock
 * and puts it on a queue; a detached thread takes it off and hands it to whichever player is
 * running then. Output arrives as event lines from the player: "clock" lines set the mapping
 * between the two clocks, and "midiOut" lines are timed through it and sent to the selected
 * outputs. The settings are shared between threads, so each group has its own mutex and is copied
 * or swapped under it.
 */
#include "player/midi.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "midi/clock.h"
#include "player/native.h"
#include "player/player.h"
#include "player/text.h"
#include "repeated_failure.h"
#include "webview/Panic.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player {

namespace midi {

using webview::Json;

// Owned jointly by both ends, so whichever end goes last frees it. The sender count and the
// receiver flag tell each end when the other is gone.
struct ForwardQueue::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ForwardItem> items;  // guarded by mutex
  size_t senders = 0;             // guarded by mutex
  bool receiver_alive = true;     // guarded by mutex
};

// Counting happens here alone: copies delegate to this constructor, while a move carries the
// pointer over and leaves the count as it was.
ForwardQueue::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard guard(shared_->mutex);
  shared_->senders++;
}

ForwardQueue::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

ForwardQueue::Sender::~Sender() {
  if (!shared_) return;  // moved from
  bool last = false;
  {
    std::lock_guard guard(shared_->mutex);
    last = --shared_->senders == 0;
  }
  // A receiver blocked in recv() waits for the count to reach zero and would sleep forever without
  // this wake-up. The lock is already released, so the woken thread can take it at once.
  if (last) shared_->ready.notify_all();
}

bool ForwardQueue::Sender::send(const ForwardItem& item) const {
  {
    std::lock_guard guard(shared_->mutex);
    // Checked under the same lock the receiver takes to clear the queue, so no item can slip in
    // after that.
    if (!shared_->receiver_alive) return false;
    shared_->items.push_back(item);
  }
  shared_->ready.notify_one();
  return true;
}

ForwardQueue::Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Items still queued are dropped, and later sends return false instead of piling up with nobody to
// read them.
ForwardQueue::Receiver::~Receiver() {
  if (!shared_) return;  // moved from
  std::lock_guard guard(shared_->mutex);
  shared_->receiver_alive = false;
  shared_->items.clear();
}

std::optional<ForwardItem> ForwardQueue::Receiver::recv() {
  std::unique_lock guard(shared_->mutex);
  // Wakes for an item or for the loss of the last sender. Items are looked at first afterwards, so
  // whatever was queued before the senders went is still delivered, and only then does the result
  // become empty.
  shared_->ready.wait(guard, [&] { return !shared_->items.empty() || shared_->senders == 0; });
  if (shared_->items.empty()) return std::nullopt;
  ForwardItem item = shared_->items.front();
  shared_->items.pop_front();
  return item;
}

std::pair<ForwardQueue::Sender, ForwardQueue::Receiver> ForwardQueue::make() {
  // The sender is counted before either end is handed out, so a receiver that starts waiting at
  // once does not take the queue for abandoned.
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

std::optional<Json> read_kind(std::string_view text, std::string_view kind) {
  std::string quoted;
  quoted.reserve(kind.size() + 2);
  quoted.append("\"").append(kind).append("\"");
  // A cheap filter that spares a full parse for lines of other kinds. A hit proves nothing, since
  // the quoted word may stand anywhere in the text, so "kind" itself is compared after parsing.
  if (text.find(quoted) == std::string_view::npos) return std::nullopt;
  auto line = webview::parseRefusingRepeatedKeys(text);
  if (!line || !line->is_object()) return std::nullopt;
  auto found = line->find("kind");
  if (found == line->end() || !found->is_string() || found->get_ref<const std::string&>() != kind) return std::nullopt;
  return line;
}

namespace {

// Accepts integers from 0 to 255: 255 passes, while 256, -1 and 1.5 each refuse the whole array.
// Unsigned and signed numbers are tested apart so that no value is converted before its range is
// known.
std::optional<std::vector<uint8_t>> readBytes(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& byte : value) {
    if (!byte.is_number_integer()) return std::nullopt;
    if (byte.is_number_unsigned()) {
      if (byte.get<uint64_t>() > 255) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(byte.get<uint64_t>()));
    } else {
      const int64_t signedByte = byte.get<int64_t>();
      if (signedByte < 0 || signedByte > 255) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(signedByte));
    }
  }
  return bytes;
}

std::optional<int64_t> readSampleTime(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // An unsigned value above the int64 maximum would turn negative in the conversion below.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<int64_t>();
}

// Takes {"bytes", "sampleTime"} or the pair [bytes, sampleTime]. Further keys in an object are
// ignored, but an array must have exactly two elements.
std::optional<MidiEvent> readEvent(const Json& entry) {
  const Json* bytes = nullptr;
  const Json* time = nullptr;
  if (entry.is_object()) {
    auto b = entry.find("bytes");
    auto t = entry.find("sampleTime");
    if (b == entry.end() || t == entry.end()) return std::nullopt;
    bytes = &*b;
    time = &*t;
  } else if (entry.is_array() && entry.size() == 2) {
    bytes = &entry[0];
    time = &entry[1];
  } else {
    return std::nullopt;
  }
  auto readBytesResult = readBytes(*bytes);
  auto sampleTime = readSampleTime(*time);
  if (!readBytesResult || !sampleTime) return std::nullopt;
  return MidiEvent{std::move(*readBytesResult), *sampleTime};
}

}  // namespace

std::vector<MidiEvent> read_events(const Json& line) {
  auto events = line.find("events");
  if (events == line.end() || !events->is_array()) return {};
  std::vector<MidiEvent> out;
  out.reserve(events->size());
  for (const auto& entry : *events) {
    auto event = readEvent(entry);
    // Events read so far are thrown away too, so a damaged line is never played in part. The
    // caller cannot tell this from a line with no events.
    if (!event) return {};
    out.push_back(std::move(*event));
  }
  return out;
}

uint64_t due_micros(const std::optional<ClockSample>& clock, int64_t sample_time, uint64_t now) {
  if (!clock) return now;
  // Sample time becomes microseconds, then is moved by the offset between the clocks. With a
  // sample of 900 ms at host time 5,000,000, sample 48,000 lies at 1,000,000 µs, which is 100,000
  // after the sample, so it is due at 5,100,000.
  const double x = static_cast<double>(sample_time) / kSampleRate * 1'000'000.0 - clock->time_ms * 1000.0 +
                   static_cast<double>(clock->host_micros);
  const double rounded = std::round(x);  // halves away from zero
  // Converting a negative, NaN or too large double to an unsigned integer is undefined, so both
  // ends are clamped before the cast.
  if (!(rounded > 0)) return 0;          // NaN too
  // 2^64 is the first double beyond the u64 range.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

}  // namespace midi

// Passing no sender stops forwarding: the listener stays registered but drops its messages until
// another sender is set.
void PlayerMidi::set_forward(std::optional<midi::ForwardQueue::Sender> sender) {
  // Declared first, so that the previous sending end goes after the lock is released.
  std::optional<midi::ForwardQueue::Sender> previous;
  std::lock_guard guard(forward_->mutex);
  previous = std::exchange(forward_->sender, std::move(sender));
}

midi::Receiver PlayerMidi::receiver(midi::ClockFn clock) const {
  return std::make_shared<::tavrin::shell::midi::InputListener>(
      [inputs = inputs_, forward = forward_, clock = std::move(clock)](
          const std::string& port, const ::tavrin::shell::midi::InputMessage& message) {
        // ForwardItem has room for three bytes, so longer messages are dropped whole here, before
        // the copy below could run past the array.
        if (message.bytes.empty() || message.bytes.size() > 3) return;
        {
          std::lock_guard guard(inputs->mutex);
          if (!inputs->ports.contains(port)) return;
        }
        // Read after the port check and outside both locks; without a player time the message is
        // dropped rather than sent with a made-up one.
        auto now = clock();
        if (!now) return;
        midi::ForwardItem item;
        std::copy(message.bytes.begin(), message.bytes.end(), item.bytes.begin());
        item.length = static_cast<uint8_t>(message.bytes.size());
        item.time_ns = *now;
        // Held while sending, so the sender cannot be replaced in the middle of the call.
        std::lock_guard guard(forward->mutex);
        if (forward->sender) (void)forward->sender->send(item);
      });
}

void PlayerMidi::select(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, bool sysex) {
  std::set<std::string> ports(inputs.begin(), inputs.end());
  {
    std::lock_guard guard(inputs_->mutex);
    // Swapping keeps the lock short: the new set was built before it, and the old one is freed
    // when the function returns.
    inputs_->ports.swap(ports);
  }
  {
    std::lock_guard guard(outputs_mutex_);
    outputs_ = outputs;
  }
  sysex_.store(sysex);
}

void PlayerMidi::on_clock(const webview::Json& line, uint64_t now) {
  auto time = line.find("timeMs");
  if (time == line.end() || !time->is_number()) return;
  const double timeMs = time->get<double>();
  std::lock_guard guard(clock_mutex_);
  // Each sample replaces the last; a line without a usable time leaves the earlier mapping in
  // force.
  clock_ = midi::ClockSample{now, timeMs};
}

void PlayerMidi::on_midi_out(::tavrin::shell::midi::Midi* service, const webview::Json& line) {
  if (service == nullptr) return;
  const bool sysex = sysex_.load();
  std::vector<midi::MidiEvent> events = midi::read_events(line);
  if (!sysex) {
    // Without sysex permission an event goes as a whole if 0xF0 stands at any position in it, not
    // just at the start.
    std::erase_if(events, [](const midi::MidiEvent& event) {
      return std::find(event.bytes.begin(), event.bytes.end(), uint8_t{0xF0}) != event.bytes.end();
    });
  }
  // The clock and the ports are copied once, so every port gets the same timing and no lock of
  // this class is held while the service is called.
  const std::optional<midi::ClockSample> sample = clock();
  const std::vector<std::string> ports = outputs();
  for (const auto& port : ports) {
    std::optional<std::string> failure;
    auto connection = service->output_for(port);
    if (auto* error = std::get_if<std::string>(&connection)) {
      failure = *error;
    } else {
      for (const auto& event : events) {
        const uint64_t at = midi::due_micros(sample, event.sample_time,
                                             sample ? 0 : ::tavrin::shell::midi::clock_micros());
        failure = service->send(std::get<uint64_t>(connection), event.bytes, at);
        // The first failure ends this port's events, giving one line per port at most, and the
        // loop goes on to the next port.
        if (failure) break;
      }
    }
    if (failure) std::fprintf(stderr, "%s%s: %s\n", midi::kDidNotReachPort, port.c_str(), failure->c_str());
  }
}

std::optional<midi::ClockSample> PlayerMidi::clock() const {
  std::lock_guard guard(clock_mutex_);
  return clock_;
}

std::vector<std::string> PlayerMidi::outputs() const {
  std::lock_guard guard(outputs_mutex_);
  return outputs_;
}

std::optional<uint64_t> PlayerMidi::listener() const {
  std::lock_guard guard(listener_mutex_);
  return listener_;
}

void PlayerMidi::register_once(::tavrin::shell::midi::Midi& service, midi::ClockFn clock) {
  // Held across the registration, so that concurrent starts register once.
  std::lock_guard guard(listener_mutex_);
  if (listener_) return;
  const uint64_t id = service.next_subscriber.fetch_add(1);
  service.subscribers->add(id, receiver(std::move(clock)));
  // Set last, once the listener is in place; from then on further calls return early and their
  // clock is discarded.
  listener_ = id;
}

namespace midi {

namespace {

// Runs until every sender is gone and the queue is drained. The state is held weakly and locked
// anew for each item, so a thread waiting in recv() does not keep it alive. Items that arrive with
// no state or no running player are taken off and dropped, so they are not played late.
void forwarderLoop(ForwardQueue::Receiver receiver, std::weak_ptr<PlayerState> weakState) {
  webview::nameThisThread(kForwarderName);
  // A device plays at its own rate while the player's queue is full: the first failure is a line, the rest
  // are counted.
  RepeatedFailure notReached{kDidNotReachPlayer};
  while (auto item = receiver.recv()) {
    auto state = weakState.lock();
    if (!state) continue;
    auto native = state->running();
    if (!native) continue;
    auto sent = (*native)->midi_in(std::span<const uint8_t>(item->bytes.data(), item->length), item->time_ns);
    if (!sent) notReached.report(sent.error());
  }
}

}  // namespace

Status start_forwarding(const std::shared_ptr<PlayerState>& state,
                        const std::shared_ptr<::tavrin::shell::midi::Midi>& service) {
  auto [sender, receiver] = ForwardQueue::make();
  try {
    std::thread thread(forwarderLoop, std::move(receiver), std::weak_ptr<PlayerState>(state));
    thread.detach();
  } catch (const std::system_error& e) {
    return Error{text::os_error(e.code().value())};
  }
  // Only after the thread has started, so a failed start leaves the previous forwarder in place.
  state->midi.set_forward(std::move(sender));
  if (service) {
    // The listener keeps this bare pointer, so the entry table must stay valid as long as the
    // listener is registered.
    const ffi::EntryPoints* entry = state->entry;
    state->midi.register_once(*service, [entry] { return clock_ns(*entry); });
  }
  return done();
}

Status start_forwarding(webview::App& app) {
  return start_forwarding(app.state<PlayerState>(), app.state<::tavrin::shell::midi::Midi>());
}

// A line has one kind, so "midiOut" is looked for only when "clock" did not match.
void observe(PlayerMidi& midi, ::tavrin::shell::midi::Midi* service, std::string_view text) {
  if (auto line = read_kind(text, "clock")) {
    midi.on_clock(*line, ::tavrin::shell::midi::clock_micros());
    return;
  }
  if (auto line = read_kind(text, "midiOut")) midi.on_midi_out(service, *line);
}

}  // namespace midi

void player_midi_select(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  // The three arguments are read before select() runs, so if reading one throws, the selection
  // stays as it was.
  state->midi.select(call.arg<std::vector<std::string>>("inputs"), call.arg<std::vector<std::string>>("outputs"),
                     call.arg<bool>("sysex"));
  call.reply.ok();
}

}  // namespace tavrin::shell::player
