// The shell assembled as start-up does it, run in this process with its main window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "navigation.h"
#include "window.h"

namespace tavrin::shell_test {
namespace {

// Assembles the shell with recorders for its steps and for the links it opens, so tests can
// compare what happened and in which order. buildShell() comes first, as it fills app_. After that
// a test either opens the window itself through openMain() or enters run() and leaves that to
// start-up.
class ShellApp : public WebviewFixture {
 protected:
  // Start-up steps 5 to 7 with a step observer and an opener that only records.
  void buildShell(webview::Context context = context::build(context::webAssets())) {
    webview::Builder builder;
    builder.manage(std::make_shared<shell::StepObserver>(
        shell::StepObserver{[this](std::string_view step) { steps_.emplace_back(step); }}));
    // Answering nullopt reports success, so the shell goes on as if the link had opened while only
    // the list grows.
    builder.manage(std::make_shared<shell::navigation::UrlOpener>(
        shell::navigation::UrlOpener{[this](const std::string& url) -> std::optional<std::string> {
          opened_.push_back(url);
          return std::nullopt;
        }}));
    // Counts finished loads by window label; reloadOnceThenExit() decides by this count.
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    // The builder passes through assemble() by move and comes back with the shell's own parts. The
    // context is a parameter so that a test can change the configuration first.
    builder = shell::assemble(std::move(builder));
    app_ = builder.build(std::move(context));
  }

  webview::Window& openMain() {
    auto error = shell::window::create_main_window(*app_);
    // Expected rather than asserted, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(error, std::nullopt);
    waitForLoads("main", 1);
    return *app_->window("main");
  }

  // Waits a little for anything the page set off, then answers what the page shows.
  std::string settleAndReadLocation(webview::Window& main) {
    // The wait runs inside the page, so a navigation that was let through has 300 ms to replace it
    // before the address is read.
    return page(main, "await new Promise((r) => setTimeout(r, 300)); return location.href;").get<std::string>();
  }

