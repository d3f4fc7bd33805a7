// Our AT-SPI adapter on a private desktop accessibility stack, read and driven by libatspi in a process of its
// own, as a screen reader would.

#include "support/AtspiDesktop.h"

#include "views/AccessibilityBridge.h"
#include "views/LinuxPlayerAccessibility.h"
#include "TreeFixtures.h"

#include <gtest/gtest.h>

#include <tavrin/a11y/Adapter.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace tavrin::player {
namespace {

using testing::a11yNode;
using testing::a11yUpdate;
using testing::AtspiDesktop;
using testing::eventually;

AccessibilityNode desktopNode(uint64_t id, std::string key, const char* role, std::string label, double x, double y,
                              double width, double height, std::vector<AccessibilityAction> actions = {}) {
  AccessibilityNode node = a11yNode(id, std::move(key), {}, *accessibilityRoleNamed(role));
  node.label = std::move(label);
  node.x = x;
  node.y = y;
  node.width = width;
  node.height = height;
  node.actions = std::move(actions);
  return node;
}

// A pane at scale 2 holding a button, a checked check box and a slider; the button has the focus.
AccessibilityUpdate desktopTree() {
  AccessibilityNode root = desktopNode(1, "root", "pane", "Player", 0, 0, 320, 180);
  root.children = {2, 3, 4};
  AccessibilityNode play = desktopNode(2, "play", "button", "Play", 10, 20, 40, 30, {AccessibilityAction::Click});
  AccessibilityNode loop = desktopNode(3, "loop", "checkBox", "Loop", 60, 20, 20, 20, {AccessibilityAction::Click});
  loop.toggled = 1;
  AccessibilityNode volume = desktopNode(4, "volume", "slider", "Volume", 100, 20, 100, 10,
                                         {AccessibilityAction::SetValue, AccessibilityAction::Increment,
                                          AccessibilityAction::Decrement});
  volume.numericValue = 0.25;
  volume.minNumericValue = 0;
  volume.maxNumericValue = 1;
  return a11yUpdate(1, 2, {root, play, loop, volume}, 2.0);
}

struct DesktopPosts {
  std::mutex mutex;
  std::vector<std::string> messages;
  AccessibilityBridge::PostMessage post() {
    return [this](std::string message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

// A view on the desktop tree, placed at (100, 50) with 640 x 360 pixels and focused, served once the
// accessibility bus has asked for the whole tree.
struct DesktopView {
  explicit DesktopView(AtspiDesktop& desktop, AccessibilityUpdate shown = desktopTree()) {
    desktop.setStatus("IsEnabled", true);
    tree->apply(std::move(shown));
    view = LinuxPlayerAccessibility::open(tree, posts.post());
    view->setSize(640, 360);
    view->setOrigin(100, 50);
    view->setFocused(true);
  }
  bool served() {
    return eventually([&] { return view->bridge()->sentRevision() == tree->revision(); });
  }

  std::shared_ptr<PlayerAccessibility> tree = std::make_shared<PlayerAccessibility>();
  DesktopPosts posts;
  std::shared_ptr<LinuxPlayerAccessibility> view;
};

TEST(AtspiDesktop, TheTreeAppearsUnderOurApplicationWithRolesStatesValuesAndExtents) {
  AtspiDesktop desktop;
  DesktopView player(desktop);
  ASSERT_TRUE(player.served()) << "the adapter never asked for the tree";
  int status = -1;
  const std::string seen = desktop.probe("dump 4", &status);
  ASSERT_EQ(status, 0) << seen;
  EXPECT_EQ(seen,
            "0 panel 'Player' [sensitive] at 100,50,640,360\n"
            "1 push-button 'Play' [focused sensitive] at 120,90,80,60 actions click\n"
            "1 check-box 'Loop' [checkable checked sensitive] at 220,90,40,40 actions click\n"
            "1 slider 'Volume' [sensitive] at 300,90,200,20 value 0.25 in 0..1 actions increment,decrement\n");
}

TEST(AtspiDesktop, ActionsAndValuesComeBackAsTheProgramsInputMessages) {
  AtspiDesktop desktop;
  DesktopView player(desktop);
  ASSERT_TRUE(player.served());
  EXPECT_EQ(desktop.probe("click Play click"), "done\n");
  ASSERT_TRUE(eventually([&] { return player.posts.snapshot().size() == 1; }));
  EXPECT_EQ(desktop.probe("set-value Volume 0.5"), "done\n");
  ASSERT_TRUE(eventually([&] { return player.posts.snapshot().size() == 2; }));
  EXPECT_EQ(player.posts.snapshot(),
            (std::vector<std::string>{
                R"({"event":{"action":"click","key":"play","type":"accessibility"},"kind":"input","version":1})",
                R"({"event":{"action":"setValue","key":"volume","type":"accessibility","value":0.5},"kind":"input","version":1})"}));
  EXPECT_EQ(player.view->bridge()->actionsPosted(), 2u);
  // The program changes the tree, not the adapter: the slider still says 0.25 until it does.
  EXPECT_NE(desktop.probe("dump 4").find("value 0.25 in 0..1"), std::string::npos);
}

TEST(AtspiDesktop, ALabelChangeReachesTheClientAsAChangeOfThatOneObject) {
  AtspiDesktop desktop;
  DesktopView player(desktop);
  ASSERT_TRUE(player.served());
  const std::string seen = desktop.probeAfterReady("watch-names Repeat", [&] {
    AccessibilityNode play = desktopNode(2, "play", "button", "Pause", 10, 20, 40, 30, {AccessibilityAction::Click});
    player.tree->apply(a11yUpdate(1, 2, {play}, 2.0));
    // A second change marks the end: nothing else may arrive between the two.
    AccessibilityNode loop =
        desktopNode(3, "loop", "checkBox", "Repeat", 60, 20, 20, 20, {AccessibilityAction::Click});
    loop.toggled = 1;
    player.tree->apply(a11yUpdate(1, 2, {loop}, 2.0));
  });
  EXPECT_EQ(seen, "play Pause\nloop Repeat\n");
}

// A pane holding an editable text field and a heading whose text only reads.
AccessibilityNode nameField(std::string value) {
  AccessibilityNode field = desktopNode(2, "name", "textInput", "Name", 10, 20, 200, 30,
                                        {AccessibilityAction::Focus, AccessibilityAction::SetValue});
  field.value = std::move(value);
  return field;
}

AccessibilityUpdate fieldTree() {
  AccessibilityNode root = desktopNode(1, "root", "pane", "Player", 0, 0, 320, 180);
  root.children = {2, 3};
  AccessibilityNode title = desktopNode(3, "title", "heading", "Title", 10, 60, 200, 20);
  title.value = "Now playing";
  return a11yUpdate(1, 2, {root, nameField("h\u00e9llo"), title}, 1.0);
}

TEST(AtspiDesktop, AScreenReaderReadsAndEditsATextFieldThroughTheProgram) {
  AtspiDesktop desktop;
  DesktopView player(desktop, fieldTree());
  ASSERT_TRUE(player.served());
  struct Case {
    std::string arguments;
    std::string answer;
    const char* posted;  // the setValue text the program receives, or null
  };
  const std::vector<Case> cases = {
      {"text Name", "'h\u00e9llo' 5 '\u00e9llo' editable, last word 'h\u00e9llo' 0-5\n", nullptr},
      {"text Title", "'Now playing' 11 'ow playing' read-only, last word 'playing' 4-11\n", nullptr},
      {"edit Name set 'abc'", "done\n", "abc"},
      {"edit Name insert 2 'X'", "done\n", "h\u00e9Xllo"},
      {"edit Name delete 1 3", "done\n", "hlo"},
      {"edit Name delete 3 -1", "done\n", "h\u00e9l"},
      {"edit Title set 'x'", "not editable\n", nullptr},
  };
  size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(desktop.probe(c.arguments), c.answer);
    if (c.posted == nullptr) continue;
    ++posted;
    ASSERT_TRUE(eventually([&] { return player.posts.snapshot().size() == posted; }));
    EXPECT_EQ(player.posts.snapshot().back(),
              std::string(R"({"event":{"action":"setValue","key":"name","type":"accessibility","value":")") +
                  c.posted + R"("},"kind":"input","version":1})");
  }
  // The field changes when the program says so, and a screen reader hears what changed.
  const std::string heard = desktop.probeAfterReady("watch-text p", [&] {
    player.tree->apply(a11yUpdate(1, 2, {nameField("h\u00e9lp")}, 1.0));
  });
  EXPECT_EQ(heard, "delete 3 2 'lo'\ninsert 3 1 'p'\n");
  EXPECT_EQ(desktop.probe("text Name"), "'h\u00e9lp' 4 '\u00e9lp' editable, last word 'h\u00e9lp' 0-4\n");
}

struct CountingCallbacks {
  static std::optional<a11y::TreeUpdate> activation(void* self) {
    ++static_cast<CountingCallbacks*>(self)->activations;
    return std::nullopt;
  }
  static void action(std::unique_ptr<a11y::ActionRequest>, void*) {}
  static void deactivation(void* self) { ++static_cast<CountingCallbacks*>(self)->deactivations; }
  static a11y::TreeUpdate factory(void* self) {
    ++static_cast<CountingCallbacks*>(self)->builds;
    return a11y::TreeUpdate(0, 0);
  }
  std::unique_ptr<a11y::Adapter> make() { return a11y::createAtspiAdapter(&activation, &action, &deactivation, this); }

