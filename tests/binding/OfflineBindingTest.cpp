// Offline engines rendered through the binding: synchronously into the caller's arrays, or on a worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BindingRig.h"

namespace tavrin::bindingtest {
namespace {

using binding::OfflineResult;

// Collects one render's result and how many times the callback ran.
struct ResultBox {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<OfflineResult> results;

  // The callback keeps a plain pointer to this box, so the box has to stay alive until the render
  // has called back.
  binding::OfflineCallback callback() {
    return [this](OfflineResult result) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(std::move(result));
      done.notify_all();
    };
  }
  OfflineResult wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate makes a result that arrived before the wait count at once, and keeps a
    // spurious wake-up from ending it. The time limit turns a missing callback into a failed
    // check.
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return !results.empty(); }));
    // Copies the first result and leaves it in the box, so calls still counts it. After a timeout
    // the caller gets an empty result to go on with.
    return results.empty() ? OfflineResult{} : results.front();
  }
  std::size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

// An array of Float32Arrays that keeps what is written into them.
struct OutputArrays final : binding::ValueAccessor {
  struct Channel final : binding::ValueAccessor {
    // Points into the owning OutputArrays and is set by readElement before the channel is handed
    // out; the methods below use it without a null check.
    std::vector<float>* samples = nullptr;
    binding::ValueKind getKind() const override { return binding::ValueKind::Float32Array; }
    std::uint64_t getLength() const override { return samples->size(); }
    // Takes a whole channel in one write. Any count other than the array's length throws, so a
    // partial or overlong write shows up as an error.
    void writeFloat32(const float* source, std::uint64_t count) const override {
      if (count != samples->size()) throw std::logic_error("wrong length");
      samples->assign(source, source + count);
    }
    // The remaining accessors throw, so a test notices when the binding reads an output in a way
    // other than by kind, length and write.
    bool getBoolean() const override { throw std::logic_error("unused"); }
    double getNumber() const override { throw std::logic_error("unused"); }
    std::string getString() const override { throw std::logic_error("unused"); }
    void copyFloat32(float*, std::uint64_t) const override { throw std::logic_error("unused"); }
    void copyFloat64(double*, std::uint64_t) const override { throw std::logic_error("unused"); }
    void copyBytes(std::uint8_t*, std::uint64_t) const override { throw std::logic_error("unused"); }
    void readElement(std::uint64_t, binding::ValueCallback) const override { throw std::logic_error("unused"); }
    std::vector<std::string> getKeys() const override { throw std::logic_error("unused"); }
    void readProperty(std::string_view, binding::ValueCallback) const override { throw std::logic_error("unused"); }
  };

  // The samples start at 9, a value the tests do not expect, so a frame that process leaves
  // unwritten is noticed.
  OutputArrays(std::size_t count, std::size_t frames) : channels(count, std::vector<float>(frames, 9.0f)) {}
  binding::ValueKind getKind() const override { return binding::ValueKind::Array; }
  std::uint64_t getLength() const override { return channels.size(); }
  // The Channel lives only as long as the callback runs. What is written goes straight into
  // channels, so it is still there afterwards.
  void readElement(std::uint64_t index, binding::ValueCallback callback) const override {
    Channel channel;
    channel.samples = &channels[index];
    callback(channel);
  }
  bool getBoolean() const override { throw std::logic_error("unused"); }
  double getNumber() const override { throw std::logic_error("unused"); }
  std::string getString() const override { throw std::logic_error("unused"); }
  void copyFloat32(float*, std::uint64_t) const override { throw std::logic_error("unused"); }
  void copyFloat64(double*, std::uint64_t) const override { throw std::logic_error("unused"); }
  void copyBytes(std::uint8_t*, std::uint64_t) const override { throw std::logic_error("unused"); }
  void writeFloat32(const float*, std::uint64_t) const override { throw std::logic_error("unused"); }
  std::vector<std::string> getKeys() const override { throw std::logic_error("unused"); }
  void readProperty(std::string_view, binding::ValueCallback) const override { throw std::logic_error("unused"); }

  // Mutable because the accessor interface is const throughout, and writing an output has to
  // change the samples through it.
  mutable std::vector<std::vector<float>> channels;
};

