// The byte-frame header reader on arbitrary bytes: it answers a header or a message, never reads past the
// input, and a header it accepts describes exactly the bytes it was given. The same input then goes down the
// player-push path split into its two request headers and a body: byte 0 is the kind's length, byte 1 the
// slot's (255: no such header), then the kind, the slot and the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames/push.h"
#include "frames/wire.h"

namespace {

namespace frames = tavrin::shell::frames;

void checkHeader(const uint8_t* data, size_t size) {
  // An empty input may come as a null pointer; a span of it is still empty.
  std::span<const uint8_t> bytes(size ? data : nullptr, size);
  auto header = frames::read_header(bytes);
  if (!header) {
    if (header.error().empty()) std::abort();
    return;
  }
  using frames::side_in_range;
  if (!side_in_range(header->width) || !side_in_range(header->height) || !side_in_range(header->source_width) ||
      !side_in_range(header->source_height)) {
    std::abort();
  }
  if (size != 32 + size_t{header->width} * header->height * 4) std::abort();
  // What was read writes back to the same header bytes.
  frames::Frame frame{std::vector<uint8_t>(data + 32, data + size), header->width, header->height,
                      header->source_width, header->source_height};
  auto again = frames::encode_frame(frame, header->frame, header->connection);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
}

bool isKind(std::string_view text) {
  return text == "camera" || text == "screen" || text == "ndi" || text == "spout" || text == "syphon";
}

void checkPush(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // A length of 255 stands for a header the request lacks; it takes no bytes.
  const bool has_kind = data[0] != 255;
  const bool has_slot = data[1] != 255;
  const size_t kind_length = has_kind ? data[0] : 0;
  const size_t slot_length = has_slot ? data[1] : 0;
  if (size < 2 + kind_length + slot_length) return;
  const std::string kind(reinterpret_cast<const char*>(data + 2), kind_length);
  const std::string slot(reinterpret_cast<const char*>(data + 2 + kind_length), slot_length);
  const uint8_t* body = data + 2 + kind_length + slot_length;
  const size_t body_size = size - 2 - kind_length - slot_length;
  std::map<std::string, std::string> headers;
  if (has_kind) headers["x-frames-kind"] = kind;
  if (has_slot) headers["x-frames-slot"] = slot;
  auto push = frames::read_player_push(std::span<const uint8_t>(body_size ? body : nullptr, body_size), headers, isKind);
  if (!push) {
    if (push.error().empty()) std::abort();
    return;
  }
  if (!isKind(push->kind) || push->kind != kind || push->slot >= 16) std::abort();
  // The slot text is digits with at most a leading "+", and means the slot it gave.
  std::string_view digits = slot;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::abort();
  }
  if (std::stoul(std::string(digits)) != push->slot) std::abort();
  const auto& frame = push->frame;
  if (frame.width > 960 || frame.height > 960 || frame.width == 0 || frame.height == 0) std::abort();
  if (body_size != 32 + frame.pixels.size() || frame.pixels.size() != size_t{frame.width} * frame.height * 4) {
    std::abort();
  }
  if (!std::equal(frame.pixels.begin(), frame.pixels.end(), body + 32)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkHeader(data, size);
  checkPush(data, size);
  return 0;
}
