// The C door into the player: every entry checks its handle, forwards to the player and turns an escaping
// exception into 7.
#include "tavrin_player.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "media/PlayerAudioDevice.h"
#include "player/Player.h"
#include "runtime/SteadyClock.h"
#include "views/PlayerFrameSink.h"

// Needs no handle, so a host can read this clock before it creates a player. A null out is the one
// thing refused.
extern "C" TavrinPlayerStatus tavrin_player_clock_ns(uint64_t* out) {
  if (!out) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = static_cast<uint64_t>(tavrin::player::steadyNanos());
  return TAVRIN_PLAYER_OK;
}

extern "C" TavrinPlayerStatus tavrin_player_frame_probe(uint8_t* out, size_t capacity) {
  // 16 colours of 4 bytes each make the 64; a larger buffer is accepted and its bytes past 64 stay
  // untouched.
  if (!out || capacity < 64) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const std::array<uint32_t, 16> colours = tavrin::player::frameProbeColours();
  // Copied as bytes, so out needs no 4-byte alignment; each colour arrives in the machine's own
  // byte order.
  std::memcpy(out, colours.data(), 64);
  return TAVRIN_PLAYER_OK;
}

// ---- entries with a handle ----

struct TavrinPlayer {
  // The handle is the player's only owner here: deleting the handle destroys the player with it.
  std::unique_ptr<tavrin::player::Player> player;
};

namespace {

using tavrin::player::Player;

// A handle whose cell holds no player answers like a null one; an exception from the player answers 7.
template <typename Fn>
TavrinPlayerStatus forward(TavrinPlayer* handle, Fn&& fn) noexcept {
  // Tested before fn is called, so each lambda below gets a reference to an existing player and
  // need not check it again. Other arguments are not looked at here; the player's methods receive
  // them as the caller gave them.
  if (!handle || !handle->player) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  try {
    // The player's own status goes back unchanged. fn runs before forward returns, which is why
    // the lambdas below may capture their entry's parameters by reference.
    return fn(*handle->player);
  } catch (...) {
    // A C caller cannot handle a C++ exception, so it must end here. What it said is dropped; the
    // caller learns only the status.
    return TAVRIN_PLAYER_FAILED;
  }
}

}  // namespace

// Hands out a new handle, which the caller owns until tavrin_player_destroy accepts it. Clearing
// *out first means that every failure past the null check leaves it null, never an old or
// half-made handle.
extern "C" TavrinPlayerStatus tavrin_player_create(const TavrinPlayerConfig* config, TavrinPlayer** out) {
  if (!out) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = nullptr;
  try {
    std::unique_ptr<Player> player;
    // The config goes on unchecked, null included; Player::create judges it and its status is what
    // the caller sees.
    const TavrinPlayerStatus status = Player::create(config, player);
    // On a refusal, whatever player already holds is released as the function returns.
    if (status != TAVRIN_PLAYER_OK) return status;
    *out = new TavrinPlayer{std::move(player)};
    return TAVRIN_PLAYER_OK;
  } catch (...) {
    // Also reached when the handle itself cannot be allocated: the local pointer still owns the
    // player then and destroys it, and *out is still null.
    return TAVRIN_PLAYER_FAILED;
  }
}

// Ends the handle's life. When the call is refused because of its thread nothing has been torn
// down: the handle stays usable and the caller still owns it, so it must call again from another
// thread.
extern "C" TavrinPlayerStatus tavrin_player_destroy(TavrinPlayer* handle) {
  // Null counts as already destroyed and answers OK, unlike the forwarded entries, so clean-up
  // code can call this without a test of its own.
  if (!handle) return TAVRIN_PLAYER_OK;
  // The teardown waits for the JS thread, which cannot wait for itself, and stops the audio device, whose
  // thread cannot wait for its own end.
  if (handle->player && (handle->player->onJsThread() || tavrin::player::onPlayerAudioThread()))
    return TAVRIN_PLAYER_ON_JS_THREAD;
  // Runs the player's whole teardown through the unique_ptr before returning. The pointer is dead
  // afterwards; a later call with it would read freed memory, since forward looks inside the
  // handle to check it.
  delete handle;
  return TAVRIN_PLAYER_OK;
}