// A constant 0.25 on channel 0 and -0.5 on channel 1, without fade-in.
PlainValue constantsBatch() {
  auto ins = [](std::vector<PlainValue> items) { return P::array(std::move(items)); };
  // Nodes 1 and 2 make the first channel, 3 and 4 the second. fadeInMs is 0 on both roots, since a
  // fade would keep the early frames below the 0.25 and -0.5 that the tests compare exactly.
  return P::array({
      ins({P::num(0), P::num(1), P::str("root")}), ins({P::num(0), P::num(2), P::str("const")}),
      ins({P::num(2), P::num(1), P::num(2), P::num(0)}),
      ins({P::num(3), P::num(2), P::str("value"), P::num(0.25)}),
      ins({P::num(3), P::num(1), P::str("channel"), P::num(0)}),
      ins({P::num(3), P::num(1), P::str("fadeInMs"), P::num(0)}),
      ins({P::num(0), P::num(3), P::str("root")}), ins({P::num(0), P::num(4), P::str("const")}),
      ins({P::num(2), P::num(3), P::num(4), P::num(0)}),
      ins({P::num(3), P::num(4), P::str("value"), P::num(-0.5)}),
      ins({P::num(3), P::num(3), P::str("channel"), P::num(1)}),
      ins({P::num(3), P::num(3), P::str("fadeInMs"), P::num(0)}),
      ins({P::num(4), P::array({P::num(1), P::num(3)})}), ins({P::num(5)}),
  });
}

TEST(OfflineProcess, OutputsAreCheckedThenFilledAndTheClockMovesByWholeBlocks) {
  auto b = offlineBinding(2);
  ASSERT_TRUE(b->applyInstructions(arg(constantsBatch())).success);
  const P f128 = P::float32(std::vector<float>(128)), f64 = P::float32(std::vector<float>(64));
  // One frame more than the limit: 4096 blocks of 128 frames are 524288.
  const P over = P::float32(std::vector<float>(524289));
  struct Case {
    const char* name;
    P outputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one array", P::array({f128}), "the outputs are not an array of 2 Float32Arrays"},
      {"three arrays", P::array({f128, f128, f128}), "the outputs are not an array of 2 Float32Arrays"},
      {"not an array", f128, "the outputs are not an array of 2 Float32Arrays"},
      {"128 and 64", P::array({f128, f64}), "the outputs are not Float32Arrays of one length"},
      {"a plain array inside", P::array({f128, P::array({})}), "the outputs are not Float32Arrays of one length"},
      {"524289 each", P::array({over, over}), "the outputs hold more than 4096 blocks"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { b->process(arg(c.outputs)); }), c.message) << c.name;
  // The refused calls rendered nothing, so the first accepted call below still starts at 0.
  EXPECT_EQ(b->clock().sampleTime, 0);

  OutputArrays outputs(2, 100);
  b->process(outputs);
  ASSERT_EQ(outputs.channels[0].size(), 100u);
  // Both roots are new: their first frame is silent.
  for (std::size_t k = 0; k < 100; ++k) {
    // Exact comparison works because 0.25 and -0.5 have exact float values.
    EXPECT_EQ(outputs.channels[0][k], k == 0 ? 0.0f : 0.25f) << k;
    EXPECT_EQ(outputs.channels[1][k], k == 0 ? 0.0f : -0.5f) << k;
  }
  // The 28 frames past the request were rendered and dropped: the next call's block starts at 128.
  OutputArrays next(2, 1);
  b->process(next);
  // The clock follows blocks, not the frames handed out: 100 + 1 frames were asked for, two blocks
  // ran, and the second began at 128.
  EXPECT_EQ(b->clock().sampleTime, 128);
}

TEST(OfflineRender, AWorkerRendersTheSpanAndTheBindingWaitsForTheResultToBeTaken) {
  auto b = offlineBinding(2);
  ASSERT_TRUE(b->applyInstructions(arg(constantsBatch())).success);
  ResultBox box;
  b->startOfflineRender(arg(P::num(2)), arg(P::float64({})), box.callback());
  // No race with the worker: the state lasts until finishOfflineRender, even if the render is
  // already over.
  EXPECT_TRUE(b->isRendering());
  const OfflineResult result = box.wait();
  EXPECT_EQ(result.message, "");
  ASSERT_EQ(result.channels.size(), 2u);
  ASSERT_EQ(result.channels[0].size(), 256u);
  ASSERT_EQ(result.channels[1].size(), 256u);
  EXPECT_EQ(result.channels[0][255], 0.25f);
  EXPECT_EQ(result.channels[1][0], 0.0f) << "a new root's first frame is silent";
  EXPECT_EQ(result.channels[1][1], -0.5f);

  // Still rendering until the result is taken over on this thread.
  const std::string rendering = "the engine is rendering offline, and takes no other call until its render resolves";
  EXPECT_EQ(refusal([&] { b->startOfflineRender(arg(P::num(1)), arg(P::float64({})), box.callback()); }), rendering);
  // An empty array would be refused for its shape on an idle binding of two outputs. The rendering
  // message shows that the state is checked before the arguments.
  EXPECT_EQ(refusal([&] { b->process(arg(P::array({}))); }), rendering);
  EXPECT_EQ(refusal([&] { b->dispose(); }), rendering);
  EXPECT_EQ(refusal([&] { b->drainEvents(); }), rendering);
  // This call reports its refusal in the result it returns, where the calls above throw.
  EXPECT_FALSE(b->deriveResource(arg(P::num(0)), arg(P::array({})), arg(P::array({}))).success);
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  // Moved in, so the binding has the only strong reference, and watch tells exactly when it lets
  // go: not before finishOfflineRender.
  b->holdSettlement(std::move(held));
  EXPECT_FALSE(watch.expired());
  b->finishOfflineRender();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(b->isRendering());
  EXPECT_EQ(b->clock().sampleTime, 128);  // the start of the span's last block

  // A fresh box, because box already holds a result and its wait would return that one at once.
  ResultBox again;
  b->startOfflineRender(arg(P::num(1)), arg(P::float64({})), again.callback());
  EXPECT_EQ(again.wait().channels.at(0).size(), 128u);
  b->finishOfflineRender();
  // Still one: the start that was refused during the first render did not call its callback.
  EXPECT_EQ(box.calls(), 1u);
  EXPECT_EQ(again.calls(), 1u);
}

