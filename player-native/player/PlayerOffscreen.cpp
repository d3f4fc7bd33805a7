// The host calls that wait for the program's answer (an offscreen frame, the saved state) and the one that
// hands saved state back.
#include <cmath>
#include <memory>
#include <string>

#include "host/ScriptHost.h"
#include "player/Answer.h"
#include "player/Player.h"
#include "player/ProgramCalls.h"
#include "runtime/ByteViews.h"
#include "runtime/JsonText.h"
#include "runtime/PlayerEvents.h"

namespace tavrin::player {

namespace {

constexpr const char* kSceneSource = "scene";
constexpr const char* kRenderFailed = "the offscreen render failed";
constexpr const char* kUnknownReason = "an unknown reason";
constexpr const char* kNothingSaved = "null";
// The head and tail together take 53 bytes (16,777,216 - 16,777,163), so the largest accepted
// state still fits in one message. Changing either text breaks the assertion below.
constexpr size_t kMaxStateBytes = Player::kMaxMessageBytes - kStateLoadHead.size() - kStateLoadTail.size();
static_assert(kMaxStateBytes == 16'777'163);

// ---- argument readers ----

bool isOffscreenSide(uint32_t side) { return side > 0 && side <= Player::kMaxOffscreenSide; }

// Why the program refused to render, as its rejection value says it.
std::string refusalMessage(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  // Only a missing or undefined reason gets this text; a null reason goes on to String and reads
  // "null".
  if (count == 0 || args[0].isUndefined()) return kRenderFailed;
  const jsi::Value& reason = args[0];
  // A getter or a toString can run script here and throw, which ends in the unknown reason. An
  // object whose message is not a string falls through to String, so {message: 5} gives "[object
  // Object]".
  try {
    if (reason.isObject()) {
      const jsi::Value message = reason.getObject(runtime).getProperty(runtime, "message");
      if (message.isString()) return message.getString(runtime).utf8(runtime);
    }
    const jsi::Value text = runtime.global().getPropertyAsFunction(runtime, "String").call(runtime, reason);
    if (text.isString()) return text.getString(runtime).utf8(runtime);
  } catch (const jsi::JSError&) {
  }
  return kUnknownReason;
}

}  // namespace

// Posts the render to the JS thread and blocks the calling thread until the answer is settled or
// the configured time limit passes.
TavrinPlayerStatus Player::renderOffscreen(uint32_t width, uint32_t height, double timeMs, uint8_t* rgba,
                                           size_t capacity) {
  if (!isOffscreenSide(width) || !isOffscreenSide(height) || !rgba || !isFrameTime(timeMs))
    return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // With both sides already checked, the product is at most 16384 * 16384 * 4 = 1,073,741,824
  // bytes, which fits even a 32-bit size_t. A 1920 by 1080 frame needs 8,294,400.
  const size_t length = size_t{width} * height * 4;
  if (capacity < length) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // Waiting here on the JS thread would block the one thread that can run the task.
  if (onJsThread()) return TAVRIN_PLAYER_ON_JS_THREAD;
  // Shared, because the task and the promise callbacks may still hold it after this call has timed
  // out and returned.
  auto answer = std::make_shared<Answer>(rgba, length);
  if (!postTask([this, answer, width, height, timeMs] { renderTask(answer, width, height, timeMs); }))
    return TAVRIN_PLAYER_QUEUE_FULL;
  return answer->wait(config_.timeLimitMs);
}

void Player::renderTask(const std::shared_ptr<Answer>& answer, uint32_t width, uint32_t height, double timeMs) {
  // Starts as a failure, so that a missing host fails the answer instead of leaving the caller to
  // wait out its limit.
  HostResult failure = HostFailure{HostFailureKind::stopped, {}};
  if (host_) {
    failure = host_->run([&](jsi::Runtime& runtime) {
      jsi::Object options(runtime);
      options.setProperty(runtime, "width", static_cast<double>(width));
      options.setProperty(runtime, "height", static_cast<double>(height));
      options.setProperty(runtime, "timeMs", timeMs);
      const jsi::Value argument(runtime, options);
      // A result that is not an object throws here, so the program must return a promise or
      // another object with a then method.
      const jsi::Object promise = callProgram(runtime, "renderOffscreen", &argument, 1).asObject(runtime);
      // Holds the answer by value, since it can run after renderTask has returned.
      auto onRendered = jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, "onRendered"), 1,
          [answer](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
            if (count > 0 && args[0].isObject()) {
              const jsi::Value pixels = args[0].getObject(rt).getProperty(rt, "pixels");
              // Only a plain ArrayBuffer counts; a typed array in "pixels" fails the answer.
              if (pixels.isObject() && pixels.getObject(rt).isArrayBuffer(rt)) {
                // A buffer the program detached holds no bytes.
                const ByteView bytes = bufferBytes(rt, pixels.getObject(rt).getArrayBuffer(rt));
                answer->settle(TAVRIN_PLAYER_OK, bytes.data, bytes.size);
                return jsi::Value::undefined();
              }
            }
            answer->fail();
            return jsi::Value::undefined();
          });
      auto onRefused = jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, "onRefused"), 1,
          [this, answer](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
            // A late rejection still tells the host, although its caller has stopped waiting.
            deliver(runtimeErrorJson(refusalMessage(rt, args, count), kSceneSource));
            answer->fail();
            return jsi::Value::undefined();
          });
      // Both callbacks hang on the same then, so an exception in onRendered does not lead to
      // onRefused.
      promise.getPropertyAsFunction(runtime, "then").callWithThis(runtime, promise, onRendered, onRefused);
    });
  }
  // Success settles nothing here: the answer stays open until one of the callbacks runs.
  if (failure) answer->fail();
}

