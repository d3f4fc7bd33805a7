// The player's C interface as the host reaches it: one table of entry points, and the English texts of
// the status codes. `Native` is the only caller of the table.
#pragma once

#include <cstdint>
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
};

// The player library linked into the shell.
const EntryPoints& player_entry_points();

// "ok" for 0, the English text of 1 to 9, "status " and the number for any other code.
std::string describe_status(uint32_t status);

}  // namespace tavrin::shell::player::ffi

namespace tavrin::shell::player {
using ffi::describe_status;
}  // namespace tavrin::shell::player
