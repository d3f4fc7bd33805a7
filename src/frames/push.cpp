/*
 * Turns a pushed frame and its request headers into a PlayerPush, or into the message of the first
 * check that fails. The kind is checked first, then the slot, then the frame's own header, so
 * pixels are copied only after everything else has passed. No state is kept between calls.
 */
#include "frames/push.h"

#include <vector>

#include "frames/wire.h"

namespace tavrin::shell::frames {

namespace {

constexpr std::string_view kNamesKind = "a frame for the player names its x-frames-kind";
constexpr std::string_view kNamesSlot = "a frame for the player names its x-frames-slot";
constexpr std::string_view kWholeSlot = "a frame for the player names a whole slot";
constexpr std::string_view kSlotBelow16 = "a live source's slot is below 16";
constexpr std::string_view kPlayerSideTooLarge = "a frame for the player is at most 960 pixels a side";
constexpr uint32_t kSlots = 16;

// A header value the shell reads: tabs and visible ASCII only.
const std::string* visibleHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto found = headers.find(std::string(name));
  if (found == headers.end()) return nullptr;
  // A forbidden byte gives null just like a missing header, so both end in the same message.
  // Reading as unsigned makes bytes from 128 up fail the upper bound.
  for (unsigned char byte : found->second) {
    if (byte != '\t' && (byte < 32 || byte > 126)) return nullptr;
  }
  return &found->second;
}

}  // namespace

std::optional<uint32_t> whole_slot(std::string_view text) {
  // One plus at most: "+7" gives 7, "++7" fails in the loop, and "+" alone is empty by the next
  // line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text: 4294967295
    // passes, 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

Result<PlayerPush> read_player_push(std::span<const uint8_t> bytes, const std::map<std::string, std::string>& headers,
                                    const std::function<bool(std::string_view)>& is_kind) {
  const std::string* kind = visibleHeader(headers, kKindHeader);
  if (!kind) return Error{std::string(kNamesKind)};
  if (!is_kind(*kind)) return Error{std::string(kUnknownPlayerKind)};
  const std::string* slot_text = visibleHeader(headers, kSlotHeader);
  if (!slot_text) return Error{std::string(kNamesSlot)};
  auto slot = whole_slot(*slot_text);
  if (!slot) return Error{std::string(kWholeSlot)};
  if (*slot >= kSlots) return Error{std::string(kSlotBelow16)};
  auto header = read_header(bytes);
  if (!header) return Error{std::move(header).take_error()};
  if (header->width > kPlayerFrameSide || header->height > kPlayerFrameSide) {
    return Error{std::string(kPlayerSideTooLarge)};
  }
  // Must stay after read_header has succeeded, since subspan needs at least kHeaderBytes bytes.
  auto pixels = bytes.subspan(kHeaderBytes);
  return PlayerPush{*kind, *slot,
                    Frame{std::vector<uint8_t>(pixels.begin(), pixels.end()), header->width, header->height,
                          header->source_width, header->source_height}};
}

}  // namespace tavrin::shell::frames
