/*
 * Helpers that need no particular MIDI library: which messages an input filter drops, finding a
 * port by its id, and reading the address at the end of a port name.
 */
#include "midi/port_library.h"

namespace tavrin::shell::midi {

bool filtered(uint8_t filter, std::span<const uint8_t> message) {
  if (message.empty()) return false;
  switch (message[0]) {
    case 0xF0:
      return (filter & kFilterSysex) != 0;
    case 0xF1:
    case 0xF8:
    case 0xF9:
      return (filter & kFilterTiming) != 0;
    case 0xFE:
      return (filter & kFilterSensing) != 0;
    default:
      return false;
  }
}

std::optional<LibraryPort> PortLister::find_port_by_id(std::string_view id) {
  for (LibraryPort port : ports()) {
    if (port_id(port) == id) return port;
  }
  return std::nullopt;
}

std::string address_of_name(std::string_view name) {
  size_t blank = name.rfind(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view address = name.substr(blank + 1);
  // "Synth:Out 1 20:0" leaves 20:0 after its last blank. Both sides of the colon must have digits,
  // and a second colon, as in 20:0:1, fails the digit check below.
  size_t colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == address.size()) return {};
  for (size_t i = 0; i < address.size(); ++i) {
    if (i != colon && (address[i] < '0' || address[i] > '9')) return {};
  }
  return std::string(address);
}

}  // namespace tavrin::shell::midi
