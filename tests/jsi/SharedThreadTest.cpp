// Several runtimes on one thread, and runtimes on several threads: each keeps to its own isolate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"

namespace tavrin::js::testing {
namespace {

// Each test drives its runtimes through run and the JSI API, then compares values read back. The
// first two tests interleave runtimes on one thread, first by alternating globals and then by
// nesting a call. The last two bring in other threads, one calling a runtime it did not create and
// the others each building their own.
TEST(SharedThread, InterleavedRuntimesKeepTheirOwnGlobals) {
  auto first = makeRuntime();
  auto second = makeRuntime();
  run(*first, "globalThis.name = 'first'");
  run(*second, "globalThis.name = 'second'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(*first, "name").getString(*first).utf8(*first), "first");
    EXPECT_EQ(run(*second, "name").getString(*second).utf8(*second), "second");
  }
  // Destroyed out of creation order, then a third made: the survivors still work.
  first.reset();
  EXPECT_EQ(run(*second, "name").getString(*second).utf8(*second), "second");
  auto third = makeRuntime();
  EXPECT_TRUE(run(*third, "typeof name === 'undefined'").getBool());
  EXPECT_EQ(run(*second, "name").getString(*second).utf8(*second), "second");
}

TEST(SharedThread, AHostFunctionOfOneRuntimeCallsIntoAnother) {
  auto outer = makeRuntime();
  auto inner = makeRuntime();
  run(*inner, "globalThis.triple = x => x * 3");
  outer->global().setProperty(*outer, "viaInner",
                              jsi::Function::createFromHostFunction(
                                  *outer, jsi::PropNameID::forAscii(*outer, "viaInner"), 1,
                                  [&](jsi::Runtime&, const jsi::Value&, const jsi::Value* args, size_t) {
                                    // Only a plain number crosses in either direction, because JSI
                                    // strings and objects belong to the runtime that made them.
                                    return jsi::Value(inner->global()
                                                          .getPropertyAsFunction(*inner, "triple")
                                                          .call(*inner, args[0].getNumber())
                                                          .getNumber());
                                  }));
  // 5 * 3 + 1 * 3 = 18, so outer resumes its own expression after each nested call.
  EXPECT_EQ(run(*outer, "viaInner(5) + viaInner(1)").getNumber(), 18);
  EXPECT_EQ(run(*inner, "triple(2)").getNumber(), 6);
}

TEST(SeparateThreads, ACallFromAThreadThatDoesNotOwnTheRuntimeIsRefused) {
  auto rt = makeRuntime();
  std::string message;
  // The join comes before message is read, so the string needs no lock.
  std::thread([&] {
    try {
      run(*rt, "1");
    } catch (const jsi::JSINativeException& e) {
      message = e.what();
    }
  }).join();
  EXPECT_EQ(message, "the runtime was called on a thread that does not own it");
  // The refused call leaves the runtime usable on its own thread.
  EXPECT_EQ(run(*rt, "2").getNumber(), 2);
}

TEST(SeparateThreads, RuntimesRunAtTheSameTime) {
  constexpr int kThreads = 3;
  std::vector<double> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; results is sized beforehand and each
    // thread writes only its own element.
    threads.emplace_back([t, &results] {
      auto rt = makeRuntime();
      rt->global().setProperty(*rt, "seed", t);
      std::atomic<int> live{0};
      for (int i = 0; i < 50; ++i) {
        jsi::Object holder(*rt);
        holder.setNativeState(*rt, std::make_shared<CountedState>(live));
      }
      results[t] = run(*rt, "let s = seed; for (let i = 0; i < 200000; i++) s += i % 7; s").getNumber();
      // live is declared after rt and so is destroyed first; this collection runs while the
      // counter still exists.
      rt->collectGarbage();
    });
  }
  for (auto& thread : threads) thread.join();
  // 200000 is 28571 full cycles of 0 to 6, each summing to 21, plus 0 + 1 + 2: 599991 + 3 =
  // 599994, on top of the seed t.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], t + 599994.0) << t;
}

}  // namespace
}  // namespace tavrin::js::testing
