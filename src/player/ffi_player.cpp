// The entry-point table of the player library linked into this executable.
#include "player/ffi.h"
#include "player/player.h"
#include "playerProgram.pack.h"

namespace tavrin::shell::player::ffi {

namespace {

// Wrapped in a function so that the constant table below can hold a plain pointer; the packed
// bytes are asked for only when the entry is called.
std::span<const uint8_t> embeddedProgram() { return tavrin::packed::playerProgram(); }

// Filled by position, so the order must match the members of EntryPoints: two swapped entries of
// the same signature would still compile and call the wrong function. The load member, which
// follows program, gets no initializer here.
constexpr EntryPoints kPlayer = {
    tavrin_player_create,
    tavrin_player_destroy,
    tavrin_player_post,
    tavrin_player_render_offscreen,
    tavrin_player_view_attach,
    tavrin_player_view_set_frame,
    tavrin_player_view_set_visible,
    tavrin_player_view_detach,
    tavrin_player_displays,
    tavrin_player_window_open,
    tavrin_player_window_close,
    tavrin_player_audio_devices,
    tavrin_player_audio_start,
    tavrin_player_audio_stop,
    tavrin_player_midi_in,
    tavrin_player_audio_record,
    tavrin_player_audio_recording,
    tavrin_player_export_cancel,
    tavrin_player_publish_report,
    tavrin_player_set_output_tap,
    tavrin_player_microphone_devices,
    tavrin_player_microphone_start,
    tavrin_player_microphone_stop,
    tavrin_player_publish_attach,
    tavrin_player_publish_detach,
    tavrin_player_frame_in,
    tavrin_player_texture_in,
    tavrin_player_source_stop,
    tavrin_player_gpu_adapter,
    tavrin_player_audio_in,
    tavrin_player_clock_ns,
    tavrin_player_frame_release,
    tavrin_player_frame_probe,
    tavrin_player_view_tick,
    tavrin_player_view_set_screen,
    embeddedProgram,
};

}  // namespace

// src/player/ffi_loaded.cpp defines this function and register_ too, so a binary can link just one
// of the two files. The choice decides which table register_ passes on.
const EntryPoints& player_entry_points() { return kPlayer; }

}  // namespace tavrin::shell::player::ffi

namespace tavrin::shell::player {

webview::Builder register_(webview::Builder builder) {
  return register_with(std::move(builder), ffi::player_entry_points());
}

}  // namespace tavrin::shell::player
