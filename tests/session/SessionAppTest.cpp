// The store, the clipboard and the deep links as the stand-in page and the desktop see them.
#include <dirent.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "SessionFixture.h"
#include "lib.h"
#include "support/SessionBus.h"
#include "webview/DeepLink.h"
#include "webview/WholeFile.h"

namespace tavrin::session_test {
namespace {

// Goes in front of a test's own script, in the same async function body. call turns a rejected
// command into { error }, so a refusal comes back as a value to compare and does not end the
// script.
constexpr const char* kPageCall = R"(
  const ipc = await import('./ipc.js');
  const call = async (name, args) => {
    try { return { ok: await ipc.invoke(name, args) }; } catch (error) { return { error }; }
  };
)";

class SessionApp : public SessionFixture {
 protected:
  std::filesystem::path dataFolder() const { return temp_ / "data" / "app.tavrin.desktop"; }
  std::string stateOnDisk() {
    std::string text;
    webview::readWholeFile((dataFolder() / "state.json").string(), text);
    return text;
  }
};

// The mask drops the file type bits, so the result compares directly with values such as 0600. A
// stat that fails leaves the zeroed struct, and the 0 it gives matches none of the expected modes.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(SessionApp, ThePageUsesTheStoreTheShellOpenedAndItReachesTheDisk) {
  buildShell(false);
  // Building the shell is enough to create the folder and an empty store; these checks run before
  // any page exists, so the page cannot have caused them.
  EXPECT_EQ(modeOf(dataFolder()), 0700u);
  EXPECT_EQ(modeOf(dataFolder() / "state.json"), 0600u);
  EXPECT_EQ(stateOnDisk(), "{}");
  auto& main = openMain();

  // Fifty writes to one key leave only the last, columns 49, and theme is set and then deleted, so
  // layout is the one entry left at the end. The loop also gives the store many changes in quick
  // succession before the disk is looked at.
  auto result = page(main, std::string(kPageCall) + R"(
    const path = 'state.json';
    const out = {};
    out.open = await call('plugin:store|get_store', { path });
    out.other = await call('plugin:store|get_store', { path: 'other.json' });
    out.unopened = await call('plugin:store|set', { path: 'other.json', key: 'a', value: 1 });
    for (let i = 0; i < 50; i++) await call('plugin:store|set', { path, key: 'layout', value: { columns: i } });
    out.set = await call('plugin:store|set', { path, key: 'theme', value: 'dark' });
    out.get = await call('plugin:store|get', { path, key: 'theme' });
    out.missing = await call('plugin:store|get', { path, key: 'nothing' });
    out.deleted = await call('plugin:store|delete', { path, key: 'theme' });
    out.deletedAgain = await call('plugin:store|delete', { path, key: 'theme' });
    out.entries = await call('plugin:store|entries', { path });
    out.noKey = await call('plugin:store|get', { path });
    return out;
  )");
  EXPECT_EQ(result["open"], Json({{"ok", true}}));
  // Asking for a store that is not open is an ordinary false and does not open it, which is why
  // the set on the same path is refused.
  EXPECT_EQ(result["other"], Json({{"ok", false}}));
  EXPECT_EQ(result["unopened"], Json({{"error", "no store is open at other.json"}}));
  EXPECT_EQ(result["set"], Json({{"ok", nullptr}}));
  EXPECT_EQ(result["get"], Json({{"ok", {{"exists", true}, {"value", "dark"}}}}));
  // The exists flag lets the page tell an absent key from one stored as null.
  EXPECT_EQ(result["missing"], Json({{"ok", {{"exists", false}, {"value", nullptr}}}}));
  EXPECT_EQ(result["deleted"], Json({{"ok", true}}));
  EXPECT_EQ(result["deletedAgain"], Json({{"ok", false}}));
  EXPECT_EQ(result["entries"], Json({{"ok", Json::array({Json::array({"layout", {{"columns", 49}}})})}}));
  EXPECT_TRUE(result["noKey"].contains("error")) << result.dump();

  // No save was asked for, so the file catches up in its own time and has to be polled. Parsing
  // with exceptions off turns an unreadable or half-written file into a discarded value, which
  // equals nothing, and the wait goes on.
  runUntil([&] { return Json::parse(stateOnDisk(), nullptr, false) == Json({{"layout", {{"columns", 49}}}}); });
  EXPECT_EQ(modeOf(dataFolder() / "state.json"), 0600u);

  // An edit on disk reaches the page through reload; save writes at once.
  webview::writeWholeFile((dataFolder() / "state.json").string(), R"({"edited":true})");
  auto reloaded = page(main, std::string(kPageCall) + R"(
    const path = 'state.json';
    const reload = await call('plugin:store|reload', { path });
    const edited = await call('plugin:store|get', { path, key: 'edited' });
    await call('plugin:store|set', { path, key: 'saved', value: 1 });
    const save = await call('plugin:store|save', { path });
    const viaModule = await ipc.store(path).get('saved');
    return { reload, edited, save, viaModule };
  )");
  EXPECT_EQ(reloaded["reload"], Json({{"ok", nullptr}}));
  EXPECT_EQ(reloaded["edited"], Json({{"ok", {{"exists", true}, {"value", true}}}}));
  EXPECT_EQ(reloaded["save"], Json({{"ok", nullptr}}));
  EXPECT_EQ(reloaded["viaModule"], Json({{"exists", true}, {"value", 1}}));
  // Layout is gone: reload replaced the values in memory with those of the file and did not merge
  // them. The file is read without polling because the save has already answered.
  EXPECT_EQ(Json::parse(stateOnDisk()), Json({{"edited", true}, {"saved", 1}}));
}

