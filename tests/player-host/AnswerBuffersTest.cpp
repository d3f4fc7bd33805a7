// The bytes a binding hands the program as an ArrayBuffer go when the collector drops that buffer, even while
// one task makes buffer after buffer: a program encoding text, reading its canvas or drawing frame after frame
// in one long task must not hold every buffer it has dropped until the task ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostHarness.h"
#include "SkiaRig.h"
#include "ThreadPageFaults.h"
#include "host/BindingGlobal.h"
#include "host/PlayerBindings.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {
namespace {

// `liveBuffers()`: the ArrayBuffers over native bytes that the runtime still holds; `threadPageFaults()`: the
// page faults the JS thread has taken so far.
std::shared_ptr<void> installCounts(jsi::Runtime& runtime, const PlayerBindingContext&) {
  auto* v8 = dynamic_cast<js::V8Runtime*>(&runtime);
  defineBindingGlobal(runtime, "liveBuffers",
                      jsi::Function::createFromHostFunction(
                          runtime, jsi::PropNameID::forAscii(runtime, "liveBuffers"), 0,
                          [v8](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                            return jsi::Value(double(v8->liveNativeObjects().externalBuffers));
                          }));
  testing::defineThreadPageFaults(runtime);
  return nullptr;
}

const std::vector<PlayerBindingInstaller>& installers() {
  static const std::vector<PlayerBindingInstaller> all = [] {
    std::vector<PlayerBindingInstaller> list(playerBindingInstallers().begin(), playerBindingInstallers().end());
    list.push_back({"counts", &installCounts});
    return list;
  }();
  return all;
}

struct AnswerBuffers : ::testing::Test {
  static inline testing::HostHarness* h = nullptr;

  static void SetUpTestSuite() {
    HostConfig config;
    config.timeLimitMs = 60000;
    config.installers = installers();
    h = new testing::HostHarness(config);
    ASSERT_FALSE(h->start());
    ASSERT_FALSE(h->run(skiatest::kRigHelpers));
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }
};

TEST_F(AnswerBuffers, EveryBufferABindingHandsOutGoesWithinTheTaskThatDroppedIt) {
  testing::HostHarness& h = *AnswerBuffers::h;
  ASSERT_EQ(skiatest::runAsyncBody(h, R"JS(
    globalThis.canvas = await canvasWith(512, 512);
    clearTo(canvas, [0, 0, 1, 1]);
    globalThis.text = 'x'.repeat(1 << 20);
    globalThis.rect = new Float32Array([8, 12, 0, 0, 512, 512, 1, 0, 0, 1, 0, 0, 1, 3]);
    // Makes buffers with `make` until the runtime holds fewer than at its most (one went), or 400 were made:
    // the collector runs well before 400 MiB of them, though how soon depends on the machine.
    globalThis.untilOneGoes = (make) => {
      let most = liveBuffers();
      for (let made = 1; made <= 400; ++made) {
        make();
        const live = liveBuffers();
        if (live < most) return 'one went';
        most = live;
      }
      return 'none went in 400';
    };
    log.push('ready');
  )JS"),
            "ready");
  struct Row {
    const char* name;
    const char* make;
  };
  const Row rows[] = {
      {"text encoded", "new TextEncoder().encode(text)"},
      {"a canvas read", "__tavrinCanvases.read(canvas)"},
      {"a list drawn and uploaded", "__tavrinSkia.replay(rect, [], [], canvas)"},
  };
  for (const Row& row : rows) {
    // What earlier rows dropped goes first, or its going would pass for this row's.
    size_t live = 1;
    for (int i = 0; i < 200 && live > 0; ++i)
      h.onJs([&] {
        auto& v8 = dynamic_cast<js::V8Runtime&>(*h.host->runtime());
        v8.collectGarbage();
        live = v8.liveNativeObjects().externalBuffers;
      });
    ASSERT_EQ(live, 0u) << row.name;
    EXPECT_EQ(h.text("untilOneGoes(() => " + std::string(row.make) + ")"), "one went") << row.name;
  }
}

// A canvas drawn and read frame after frame in one task: each answer dropped comes back for a later read once
// the collector frees it, so most reads take no fresh pages (a page fault a page, more than the copy itself).
// The reads before the first collection still find none free.
TEST_F(AnswerBuffers, ReadsOfACanvasDrawnEveryFrameReuseTheMemoryOfAnswersDropped) {
  EXPECT_EQ(skiatest::runAsyncBody(*h, R"JS(
    const canvas = await canvasWith(1024, 1024);
    const frame = (i) => {
      __tavrinSkia.replay(new Float32Array([8, 12, 0, 0, 1024, 1024, i % 2, 0, 1, 1, 0, 0, 1, 3]), [], [], canvas);
      return new Uint8Array(__tavrinCanvases.read(canvas));
    };
    frame(1);
    const reads = 100, pages = 1024 * 1024 * 4 / 4096;
    const before = threadPageFaults();
    let sum = 0;
    for (let i = 0; i < reads; ++i) sum += frame(i)[4096 * i];
    const faults = threadPageFaults() - before;
    log.push('sum ' + sum + (faults < reads * pages / 2 ? ', reused' : ', ' + faults + ' page faults'));
  )JS"),
            "sum 12750, reused");
}

}  // namespace
}  // namespace tavrin::player
