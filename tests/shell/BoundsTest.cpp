// Every command the page may call, each sent bodies of every hostile shape from the page itself: each call
// is answered, the main loop never stalls, and the shell's memory comes back. The rows come from the
// dispatcher's table and the permission tables, so a command added later is swept the day it is added.
#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Processes.h"
#include "Resident.h"
#include "WebviewFixture.h"
#include "context/Permissions.h"
#include "dispatcher.h"
#include "input_limits.h"
#include "lib.h"

namespace tavrin::shell_test {
namespace {

using shell::dispatcher::ArgKind;

// Commands that end or restart the process, or wait for a person at a dialog, whatever their body.
const std::set<std::string, std::less<>> kNotSwept = {
    "self_test_report", "plugin:process|exit", "plugin:process|restart", "plugin:dialog|ask",
    "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
};

// What a wrong type for each kind of argument is, as JSON text.
std::string wrongValue(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return "12345";
    case ArgKind::Bool:
      return "\"yes\"";
    case ArgKind::TextList:
    case ArgKind::U32List:
    case ArgKind::ByteList:
    case ArgKind::RecordList:
      return "{\"not\":\"a list\"}";
    case ArgKind::TextMap:
      return "[1,2,3]";
    case ArgKind::Channel:
      return "{\"__channel\":-1}";
    case ArgKind::Feature:
      return "[]";
    case ArgKind::Record:
    case ArgKind::OptRecord:
    case ArgKind::RawBody:
      return "null";
    default:
      return "\"a number\"";
  }
}

struct Row {
  std::string command;
  std::vector<std::string> keys;    // the keys a shape fills
  std::vector<std::string> wrong;   // per key, a value of the wrong type
};

std::vector<Row> rows() {
  std::vector<Row> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& command : shell::dispatcher::table()) {
    Row row{std::string(command.name), {}, {}};
    for (const auto& arg : command.args) {
      if (arg.kind == ArgKind::RawBody) continue;  // its key holds the refusal message
      row.keys.emplace_back(arg.key);
      row.wrong.push_back(wrongValue(arg.kind));
    }
    if (row.keys.empty()) row.keys = {"value"}, row.wrong = {"null"};
    seen.insert(row.command);
    if (!kNotSwept.contains(row.command)) out.push_back(std::move(row));
  }
  // The plugins' commands declare no keys here: the keys the store's and most others' commands read.
  for (const auto& [command, grants] : context::resolvedTables().allowed) {
    if (seen.contains(command) || kNotSwept.contains(command)) continue;
    out.push_back(Row{command, {"path", "key", "value"}, {"7", "[]", "null"}});
  }
  return out;
}

// Builds each shape's text in the page (a deep value cannot go through JSON.stringify), posts it the way
// ipc.js does, and answers each shape's status and reply.
constexpr const char* kSweep = R"(
  const key = (k) => JSON.stringify(k);
  const per = (n) => Math.floor(n / keys.length);
  const uniqueKeys = (n) => { const parts = []; for (let i = 0; i < n; i++) parts.push('"k' + i + '":0'); return parts.join(','); };
  const shapes = {
    deep: () => '{' + key(keys[0]) + ':' + '['.repeat(size / 2) + ']'.repeat(size / 2) + '}',
    atDepthBound: () => '{' + key(keys[0]) + ':' + '['.repeat(bound - 1) + ']'.repeat(bound - 1) + '}',
    pastDepthBound: () => '{' + key(keys[0]) + ':' + '['.repeat(bound) + ']'.repeat(bound) + '}',
    wide: () => '{' + keys.map((k) => key(k) + ':[' + '0,'.repeat(per(size) / 2) + '0]').join(',') + '}',
    longStrings: () => '{' + keys.map((k) => key(k) + ':"' + 'x'.repeat(per(size)) + '"').join(',') + '}',
    // Unique keys as far as a reader could ever need to look, then one key over and over.
    manyKeys: () => {
      const unique = uniqueKeys(Math.min(Math.floor(size / 12), 1200000));
      return '{' + unique + ',' + '"k":0,'.repeat(Math.max(0, (size - unique.length) / 6)) + '"k":0}';
    },
    repeatedKeys: () => '{' + '"a":0,'.repeat(Math.ceil(size / 6)) + '"a":0}',
    wrongTypes: () => '{' + keys.map((k, i) => key(k) + ':' + wrong[i]).join(',') + ',"pad":"' + 'x'.repeat(size) + '"}',
  };
  // Sent all at once, as a busy page would: the shell reads them in turn.
  const names = only ?? Object.keys(shapes);
  const answers = {};
  await Promise.all(names.map(async (name) => {
    const text = shapes[name]();
    const started = performance.now();
    const path = command.startsWith('/') ? command : '/__ipc/' + encodeURIComponent(command);
    try {
      const response = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
      answers[name] = { status: response.status, text: (await response.text()).slice(0, 200),
                        ms: performance.now() - started, bytes: text.length };
    } catch (error) {
      answers[name] = { status: 0, text: String(error), ms: performance.now() - started, bytes: text.length };
    }
  }));
  return answers;
)";

