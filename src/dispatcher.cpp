/*
 * Routes each incoming call to its implementation through a table of commands. A call is looked up
 * by name in an index built once from that table. A Sync command runs before dispatch returns,
 * while the others are moved into a task that goes to the application's runtime or to a thread of
 * its own. On either path runCommand checks the declared arguments first and turns exceptions into
 * the error reply. The table never changes once it is built, so the index and the tasks in flight
 * can point into it. Threads started for waiting commands are kept in one process-wide list, which
 * has to be joined at exit.
 */
#include "dispatcher.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "audio_bridge/commands.h"
#include "capture/registry.h"
#include "context/Config.h"
#include "crash_reports.h"
#include "files/access.h"
#include "files/download.h"
#include "frames/commands.h"
#include "host_info.h"
#include "ipc_body.h"
#include "midi/commands.h"
#include "midi_virtual/commands.h"
#include "navigation.h"
#include "ndi/plugin.h"
#include "ndi_send/plugin.h"
#include "network/network.h"
#include "network_midi/network_midi.h"
#include "now_playing/now_playing.h"
#include "osc/osc.h"
#include "player/exports.h"
#include "player/live_audio.h"
#include "player/media.h"
#include "player/midi.h"
#include "player/player.h"
#include "player/view.h"
#include "player/window.h"
#include "self_test/commands.h"
#include "self_test/request.h"