// Text travels as pointer and length; this layer neither adds nor looks for a terminating zero.
extern "C" TavrinPlayerStatus tavrin_player_post(TavrinPlayer* handle, const uint8_t* text, size_t length) {
  return forward(handle, [&](Player& p) { return p.post(text, length); });
}

extern "C" TavrinPlayerStatus tavrin_player_frame(TavrinPlayer* handle, double timeMs) {
  return forward(handle, [&](Player& p) { return p.frame(timeMs); });
}

// Dimensions and capacity are passed on together and not compared here, so the check that the
// image fits in rgba belongs to renderOffscreen.
extern "C" TavrinPlayerStatus tavrin_player_render_offscreen(TavrinPlayer* handle, uint32_t width, uint32_t height,
                                                             double timeMs, uint8_t* rgba, size_t capacity) {
  return forward(handle, [&](Player& p) { return p.renderOffscreen(width, height, timeMs, rgba, capacity); });
}

// The callback and its user pointer are only passed along; user is never read here. An exception
// that escapes saveState, even one begun in the callback, answers FAILED.
extern "C" TavrinPlayerStatus tavrin_player_save_state(TavrinPlayer* handle, TavrinPlayerBytesCallback callback,
                                                       void* user) {
  return forward(handle, [&](Player& p) { return p.saveState(callback, user); });
}

extern "C" TavrinPlayerStatus tavrin_player_load_state(TavrinPlayer* handle, const uint8_t* state, size_t length) {
  return forward(handle, [&](Player& p) { return p.loadState(state, length); });
}

// ---- audio, MIDI and live sources ----

extern "C" TavrinPlayerStatus tavrin_player_prepare_audio(TavrinPlayer* handle, double sampleRate, uint32_t maxFrames,
                                                          uint32_t inputs, uint32_t outputs) {
  // Goes to the player itself, whereas process and the other audio entries below go to its media()
  // part.
  return forward(handle, [&](Player& p) { return p.prepareAudio(sampleRate, maxFrames, inputs, outputs); });
}

// On top of the player's own work this costs two null tests and one indirection: forward takes no
// lock and allocates nothing, which matters on an audio thread.
extern "C" TavrinPlayerStatus tavrin_player_process(TavrinPlayer* handle, const float* const* inputs,
                                                    float* const* outputs, uint32_t frames,
                                                    const TavrinPlayerTransport* transport,
                                                    const TavrinPlayerMidiEvent* events, uint32_t eventCount) {
  return forward(handle, [&](Player& p) {
    return p.media().process(inputs, outputs, frames, transport, events, eventCount);
  });
}

// A null out is not caught here; latencySamples receives the pointer as it is.
extern "C" TavrinPlayerStatus tavrin_player_latency_samples(TavrinPlayer* handle, uint32_t* out) {
  return forward(handle, [&](Player& p) { return p.media().latencySamples(out); });
}

extern "C" TavrinPlayerStatus tavrin_player_audio_devices(TavrinPlayer* handle, TavrinPlayerDeviceCallback callback,
                                                          void* user) {
  return forward(handle, [&](Player& p) { return p.media().audioDevices(callback, user); });
}

extern "C" TavrinPlayerStatus tavrin_player_audio_start(TavrinPlayer* handle, const TavrinPlayerAudioDevice* device) {
  return forward(handle, [&](Player& p) { return p.media().audioStart(device); });
}

extern "C" TavrinPlayerStatus tavrin_player_audio_stop(TavrinPlayer* handle) {
  return forward(handle, [&](Player& p) { return p.media().audioStop(); });
}

extern "C" TavrinPlayerStatus tavrin_player_midi_in(TavrinPlayer* handle, const uint8_t* bytes, size_t length,
                                                    uint64_t timeNs) {
  return forward(handle, [&](Player& p) { return p.media().midiIn(bytes, length, timeNs); });
}

extern "C" TavrinPlayerStatus tavrin_player_audio_record(TavrinPlayer* handle, uint32_t frames) {
  return forward(handle, [&](Player& p) { return p.media().audioRecord(frames); });
}

extern "C" TavrinPlayerStatus tavrin_player_audio_recording(TavrinPlayer* handle, TavrinPlayerBytesCallback callback,
                                                            void* user) {
  return forward(handle, [&](Player& p) { return p.media().audioRecording(callback, user); });
}

extern "C" TavrinPlayerStatus tavrin_player_export_cancel(TavrinPlayer* handle, const char* id) {
  return forward(handle, [&](Player& p) { return p.media().exportCancel(id); });
}

