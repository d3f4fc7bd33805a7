/*
 * Calls the command dispatcher directly, with no application behind it, and checks which names it
 * takes, whether the answer comes inside the call or from a spawned task, and what that answer
 * says. A Call wraps one Invoke, records the reply in a shared Answer and keeps spawned tasks
 * until runTasks. Because no state is managed, a well-formed call to a grouped command ends in a
 * known refusal. The groups are also counted against the dispatcher's table, so a new command must
 * join a group or the fixed count there.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/Commands.h"
#include "dispatcher.h"
#include "ipc_body.h"
#include "links.h"
#include "support/CommandSamples.h"

namespace tavrin::shell_test {
namespace {

namespace dispatcher = shell::dispatcher;
using webview::Bytes;
using webview::Invoke;
using webview::InvokeBody;
using webview::Json;

// Where a reply is recorded. answered stays false until the reply runs, which lets a test tell no
// answer from an answer of null, as value is null in both.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// One call with a recorded reply and a spawner that keeps tasks until the test runs them.
struct Call {
  Call(std::string command, InvokeBody body) {
    // As the page sends it: whole numbers arrive unsigned unless written with a sign.
    if (auto* json = std::get_if<Json>(&body)) *json = Json::parse(json->dump());
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    // The reply captures its own copy of the shared pointer rather than this, so a reply that runs
    // late still has an Answer to write to.
    invoke = std::make_unique<Invoke>(Invoke{std::move(command), std::move(body), {}, link, nullptr,
                                             webview::Reply([answer = answer](webview::ReplyKind kind, std::string json) {
                                               answer->answered = true;
                                               answer->ok = kind == webview::ReplyKind::Ok;
                                               answer->value = Json::parse(json);
                                             }),
                                             {}});
  }
  // True when the dispatcher took the command. The spawner holds this, so the Call has to stay in
  // place while the spawner is in use.
  bool dispatch() {
    return dispatcher::dispatch(*invoke, [this](webview::Task task) { tasks.push_back(std::move(task)); });
  }
  void runTasks() {
    // Taking the list out first keeps the loop valid if a task spawns another; that one waits in
    // tasks for the next runTasks.
    auto pending = std::move(tasks);
    for (auto& task : pending) task();
  }
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::unique_ptr<Invoke> invoke;
  std::vector<webview::Task> tasks;
};

// Builds a body whose arguments all read, so that the answer under test comes from the command
// itself and not from argument checking.
InvokeBody validBody(const dispatcher::Command& command) {
  Json body = Json::object();
  for (const auto& arg : command.args) {
    // A raw body is the whole request body, so keys gathered so far are dropped.
    if (arg.kind == dispatcher::ArgKind::RawBody) return Bytes{1, 2, 3};
    body[std::string(arg.key)] = sample(arg.kind);
  }
  return body;
}

const dispatcher::Command& commandNamed(std::string_view name) {
  for (const auto& command : dispatcher::table()) {
    if (command.name == name) return command;
  }
  throw std::runtime_error("no command " + std::string(name));
}

// These markers are not answers. The real refusal is built with the command's own name, so a group
// shared by several commands can't hold it as one text; expectedAnswer makes it from the marker
// and the name.
constexpr std::string_view kNeedsPlayerState = "(the player's state)";
constexpr std::string_view kNeedsFramesState = "(the frames hub's state)";
constexpr std::string_view kNeedsLocalNetwork = "(the local-network switches)";
constexpr std::string_view kNeedsNdiState = "(the NDI receive state)";
constexpr std::string_view kNeedsAudioBridge = "(the audio bridge's state)";
constexpr std::string_view kNeedsMediaStream = "(the media-stream setting)";
constexpr std::string_view kNeedsMidiState = "(the MIDI state)";
constexpr std::string_view kNeedsVirtualPorts = "(the virtual MIDI ports)";

// What a command of the group answers when called without an application.
Json expectedAnswer(const std::string& groupAnswer, const std::string& name) {
  // For example, midi_send in the kNeedsMidiState group gives stateNotManagedMessage("midi_send",
  // "midi"); the second argument names the state the command asks for.
  if (groupAnswer == kNeedsPlayerState) return webview::stateNotManagedMessage(name, "state");
  if (groupAnswer == kNeedsFramesState) return webview::stateNotManagedMessage(name, "frames");
  if (groupAnswer == kNeedsLocalNetwork) return webview::stateNotManagedMessage(name, "network");
  if (groupAnswer == kNeedsNdiState) return webview::stateNotManagedMessage(name, "ndi");
  if (groupAnswer == kNeedsAudioBridge) return webview::stateNotManagedMessage(name, "bridge");
  if (groupAnswer == kNeedsMediaStream) return webview::stateNotManagedMessage(name, "setting");
  if (groupAnswer == kNeedsMidiState) return webview::stateNotManagedMessage(name, "midi");
  if (groupAnswer == kNeedsVirtualPorts) return webview::stateNotManagedMessage(name, "ports");
  // Other groups store the literal answer. A marker without a line above would fall through to
  // here and be compared as text.
  return groupAnswer;
}

// Every command by the feature that implements it and its mode, as the web UI relies on them.
struct Group {
  std::string answer;  // what a call with valid arguments answers today
  std::vector<std::string> sync;
  std::vector<std::string> async;
};

const std::vector<Group>& groups() {
  // Built once, on the first call. Moving a name between the two lists of a group changes how
  // EveryCommandRoutesWithItsMode expects it to answer.
  static const std::vector<Group> all = {
      // Built: outside a self-test they refuse; a name outside the naming rule is refused before anything.
      // This test process was started without a self-test request.
      {"the self-test was not requested",
       {"crash_reports_self_test", "self_test_files_dir", "self_test_local_folder", "self_test_media_tap",
        "self_test_progress", "self_test_report", "frames_self_test"},
       {"spout_self_test", "syphon_self_test", "network_self_test", "ndi_self_test", "ndi_send_self_test"}},
      {"a crash report is named with 1 to 123 letters, digits, - and _, then .json", {"crash_reports_delete"}, {}},
      {webview::stateNotManagedMessage("crash_reports_list", "folder"), {}, {"crash_reports_list"}},
      {std::string(kNeedsLocalNetwork), {"network_set", "network_state"}, {}},
      {std::string(kNeedsNdiState), {}, {"ndi_configure", "ndi_sources", "ndi_status"}},
      {webview::stateNotManagedMessage("files_download", "scope"), {}, {"files_download"}},
      // Built: without the player's managed state they say so.
      {std::string(kNeedsPlayerState),
       {"player_audio_current", "player_setting_get", "player_view_attach", "player_view_detach", "player_view_frame",
        "player_view_state", "player_view_visible", "frames_player_paths", "player_midi_select", "player_export_cancel",
        "player_export_path"},
       {"player_audio_devices", "player_audio_record", "player_audio_recording", "player_audio_select", "player_post",
        "player_setting_set", "player_start", "player_stop", "player_displays", "player_perform_close",
        "player_perform_open", "player_perform_probe", "player_view_probe", "player_microphone_close",
        "player_microphone_devices", "player_microphone_open", "player_export_remove", "player_render_offscreen"}},
      {std::string(kNeedsFramesState),
       {},
       {"capture_close", "capture_devices", "capture_open", "frames_ack", "frames_close", "frames_kinds", "frames_open",
        "frames_sources", "frames_player_publish",
        "frames_publish", "frames_publish_start", "frames_publish_state", "frames_publish_stop"}},
      // Read before anything else: the request carries no x-frames-kind, and the valid kind text is no player kind.
      {"a frame for the player names its x-frames-kind", {}, {"frames_player_push"}},
      {"the player draws cameras, screens, NDI, Spout and Syphon", {}, {"frames_player_stop"}},
      {std::string(kNeedsAudioBridge),
       {"audio_bridge_self_test_sink"},
       {"audio_bridge_close", "audio_bridge_close_tap", "audio_bridge_open", "audio_bridge_open_tap",
        "audio_bridge_sources", "audio_bridge_tap_push"}},
      {std::string(kNeedsMediaStream), {"audio_bridge_media_stream"}, {}},
      // The self-test ports too: the state is read before the body runs.
      {std::string(kNeedsMidiState),
       {"midi_clear_output", "midi_close_input", "midi_close_output", "midi_close_ump_input",
        "midi_close_ump_output", "midi_open_input", "midi_open_output", "midi_open_ump_input",
        "midi_open_ump_output", "midi_ports", "midi_self_test_port", "midi_self_test_ump_port", "midi_send",
        "midi_send_ump", "midi_ump_status"},
       {}},
      {std::string(kNeedsVirtualPorts),
       {"midi_self_test_virtual_peer", "midi_virtual_ports_set", "midi_virtual_ports_status"},
       {}},
  };
  return all;
}

// Makes one call and checks the whole route: taken by the dispatcher, answered inside the call or
// from exactly one task, then success or refusal and the value. A failed ASSERT leaves only this
// function, so the calling test goes on to its next call.
void expectRoute(const std::string& name, bool async, const Json& body, bool ok, const Json& answer) {
  SCOPED_TRACE(name);
  Call call(name, body);
  ASSERT_TRUE(call.dispatch());
  if (async) {
    // Handled at once; the answer comes from the task.
    EXPECT_FALSE(call.answer->answered);
    ASSERT_EQ(call.tasks.size(), 1u);
    call.runTasks();
  } else {
    EXPECT_TRUE(call.tasks.empty());
  }
  ASSERT_TRUE(call.answer->answered);
  EXPECT_EQ(call.answer->ok, ok);
  EXPECT_EQ(call.answer->value, answer);
}

TEST(Dispatcher, TheTableHoldsEveryApplicationCommandOnce) {
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& command : dispatcher::table()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    sync += command.mode == dispatcher::Mode::Sync;
  }
  EXPECT_EQ(names, std::set<std::string_view>(context::kApplicationCommands.begin(), context::kApplicationCommands.end()));
  // Moving a command between Sync and Async breaks this count even though the set of names stays
  // equal.
  EXPECT_EQ(sync, 51u);
  // The groups below, the shell's own five commands, the two of host information, the four of now
  // playing, frames_player_unpublish (which answers null), the audio bridge's clock, the MIDI clock, the ten
  // of OSC and network MIDI sockets and the three of network MIDI discovery name every command.
  size_t grouped = 27;
  for (const auto& group : groups()) grouped += group.sync.size() + group.async.size();
  // Only totals are compared, so a failure says that a command lacks a place, or has two, but not
  // which one.
  EXPECT_EQ(grouped, names.size());
}

TEST(Dispatcher, EveryCommandRoutesWithItsMode) {
  for (const auto& group : groups()) {
    for (const auto& name : group.sync) {
      SCOPED_TRACE(name);
      // The body must be valid: bad arguments are refused before the missing state is noticed, as
      // the midi_send cases further down show.
      Call call(name, validBody(commandNamed(name)));
      ASSERT_TRUE(call.dispatch());
      EXPECT_TRUE(call.tasks.empty());
      ASSERT_TRUE(call.answer->answered);
      EXPECT_FALSE(call.answer->ok);
      EXPECT_EQ(call.answer->value, expectedAnswer(group.answer, name));
    }
    for (const auto& name : group.async) {
      SCOPED_TRACE(name);
      Call call(name, validBody(commandNamed(name)));
      ASSERT_TRUE(call.dispatch());
      EXPECT_FALSE(call.answer->answered);
      ASSERT_EQ(call.tasks.size(), 1u);
      call.runTasks();
      ASSERT_TRUE(call.answer->answered);
      EXPECT_FALSE(call.answer->ok);
      EXPECT_EQ(call.answer->value, expectedAnswer(group.answer, name));
    }
  }
}

TEST(Dispatcher, TheShellsOwnCommandsAnswerInsideTheCall) {
  // No self-test was requested for this process.
  expectRoute("self_test_requested", false, Json::object(), true, false);
  expectRoute("self_test_update_requested", false, Json::object(), true, false);
  expectRoute("self_test_checks", false, Json::object(), true, nullptr);
  expectRoute("self_test_opened_urls", false, Json::object(), false, "the self-test was not requested");
  // The refusal prints the link in its parsed form, which is why a slash follows the port although
  // the argument has none.
  expectRoute("navigation_open_outside", false, Json{{"url", "http://localhost:3000"}}, false,
              "only an outside https: or mailto: link opens in the browser, not http://localhost:3000/");
  expectRoute("navigation_open_outside", false, Json{{"url", "nope"}}, false, "nope is not a link");
  // A number does not get as far as the link check: the argument reader refuses it, in a message
  // that names the key and the command.
  expectRoute("navigation_open_outside", false, Json{{"url", 5}}, false,
              "invalid args `url` for command `navigation_open_outside`: expected a text, got the number 5");
}

TEST(Dispatcher, TheMidiClockNeedsNoState) {
  Call call("midi_clock_now", Json::object());
  ASSERT_TRUE(call.dispatch());
  ASSERT_TRUE(call.answer->answered);
  EXPECT_TRUE(call.answer->ok);
  // The clock's value can't be known beforehand, so only its type is checked; parsing yields an
  // unsigned number for a whole number without a sign.
  EXPECT_TRUE(call.answer->value.is_number_unsigned()) << call.answer->value.dump();
}

TEST(Dispatcher, UnpublishingThePlayerAnswersNullWithoutAPlayer) {
  expectRoute("frames_player_unpublish", true, Json{{"connection", 3}}, true, nullptr);
}

TEST(Dispatcher, TheLinksPluginCommandRefusesOutsideASelfTest) {
  Call call("self_test_deep_link", Json::object());
  // links::invoke returns whether the name was its own, and here it also answers the call. With
  // one letter more, below, it returns false.
  EXPECT_TRUE(shell::links::invoke(*call.invoke));
  EXPECT_EQ(call.answer->value, "the self-test was not requested");
  Call other("self_test_deep_links", Json::object());
  EXPECT_FALSE(shell::links::invoke(*other.invoke));
}

TEST(Dispatcher, NamesOutsideTheTableAreNotHandledAndLeaveTheReplyToTheFramework) {
  // Names match exactly. These differ by case, a lost last letter, a trailing space or a plugin
  // prefix, or are empty, and self_test_deep_link is answered by the links plugin, not by the
  // table.
  for (const char* name : {"MIDI_SEND", "Midi_send", "midi_sen", "midi_send ", "", "plugin:links|self_test_deep_link",
                           "self_test_deep_link"}) {
    SCOPED_TRACE(name);
    Call call(name, Json::object());
    EXPECT_FALSE(call.dispatch());
    EXPECT_FALSE(call.answer->answered);
    EXPECT_TRUE(call.tasks.empty());
  }
}

struct BadArgs {
  const char* command;
  Json body;
  const char* error;
};

class DispatcherArgs : public testing::TestWithParam<BadArgs> {};

TEST_P(DispatcherArgs, TheFirstArgumentThatDoesNotReadEndsTheCall) {
  const auto& c = GetParam();
  // The mode comes from the table because an Async command reports even a bad argument from its
  // task, and expectRoute fails if the answer arrives sooner.
  bool async = commandNamed(c.command).mode == dispatcher::Mode::Async;
  expectRoute(c.command, async, c.body, false, c.error);
}

// Each expected text names one argument, the first that fails. In the third case atMicros is
// missing as well, but connection, with its -1, is the one reported. In the offscreen case width 1
// reads, then height 1.5 ends the call because it is not whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherArgs,
    testing::Values(
        BadArgs{"midi_send", {{"connection", 1}, {"bytes", {300}}, {"atMicros", 0}},
                "invalid args `bytes` for command `midi_send`: item 0: expected a whole number from 0 to 255, got the "
                "number 300"},
        BadArgs{"midi_send", {{"bytes", {1}}, {"atMicros", 0}}, "command midi_send missing required key connection"},
        BadArgs{"midi_send", {{"connection", -1}, {"bytes", {1}}},
                "invalid args `connection` for command `midi_send`: expected a whole number from 0 to "
                "18446744073709551615, got the number -1"},
        BadArgs{"osc_open_udp_sender", {{"host", "h"}, {"port", 65536}, {"channel", {{"__channel", 1}}}},
                "invalid args `port` for command `osc_open_udp_sender`: expected a whole number from 0 to 65535, got "
                "the number 65536"},
        BadArgs{"osc_open_udp_sender", {{"host", "h"}, {"port", 9000}, {"channel", 1}},
                "invalid args `channel` for command `osc_open_udp_sender`: expected a channel, got the number 1"},
        BadArgs{"player_render_offscreen", {{"width", 1}, {"height", 1.5}, {"timeMs", 0}},
                "invalid args `height` for command `player_render_offscreen`: expected a whole number from 0 to "
                "4294967295, got the number 1.5"},
        BadArgs{"player_start", Json::object(), "command player_start missing required key onEvent"},
        BadArgs{"now_playing_update", {{"title", "t"}, {"isPlaying", "yes"}, {"seconds", 1}},
                "invalid args `isPlaying` for command `now_playing_update`: expected a boolean, got the text \"yes\""},
        BadArgs{"network_midi_advertise", {{"name", "n"}, {"port", 1}, {"txt", {{"a", 1}}}},
                "invalid args `txt` for command `network_midi_advertise`: key \"a\": expected a text, got the number 1"},
        BadArgs{"frames_publish_start",
                {{"target", "t"}, {"name", "n"}, {"width", 1}, {"height", 1}, {"framesPerSecond", 1}, {"audioTap", "x"}},
                "invalid args `audioTap` for command `frames_publish_start`: expected a whole number from 0 to "
                "18446744073709551615, got the text \"x\""}));

struct RawRefusal {
  const char* command;
  const char* message;
  std::string passed = {};  // what the owner answers to bytes; empty: the owner is not built
};

class RawBodies : public testing::TestWithParam<RawRefusal> {};

TEST_P(RawBodies, BodiesThatAreNotBytesAreRefusedWithTheCommandsOwnMessage) {
  const auto& c = GetParam();
  bool async = commandNamed(c.command).mode == dispatcher::Mode::Async;
  // 1e2 equals 100 and is in range, yet it is refused: it is a floating-point number, and stays
  // one through dump and parse as 100.0. The others fail by range (256, -1), by fraction, by item
  // type, or because the body is no list.
  for (const Json& body : {Json::array({1, 256}), Json::array({-1}), Json::array({1.5}), Json::array({"7"}),
                           Json::array({1e2}), Json::array({Json::array({1})}), Json::object(), Json(nullptr),
                           Json(true), Json(3), Json("abc")}) {
    SCOPED_TRACE(body.dump());
    expectRoute(c.command, async, body, false, c.message);
  }
  // Bytes in either form, and an empty list, pass to the owner.
  std::string owner = c.passed.empty() ? dispatcher::notAvailableMessage(commandNamed(c.command).owner) : c.passed;
  for (const InvokeBody& body : {InvokeBody(Bytes{0, 128, 255}), InvokeBody(Json::array({0, 128, 255})),
                                 InvokeBody(Json::array()), InvokeBody(Bytes{})}) {
    Call call(c.command, body);
    ASSERT_TRUE(call.dispatch());
    // Does nothing for a Sync command, whose answer is already there, so the loop needs no branch
    // on the mode.
    call.runTasks();
    // The owner's answer differs from c.message, so matching it proves that the body passed the
    // byte check.
    EXPECT_EQ(call.answer->value, owner);
  }
}

// Past the byte check, frames_publish stops at its missing state and frames_player_push at its
// missing x-frames-kind, so each has a second refusal to recognise.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawBodies,
    testing::Values(RawRefusal{"frames_publish", "a published frame is raw bytes, its header then its pixels",
                               webview::stateNotManagedMessage("frames_publish", "frames")},
                    RawRefusal{"frames_player_push", "a frame for the player is raw bytes, its header then its pixels",
                               "a frame for the player names its x-frames-kind"}));

TEST(IpcBody, ARawBodyAndAJsonListOfTheSameBytesAreTheSame) {
  EXPECT_EQ(shell::ipc_body::bytes(InvokeBody(Bytes{0, 128, 255})), (Bytes{0, 128, 255}));
  EXPECT_EQ(shell::ipc_body::bytes(InvokeBody(Json::parse("[0, 128, 255]"))), (Bytes{0, 128, 255}));
  // An empty list is a valid body of no bytes, not a refusal; nullopt is kept for input that isn't
  // bytes, such as the 256 below.
  EXPECT_EQ(shell::ipc_body::bytes(InvokeBody(Json::parse("[]"))), Bytes{});
  EXPECT_EQ(shell::ipc_body::bytes(InvokeBody(Json::parse("[0, 256]"))), std::nullopt);
}

}  // namespace
}  // namespace tavrin::shell_test