  std::atomic<int> activations{0};
  std::atomic<int> deactivations{0};
  std::atomic<int> builds{0};
};

TEST(AtspiDesktop, ItBuildsOnlyWhileAccessibilityOrAScreenReaderIsEnabled) {
  AtspiDesktop desktop;
  CountingCallbacks counts;
  auto adapter = counts.make();
  adapter->updateIfActive(&CountingCallbacks::factory, &counts);
  EXPECT_EQ(counts.builds, 0) << "nothing is built while both switches are off";

  struct Step {
    const char* property;
    bool value;
    int activations;
    int deactivations;
  };
  // The launcher turns accessibility on with the screen reader, and leaves it on when the screen reader goes.
  const Step steps[] = {
      {"ScreenReaderEnabled", true, 1, 0},
      {"ScreenReaderEnabled", false, 1, 0},
      {"IsEnabled", false, 1, 1},
      {"IsEnabled", true, 2, 1},
      {"IsEnabled", false, 2, 2},
  };
  int builds = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.property) + (step.value ? " on" : " off"));
    desktop.setStatus(step.property, step.value);
    ASSERT_TRUE(eventually([&] {
      return counts.activations == step.activations && counts.deactivations == step.deactivations;
    })) << counts.activations << " activations, " << counts.deactivations << " deactivations";
    const bool active = step.activations > step.deactivations;
    adapter->updateIfActive(&CountingCallbacks::factory, &counts);
    if (active) ++builds;
    EXPECT_EQ(counts.builds, builds);
  }
  adapter.reset();
  EXPECT_EQ(counts.deactivations, 2) << "releasing the adapter calls nothing";
}

