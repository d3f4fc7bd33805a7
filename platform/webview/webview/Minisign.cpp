/*
 * Parses minisign key and signature texts into fixed-size structs, then checks a signature against
 * a message or its digest. Parsing settles the lengths and algorithm, so the checking half works
 * on complete fields. verify and verifyDigest both pass through checkKey, which starts libsodium
 * and compares key ids, and end in verifySigned, which checks two signatures. A caller that
 * streams a message feeds Prehash, takes its digest once and hands that to verifyDigest.
 */
#include "webview/Minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tavrin::webview::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// Unlike the untrusted prefix, this one includes the space, so the stored comment begins right
// after it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kPlainAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Algorithm, key id, then key: 42 bytes. A signature line has the same first 10 bytes and then 64
// of signature, 74 in all, which is why the parsers copy from offsets 2 and 10.
constexpr size_t kKeyLineBytes = 2 + 8 + 32;
constexpr size_t kSignatureLineBytes = 2 + 8 + 64;

constexpr std::string_view kBadKeyFile = "the public key is not a minisign public key: ";
constexpr std::string_view kBadSignatureFile = "the signature is not a minisign signature: ";
constexpr std::string_view kOtherKey = "the signature was made with another key: key id ";
constexpr std::string_view kBadSignature = "the signature does not match the package";
constexpr std::string_view kBadTrustedComment = "the signature's trusted comment does not match its signature";
constexpr std::string_view kNoSodium = "the signature library could not start";
constexpr std::string_view kPlainNeedsMessage = "a signature of the whole message cannot be checked from its digest";

bool sodiumReady() {
  // sodium_init gives 0 at first, 1 when already started and -1 on failure. The static runs it
  // once even with several threads, and a failure is remembered for the rest of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at line feeds, a carriage return before one dropped; a final empty line is not a line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // while "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without a bounds check, so the caller must first have made sure that
// bytes holds offset + N.
template <size_t N>
void copyInto(std::array<uint8_t, N>& out, const std::string& bytes, size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Four characters carry three bytes, and the extra 3 covers the rounding down: a 42-byte key
  // line is 56 characters and gets a 45-byte buffer, cut to the real length below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet without
  // failing, so the end must also be compared with the end of the text. With no ignore list, a
  // space or line break inside is refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::variant<PublicKey, std::string> parsePublicKey(std::string_view text) {
  auto lines = splitLines(text);
  // The comment is optional, so a bare key line passes. After it is dropped one line must remain,
  // which refuses an added blank line.
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::string(kBadKeyFile) + "it needs exactly one key line";
  auto bytes = decodeBase64(lines.front());
  if (!bytes) return std::string(kBadKeyFile) + "its key line is not base64";
  if (bytes->size() != kKeyLineBytes) return std::string(kBadKeyFile) + "its key line has the wrong length";
  if (std::string_view(*bytes).substr(0, 2) != kPlainAlgorithm)
    return std::string(kBadKeyFile) + "it is not an Ed25519 key";
  PublicKey key;
  copyInto(key.keyId, *bytes, 2);
  copyInto(key.key, *bytes, 10);
  return key;
}

std::variant<Signature, std::string> parseSignature(std::string_view text) {
  auto lines = splitLines(text);
  // The order is fixed and a fifth line is refused, even an empty one.
  if (lines.size() != 4) return std::string(kBadSignatureFile) + "it needs four lines";
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::string(kBadSignatureFile) + "its first line is not an untrusted comment";
  auto bytes = decodeBase64(lines[1]);
  if (!bytes) return std::string(kBadSignatureFile) + "its signature line is not base64";
  if (bytes->size() != kSignatureLineBytes)
    return std::string(kBadSignatureFile) + "its signature line has the wrong length";
  // A view into bytes, which has to stay unchanged until prehashed is set from it below.
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != kPlainAlgorithm && algorithm != kPrehashedAlgorithm)
    return std::string(kBadSignatureFile) + "its algorithm is not Ed25519";
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::string(kBadSignatureFile) + "its third line is not a trusted comment";
  auto global = decodeBase64(lines[3]);
  if (!global) return std::string(kBadSignatureFile) + "its global signature is not base64";
  if (global->size() != crypto_sign_BYTES)
    return std::string(kBadSignatureFile) + "its global signature has the wrong length";
  Signature signature;
  signature.prehashed = algorithm == kPrehashedAlgorithm;
  copyInto(signature.keyId, *bytes, 2);
  copyInto(signature.signature, *bytes, 10);
  // Kept byte for byte apart from the prefix and line ending, because the global signature covers
  // exactly these bytes.
  signature.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copyInto(signature.globalSignature, *global, 0);
  return signature;
}

namespace {

// The signature over what it signs (the message, or its digest), then over its trusted comment.
std::optional<std::string> verifySigned(const PublicKey& key, const Signature& signature,
                                        std::span<const uint8_t> signedBytes) {
  if (crypto_sign_verify_detached(signature.signature.data(), signedBytes.data(), signedBytes.size(),
                                  key.key.data()) != 0) {
    return std::string(kBadSignature);
  }
  // The trusted comment is bound to this signature, so neither can be swapped on its own.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The order is part of what was signed: the 64 signature bytes first, then the comment text, so
  // a 10-byte comment makes 74 bytes to check.
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::string(kBadTrustedComment);
  }
  return std::nullopt;
}

// Runs before the signature checks so that libsodium is started, and so that a different key is
// reported by its id instead of as a mismatched package.
std::optional<std::string> checkKey(const PublicKey& key, const Signature& signature) {
  if (!sodiumReady()) return std::string(kNoSodium);
  if (signature.keyId != key.keyId)
    return std::string(kOtherKey) + keyIdText(signature.keyId) + ", expected " + keyIdText(key.keyId);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const uint8_t> message) {
  if (auto error = checkKey(key, signature)) return error;
  // A plain signature covers the message itself; a prehashed one covers its 64-byte digest,
  // computed here in one go.
  if (!signature.prehashed) return verifySigned(key, signature, message);
  Prehash hash;
  hash.update(message);
  return verifySigned(key, signature, hash.digest());
}

std::optional<std::string> verifyDigest(const PublicKey& key, const Signature& signature,
                                        const std::array<uint8_t, 64>& digest) {
  if (auto error = checkKey(key, signature)) return error;
  // The digest cannot stand in for the message that a plain signature covers, so this is an error
  // of its own rather than a mismatch.
  if (!signature.prehashed) return std::string(kPlainNeedsMessage);
  return verifySigned(key, signature, digest);
}

struct Prehash::State {
  crypto_generichash_state hash;  // over-aligned: made by the aligned new
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  (void)sodiumReady();
  // No key is used. The output length goes into the BLAKE2b hash itself, so the 64 here must equal
  // the length asked for in digest.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Prehash::~Prehash() = default;

void Prehash::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
}

// Finalising ends the hash state, so call this once, after the last update.
std::array<uint8_t, 64> Prehash::digest() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(&state_->hash, out.data(), out.size());
  return out;
}

std::string keyIdText(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Goes from the last byte to the first, since the id is little-endian: 01 AB followed by six
  // zero bytes is built as 000000000000AB01 and returned as "AB01". Testing before the decrement
  // lets the unsigned index stop after 0.
  for (size_t i = id.size(); i-- > 0;) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 0xf];
  }
  // The tool prints the id as a number: no leading zeros.
  auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace tavrin::webview::minisign
