// The port library on RtMidi's ALSA back end. RtMidi opens ports by index and names its own failures;
// this layer finds ports by address, stamps messages on one running clock and speaks the library's texts.
#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "midi/port_library.h"

namespace tavrin::shell::midi {

namespace {

// RtMidi's texts, as its ALSA back end words them, and ours.
struct TextMapping {
  // Matched as a plain, case-sensitive substring of RtMidi's message, so `contains` has to keep
  // RtMidi's exact spelling.
  std::string_view contains;
  std::string_view input;
  std::string_view output;
};

// The first match wins, so a text that fits several rows takes the highest one. The caller's
// direction picks the column, not the wording: "virtual port" gives kNoInputPort for an input and
// kNoOutputPort for an output.
constexpr TextMapping kRtMidiTexts[] = {
    {"sequencer client object", kInitFailed, kInitFailed},
    {"pipes", kNoPipe, kNoPipe},
    {"is invalid", kInvalidPort, kInvalidPort},
    {"no MIDI input sources", kInvalidPort, kInvalidPort},
    {"no MIDI output destinations", kInvalidPort, kInvalidPort},
    {"port info", kInvalidPort, kInvalidPort},
    {"virtual port", kNoInputPort, kNoOutputPort},
    {"input port", kNoInputPort, kNoOutputPort},
    {"output port", kNoInputPort, kNoOutputPort},
    {"port connection", kNoInputSubscription, kNoOutputSubscription},
    {"port subscription", kNoInputSubscription, kNoOutputSubscription},
    {"input thread", kNoInputThread, kNoInputThread},
};

std::string our_text(const std::string& rtmidi_text, bool input) {
  for (const auto& mapping : kRtMidiTexts) {
    if (rtmidi_text.find(mapping.contains) != std::string::npos) {
      return std::string(input ? mapping.input : mapping.output);
    }
  }
  // A text that no row knows goes out unchanged, so the cause is not lost.
  return rtmidi_text;
}

bool has_null(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// RtMidi reports through a callback once one is set, instead of throwing and printing.
struct ErrorCatcher {
  // Set only by real errors; a later one replaces an earlier one, so callers clear before the
  // RtMidi call they want to judge.
  std::optional<std::string> text;
  bool warning = false;

  // Static because RtMidi takes a plain function pointer with a user pointer. `self` is the raw
  // address of the catcher, which is why each owner keeps it behind a unique_ptr: the address
  // stays the same when ownership moves from client to connection.
  static void record(RtMidiError::Type type, const std::string& message, void* self) {
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
      // Warnings come with a failed name look-up or an empty listing; the caller sees an empty answer.
      static_cast<ErrorCatcher*>(self)->warning = true;
      return;
    }
    static_cast<ErrorCatcher*>(self)->text = message;
  }

  void clear() {
    text.reset();
    warning = false;
  }
};

// alsa-lib writes its own complaints to stderr; ours reach the page through the error texts.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// RtMidi prints its failure to open the sequencer before it throws, and alsa-lib its own: on a machine without
// a sequencer the person would read both at every listing. The sequencer is tried first, quietly, until it
// has opened once; from then on RtMidi opens it alone.
bool sequencer_answers_quietly() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(&quiet_alsa); });
  // Only success is remembered. A failed try is repeated at the next call, so a sequencer that
  // appears later is found without a restart.
  static std::atomic<bool> opened{false};
  if (opened.load()) return true;
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  opened.store(true);
  return true;
}

template <class Rt>
Result<std::unique_ptr<Rt>> make_client(std::string_view client_name, bool input) {
  // Tried before RtMidi's constructor runs, which is where RtMidi would print its own failure.
  if (!sequencer_answers_quietly()) return Error{std::string(kInitFailed)};
  try {
    // No error callback is set yet, so a failing constructor throws. Once the client classes below
    // set one, errors arrive in their ErrorCatcher instead.
    return std::make_unique<Rt>(RtMidi::LINUX_ALSA, std::string(client_name));
  } catch (const RtMidiError& error) {
    return Error{our_text(error.getMessage(), input)};
  }
}

template <class Rt>
std::vector<LibraryPort> list_ports(Rt& rt) {
  std::vector<LibraryPort> ports;
  unsigned count = rt.getPortCount();
  // The handle is RtMidi's index at this moment. When ports come or go, the same index can mean
  // another port, so handles should be used soon after listing.
  for (unsigned i = 0; i < count; ++i) ports.push_back(LibraryPort{i});
  return ports;
}