TEST_F(SessionApp, ADataFolderThatCannotBeMadeIsOneLineAndTheStoreStillOpens) {
  std::ofstream(temp_ / "blocked") << "a file where the data folder's parent should be";
  // A folder below a regular file cannot be made, even by root. The variable has to be set before
  // buildShell, which is when the shell makes its data folder.
  setenv("XDG_DATA_HOME", (temp_ / "blocked").c_str(), 1);
  testing::internal::CaptureStderr();
  buildShell(false);
  std::string said = testing::internal::GetCapturedStderr();
  // The line start at the front, the newline at the end and the [^\n] between them hold the match
  // to a single whole line.
  EXPECT_TRUE(std::regex_search(said, std::regex("(^|\n)the app data directory could not be restricted to its owner: "
                                                 "could not create [^\n]*blocked[^\n]*Not a directory\n")))
      << said;
  EXPECT_EQ(said.find("state.json could not be opened"), std::string::npos) << said;
  auto& main = openMain();
  EXPECT_EQ(page(main, std::string(kPageCall) + "return call('plugin:store|get_store', { path: 'state.json' });"),
            Json({{"ok", true}}));
}

// The broken file has to be there before the shell is built, since the store is opened during the
// build. Its content survives for its owner to repair, while its mode still ends up as 0600.
TEST_F(SessionApp, AStoreFileThatDoesNotParseIsLeftAloneAndSaysSo) {
  std::filesystem::create_directories(dataFolder());
  std::ofstream(dataFolder() / "state.json") << "{broken";
  testing::internal::CaptureStderr();
  buildShell(false);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("state.json could not be opened: "), std::string::npos) << said;
  EXPECT_EQ(stateOnDisk(), "{broken");
  EXPECT_EQ(modeOf(dataFolder() / "state.json"), 0600u);
}