extern "C" TavrinPlayerStatus tavrin_player_midi_horizon_samples(TavrinPlayer* handle, uint32_t* out) {
  return forward(handle, [&](Player& p) { return p.media().midiHorizonSamples(out); });
}

// C passes a flag as int, and any non-zero value means true: 2 and -1 switch offline on just as 1
// does.
extern "C" TavrinPlayerStatus tavrin_player_set_offline(TavrinPlayer* handle, int offline) {
  return forward(handle, [&](Player& p) { return p.media().setOffline(offline != 0); });
}

extern "C" TavrinPlayerStatus tavrin_player_midi_out(TavrinPlayer* handle, TavrinPlayerMidiEvent* out,
                                                     uint32_t capacity, uint32_t* count) {
  return forward(handle, [&](Player& p) { return p.media().midiOut(out, capacity, count); });
}

// A source is named by kind and slot together; tavrin_player_source_stop and
// tavrin_player_texture_in take the same pair.
extern "C" TavrinPlayerStatus tavrin_player_frame_in(TavrinPlayer* handle, TavrinPlayerSourceKind kind, uint32_t slot,
                                                     const TavrinPlayerFrame* frame) {
  return forward(handle, [&](Player& p) { return p.media().frameIn(kind, slot, frame); });
}

extern "C" TavrinPlayerStatus tavrin_player_source_stop(TavrinPlayer* handle, TavrinPlayerSourceKind kind,
                                                        uint32_t slot) {
  return forward(handle, [&](Player& p) { return p.media().sourceStop(kind, slot); });
}

extern "C" TavrinPlayerStatus tavrin_player_texture_in(TavrinPlayer* handle, TavrinPlayerSourceKind kind,
                                                       uint32_t slot, const TavrinPlayerSharedTexture* texture) {
  return forward(handle, [&](Player& p) { return p.media().textureIn(kind, slot, texture); });
}

// Takes a slot but no kind, unlike the frame and texture entries.
extern "C" TavrinPlayerStatus tavrin_player_audio_in(TavrinPlayer* handle, uint32_t slot, uint32_t channels,
                                                     const float* interleaved, uint32_t frames, uint64_t timeNs) {
  return forward(handle, [&](Player& p) { return p.media().audioIn(slot, channels, interleaved, frames, timeNs); });
}

extern "C" TavrinPlayerStatus tavrin_player_set_output_tap(TavrinPlayer* handle, const TavrinPlayerOutputTap* tap) {
  return forward(handle, [&](Player& p) { return p.media().setOutputTap(tap); });
}

extern "C" TavrinPlayerStatus tavrin_player_microphone_devices(TavrinPlayer* handle,
                                                               TavrinPlayerDeviceCallback callback, void* user) {
  return forward(handle, [&](Player& p) { return p.media().microphoneDevices(callback, user); });
}

extern "C" TavrinPlayerStatus tavrin_player_microphone_start(TavrinPlayer* handle,
                                                             const TavrinPlayerAudioDevice* device, uint32_t slot) {
  return forward(handle, [&](Player& p) { return p.media().microphoneStart(device, slot); });
}

extern "C" TavrinPlayerStatus tavrin_player_microphone_stop(TavrinPlayer* handle, uint32_t slot) {
  return forward(handle, [&](Player& p) { return p.media().microphoneStop(slot); });
}

// ---- views, windows and displays ----

extern "C" TavrinPlayerStatus tavrin_player_view_attach(TavrinPlayer* handle, const TavrinPlayerViewAttach* attach) {
  return forward(handle, [&](Player& p) { return p.presentation().viewAttach(attach); });
}

extern "C" TavrinPlayerStatus tavrin_player_view_set_frame(TavrinPlayer* handle, double x, double y, double width,
                                                           double height, double scale) {
  return forward(handle, [&](Player& p) { return p.presentation().viewSetFrame(x, y, width, height, scale); });
}

// Non-zero is true here too, so the player's method sees a plain bool.
extern "C" TavrinPlayerStatus tavrin_player_view_set_visible(TavrinPlayer* handle, int visible) {
  return forward(handle, [&](Player& p) { return p.presentation().viewSetVisible(visible != 0); });
}