namespace tavrin::shell::dispatcher {

namespace {

using webview::Invoke;
using webview::InvokeError;
using webview::Json;
using enum ArgKind;
using enum Mode;
using enum Owner;

constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
// Starts with a space because notAvailableMessage puts the feature's name directly before it.
constexpr std::string_view kNotAvailable = " is not available yet in this build";

// This text and the next stand where an argument's name would in the RawBody rows of the table.
// readArg throws them unchanged, so each has to read as a complete error message.
constexpr std::string_view kPublishRefusal = "a published frame is raw bytes, its header then its pixels";
constexpr std::string_view kPlayerPushRefusal = "a frame for the player is raw bytes, its header then its pixels";

// Checks one argument the way its command declares it, without copying it (its owner reads it); throws
// InvokeError with the framework's text.
void readArg(const Invoke& call, const Arg& arg) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when ArgKind grows. A kind without a case would fall through the switch and count as accepted.
  switch (arg.kind) {
    case Text: call.check<std::string>(arg.key); break;
    case OptText: call.check<std::optional<std::string>>(arg.key); break;
    case Bool: call.check<bool>(arg.key); break;
    case U16: call.check<uint16_t>(arg.key); break;
    case U32: call.check<uint32_t>(arg.key); break;
    case U64: call.check<uint64_t>(arg.key); break;
    case OptU32: call.check<std::optional<uint32_t>>(arg.key); break;
    case OptU64: call.check<std::optional<uint64_t>>(arg.key); break;
    case F64: call.check<double>(arg.key); break;
    case TextList: call.check<std::vector<std::string>>(arg.key); break;
    case U32List: call.check<std::vector<uint32_t>>(arg.key); break;
    case ByteList: call.check<std::vector<uint8_t>>(arg.key); break;
    case TextMap: call.check<std::map<std::string, std::string>>(arg.key); break;
    // Records are read by their owners; here they only have to be present.
    case Record: call.check<Json>(arg.key); break;
    case OptRecord: call.check<std::optional<Json>>(arg.key); break;
    case RecordList: call.check<std::vector<Json>>(arg.key); break;
    case Channel: call.channel(arg.key); break;
    // Read in full and then dropped. The implementation is handed only the call, so it has to read
    // the feature from there again.
    case Feature: call.arg<network::NetworkFeature>(arg.key); break;
    case RawBody:
      // A raw body is bytes as it stands; only a JSON body needs reading (and copying) to tell.
      if (!std::holds_alternative<webview::Bytes>(call.body) && !ipc_body::bytes(call.body))
        throw InvokeError(std::string(arg.key));
      break;
  }
}

// Asks self_test::request() each time instead of keeping the answer. The MIDI self-test rows of
// the table pass the result on as a plain flag, which is why they use lambdas where the other rows
// name a function.
bool selfTestRequested() { return self_test::request().has_value(); }

// The early return keeps the call at one reply. Casting to void lets a function without a result
// reply and leave in one statement, a form the other handlers here use too.
void desktopHostInfo(Invoke& call) {
  if (call.app) return void(call.reply.okOrdered(host::host_info(*call.app)));
  // Without an application (a call made outside the event loop) the build's own configuration answers.
  call.reply.okOrdered(host::host_info(context::kVersion, context::appConfig().plugins));
}

void desktopDeviceInfo(Invoke& call) { call.reply.okOrdered(device::read_device_info()); }

// The url is a view that owns no text, so it may be used only while the call is alive.
// navigation_open_outside answers an optional error: a value becomes the error reply, and an empty
// one means success without a result.
void navigationOpenOutside(Invoke& call) {
  auto url = call.arg<std::string_view>("url");
  // Without an application there are no stored rules to ask, so they are built from the self-test
  // flag alone.
  navigation::Rules rules = call.app ? navigation::rulesOf(*call.app) : navigation::Rules{selfTestRequested()};
  if (auto error = navigation::navigation_open_outside(rules, url)) {
    call.reply.error(std::move(*error));
  } else {
    call.reply.ok();
  }
}

// Refuses before it looks up the OpenedUrls state, so outside a self-test that state is not
// consulted at all.
void selfTestOpenedUrls(Invoke& call) {
  if (!selfTestRequested()) return void(call.reply.error(kSelfTestNotRequested));
  auto opened = call.state<navigation::OpenedUrls>("opened");
  call.reply.ok(opened->list());
}

// Each row holds the name, the mode, the owner, the arguments and the function. Arguments are
// checked in the order written, and the first refusal wins: a capture_open call with both a bad
// `kind` and a bad `slot` answers with the error for `kind`. An empty list means that nothing is
// checked before the function runs. Names have to be unique, because the index in dispatch keeps
// only the first row of a name. The function is a plain pointer, so a lambda used in a row cannot
// capture anything.
std::vector<Command> makeTable() {
  return {
      // This subsystem.
      {"crash_reports_delete", Sync, CrashReports, {{"name", Text}}, crash_reports::crash_reports_delete},
      {"crash_reports_self_test", Sync, CrashReports, {}, crash_reports::crash_reports_self_test},
      {"desktop_host_info", Sync, HostInfo, {}, desktopHostInfo},
      {"navigation_open_outside", Sync, Navigation, {{"url", Text}}, navigationOpenOutside},
      {"network_set", Sync, LocalNetwork, {{"feature", Feature}, {"enabled", Bool}}, network::network_set_command},
      {"network_state", Sync, LocalNetwork, {}, network::network_state_command},
      {"self_test_checks", Sync, SelfTest, {}, self_test::self_test_checks},
      {"self_test_files_dir", Sync, FileAccess, {}, files::self_test_files_dir_command},
      {"self_test_local_folder", Sync, FileAccess, {{"name", Text}}, files::self_test_local_folder_command},
      {"self_test_media_tap", Sync, SelfTest, {}, self_test::self_test_media_tap},
      {"self_test_opened_urls", Sync, Navigation, {}, selfTestOpenedUrls},
      {"self_test_progress", Sync, SelfTest, {{"step", Text}}, self_test::self_test_progress},
      {"self_test_report", Sync, SelfTest, {{"results", RecordList}}, self_test::self_test_report},
      {"self_test_requested", Sync, SelfTest, {}, self_test::self_test_requested},
      {"self_test_update_requested", Sync, SelfTest, {}, self_test::self_test_update_requested},
      {"crash_reports_list", Async, CrashReports, {}, crash_reports::crash_reports_list},
      {"desktop_device_info", Async, HostInfo, {}, desktopDeviceInfo},
      {"files_download", Async, Downloads, {{"url", Text}, {"path", Text}}, files::files_download_command},
      {"network_self_test", Async, LocalNetwork, {}, network::network_self_test_command},
      {"spout_self_test", Async, SelfTest, {{"action", Text}}, self_test::spout_self_test},
      {"syphon_self_test", Async, SelfTest, {{"action", Text}}, self_test::syphon_self_test},
      // Player host.
      {"frames_player_paths", Sync, PlayerHost, {}, player::frames_player_paths},
      {"player_audio_current", Sync, PlayerHost, {}, player::player_audio_current},
      {"player_export_cancel", Sync, PlayerHost, {{"id", Text}}, player::player_export_cancel},
      {"player_export_path", Sync, PlayerHost, {{"id", Text}, {"extension", Text}}, player::player_export_path},
      {"player_midi_select", Sync, PlayerHost, {{"inputs", TextList}, {"outputs", TextList}, {"sysex", Bool}},
       player::player_midi_select},
      {"player_setting_get", Sync, PlayerHost, {}, player::player_setting_get},
      {"player_view_attach", Sync, PlayerHost, {{"frame", Record}}, player::player_view_attach},
      {"player_view_detach", Sync, PlayerHost, {}, player::player_view_detach},
      {"player_view_frame", Sync, PlayerHost, {{"frame", Record}}, player::player_view_frame},
      {"player_view_state", Sync, PlayerHost, {}, player::player_view_state},
      {"player_view_visible", Sync, PlayerHost, {{"visible", Bool}}, player::player_view_visible},
      {"player_audio_devices", Async, PlayerHost, {}, player::player_audio_devices},
      {"player_audio_record", Async, PlayerHost, {{"frames", U32}}, player::player_audio_record},
      {"player_audio_recording", Async, PlayerHost, {}, player::player_audio_recording},
      {"player_audio_select", Async, PlayerHost, {{"id", OptText}}, player::player_audio_select},
      {"player_displays", Async, PlayerHost, {}, player::player_displays},
      {"player_export_remove", Async, PlayerHost, {{"path", Text}}, player::player_export_remove},
      {"player_microphone_close", Async, PlayerHost, {{"first", U32}}, player::player_microphone_close},
      {"player_microphone_devices", Async, PlayerHost, {}, player::player_microphone_devices},
      {"player_microphone_open", Async, PlayerHost, {{"id", OptText}, {"first", U32}},
       player::player_microphone_open},
      {"player_perform_close", Async, PlayerHost, {}, player::player_perform_close},
      {"player_perform_open", Async, PlayerHost, {{"perform", Record}}, player::player_perform_open},
      {"player_perform_probe", Async, PlayerHost, {{"timeoutMs", U64}}, player::player_perform_probe},
      {"player_post", Async, PlayerHost, {{"message", Text}}, player::player_post},
      {"player_render_offscreen", Async, PlayerHost, {{"width", U32}, {"height", U32}, {"timeMs", F64}},
       player::player_render_offscreen},
      {"player_setting_set", Async, PlayerHost, {{"enabled", Bool}}, player::player_setting_set},
      {"player_start", Async, PlayerHost, {{"onEvent", Channel}}, player::player_start},
      {"player_stop", Async, PlayerHost, {}, player::player_stop},
      {"player_view_probe", Async, PlayerHost, {{"points", RecordList}}, player::player_view_probe},
      // Frame routing and the preview compositor.
      {"frames_self_test", Sync, Frames, {}, frames::command::frames_self_test},
      {"frames_ack", Async, Frames, {{"connection", U32}}, frames::command::frames_ack},
      {"frames_close", Async, Frames, {{"connection", U32}}, frames::command::frames_close},
      {"frames_kinds", Async, Frames, {}, frames::command::frames_kinds},
      {"frames_open", Waits, Frames,
       {{"kind", Text}, {"id", Text}, {"width", U32}, {"height", U32}, {"framesPerSecond", U32},
        {"sharedBuffer", OptText}, {"player", OptRecord}, {"ended", Channel}, {"channel", Channel}},
       frames::command::frames_open},
      {"frames_player_publish", Async, Frames, {{"target", Text}, {"framesPerSecond", U32}, {"maxSide", U32}},
       frames::command::frames_player_publish},
      {"frames_player_push", Async, Frames, {{kPlayerPushRefusal, RawBody}}, frames::command::frames_player_push},
      {"frames_player_stop", Async, Frames, {{"kind", Text}, {"slot", U32}}, frames::command::frames_player_stop},
      {"frames_player_unpublish", Async, Frames, {{"connection", U32}}, frames::command::frames_player_unpublish},
      {"frames_publish", Async, Frames, {{kPublishRefusal, RawBody}}, frames::command::frames_publish},
      {"frames_publish_start", Async, Frames,
       {{"target", Text}, {"name", Text}, {"width", U32}, {"height", U32}, {"framesPerSecond", U32},
        {"audioTap", OptU64}, {"sampleRate", OptU32}},
       frames::command::frames_publish_start},
      {"frames_publish_state", Async, Frames, {{"connection", U32}}, frames::command::frames_publish_state},
      {"frames_publish_stop", Async, Frames, {{"connection", U32}}, frames::command::frames_publish_stop},
      {"frames_sources", Async, Frames, {{"kind", Text}}, frames::command::frames_sources},
      // Capture and the audio bridge.
      {"audio_bridge_media_stream", Sync, AudioBridge, {}, audio_bridge::command::audio_bridge_media_stream},
      {"audio_bridge_self_test_sink", Sync, AudioBridge, {}, audio_bridge::command::audio_bridge_self_test_sink},
      {"audio_bridge_clock_now", Async, AudioBridge, {}, audio_bridge::command::audio_bridge_clock_now},
      {"audio_bridge_close", Async, AudioBridge, {{"source", U64}}, audio_bridge::command::audio_bridge_close},
      {"audio_bridge_close_tap", Async, AudioBridge, {{"tap", U64}}, audio_bridge::command::audio_bridge_close_tap},
      {"audio_bridge_open", Async, AudioBridge,
       {{"kind", Text}, {"id", Text}, {"channel", Channel}, {"player", OptRecord}},
       audio_bridge::command::audio_bridge_open},
      {"audio_bridge_open_tap", Async, AudioBridge, {{"channels", U32}}, audio_bridge::command::audio_bridge_open_tap},
      {"audio_bridge_sources", Async, AudioBridge, {{"kind", Text}}, audio_bridge::command::audio_bridge_sources},
      // Its body is read by the bridge, whose refusal is a record like its other errors.
      {"audio_bridge_tap_push", Async, AudioBridge, {}, audio_bridge::command::audio_bridge_tap_push},
      {"capture_close", Async, AudioBridge, {{"connection", U32}}, capture::command::capture_close},
      {"capture_devices", Async, AudioBridge, {{"kind", Text}}, capture::command::capture_devices},
      {"capture_open", Waits, AudioBridge,
       {{"kind", Text}, {"slot", U32}, {"id", OptText}, {"width", U32}, {"height", U32}, {"ended", Channel}},
       capture::command::capture_open},
      // MIDI.
      {"midi_clear_output", Sync, Midi, {{"connection", U64}}, midi::command::midi_clear_output},
      {"midi_clock_now", Sync, Midi, {}, midi::command::midi_clock_now},
      {"midi_close_input", Sync, Midi, {{"connection", U64}}, midi::command::midi_close_input},
      {"midi_close_output", Sync, Midi, {{"connection", U64}}, midi::command::midi_close_output},
      {"midi_close_ump_input", Sync, Midi, {{"connection", U64}}, midi::command::midi_close_ump_input},
      {"midi_close_ump_output", Sync, Midi, {{"connection", U64}}, midi::command::midi_close_ump_output},
      {"midi_open_input", Sync, Midi, {{"id", Text}, {"sysex", Bool}, {"channel", Channel}},
       midi::command::midi_open_input},
      {"midi_open_output", Sync, Midi, {{"id", Text}}, midi::command::midi_open_output},
      {"midi_open_ump_input", Sync, Midi, {{"id", Text}, {"channel", Channel}}, midi::command::midi_open_ump_input},
      {"midi_open_ump_output", Sync, Midi, {{"id", Text}}, midi::command::midi_open_ump_output},
      {"midi_ports", Sync, Midi, {}, midi::command::midi_ports},
      {"midi_self_test_port", Sync, Midi, {{"write", Bool}},
       [](Invoke& call) { midi::command::midi_self_test_port(call, selfTestRequested()); }},
      {"midi_self_test_ump_port", Sync, Midi, {{"write", Bool}},
       [](Invoke& call) { midi::command::midi_self_test_ump_port(call, selfTestRequested()); }},
      {"midi_self_test_virtual_peer", Sync, Midi, {{"words", U32List}},
       [](Invoke& call) { midi_virtual::command::midi_self_test_virtual_peer(call, selfTestRequested()); }},
      {"midi_send", Sync, Midi, {{"connection", U64}, {"bytes", ByteList}, {"atMicros", U64}},
       midi::command::midi_send},
      {"midi_send_ump", Sync, Midi, {{"connection", U64}, {"words", U32List}, {"atMicros", U64}},
       midi::command::midi_send_ump},
      {"midi_ump_status", Sync, Midi, {}, midi::command::midi_ump_status},
      {"midi_virtual_ports_set", Sync, Midi, {{"on", Bool}}, midi_virtual::command::midi_virtual_ports_set},
      {"midi_virtual_ports_status", Sync, Midi, {}, midi_virtual::command::midi_virtual_ports_status},
      // Network media.
      {"network_midi_send", Sync, NetworkMedia, {}, network_midi::network_midi_send},
      {"osc_clock_now", Sync, NetworkMedia, {}, osc::osc_clock_now},
      {"osc_send", Sync, NetworkMedia, {}, osc::osc_send},
      {"ndi_configure", Async, NetworkMedia, {{"discoveryServer", OptText}, {"groups", TextList}},
       ndi::ndi_configure},
      {"ndi_self_test", Async, NetworkMedia, {}, ndi::ndi_self_test},
      {"ndi_send_self_test", Async, NetworkMedia, {}, ndi_send::ndi_send_self_test},
      {"ndi_sources", Async, NetworkMedia, {}, ndi::ndi_sources},
      {"ndi_status", Async, NetworkMedia, {}, ndi::ndi_status},
      {"network_midi_advertise", Async, NetworkMedia, {{"name", Text}, {"port", U16}, {"txt", TextMap}},
       network_midi::network_midi_advertise},
      {"network_midi_browse", Async, NetworkMedia, {{"on", Bool}}, network_midi::network_midi_browse},
      {"network_midi_close", Async, NetworkMedia, {{"socket", U64}}, network_midi::network_midi_close},
      {"network_midi_open", Async, NetworkMedia, {{"port", U16}, {"channel", Channel}},
       network_midi::network_midi_open},
      {"network_midi_withdraw", Async, NetworkMedia, {{"advert", U64}}, network_midi::network_midi_withdraw},
      {"osc_close", Async, NetworkMedia, {{"socket", U64}}, osc::osc_close},
      {"osc_connect_tcp", Async, NetworkMedia, {{"host", Text}, {"port", U16}, {"channel", Channel}},
       osc::osc_connect_tcp},
      {"osc_open_tcp_listener", Async, NetworkMedia, {{"port", U16}, {"channel", Channel}},
       osc::osc_open_tcp_listener},
      {"osc_open_udp_receiver", Async, NetworkMedia, {{"port", U16}, {"group", OptText}, {"channel", Channel}},
       osc::osc_open_udp_receiver},
      {"osc_open_udp_sender", Async, NetworkMedia, {{"host", Text}, {"port", U16}, {"channel", Channel}},
       osc::osc_open_udp_sender},
      // Now playing.
      {"now_playing_clear", Async, NowPlaying, {}, now_playing::on_clear},
      {"now_playing_self_test", Async, NowPlaying, {{"action", Text}}, now_playing::on_self_test},
      {"now_playing_set_artwork", Async, NowPlaying, {{"png", OptText}, {"color", Text}},
       now_playing::on_set_artwork},
      {"now_playing_update", Async, NowPlaying, {{"title", Text}, {"isPlaying", Bool}, {"seconds", F64}},
       now_playing::on_update},
  };
}

// Reads every argument, then runs the implementation; a refusal of either answers the call.
void runCommand(const Command& command, Invoke& call) {
  // The try block spans the checks and the implementation, because this is the last place where a
  // failure can still become a reply. For a command on a WaitingCommands thread, an exception that
  // got past it would end the process through std::terminate. Implementations therefore have to
  // signal failure with types derived from std::exception, or reply with the error themselves.
  try {
    // The first refused argument throws out of the loop, so an implementation starts only after
    // every declared argument has passed, and a refused call has had no effect.
    for (const auto& arg : command.args) readArg(call, arg);
    command.run(call);
  } catch (const std::exception& e) {  // refusals (InvokeError) included
    // Uses up the call's one reply, so an implementation must not throw after it has already
    // answered.
    call.reply.error(e.what());
  }
}

// The threads of commands that may wait on a person.
class WaitingCommands {
 public:
  // A thread that cannot start throws, dropping the task, whose reply then answers with an error.
  void spawn(webview::Task task) {
    // Shared by the new thread and its list entry, so the flag stays valid whichever of the two
    // lets go of it first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held across both the sweep and the insertion, since commands may arrive from several threads
    // and both steps change the list.
    std::lock_guard lock(mutex_);
    // The ones that ended are joined as new ones come, so that they do not pile up.
    std::erase_if(threads_, [](Running& running) {
      // A thread that is still running is left alone. Joining it would block this caller, with the
      // mutex held, for as long as the person takes to answer.
      if (!running.done->load()) return false;
      // The join has to come before the entry is erased, because destroying a std::thread that is
      // still joinable calls std::terminate. The flag is already set here, so the wait is short.
      running.thread.join();
      return true;
    });
    // The flag is set as the thread's last step, after the task has returned. For example, with
    // one ended and one waiting thread in the list, a third spawn joins the first and leaves two
    // entries, the waiting thread and the new one.
    threads_.push_back({std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
  }

  // Blocks until every thread taken from the list has ended, so a task still waiting for an answer
  // holds it up. It must not be called from one of these threads, which would then be joining
  // itself. A second call finds the list empty and returns at once.
  void join_all() {
    std::list<Running> threads;
    {
      std::lock_guard lock(mutex_);
      // Moves the entries out under the lock so that the joins below run without it, and a spawn
      // on another thread is not held up. A thread started after this swap lands in the emptied
      // list and is not joined by this call.
      threads.swap(threads_);
    }
    for (auto& running : threads) running.thread.join();
  }

 private:
  // A started thread and the flag that tells whether its task has returned. The thread writes the
  // flag and spawn reads it, hence the atomic. An entry may be dropped only after its thread has
  // been joined.
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Running> threads_;  // guarded by mutex_
};

// Created on first use, and the language makes that initialisation safe between threads. If the
// object were destroyed at exit with threads still in its list, their destructors would call
// std::terminate.
WaitingCommands& waitingCommands() {
  // Never destroyed: a process that ends without the exit steps leaves its threads to the exit.
  static auto* commands = new WaitingCommands;
  return *commands;
}

}  // namespace

// The list is one per process, so this joins the waiting threads whichever application is passed.
void join_waiting_commands(webview::App&) { waitingCommands().join_all(); }

// Built on the first call and constant from then on. That is a rule others depend on: dispatch's
// index and the tasks it hands out keep pointers to the rows, which a vector that grew or was
// rebuilt would leave dangling.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = makeTable();
  return commands;
}

// Joins the feature's name and the common ending, so Midi gives "MIDI is not available yet in this
// build".
std::string notAvailableMessage(Owner owner) {
  static const std::map<Owner, std::string_view> names = {
      {CrashReports, "crash reports"},   {HostInfo, "host information"},
      {Navigation, "navigation"},        {LocalNetwork, "the local-network switches"},
      {SelfTest, "self-test mode"},      {FileAccess, "file access"},
      {Downloads, "downloads"},          {PlayerHost, "the native player"},
      {Frames, "frame routing"},         {AudioBridge, "capture and the audio bridge"},
      {Midi, "MIDI"},                    {NetworkMedia, "network media (OSC, network MIDI, NDI)"},
      {NowPlaying, "now playing"},
  };
  // at() throws std::out_of_range for an owner without an entry, so a value added to Owner needs a
  // name in the map above.
  return std::string(names.at(owner)) + std::string(kNotAvailable);
}

// True means that the command was found and taken on, not that it succeeded, because its errors
// travel through the reply. For a command that is not Sync the call has been moved from on return,
// and the caller must not use it again.
bool dispatch(Invoke& call, const Spawn& spawn, const Spawn& spawnWaiting) {
  // Built once, on the first dispatch. The keys are views of the names in the table's rows and the
  // values point at those rows, so nothing is copied. emplace ignores a name that is already
  // present.
  static const auto byName = [] {
    std::map<std::string_view, const Command*, std::less<>> index;
    for (const auto& command : table()) index.emplace(command.name, &command);
    return index;
  }();
  auto found = byName.find(call.command);
  // The call is untouched at this point and has had no reply, so answering an unknown name is left
  // to the caller.
  if (found == byName.end()) return false;
  const Command* command = found->second;
  // Runs on the calling thread and ends before dispatch returns, so a slow Sync command holds up
  // whoever made the call. The call stays with its owner and is not moved.
  if (command->mode == Sync) {
    runCommand(*command, call);
    return true;
  }
  // The task outlives this function, so it takes the call over. The shared pointer keeps the
  // closure copyable while there is still a single Invoke, and with it a single reply, however
  // often the task is copied.
  auto task = std::make_shared<Invoke>(std::move(call));
  // An empty std::function tests as false. So capture_open, which is Waits, goes to spawnWaiting
  // if one was given and otherwise to spawn, while frames_ack, which is Async, goes to spawn in
  // both cases.
  const Spawn& to = command->mode == Waits && spawnWaiting ? spawnWaiting : spawn;
  // The arguments are checked inside the task as well, so a bad argument of such a command is
  // reported through the reply after dispatch has already answered true. Capturing the row by
  // pointer relies on the table staying in place.
  to([command, task] { runCommand(*command, *task); });
  return true;
}

bool handle(Invoke& call) {
  // Copied out first because dispatch moves the call away before it runs the spawn function, which
  // could then no longer read the application from it. An Async command needs this pointer to be
  // non-null; Sync and Waits commands do not use it here.
  webview::App* app = call.app;
  return dispatch(call, [app](webview::Task task) { app->spawn(std::move(task)); },
                  [](webview::Task task) { waitingCommands().spawn(std::move(task)); });
}

}  // namespace tavrin::shell::dispatcher
