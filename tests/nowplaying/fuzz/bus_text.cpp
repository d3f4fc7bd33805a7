// The texts the media-player object puts on the bus (titles from the page, the names a client asks for in
// its errors) from arbitrary bytes: every client can read them (valid UTF-8, no NUL, no noncharacter), text
// that needs no change keeps every byte, and a title applied to the state reads back as metadata.
#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "now_playing/mpris_state.h"

namespace mpris_state = tavrin::shell::now_playing::mpris_state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = mpris_state::bus_text(text);
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) __builtin_trap();
  if (out.find('\0') != std::string::npos) __builtin_trap();
  bool clean = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
               text.find('\0') == std::string_view::npos;
  for (const char* at = out.c_str(); at < out.c_str() + out.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) __builtin_trap();
  }
  if (clean) {
    bool noncharacters = false;
    for (const char* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at)) {
      const gunichar c = g_utf8_get_char(at);
      noncharacters = noncharacters || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    }
    if (!noncharacters && out != text) __builtin_trap();
  }
  // The state's metadata carries the title as every client reads it.
  mpris_state::State state;
  state.apply({std::string(text), 1.0, true}, mpris_state::Clock::now());
  GVariant* metadata = state.metadata();
  const gchar* title = nullptr;
  if (!g_variant_lookup(metadata, "xesam:title", "&s", &title) || out != title) __builtin_trap();
  g_variant_unref(metadata);
  return 0;
}
