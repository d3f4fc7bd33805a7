/*
 * Runs the media player entry on a private session bus and looks at it from outside, through D-Bus
 * calls, recorded signals and the playerctl and busctl tools. One fixture serves the bare objects
 * on a state the test owns; the others drive a Controller through update_now, set_artwork_now and
 * clear_now, as the commands do. No application is passed in, so a press ends as a line on
 * standard error, which the tests capture to see which command it carried. The bus must outlive
 * the entry, so fixtures take the entry off in TearDown. Tests that change the bus address put it
 * back before asserting.
 */
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "now_playing/artwork.h"
#include "now_playing/mpris.h"
#include "now_playing/now_playing.h"
#include "support/BusPeer.h"
#include "support/SessionBus.h"
#include "context/Config.h"
#include "webview/DeepLink.h"

namespace tavrin::nowplaying_test {
namespace {

namespace mpris = shell::now_playing::mpris;
namespace artwork = shell::now_playing::artwork;
namespace now_playing = shell::now_playing;
using session_test::SessionBus;

// Held as std::string because the GLib calls below need null-terminated text.
const std::string kPlayer(mpris::kPlayerInterface);
const std::string kRoot(mpris::kRootInterface);
const std::string kName(mpris::kBusName);

// Splits at line breaks and drops the empty piece after a final one: "a\n" gives one line, and
// "a\n\nb" gives three, the middle one empty. Tests count the result to prove that a message was
// written once.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Shortens signals to comparable text such as Seeked or PropertiesChanged:Metadata. Only the first
// changed name is shown, so a test that cares about further names checks their number itself.
std::vector<std::string> members(const std::vector<Signal>& signals) {
  std::vector<std::string> out;
  for (const auto& signal : signals) {
    out.push_back(signal.member + (signal.changedNames.empty() ? "" : ":" + signal.changedNames.front()));
  }
  return out;
}

// Holds the private bus and the controller under test. Nothing is served until the first update.
class NowPlayingBus : public testing::Test {
 protected:
  // Takes the entry off while the bus still runs; after a test that cleared it already this does
  // nothing.
  void TearDown() override { mpris::clear_now(controller_); }

  void update(const std::string& title, double seconds, bool playing) {
    // The null argument stands where the application would be, which is why presses in these tests
    // cannot be delivered.
    mpris::update_now(controller_, nullptr, {title, seconds, playing});
  }

  // Declared before the controller, so it is destroyed after it and any connection the controller
  // still holds closes on a live bus.
  SessionBus bus_;
  mpris::Controller controller_;
};

// An entry served on an empty state, as the objects answer before any update.
class NowPlayingObjects : public NowPlayingBus {
 protected:
  void SetUp() override {
    auto served = mpris::serve(nullptr, state_);
    ASSERT_TRUE(std::holds_alternative<mpris::ServedEntry>(served)) << std::get<std::string>(served);
    entry_ = std::move(std::get<mpris::ServedEntry>(served));
  }
  // Replaces the base version, as controller_ serves nothing in these tests.
  void TearDown() override { entry_.reset(); }

