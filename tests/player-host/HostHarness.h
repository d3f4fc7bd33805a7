#pragma once
// A script host on its own JS thread with virtual time, and the logs its callbacks write. Work runs on the
// JS thread through onJs(), which waits for it; logs are read afterwards, once that wait has ended.

#include <gtest/gtest.h>
#include <jsi/jsi.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ScriptHost.h"
#include "runtime/JsThread.h"

namespace tavrin::player::testing {

namespace jsi = facebook::jsi;

struct Diagnostic {
  std::string level;
  std::string message;
};

inline JsThread::Options virtualTime() {
  JsThread::Options options;
  options.virtualTime = true;
  return options;
}

// Numbers as JavaScript's String() writes the integers and halves the tests use.
inline std::string formatNumber(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

inline jsi::Value evaluate(jsi::Runtime& runtime, const std::string& code) {
  return runtime.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "test.js");
}

class HostHarness {
 public:
  explicit HostHarness(HostConfig config = {}, JsThread::Options options = virtualTime()) : thread(options) {
    onJs([&] {
      host = std::make_unique<ScriptHost>(
          thread, std::move(config), [this](const HostFailure& failure) { failures.push_back(failure); },
          [this](std::string_view level, std::string_view message) {
            diagnostics.push_back({std::string(level), std::string(message)});
          });
    });
  }

  ~HostHarness() {
    onJs([&] { host.reset(); });
    thread.stop();
  }

  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  // Runs fn as one unit of work on the JS thread and waits for it and for the after-task pass that follows
  // it (an empty unit queued behind it has run). That empty unit's own after-task pass may still be running
  // on return: hooks must not touch what a test changes before it removes them or the harness is gone.
  void onJs(std::function<void()> fn) {
    waitFor(std::move(fn));
    waitFor([] {});
  }

  HostResult start() {
    HostResult result;
    onJs([&] { result = host->start(); });
    return result;
  }

  HostResult run(const std::string& code) {
    HostResult result;
    onJs([&] { result = host->run([&](jsi::Runtime& rt) { evaluate(rt, code); }); });
    return result;
  }

  // The value of an expression as a string, read in its own guarded call.
  std::string text(const std::string& expression) {
    std::string value;
    onJs([&] {
      HostResult failure = host->run([&](jsi::Runtime& rt) {
        value = evaluate(rt, "String(" + expression + ")").getString(rt).utf8(rt);
      });
      if (failure) value = "<" + std::string(toString(failure->kind)) + ": " + failure->message + ">";
    });
    return value;
  }

  void waitFor(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(thread.post([done, fn = std::move(fn)] {
      fn();
      done->set_value();
    }));
    // The bound only turns a hang into a failure.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  void advance(double ms) {
    onJs([&] { thread.advance(ms); });
  }

  void frame(double timeMs) {
    onJs([&] { thread.runFrameNow(timeMs); });
  }

  JsThread thread;
  std::unique_ptr<ScriptHost> host;
  // Written on the JS thread, read after onJs() returned.
  std::vector<HostFailure> failures;
  std::vector<Diagnostic> diagnostics;
};

}  // namespace tavrin::player::testing
