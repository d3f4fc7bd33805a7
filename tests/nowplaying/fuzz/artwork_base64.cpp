// The artwork's base64 reader on arbitrary text: whatever it accepts is canonical, so encoding the bytes
// again gives the same text back; and it never reads past what it was given.
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "now_playing/artwork_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tavrin::shell::now_playing::artwork::decode_base64(text);
  auto* bytes = std::get_if<std::vector<uint8_t>>(&decoded);
  if (bytes == nullptr) {
    if (std::get<std::string>(decoded).empty()) __builtin_trap();
    return 0;
  }
  if (bytes->size() != size / 4 * 3 - (size > 0 && text.back() == '=') - (size > 1 && text[size - 2] == '='))
    __builtin_trap();
  gchar* again = g_base64_encode(bytes->data(), bytes->size());
  // An empty input may come as a null pointer, which memcmp must not be given.
  bool same = std::strlen(again) == size && (size == 0 || std::memcmp(again, data, size) == 0);
  g_free(again);
  if (!same) __builtin_trap();
  return 0;
}