  // Shared with the served objects, so a test can change what they answer by writing here under
  // the mutex, without the signals an update would send.
  std::shared_ptr<mpris::SharedState> state_ = std::make_shared<mpris::SharedState>();
  mpris::ServedEntry entry_;
};

// Parses the description the objects give of themselves and compares it member by member, order
// included, so that adding, renaming or moving a member is noticed.
TEST_F(NowPlayingObjects, IntrospectionDescribesBothInterfacesInTheirOrder) {
  BusPeer peer;
  GVariant* reply = peer.call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  ASSERT_NE(reply, nullptr);
  const gchar* xml = nullptr;
  // The & makes xml a pointer into reply, so reply is released only at the end of the test.
  g_variant_get(reply, "(&s)", &xml);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  ASSERT_NE(node, nullptr) << error->message;

  // Walks GLib's null-terminated info arrays of any item type; a null array, which stands for no
  // items, gives an empty list.
  auto names = [](auto** items) {
    std::vector<std::string> out;
    for (size_t i = 0; items != nullptr && items[i] != nullptr; ++i) out.push_back(items[i]->name);
    return out;
  };
  // Both lookups return pointers owned by node, which therefore stays referenced until the last
  // check.
  GDBusInterfaceInfo* root = g_dbus_node_info_lookup_interface(node, kRoot.c_str());
  GDBusInterfaceInfo* player = g_dbus_node_info_lookup_interface(node, kPlayer.c_str());
  ASSERT_NE(root, nullptr);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(names(root->methods), (std::vector<std::string>{"Raise", "Quit"}));
  EXPECT_EQ(names(root->properties),
            (std::vector<std::string>{"CanQuit", "CanRaise", "DesktopEntry", "HasTrackList", "Identity",
                                      "SupportedMimeTypes", "SupportedUriSchemes"}));
  EXPECT_EQ(names(player->methods), (std::vector<std::string>{"Next", "Previous", "Pause", "PlayPause", "Stop",
                                                              "Play", "Seek", "SetPosition", "OpenUri"}));
  EXPECT_EQ(names(player->signals), (std::vector<std::string>{"Seeked"}));
  EXPECT_EQ(names(player->properties),
            (std::vector<std::string>{"CanControl", "CanGoNext", "CanGoPrevious", "CanPause", "CanPlay", "CanSeek",
                                      "MaximumRate", "Metadata", "MinimumRate", "PlaybackStatus", "Position", "Rate",
                                      "Volume"}));
  GDBusMethodInfo* setPosition = g_dbus_interface_info_lookup_method(player, "SetPosition");
  EXPECT_EQ(names(setPosition->in_args), (std::vector<std::string>{"_track_id", "_position"}));
  EXPECT_STREQ(setPosition->in_args[0]->signature, "o");
  EXPECT_EQ(names(g_dbus_interface_info_lookup_signal(player, "Seeked")->args), (std::vector<std::string>{"position"}));

  // By the D-Bus specification a property without this annotation announces changes together with
  // the new value. The value const promises that it does not change, and false that changes are
  // not announced, which suits a position that moves all the time.
  const char* kEmits = "org.freedesktop.DBus.Property.EmitsChangedSignal";
  for (GDBusInterfaceInfo* interface : {root, player}) {
    for (size_t i = 0; interface->properties[i] != nullptr; ++i) {
      GDBusPropertyInfo* property = interface->properties[i];
      SCOPED_TRACE(property->name);
      std::string name = property->name;
      // Only these two accept writes, yet both are also annotated const below: a write is answered
      // without error and the value stays 1.0.
      const bool writable = interface == player && (name == "Volume" || name == "Rate");
      EXPECT_EQ(property->flags, writable ? G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE
                                          : G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
      const gchar* emits = g_dbus_annotation_info_lookup(property->annotations, kEmits);
      if (name == "Metadata" || name == "PlaybackStatus") {
        EXPECT_EQ(emits, nullptr);
      } else {
        EXPECT_STREQ(emits, name == "Position" ? "false" : "const");
      }
    }
  }
  // The properties interface is described once, with the others of the path.
  EXPECT_EQ(std::string(xml).find("org.freedesktop.DBus.Properties\""),
            std::string(xml).rfind("org.freedesktop.DBus.Properties\""));
  g_dbus_node_info_unref(node);
  g_variant_unref(reply);
}

TEST_F(NowPlayingObjects, BeforeAnyUpdateEveryPropertyAnswers) {
  BusPeer peer;
  struct Expected {
    const std::string& interface;
    size_t count;
  };
  // The counts match the table below, 7 rows for the root interface and 13 for the player, so a
  // property added to the entry needs a row there and a new count here.
  for (const auto& [interface, count] : {Expected{kRoot, 7}, Expected{kPlayer, 13}}) {
    GVariant* reply = peer.call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", interface.c_str()));
    ASSERT_NE(reply, nullptr);
    GVariant* all = g_variant_get_child_value(reply, 0);
    EXPECT_EQ(g_variant_n_children(all), count) << interface;
    g_variant_unref(all);
    g_variant_unref(reply);
  }
  struct Case {
    const std::string& interface;
    const char* name;
    const char* value;
  };
  // Values are compared in GVariant's text form. An empty array has no element to tell its type,
  // so the text carries a prefix such as @as, which checks the type as well.
  const std::vector<Case> cases = {
      {kRoot, "CanQuit", "false"},           {kRoot, "CanRaise", "true"},
      {kRoot, "HasTrackList", "false"},      {kRoot, "Identity", "'Tavrin'"},
      {kRoot, "DesktopEntry", "'app.tavrin.desktop-handler'"},   {kRoot, "SupportedUriSchemes", "@as []"},
      {kRoot, "SupportedMimeTypes", "@as []"}, {kPlayer, "PlaybackStatus", "'Stopped'"},
      {kPlayer, "Metadata", "@a{sv} {}"},    {kPlayer, "Position", "int64 0"},
      {kPlayer, "Rate", "1.0"},              {kPlayer, "Volume", "1.0"},
      {kPlayer, "MinimumRate", "1.0"},       {kPlayer, "MaximumRate", "1.0"},
      {kPlayer, "CanGoNext", "false"},       {kPlayer, "CanGoPrevious", "true"},
      {kPlayer, "CanPlay", "true"},          {kPlayer, "CanPause", "true"},
      {kPlayer, "CanSeek", "false"},         {kPlayer, "CanControl", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer.property(c.interface.c_str(), c.name), c.value) << c.name;
}

TEST_F(NowPlayingObjects, ReadOnlyAndUnknownNamesAreRefused) {
  BusPeer peer;
  struct Case {
    const char* method;
    GVariant* parameters;
    std::string error;
  };
  // Expected errors tell a wrong type, a property of the other interface, a read-only one and an
  // unknown one apart. The long names check that the cut counts characters: 255 x and two é are
  // 257 characters, so one é is kept whole and an ellipsis follows. Exactly 256 characters get no
  // ellipsis.
  const std::vector<Case> cases = {
      {"Set", g_variant_new("(ssv)", kPlayer.c_str(), "Volume", g_variant_new_string("loud")),
       "org.freedesktop.DBus.Error.InvalidArgs: the property Volume is of type d"},
      {"Set", g_variant_new("(ssv)", kRoot.c_str(), "Volume", g_variant_new_double(0.5)),
       "org.freedesktop.DBus.Error.UnknownProperty: no property Volume on org.mpris.MediaPlayer2"},
      {"Set", g_variant_new("(ssv)", kRoot.c_str(), "Identity", g_variant_new_string("x")),
       "org.freedesktop.DBus.Error.UnknownProperty: the property Identity of org.mpris.MediaPlayer2 is read-only"},
      {"Set", g_variant_new("(ssv)", kPlayer.c_str(), "Shuffle", g_variant_new_boolean(TRUE)),
       "org.freedesktop.DBus.Error.UnknownProperty: no property Shuffle on org.mpris.MediaPlayer2.Player"},
      {"Get", g_variant_new("(ss)", kPlayer.c_str(), "LoopStatus"),
       "org.freedesktop.DBus.Error.UnknownProperty: no property LoopStatus on org.mpris.MediaPlayer2.Player"},
      {"GetAll", g_variant_new("(s)", "org.mpris.MediaPlayer2.TrackList"),
       "org.freedesktop.DBus.Error.UnknownInterface: no interface org.mpris.MediaPlayer2.TrackList at "
       "/org/mpris/MediaPlayer2"},
      // A name is named up to its 256th character: any client may send one of megabytes.
      {"Get", g_variant_new("(ss)", kPlayer.c_str(), std::string(256, 'x').c_str()),
       ("org.freedesktop.DBus.Error.UnknownProperty: no property " + std::string(256, 'x') +
               " on org.mpris.MediaPlayer2.Player")},
      {"Get", g_variant_new("(ss)", kPlayer.c_str(), (std::string(256, 'x') + std::string(1 << 20, 'y')).c_str()),
       ("org.freedesktop.DBus.Error.UnknownProperty: no property " + std::string(256, 'x') +
               "\u2026 on org.mpris.MediaPlayer2.Player")},
      {"Set", g_variant_new("(ssv)", kPlayer.c_str(), (std::string(255, 'x') + "\u00e9\u00e9").c_str(),
                            g_variant_new_boolean(TRUE)),
       ("org.freedesktop.DBus.Error.UnknownProperty: no property " + std::string(255, 'x') +
               "\u00e9\u2026 on org.mpris.MediaPlayer2.Player")},
      {"GetAll", g_variant_new("(s)", ("a." + std::string(1 << 20, 'b')).c_str()),
       ("org.freedesktop.DBus.Error.UnknownInterface: no interface a." + std::string(254, 'b') +
               "\u2026 at /org/mpris/MediaPlayer2")},
  };
  for (const auto& c : cases) {
    std::string error;
    // A null reply is how the peer reports an error; its text then holds the D-Bus error name and
    // the message.
    EXPECT_EQ(peer.call("org.freedesktop.DBus.Properties", c.method, c.parameters, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Volume"), "1.0");
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Rate"), "1.0");
}

TEST_F(NowPlayingObjects, MethodsWithoutACommandAnswerEmptyAndChangeNothing) {
  {
    std::lock_guard lock(state_->mutex);
    // Writes the state directly: a paused track at 5 seconds gives the calls below something they
    // could visibly change.
    state_->state.apply({"A", 5.0, false}, shell::now_playing::mpris_state::Clock::now());
  }
  SignalRecorder recorder;
  BusPeer peer;
  struct Case {
    const std::string& interface;
    const char* method;
    GVariant* parameters;
  };
  // Seek would move by 5 seconds and SetPosition would go to one microsecond, so either of them
  // taking effect would show in the position read afterwards.
  const std::vector<Case> cases = {
      {kPlayer, "Seek", g_variant_new("(x)", gint64(5000000))},
      {kPlayer, "SetPosition", g_variant_new("(ox)", "/any/track", gint64(1))},
      {kPlayer, "Next", nullptr},
      {kRoot, "Quit", nullptr},
      {kRoot, "Raise", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    GVariant* reply = peer.call(c.interface.c_str(), c.method, c.parameters, &error);
    ASSERT_NE(reply, nullptr) << c.method << ": " << error;
    EXPECT_STREQ(g_variant_get_type_string(reply), "()") << c.method;
    g_variant_unref(reply);
  }
  EXPECT_TRUE(recorder.settle().empty());
  // Positions travel in microseconds, so 5.0 seconds reads as 5000000. The exact comparison works
  // because a paused position does not advance.
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Position"), "int64 5000000");
  EXPECT_EQ(peer.property(kPlayer.c_str(), "PlaybackStatus"), "'Paused'");
}

TEST_F(NowPlayingObjects, OpenUriAndMistypedArgumentsAreRefused) {
  BusPeer peer;
  std::string error;
  EXPECT_EQ(peer.call(kPlayer.c_str(), "OpenUri", g_variant_new("(s)", "file:///x.mp3"), &error), nullptr);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.NotSupported: Tavrin opens no URI");
  // The first element spells out its type so that the list's type can be deduced; the others can
  // then be plain braces.
  for (auto [method, parameters] : {std::pair<const char*, GVariant*>{"Seek", g_variant_new("(s)", "5")},
                                    {"SetPosition", g_variant_new("(x)", gint64(1))},
                                    {"OpenUri", g_variant_new("(x)", gint64(1))}}) {
    error.clear();
    EXPECT_EQ(peer.call(kPlayer.c_str(), method, parameters, &error), nullptr) << method;
    // Searching backwards from position 0 is a prefix test. The rest of the message is left open
    // here.
    EXPECT_EQ(error.rfind("org.freedesktop.DBus.Error.InvalidArgs: ", 0), 0u) << error;
  }
}

// Another client may press as often as it likes: a press kind's first failure is a line, the rest are counted.
TEST_F(NowPlayingObjects, APressThatCannotReachThePageIsOneLineAndAnEmptyReply) {
  BusPeer peer;
  struct Case {
    const char* method;
    const char* word;
  };
  // Pairs each method with the word its press carries. Previous is the uneven one: it restarts the
  // current track.
  for (const auto& c : {Case{"Previous", "restart"}, Case{"Play", "play"}, Case{"Pause", "pause"},
                        Case{"PlayPause", "toggle"}, Case{"Stop", "stop"}}) {
    testing::internal::CaptureStderr();
    for (int press = 0; press < 50; press++) {
      GVariant* reply = peer.call(kPlayer.c_str(), c.method, nullptr);
      ASSERT_NE(reply, nullptr) << c.method;
      g_variant_unref(reply);
    }
    std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
    // Fifty presses must leave one line, and the next method must still get its own, so the count
    // is kept per kind of press.
    ASSERT_EQ(written.size(), 1u) << c.method;
    EXPECT_EQ(written[0], std::string("could not deliver the system's ") + c.word +
                              " press: the application is not running");
  }
}

// Other programs learn of the entry from its name appearing on the bus, so the first update must
// not announce changes as well. The recorder is created before the update so that a stray signal
// would be seen.
TEST_F(NowPlayingBus, TheFirstUpdateServesTheEntryWithoutSignals) {
  SignalRecorder recorder;
  BusPeer peer;
  EXPECT_FALSE(peer.nameHasOwner(kName.c_str()));
  update("A", 10.0, true);
  EXPECT_TRUE(peer.nameHasOwner(kName.c_str()));
  EXPECT_TRUE(recorder.settle().empty());
  EXPECT_EQ(peer.property(kPlayer.c_str(), "PlaybackStatus"), "'Playing'");
  // Without artwork the metadata holds no art URL at all, rather than an empty one.
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Metadata"),
            "{'mpris:trackid': <objectpath '/app/tavrin/Track/1'>, 'xesam:title': <'A'>}");
}

TEST_F(NowPlayingBus, UpdatesSignalSeeksTitlesAndStatusInOrder) {
  SignalRecorder recorder;
  update("A", 10.0, false);
  // Waits out the first update, so that the steps below are compared against their own signals
  // only.
  recorder.settle();
  struct Step {
    const char* what;
    const char* title;
    double seconds;
    bool playing;
    std::vector<std::string> signals;
    std::string seeked;
  };
  // The steps build on each other. Going from 10.0 to 10.4 stays under the tolerance, while 10.4
  // to 11.0 exceeds it and sends the new position. The fall from 11.0 to 0.0 sends no Seeked
  // because the title changes with it.
  const std::vector<Step> steps = {
      {"unchanged", "A", 10.0, false, {}, ""},
      {"0.4 s off", "A", 10.4, false, {}, ""},
      {"0.6 s off", "A", 11.0, false, {"Seeked"}, "(int64 11000000,)"},
      {"title and status", "B", 0.0, true, {"PropertiesChanged:Metadata", "PropertiesChanged:PlaybackStatus"}, ""},
      {"status only", "B", 0.0, false, {"PropertiesChanged:PlaybackStatus"}, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    update(step.title, step.seconds, step.playing);
    auto signals = recorder.settle();
    EXPECT_EQ(members(signals), step.signals);
    for (const auto& signal : signals) {
      if (signal.member == "Seeked") {
        EXPECT_EQ(signal.parameters, step.seeked);
      }
      if (signal.member == "PropertiesChanged") {
        EXPECT_EQ(signal.changedInterface, kPlayer);
        // Two properties changing in one update come as two signals, metadata first, rather than
        // as one signal with two names.
        EXPECT_EQ(signal.changedNames.size(), 1u);
      }
    }
  }
  BusPeer peer;
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Metadata"),
            "{'mpris:trackid': <objectpath '/app/tavrin/Track/2'>, 'xesam:title': <'B'>}");
}

// The second title moves the track path to Track/2, so the return to Track/1 after the clear
// proves that the counter was reset and not merely kept.
TEST_F(NowPlayingBus, ClearTakesTheEntryOffAndTheNextTitleStartsAgainFromOne) {
  update("A", 1.0, true);
  update("B", 1.0, true);
  BusPeer peer;
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Metadata"),
            "{'mpris:trackid': <objectpath '/app/tavrin/Track/2'>, 'xesam:title': <'B'>}");
  SignalRecorder recorder;
  mpris::clear_now(controller_);
  EXPECT_FALSE(peer.nameHasOwner(kName.c_str()));
  // As with the first appearance, the loss of the name is the only notice that others get.
  EXPECT_TRUE(recorder.settle().empty());
  mpris::clear_now(controller_);  // nothing shown: nothing to do
  update("C", 0.0, false);
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Metadata"),
            "{'mpris:trackid': <objectpath '/app/tavrin/Track/1'>, 'xesam:title': <'C'>}");
}

TEST_F(NowPlayingBus, PositionRisesWhilePlayingAndStaysWhilePaused) {
  update("A", 3.0, false);
  BusPeer peer;
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Position"), "int64 3000000");
  // The position has microsecond resolution, so even 20 ms would show a clock that kept running
  // while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Position"), "int64 3000000");
  update("A", 3.0, true);
  // Reads the number itself, since the text form used above cannot be compared by size.
  auto read = [&] {
    GVariant* value = peer.playerProperty("Position");
    gint64 micros = g_variant_get_int64(value);
    g_variant_unref(value);
    return micros;
  };
  gint64 first = read();
  // Playback time has been running since the update, so the value may already be past 3 seconds.
  EXPECT_GE(first, 3000000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  gint64 later = first;
  // Ends at the first rise, so the long deadline costs time only when the position is stuck.
  while (later <= first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    later = read();
  }
  EXPECT_GT(later, first);
}

// What an independent peer prints for one command line on the test's bus, both streams, with its exit status.
struct Ran {
  // Both streams together, without the final line breaks.
  std::string output;
  int status = -1;
};

// Runs a shell command and appends its exit status as a last line, then splits that line off
// again. For output 1.000000 and success the text is "1.000000\n0", which gives the output
// 1.000000 and status 0.
Ran run(const std::string& command) {
  std::string out = session_test::commandOutput(command + " 2>&1; echo \"$?\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t last = out.rfind('\n');
  // A silent command leaves only the status. rfind then returns npos, and npos + 1 wraps to 0, so
  // the whole text is read as the number.
  Ran ran{last == std::string::npos ? "" : out.substr(0, last), std::stoi(out.substr(last + 1))};
  return ran;
}

// The shell expands the variable when the command runs, so the address in force at that moment is
// used.
const std::string kBusctl = "busctl --address=\"$DBUS_SESSION_BUS_ADDRESS\" ";
// Carries its own spaces on both sides because it is pasted between a verb and its arguments.
const std::string kOnEntry = " org.mpris.MediaPlayer2.tavrin /org/mpris/MediaPlayer2 ";
const std::string kPlayerctl = "playerctl --player=tavrin ";

// Waits until the desktop's tools see the entry's title again.
bool shownAgain(const std::string& title) {
  // Allows at least 10 seconds of waiting, plus the time the commands take. The name changes hands
  // on the bus by itself, so there is no call to wait for.
  for (int i = 0; i < 1000; ++i) {
    if (run(kPlayerctl + "metadata title").output == title) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(NowPlayingBus, PeersWriteVolumeAndRateInVainAndStopReachesThePage) {
  update("Song", 12.0, true);
  struct Case {
    std::string command;
    std::string output;
    int status;
    std::string line;  // what the entry wrote to standard error: a press it could not deliver here
  };
  // Writes to Volume and Rate succeed for the caller, and the reads after them still give 1. A
  // rate of 0 counts as a pause press. Neither that press nor stop changes the status in the last
  // row: it follows updates from the page, not the press.
  const std::vector<Case> cases = {
      {kPlayerctl + "volume 0.5", "", 0, ""},
      {kPlayerctl + "volume", "1.000000", 0, ""},
      {kBusctl + "set-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Volume d 0.25", "", 0, ""},
      {kBusctl + "get-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Volume", "d 1", 0, ""},
      {kBusctl + "set-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Rate d 2", "", 0, ""},
      {kBusctl + "get-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Rate", "d 1", 0, ""},
      {kBusctl + "set-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Rate d 0", "", 0,
       "could not deliver the system's pause press: the application is not running"},
      {kBusctl + "set-property" + kOnEntry + "org.mpris.MediaPlayer2 Identity s Other",
       "Failed to set property Identity on interface org.mpris.MediaPlayer2: the property Identity of "
       "org.mpris.MediaPlayer2 is read-only",
       1, ""},
      {kPlayerctl + "stop", "", 0, "could not deliver the system's stop press: the application is not running"},
      {kBusctl + "get-property" + kOnEntry + "org.mpris.MediaPlayer2 DesktopEntry", "s \"app.tavrin.desktop-handler\"",
       0, ""},
      {kPlayerctl + "status", "Playing", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // This captures the test process's own stream, where the entry writes. What the tool prints to
    // its error stream ends up in the output that run returns, so the two stay apart.
    testing::internal::CaptureStderr();
    Ran ran = run(c.command);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran.output, c.output);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(written, c.line.empty() ? "" : c.line + "\n");
  }
}

TEST_F(NowPlayingBus, TitlesThatAreNotUtf8ReachPeersWithReplacementCharacters) {
  testing::internal::CaptureStderr();
  update("Caf\xE9 \xFF\xFE end", 1.0, true);
  // The byte E9 announces a longer sequence, but a space follows, so it becomes one replacement
  // character. FF and FE cannot occur in UTF-8 and become one each.
  EXPECT_EQ(run(kPlayerctl + "metadata title").output, "Caf\uFFFD \uFFFD\uFFFD end");
  EXPECT_EQ(run(kPlayerctl + "metadata mpris:trackid").output, "'/app/tavrin/Track/1'");
  // The same broken title again must count as unchanged: the track number read below is still 1.
  update("Caf\xE9 \xFF\xFE end", 2.0, true);
  EXPECT_EQ(run(kBusctl + "get-property" + kOnEntry + "org.mpris.MediaPlayer2.Player Metadata").output,
            // busctl writes the bytes of U+FFFD (EF BF BD) in octal.
            R"(a{sv} 2 "mpris:trackid" o "/app/tavrin/Track/1" "xesam:title" )"
            R"(s "Caf\357\277\275 \357\277\275\357\277\275 end")");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing refused on the way";
}

TEST_F(NowPlayingObjects, DesktopEntryNamesTheFileTheDeepLinkHandlerWrites) {
  auto home = std::filesystem::temp_directory_path() / ("nowplaying-desktop-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  // Points the desktop file and its registration into a temporary folder before the handler is
  // created, to keep the test out of the user's own settings.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  webview::DeepLink links(nullptr, {"tavrin"});
  (void)links.registerSchemes(std::string(context::kIdentifier), std::string(context::kProductName));
  BusPeer peer;
  GVariant* reply = peer.call("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kRoot.c_str(), "DesktopEntry"));
  ASSERT_NE(reply, nullptr);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Copied into a string at once, because the text belongs to value, which is released next.
  std::string entry = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  // The folder is asked of GLib, which keeps the first answer it worked out in a process. That may
  // differ from the variable set above if something asked earlier.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(g_get_user_data_dir()) / "applications" /
                                               (entry + ".desktop")))
      << entry;
  std::filesystem::remove_all(home);
}

class NowPlayingUnavailable : public NowPlayingBus {};

// While another connection owns the name, the entry waits in the queue of the bus. The checks
// follow it from there: one message for two updates, the takeover without a further update, and
// the queue left on clear.
TEST_F(NowPlayingUnavailable, AnotherProcessHoldingTheNameHandsItOverWhenItLeaves) {
  ForeignOwner foreign(kName);
  ASSERT_TRUE(foreign.owns());
  testing::internal::CaptureStderr();
  update("A", 0, true);
  update("B", 0, true);
  std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "the system's media controls are unavailable: org.mpris.MediaPlayer2.tavrin could not be "
                        "served on the session bus, or another process already owns that name: the entry waits in "
                        "the name's queue and takes the name when its owner leaves");
  EXPECT_EQ(run(kPlayerctl + "metadata title").status, 1) << "the owner is not a player";

  foreign.end();
  // B is the title of the last update made while waiting, so updates reach the state even when the
  // name belongs to someone else.
  EXPECT_TRUE(shownAgain("B"));
  testing::internal::CaptureStderr();
  update("C", 0, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(run(kPlayerctl + "metadata title").output, "C");
  EXPECT_EQ(run(kPlayerctl + "status").output, "Paused");
  // Clearing must also withdraw any queued request, or the name could come back to an entry that
  // shows nothing.
  mpris::clear_now(controller_);
  BusPeer peer;
  EXPECT_FALSE(peer.nameHasOwner(kName.c_str())) << "a clear leaves the name and its queue";
}

TEST_F(NowPlayingUnavailable, TheEntryComesBackWithTheBus) {
  update("A", 0, true);
  ASSERT_EQ(run(kPlayerctl + "metadata title").output, "A");
  struct Step {
    const char* what;
    std::function<void()> bus;
    const char* title;
    std::string line;
    // Whether the controller holds a connection after the step's update.
    bool served;
  };
  // Waits until the controller's connection reports that it is closed, for about 10 seconds at
  // most. Without this the next update could run before the loss has been noticed and would write
  // no line.
  auto lost = [&] {
    for (int i = 0; i < 1000 && controller_.connection && !mpris::closed(*controller_.connection); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // The order matters. The first loss is reported once and the following update without a bus
  // stays silent. In the fourth step the bus is already back when the update runs, so that one
  // update both reports the loss and serves the entry again.
  const std::vector<Step> steps = {
      {"bus gone", [&] { bus_.stop(); lost(); }, "B",
       "the system's media controls lost the session bus; they come back when it does", false},
      {"still gone", [] {}, "C", "", false},
      {"bus back", [&] { bus_.restart(); }, "D", "", true},
      {"restarted under the entry", [&] { bus_.restart(); lost(); }, "E",
       "the system's media controls lost the session bus; they come back when it does", true},
      {"served again", [] {}, "F", "", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The bus is changed before the capture starts, so what that prints is not taken for the
    // entry's message.
    step.bus();
    testing::internal::CaptureStderr();
    update(step.title, 0, true);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, step.line.empty() ? "" : step.line + "\n");
    EXPECT_EQ(bool(controller_.connection), step.served);
    if (step.served) {
      EXPECT_EQ(run(kPlayerctl + "metadata title").output, step.title);
    }
  }
  // A lost bus is kept apart from one that could not be used at all: this flag stops further
  // attempts until a clear, so it must stay off here.
  EXPECT_FALSE(controller_.unavailable);
}

TEST_F(NowPlayingUnavailable, NoSessionBusIsOneLineAndNoRetry) {
  std::string address = bus_.address();
  const char* display = getenv("DISPLAY");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is removed. Afterwards the pointer only tells whether there was a value.
  std::string keptDisplay = display ? display : "";
  // Nothing to find: no address, and no display for an autolaunch.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  testing::internal::CaptureStderr();
  update("A", 0, true);
  update("B", 0, true);
  std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
  // Restored before the first ASSERT, which would leave the function and keep the changed
  // environment for the tests that follow.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (display) setenv("DISPLAY", keptDisplay.c_str(), 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("could not be served on the session bus"), std::string::npos);
  // This flag is what kept the second update silent.
  EXPECT_TRUE(controller_.unavailable);
  EXPECT_FALSE(controller_.connection);
  mpris::clear_now(controller_);
  update("C", 0, true);
  EXPECT_TRUE(controller_.connection) << "the update after a clear tries again";
}

TEST(NowPlayingCommands, TitlesAreCutAtTwoHundredFiftySixCharacters) {
  std::string multi;
  for (int i = 0; i < 300; ++i) multi += "\xC3\xA9";  // é
  struct Case {
    std::string title;
    std::string kept;
  };
  // The limit counts characters, not bytes. 256 of the two-byte é are 512 bytes, and a four-byte
  // note as the 256th character is kept whole, which makes 259 bytes.
  const std::vector<Case> cases = {
      {std::string(300, 'x'), std::string(256, 'x')},
      {std::string(256, 'y'), std::string(256, 'y')},
      {multi, multi.substr(0, 512)},
      {std::string(255, 'z') + "\xF0\x9F\x8E\xB5" + "tail", std::string(255, 'z') + "\xF0\x9F\x8E\xB5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(now_playing::cut_title(c.title), c.kept);
}

TEST(NowPlayingCommands, SecondsThatAreNotFiniteOrPositiveAreZero) {
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [given, kept] : {std::pair{std::nan(""), 0.0}, {inf, 0.0}, {-inf, 0.0}, {-3.0, 0.0}, {-0.0, 0.0},
                             {0.0, 0.0}, {2.5, 2.5}}) {
    EXPECT_EQ(now_playing::clean_seconds(given), kept) << given;
    // Negative zero compares equal to zero, so the line above would let it through; the sign bit
    // tells them apart.
    EXPECT_FALSE(std::signbit(now_playing::clean_seconds(given))) << given;
  }
}

// Uses the commands' own shared entry instead of a fixture's controller. It outlives the test, so
// it has to be cleared here, before the local bus goes.
TEST(NowPlayingCommands, TheCommandsRunOnTheProcessWideEntry) {
  SessionBus bus;
  ASSERT_EQ(now_playing::now_playing_update(nullptr, std::string(300, 't'), false, std::nan("")), std::nullopt);
  BusPeer peer;
  GVariant* metadata = peer.playerProperty("Metadata");
  ASSERT_NE(metadata, nullptr);
  const gchar* title = nullptr;
  // The title points into metadata, so it is compared before metadata is released.
  ASSERT_TRUE(g_variant_lookup(metadata, "xesam:title", "&s", &title));
  EXPECT_EQ(std::string(title), std::string(256, 't'));
  g_variant_unref(metadata);
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Position"), "int64 0");
  EXPECT_EQ(now_playing::now_playing_clear(), std::nullopt);
  EXPECT_FALSE(peer.nameHasOwner(kName.c_str()));
  // Clearing when nothing is shown is no error either.
  EXPECT_EQ(now_playing::now_playing_clear(), std::nullopt);
}

TEST(NowPlayingCommands, OperationThreadsAreNamedAndReportAFailureAsAPanic) {
  // Linux thread names hold at most 15 characters and a terminating zero.
  char name[16] = {};
  // off_runtime returns after the operation has finished, so name can be captured by reference and
  // read on the next line.
  EXPECT_EQ(mpris::off_runtime([&] { pthread_getname_np(pthread_self(), name, sizeof name); }), std::nullopt);
  EXPECT_STREQ(name, "now-playing");
  // The text of the exception is not passed on; the caller gets a fixed message.
  EXPECT_EQ(mpris::off_runtime([] { throw std::runtime_error("carried away"); }), "the now-playing thread panicked");
}

class NowPlayingSelfTest : public NowPlayingBus {};

TEST_F(NowPlayingSelfTest, ReadAndPressSeeTheEntryFromOutside) {
  using Report = mpris::SelfTestReport;
  auto read = now_playing::now_playing_self_test(true, "read");
  ASSERT_TRUE(std::holds_alternative<Report>(read)) << std::get<std::string>(read);
  // The keys come out in alphabetical order. With no owner on the bus the playing state is null,
  // meaning unknown, which is not the same as false for paused.
  EXPECT_EQ(std::get<Report>(read).toJson().dump(),
            R"({"detail":"org.mpris.MediaPlayer2.tavrin has no owner","hasArtwork":false,"isPlaying":null,)"
            R"("isShown":false,"system":"mpris","title":null})");

  auto pressed = now_playing::now_playing_self_test(true, "press");
  ASSERT_TRUE(std::holds_alternative<std::string>(pressed));
  // The rest of the message comes from the bus, so only the start is compared.
  EXPECT_EQ(std::get<std::string>(pressed).rfind("the session bus refused: ", 0), 0u) << std::get<std::string>(pressed);

  update("Song", 4.0, true);
  read = now_playing::now_playing_self_test(true, "read");
  ASSERT_TRUE(std::holds_alternative<Report>(read)) << std::get<std::string>(read);
  EXPECT_EQ(std::get<Report>(read).toJson().dump(),
            R"({"detail":"org.mpris.MediaPlayer2.tavrin is owned: PlaybackStatus Playing, CanGoNext false",)"
            R"("hasArtwork":false,"isPlaying":true,"isShown":true,"system":"mpris","title":"Song"})");

  testing::internal::CaptureStderr();
  // The press goes out over the bus and returns to this process, where the entry tries to deliver
  // it. That is why the line is captured here.
  pressed = now_playing::now_playing_self_test(true, "press");
  std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(std::holds_alternative<Report>(pressed)) << std::get<std::string>(pressed);
  // A successful press answers with an empty report; it says nothing about what is shown.
  EXPECT_EQ(std::get<Report>(pressed).toJson().dump(),
            R"({"detail":"","hasArtwork":false,"isPlaying":null,"isShown":false,"system":"","title":null})");
  // Without an application the press reaches no page; the line names the command it carried.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("restart"), std::string::npos);
}

TEST_F(NowPlayingSelfTest, ActionsAreCheckedOnlyInSelfTestMode) {
  struct Case {
    bool requested;
    const char* action;
    const char* error;
  };
  // The request flag is checked before the action, so an unknown action without the flag gets the
  // same answer as a known one. Action names are case-sensitive, and an empty one is quoted as
  // nothing after the final space.
  const std::vector<Case> cases = {
      {false, "read", "the self-test was not requested"},
      {false, "press", "the self-test was not requested"},
      {false, "Read", "the self-test was not requested"},
      {true, "Read", "the now-playing self-test has no action Read"},
      {true, "", "the now-playing self-test has no action "},
  };
  for (const auto& c : cases) {
    auto answer = now_playing::now_playing_self_test(c.requested, c.action);
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.action;
    EXPECT_EQ(std::get<std::string>(answer), c.error);
  }
}

TEST_F(NowPlayingSelfTest, ReadWithoutABusSaysSo) {
  std::string address = bus_.address();
  // An address that leads nowhere, in place of a missing one, so that no other bus is looked for.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nowplaying-bus", 1);
  auto read = mpris::read_now();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read).rfind("no session bus: ", 0), 0u) << std::get<std::string>(read);
}

class NowPlayingArtworkOnBus : public NowPlayingBus {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("nowplaying-art-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    // Clears the entry first, because the clear deletes the shown picture, and only then removes
    // the folder.
    NowPlayingBus::TearDown();
    std::filesystem::remove_all(folder_);
  }
  // Takes a valid colour: for a refused one resolve returns an error text and std::get throws.
  std::optional<std::string> setArtwork(const char* color) {
    auto png = artwork::resolve(std::nullopt, color);
    return artwork::set_artwork_now(controller_, {folder_.string(), {}}, std::get<artwork::Bytes>(png));
  }
  std::filesystem::path folder_;
};

TEST_F(NowPlayingArtworkOnBus, ArtworkBeforeAnyUpdateWaitsQuietlyAndWhileShownIsOneSignal) {
  SignalRecorder recorder;
  BusPeer peer;
  // The file is written and the state remembers it, but artwork alone does not put the entry on
  // the bus.
  ASSERT_EQ(setArtwork("#ff0000"), std::nullopt);
  EXPECT_FALSE(peer.nameHasOwner(kName.c_str()));
  EXPECT_TRUE(recorder.settle().empty());
  std::string first = "file://" + (folder_ / "now-playing" / "artwork-0.png").string();

  update("A", 0, true);
  recorder.settle();
  // The first update brings the remembered picture along in its metadata, with no call to set it
  // again.
  EXPECT_EQ(peer.property(kPlayer.c_str(), "Metadata"),
            "{'mpris:trackid': <objectpath '/app/tavrin/Track/1'>, 'xesam:title': <'A'>, 'mpris:artUrl': <'" +
                first + "'>}");

  ASSERT_EQ(setArtwork("#00ff00"), std::nullopt);
  auto signals = recorder.settle();
  // A new picture changes nothing but the metadata, so one signal is expected and neither a status
  // change nor a seek.
  ASSERT_EQ(members(signals), (std::vector<std::string>{"PropertiesChanged:Metadata"}));
  EXPECT_NE(signals[0].parameters.find("artwork-1.png"), std::string::npos) << signals[0].parameters;

  auto read = mpris::read_now();
  ASSERT_TRUE(std::holds_alternative<mpris::SelfTestReport>(read));
  EXPECT_TRUE(std::get<mpris::SelfTestReport>(read).hasArtwork);

  mpris::clear_now(controller_);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "now-playing" / "artwork-1.png"));
  // Pictures 0 and 1 have been used. Going on to 2 keeps a later picture from reusing a URL that a
  // desktop may have cached.
  EXPECT_EQ(controller_.artwork->next(), 2u) << "the keeper stays and keeps counting";
}

// Updates, clears and artwork from several threads while a desktop reads the entry: the state stays
// whole and the locks never wait on each other the wrong way round.
TEST_F(NowPlayingArtworkOnBus, ConcurrentOperationsAndReadsKeepTheEntryWhole) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    BusPeer peer;
    while (!done.load()) {
      for (const char* name : {"Metadata", "Position", "PlaybackStatus"}) {
        // The entry is off the bus between a clear and the next update, so a read without an
        // answer is expected here.
        if (GVariant* value = peer.playerProperty(name)) g_variant_unref(value);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        mpris::off_runtime([&] {
          // Titles go round T0, T1 and T2 while the playing flag alternates, so successive updates
          // differ in both.
          if (w == 0) mpris::update_now(controller_, nullptr, {"T" + std::to_string(i % 3), i * 1.0, i % 2 == 0});
          if (w == 1) (void)artwork::set_artwork_now(controller_, {folder_.string(), {}},
                                                     std::get<artwork::Bytes>(artwork::resolve(std::nullopt, "#123456")));
          // Clears after rounds 4, 9, 14 and 19, so the entry is taken off and put back while the
          // others work.
          if (w == 2 && i % 5 == 4) mpris::clear_now(controller_);
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Set after the writers are joined, so the reader keeps reading for as long as they write.
  done = true;
  reader.join();
  // The controller's lock is taken before the state's. Code that needs both must keep to one
  // order, or two threads could each wait for the other.
  std::lock_guard lock(controller_.mutex);
  std::lock_guard stateLock(controller_.state->mutex);
  // Whether the entry ends up shown depends on which operation came last. Title and playback are
  // set and cleared together, so both must be present or both absent.
  EXPECT_EQ(controller_.state->state.playback.has_value(), controller_.state->state.title.has_value());
}

}  // namespace
}  // namespace tavrin::nowplaying_test