TEST_F(SessionApp, WrittenTextIsOnTheDesktopsClipboard) {
  buildShell(false);
  auto& main = openMain();
  const std::string text = "Tavrin clipboard: ünïcode & \"quotes\"";
  // dump() makes the text a quoted and escaped JSON literal, which is also a valid JavaScript one,
  // so the quotes inside it cannot end the string in the script.
  auto answer = page(main, std::string(kPageCall) + "return call('plugin:clipboard-manager|write_text', { text: " +
                               Json(text).dump() + " });");
  EXPECT_EQ(answer, Json({{"ok", nullptr}}));
  // xclip asks this process for the selection, so the main loop runs while it does.
  auto read = runBeside({"xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, text);
  // A call without the text argument must come back as an error, not as an empty clipboard.
  EXPECT_EQ(page(main, std::string(kPageCall) + "return call('plugin:clipboard-manager|write_text', {});")
                .contains("error"),
            true);
}

TEST_F(SessionApp, AfterStartTheDesktopNamesOurHandlerForTheScheme) {
  buildShell(false);
  std::string named;
  // The handler may not be registered yet when buildShell returns, so the query is repeated until
  // it names something.
  runUntil([&] {
    named = commandOutput("xdg-mime query default x-scheme-handler/tavrin");
    return !named.empty();
  });
  EXPECT_EQ(named, "app.tavrin.desktop-handler.desktop\n");
  std::string entry;
  ASSERT_EQ(webview::readWholeFile((temp_ / "data" / "applications" / "app.tavrin.desktop-handler.desktop").string(),
                                   entry),
            std::nullopt);
  // The shell runs inside the test program, so the program in Exec is this test's own executable.
  // realpath allocates the result, hence the free below.
  char* self = realpath("/proc/self/exe", nullptr);
  // A path without reserved characters stands unquoted, as openers without a desktop of their own want it.
  EXPECT_NE(entry.find(std::string("\nExec=") + self + " %u\n"), std::string::npos) << entry;
  free(self);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tavrin;\n"), std::string::npos) << entry;
}

TEST_F(SessionApp, OutsideASelfTestTheReplayIsRefusedAndNoLinkIsOpen) {
  buildShell(true);
  auto& main = openMain();
  auto result = page(main, std::string(kPageCall) + R"(
    return { replay: await call('plugin:links|self_test_deep_link'), current: await call('plugin:deep-link|get_current') };
  )");
  EXPECT_EQ(result["replay"], Json({{"error", "the self-test was not requested"}}));
  EXPECT_EQ(result["current"], Json({{"ok", nullptr}}));
  // A refused replay must stop before the window requests: had it gone on, "show main" would have
  // been recorded here.
  EXPECT_TRUE(requests_.empty());
}

TEST_F(SessionApp, ASelfTestReplaysItsLinkAsOpenedAndRegistersNothing) {
  // Set before the build, so that the shell is already in a self-test when it is assembled and
  // leaves out the registrations checked at the end.
  setenv("TAVRIN_DESKTOP_SELF_TEST", (temp_ / "report.json").c_str(), 1);
  SessionBus bus;
  buildShell(true);
  auto& main = openMain();
  // The listener is asked for ahead of the replay, and the 200 ms pause gives the event time to
  // arrive before the list is returned.
  auto result = page(main, std::string(kPageCall) + R"(
    const opened = [];
    ipc.listen('deep-link-opened', (event) => opened.push(event.payload));
    const replay = await call('plugin:links|self_test_deep_link');
    const current = await call('plugin:deep-link|get_current');
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { replay, current, opened };
  )");
  EXPECT_EQ(result["replay"], Json({{"ok", nullptr}}));
  EXPECT_EQ(result["current"], Json({{"ok", {"tavrin://self-test/ping"}}}));
  // One event carries a list of links, so a single replay gives a list within a list; a second
  // event would add another inner list.
  EXPECT_EQ(result["opened"], Json::array({Json::array({"tavrin://self-test/ping"})}));
  // The page's answer may come before the window requests do. Waiting for at least three and then
  // comparing the whole list also catches a wrong order or an extra request that has already come
  // in.
  runUntil([&] { return requests_.size() >= 3; });
  EXPECT_EQ(requests_, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

  // Neither the scheme nor the bus name was taken.
  pump(500);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "data" / "applications"));
  EXPECT_EQ(commandOutput("xdg-mime query default x-scheme-handler/tavrin"), "");
  // NameHasOwner only asks the bus and starts nothing. gdbus prints the reply as a tuple, hence
  // "(false,)".
  auto owner = runBeside({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "app.tavrin.desktop.SingleInstance"});
  EXPECT_EQ(owner.out, "(false,)\n") << owner.err;
}

// The kernel lists one entry per live thread of this process in /proc/self/task. The test on the
// first character skips "." and "..", and a folder that cannot be opened counts as 0.
int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// One run of the shell: once the page has loaded it lists the MIDI ports (which starts the port watcher),
// then the shell is asked to exit.
struct Cycle {
  webview::App* app = nullptr;
  std::map<std::string, int>* loads = nullptr;
  bool asked = false;
  std::chrono::steady_clock::time_point exitAsked{};

  // Runs every 20 ms on the main loop and keeps its timer until the first load of main has
  // finished, since the script needs the page's ipc.js. It then removes the timer, so the exit is
  // asked for once.
  static gboolean step(gpointer data) {
    auto* cycle = static_cast<Cycle*>(data);
    if ((*cycle->loads)["main"] < 1) return G_SOURCE_CONTINUE;
    webview::Window* main = cycle->app->window("main");
    webkit_web_view_call_async_javascript_function(
        main->webview->view, "const ipc = await import('./ipc.js'); return await ipc.invoke('midi_ports');", -1,
        nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* cycle = static_cast<Cycle*>(data);
          // The finish call hands over a reference that has to be released, or null when the
          // script failed. The exit is asked for either way, so a failed command cannot leave
          // run() going for ever.
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                     nullptr)) {
            g_object_unref(value);
          }
          cycle->asked = true;
          cycle->exitAsked = std::chrono::steady_clock::now();
          cycle->app->exit(0);
        },
        cycle);
    return G_SOURCE_REMOVE;
  }
};

TEST_F(SessionApp, TenStartsAndExitsLeaveNoThreadBehind) {
  std::vector<int> threads;
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The counts outlive the app. Left over from the round before, they would let step call into
    // the new window before its page had loaded.
    finishedLoads_.clear();
    buildShell(false);
    Cycle cycle{app_.get(), &finishedLoads_};
    g_timeout_add(20, &Cycle::step, &cycle);
    EXPECT_EQ(app_->run(shell::on_run_event), 0);
    // Without asked, exitAsked would still hold its default and the time measured below would mean
    // nothing.
    ASSERT_TRUE(cycle.asked);
    // The app is destroyed before the clock is read and the threads are counted, so its destructor
    // is part of the exit time and threads it ends are not counted.
    app_.reset();
    const auto took = std::chrono::steady_clock::now() - cycle.exitAsked;
    EXPECT_LT(took, std::chrono::seconds(2));
    longest = std::max(longest, took);
    // The third round, threads[2], is the baseline: one thread left behind per run would put the
    // tenth round seven above it.
    threads.push_back(threadCount());
  }
  std::cerr << "longest exit " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms; threads after each run " << testing::PrintToString(threads) << "\n";
  // Threads the libraries start once may appear in the first rounds; none may be added per run.
  EXPECT_LE(threads.back(), threads[2]) << testing::PrintToString(threads);
}

}  // namespace
}  // namespace tavrin::session_test
