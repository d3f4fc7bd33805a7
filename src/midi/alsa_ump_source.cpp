/*
 * Lists, opens and creates UMP ports of the ALSA sequencer through functions looked up in the
 * library at run time. Each of these operations first goes through running(), which loads the
 * function table and probes once for a MIDI 2.0 client. An open then makes a client of its own,
 * adds a port and, when given an address, connects the two. Input clients move to a listener
 * thread that feeds the sink, output clients stay in a Sender, and listing reuses one client under
 * a lock. Failures come back as Result errors.
 */
#include "midi/alsa_ump_source.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "player/text.h"

namespace tavrin::shell::midi::alsa_ump_source {

namespace {

// The order is a contract with load_api, which assigns the addresses by position. A name inserted
// or moved here needs the same change there, or a pointer would receive another function's address
// without a compile error.
constexpr std::array<const char*, 27> kFunctions{
    "snd_seq_open",
    "snd_seq_close",
    "snd_seq_set_client_name",
    "snd_seq_set_client_midi_version",
    "snd_seq_client_id",
    "snd_seq_client_info_malloc",
    "snd_seq_client_info_free",
    "snd_seq_client_info_set_client",
    "snd_seq_client_info_get_client",
    "snd_seq_client_info_get_name",
    "snd_seq_client_info_get_midi_version",
    "snd_seq_query_next_client",
    "snd_seq_port_info_malloc",
    "snd_seq_port_info_free",
    "snd_seq_port_info_set_client",
    "snd_seq_port_info_set_port",
    "snd_seq_port_info_get_port",
    "snd_seq_port_info_get_name",
    "snd_seq_port_info_get_capability",
    "snd_seq_query_next_port",
    "snd_seq_create_simple_port",
    "snd_seq_connect_from",
    "snd_seq_connect_to",
    "snd_seq_nonblock",
    "snd_seq_poll_descriptors",
    "snd_seq_ump_event_input",
    "snd_seq_ump_event_output_direct",
};

// The process-wide library: opened once, never closed.
struct Loaded {
  // Guards path and handle, so that two threads loading at the same time open the library a single
  // time.
  std::mutex lock;
  std::string path{kLibrary};
  // Null until a dlopen succeeds. A failed attempt leaves it null, so the next call tries again.
  void* handle = nullptr;
};

Loaded& loaded() {
  static Loaded slot;
  return slot;
}

Result<void*> open_library() {
  Loaded& slot = loaded();
  std::lock_guard guard(slot.lock);
  if (slot.handle != nullptr) return slot.handle;
  // RTLD_LOCAL keeps the library's symbols out of the global lookup scope, so they are reached
  // through this handle with dlsym.
  void* handle = dlopen(slot.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror returns null when no error is pending, and building a std::string from null would be
    // undefined.
    const char* error = dlerror();
    return Error{error != nullptr ? std::string(error) : "dlopen failed, but system did not report the error"};
  }
  slot.handle = handle;
  return handle;
}

// dlsym yields a void*, and the slot's own type F supplies the signature for the cast. Nothing
// compares it with the library, so the declarations in Api have to match ALSA's.
template <class F>
void assign(F& slot, void* address) {
  slot = reinterpret_cast<F>(address);
}

// A null name becomes an empty one, which makes to_port fall back to the client's name.
std::string name_text(const char* name) { return name == nullptr ? std::string() : player::text::lossy_utf8(name); }

// The two records of one listing, freed on every path.
struct Infos {
  // Keeps the function table alive for the destructor, which frees both records through it.
  std::shared_ptr<const Api> api;
  // Null marks a record not yet allocated, so the destructor frees just what exists when the
  // second allocation fails.
  void* client = nullptr;
  void* port = nullptr;
  explicit Infos(std::shared_ptr<const Api> shared) : api(std::move(shared)) {}
  ~Infos() {
    if (client != nullptr) api->client_info_free(client);
    if (port != nullptr) api->port_info_free(port);
  }
  // A copy would free the same two records twice.
  Infos(const Infos&) = delete;
  Infos& operator=(const Infos&) = delete;
};

Result<std::unique_ptr<UmpSend>> sender_on(std::unique_ptr<Handle> handle, int port) {
  // Sender stores the port in a uint8_t, so 256 is refused here instead of wrapping to 0 in the
  // cast. On refusal the handle goes out of scope and closes the client.
  if (port < 0 || port > 255) return Error{"out of range integral type conversion attempted"};
  return std::unique_ptr<UmpSend>(std::make_unique<Sender>(std::move(handle), static_cast<uint8_t>(port)));
}

// Capabilities are seen from the other side: a port we receive on is one that others write to.
// to_ports therefore uses the masks crosswise, listing a foreign port that has kOutputCaps as an
// input for us.
constexpr unsigned kInputCaps = ump::kCapWrite | ump::kCapSubsWrite;
constexpr unsigned kOutputCaps = ump::kCapRead | ump::kCapSubsRead;

}  // namespace

void set_library_path(std::string path) {
  Loaded& slot = loaded();
  std::lock_guard guard(slot.lock);
  slot.path = std::move(path);
}

// Resolves every name before building the table, so a caller gets either a complete table or an
// error naming the first function not found.
Result<std::shared_ptr<const Api>> load_api() {
  auto library = open_library();
  if (!library) return Error{std::move(library).take_error()};
  std::array<void*, kFunctions.size()> found{};
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    found[i] = dlsym(*library, kFunctions[i]);
    if (found[i] == nullptr) return Error{std::string(kLibrary) + " has no " + kFunctions[i]};
  }
  auto api = std::make_shared<Api>();
  size_t i = 0;
  assign(api->seq_open, found[i++]);
  assign(api->seq_close, found[i++]);
  assign(api->set_client_name, found[i++]);
  assign(api->set_client_midi_version, found[i++]);
  assign(api->client_id, found[i++]);
  assign(api->client_info_malloc, found[i++]);
  assign(api->client_info_free, found[i++]);
  assign(api->client_info_set_client, found[i++]);
  assign(api->client_info_get_client, found[i++]);
  assign(api->client_info_get_name, found[i++]);
  assign(api->client_info_get_midi_version, found[i++]);
  assign(api->query_next_client, found[i++]);
  assign(api->port_info_malloc, found[i++]);
  assign(api->port_info_free, found[i++]);
  assign(api->port_info_set_client, found[i++]);
  assign(api->port_info_set_port, found[i++]);
  assign(api->port_info_get_port, found[i++]);
  assign(api->port_info_get_name, found[i++]);
  assign(api->port_info_get_capability, found[i++]);
  assign(api->query_next_port, found[i++]);
  assign(api->create_simple_port, found[i++]);
  assign(api->connect_from, found[i++]);
  assign(api->connect_to, found[i++]);
  assign(api->nonblock, found[i++]);
  assign(api->poll_descriptors, found[i++]);
  assign(api->ump_event_input, found[i++]);
  assign(api->ump_event_output_direct, found[i++]);
  return std::shared_ptr<const Api>(std::move(api));
}

