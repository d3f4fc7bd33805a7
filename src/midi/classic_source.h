// The MIDI 1.0 ports of the ALSA sequencer: listed for the registry as the source "classic", and opened
// directly as byte connections by the MIDI state, never through the registry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "midi/once.h"
#include "midi/port_library.h"
#include "midi/registry.h"

namespace tavrin::shell::midi {

// The two clients that enumerate ports; kept until the process ends once made.
struct Listing {
  std::mutex lock;
  std::unique_ptr<InputClient> input;
  std::unique_ptr<OutputClient> output;
};

class ClassicSource final : public PortSource {
 public:
  explicit ClassicSource(std::shared_ptr<PortLibrary> library);

  std::string_view name() const override { return "classic"; }
  // Any thread; the first successful call opens the listing clients.
  Result<MidiPorts> list() override;
  Result<std::unique_ptr<KeepAlive>> open_input(std::string_view port, UmpSink sink) override;
  Result<std::unique_ptr<UmpSend>> open_output(std::string_view port) override;

 private:
  std::shared_ptr<PortLibrary> library_;
  OnceCell<Listing> listing_;
  std::mutex opening_;
};

// The client number of a "client:port" id: the text before the first ":"; none without a ":".
std::optional<std::string> system_id(std::string_view id);

Result<std::unique_ptr<Listing>> open_listing(PortLibrary& library);

// The library's initialisation failure as the web UI reads it.
std::string init_error(const Error& error);

// Opens a new client on the port `id`. Without `sysex`, system exclusive messages are dropped; timing and
// active sensing always arrive.
Result<std::unique_ptr<InputConnection>> connect_input(PortLibrary& library, std::string_view id, bool sysex,
                                                       MessageCallback callback);
Result<std::unique_ptr<OutputConnection>> connect_output(PortLibrary& library, std::string_view id);
// A new port named `name` that other programs can read and subscribe to.
Result<std::unique_ptr<OutputConnection>> create_virtual_output(PortLibrary& library, std::string_view name);

}  // namespace tavrin::shell::midi