TEST(AtspiDesktop, ANewAccessibilityBusIsServedOnceItIsSwitchedOn) {
  AtspiDesktop desktop;
  desktop.setStatus("IsEnabled", true);
  CountingCallbacks counts;
  auto adapter = counts.make();
  ASSERT_TRUE(eventually([&] { return counts.activations == 1; }));
  desktop.restartLauncher();  // the bus goes; the new launcher starts switched off
  ASSERT_TRUE(eventually([&] { return counts.deactivations == 1; }));
  adapter->updateIfActive(&CountingCallbacks::factory, &counts);
  EXPECT_EQ(counts.builds, 0);
  desktop.setStatus("IsEnabled", true);
  ASSERT_TRUE(eventually([&] { return counts.activations == 2; }));
  adapter->updateIfActive(&CountingCallbacks::factory, &counts);
  EXPECT_EQ(counts.builds, 1);
}

// "Once" holds for the whole process: each case runs in a fresh process of its own (the test binary started
// again for this test alone), whatever ran before it here. What the child writes to standard error must be
// exactly the one line.
TEST(AtspiDesktop, WithoutABusItStaysInactiveAndSaysSoOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool sessionBus;  // a session bus without an accessibility bus launcher on it
    const char* line;
  };
  const Case cases[] = {
      {"no session bus", false, "^accessibility: no session bus, [^\n]*\n$"},
      {"no accessibility bus", true, "^accessibility: no accessibility bus, [^\n]*\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          bool quiet = false;
          {
            std::optional<session_test::SessionBus> bus;
            char pattern[] = "/tmp/tavrin-atspi-nobus-XXXXXX";
            if (c.sessionBus) {
              bus.emplace();
            } else if (mkdtemp(pattern) != nullptr) {
              setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + pattern + "/none").c_str(), 1);
            }
            CountingCallbacks counts;
            for (int i = 0; i < 2; ++i) {
              auto adapter = counts.make();
              adapter->updateIfActive(&CountingCallbacks::factory, &counts);
            }  // releasing joins the adapter's thread, so its attempt is over
            quiet = counts.builds == 0 && counts.activations == 0;
            if (!c.sessionBus) rmdir(pattern);
          }
          std::exit(quiet ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.line);
  }
}

