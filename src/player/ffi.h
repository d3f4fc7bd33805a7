// The player's C interface as the host reaches it: one table of entry points, and the English texts of
// the status codes. `Native` is the only caller of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavrin_player.h"

namespace tavrin::shell::player::ffi {

struct EntryPoints {
  decltype(&tavrin_player_create) create;
  decltype(&tavrin_player_destroy) destroy;
  decltype(&tavrin_player_post) post;
  decltype(&tavrin_player_render_offscreen) render_offscreen;
  decltype(&tavrin_player_view_attach) view_attach;
  decltype(&tavrin_player_view_set_frame) view_set_frame;
  decltype(&tavrin_player_view_set_visible) view_set_visible;
  decltype(&tavrin_player_view_detach) view_detach;
  decltype(&tavrin_player_displays) displays;
  decltype(&tavrin_player_window_open) window_open;
  decltype(&tavrin_player_window_close) window_close;
  decltype(&tavrin_player_audio_devices) audio_devices;
  decltype(&tavrin_player_audio_start) audio_start;
  decltype(&tavrin_player_audio_stop) audio_stop;
  decltype(&tavrin_player_midi_in) midi_in;
  decltype(&tavrin_player_audio_record) audio_record;
  decltype(&tavrin_player_audio_recording) audio_recording;
  decltype(&tavrin_player_export_cancel) export_cancel;
  decltype(&tavrin_player_publish_report) publish_report;
  decltype(&tavrin_player_set_output_tap) set_output_tap;
  decltype(&tavrin_player_microphone_devices) microphone_devices;
  decltype(&tavrin_player_microphone_start) microphone_start;
  decltype(&tavrin_player_microphone_stop) microphone_stop;
  decltype(&tavrin_player_publish_attach) publish_attach;
  decltype(&tavrin_player_publish_detach) publish_detach;
  decltype(&tavrin_player_frame_in) frame_in;
  decltype(&tavrin_player_texture_in) texture_in;
  decltype(&tavrin_player_source_stop) source_stop;
  decltype(&tavrin_player_gpu_adapter) gpu_adapter;
  decltype(&tavrin_player_audio_in) audio_in;
  decltype(&tavrin_player_clock_ns) clock_ns;
  decltype(&tavrin_player_frame_release) frame_release;
  decltype(&tavrin_player_frame_probe) frame_probe;
  decltype(&tavrin_player_view_tick) view_tick;
  decltype(&tavrin_player_view_set_screen) view_set_screen;
  // The player program embedded in the shell.
  std::span<const uint8_t> (*program)();
  // Loads the library behind the table, once, when it is loaded at run time: why it could not be loaded,
  // or nothing. None for a library linked in.
  std::optional<std::string> (*load)() = nullptr;
};

// Every entry point of the C interface in the table, in the table's order.
#define TAVRIN_PLAYER_ENTRY_POINTS(X) X(create) X(destroy) X(post) X(render_offscreen) X(view_attach) \
  X(view_set_frame) X(view_set_visible) X(view_detach) X(displays) X(window_open) X(window_close) X(audio_devices) \
  X(audio_start) X(audio_stop) X(midi_in) X(audio_record) X(audio_recording) X(export_cancel) X(publish_report) \
  X(set_output_tap) X(microphone_devices) X(microphone_start) X(microphone_stop) X(publish_attach) X(publish_detach) \
  X(frame_in) X(texture_in) X(source_stop) X(gpu_adapter) X(audio_in) X(clock_ns) X(frame_release) X(frame_probe) \
  X(view_tick) X(view_set_screen)

// The player library of this program: linked in (the tests' shells) or loaded on first use (the executable).
const EntryPoints& player_entry_points();

// "ok" for 0, the English text of 1 to 9, "status " and the number for any other code.
std::string describe_status(uint32_t status);

}  // namespace tavrin::shell::player::ffi

namespace tavrin::shell::player {
using ffi::describe_status;
}  // namespace tavrin::shell::player