template <class Rt>
Result<std::string> name_of(Rt& rt, ErrorCatcher& errors, LibraryPort port) {
  // Wipes what an earlier call left, or an old warning would make a good name look invalid.
  errors.clear();
  std::string name = rt.getPortName(static_cast<unsigned>(port.handle));
  // A failed look-up can show as an empty name or as a mere warning, so here, unlike when opening
  // or sending, a warning counts as failure.
  if (name.empty() || errors.warning || errors.text) return Error{std::string(kInvalidPort)};
  return name;
}

// What an input connection owns; the state the callback reads outlives the RtMidiIn that calls it.
struct InputState {
  MessageCallback callback;
  uint8_t filter = 0;
  // Only the input thread touches it.
  double seconds = 0;

  static void deliver(double delta, std::vector<unsigned char>* message, void* self) {
    auto* state = static_cast<InputState*>(self);
    // RtMidi gives the seconds since the previous message, and the sum makes a running clock:
    // deltas 0, 0.5 and 0.25 are stamped 0, 500000 and 750000 microseconds. The sum grows before
    // the filter check, so a message dropped here still moves the clock for the next one.
    if (delta > 0) state->seconds += delta;
    if (message == nullptr || filtered(state->filter, *message)) return;
    state->callback(static_cast<uint64_t>(std::llround(state->seconds * 1e6)), *message);
  }
};

class RtInputConnection final : public InputConnection {
 public:
  RtInputConnection(std::unique_ptr<InputState> state, std::unique_ptr<ErrorCatcher> errors,
                    std::unique_ptr<RtMidiIn> in)
      : state_(std::move(state)), errors_(std::move(errors)), in_(std::move(in)) {}
  ~RtInputConnection() override {
    // RtMidi holds raw pointers to the state and the catcher. The port is closed and the RtMidiIn
    // destroyed while both still exist, so a last callback or error report finds them alive.
    in_->closePort();
    in_.reset();
  }

 private:
  std::unique_ptr<InputState> state_;
  std::unique_ptr<ErrorCatcher> errors_;
  std::unique_ptr<RtMidiIn> in_;
};

class RtOutputConnection final : public OutputConnection {
 public:
  RtOutputConnection(std::unique_ptr<ErrorCatcher> errors, std::unique_ptr<RtMidiOut> out)
      : errors_(std::move(errors)), out_(std::move(out)) {}
  // `out_` is declared after `errors_` and so destroyed before it; anything reported while closing
  // still has a catcher to land in.
  ~RtOutputConnection() override { out_->closePort(); }