// The adapter's thread activating (the switch flips) and acting (a client calls DoAction) while the JS thread
// applies updates and views open and close on the same tree.
TEST(AtspiDesktop, ActivationsActionsUpdatesAndViewsRaceWithoutHarm) {
  AtspiDesktop desktop;
  desktop.setStatus("IsEnabled", true);
  auto tree = std::make_shared<PlayerAccessibility>();
  tree->apply(desktopTree());
  DesktopPosts posts;
  std::mutex viewsMutex;
  std::shared_ptr<LinuxPlayerAccessibility> current = LinuxPlayerAccessibility::open(tree, posts.post());
  std::atomic<bool> stop{false};

  std::thread jsThread([&] {
    for (int i = 0; !stop; ++i) {
      AccessibilityNode play =
          desktopNode(2, "play", "button", "Play " + std::to_string(i), 10, 20, 40, 30, {AccessibilityAction::Click});
      tree->apply(a11yUpdate(1, 2, {play}, 2.0));
      if (i % 10 == 0) {
        AccessibilityUpdate whole = desktopTree();
        whole.nodes[0].children = i % 20 == 0 ? std::vector<uint64_t>{2, 3} : std::vector<uint64_t>{2, 3, 4};
        tree->apply(std::move(whole));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread viewThread([&] {
    for (int i = 0; !stop; ++i) {
      auto next = LinuxPlayerAccessibility::open(tree, posts.post());
      next->setSize(640, 360 + i % 7);
      next->setOrigin(i % 5, 0);
      next->setFocused(i % 2 == 0);
      std::shared_ptr<LinuxPlayerAccessibility> previous;
      {
        std::lock_guard lock(viewsMutex);
        previous = std::exchange(current, next);
      }
      previous.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The client: the switch flips off and on, then it clicks through libatspi, as views come and go under it.
  for (int round = 0; round < 4; ++round) {
    desktop.setStatus("IsEnabled", false);
    desktop.setStatus("IsEnabled", true);
    desktop.probe("click Loop click");
  }
  stop = true;
  jsThread.join();
  viewThread.join();
  {
    std::lock_guard lock(viewsMutex);
    current.reset();
  }
  EXPECT_LE(posts.snapshot().size(), 4u);
  for (const std::string& message : posts.snapshot()) {
    EXPECT_EQ(message, R"({"event":{"action":"click","key":"loop","type":"accessibility"},"kind":"input","version":1})");
  }
}

}  // namespace
}  // namespace tavrin::player
