// What the main thread spends on a command's arguments and answer, counted by a replaced operator new.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include "AllocationCounter.h"
#include "dispatcher.h"
#include "support/CommandSamples.h"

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

}  // namespace
}  // namespace tavrin::shell_test
