/*
 * Carries out the web UI's MIDI commands. The functions in the outer namespace work on plain
 * arguments; those in `command` read the arguments from an Invoke, fetch the shared Midi state, do
 * the work through it or its registry, and put the result or error text in the reply. Send and
 * close commands name their connection by number, and a listing also starts the port watcher the
 * first time.
 */
#include "midi/commands.h"

#include <vector>

#include "midi/alsa_ump_source.h"
#include "midi/classic_source.h"
#include "webview/App.h"

namespace tavrin::shell::midi {

MidiPorts midi_ports(Midi& midi, const Announce& announce, const std::function<void()>& start_watching) {
  refresh(midi, announce);
  // Later calls just refresh: the watcher is started once for each Midi, and a second caller
  // arriving meanwhile waits until that is done.
  std::call_once(midi.polling, start_watching);
  return midi.ports();
}

// No value means that UMP works. One ready source is enough, and a source that gives no answer
// does not count as ready.
std::optional<std::string> midi_ump_status(Midi& midi) {
  for (const auto& source : midi.registry.sources()) {
    if (source->midi2() == Midi2Status::Ready) return std::nullopt;
  }
  return std::string(kUmpMissing);
}

uint64_t midi_clock_now() { return clock_micros(); }

Result<std::string> midi_self_test_port(bool self_test_requested, Midi& midi, bool write) {
  // Checked before anything else, so without the request no port is created.
  if (!self_test_requested) return Error{std::string(kSelfTestNotRequested)};
  // Held over creation and sending, so two calls at once cannot make two ports. The connection is
  // kept in midi and reused by later calls.
  std::lock_guard guard(midi.self_test_output.lock);
  auto& connection = midi.self_test_output.connection;
  if (!connection) {
    auto made = create_virtual_output(midi.library(), kSelfTestPort);
    if (!made) return Error{std::move(made).take_error()};
    connection = std::move(*made);
  }
  // Without write the call just makes sure the port exists, so a caller can connect to it before
  // asking for the note.
  if (write) {
    auto sent = connection->send(kSelfTestNote);
    if (!sent) return Error{std::move(sent).take_error()};
  }
  return std::string(kSelfTestPort);
}

// Follows the same steps as midi_self_test_port, but with a UMP sender under a lock of its own.
Result<std::string> midi_self_test_ump_port(bool self_test_requested, Midi& midi, bool write) {
  if (!self_test_requested) return Error{std::string(kSelfTestNotRequested)};
  std::lock_guard guard(midi.self_test_ump.lock);
  auto& sender = midi.self_test_ump.sender;
  if (!sender) {
    // A source of its own, gone again at once: the sender keeps what it needs.
    auto made = AlsaUmpSource().create_virtual_source(kSelfTestUmpPort);
    if (!made) return Error{std::move(made).take_error()};
    sender = std::move(*made);
  }
  if (write) {
    auto sent = sender->send(kSelfTestUmpNote);
    if (!sent) return Error{std::move(sent).take_error()};
  }
  return std::string(kSelfTestUmpPort);
}

namespace command {

namespace {

using webview::Invoke;

// The returned pointer shares ownership, so the state stays alive while the command uses it.
std::shared_ptr<Midi> midi_of(const Invoke& call) { return call.state<Midi>("midi"); }

// The texts are moved into the reply: an error may echo a large argument.
template <class T>
void answer(Invoke& call, Result<T>&& result) {
  if (!result) return void(call.reply.error(std::move(result).take_error()));
  call.reply.ok(std::move(result.value()));
}

// Here a value means failure, the reverse of Result: the text goes out as an error, and an empty
// optional is a success without content.
void answer(Invoke& call, std::optional<std::string>&& failure) {
  if (failure) return void(call.reply.error(std::move(*failure)));
  call.reply.ok();
}

}  // namespace

void midi_ports(Invoke& call) {
  auto midi = midi_of(call);
  webview::App& app = *call.app;  // present: the state was found through it
  // The midi:: qualifier is needed, since the bare name would find this command itself. The lambda
  // may capture locals by reference because it runs, if at all, before the call returns.
  auto ports = midi::midi_ports(*midi, announce_to(app), [&] { start_polling(midi, announce_to(app)); });
  auto answer = webview::OrderedJson::parse(to_json(ports));
  // An empty listing says why when the ports could not be listed.
  if (auto error = midi->listing_error()) answer["error"] = *error;
  call.reply.okOrdered(std::move(answer));
}

void midi_ump_status(Invoke& call) {
  auto status = midi::midi_ump_status(*midi_of(call));
  // The page gets null when UMP is available and the explanation otherwise.
  call.reply.ok(status ? webview::Json(*status) : webview::Json(nullptr));
}

// The page needs this reading to choose atMicros for the send commands, which are timed on the
// same clock.
void midi_clock_now(Invoke& call) { call.reply.ok(midi::midi_clock_now()); }

void midi_open_input(Invoke& call) {
  auto midi = midi_of(call);
  answer(call, midi->open_page_input(call.arg<std::string_view>("id"), call.arg<bool>("sysex"), call.channel("channel")));
}

void midi_close_input(Invoke& call) {
  midi_of(call)->close_input(call.arg<uint64_t>("connection"));
  call.reply.ok();
}

void midi_open_output(Invoke& call) {
  auto midi = midi_of(call);
  answer(call, midi->open_output(call.arg<std::string_view>("id")));
}

void midi_close_output(Invoke& call) {
  midi_of(call)->close_output(call.arg<uint64_t>("connection"));
  call.reply.ok();
}

void midi_clear_output(Invoke& call) {
  midi_of(call)->clear_output(call.arg<uint64_t>("connection"));
  call.reply.ok();
}

void midi_send(Invoke& call) {
  auto midi = midi_of(call);
  const auto bytes = call.arg<std::vector<uint8_t>>("bytes");
  answer(call, midi->send(call.arg<uint64_t>("connection"), bytes, call.arg<uint64_t>("atMicros")));
}

void midi_open_ump_input(Invoke& call) {
  auto midi = midi_of(call);
  answer(call, midi::midi_open_ump_input(*midi, call.arg<std::string_view>("id"), call.channel("channel")));
}

void midi_close_ump_input(Invoke& call) {
  // UMP connections are kept by the registry and byte connections by Midi itself, so the number
  // has to come from the matching open command.
  midi_of(call)->registry.close_input(call.arg<uint64_t>("connection"));
  call.reply.ok();
}

void midi_open_ump_output(Invoke& call) {
  auto midi = midi_of(call);
  answer(call, midi->registry.open_output(call.arg<std::string_view>("id")));
}

void midi_close_ump_output(Invoke& call) {
  midi_of(call)->registry.close_output(call.arg<uint64_t>("connection"));
  call.reply.ok();
}

void midi_send_ump(Invoke& call) {
  auto midi = midi_of(call);
  const auto words = call.arg<std::vector<uint32_t>>("words");
  answer(call, midi->send_ump(call.arg<uint64_t>("connection"), words, call.arg<uint64_t>("atMicros")));
}

// self_test_requested comes from the caller in the shell, not from the page's arguments, which
// decide just whether a note is written.
void midi_self_test_port(Invoke& call, bool self_test_requested) {
  auto midi = midi_of(call);
  answer(call, midi::midi_self_test_port(self_test_requested, *midi, call.arg<bool>("write")));
}

void midi_self_test_ump_port(Invoke& call, bool self_test_requested) {
  auto midi = midi_of(call);
  answer(call, midi::midi_self_test_ump_port(self_test_requested, *midi, call.arg<bool>("write")));
}

}  // namespace command

}  // namespace tavrin::shell::midi
