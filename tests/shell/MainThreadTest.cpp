// What the main thread spends on a command's arguments and answer, counted by a replaced operator new.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>

#include "AllocationCounter.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "lib.h"
#include "player/player.h"
#include "support/CommandSamples.h"
#include "single_instance.h"
#include "webview/DeepLink.h"
#include "webview/Store.h"

namespace tavrin::shell_test {
namespace {

namespace dispatcher = shell::dispatcher;
using webview::Invoke;
using webview::Json;

// A command the main thread answers reads a large text where it stands in the body and hands what it
// answers over without copying it: counted in bytes allocated on the calling thread, with a 64 MiB text in
// every text argument. An answer that echoes the argument is let one copy of it (its message is built once).
TEST(MainThread, ACommandCopiesNoLargeArgument) {
  constexpr size_t kLarge = size_t{64} << 20;
  // Answers are written out off the thread that owns the main context, as on the shell's main thread.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  const std::string large(kLarge, 'x');
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  size_t swept = 0;
  for (const auto& command : dispatcher::table()) {
    if (command.mode != dispatcher::Mode::Sync) continue;
    Json body = Json::object();
    bool takesText = false;
    for (const auto& arg : command.args) {
      const bool text = arg.kind == dispatcher::ArgKind::Text || arg.kind == dispatcher::ArgKind::OptText;
      takesText |= text;
      body[std::string(arg.key)] = text ? Json(large) : sample(arg.kind);
    }
    if (!takesText) continue;
    ++swept;
    SCOPED_TRACE(command.name);
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    Invoke call{std::string(command.name), std::move(body), {}, link, nullptr,
                webview::Reply([&answered](webview::ReplyKind, std::string json) { answered.set_value(std::move(json)); }),
                {}};
    size_t spent = 0;
    {
      tavrin::testing::AllocationScope counting;
      const size_t before = tavrin::testing::threadAllocatedBytes();
      ASSERT_TRUE(dispatcher::dispatch(call, [](webview::Task) { FAIL() << "a main-thread command spawned a task"; }));
      spent = tavrin::testing::threadAllocatedBytes() - before;
    }
    const bool echoes = answer.get().size() >= kLarge;
    EXPECT_LT(spent, echoes ? kLarge + kLarge / 8 : kLarge / 8) << (echoes ? "its answer echoes the text" : "");
  }
  EXPECT_GT(swept, 0u);
  g_main_context_release(g_main_context_default());
}

// A fresh folder for the assembled shell's data, configuration and cache.
std::filesystem::path ownHome() {
  char pattern[] = "/tmp/tavrin-main-thread-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  for (const char* folder : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    setenv(folder, (home / folder).c_str(), 1);
  }
  // The single-instance rule must not find another test's shell on the session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  return home;
}

// A command that answers what the shell holds (a stored value, a chosen device) shares it with the answer,
// and one that keeps its argument only once it succeeded copies nothing of it first: the assembled shell's
// states hold a 64 MiB text, and the calling thread's bytes are counted as above.
TEST(MainThread, AnAnswerSharesWhatTheShellHolds) {
  constexpr size_t kLarge = size_t{64} << 20;
  const std::string large(kLarge, 'x');
  const std::filesystem::path home = ownHome();
  auto app = shell::assemble(webview::Builder()).build(context::build(context::webAssets()));
  ASSERT_EQ(webview::openStore(*app, "state.json", std::chrono::hours(1)), std::nullopt);
  app->state<webview::Stores>()->find("state.json")->set("large", large);
  {
    auto state = app->state<shell::player::PlayerState>();
    auto guard = shell::player::lock(state->audio_mutex);
    state->audio.device_id = large;
  }
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  auto dispatch = [](Invoke& call) { return dispatcher::dispatch(call, [](webview::Task) { FAIL() << "a task"; }); };
  auto store = [](Invoke& call) { return webview::storePlugin().invoke(call); };
  struct Row {
    const char* command;
    Json body;
    std::function<bool(Invoke&)> run;
    bool answersTheText;  // else it may echo it, once, in its error
  };
  const Row rows[] = {
      {"get", {{"path", "state.json"}, {"key", "large"}}, store, true},
      {"player_audio_current", Json::object(), dispatch, true},
      {"midi_open_input", {{"id", large}, {"sysex", false}, {"channel", sample(dispatcher::ArgKind::Channel)}}, dispatch,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    Invoke call{row.command, row.body, {}, link, app.get(),
                webview::Reply([&answered](webview::ReplyKind, std::string json) { answered.set_value(std::move(json)); }),
                {}};
    size_t spent = 0;
    {
      tavrin::testing::AllocationScope counting;
      const size_t before = tavrin::testing::threadAllocatedBytes();
      ASSERT_TRUE(row.run(call));
      spent = tavrin::testing::threadAllocatedBytes() - before;
    }
    const std::string json = answer.get();
    const bool echoes = json.size() >= kLarge;
    if (row.answersTheText) {
      EXPECT_TRUE(echoes) << json.substr(0, 200);
      EXPECT_LT(spent, kLarge / 8);
    } else {
      EXPECT_LT(spent, echoes ? kLarge + kLarge / 8 : kLarge / 8) << json.substr(0, 200);
    }
  }
  g_main_context_release(g_main_context_default());
  app.reset();
  std::filesystem::remove_all(home);
}

// A launch's links are parsed once and then shared by the handlers, the page's event and get_current: 64
// links of 1 MiB through the command-line path cost the main thread their one parsed form, and get_current
// after it answers all of them while the main thread copies none.
TEST(MainThread, ALaunchsLinksAreSharedNotCopied) {
  constexpr size_t kLinks = 64;
  constexpr size_t kLinkBytes = size_t{1} << 20;
  constexpr size_t kLaunch = kLinks * kLinkBytes;
  const std::filesystem::path home = ownHome();
  auto app = shell::assemble(webview::Builder()).build(context::build(context::webAssets()));
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  std::vector<std::string> commandLine{"tavrin-desktop"};
  for (size_t i = 0; i < kLinks; ++i) {
    std::string link = "tavrin://x/" + std::to_string(i) + "/";
    link.resize(kLinkBytes, 'a');
    commandLine.push_back(std::move(link));
  }
  size_t spent = 0;
  {
    tavrin::testing::AllocationScope counting;
    const size_t before = tavrin::testing::threadAllocatedBytes();
    shell::single_instance::on_launch(*app, std::move(commandLine), "/");
    spent = tavrin::testing::threadAllocatedBytes() - before;
  }
  // Parsing makes each link's path and then its text.
  EXPECT_LT(spent, 2 * kLaunch + kLaunch / 8);
  auto current = app->state<webview::DeepLink>()->current();
  ASSERT_NE(current, nullptr);
  ASSERT_EQ(current->size(), kLinks);
  EXPECT_EQ(current->back().substr(0, 14), "tavrin://x/63/");

  std::promise<std::string> answered;
  auto answer = answered.get_future();
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  Invoke call{"get_current", Json::object(), {}, link, app.get(),
              webview::Reply([&answered](webview::ReplyKind, std::string json) { answered.set_value(std::move(json)); }),
              {}};
  {
    tavrin::testing::AllocationScope counting;
    const size_t before = tavrin::testing::threadAllocatedBytes();
    ASSERT_TRUE(webview::deepLinkPlugin().invoke(call));
    spent = tavrin::testing::threadAllocatedBytes() - before;
  }
  EXPECT_LT(spent, kLaunch / 8);
  const Json links = Json::parse(answer.get());
  ASSERT_EQ(links.size(), kLinks);
  EXPECT_EQ(links[0].get_ref<const std::string&>(), (*current)[0]);
  g_main_context_release(g_main_context_default());
  app.reset();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tavrin::shell_test
