/*
 * Connects the player's device events and the page's audio commands to one AudioState guarded by
 * `audio_mutex`. An event text enters through observe: read_event validates it, on_event changes
 * the state under the lock and returns actions, and apply carries them out. Commands read their
 * arguments, work through the functions of the audio namespace or a snapshot of the state, and
 * turn the result into a reply. Calls into the running player are made without the audio lock
 * held.
 */
#include "player/audio.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "player/audio/background.h"
#include "player/text.h"
#include "player/player.h"
#include "self_test/request.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player {

namespace audio {

namespace {

using webview::Json;

constexpr std::string_view kQuotedKind = "\"audioDevice\"";
constexpr const char* kSelfTestNotRequested = "the self-test was not requested";
constexpr const char* kRunnerDidNotStart = "the real-time request for the audio thread was skipped: ";

// An optional unsigned value of at most `max`: absent or null reads as none; anything else as a failure.
template <class T>
bool readOptionalUnsigned(const Json& event, const char* key, std::optional<T>& out) {
  auto found = event.find(key);
  if (found == event.end() || found->is_null()) return true;
  // The range is checked at 64 bits, before the cast: for a uint32_t, 4294967296 fails here
  // instead of wrapping to 0.
  if (!found->is_number_unsigned() || found->get<uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(found->get<uint64_t>());
  return true;
}

// Unlike the optional numbers, a null fails even when the key is not required. An absent optional
// key leaves `out` as it was.
bool readString(const Json& event, const char* key, bool required, std::string& out) {
  auto found = event.find(key);
  if (found == event.end()) return !required;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

std::optional<DeviceEvent> read_event(std::string_view text) {
  // A cheap filter that spares other texts the parse. The quoted word may also sit elsewhere in a
  // text, so the kind is checked again on the parsed object.
  if (text.find(kQuotedKind) == std::string_view::npos) return std::nullopt;
  auto event = webview::parseRefusingRepeatedKeys(text);
  if (!event || !event->is_object()) return std::nullopt;
  auto kind = event->find("kind");
  if (kind == event->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "audioDevice") {
    return std::nullopt;
  }
  DeviceEvent out;
  if (!readString(*event, "change", true, out.change)) return std::nullopt;
  if (!readString(*event, "deviceId", true, out.device_id)) return std::nullopt;
  if (!readString(*event, "message", false, out.message)) return std::nullopt;
  if (!readOptionalUnsigned(*event, "sampleRate", out.sample_rate)) return std::nullopt;
  if (!readOptionalUnsigned(*event, "bufferFrames", out.buffer_frames)) return std::nullopt;
  // An absent thread id stays 0, which background::realtime refuses with a reason; a null here
  // rejects the whole event.
  auto thread = event->find("threadId");
  if (thread != event->end()) {
    if (!thread->is_number_unsigned()) return std::nullopt;
    out.thread_id = thread->get<uint64_t>();
  }
  return out;
}

void apply(const std::shared_ptr<PlayerState>& state, const std::vector<Action>& actions) {
  for (const auto& action : actions) {
    if (const auto* start = std::get_if<Start>(&action)) {
      auto native = state->running();
      // With no player running this start is dropped, and the remaining actions still run.
      if (!native) continue;
      auto started = (*native)->start_audio(start->device);
      // A failed start is only reported to the player's queue; it is not fed back into on_event
      // from here.
      if (!started) (*native)->queue()->push_diagnostic("warn", std::string(kDefaultDidNotStart) + started.error());
      continue;
    }
    const uint64_t thread_id = std::get<Realtime>(action).thread_id;
    try {
      // The detached thread can outlive the caller, so it holds its own shared_ptr to the state
      // and a copy of the id.
      std::thread runner([state, thread_id] {
        // The request waits on D-Bus, so it finishes before the lock is taken; otherwise every
        // user of the audio state would wait with it.
        std::string line = on_time(thread_id);
        auto guard = player::lock(state->audio_mutex);
        // Output that stopped while the request ran keeps the line it had.
        if (state->audio.playing_id) state->audio.background = std::move(line);
      });
      // Destroying a std::thread that is still joinable ends the process, so it is detached before
      // leaving scope.
      runner.detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "%s%s\n", kRunnerDidNotStart, text::os_error(e.code().value()).c_str());
    }
  }
}

void observe(const std::shared_ptr<PlayerState>& state, std::string_view text) {
  auto event = read_event(text);
  if (!event) return;
  std::vector<Action> actions;
  {
    auto guard = player::lock(state->audio_mutex);
    actions = state->audio.on_event(*event);
  }
  audio::apply(state, actions);
}

void on_page_load(webview::App& app) {
  auto state = app.state<PlayerState>();
  // No player state, or no running player, means there is nothing to stop; neither is an error.
  if (!state) return;
  if (auto native = state->running()) (*native)->microphone_stop_all();
}

Status select(PlayerState& state, const std::optional<std::string>& id) {
  {
    // The choice is stored before the player is asked, so it stays even when the start below
    // fails. Choosing anew also clears the mark of a lost device.
    auto guard = player::lock(state.audio_mutex);
    state.audio.device_id = id;
    state.audio.is_lost = false;
  }
  auto native = state.running();
  // Without a running player the call succeeds, having only stored the choice.
  if (!native) return done();
  return (*native)->start_audio(id);
}

Result<Json> devices(PlayerState& state) {
  // Called before the running check, so it happens even when the list cannot be read.
  state.watch_devices();
  auto native = state.running();
  if (!native) return Error{std::move(native).take_error()};
  auto list = (*native)->audio_devices();
  if (!list) return Error{std::move(list).take_error()};
  Json out = Json::array();
  for (const auto& device : *list) out.push_back(device.to_json());
  return out;
}

Status record(PlayerState& state, bool self_test, uint32_t frames) {
  if (!self_test) return Error{kSelfTestNotRequested};
  auto native = state.running();
  if (!native) return Error{std::move(native).take_error()};
  return (*native)->record(frames);
}

Result<std::vector<uint8_t>> recording(PlayerState& state, bool self_test) {
  if (!self_test) return Error{kSelfTestNotRequested};
  auto native = state.running();
  if (!native) return Error{std::move(native).take_error()};
  auto bytes = (*native)->recording();
  if (!bytes) return Error{std::move(bytes).take_error()};
  // Two layers: the outer result says whether the player answered, the inner optional whether it
  // had a recording to give.
  if (!bytes->has_value()) return Error{kRecordingIncomplete};
  return std::move(**bytes);
}

}  // namespace audio

std::vector<audio::Action> AudioState::on_event(const audio::DeviceEvent& event) {
  // `background` is left alone, so the last real-time line can still be read after the output has
  // stopped.
  auto forgetPlaying = [this] {
    playing_id = std::nullopt;
    sample_rate.reset();
    buffer_frames.reset();
  };
  if (event.change == "started") {
    playing_id = event.device_id;
    // A zero rate or buffer size counts as unknown, and current() then omits its key.
    sample_rate = event.sample_rate && *event.sample_rate != 0 ? event.sample_rate : std::nullopt;
    buffer_frames = event.buffer_frames && *event.buffer_frames != 0 ? event.buffer_frames : std::nullopt;
    return {audio::Realtime{event.thread_id}};
  }
  if (event.change == "stopped") {
    forgetPlaying();
    return {};
  }
  if (event.change == "lost" || event.change == "failed") {
    forgetPlaying();
    // Read before the choice is cleared, because the fallback below depends on it. If chosen
    // device "usb" fails, the choice is dropped, is_lost is set and the default is started; if
    // that fails too, `chosen` is false and no start follows. A "lost" event starts the default
    // either way.
    const bool chosen = static_cast<bool>(device_id);
    if (chosen) {
      device_id = std::nullopt;
      is_lost = true;
    }
    // A default device that failed is not tried again, so a failing default cannot loop.
    if (event.change == "lost" || chosen) return {audio::Start{}};
    return {};
  }
  return {};
}

webview::Json AudioState::current() const {
  webview::Json out = webview::Json::object();
  out["background"] = background.value_or(audio::kNoAudioYet);
  // Unknown numbers are left out of the answer, while an absent id is written as null.
  if (buffer_frames) out["bufferFrames"] = *buffer_frames;
  out["deviceId"] = device_id ? webview::Json(*device_id) : webview::Json(nullptr);
  out["isLost"] = is_lost;
  out["isNull"] = is_null;
  out["playingId"] = playing_id ? webview::Json(*playing_id) : webview::Json(nullptr);
  if (sample_rate) out["sampleRate"] = *sample_rate;
  return out;
}

bool AudioState::large_answer() const {
  auto size = [](const SharedId& id) { return id ? id->size() : 0; };
  // Adds up the raw text lengths only; keys, numbers and JSON escaping are not counted.
  return size(device_id) + size(playing_id) + background.value_or("").size() >= webview::kLargeAnswer;
}

// Commands.

void player_audio_select(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto selected = audio::select(*state, call.arg<std::optional<std::string>>("id"));
  if (!selected) return void(call.reply.error(selected.error()));
  call.reply.ok();
}

void player_audio_current(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  AudioState audio;
  {
    auto guard = player::lock(state->audio_mutex);
    // The lock is held just for this copy. The writer passed to the reply captures a copy of its
    // own, so it needs neither the lock nor this frame.
    audio = state->audio;
  }
  // The ids are shared with the state: a large one is written out where the reply writes large answers.
  call.reply.okWritten(audio.large_answer(), [audio] { return webview::toPageJson(audio.current()); });
}

void player_audio_devices(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto list = audio::devices(*state);
  if (!list) return void(call.reply.error(list.error()));
  call.reply.ok(std::move(*list));
}

void player_audio_record(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  // The commands look up the self-test request and pass it down as a bool, so record and recording
  // do not consult it themselves.
  auto recorded = audio::record(*state, self_test::request().has_value(), call.arg<uint32_t>("frames"));
  if (!recorded) return void(call.reply.error(recorded.error()));
  call.reply.ok();
}

void player_audio_recording(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto bytes = audio::recording(*state, self_test::request().has_value());
  if (!bytes) return void(call.reply.error(bytes.error()));
  // Built from a range, not a C string, so zero bytes inside the recording are kept.
  call.reply.bytes(std::string(bytes->begin(), bytes->end()));
}

}  // namespace tavrin::shell::player
