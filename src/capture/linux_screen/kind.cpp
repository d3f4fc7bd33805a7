/*
 * Offers screen sharing as a source kind and decides how a share is opened. In a self-test, one
 * listed id leads straight to the PipeWire node named by an environment variable; every other open
 * goes through the portal on a thread that the caller waits for. Both routes hand back the same
 * kind of source, or an error text.
 */
#include "capture/linux_screen/kind.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "player/text.h"
#include "self_test/request.h"

namespace tavrin::shell::capture::linux_screen {

namespace {

constexpr const char* kSelfTestId = "selfTest";
constexpr const char* kNoNode = "the self-test names no PipeWire test node (TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE)";
constexpr const char* kNotANode = "TAVRIN_DESKTOP_SELF_TEST_SCREEN_NODE is not a node id: ";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Blanks around the number and one leading plus are allowed: " +42 " gives 42, while "-1" and "4
// 2" are refused as invalid digits. 4294967295 is the largest id accepted.
Result<uint32_t> self_test_node(const char* value) {
  if (value == nullptr || !player::text::valid_utf8(value)) return Error{kNoNode};
  std::string_view text = value;
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return Error{std::string(kNotANode) + "cannot parse integer from empty string"};
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return Error{std::string(kNotANode) + "invalid digit found in string"};
  uint64_t node = 0;
  // Read left to right: whichever comes first, a stray character or too many digits, is the reason.
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{std::string(kNotANode) + "invalid digit found in string"};
    // Cannot wrap: `node` is at most 4294967295 before each step, so the result is at most
    // 42949672959, well inside 64 bits.
    node = node * 10 + static_cast<uint64_t>(c - '0');
    if (node > UINT32_MAX) return Error{std::string(kNotANode) + "number too large to fit in target type"};
  }
  return static_cast<uint32_t>(node);
}

ScreenKind::ScreenKind() : self_test_(self_test::request().has_value()), loader_(&pipewire_dl::system_loader()) {}

frames::Availability ScreenKind::availability() {
  if (!loader_->get()) return frames::UnavailableReason::Missing;
  return std::nullopt;
}

std::vector<frames::SourceEntry> ScreenKind::sources() {
  if (self_test_) return {frames::SourceEntry{kSelfTestId, kSelfTestId}};
  return {};  // the portal's own dialog is where the user picks a screen
}

Result<frames::OwnedSource> ScreenKind::open_watched(const std::string& id, uint32_t width, uint32_t height,
                                                     uint32_t frames_per_second, frames::FrameCallback frames,
                                                     EndCallback ended) {
  // Without a self-test this id is nothing special, and `id` plays no further part: the user picks
  // the screen in the portal's dialog.
  if (id == kSelfTestId && self_test_) {
    auto node = self_test_node(std::getenv(kSelfTestNode));
    if (!node) return Error{std::move(node).take_error()};
    return stream(-1, *node, width, height, frames_per_second, std::move(frames), std::move(ended), nullptr,
                  *loader_);
  }
  // The portal may wait on the user for minutes; its requests never run on the caller's thread.
  std::optional<Result<frames::OwnedSource>> outcome;
  pipewire_dl::Loader& loader = *loader_;
  try {
    // The lambda may hold references to these locals because `join` returns before they go away.
    std::thread([&] {
      try {
        outcome.emplace(share_with(std::make_unique<ScreenPortal>(), width, height, frames_per_second,
                                   std::move(frames), std::move(ended), loader));
      } catch (...) {
        // An exception leaving a thread's function would end the process; an empty outcome carries
        // the failure out as `kPanicked` instead.
        outcome.reset();
      }
    }).join();
  } catch (const std::system_error& error) {
    return Error{std::string("the screen's portal set-up thread did not start: ") + error.what()};
  }
  if (!outcome) return Error{kPanicked};
  return std::move(*outcome);
}

}  // namespace tavrin::shell::capture::linux_screen