TEST(OfflineRender, ArgumentsAreRefusedBeforeAnythingStarts) {
  auto b = offlineBinding(2);
  const P none = P::float64({});
  struct Case {
    const char* name;
    P blocks, events;
    std::string message;
  };
  // The block count is tried just outside both ends of 1 to 4096, then as a fraction and as a
  // wrong type. The rows with bad events have a valid count, so that the events are what gets
  // refused.
  const std::vector<Case> cases = {
      {"0 blocks", P::num(0), none, "the block count is not an integer from 1 to 4096"},
      {"4097 blocks", P::num(4097), none, "the block count is not an integer from 1 to 4096"},
      {"2.5 blocks", P::num(2.5), none, "the block count is not an integer from 1 to 4096"},
      {"blocks a string", P::str("2"), none, "the block count is not a number"},
      {"events missing", P::num(1), P::undefined(),
       "the events are not a Float64Array of (sample time, index, value) triples"},
      {"events time 0.5", P::num(1), triples({0.5, 0, 0}), "event 0: the sample time is not an integer within ±2^53"},
  };
  for (const auto& c : cases) {
    // A new box for each row, so a callback is charged to the row that caused it.
    ResultBox box;
    EXPECT_EQ(refusal([&] { b->startOfflineRender(arg(c.blocks), arg(c.events), box.callback()); }), c.message)
        << c.name;
    // A refused start must leave the binding idle; otherwise it would wait for a
    // finishOfflineRender that has no render to match.
    EXPECT_FALSE(b->isRendering()) << c.name;
    EXPECT_EQ(box.calls(), 0u) << c.name;
  }
}

// Drops the job without running it and throws the kind of error std::thread throws when the system
// has no thread to give.
void failToStart(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for you");
}

TEST(OfflineRender, AWorkerThatCannotStartClearsRenderingAndKeepsTheEvents) {
  auto b = offlineBinding(1);
  b->setWorkerStart(&failToStart);
  ResultBox box;
  const std::string message =
      refusal([&] { b->startOfflineRender(arg(P::num(1)), arg(triples({0, 0, 1})), box.callback()); });
  // rfind from position 0 matches at the start only, so this checks the prefix. The rest is
  // searched loosely, as the standard library adds its own text for the error code.
  EXPECT_EQ(message.rfind("no worker thread could start: ", 0), 0u) << message;
  EXPECT_NE(message.find("no thread for you"), std::string::npos) << message;
  EXPECT_FALSE(b->isRendering());
  EXPECT_EQ(box.calls(), 0u);
  // With the real start back, the same binding must render, which shows that the failed start left
  // nothing locked.
  b->setWorkerStart(&binding::startDetachedThread);
  b->startOfflineRender(arg(P::num(1)), arg(P::float64({})), box.callback());
  EXPECT_EQ(box.wait().message, "");
}

TEST(OfflineRender, AFailureInTheWorkerReachesTheCallbackOnce) {
  auto b = offlineBinding(2);
  // The exception has to be caught on the worker and turned into the result's message, since one
  // that leaves a thread's function terminates the process.
  b->setWorkerProbe([] { throw std::runtime_error("out of buffers"); });
  ResultBox box;
  b->startOfflineRender(arg(P::num(4)), arg(P::float64({})), box.callback());
  const OfflineResult result = box.wait();
  EXPECT_EQ(result.message, "the render failed: out of buffers");
  EXPECT_TRUE(result.channels.empty());
  // wait returns at the first result, so a second callback is given 20 ms to appear before the
  // count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(box.calls(), 1u);
  // A failed render holds the binding just as a good one does, until its result is taken over.
  EXPECT_TRUE(b->isRendering());
  b->finishOfflineRender();
}

}  // namespace
}  // namespace tavrin::bindingtest
