// Absolute URLs parsed and serialised by the WHATWG URL rules, for the subset the shell meets: special
// schemes with hosts and default ports, other schemes with an authority or an opaque path (mailto:,
// about:, blob:), dot segments, percent-encoding of what may not appear raw. No base URL, no IDNA.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::url {

class Url {
 public:
  // Nothing when the text is not an absolute URL.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  const std::optional<std::string>& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }  // nothing for a scheme's default port
  const std::string& path() const { return path_; }       // serialised; opaque paths as they are
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool hasOpaquePath() const { return opaquePath_; }

  // The serialisation ("href").
  const std::string& text() const { return text_; }
  std::string takeText() && { return std::move(text_); }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  std::string path_;
  bool opaquePath_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string text_;

  void serialise();
};

}  // namespace tavrin::url
