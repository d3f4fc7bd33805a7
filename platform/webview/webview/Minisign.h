// Minisign public keys and signatures: reading their files and checking a message against them with
// Ed25519 (libsodium). Both the plain form (the message signed as it is) and the prehashed form (its
// BLAKE2b-512 digest signed) are accepted; the trusted comment is always checked with its own signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::webview::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// A public key file (an untrusted comment line, then the key line) or the key line alone.
std::variant<PublicKey, std::string> parsePublicKey(std::string_view text);
// A signature file: untrusted comment, signature line, "trusted comment: " line, global signature line.
std::variant<Signature, std::string> parseSignature(std::string_view text);

// Standard padded base64, the form in which settings and manifests carry whole key and signature files.
std::optional<std::string> decodeBase64(std::string_view text);

// Nothing when the signature was made by the key over the message and over its trusted comment;
// otherwise the reason.
std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const uint8_t> message);

// The BLAKE2b-512 digest that a prehashed signature signs, built a piece at a time, so that a large
// message is checked as it streams by instead of being held whole.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::span<const uint8_t> bytes);
  std::array<uint8_t, 64> digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// As verify, for a prehashed signature, given the message's digest; a plain signature is refused (it
// needs the message itself).
std::optional<std::string> verifyDigest(const PublicKey& key, const Signature& signature,
                                        const std::array<uint8_t, 64>& digest);

// The key id as minisign prints it: sixteen upper-case hex digits of the little-endian number.
std::string keyIdText(const KeyId& id);

}  // namespace tavrin::webview::minisign
