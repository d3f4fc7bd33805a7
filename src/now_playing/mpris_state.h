// The now-playing state that the web UI feeds and the media-player objects read: title, artwork URL,
// playback record and track serial, with the rules that tell a new track, a status change and a seek.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GVariant GVariant;

namespace tavrin::shell::now_playing::mpris_state {

using Clock = std::chrono::steady_clock;

struct Update {
  std::string title;
  double seconds = 0;
  bool playing = false;
};

struct Changes {
  std::optional<int64_t> seeked;  // microseconds
  bool title_changed = false;
  bool status_changed = false;
};

struct Playback {
  Clock::time_point since;
  double seconds = 0;
  bool playing = false;
};

// Guarded by the mutex of whoever shares it; the controller takes its own lock before this one.
struct State {
  std::optional<std::string> title;
  std::optional<std::string> art_url;
  std::optional<Playback> playback;
  uint64_t serial = 0;

  Changes apply(const Update& update, Clock::time_point now);
  // The MPRIS metadata dictionary (a{sv}), a new full reference.
  GVariant* metadata() const;
  // Microseconds at `now`: the last reported seconds, advanced by the clock while playing.
  int64_t position(Clock::time_point now) const;
  // "Stopped", "Playing" or "Paused".
  std::string_view playback_status() const;
};

// Seconds to whole microseconds: negatives and NaN give 0, halves round away from zero, saturating.
int64_t to_micros(double seconds);

// The text as every D-Bus client reads it: invalid UTF-8, NUL and the noncharacters (U+FDD0 to U+FDEF and the
// last two of every plane) replaced by U+FFFD. GVariant takes noncharacters, sd-bus refuses a whole message
// holding one, and a NUL would cut the text short.
std::string bus_text(std::string_view text);

// The three fixed elements of every track id, from a reverse-domain identifier: its first two labels
// (characters outside [A-Za-z0-9_] made "_", so that the path stays valid), then "Track".
std::string track_id_prefix(std::string_view identifier);

}  // namespace tavrin::shell::now_playing::mpris_state
