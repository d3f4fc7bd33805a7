/*
 * Implements the virtual-port system on ALSA. MIDI 1.0 requests are handed to `classic_pair`,
 * while MIDI 2.0 ones go to an `AlsaUmpSource`, which deals in UMP words, so nothing is converted
 * to bytes here. `ump_peer` finds the open pair by name in the source's listing and opens both
 * directions; arriving words collect in a `Received` shared by the callback and the `UmpPeer`.
 */
#include "midi_virtual/linux.h"

#include "midi/alsa_ump_source.h"
#include "midi_virtual/classic_pair.h"

namespace tavrin::shell::midi_virtual {

namespace {

class UmpPeer final : public Peer {
 public:
  UmpPeer(std::unique_ptr<midi::KeepAlive> input, std::unique_ptr<midi::UmpSend> output,
          std::shared_ptr<Received> received)
      : input_(std::move(input)), output_(std::move(output)), received_(std::move(received)) {}

  Status write(std::span<const uint32_t> words) override { return output_->send(words); }
  std::vector<Packet> take() override { return received_->take(); }

 private:
  std::unique_ptr<midi::KeepAlive> input_;
  std::unique_ptr<midi::UmpSend> output_;
  std::shared_ptr<Received> received_;
};

// The address of the first port named exactly `name`, its "alsa:" taken off.
std::optional<std::string> address_named(const std::vector<midi::MidiPort>& ports, std::string_view name) {
  constexpr std::string_view kPrefix = "alsa:";
  for (const auto& port : ports) {
    if (port.name != name) continue;
    std::string_view id = port.id;
    // An id of "alsa:128:0" gives "128:0"; an id without the prefix is returned whole.
    if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
    return std::string(id);
  }
  return std::nullopt;
}

}  // namespace

Result<Pair> LinuxSystem::open_midi1(UmpSink deliver) { return classic_pair::open(*library_, std::move(deliver)); }

Result<Pair> LinuxSystem::open_midi2(UmpSink deliver) {
  // This object ends with the function, so the returned pair rests only on the two handles moved
  // into it.
  midi::AlsaUmpSource alsa;
  auto destination = alsa.create_virtual_destination(kMidi2PortName, std::move(deliver));
  if (!destination) return Error{std::move(destination).take_error()};
  auto source = alsa.create_virtual_source(kMidi2PortName);
  // Returning here also destroys the destination made above, so a half-open pair is never left
  // behind.
  if (!source) return Error{std::move(source).take_error()};
  return Pair{std::move(*destination), std::move(*source)};
}

Result<std::unique_ptr<Peer>> LinuxSystem::peer(bool midi2) {
  if (midi2) return ump_peer();
  return classic_pair::peer(*library_);
}

Result<std::unique_ptr<Peer>> ump_peer() {
  midi::AlsaUmpSource alsa;
  auto listed = alsa.list();
  if (!listed) return Error{std::move(listed).take_error()};
  auto received = std::make_shared<Received>();
  const std::string missing = std::string(kNoMidi2Port) + std::string(kMidi2PortName);
  // The listing is a snapshot taken once above: the pair must already be open by then, and both
  // directions are looked up in the same snapshot.
  auto source = address_named(listed->inputs, kMidi2PortName);
  if (!source) return Error{missing};
  auto input = alsa.open_input(*source, [received](std::span<const uint32_t> words, std::optional<uint64_t>) {
    std::lock_guard guard(received->lock);
    received->packets.emplace_back(words.begin(), words.end());
  });
  if (!input) return Error{std::move(input).take_error()};
  auto destination = address_named(listed->outputs, kMidi2PortName);
  if (!destination) return Error{missing};
  auto output = alsa.open_output(*destination);
  if (!output) return Error{std::move(output).take_error()};
  return std::unique_ptr<Peer>(std::make_unique<UmpPeer>(std::move(*input), std::move(*output), std::move(received)));
}

}  // namespace tavrin::shell::midi_virtual
