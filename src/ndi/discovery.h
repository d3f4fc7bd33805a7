// Finding NDI sources: the discovery configuration, its checks, and the merge of what the finder and a
// discovery server report into one list by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndi/api.h"

namespace tavrin::shell::ndi::discovery {

inline constexpr size_t kMaxGroups = 16;
inline constexpr size_t kMaxGroupChars = 64;
inline constexpr std::string_view kBadServer =
    "a Discovery Server is a host name, an IPv4 address or a bracketed IPv6 address, with an optional port from 1 "
    "to 65535";
// "at most 16 groups of 1 to 64 characters, with no comma"
std::string bad_groups_message();

struct Config {
  std::vector<std::string> groups;  // exactly as configured, untrimmed
  std::optional<std::string> discovery_server;
  bool operator==(const Config&) const = default;
};

struct Source {
  std::string name;
  std::string url;
  bool operator==(const Source&) const = default;
};

// Whether the text names a discovery server: [IPv6]:port, IPv4:port or a host name with an optional port.
bool valid_server(std::string_view text);
// Whether the groups may be configured.
bool valid_groups(const std::vector<std::string>& groups);
// The groups joined with ","; none when there are none.
std::optional<std::string> joined(const std::vector<std::string>& groups);

// Senders of the discovery server (filtered by the groups) and the finder's sources (whose URL wins), by
// name in byte order; nameless entries are dropped.
std::vector<Source> merge(const std::vector<Listed>& listed, const std::vector<Found>& found,
                          const std::vector<std::string>& groups);

}  // namespace tavrin::shell::ndi::discovery