  // Reloads the page once it loaded, and ends the loop once the reload finished.
  static gboolean reloadOnceThenExit(gpointer data) {
    auto* self = static_cast<ShellApp*>(data);
    auto* main = self->app_->window("main");
    // The timer may fire before start-up has created the window, so a missing one means trying
    // again.
    if (main == nullptr) return G_SOURCE_CONTINUE;
    int loads = self->finishedLoads_["main"];
    // The count stays at 1 until the reload has finished, over many ticks of the timer. Without
    // the flag each of those ticks would start another reload.
    if (loads == 1 && !self->reloaded_) {
      self->reloaded_ = true;
      webkit_web_view_reload(main->webview->view);
    } else if (loads >= 2) {
      self->app_->exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  std::vector<std::string> steps_;
  std::vector<std::string> opened_;
  bool reloaded_ = false;
};

// The order matters in both lists, and "midi" stands in both, so the test compares the whole
// sequence and not just which names occur.
const std::vector<std::string> kTeardown = {"screen_portal", "midi", "midi_virtual", "network", "audio_bridge", "frames", "player_audio"};
const std::vector<std::string> kExit = {"waiting_commands", "now_playing", "midi", "osc", "ndi_send", "ndi", "network_midi", "player"};

TEST_F(ShellApp, EveryPageLoadTearsDownInOrderAndExitClosesInOrder) {
  buildShell();
  // Set before run(), as the loop is what fires it. The timer ends the loop with code 0 after the
  // second load.
  g_timeout_add(20, &ShellApp::reloadOnceThenExit, this);
  EXPECT_EQ(app_->run(shell::on_run_event), 0);

  // The first load and the reload each tear down once ("finished" does nothing), then exit runs.
  std::vector<std::string> expected = kTeardown;
  // Two teardowns of 7 steps and an exit of 8 make 22 entries in all.
  expected.insert(expected.end(), kTeardown.begin(), kTeardown.end());
  expected.insert(expected.end(), kExit.begin(), kExit.end());
  EXPECT_EQ(steps_, expected);
}

TEST_F(ShellApp, TheMainWindowOpensVisibleAtItsConfiguredSize) {
  buildShell();
  auto& main = openMain();
  GtkWindow* window = GTK_WINDOW(main.window);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_TRUE(gtk_widget_get_visible(main.window));
  // Wrapped in a string so that the text is compared and not the pointer.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(main.webview->view)), "app://localhost/index.html");
}

TEST_F(ShellApp, ASelfTestWindowTakesTheMinimumSize) {
  buildShell();
  // The flag asks for the self-test's window, which opens at 480 by 360 where the plain call gives
  // 1280 by 800.
  ASSERT_EQ(shell::window::create_main_window_as(*app_, true), std::nullopt);
  waitForLoads("main", 1);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(app_->window("main")->window), &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 360);
}

TEST_F(ShellApp, AConfigurationWithoutAMainWindowFailsTheSetup) {
  auto context = context::build(context::webAssets());
  // Renaming the entry leaves the configuration valid but with no window labelled "main". The
  // shell must look for that label and not simply take the first entry, hence the check that
  // "other" was not opened.
  context.config.windows.front().label = "other";
  buildShell(std::move(context));
  EXPECT_EQ(shell::window::create_main_window(*app_), "the configuration declares no main window");
  EXPECT_EQ(app_->window("other"), nullptr);
}

TEST_F(ShellApp, StartUpWithoutAMainWindowEndsWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run_with() gets a function that makes the context, so the changed configuration is built
  // inside the child process. The message is the one create_main_window() returns, now inside the
  // start-up failure line.
  EXPECT_EXIT(shell::run_with([] {
                auto context = context::build(context::webAssets());
                for (auto& window : context.config.windows) window.label = "other";
                return context;
              }),
              testing::ExitedWithCode(101), "thread 'main' panicked at [^\n]+:\n"
              "Failed to setup app: the configuration declares no main window");
}

TEST_F(ShellApp, OutsideLinksLeaveThePageAndEverythingElseIsDropped) {
  buildShell();
  auto& main = openMain();
  const std::string home = "app://localhost/index.html";

  // A plain http: address is neither followed nor handed to the opener. That nothing happened can
  // only be seen after a wait, so the list is checked once the page has settled.
  page(main, "location.href = 'http://example.com/plain'; return null;");
  EXPECT_EQ(settleAndReadLocation(main), home);
  EXPECT_TRUE(opened_.empty());

  // An https: address also leaves the page where it is, but goes to the opener.
  page(main, "location.href = 'https://example.com/away'; return null;");
  runUntil([&] { return !opened_.empty(); });
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/away"});
  EXPECT_EQ(settleAndReadLocation(main), home);
  // Still the first load: neither attempt made the page load again.
  EXPECT_EQ(finishedLoads_["main"], 1);
}

TEST_F(ShellApp, SubframesFollowTheSameRules) {
  buildShell();
  auto& main = openMain();
  // Opens four frames one after another and answers where each ended. Reading the location of a
  // frame on another origin throws, which is turned into 'cross-origin', so an outside page that
  // did load would not pass for about:blank.
  auto frames = page(main, R"(
    // A refused frame can only be seen not to move, so it gets a fixed settling time; a frame that should
    // load is waited for, however slow the machine.
    const load = (src, loads = false) => new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.append(frame);
      const where = () => {
        try { return frame.contentWindow.location.href; } catch (e) { return 'cross-origin'; }
      };
      const started = Date.now();
      const look = () => {
        const settled = Date.now() - started >= 500;
        if (settled && (!loads || where() !== 'about:blank' || Date.now() - started > 30000)) resolve(where());
        else setTimeout(look, 25);
      };
      look();
    });
    return [await load('http://example.org/framed'), await load('https://example.org/framed'),
            await load('about:blank'), await load('index.html?inner', true)];
  )");
  // Refused frames stay on their initial empty document; app pages load.
  EXPECT_EQ(frames, Json::array({"about:blank", "about:blank", "about:blank", "app://localhost/index.html?inner"}));
  // A refused https: frame still reaches the opener, while the http: one is dropped.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/framed"});
}

TEST_F(ShellApp, ANewWindowIsRefusedAndItsOutsideLinkOpensOutside) {
  buildShell();
  auto& main = openMain();
  // Counts the process's top-level GTK windows. The caller owns only the list and not the windows
  // in it, so the list alone is freed.
  auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    guint count = g_list_length(list);
    g_list_free(list);
    return count;
  };
  // Compared with a later count, since the number of top-levels at this point need not be one.
  guint before = toplevels();
  // Clicks three links that each ask for a new window: an outside https: page, a page of the app
  // and an http: page. Only the first may reach the opener, and none may open a window or move
  // this page.
  page(main, R"(
    for (const href of ['https://example.com/new', 'index.html?popup', 'http://example.com/new']) {
      const link = document.createElement('a');
      link.href = href;
      link.target = '_blank';
      document.body.append(link);
      link.click();
    }
    return null;
  )");
  // Waits for the first link; the settling time after it gives the other two their chance to show
  // up wrongly.
  runUntil([&] { return !opened_.empty(); });
  EXPECT_EQ(settleAndReadLocation(main), "app://localhost/index.html");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/new"});
  // No window came of it.
  EXPECT_EQ(toplevels(), before);
}

