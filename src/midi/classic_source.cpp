/*
 * Lists MIDI 1.0 ports and opens byte connections to them through a PortLibrary. ClassicSource
 * lists with one input and one output client, made on first use and shared under a lock, while the
 * connect and create functions each make a client of their own. Opening UMP through this source
 * returns an error, since its ports are used as byte connections.
 */
#include "midi/classic_source.h"

namespace tavrin::shell::midi {

namespace {

// Every client and connection port this module makes carries the application's name.
constexpr std::string_view kOwnName = "Tavrin";

std::vector<MidiPort> ports_of(PortLister& client) {
  std::vector<MidiPort> listed;
  for (LibraryPort port : client.ports()) {
    std::string id = client.port_id(port);
    auto name = client.port_name(port);
    // A port whose name cannot be read is skipped, so that one failure does not cost the whole
    // list.
    if (!name) continue;
    // The client number serves as both device key and twin key, so "24:0" and "24:1" share "24".
    auto key = system_id(id);
    listed.push_back(MidiPort{id, std::move(*name), "classic", key, key, Protocol::Midi1});
  }
  return listed;
}

}  // namespace

ClassicSource::ClassicSource(std::shared_ptr<PortLibrary> library) : library_(std::move(library)) {}

Result<MidiPorts> ClassicSource::list() {
  auto listing = get_or_try_init(listing_, opening_, [this] { return open_listing(*library_); });
  if (!listing) return Error{std::move(listing).take_error()};
  Listing& clients = **listing;
  // Covers both queries, because all callers share these two clients.
  std::lock_guard guard(clients.lock);
  MidiPorts ports;
  ports.inputs = ports_of(*clients.input);
  ports.outputs = ports_of(*clients.output);
  return ports;
}

Result<std::unique_ptr<KeepAlive>> ClassicSource::open_input(std::string_view port, UmpSink sink) {
  // The sink goes unused and is destroyed on return.
  (void)sink;
  return Error{player::joined("classic opens no UMP input ", port)};
}

Result<std::unique_ptr<UmpSend>> ClassicSource::open_output(std::string_view port) {
  return Error{player::joined("classic opens no UMP output ", port)};
}

std::optional<std::string> system_id(std::string_view id) {
  // "128:0" gives "128", while ":0" gives an empty text rather than none.
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(id.substr(0, colon));
}

std::string init_error(const Error& error) { return error.text; }

// Succeeds with both clients or not at all: if the output client fails, the input client is
// destroyed on return.
Result<std::unique_ptr<Listing>> open_listing(PortLibrary& library) {
  auto input = library.input(kOwnName);
  if (!input) return Error{init_error(Error{input.error()})};
  auto output = library.output(kOwnName);
  if (!output) return Error{init_error(Error{output.error()})};
  auto listing = std::make_unique<Listing>();
  listing->input = std::move(*input);
  listing->output = std::move(*output);
  return listing;
}

Result<std::unique_ptr<InputConnection>> connect_input(PortLibrary& library, std::string_view id, bool sysex,
                                                       MessageCallback callback) {
  // The client serves this one connection, so the filter can follow its sysex choice. It is set
  // before connecting, ahead of the first message.
  auto client = library.input(kOwnName);
  if (!client) return Error{init_error(Error{client.error()})};
  (*client)->set_filter(sysex ? 0 : kFilterSysex);
  // The id is looked up afresh, so a port that has gone since the listing gives an error here.
  auto port = (*client)->find_port_by_id(id);
  if (!port) return Error{player::joined("no MIDI input ", id)};
  return (*client)->connect(*port, kOwnName, std::move(callback));
}

Result<std::unique_ptr<OutputConnection>> connect_output(PortLibrary& library, std::string_view id) {
  auto client = library.output(kOwnName);
  if (!client) return Error{init_error(Error{client.error()})};
  auto port = (*client)->find_port_by_id(id);
  if (!port) return Error{player::joined("no MIDI output ", id)};
  return (*client)->connect(*port, kOwnName);
}

Result<std::unique_ptr<OutputConnection>> create_virtual_output(PortLibrary& library, std::string_view name) {
  auto client = library.output(kOwnName);
  if (!client) return Error{init_error(Error{client.error()})};
  return (*client)->create_virtual(name);
}

}  // namespace tavrin::shell::midi
