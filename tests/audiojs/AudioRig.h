#pragma once
// A script host with the player's nine installers on its own JS thread, and a diagnostics log that any
// thread may write (render workers report through it). Work runs on the JS thread through onJs(), which
// waits for it and for the after-task pass that follows.

#include <gtest/gtest.h>
#include <jsi/jsi.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ScriptHost.h"
#include "jsaudio/EngineHostObject.h"
#include "ThreadTestSupport.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::audiojs {

namespace jsi = facebook::jsi;
using player::HostConfig;
using player::HostFailure;
using player::HostResult;
using player::JsThread;
using player::ScriptHost;

// Helpers every test's JavaScript may use.
inline constexpr const char* kRigPrelude = R"(
globalThis.A = globalThis.__tavrinAudioNative;
// "Error: message" for a plain Error, the class name otherwise; "ok: value" when nothing is thrown.
globalThis.outcome = (f) => {
  try {
    return 'ok: ' + String(f());
  } catch (e) {
    return (Object.getPrototypeOf(e) === Error.prototype ? 'Error' : String(e && e.constructor && e.constructor.name)) +
        ': ' + (e && e.message);
  }
};
globalThis.realtime = (channels = 2) =>
    A.createEngine({ sampleRate: 48000, outputChannels: channels, inputChannels: 0, mode: 'realtime' });
globalThis.offline = (channels = 2) =>
    A.createEngine({ sampleRate: 48000, outputChannels: channels, inputChannels: 0, mode: 'offline' });
// A constant 0.25 on output 0 and -0.5 on output 1, without fade-in: both sound from their roots' second
// frame, the first of a new root being silent.
globalThis.constants = [
  [0, 1, 'root'], [0, 2, 'const'], [2, 1, 2, 0], [3, 2, 'value', 0.25], [3, 1, 'channel', 0], [3, 1, 'fadeInMs', 0],
  [0, 3, 'root'], [0, 4, 'const'], [2, 3, 4, 0], [3, 4, 'value', -0.5], [3, 3, 'channel', 1], [3, 3, 'fadeInMs', 0],
  [4, [1, 3]], [5],
];
)";

inline JsThread::Options rigThreadOptions(std::size_t capacity) {
  JsThread::Options options;
  options.capacity = capacity;
  options.virtualTime = true;
  return options;
}

class AudioRig {
 public:
  explicit AudioRig(std::size_t capacity = 1024, HostConfig config = {}) : thread(rigThreadOptions(capacity)) {
    onJs([&] {
      host = std::make_unique<ScriptHost>(
          thread, std::move(config),
          [this](const HostFailure& failure) {
            std::lock_guard lock(mutex_);
            failures.push_back(failure.message);
          },
          [this](std::string_view level, std::string_view message) {
            std::lock_guard lock(mutex_);
            diagnostics.push_back(std::string(level) + ": " + std::string(message));
            changed_.notify_all();
          });
    });
  }

  ~AudioRig() {
    onJs([&] { host.reset(); });
    thread.stop();
  }

  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  void waitFor(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // A test may have filled the queue on purpose: wait for room.
    ASSERT_TRUE(player::testing::eventually([&] {
      return thread.post([done, fn] {
        fn();
        done->set_value();
      });
    }));
    // The bound only turns a hang into a failure.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  void onJs(std::function<void()> fn) {
    waitFor(std::move(fn));
    waitFor([] {});
  }

  // Starts the runtime and defines the test helpers.
  void start() {
    HostResult result;
    onJs([&] { result = host->start(); });
    ASSERT_FALSE(result) << result->message;
    run(kRigPrelude);
  }

  void run(const std::string& code) {
    HostResult result;
    onJs([&] { result = host->run([&](jsi::Runtime& rt) { evaluate(rt, code); }); });
    ASSERT_FALSE(result) << result->message << "\nin: " << code;
  }

  // The value of an expression as a string, in its own guarded call.
  std::string text(const std::string& expression) {
    std::string value;
    onJs([&] {
      HostResult failure = host->run([&](jsi::Runtime& rt) {
        value = evaluate(rt, "String(" + expression + ")").getString(rt).utf8(rt);
      });
      if (failure) value = "<failed: " + failure->message + ">";
    });
    return value;
  }

  // JS thread.
  jsi::Runtime& runtime() { return *host->runtime(); }
  js::V8Runtime& v8() { return static_cast<js::V8Runtime&>(*host->runtime()); }

  // JS thread: the binding behind the engine object a global names.
  std::shared_ptr<binding::EngineBinding> bindingOf(const std::string& global) {
    jsi::Runtime& rt = runtime();
    return rt.global().getPropertyAsObject(rt, global.c_str()).getHostObject<binding::EngineHostObject>(rt)->binding();
  }

  std::vector<std::string> diagnosticsNow() {
    std::lock_guard lock(mutex_);
    return diagnostics;
  }
  std::vector<std::string> failuresNow() {
    std::lock_guard lock(mutex_);
    return failures;
  }
  // Bounded: false when no diagnostic arrives.
  bool waitForDiagnostics(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return diagnostics.size() >= count; });
  }

  static jsi::Value evaluate(jsi::Runtime& runtime, const std::string& code) {
    return runtime.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "audiojs-test.js");
  }

  JsThread thread;
  std::unique_ptr<ScriptHost> host;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> diagnostics;
  std::vector<std::string> failures;
};

// One expression and the text it must give.
struct JsCase {
  const char* expression;
  const char* expected;
};

inline void expectCases(AudioRig& rig, const std::vector<JsCase>& cases) {
  for (const JsCase& c : cases) EXPECT_EQ(rig.text(c.expression), c.expected) << c.expression;
}

}  // namespace tavrin::audiojs
