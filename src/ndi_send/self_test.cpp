/*
 * Checks NDI sending end to end by receiving the program's own test publication and measuring what
 * comes back. The search falls from the ordinary source list to a finder on the loopback address
 * and then to the sender's own address, and the first hit decides where the receiver connects. A
 * capture loop then gathers picture colours, sound, metadata and the sender's tally into one
 * report until everything has arrived or time is up. Missing results stay empty in the report;
 * errors are kept for a test that could not be set up.
 */
#include "ndi_send/self_test.h"

#include <algorithm>
#include <thread>

#include "ndi/receiver.h"

namespace tavrin::shell::ndi_send {

namespace {

using Clock = std::chrono::steady_clock;

webview::OrderedJson optional_json(const auto& value) {
  return value ? webview::OrderedJson(*value) : webview::OrderedJson(nullptr);
}

// Where the test receiver connects, and how that was found.
struct Chosen {
  std::string name;
  std::string url;
  FoundBy found_by = FoundBy::Finder;
};

}  // namespace

std::string_view json_name(FoundBy found) {
  switch (found) {
    case FoundBy::Finder: return "finder";
    case FoundBy::LoopbackFinder: return "loopbackFinder";
    case FoundBy::Loopback: return "loopback";
    case FoundBy::Url: return "url";
  }
  return "finder";
}

webview::OrderedJson to_json(const SelfTestReport& report) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["required"] = report.required;
  out["foundBy"] = report.found_by ? webview::OrderedJson(json_name(*report.found_by)) : webview::OrderedJson(nullptr);
  out["receivesVideo"] = report.receives_video;
  if (report.quadrants) {
    webview::OrderedJson quadrants = webview::OrderedJson::array();
    for (const auto& rgb : *report.quadrants) quadrants.push_back({rgb[0], rgb[1], rgb[2]});
    out["quadrants"] = std::move(quadrants);
  } else {
    out["quadrants"] = nullptr;
  }
  out["sampleRate"] = optional_json(report.sample_rate);
  out["toneHz"] = optional_json(report.tone_hz);
  out["namesTavrin"] = report.names_tavrin;
  out["senderProgram"] = report.sender_program;
  out["senderUrl"] = report.sender_url;
  out["loopbackSources"] = optional_json(report.loopback_sources);
  return out;
}

