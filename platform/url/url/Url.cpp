/*
 * Parses an absolute URL into encoded parts and joins them again into one normalised text.
 * Url::parse trims the input, then cuts off scheme, fragment, query, authority and path in that
 * order, since each cut bounds what the next one may search. Whether the scheme is in kSpecial
 * decides if a backslash counts as a slash, which query characters are escaped and how the host is
 * read. Parts are stored already encoded, so serialise, which runs last, only has to concatenate
 * them. A piece that is refused makes the whole parse return nothing.
 */
#include "url/Url.h"

#include "url/Percent.h"

#include <array>
#include <vector>

namespace tavrin::url {

namespace {

struct Special {
  std::string_view scheme;
  int defaultPort;  // -1: none
};

// The -1 of "file" can never equal a parsed port, so it needs no case of its own in the
// default-port comparison.
constexpr std::array<Special, 6> kSpecial = {{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Compares exactly, so the scheme must already be in lower case. The result points into kSpecial
// and stays valid.
const Special* special(std::string_view scheme) {
  for (const auto& entry : kSpecial) {
    if (entry.scheme == scheme) return &entry;
  }
  return nullptr;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through unchanged: "%20" does
// not become "%2520".
bool needsEncoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

void encodeInto(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
    // outside kHex. It comes out as "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (needsEncoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  encodeInto(out, text, set);
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A '%' without two hex digits is copied as it stands. Decoding happens once: "%2541" gives
      // "%41", not "A".
      if (const int escaped = percentEscapeValue(text, i); escaped >= 0) {
        out.push_back(static_cast<char>(escaped));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool forbiddenHostCodePoint(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbiddenDomainCodePoint(unsigned char c) {
  return forbiddenHostCodePoint(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// A domain of a special URL: percent-decoded and lower-cased. Non-ASCII names would need IDNA, which
// nothing here handles, so they are refused rather than guessed.
std::optional<std::string> parseDomain(std::string_view text) {
  // Decoding comes before the checks, so an escaped delimiter is caught as well: "a%2Fb" is
  // refused because it decodes to a slash. A '%' left after decoding is refused too.
  std::string decoded = percentDecode(text);
  for (auto& c : decoded) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x7E || forbiddenDomainCodePoint(u)) return std::nullopt;
    c = lower(c);
  }
  return decoded;
}

// Unlike a domain, this host keeps its letter case and its escapes; nothing is decoded, and '%' is
// allowed.
std::optional<std::string> parseOpaqueHost(std::string_view text) {
  for (char c : text) {
    if (forbiddenHostCodePoint(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return encode(text, EncodeSet::C0);
}

std::optional<std::string> parseIpv6(std::string_view text) {
  // Bracketed; only the characters of an address are let through, in lower case.
  if (text.size() < 3 || text.back() != ']') return std::nullopt;
  std::string out = "[";
  for (char c : text.substr(1, text.size() - 2)) {
    if (!(hexDigitValue(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    // Only letter case is normalised: "[2001:DB8::1]" becomes "[2001:db8::1]", with no zeros
    // shortened or expanded.
    out.push_back(lower(c));
  }
  out.push_back(']');
  return out;
}

bool isSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// "..", with either dot possibly written "%2e".
bool isDoubleDot(std::string_view s) {
  // Takes one dot off the front in either spelling, so two calls that leave nothing match "%2e."
  // and ".%2E", while "..." fails on its third dot.
  auto dot = [](std::string_view& rest) {
    if (!rest.empty() && rest[0] == '.') return rest.remove_prefix(1), true;
    if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2' && lower(rest[2]) == 'e') return rest.remove_prefix(3), true;
    return false;
  };
  return dot(s) && dot(s) && s.empty();
}

// A path that starts with a slash (or is empty), with dot segments resolved.
std::string parsePath(std::string_view text, bool isSpecial) {
  auto isSlash = [&](char c) { return c == '/' || (isSpecial && c == '\\'); };
  if (text.empty()) return isSpecial ? "/" : "";
  // Encoded straight into the result, since a path may be long; a ".." takes back the segment before it.
  std::string out;
  out.reserve(text.size() + 1);
  // Lets a ".." cut out back to the previous slash without searching. For "/a/b/../c", starts
  // holds 0 and 2; the ".." shortens out to "/a", and "c" then gives "/a/c".
  std::vector<size_t> starts;  // of each segment's slash in out
  auto begin = [&] {
    starts.push_back(out.size());
    out.push_back('/');
  };
  // Without a leading slash the first segment starts at 0, but begin still writes one, so "file:a"
  // gets the path "/a".
  size_t start = isSlash(text[0]) ? 1 : 0;
  for (;;) {
    size_t end = start;
    while (end < text.size() && !isSlash(text[end])) ++end;
    std::string_view segment = text.substr(start, end - start);
    bool last = end >= text.size();
    if (isDoubleDot(segment)) {
      // A ".." with no segment left to remove is dropped, so a path cannot climb above its root.
      if (!starts.empty()) {
        out.resize(starts.back());
        starts.pop_back();
      }
      // A final ".." or "." names a directory, so the result keeps a trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) begin();
    } else if (isSingleDot(segment)) {
      if (last) begin();
    } else {
      begin();
      encodeInto(out, segment, EncodeSet::Path);
    }
    if (last) break;
    start = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Copied only when there is something to take out: a link may be long.
  std::string stripped;
  // May be pointed at stripped below, so stripped has to live as long as text and the views cut
  // from it.
  std::string_view text = input;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
    }
    text = stripped;
  }

  Url url;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    // Lower-cased here because special() and the comparisons with "file" match exactly.
    url.scheme_.push_back(lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  const Special* specialScheme = special(url.scheme_);
  bool isSpecial = specialScheme != nullptr;

  // The fragment goes first, because a '?' after the '#' belongs to it: "p?b#c?d" has the query
  // "b" and the fragment "c?d". An empty query or fragment is still set, so its mark survives in
  // the text.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = encode(rest.substr(question + 1), isSpecial ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  auto isSlash = [&](char c) { return c == '/' || (isSpecial && c == '\\'); };
  bool hasAuthority = false;
  if (isSpecial && url.scheme_ != "file") {
    // Special URLs always have an authority, however many slashes (or none) come first.
    while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
    hasAuthority = true;
  } else if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
    rest.remove_prefix(2);
    hasAuthority = true;
  }

  if (hasAuthority) {
    size_t end = 0;
    while (end < rest.size() && !isSlash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last '@' ends the user info, and earlier ones are escaped: "u@v:p@h" gives the user
    // "u%40v", the password "p" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t split = userinfo.find(':');
      url.username_ = encode(userinfo.substr(0, split), EncodeSet::Userinfo);
      if (split != std::string_view::npos) url.password_ = encode(userinfo.substr(split + 1), EncodeSet::Userinfo);
      authority = authority.substr(at + 1);
    }
    std::string_view hostText = authority;
    std::optional<std::string_view> portText;
    size_t portColon = std::string_view::npos;
    // The colons inside brackets belong to the address, so a port is looked for only after the
    // closing bracket, where nothing but a colon may follow.
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        portColon = close + 1;
      }
    } else {
      portColon = authority.find(':');
    }
    if (portColon != std::string_view::npos) {
      hostText = authority.substr(0, portColon);
      portText = authority.substr(portColon + 1);
    }
    // A colon with no digits after it is accepted and means no port.
    if (portText && !portText->empty()) {
      uint32_t port = 0;
      for (char c : *portText) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so port stays below 655,360 and cannot overflow however long
        // the text is.
        if (port > 65535) return std::nullopt;
      }
      if (!(specialScheme && specialScheme->defaultPort == static_cast<int>(port))) url.port_ = static_cast<uint16_t>(port);
    }
    std::optional<std::string> host;
    if (!hostText.empty() && hostText.front() == '[') {
      host = parseIpv6(hostText);
    } else if (isSpecial) {
      // Only "file" among the special schemes may have an empty host; "localhost" is reduced to
      // that same empty host below.
      if (hostText.empty() && url.scheme_ != "file") return std::nullopt;
      host = parseDomain(hostText);
      if (host && url.scheme_ == "file" && *host == "localhost") host = "";
    } else {
      host = parseOpaqueHost(hostText);
    }
    if (!host) return std::nullopt;
    if (url.scheme_ == "file" && url.port_) return std::nullopt;
    url.host_ = std::move(host);
    url.path_ = parsePath(rest, isSpecial);
  } else if (url.scheme_ == "file") {
    url.host_ = "";
    url.path_ = parsePath(rest, true);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path_ = parsePath(rest, false);
  } else {
    // Without a leading slash, as in "mailto:a@b", the rest is not split into segments, and dots
    // and spaces inside it stay.
    url.opaquePath_ = true;
    url.path_ = encode(rest, EncodeSet::C0);
  }
  if (url.opaquePath_ == false && !url.host_ && url.path_.empty() && isSpecial) url.path_ = "/";
  // Needs all the parts in their final form, as text_ is not updated when one changes.
  url.serialise();
  return url;
}

void Url::serialise() {
  // Beyond the parts themselves, the reserve leaves 11 bytes when there is a host; "//", the
  // password's colon, "@" and a port such as ":65535" take at most 10.
  text_ = scheme_ + ":";
  // Once: a path or query may be long.
  text_.reserve(text_.size() + 3 + username_.size() + password_.size() + (host_ ? host_->size() + 8 : 2) +
                path_.size() + (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0));
  if (host_) {
    text_ += "//";
    if (!username_.empty() || !password_.empty()) {
      text_ += username_;
      if (!password_.empty()) text_ += ":" + password_;
      text_ += "@";
    }
    text_ += *host_;
    if (port_) text_ += ":" + std::to_string(*port_);
  } else if (!opaquePath_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without a host, a path that starts with two slashes would be read back as an authority. The
    // path "//a" is therefore written as "/.//a", and parsing drops the "." segment again.
    text_ += "/.";
  }
  text_ += path_;
  if (query_) (text_ += '?') += *query_;
  if (fragment_) (text_ += '#') += *fragment_;
}

}  // namespace tavrin::url
