// The minisign readers on arbitrary text, in the forms the updater meets them: a key or signature file
// as it stands and base64 of one, as settings and manifests carry them. Nothing may be read past the
// input, and what is accepted must have the exact sizes the verifier relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webview/Minisign.h"

namespace minisign = tavrin::webview::minisign;

namespace {

void minisignFuzzRead(std::string_view text) {
  auto key = minisign::parsePublicKey(text);
  auto signature = minisign::parseSignature(text);
  if (auto* parsed = std::get_if<minisign::Signature>(&signature)) {
    // A trusted comment never holds a line break: it would change the file's line structure.
    if (parsed->trustedComment.find('\n') != std::string::npos) __builtin_trap();
    if (auto* publicKey = std::get_if<minisign::PublicKey>(&key)) {
      auto message = std::string_view(text);
      (void)minisign::verify(*publicKey, *parsed,
                             {reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  minisignFuzzRead(text);
  if (auto decoded = minisign::decodeBase64(text)) minisignFuzzRead(*decoded);
  return 0;
}