// Splits at the last colon and keeps only the port: "studio:5961" becomes the loopback address
// with ":5961".
std::optional<std::string> loopback_url(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // Several colons without a closing bracket mean a bare IPv6 address, whose last group could be
  // mistaken for a port.
  if (host.find(':') != std::string_view::npos && !host.ends_with(']')) return std::nullopt;
  if (port.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap stops a long digit string from overflowing, yet lies above 65535, so such a port is
    // still refused below.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), 100000);
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return std::string(kLoopbackAddress) + ":" + std::to_string(value);
}

bool names_self_test(std::string_view full_name) {
  return full_name.ends_with("(" + std::string(kSelfTestName) + ")");
}

std::optional<ndi::Found> find_listed(const std::vector<ndi::Found>& sources) {
  for (const auto& source : sources) {
    if (names_self_test(source.name)) return source;
  }
  return std::nullopt;
}

// Averages the middle half of each quadrant in both directions, which keeps blurred borders
// between colours out. For 640 by 360 a quadrant is 320 by 180, and the bottom-right one is
// sampled at x 400 to 559 and y 225 to 314.
Quadrants quadrant_averages(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  const uint64_t hw = width / 2, hh = height / 2;
  // A side of one pixel halves to zero; raising it to 1 lets all quadrants along that side sample
  // the same pixel.
  const uint64_t qw = std::max<uint64_t>(hw, 1), qh = std::max<uint64_t>(hh, 1);
  const uint64_t x0 = qw / 4, x1 = std::max(qw / 4 + 1, qw - qw / 4);
  const uint64_t y0 = qh / 4, y1 = std::max(qh / 4 + 1, qh - qh / 4);
  const std::array<std::pair<uint64_t, uint64_t>, 4> origins = {{{0, 0}, {hw, 0}, {0, hh}, {hw, hh}}};
  Quadrants out{};
  for (size_t q = 0; q < 4; ++q) {
    std::array<uint64_t, 3> sums{};
    uint64_t counted = 0;
    for (uint64_t y = origins[q].second + y0; y < origins[q].second + y1; ++y) {
      for (uint64_t x = origins[q].first + x0; x < origins[q].first + x1; ++x) {
        if (x >= width || y >= height) continue;
        uint64_t at = (y * width + x) * 4;
        // A buffer shorter than the size claims is not read past its end. Skipped pixels do not
        // count, and a quadrant with none counted reports 0.
        if (at + 4 > pixels.size()) continue;
        for (size_t c = 0; c < 3; ++c) sums[c] += pixels[at + c];
        ++counted;
      }
    }
    for (size_t c = 0; c < 3; ++c) {
      out[q][c] = counted == 0 ? 0.0 : static_cast<double>(sums[c]) / static_cast<double>(counted);
    }
  }
  return out;
}

std::optional<double> tone_hz(std::span<const float> samples, uint32_t sample_rate) {
  if (sample_rate == 0 || samples.size() < sample_rate) return std::nullopt;
  // The window is exactly one second long, so the crossing count is already the frequency: 440
  // crossings in 48000 samples at 48000 Hz give 440.
  auto last = samples.subspan(samples.size() - sample_rate);
  uint64_t crossings = 0;
  for (size_t i = 1; i < last.size(); ++i) crossings += last[i - 1] < 0.0f && last[i] >= 0.0f;
  return static_cast<double>(crossings) * sample_rate / static_cast<double>(last.size());
}

Result<SelfTestReport> run_self_test(NdiSend& send, bool required, bool video, const SelfTestTiming& timing) {
  SelfTestReport report;
  report.required = required;
  report.receives_video = video;
  auto core = send.running_core(kSelfTestName);
  if (!core) return player::Error{std::string(kNoSelfTestPublication)};
  auto parts = send.ndi().sender_parts();
  if (!parts) return player::Error{parts.error()};
  const ndi::ApiHandle api = parts.value().api;
  const ndi::NdiApi& sdk = *api;

  auto own = sdk.send_source(core->handle);
  if (own) report.sender_url = own->second;

  std::optional<Chosen> chosen;
  auto deadline = Clock::now() + timing.search;
  for (;;) {
    // A failed listing is treated like an empty one and tried again. The deadline is checked after
    // the attempt, so even a zero search time gets one look.
    auto listed = send.ndi().sources();
    if (listed) {
      auto hit = std::find_if(listed.value().begin(), listed.value().end(),
                              [](const frames::SourceEntry& entry) { return names_self_test(entry.id); });
      if (hit != listed.value().end()) {
        chosen = Chosen{hit->id, "", FoundBy::Finder};
        break;
      }
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.poll);
  }

  if (!chosen) {
    ndi::Handle finder = sdk.find_create(ndi::FindSettings{parts.value().groups, std::string(kLoopbackAddress)});
    if (finder) {
      std::optional<ndi::Found> found;
      deadline = Clock::now() + timing.search;
      for (;;) {
        auto sources = sdk.find_sources(finder);
        // Overwritten on each round, so the report shows the last count; it stays null when the
        // first search succeeded or no finder could be made.
        report.loopback_sources = sources.size();
        found = find_listed(sources);
        if (found || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(timing.poll);
      }
      sdk.find_destroy(finder);
      if (found) {
        // With a usable port the receiver connects by address alone, the name left empty;
        // otherwise the listing is used as found.
        if (auto local = loopback_url(found->url)) {
          chosen = Chosen{"", *local, FoundBy::LoopbackFinder};
        } else {
          chosen = Chosen{found->name, found->url, FoundBy::LoopbackFinder};
        }
      }
    }
  }

  if (!chosen) {
    // With neither a listing nor an address of its own to try, the report goes back without
    // found_by, which is a result and not an error.
    if (!own) return report;
    if (auto local = loopback_url(own->second)) {
      chosen = Chosen{"", *local, FoundBy::Loopback};
    } else {
      chosen = Chosen{own->first, own->second, FoundBy::Url};
    }
  }
  report.found_by = chosen->found_by;

  ndi::Handle receiver = sdk.recv_create(ndi::RecvSettings{
      chosen->name, chosen->url, video ? ndi::ffi::kBandwidthHighest : ndi::ffi::kBandwidthAudioOnly});
  if (!receiver) return player::Error{std::string(kNoTestReceiver)};
  // Raises the program tally at the receiving end; the loop below watches for it to reach the
  // sender.
  sdk.recv_set_tally(receiver, true, false);

  std::vector<float> collected;
  std::vector<uint8_t> packed;
  const auto start = Clock::now();
  while (Clock::now() - start < timing.receive) {
    auto captured = sdk.recv_capture(receiver, timing.capture_ms);
    switch (captured.kind) {
      case ndi::Captured::Kind::Video:
        // Each readable frame replaces the averages, so the last one counts; an unreadable frame
        // leaves the earlier figures.
        if (ndi::pack_video(captured.video, packed)) {
          report.quadrants = quadrant_averages(packed, static_cast<uint32_t>(captured.video.xres),
                                               static_cast<uint32_t>(captured.video.yres));
        }
        // Freed only after pack_video has copied the pixels, since captured.video.data belongs to
        // the runtime.
        sdk.recv_free_video(receiver, captured.video);
        break;
      case ndi::Captured::Kind::Audio:
        if (auto block = ndi::read_stereo(captured.audio)) {
          if (!report.sample_rate) report.sample_rate = block->sample_rate;
          // The first block fixes the rate and blocks at another rate are left out, because
          // tone_hz counts the whole run at a single rate.
          if (block->sample_rate == *report.sample_rate) {
            collected.insert(collected.end(), block->left.begin(), block->left.end());
          }
        }
        sdk.recv_free_audio(receiver, captured.audio);
        break;
      case ndi::Captured::Kind::Metadata:
        if (captured.metadata.data && std::string_view(captured.metadata.data).find("Tavrin") != std::string_view::npos) {
          report.names_tavrin = true;
        }
        sdk.recv_free_metadata(receiver, captured.metadata);
        break;
      case ndi::Captured::Kind::Nothing:
      case ndi::Captured::Kind::Error: break;
    }
    {
      // The inner scope releases the lock before the next capture, which may wait up to
      // capture_ms.
      std::lock_guard lock(core->shared->state_mutex);
      const auto& tally = core->shared->state.tally;
      if (tally && tally->program) report.sender_program = true;
    }
    // One second is what tone_hz needs at least: 48000 samples at 48000 Hz.
    bool sound = report.sample_rate && collected.size() >= *report.sample_rate;
    // Ends early once everything has arrived; a missing picture holds the loop only when video was
    // asked for.
    if (sound && report.names_tavrin && report.sender_program && (report.quadrants || !video)) break;
  }
  // The loop is left only by break or timeout, so this one call covers every way out.
  sdk.recv_destroy(receiver);

  if (report.sample_rate) report.tone_hz = tone_hz(collected, *report.sample_rate);
  return report;
}

}  // namespace tavrin::shell::ndi_send