  Status send(std::span<const uint8_t> message) override {
    // Clearing the catcher, sending and reading the result must be one step; otherwise one sender
    // could wipe or pick up another's error.
    std::lock_guard guard(mutex_);
    errors_->clear();
    out_->sendMessage(message.data(), message.size());
    if (errors_->text) return Error{*errors_->text};
    return done();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<ErrorCatcher> errors_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtInputClient final : public InputClient {
 public:
  explicit RtInputClient(std::unique_ptr<RtMidiIn> in) : errors_(std::make_unique<ErrorCatcher>()), in_(std::move(in)) {
    in_->setErrorCallback(&ErrorCatcher::record, errors_.get());
    // RtMidi drops system exclusive, timing and sensing unless told otherwise.
    in_->ignoreTypes(false, false, false);
  }

  std::vector<LibraryPort> ports() override { return list_ports(*in_); }
  // An unreadable name gives an empty id rather than an error.
  std::string port_id(LibraryPort port) override {
    auto name = name_of(*in_, *errors_, port);
    return name ? address_of_name(*name) : std::string();
  }
  Result<std::string> port_name(LibraryPort port) override { return name_of(*in_, *errors_, port); }
  // Takes effect in two places: RtMidi drops the types itself, and the kept value is copied into
  // the connection's state at opening. It must therefore be called before connect or
  // create_virtual; a connection already open keeps its own copy.
  void set_filter(uint8_t filter) override {
    filter_ = filter;
    in_->ignoreTypes((filter & kFilterSysex) != 0, (filter & kFilterTiming) != 0, (filter & kFilterSensing) != 0);
  }

  Result<std::unique_ptr<InputConnection>> connect(LibraryPort port, std::string_view port_name,
                                                   MessageCallback callback) override {
    return open(std::move(callback), [&] { in_->openPort(static_cast<unsigned>(port.handle), std::string(port_name)); },
                port_name);
  }
  Result<std::unique_ptr<InputConnection>> create_virtual(std::string_view port_name,
                                                          MessageCallback callback) override {
    return open(std::move(callback), [&] { in_->openVirtualPort(std::string(port_name)); }, port_name);
  }

 private:
  template <class OpenPort>
  Result<std::unique_ptr<InputConnection>> open(MessageCallback callback, OpenPort open_port,
                                                std::string_view port_name) {
    // ALSA takes names as C strings, so an embedded null would silently cut the name short.
    // Refusing it before anything is moved leaves the client usable.
    if (has_null(port_name)) return Error{std::string(kNullInName)};
    auto state = std::make_unique<InputState>();
    state->callback = std::move(callback);
    state->filter = filter_;
    // Set before the port opens, so the first message already finds its callback.
    in_->setCallback(&InputState::deliver, state.get());
    errors_->clear();
    open_port();
    if (errors_->text) {
      // `state` is freed on return while the client keeps its RtMidiIn, so RtMidi must let go of
      // the pointer first. The client can then try another port.
      in_->cancelCallback();
      return Error{our_text(*errors_->text, true)};
    }
    // Success hands the RtMidiIn and its catcher to the connection and leaves both members null.
    // One client makes one connection and must not be used afterwards, not even to list ports.
    return std::unique_ptr<InputConnection>(
        std::make_unique<RtInputConnection>(std::move(state), std::move(errors_), std::move(in_)));
  }

  uint8_t filter_ = 0;
  // Declared before `in_` so that it is destroyed after it; RtMidi keeps a pointer to the catcher.
  std::unique_ptr<ErrorCatcher> errors_;
  std::unique_ptr<RtMidiIn> in_;
};

class RtOutputClient final : public OutputClient {
 public:
  explicit RtOutputClient(std::unique_ptr<RtMidiOut> out)
      : errors_(std::make_unique<ErrorCatcher>()), out_(std::move(out)) {
    out_->setErrorCallback(&ErrorCatcher::record, errors_.get());
  }

  std::vector<LibraryPort> ports() override { return list_ports(*out_); }
  std::string port_id(LibraryPort port) override {
    auto name = name_of(*out_, *errors_, port);
    return name ? address_of_name(*name) : std::string();
  }
  Result<std::string> port_name(LibraryPort port) override { return name_of(*out_, *errors_, port); }

  Result<std::unique_ptr<OutputConnection>> connect(LibraryPort port, std::string_view port_name) override {
    return open([&] { out_->openPort(static_cast<unsigned>(port.handle), std::string(port_name)); }, port_name);
  }
  Result<std::unique_ptr<OutputConnection>> create_virtual(std::string_view port_name) override {
    return open([&] { out_->openVirtualPort(std::string(port_name)); }, port_name);
  }

 private:
  // As with inputs, a failure leaves the client usable, while success moves both members into the
  // connection and uses the client up.
  template <class OpenPort>
  Result<std::unique_ptr<OutputConnection>> open(OpenPort open_port, std::string_view port_name) {
    if (has_null(port_name)) return Error{std::string(kNullInName)};
    errors_->clear();
    open_port();
    if (errors_->text) return Error{our_text(*errors_->text, false)};
    return std::unique_ptr<OutputConnection>(std::make_unique<RtOutputConnection>(std::move(errors_), std::move(out_)));
  }

  std::unique_ptr<ErrorCatcher> errors_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtMidiLibrary final : public PortLibrary {
 public:
  Result<std::unique_ptr<InputClient>> input(std::string_view client_name) override {
    auto in = make_client<RtMidiIn>(client_name, true);
    // The error already carries the library's text from make_client, so it passes through
    // untouched.
    if (!in) return Error{std::move(in).take_error()};
    return std::unique_ptr<InputClient>(std::make_unique<RtInputClient>(std::move(*in)));
  }
  Result<std::unique_ptr<OutputClient>> output(std::string_view client_name) override {
    auto out = make_client<RtMidiOut>(client_name, false);
    if (!out) return Error{std::move(out).take_error()};
    return std::unique_ptr<OutputClient>(std::make_unique<RtOutputClient>(std::move(*out)));
  }
};

}  // namespace

std::shared_ptr<PortLibrary> rtmidi_library() { return std::make_shared<RtMidiLibrary>(); }

}  // namespace tavrin::shell::midi