extern "C" TavrinPlayerStatus tavrin_player_view_detach(TavrinPlayer* handle) {
  return forward(handle, [&](Player& p) { return p.presentation().viewDetach(); });
}

extern "C" TavrinPlayerStatus tavrin_player_view_set_menu(TavrinPlayer* handle, const TavrinPlayerMenuItem* items,
                                                          uint32_t count, const char* title) {
  return forward(handle, [&](Player& p) { return p.presentation().viewSetMenu(items, count, title); });
}

extern "C" TavrinPlayerStatus tavrin_player_choose_path(TavrinPlayer* handle, const TavrinPlayerPathRequest* request) {
  return forward(handle, [&](Player& p) { return p.presentation().choosePath(request); });
}

extern "C" TavrinPlayerStatus tavrin_player_displays(TavrinPlayer* handle, TavrinPlayerDisplayCallback callback,
                                                     void* user) {
  return forward(handle, [&](Player& p) { return p.presentation().displays(callback, user); });
}

extern "C" TavrinPlayerStatus tavrin_player_window_open(TavrinPlayer* handle, const TavrinPlayerWindowConfig* config) {
  return forward(handle, [&](Player& p) { return p.presentation().windowOpen(config); });
}

extern "C" TavrinPlayerStatus tavrin_player_window_close(TavrinPlayer* handle) {
  return forward(handle, [&](Player& p) { return p.presentation().windowClose(); });
}

extern "C" TavrinPlayerStatus tavrin_player_view_tick(TavrinPlayer* handle) {
  return forward(handle, [&](Player& p) { return p.presentation().viewTick(); });
}

// Only focused is turned into a bool; x and y are whole numbers here, while
// tavrin_player_view_set_frame takes doubles.
extern "C" TavrinPlayerStatus tavrin_player_view_set_screen(TavrinPlayer* handle, int x, int y, int focused) {
  return forward(handle, [&](Player& p) { return p.presentation().viewSetScreen(x, y, focused != 0); });
}

// ---- publishing, the GPU adapter and shared frame buffers ----

extern "C" TavrinPlayerStatus tavrin_player_publish_attach(TavrinPlayer* handle, TavrinPlayerPublishTarget target,
                                                           const TavrinPlayerPublishSink* sink) {
  return forward(handle, [&](Player& p) { return p.presentation().publishAttach(target, sink); });
}

extern "C" TavrinPlayerStatus tavrin_player_publish_detach(TavrinPlayer* handle, TavrinPlayerPublishTarget target) {
  return forward(handle, [&](Player& p) { return p.presentation().publishDetach(target); });
}

// Can be called twice to size the buffer: with null text and capacity 0 it only stores the length,
// then a buffer of length + 1 bytes holds that report and its zero. The report is made afresh on
// each call, so the second may be longer than the first.
extern "C" TavrinPlayerStatus tavrin_player_publish_report(TavrinPlayer* handle, char* text, size_t capacity,
                                                           size_t* length) {
  // Null text is allowed only with capacity 0. length is always required, because it is how a
  // caller notices a shortened report.
  if (!length || (!text && capacity > 0)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  return forward(handle, [&](Player& p) {
    // Kept in a local so that the length stored and the bytes copied come from the same report.
    const std::string report = p.presentation().publishReport();
    *length = report.size();
    // With capacity 0 the subtraction below would wrap to the largest size_t, so this test must
    // come first.
    if (text && capacity > 0) {
      // One byte is kept for the zero. A report of 10 bytes with capacity 8 copies 7 and ends at
      // text[7], while *length still says 10.
      const size_t n = std::min(report.size(), capacity - 1);
      std::memcpy(text, report.data(), n);
      text[n] = '\0';
    }
    // A shortened report is OK as well; it was cut when *length is not below capacity.
    return TAVRIN_PLAYER_OK;
  });
}

extern "C" TavrinPlayerStatus tavrin_player_gpu_adapter(TavrinPlayer* handle, TavrinPlayerGpuAdapter* adapter) {
  return forward(handle, [&](Player& p) { return p.presentation().gpuAdapter(adapter); });
}

// The descriptor number is passed on as it is; this layer neither duplicates nor closes it.
extern "C" TavrinPlayerStatus tavrin_player_frame_release(TavrinPlayer* handle, uint32_t bufferId, int fenceFd) {
  return forward(handle, [&](Player& p) { return p.presentation().frameRelease(bufferId, fenceFd); });
}
