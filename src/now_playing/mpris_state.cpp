/*
 * Turns reports of title, position and play state into the values a media player's bus entry
 * shows. State::apply compares each report with the position extrapolated from the one before,
 * records it and returns what changed; the read methods derive their answers from that record and
 * the caller's clock. Nothing here locks, so the caller must hold the shared mutex. Text is
 * cleaned when the metadata is built, not when it is stored.
 */
#include "now_playing/mpris_state.h"

#include <glib.h>

#include <cmath>
#include <limits>

#include "context/Config.h"
#include "player/text.h"

namespace tavrin::shell::now_playing::mpris_state {

namespace {

constexpr double kSeekThresholdSeconds = 0.5;

double elapsedSeconds(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

double expectedSeconds(const Playback& playback, Clock::time_point now) {
  return playback.seconds + (playback.playing ? elapsedSeconds(playback.since, now) : 0.0);
}

// An empty label becomes "_", since an object path may not hold an empty element.
std::string pathElement(std::string_view label) {
  if (label.empty()) return "_";
  std::string element(label);
  for (char& c : element) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return element;
}

}  // namespace

std::string bus_text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Repaired first, because the GLib calls below need valid UTF-8. The loop then runs by size, not
  // to a terminator, so an embedded NUL is reached and replaced.
  const std::string valid = player::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (const char* at = valid.c_str(); at < valid.c_str() + valid.size();) {
    const char* next = g_utf8_next_char(at);
    const gunichar c = g_utf8_get_char(at);
    // The mask drops the lowest bit, so U+1FFFE and U+1FFFF both match.
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (c == 0 || noncharacter) {
      out.append(kReplacement);
    } else {
      out.append(at, next);
    }
    at = next;
  }
  return out;
}

int64_t to_micros(double seconds) {
  // NaN needs its own test because it compares false with everything.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  double micros = std::round(seconds * 1e6);
  // 2^63 is the first double past the range.
  if (micros >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(micros);
}

// "org.example.app" gives "/org/example/Track"; "player", with no dot, gives "/player/_/Track".
std::string track_id_prefix(std::string_view identifier) {
  size_t firstDot = identifier.find('.');
  std::string_view first = identifier.substr(0, firstDot);
  std::string_view second;
  if (firstDot != std::string_view::npos) {
    std::string_view rest = identifier.substr(firstDot + 1);
    second = rest.substr(0, rest.find('.'));
  }
  return "/" + pathElement(first) + "/" + pathElement(second) + "/Track";
}

Changes State::apply(const Update& update, Clock::time_point now) {
  Changes changes;
  // A repeated title keeps the serial, and with it the track id.
  if (!title || *title != update.title) {
    ++serial;
    title = update.title;
    changes.title_changed = true;
  }
  // Playing from 10 s, a report 3 s later of 13.4 is within the threshold, while 14 yields a seek
  // to 14000000. A new title never counts as a seek.
  if (playback && !changes.title_changed) {
    double expected = expectedSeconds(*playback, now);
    if (std::fabs(expected - update.seconds) > kSeekThresholdSeconds) changes.seeked = to_micros(update.seconds);
  }
  // Compared before the next line overwrites the old record.
  changes.status_changed = !playback || playback->playing != update.playing;
  playback = Playback{now, update.seconds, update.playing};
  return changes;
}

GVariant* State::metadata() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (title) {
    static const std::string prefix = track_id_prefix(context::kIdentifier);
    std::string trackId = prefix + "/" + std::to_string(serial);
    g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(trackId.c_str()));
    g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(bus_text(*title).c_str()));
    if (art_url) {
      g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(bus_text(*art_url).c_str()));
    }
  }
  // The builder returns a floating reference; sinking it gives the caller one to release.
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

int64_t State::position(Clock::time_point now) const {
  if (!playback) return 0;
  return to_micros(expectedSeconds(*playback, now));
}

std::string_view State::playback_status() const {
  if (!playback) return "Stopped";
  return playback->playing ? "Playing" : "Paused";
}

}  // namespace tavrin::shell::now_playing::mpris_state
