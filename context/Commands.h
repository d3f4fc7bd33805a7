// The application's commands, by name, in byte order: each has an allow and a deny permission.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::context {

// Permissions.cpp walks this list twice: once to make an allow and a deny permission for each
// name, and once to grant the allow permissions to the main window, so a name added here is at
// once callable from that window. Names keep their underscores as command keys, while permission
// identifiers use hyphens: "midi_send" gives "allow-midi-send" and "deny-midi-send". The array
// bound has to change together with the list. Too small a bound does not compile, but too large a
// one does, and leaves empty names at the end that would become permissions called "allow-" and
// "deny-".
inline constexpr std::array<std::string_view, 117> kApplicationCommands = {
    "audio_bridge_clock_now", "audio_bridge_close", "audio_bridge_close_tap", "audio_bridge_media_stream",
    "audio_bridge_open", "audio_bridge_open_tap", "audio_bridge_self_test_sink", "audio_bridge_sources",
    "audio_bridge_tap_push", "capture_close", "capture_devices", "capture_open", "crash_reports_delete",
    "crash_reports_list", "crash_reports_self_test", "desktop_device_info", "desktop_host_info", "files_download",
    "frames_ack", "frames_close", "frames_kinds", "frames_open", "frames_player_paths", "frames_player_publish",
    "frames_player_push", "frames_player_stop", "frames_player_unpublish", "frames_publish", "frames_publish_start",
    "frames_publish_state", "frames_publish_stop", "frames_self_test", "frames_sources", "midi_clear_output",
    "midi_clock_now", "midi_close_input", "midi_close_output", "midi_close_ump_input", "midi_close_ump_output",
    "midi_open_input", "midi_open_output", "midi_open_ump_input", "midi_open_ump_output", "midi_ports",
    "midi_self_test_port", "midi_self_test_ump_port", "midi_self_test_virtual_peer", "midi_send", "midi_send_ump",
    "midi_ump_status", "midi_virtual_ports_set", "midi_virtual_ports_status", "navigation_open_outside",
    "ndi_configure", "ndi_self_test", "ndi_send_self_test", "ndi_sources", "ndi_status", "network_midi_advertise",
    "network_midi_browse", "network_midi_close", "network_midi_open", "network_midi_send", "network_midi_withdraw",
    "network_self_test", "network_set", "network_state", "now_playing_clear", "now_playing_self_test",
    "now_playing_set_artwork", "now_playing_update", "osc_clock_now", "osc_close", "osc_connect_tcp",
    "osc_open_tcp_listener", "osc_open_udp_receiver", "osc_open_udp_sender", "osc_send", "player_audio_current",
    "player_audio_devices", "player_audio_record", "player_audio_recording", "player_audio_select",
    "player_displays", "player_export_cancel", "player_export_path", "player_export_remove",
    "player_microphone_close", "player_microphone_devices", "player_microphone_open", "player_midi_select",
    "player_perform_close", "player_perform_open", "player_perform_probe", "player_post",
    "player_render_offscreen", "player_setting_get", "player_setting_set", "player_start", "player_stop",
    "player_view_attach", "player_view_detach", "player_view_frame", "player_view_probe", "player_view_state",
    "player_view_visible", "self_test_checks", "self_test_files_dir", "self_test_local_folder",
    "self_test_media_tap", "self_test_opened_urls", "self_test_progress", "self_test_report",
    "self_test_requested", "self_test_update_requested", "spout_self_test", "syphon_self_test",
};

// The one command of the shell's own plugin "links".
inline constexpr std::string_view kLinksPlugin = "links";
// The plugin table and the main window's capability in Permissions.cpp spell this name out again,
// there as "self_test_deep_link" and "links:allow-self-test-deep-link". A rename has to reach
// those places too, or resolving the permissions throws or grants the old name.
inline constexpr std::string_view kLinksCommand = "self_test_deep_link";

}  // namespace tavrin::context