// api_ is still alive in the destructor body, so the table cannot disappear before the close. The
// result of closing is dropped.
Handle::~Handle() { api_->seq_close(seq_); }

std::string step_message(std::string_view step, int result) {
  // Widening before the negation keeps the most negative int defined, as its positive value does
  // not fit an int. A result of -2 reads "failed (error 2)".
  return std::string(step) + " failed (error " + std::to_string(-static_cast<int64_t>(result)) + ")";
}

Result<int> check(int result, std::string_view step) {
  if (result < 0) return Error{step_message(step, result)};
  return result;
}

Result<std::unique_ptr<Handle>> open_handle(std::shared_ptr<const Api> api, std::string_view name, int midi_version) {
  void* seq = nullptr;
  auto opened = check(api->seq_open(&seq, "default", ump::kOpenDuplex, 0), "opening the ALSA sequencer");
  if (!opened) return Error{std::move(opened).take_error()};
  // Ownership is taken straight after the open, so each error return below closes the client.
  auto handle = std::make_unique<Handle>(std::move(api), seq);
  // A C string ends at its first NUL, so a name with one inside would reach ALSA cut short. It is
  // refused instead.
  if (auto nul = player::text::interior_nul(name)) return Error{*nul};
  const std::string text(name);
  auto named = check(handle->api().set_client_name(seq, text.c_str()), "naming the sequencer client");
  if (!named) return Error{std::move(named).take_error()};
  if (midi_version != 0) {
    auto ump = check(handle->api().set_client_midi_version(seq, midi_version), "making the sequencer client UMP");
    if (!ump) return Error{std::move(ump).take_error()};
  }
  return handle;
}

