/*
 * Connects UMP words to a port library that carries MIDI 1.0 bytes, for both ends of one virtual
 * pair. `open` creates the pair's virtual input and output, and `peer` later finds those two ports
 * by name and connects to them from the other side, so it fails while no pair is open. Arriving
 * bytes pass through a converter inside the receiving callback and come out as packets; departing
 * words go out through `BytesOutput`. A step that fails returns at once, and whatever was opened
 * before it closes with its local owner.
 */
#include "midi_virtual/classic_pair.h"

#include "midi/classic_source.h"

namespace tavrin::shell::midi_virtual::classic_pair {

namespace {

// Puts the connection behind the `KeepAlive` type that `Pair::input` holds, so destroying the
// pair's input destroys the connection.
class InputPort final : public midi::KeepAlive {
 public:
  explicit InputPort(std::unique_ptr<midi::InputConnection> connection) : connection_(std::move(connection)) {}

 private:
  std::unique_ptr<midi::InputConnection> connection_;
};

class ClassicPeer final : public Peer {
 public:
  ClassicPeer(std::unique_ptr<midi::InputConnection> input, std::unique_ptr<midi::OutputConnection> output,
              std::shared_ptr<Received> received)
      : input_(std::move(input)), output_(std::move(output)), received_(std::move(received)) {}

  // The words of one call are one packet.
  Status write(std::span<const uint32_t> words) override { return output_.send(words); }
  std::vector<Packet> take() override { return received_->take(); }

 private:
  std::unique_ptr<midi::InputConnection> input_;
  BytesOutput output_;
  // Members are destroyed in reverse order, so this share goes before the input connection does.
  // The receiving callback holds its own share, which keeps the queue alive for packets that
  // arrive in between.
  std::shared_ptr<Received> received_;
};

}  // namespace

Result<std::unique_ptr<midi::InputClient>> input(midi::PortLibrary& library, std::string_view client_name) {
  auto client = library.input(client_name);
  if (!client) return Error{midi::init_error(Error{client.error()})};
  return std::move(*client);
}

Result<std::unique_ptr<midi::OutputClient>> output(midi::PortLibrary& library, std::string_view client_name) {
  auto client = library.output(client_name);
  if (!client) return Error{midi::init_error(Error{client.error()})};
  return std::move(*client);
}

Result<Pair> open(midi::PortLibrary& library, UmpSink deliver) {
  auto in_client = input(library, kPortName);
  if (!in_client) return Error{std::move(in_client).take_error()};
  // The converter lives in the callback, which is mutable because bytes are fed one at a time and
  // its state must last from one call to the next. Packets made from the same message all carry
  // that message's time.
  auto in_port = (*in_client)->create_virtual(
      kPortName, [converter = BytesToUmp(), deliver = std::move(deliver)](uint64_t micros,
                                                                          std::span<const uint8_t> message) mutable {
        for (uint8_t byte : message) {
          converter.feed(byte, [&](std::span<const uint8_t> complete) {
            each_packet(complete, [&](std::span<const uint32_t> words) { deliver(words, micros); });
          });
        }
      });
  if (!in_port) return Error{std::move(in_port).take_error()};
  // Failures below drop the input port on return.
  auto out_client = output(library, kPortName);
  if (!out_client) return Error{std::move(out_client).take_error()};
  auto out_port = (*out_client)->create_virtual(kPortName);
  if (!out_port) return Error{std::move(out_port).take_error()};
  // Both client objects are locals and are destroyed on return; only the two connections live on
  // in the pair.
  return Pair{std::make_unique<InputPort>(std::move(*in_port)), std::make_unique<BytesOutput>(std::move(*out_port))};
}

std::optional<midi::LibraryPort> find(midi::PortLister& client) {
  for (midi::LibraryPort port : client.ports()) {
    auto name = client.port_name(port);
    // The peer's own ports do not match: `kPeerName` begins with `kPortName` but goes on with a
    // space where `is_named` requires a colon.
    if (name && is_named(*name, kPortName, kPortName)) return port;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Peer>> peer(midi::PortLibrary& library) {
  auto received = std::make_shared<Received>();
  auto in_client = input(library, kPeerName);
  if (!in_client) return Error{std::move(in_client).take_error()};
  auto shell_output = find(**in_client);
  if (!shell_output) return Error{std::string(kNoPort) + std::string(kPortName)};
  auto in_connection = (*in_client)->connect(
      *shell_output, kPeerName,
      [converter = BytesToUmp(), received](uint64_t, std::span<const uint8_t> message) mutable {
        // Held for the whole message, so `take` sees either all of its packets or none.
        std::lock_guard guard(received->lock);
        for (uint8_t byte : message) {
          converter.feed(byte, [&](std::span<const uint8_t> complete) {
            each_packet(complete,
                        [&](std::span<const uint32_t> words) { received->packets.emplace_back(words.begin(), words.end()); });
          });
        }
      });
  if (!in_connection) return Error{std::move(in_connection).take_error()};
  auto out_client = output(library, kPeerName);
  if (!out_client) return Error{std::move(out_client).take_error()};
  auto shell_input = find(**out_client);
  if (!shell_input) return Error{std::string(kNoPort) + std::string(kPortName)};
  auto out_connection = (*out_client)->connect(*shell_input, kPeerName);
  if (!out_connection) return Error{std::move(out_connection).take_error()};
  return std::unique_ptr<Peer>(
      std::make_unique<ClassicPeer>(std::move(*in_connection), std::move(*out_connection), std::move(received)));
}

}  // namespace tavrin::shell::midi_virtual::classic_pair