// The callback runs on the calling thread, before the return and only on success. The bytes belong
// to the answer, so the host must copy what it wants to keep.
TavrinPlayerStatus Player::saveState(TavrinPlayerBytesCallback callback, void* user) {
  if (!callback) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (onJsThread()) return TAVRIN_PLAYER_ON_JS_THREAD;
  auto answer = std::make_shared<Answer>();
  if (!postTask([this, answer] { saveTask(answer); })) return TAVRIN_PLAYER_QUEUE_FULL;
  const TavrinPlayerStatus status = answer->wait(config_.timeLimitMs);
  if (status == TAVRIN_PLAYER_OK) {
    const std::string& bytes = answer->bytes();
    callback(user, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return status;
}

// Unlike a render, this settles the answer before the task ends: saveState must return its string
// directly, and a promise counts as a failure.
void Player::saveTask(const std::shared_ptr<Answer>& answer) {
  std::string text;
  HostResult failure = HostFailure{HostFailureKind::stopped, {}};
  if (host_) {
    failure = host_->run([&](jsi::Runtime& runtime) {
      const jsi::Value result = callProgram(runtime, "saveState");
      if (result.isString()) text = result.getString(runtime).utf8(runtime);
    });
  }
  // Any result that is not a string leaves the text empty and fails too.
  if (failure || text.empty()) {
    // A failed call is kept apart from the text "null", which means the program ran but has
    // nothing to save.
    answer->fail();
  } else if (text == kNothingSaved) {
    answer->settle(TAVRIN_PLAYER_UNAVAILABLE, nullptr, 0);
  } else {
    answer->settle(TAVRIN_PLAYER_OK, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

// Does not wait: success means the message was queued, not that the program has taken the state.
TavrinPlayerStatus Player::loadState(const uint8_t* state, size_t length) {
  if (!state || length == 0) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // The size first: a state too large for any message is refused before it is read.
  if (length > kMaxStateBytes) return TAVRIN_PLAYER_TOO_LARGE;
  // Saved state goes into the message unescaped: exactly one value that the program's JSON.parse reads back.
  if (!isEngineJsonText(state, length)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // The message owns its text, as the task may run after the caller has released its buffer.
  std::string message = stateLoadJson(std::string_view(reinterpret_cast<const char*>(state), length));
  if (!postToProgram(std::move(message))) return TAVRIN_PLAYER_QUEUE_FULL;
  return TAVRIN_PLAYER_OK;
}

}  // namespace tavrin::player