Result<std::pair<int, int>> parse_address(std::string_view address) {
  // from_chars takes a minus sign but no plus, so one leading plus is removed first: "+5" gives 5,
  // while "+-5" keeps its plus and fails. Negative numbers pass.
  auto number = [](std::string_view text) -> std::optional<int> {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing the end pointer refuses trailing text: "0x" parses as 0 but stops at the x. A
    // number beyond the int range sets the error code.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  auto refused = [&] { return Error{std::string(address) + " is not an ALSA sequencer address"}; };
  // The split is at the first colon, so "128:0:1" leaves "0:1" as the port, which the number check
  // then refuses.
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return refused();
  auto client = number(address.substr(0, colon));
  auto port = number(address.substr(colon + 1));
  if (!client || !port) return refused();
  return std::pair{*client, *port};
}

Result<int> create_port(const Api& api, void* seq, std::string_view name, unsigned caps) {
  if (auto nul = player::text::interior_nul(name)) return Error{*nul};
  const std::string text(name);
  return check(api.create_simple_port(seq, text.c_str(), caps, ump::kPortTypeMidiGeneric | ump::kPortTypeApplication),
               "creating a sequencer port");
}

MidiPort to_port(const ClientInfo& client, const PortInfo& port, Protocol protocol) {
  const std::string number = std::to_string(client.client);
  MidiPort made;
  // Client 128 with port 0 gives "alsa:128:0"; the part after "alsa:" is the form that
  // parse_address reads.
  made.id = "alsa:" + number + ":" + std::to_string(port.port);
  // An endpoint port stands for the whole device and so takes the client's name, as does a port
  // without a name.
  made.name = (port.capability & ump::kCapUmpEndpoint) != 0 || port.name.empty() ? client.name : port.name;
  made.source = "alsa";
  made.deviceKey = number;
  // The classic source also uses the client number as its key, so a device listed by both sources
  // has equal keys.
  made.twinKey = number;
  made.protocol = protocol;
  return made;
}

MidiPorts to_ports(const std::vector<ClientInfo>& clients, int own_client) {
  MidiPorts ports;
  for (const ClientInfo& client : clients) {
    // The number leaves out the listing client itself, the name those made by open_input and
    // open_output. A virtual port is listed unless its client is called "Tavrin" too.
    if (client.client == own_client || client.name == "Tavrin") continue;
    if (client.midi_version != ump::kClientUmpMidi1 && client.midi_version != ump::kClientUmpMidi2) continue;
    const Protocol protocol = client.midi_version == ump::kClientUmpMidi2 ? Protocol::Midi2 : Protocol::Midi1;
    // Two passes are needed, because an endpoint port may come after others. With an endpoint at
    // port 0 and further ports 1 and 2, the second pass considers port 0 alone. The pointers lead
    // into client.ports, which stays unchanged meanwhile.
    std::vector<const PortInfo*> usable;
    bool endpoint = false;
    for (const PortInfo& port : client.ports) {
      // This runs before the endpoint flag is updated, so an inactive or unexported endpoint does
      // not hide the client's other ports.
      if ((port.capability & (ump::kCapNoExport | ump::kCapInactive)) != 0) continue;
      usable.push_back(&port);
      endpoint = endpoint || (port.capability & ump::kCapUmpEndpoint) != 0;
    }
    for (const PortInfo* port : usable) {
      if (endpoint && (port->capability & ump::kCapUmpEndpoint) == 0) continue;
      // Both bits of a mask are required, so a port that is readable but not open to subscription
      // is left out. A port with all four bits appears in both lists under the same id.
      if ((port->capability & kOutputCaps) == kOutputCaps) ports.inputs.push_back(to_port(client, *port, protocol));
      if ((port->capability & kInputCaps) == kInputCaps) ports.outputs.push_back(to_port(client, *port, protocol));
    }
  }
  return ports;
}

Input::~Input() {
  // The flag has to be set before the join, as the listener leaves its loop on nothing else. The
  // sink must not destroy its own Input, because the listener thread cannot join itself.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void read_input(const Handle& handle, const std::atomic<bool>& stop, const UmpSink& sink) {
  std::array<pollfd, 4> fds{};
  // poll ignores entries with a descriptor of -1, so slots the library leaves alone have no
  // effect.
  for (pollfd& fd : fds) fd = pollfd{-1, 0, 0};
  const int reported = handle.api().poll_descriptors(handle.seq(), fds.data(), fds.size(), POLLIN);
  // A negative error result would turn into a huge unsigned count, and one above 4 would run past
  // the array. With a count of 0, poll is a plain 100 ms wait and the drain below still runs each
  // round.
  const nfds_t count = static_cast<nfds_t>(std::clamp(reported, 0, static_cast<int>(fds.size())));
  if (stop.load()) return;
  for (;;) {
    // Wakes on input or after 100 ms at most, so that `stop` is seen; the result changes nothing.
    (void)poll(fds.data(), count, 100);
    // One wake can stand for several events, so reading goes on until a call fails or yields no
    // event. An error also just ends this round, and the outer loop carries on.
    for (;;) {
      ump::SeqUmpEvent* event = nullptr;
      if (handle.api().ump_event_input(handle.seq(), &event) < 0 || event == nullptr) break;
      auto words = ump::event_packet(*event);
      if (!words.empty()) sink(words, std::nullopt);
    }
    // The flag is read between drains, not within one, so packets already waiting when it is set
    // still reach the sink.
    if (stop.load()) return;
  }
}

Result<std::unique_ptr<Input>> listen(std::unique_ptr<Handle> handle, UmpSink sink) {
  // The drain in read_input relies on this: a blocking read would wait for the next event, and the
  // thread would not see the stop flag until one came.
  auto nonblocking = check(handle->api().nonblock(handle->seq(), 1), "making the sequencer input non-blocking");
  if (!nonblocking) return Error{std::move(nonblocking).take_error()};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread owns the client and the sink, and drops both before it ends.
  struct Listener {
    std::unique_ptr<Handle> handle;
    std::shared_ptr<std::atomic<bool>> stop;
    UmpSink sink;
  };
  auto listener = std::make_unique<Listener>(Listener{std::move(handle), stop, std::move(sink)});
  try {
    // If the thread cannot start, std::thread throws and the closure is destroyed, which closes
    // the client and drops the sink.
    std::thread thread([owned = std::move(listener)]() mutable {
      read_input(*owned->handle, *owned->stop, owned->sink);
      // Members go in reverse order, the sink first and the client last, and both are gone by the
      // time the join in ~Input returns.
      owned.reset();
    });
    // Named from here, so that the name is in place once the open returns.
    pthread_setname_np(thread.native_handle(), std::string(kListenerName).c_str());
    return std::make_unique<Input>(std::move(stop), std::move(thread));
  } catch (const std::system_error& error) {
    return Error{player::text::os_error(error.code().value())};
  }
}

Status Sender::send(std::span<const uint32_t> words) {
  // The emptiness check comes first because words[0] needs an element. Two one-word packets in one
  // call give a size of 2 against a length of 1 and are refused.
  if (words.empty() || words.size() != ump::packet_words(words[0])) {
    return Error{std::to_string(words.size()) + " words are not one UMP packet"};
  }
  ump::SeqUmpEvent event = ump::direct_event(port_, words);
  // Direct output bypasses the library's output buffer, so no drain call has to follow.
  const int result = handle_->api().ump_event_output_direct(handle_->seq(), &event);
  if (result < 0) return Error{step_message("sending a UMP packet", result)};
  return done();
}

AlsaUmpSource::~AlsaUmpSource() = default;

std::shared_ptr<const Api> AlsaUmpSource::api() {
  // A failed load is not repeated by this object: the message is printed once and api_ stays null.
  // Threads that arrive during the load wait for its outcome.
  std::call_once(api_once_, [this] {
    auto loaded_api = load_api();
    if (loaded_api) {
      api_ = std::move(*loaded_api);
    } else {
      std::fprintf(stderr, "MIDI 2.0 on Linux is missing: %s\n", loaded_api.error().c_str());
    }
  });
  return api_;
}

Result<std::shared_ptr<const Api>> AlsaUmpSource::running() {
  auto shared = api();
  if (!shared) return Error{std::string(kLibrary) + " has no UMP sequencer"};
  // The probe client is closed at the end of this block and its verdict kept, so a sequencer that
  // refuses the first time counts as missing for this object's whole life. call_once also orders
  // the write of status_ before the read below.
  std::call_once(status_once_, [&] {
    auto probe = open_handle(shared, "Tavrin", ump::kClientUmpMidi2);
    status_ = probe ? Midi2Status::Ready : Midi2Status::Missing;
  });
  if (status_ == Midi2Status::Missing) return Error{"the ALSA sequencer carries no UMP"};
  return shared;
}

std::optional<Midi2Status> AlsaUmpSource::midi2() {
  return running() ? Midi2Status::Ready : Midi2Status::Missing;
}

Result<MidiPorts> AlsaUmpSource::list() {
  auto shared = running();
  if (!shared) return MidiPorts{};
  // Held to the end, since all callers share the one listing client. A failed open leaves listing_
  // empty, and the next call tries again.
  std::lock_guard guard(listing_lock_);
  if (!listing_) {
    auto opened = open_handle(*shared, "Tavrin", 0);
    if (!opened) return Error{std::move(opened).take_error()};
    listing_ = std::move(*opened);
  }
  const Api& alsa = listing_->api();
  void* seq = listing_->seq();
  const int own = alsa.client_id(seq);
  Infos infos(*shared);
  if (auto made = check(alsa.client_info_malloc(&infos.client), "allocating client info"); !made) {
    return Error{std::move(made).take_error()};
  }
  if (auto made = check(alsa.port_info_malloc(&infos.port), "allocating port info"); !made) {
    return Error{std::move(made).take_error()};
  }
  std::vector<ClientInfo> clients;
  // Starting from -1, each query moves the record on to the next client and turns negative after
  // the last one.
  alsa.client_info_set_client(infos.client, -1);
  while (alsa.query_next_client(seq, infos.client) >= 0) {
    ClientInfo client;
    client.client = alsa.client_info_get_client(infos.client);
    alsa.port_info_set_client(infos.port, client.client);
    // The port search restarts for each client; otherwise it would go on from the previous
    // client's last port.
    alsa.port_info_set_port(infos.port, -1);
    while (alsa.query_next_port(seq, infos.port) >= 0) {
      // The name is copied at once, because its pointer leads into a record that the next query
      // overwrites.
      client.ports.push_back(PortInfo{alsa.port_info_get_port(infos.port), name_text(alsa.port_info_get_name(infos.port)),
                                      alsa.port_info_get_capability(infos.port)});
    }
    client.name = name_text(alsa.client_info_get_name(infos.client));
    client.midi_version = alsa.client_info_get_midi_version(infos.client);
    clients.push_back(std::move(client));
  }
  return to_ports(clients, own);
}

Result<std::unique_ptr<KeepAlive>> AlsaUmpSource::open_input(std::string_view address, UmpSink sink) {
  auto shared = running();
  if (!shared) return Error{std::move(shared).take_error()};
  // Parsing comes before the open, so a malformed address creates no client.
  auto source = parse_address(address);
  if (!source) return Error{std::move(source).take_error()};
  auto handle = open_handle(*shared, "Tavrin", ump::kClientUmpMidi2);
  if (!handle) return Error{std::move(handle).take_error()};
  const Api& alsa = (*handle)->api();
  auto port = create_port(alsa, (*handle)->seq(), "Tavrin", kInputCaps);
  if (!port) return Error{std::move(port).take_error()};
  auto connected = check(alsa.connect_from((*handle)->seq(), *port, source->first, source->second),
                         "connecting the sequencer input");
  if (!connected) return Error{std::move(connected).take_error()};
  // Port and connection are made while this thread is the client's sole user. From here on the
  // client belongs to the listener thread.
  auto input = listen(std::move(*handle), std::move(sink));
  if (!input) return Error{std::move(input).take_error()};
  return std::unique_ptr<KeepAlive>(std::move(*input));
}

Result<std::unique_ptr<UmpSend>> AlsaUmpSource::open_output(std::string_view address) {
  auto shared = running();
  if (!shared) return Error{std::move(shared).take_error()};
  auto destination = parse_address(address);
  if (!destination) return Error{std::move(destination).take_error()};
  auto handle = open_handle(*shared, "Tavrin", ump::kClientUmpMidi2);
  if (!handle) return Error{std::move(handle).take_error()};
  const Api& alsa = (*handle)->api();
  auto port = create_port(alsa, (*handle)->seq(), "Tavrin", kOutputCaps);
  if (!port) return Error{std::move(port).take_error()};
  // Sender addresses the subscribers of our port, so without this subscription its packets would
  // not reach the destination.
  auto connected = check(alsa.connect_to((*handle)->seq(), *port, destination->first, destination->second),
                         "connecting the sequencer output");
  if (!connected) return Error{std::move(connected).take_error()};
  return sender_on(std::move(*handle), *port);
}

// Connects to nothing, as other programs subscribe to the port themselves. The name is given to
// both the client and its port.
Result<std::unique_ptr<UmpSend>> AlsaUmpSource::create_virtual_source(std::string_view name) {
  auto shared = running();
  if (!shared) return Error{std::move(shared).take_error()};
  auto handle = open_handle(*shared, name, ump::kClientUmpMidi2);
  if (!handle) return Error{std::move(handle).take_error()};
  auto port = create_port((*handle)->api(), (*handle)->seq(), name, kOutputCaps);
  if (!port) return Error{std::move(port).take_error()};
  return sender_on(std::move(*handle), *port);
}

// Other programs connect to this port, and a listener passes what they send to the sink. Dropping
// the returned object stops that listener and removes the client.
Result<std::unique_ptr<KeepAlive>> AlsaUmpSource::create_virtual_destination(std::string_view name, UmpSink sink) {
  auto shared = running();
  if (!shared) return Error{std::move(shared).take_error()};
  auto handle = open_handle(*shared, name, ump::kClientUmpMidi2);
  if (!handle) return Error{std::move(handle).take_error()};
  auto port = create_port((*handle)->api(), (*handle)->seq(), name, kInputCaps);
  if (!port) return Error{std::move(port).take_error()};
  auto input = listen(std::move(*handle), std::move(sink));
  if (!input) return Error{std::move(input).take_error()};
  return std::unique_ptr<KeepAlive>(std::move(*input));
}

}  // namespace tavrin::shell::midi::alsa_ump_source