class ShellBounds : public WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    buildOnTestPages(shell::assemble(webview::Builder()));
    main_ = &open("main", "test.html");
    probe_ = g_timeout_add(10, &ShellBounds::tick, this);
  }
  void TearDown() override {
    g_source_remove(probe_);
    WebviewFixture::TearDown();
  }

  // The loop's gaps are measured only while a sweep runs: between them the test itself holds the thread.
  Json sweep(const Row& row, size_t size, const Json& only = nullptr) {
    std::string script = "const command = " + Json(row.command).dump() + "; const keys = " + Json(row.keys).dump() +
                         "; const wrong = " + Json(row.wrong).dump() + "; const size = " + std::to_string(size) +
                         "; const bound = " + std::to_string(limits::kMaxJsonDepth) +
                         "; const only = " + only.dump() + ";" + kSweep;
    measuring_ = true;
    last_ = g_get_monotonic_time();
    worked_ = static_cast<gint64>(test::threadWorkedMicros());
    Json answers = page(*main_, script);
    measuring_ = false;
    return answers;
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<ShellBounds*>(data);
    const gint64 now = g_get_monotonic_time();
    const gint64 worked = static_cast<gint64>(test::threadWorkedMicros());
    if (self->measuring_) {
      self->largestStallMicros_ = std::max(self->largestStallMicros_, worked - self->worked_);
      self->largestWallGapMicros_ = std::max(self->largestWallGapMicros_, now - self->last_);
    }
    self->last_ = now;
    self->worked_ = worked;
    return G_SOURCE_CONTINUE;
  }

  webview::Window* main_ = nullptr;
  guint probe_ = 0;
  bool measuring_ = false;
  gint64 last_ = 0;
  gint64 worked_ = 0;
  gint64 largestStallMicros_ = 0;    // the most the main thread worked between two turns of the loop
  gint64 largestWallGapMicros_ = 0;  // the loop's longest gap as the clock saw it
};

const std::string kTooDeep = Json(std::string(limits::kBodyTooDeep)).dump();

TEST_F(ShellBounds, EveryCommandAnswersEveryShapeOfBodyWithoutStallingTheLoop) {
  const auto all = rows();
  ASSERT_GT(all.size(), shell::dispatcher::table().size());
  constexpr size_t kMebibyte = 1u << 20;
  // A first round of small bodies warms the page and every command's feature up (libraries loaded,
  // watchers started), so that what they keep for good is not counted.
  for (const auto& row : all) sweep(row, 1024);
  const size_t before = settledResident();
  size_t answered = 0;
  struct Worst {
    gint64 stall = 0;
    std::string where;
  } worst;

  for (const auto& row : all) {
    SCOPED_TRACE(row.command);
    const gint64 stallBefore = largestStallMicros_;
    largestStallMicros_ = 0;
    Json answers = sweep(row, kMebibyte);
    if (largestStallMicros_ > worst.stall) worst = {largestStallMicros_, row.command};
    largestStallMicros_ = std::max(largestStallMicros_, stallBefore);
    ASSERT_TRUE(answers.is_object()) << "the page gave up on " << row.command;
    for (const auto& [shape, answer] : answers.items()) {
      EXPECT_TRUE(answer["status"] == 200 || answer["status"] == 400) << shape << ": " << answer.dump();
      if (shape == "deep" || shape == "pastDepthBound") EXPECT_EQ(answer["text"], kTooDeep) << shape;
      if (shape == "atDepthBound") EXPECT_NE(answer["text"], kTooDeep) << shape;
      ++answered;
    }
  }
  std::printf("[bounds] the largest stall came with %s\n", worst.where.c_str());
  const size_t after = settledResident();
  std::printf("[bounds] %zu commands, %zu calls of 1 MiB; largest stall of the main loop %.1f ms (%.1f ms by the clock,"
              " waits included); resident %+.1f MB\n",
              all.size(), answered, largestStallMicros_ / 1000.0, largestWallGapMicros_ / 1000.0,
              (double(after) - double(before)) / 1e6);
  EXPECT_LT(largestStallMicros_, 100 * 1000) << "the main loop stalled";
  EXPECT_LT(double(after) - double(before), 20e6) << "the shell's memory did not come back";
}