TEST_F(ShellApp, ThePageAsksForAnOutsideLinkThroughTheCommand) {
  buildShell();
  auto& main = openMain();
  // Each call posts its arguments as JSON and answers the status with the decoded body, so a
  // refusal can be compared by its text as well as by its 400.
  auto answers = page(main, R"(
    const call = async (name, args) => {
      const response = await fetch('/__ipc/' + name, {method: 'POST', headers: {'content-type': 'application/json'},
                                                       body: JSON.stringify(args)});
      return [response.status, await response.json()];
    };
    return [await call('navigation_open_outside', {url: 'mailto:someone@example.com'}),
            await call('navigation_open_outside', {url: 'http://localhost:3000/'}),
            await call('self_test_opened_urls', {}),
            await call('self_test_update_requested', {}),
            // The listing depends on the machine's sequencer; only its form is checked here.
            await call('midi_ports', {}).then(([status, ports]) =>
                [status, Array.isArray(ports.inputs) && Array.isArray(ports.outputs)]),
            await call('midi_portz', {})];
  )");
  // A command that is done answers 200 with its value, here null for the opened mailto: link. A
  // refusal, a self-test that is not on and an unknown name each answer 400 with their own line.
  EXPECT_EQ(answers, Json::parse(R"([
    [200, null],
    [400, "only an outside https: or mailto: link opens in the browser, not http://localhost:3000/"],
    [400, "the self-test was not requested"],
    [200, false],
    [200, true],
    [400, "Command midi_portz not found"]
  ])"));
  // The refused http: address must not have reached the opener either.
  EXPECT_EQ(opened_, std::vector<std::string>{"mailto:someone@example.com"});
}

}  // namespace
}  // namespace tavrin::shell_test

namespace tavrin::shell_test {
namespace {

// A granted plugin command must be told apart from a name that does not exist.
TEST_F(ShellApp, EveryGrantedPluginCommandAnswersAndNoneIsNotFound) {
  buildShell();
  auto& main = openMain();
  std::vector<std::string> keys;
  // Walks the shell's own table of allowed commands, so a command granted later is tested without
  // a change to this list, though it may need its own expected answer below.
  for (const auto& [key, grants] : app_->authority().tables().allowed) {
    // A restart would end this run, and a check would go to the download host; the updates tests call both.
    if (key == "plugin:process|restart" || key == "plugin:updater|check") continue;
    // A dialog waits for the user; the files tests answer GTK's file chooser themselves.
    if (key.rfind("plugin:dialog|", 0) == 0) continue;
    // rfind from position 0 can match only at the start, so this is a prefix test; commands of no
    // plugin are left out.
    if (key.rfind("plugin:", 0) == 0) keys.push_back(key);
  }
  // With no keys the loop below would pass without having checked anything.
  ASSERT_FALSE(keys.empty());
  // The list is written into the script as JSON, which is also a valid array literal there. Keys
  // are encoded for the address because they contain ':' and '|'. The commands get an empty object
  // and run one after another.
  auto answers = page(main, "const keys = " + Json(keys).dump() + R"(;
    const out = {};
    for (const key of keys) {
      const response = await fetch('/__ipc/' + encodeURIComponent(key),
                                   {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'});
      out[key] = [response.status, await response.json()];
    }
    return out;
  )");
  for (const auto& key : keys) {
    // The prefix "plugin:" has 7 characters. In "plugin:fs|rename" the bar is at 9, so the plugin
    // is the 2 characters from 7, "fs", and the command is the rest after the bar, "rename".
    std::string plugin = key.substr(7, key.find('|') - 7);
    std::string command = key.substr(key.find('|') + 1);
    // The built plugins answer an empty call as their commands do; the others stand in.
    Json expected = Json::array({400, "the " + plugin + " plugin is not available yet in this build"});
    if (plugin == "links") expected = Json::array({400, "the self-test was not requested"});
    if (plugin == "store") expected = Json::array({400, "command " + command + " missing required key path"});
    if (plugin == "clipboard-manager") expected = Json::array({400, "command write_text missing required key text"});
    // This plugin's commands need no argument, so the empty call succeeds with null.
    if (plugin == "deep-link") expected = Json::array({200, nullptr});
    if (plugin == "fs") {
      // Names the first argument each command misses: rename reports oldPath, write rid, watch
      // paths, and the others path. This key hides the loop's own only inside the block; the check
      // below uses the loop's again.
      std::string key = command == "rename" ? "oldPath" : command == "write" ? "rid" : command == "watch" ? "paths" : "path";
      expected = Json::array({400, "command " + command + " missing required key " + key});
    }
    // Chosen by the whole key, as the updater's commands fail for different reasons.
    if (key == "plugin:updater|download") expected = Json::array({400, "command download missing required key onEvent"});
    if (key == "plugin:updater|install") expected = Json::array({400, "no downloaded update to install"});
    EXPECT_EQ(answers[key], expected) << key;
  }
  // Names outside the tables are still not found, also under a plugin the shell stands in for.
  auto unknown = page(main, R"(
    const response = await fetch('/__ipc/' + encodeURIComponent('plugin:fs|no_such_command'), {method: 'POST', headers: {'content-type': 'application/json'}, body: '{}'});
    return [response.status, await response.json()];
  )");
  // The status is 400 in both cases, so only the text tells an unknown name from a granted command
  // that refused its arguments.
  EXPECT_EQ(unknown, Json::array({400, "Command plugin:fs|no_such_command not found"}));
}

}  // namespace
}  // namespace tavrin::shell_test
