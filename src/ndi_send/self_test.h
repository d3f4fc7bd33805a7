// The NDI send self-test: finds the running publication "Tavrin Self-Test Out" on the network, receives it back
// through a runtime receiver of its own, and reports what arrived. The web UI judges the figures.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ndi_send/send.h"
#include "webview/Json.h"

namespace tavrin::shell::ndi_send {

inline constexpr std::string_view kSelfTestName = "Tavrin Self-Test Out";
inline constexpr std::string_view kNoSelfTestPublication = "no NDI publication named Tavrin Self-Test Out is running";
inline constexpr std::string_view kNoTestReceiver = "the NDI runtime could not create the test receiver";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

enum class FoundBy { Finder, LoopbackFinder, Loopback, Url };
std::string_view json_name(FoundBy found);

// Average red, green and blue of the centre of each quadrant: top-left, top-right, bottom-left, bottom-right.
using Quadrants = std::array<std::array<double, 3>, 4>;

struct SelfTestReport {
  bool required = false;
  std::optional<FoundBy> found_by;
  bool receives_video = false;
  std::optional<Quadrants> quadrants;
  std::optional<uint32_t> sample_rate;
  std::optional<double> tone_hz;
  bool names_tavrin = false;
  bool sender_program = false;
  std::string sender_url;
  std::optional<size_t> loopback_sources;
};
webview::OrderedJson to_json(const SelfTestReport& report);

// How long each stage may take; tests shorten them.
struct SelfTestTiming {
  std::chrono::milliseconds search{5000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds receive{6000};
  uint32_t capture_ms = 100;
};

// "host:port" as the same port on this machine; none when the address has no usable port.
std::optional<std::string> loopback_url(std::string_view address);
// Whether a full NDI name ends with the publication's name in parentheses.
bool names_self_test(std::string_view full_name);
// The first source of the list the publication appears as.
std::optional<ndi::Found> find_listed(const std::vector<ndi::Found>& sources);
// Of a tightly packed RGBA picture.
Quadrants quadrant_averages(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);
// Upward zero crossings in the last second of sound; none with less than a second.
std::optional<double> tone_hz(std::span<const float> samples, uint32_t sample_rate);

// Runs the whole test on the caller's thread (up to about 16 s). `video`: whether the receiver asks for video.
Result<SelfTestReport> run_self_test(NdiSend& send, bool required, bool video, const SelfTestTiming& timing = {});

}  // namespace tavrin::shell::ndi_send