// Bodies at the reader's cap: refused for their depth or their count of values without being built,
// or read whole off the main loop; one byte past the cap is refused for its size.
TEST_F(ShellBounds, BodiesAtTheCapAreReadOffTheMainLoop) {
  const Row row{"self_test_progress", {"step"}, {"12345"}};
  const size_t cap = limits::kMaxBodyBytes;
  sweep(row, 1024);
  const size_t before = settledResident();
  gint64 largestShellStall = 0, largestHandOver = 0;
  struct Case {
    const char* shape;
    std::string answer;  // empty: the command's own
  };
  const Case cases[] = {
      {"deep", kTooDeep},
      {"wide", Json(std::string(limits::kBodyTooManyValues)).dump()},
      {"manyKeys", Json(std::string(limits::kBodyTooManyValues)).dump()},
      {"repeatedKeys", Json(std::string(limits::kBodyTooManyValues)).dump()},
      {"longStrings", ""},
      {"wrongTypes", ""},
  };
  // Each shape is built a little under the cap. WebKit hands a body this large to the shell on the main
  // thread, which the loop feels whatever the shell does: the same body sent to an asset path, which
  // refuses a POST at once, measures that share, and the shell may add no more than 100 ms to it. That
  // share swings by a hundred milliseconds or more on a loaded machine (its pages are new memory), so a
  // shape is tried up to three times and its smallest excess counts: work the shell does on the main
  // thread is there every time.
  const Row control{"/bounds-control", {"step"}, {"12345"}};
  constexpr int kTries = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const size_t size = c.shape == std::string("wrongTypes") ? cap - 64 : cap - 16;
    gint64 added = 0, stall = 0, handOver = 0;
    Json answer;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      largestStallMicros_ = 0;
      sweep(control, size, Json::array({c.shape}));
      handOver = largestStallMicros_;
      largestStallMicros_ = 0;
      Json answers = sweep(row, size, Json::array({c.shape}));
      stall = largestStallMicros_;
      ASSERT_TRUE(answers.contains(c.shape)) << answers.dump();
      answer = answers[c.shape];
      EXPECT_LE(answer["bytes"].get<size_t>(), cap);
      if (!c.answer.empty()) EXPECT_EQ(answer["text"], c.answer);
      else EXPECT_EQ(answer["status"], 400) << answer.dump();
      added = attempt == 0 ? stall - handOver : std::min(added, stall - handOver);
      if (added < 100 * 1000) break;
    }
    EXPECT_LT(added, 100 * 1000) << "the shell stalled the main loop in each of " << kTries << " tries";
    largestShellStall = std::max(largestShellStall, added);
    largestHandOver = std::max(largestHandOver, handOver);
    std::printf("[bounds] %s at %zu bytes: %s in %.0f ms; largest stall %.1f ms, WebKit's hand-over alone %.1f ms;"
                " resident %+.1f MB\n",
                c.shape, answer["bytes"].get<size_t>(), answer["text"].get<std::string>().substr(0, 60).c_str(),
                answer["ms"].get<double>(), stall / 1000.0, handOver / 1000.0,
                (double(test::residentBytes()) - double(before)) / 1e6);
  }
  Json past = sweep(row, cap, Json::array({"longStrings"}));
  EXPECT_EQ(past["longStrings"]["text"], Json(std::string(limits::kBodyTooLarge)).dump()) << "one past the cap";
  const size_t after = settledResident();
  std::printf("[bounds] bodies at the cap: largest stall the shell added %.1f ms (WebKit's hand-over up to %.1f ms);"
              " resident %+.1f MB\n",
              largestShellStall / 1000.0, largestHandOver / 1000.0, (double(after) - double(before)) / 1e6);
  EXPECT_LT(double(after) - double(before), 20e6) << "the shell's memory did not come back";
}

// A large body is read off the main thread, yet the calls behind it still run after it: a small value set
// behind a large one is the one kept, and the loop went on meanwhile.
TEST_F(ShellBounds, CallsBehindALargeBodyRunAfterIt) {
  Json result = page(*main_, R"(
    const post = (command, body) => fetch('/__ipc/' + encodeURIComponent(command),
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then((response) => response.text());
    const large = 'x'.repeat(32 * 1024 * 1024);
    const sent = [post('plugin:store|set', { path: 'state.json', key: 'order', value: large }),
                  post('plugin:store|set', { path: 'state.json', key: 'order', value: 'small' })];
    await Promise.all(sent);
    return JSON.parse(await post('plugin:store|get', { path: 'state.json', key: 'order' }));
  )");
  EXPECT_EQ(result, (Json{{"exists", true}, {"value", "small"}}));
}

}  // namespace
}  // namespace tavrin::shell_test
