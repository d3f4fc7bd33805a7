/*
 * Checks a discovery configuration and builds the list of sources from it. valid_server and
 * valid_groups decide what may be configured, joined turns accepted groups into the single text
 * the finder takes, and merge combines both reports by name. The functions share no state, so they
 * can run in any order and on any thread.
 */
#include "ndi/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

namespace tavrin::shell::ndi::discovery {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters are folded: "Studio" matches "STUDIO", but "É" does not match "é". Sizes are
// compared first because std::equal would otherwise read past a shorter b.
bool same_group(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool valid_port(std::string_view port) {
  // Five digits give at most 99999, so value cannot overflow; "65536" gets through here and fails
  // the range check below.
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool valid_ipv4(std::string_view text) {
  in_addr addr{};
  // inet_pton needs a NUL-terminated text, which a string_view does not promise, hence the copy.
  return inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool valid_ipv6(std::string_view text) {
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label refuses "a..b" and also a trailing dot, as in "a.", where the last label is
    // empty.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Unicode scalar values of valid UTF-8 (the texts come from JSON and are valid).
size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so "é" with its two bytes counts
    // as one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string bad_groups_message() {
  return "at most " + std::to_string(kMaxGroups) + " groups of 1 to " + std::to_string(kMaxGroupChars) +
         " characters, with no comma";
}

bool valid_server(std::string_view text) {
  // Brackets separate the address's own colons from the port's: in "[::1]:5959" close is 4, the
  // address is "::1" and rest is ":5959".
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || !valid_ipv6(text.substr(1, close - 1))) return false;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && valid_port(rest.substr(1));
  }
  // The split is at the first colon, so an unbracketed "::1" leaves ":1" as the port and is
  // refused.
  size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (colon != std::string_view::npos && !valid_port(text.substr(colon + 1))) return false;
  return valid_ipv4(host) || valid_host_name(host);
}

bool valid_groups(const std::vector<std::string>& groups) {
  if (groups.size() > kMaxGroups) return false;
  for (const auto& group : groups) {
    // all_of is true for an empty range, so this refuses the empty group as well as one made of
    // blanks.
    if (std::all_of(group.begin(), group.end(), blank)) return false;
    if (scalar_count(group) > kMaxGroupChars) return false;
    // A comma would split the group in two once joined, and to_c would silently drop a NUL.
    if (group.find(',') != std::string::npos || group.find('\0') != std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> joined(const std::vector<std::string>& groups) {
  // No value, unlike an empty text, reaches the runtime as a null pointer.
  if (groups.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) out.push_back(',');
    out += groups[i];
  }
  return out;
}

std::vector<Source> merge(const std::vector<Listed>& listed, const std::vector<Found>& found,
                          const std::vector<std::string>& groups) {
  std::map<std::string, std::string> byName;  // std::string orders by bytes
  for (const auto& sender : listed) {
    if (sender.name.empty()) continue;
    if (!groups.empty()) {
      // One shared group is enough; with no groups configured every named sender passes.
      bool match = std::any_of(sender.groups.begin(), sender.groups.end(), [&](const std::string& g) {
        return std::any_of(groups.begin(), groups.end(), [&](const std::string& c) { return same_group(g, c); });
      });
      if (!match) continue;
    }
    std::string url;
    if (!sender.address.empty()) {
      url = sender.port > 0 ? sender.address + ":" + std::to_string(sender.port) : sender.address;
    }
    byName[sender.name] = std::move(url);
  }
  for (const auto& source : found) {
    if (source.name.empty()) continue;
    // This runs after the senders so that it overwrites their URL for the same name.
    byName[source.name] = source.url;
  }
  std::vector<Source> out;
  out.reserve(byName.size());
  for (auto& [name, url] : byName) out.push_back({name, url});
  return out;
}

}  // namespace tavrin::shell::ndi::discovery
