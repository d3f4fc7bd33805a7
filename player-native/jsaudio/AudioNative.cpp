/*
 * Puts the audio engine factory, the live-input controls and the engine switches in front of
 * JavaScript as the global __tavrinAudioNative. Arguments pass through accessors to
 * AudioNativeHost or an EngineBinding; bad ones raise a BindingError, which define turns into a
 * JavaScript Error. Realtime engines and live input share the host's one mixer, which
 * installAudioNative also returns to its caller, while offline engines are made without it. The
 * functions reach the shared state weakly, so they stop working once the global's object and the
 * caller's keep pointer have both let it go.
 */
#include "jsaudio/AudioNative.h"

#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "audiohost/EngineSelfTest.h"
#include "jsaudio/EngineHostObject.h"
#include "binding/BindingError.h"
#include "binding/JsiValues.h"
#include "host/BindingGlobal.h"

namespace tavrin::binding {

namespace {

// Thrown when the argument is not an object at all; a bad property gets its own message naming
// that property.
constexpr const char* kOptionsShape = "createEngine takes { sampleRate, outputChannels, inputChannels, mode }";
constexpr const char* kLiveShape = "startLiveInput takes { first, count, deviceId? }";

// What the global's object and functions share; the functions hold it weakly.
struct AudioNativeState final : jsi::NativeState {
  AudioNativeState(std::shared_ptr<JsCallScheduler> s, std::shared_ptr<AudioNativeHost> h)
      : scheduler(std::move(s)), host(std::move(h)) {}
  // Destroyed host first, then scheduler.
  std::shared_ptr<JsCallScheduler> scheduler;
  std::shared_ptr<AudioNativeHost> host;
};

// Reads a required number. A missing property and one of another kind end the same way, because
// isNumber starts false and only a Number sets it. NaN and infinities pass, so the caller must
// check the range.
double readOptionNumber(const ValueAccessor& options, const char* function, std::string_view key) {
  double number = 0;
  bool isNumber = false;
  options.readProperty(key, [&](const ValueAccessor& value) {
    isNumber = value.getKind() == ValueKind::Number;
    if (isNumber) number = value.getNumber();
  });
  if (!isNumber) throw BindingError(std::string(function) + ": " + std::string(key) + " is not a number");
  return number;
}

// Reads a required whole number with both ends of the range allowed: for outputChannels, 1 to 64,
// both 1 and 64 pass while 0, 65 and 2.5 are refused. numberMessage affects only a value that is
// not a number: true says just that, false gives the full range text.
std::uint32_t readOptionCount(const ValueAccessor& options, const char* function, std::string_view key,
                              std::uint32_t low, std::uint32_t high, bool numberMessage) {
  double number = 0;
  bool isNumber = false;
  options.readProperty(key, [&](const ValueAccessor& value) {
    isNumber = value.getKind() == ValueKind::Number;
    if (isNumber) number = value.getNumber();
  });
  const std::string range = std::string(function) + ": " + std::string(key) + " is not an integer from " +
                            std::to_string(low) + " to " + std::to_string(high);
  if (!isNumber) throw BindingError(numberMessage ? std::string(function) + ": " + std::string(key) + " is not a number" : range);
  // These tests must come before the cast, since converting a double that does not fit
  // std::uint32_t is undefined behaviour.
  if (!std::isfinite(number) || std::trunc(number) != number || number < low || number > high) throw BindingError(range);
  return static_cast<std::uint32_t>(number);
}

// A string option; any other value reads as the empty string. `kind` receives the value's kind.
std::string readOptionString(const ValueAccessor& options, std::string_view key, ValueKind* kind = nullptr) {
  std::string text;
  options.readProperty(key, [&](const ValueAccessor& value) {
    // The kind goes out before the string test, so a caller can tell an absent option from one of
    // the wrong kind, although both leave the text empty.
    if (kind) *kind = value.getKind();
    if (value.getKind() == ValueKind::String) text = value.getString();
  });
  return text;
}

// Lets a function called with too few arguments see undefined rather than read past the array. The
// shared value can serve every runtime because undefined refers to nothing in a runtime's heap,
// and being static it outlives the returned reference.
const jsi::Value& nativeArgument(const jsi::Value* args, std::size_t count, std::size_t index) {
  static const jsi::Value kUndefined;
  return index < count ? args[index] : kUndefined;
}

// For createEngine the text is "Error: __tavrinAudioNative.createEngine outlived its player".
std::string outlived(const char* name) { return std::string("Error: __tavrinAudioNative.") + name + " outlived its player"; }

// A host function over the state, turning a BindingError into a plain Error with its text.
template <class Body>
void define(jsi::Runtime& runtime, jsi::Object& object, const std::shared_ptr<AudioNativeState>& state,
            const char* name, unsigned length, Body body) {
  // The texts live as long as the process: the function keeps only a pointer.
  static std::mutex textsMutex;
  // Map nodes do not move when others are inserted, so a c_str pointer handed out earlier stays
  // valid. Entries must never be erased or changed, as functions may still point at them.
  static std::map<std::string, std::string, std::less<>> texts;
  const char* text = nullptr;
  {
    // The map is shared by the whole process, so installs for runtimes on different threads could
    // reach it at once.
    std::lock_guard lock(textsMutex);
    // A second install finds the name already present and reuses its text, so the map grows by
    // function name and not by player.
    text = texts.try_emplace(name, outlived(name)).first->second.c_str();
  }
  object.setProperty(runtime, name,
                     player::weakHostFunction(
                         runtime, name, length, state, text,
                         [body = std::move(body)](jsi::Runtime& rt, AudioNativeState& held, const jsi::Value&,
                                                  const jsi::Value* args, std::size_t count) -> jsi::Value {
                           // Only BindingError is converted. A jsi::JSError, such as the one from
                           // engineOf, passes through with its own text.
                           try {
                             return body(rt, held, args, count);
                           } catch (const BindingError& e) {
                             throw jsi::JSError(rt, e.what());
                           }
                         }));
}

// The engine argument of the three engine switches.
std::shared_ptr<EngineBinding> engineOf(jsi::Runtime& rt, const jsi::Value& value, const char* function) {
  // The host object's type is tested before it is fetched, so a number, null, a plain object or
  // another binding's host object all reach the error below.
  if (value.isObject()) {
    const jsi::Object object = value.getObject(rt);
    if (object.isHostObject<EngineHostObject>(rt)) return object.getHostObject<EngineHostObject>(rt)->binding();
  }
  throw jsi::JSError(rt, std::string(function) + ": the engine is not one createEngine made");
}

}  // namespace

std::shared_ptr<LiveInputPlatform> LiveInputPlatforms::get() {
  static std::mutex mutex;
  static std::shared_ptr<LiveInputPlatform> held;
  std::lock_guard lock(mutex);
  return held;
}

// The mixer is shared because engine bindings, a running live input and the installer's caller can
// each hold it beyond this object. The platform source may be empty, which is why each use tests
// it first.
AudioNativeHost::AudioNativeHost(PlatformSource source)
    : mixer(std::make_shared<host::HostMixer>()), platforms(std::move(source)) {}

// Options are checked in a fixed order, so with several bad ones the error names the first of
// sampleRate, outputChannels, inputChannels and mode. No engine is made until the numbers have
// passed.
std::shared_ptr<EngineBinding> AudioNativeHost::createEngine(const ValueAccessor& options) {
  constexpr const char* kFunction = "createEngine";
  if (options.getKind() != ValueKind::Object) throw BindingError(kOptionsShape);
  const double sampleRate = readOptionNumber(options, kFunction, "sampleRate");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(sampleRate > 0 && sampleRate <= kMaxSampleRate))
    throw BindingError("createEngine: sampleRate is not a number above 0 and at most 192000");
  const std::uint32_t outputs = readOptionCount(options, kFunction, "outputChannels", 1, 64, true);
  const std::uint32_t inputs = readOptionCount(options, kFunction, "inputChannels", 0, 16, true);
  const std::string mode = readOptionString(options, "mode");
  if (mode == "realtime") {
    // A null engine means that no slot was free; it is reported as an error and nothing needs
    // undoing.
    host::EngineHost* engine = mixer->createEngine(sampleRate, inputs, outputs);
    if (engine == nullptr)
      throw BindingError("createEngine: the host already plays " + std::to_string(host::HostMixer::kSlots) + " engines");
    try {
      return EngineBinding::makeRealtime(mixer, engine);
    } catch (...) {
      // Nothing holds the engine yet: left alone it would keep its slot for the runtime's life.
      mixer->disposeEngine(engine);
      throw;
    }
  }
  if (mode == "offline") {
    if (inputs != 0)
      throw BindingError("createEngine: an offline engine takes no input channels, since an export never captures");
    return EngineBinding::makeOffline(sampleRate, outputs);
  }
  // A missing mode or one that is not a string was read as the empty string and is refused here as
  // well.
  throw BindingError("createEngine: mode is not 'realtime' or 'offline'");
}

void AudioNativeHost::setOutputGain(const ValueAccessor& gain) {
  // The kind is tested first, so getNumber runs only on a number.
  if (gain.getKind() != ValueKind::Number || !std::isfinite(gain.getNumber()))
    throw BindingError("setOutputGain: the gain is not a finite number");
  mixer->setOutputGain(gain.getNumber());
}

double AudioNativeHost::readOutputPeak() { return static_cast<double>(mixer->takeOutputPeak()); }

void AudioNativeHost::setHostInputEnabled(const ValueAccessor& enabled) {
  // There is no truthiness conversion: 1 or "true" is refused.
  if (enabled.getKind() != ValueKind::Boolean) throw BindingError("setHostInputEnabled: enabled is not a boolean");
  mixer->setHostInputEnabled(enabled.getBoolean());
}

// Answers true only when a platform began capturing. Bad options throw before anything is touched,
// so they leave a running live input as it was.
bool AudioNativeHost::startLiveInput(const ValueAccessor& options) {
  constexpr const char* kFunction = "startLiveInput";
  if (options.getKind() != ValueKind::Object) throw BindingError(kLiveShape);
  const std::uint32_t channels = readOptionCount(options, kFunction, "count", 1, 2, false);
  // The count is read first because it sets the limit here: a count of 2 allows first from 0 to 14
  // and a count of 1 from 0 to 15, so the last channel used is never above 15.
  const std::uint32_t first = readOptionCount(options, kFunction, "first", 0, 16 - channels, false);
  ValueKind kind = ValueKind::Undefined;
  const std::string deviceId = readOptionString(options, "deviceId", &kind);
  // An absent deviceId is allowed and goes on as the empty string. The limit counts the bytes of
  // the string, not its characters.
  if ((kind != ValueKind::Undefined && kind != ValueKind::String) || deviceId.size() > kMaxDeviceIdBytes)
    throw BindingError("startLiveInput: deviceId is not a string of at most 512 bytes");

  const std::shared_ptr<LiveInputPlatform> platform = platforms ? platforms() : nullptr;
  // The earlier capture is stopped before configure changes the channels, and the new one starts
  // only after them.
  if (platform) platform->stop();
  mixer->liveInput.configure(channels, first);
  if (platform) {
    // The live input lives inside the mixer: the platform's reference keeps the mixer.
    if (platform->start(std::shared_ptr<host::LiveInput>(mixer, &mixer->liveInput), deviceId, channels)) return true;
    // A refused start is still followed by a stop, so the platform is left in the same state as
    // after stopLiveInput.
    platform->stop();
  }
  // Reached both without a platform and after a refused start; it undoes the configure above.
  mixer->liveInput.turnOff();
  return false;
}

// Stops the platform before turning the mixer's side off. The mixer's side is turned off even when
// there is no platform.
void AudioNativeHost::stopLiveInput() {
  if (const std::shared_ptr<LiveInputPlatform> platform = platforms ? platforms() : nullptr) platform->stop();
  mixer->liveInput.turnOff();
}

std::vector<LiveInputPort> AudioNativeHost::listLiveInputs() {
  const std::shared_ptr<LiveInputPlatform> platform = platforms ? platforms() : nullptr;
  return platform ? platform->list() : std::vector<LiveInputPort>{};
}

// The values are matched to the fields of LiveInputStats by position, so the two orders must
// agree. Each is read by its own call, so during capture they need not describe the same instant.
LiveInputStats AudioNativeHost::readLiveInputStats() const {
  const host::LiveInput& input = mixer->liveInput;
  return {input.captured(), input.overruns(), input.underruns(), input.isLost()};
}

std::shared_ptr<host::HostMixer> installAudioNative(jsi::Runtime& runtime, std::shared_ptr<JsCallScheduler> scheduler,
                                                    std::shared_ptr<void>* keep) {
  // The host gets the function and not its result, so the platform is looked up again on each
  // live-input call.
  auto host = std::make_shared<AudioNativeHost>(&LiveInputPlatforms::get);
  auto state = std::make_shared<AudioNativeState>(std::move(scheduler), host);
  jsi::Object object(runtime);
  object.setProperty(runtime, "version", 4);

  define(runtime, object, state, "selfTest", 0,
         [](jsi::Runtime& rt, AudioNativeState&, const jsi::Value*, std::size_t) -> jsi::Value {
           return jsi::String::createFromUtf8(rt, renderSelfTest());
         });
  define(runtime, object, state, "createEngine", 1,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const JsiTypes types(rt);
           std::shared_ptr<EngineBinding> binding = s.host->createEngine(JsiValueAccessor(types, nativeArgument(args, count, 0)));
           // Wrapping the binding in an EngineHostObject is what lets engineOf recognise the
           // engine when a script hands it back to one of the switches.
           return jsi::Object::createFromHostObject(rt, std::make_shared<EngineHostObject>(std::move(binding), s.scheduler));
         });
  define(runtime, object, state, "setOutputGain", 1,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const JsiTypes types(rt);
           s.host->setOutputGain(JsiValueAccessor(types, nativeArgument(args, count, 0)));
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "readOutputPeak", 0,
         [](jsi::Runtime&, AudioNativeState& s, const jsi::Value*, std::size_t) -> jsi::Value {
           return jsi::Value(s.host->readOutputPeak());
         });
  define(runtime, object, state, "setHostInputEnabled", 1,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const JsiTypes types(rt);
           s.host->setHostInputEnabled(JsiValueAccessor(types, nativeArgument(args, count, 0)));
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "setEngineInputEnabled", 2,
         [](jsi::Runtime& rt, AudioNativeState&, const jsi::Value* args, std::size_t count) -> jsi::Value {
           // The engine is resolved before the other argument is looked at, so a wrong engine is
           // reported first.
           const std::shared_ptr<EngineBinding> engine =
               engineOf(rt, nativeArgument(args, count, 0), "setEngineInputEnabled");
           const JsiTypes types(rt);
           engine->setInputEnabled(JsiValueAccessor(types, nativeArgument(args, count, 1)));
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "setEngineSourceEnabled", 3,
         [](jsi::Runtime& rt, AudioNativeState&, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const std::shared_ptr<EngineBinding> engine =
               engineOf(rt, nativeArgument(args, count, 0), "setEngineSourceEnabled");
           const JsiTypes types(rt);
           // A missing argument arrives as undefined, and judging it is left to the binding.
           engine->setSourceEnabled(JsiValueAccessor(types, nativeArgument(args, count, 1)),
                                    JsiValueAccessor(types, nativeArgument(args, count, 2)));
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "setEngineOutputTap", 2,
         [](jsi::Runtime& rt, AudioNativeState&, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const std::shared_ptr<EngineBinding> engine =
               engineOf(rt, nativeArgument(args, count, 0), "setEngineOutputTap");
           const JsiTypes types(rt);
           engine->setOutputTap(JsiValueAccessor(types, nativeArgument(args, count, 1)));
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "startLiveInput", 1,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value* args, std::size_t count) -> jsi::Value {
           const JsiTypes types(rt);
           return jsi::Value(s.host->startLiveInput(JsiValueAccessor(types, nativeArgument(args, count, 0))));
         });
  define(runtime, object, state, "stopLiveInput", 0,
         [](jsi::Runtime&, AudioNativeState& s, const jsi::Value*, std::size_t) -> jsi::Value {
           s.host->stopLiveInput();
           return jsi::Value::undefined();
         });
  define(runtime, object, state, "listLiveInputs", 0,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value*, std::size_t) -> jsi::Value {
           const std::vector<LiveInputPort> ports = s.host->listLiveInputs();
           jsi::Array result(rt, ports.size());
           for (std::size_t i = 0; i < ports.size(); ++i) {
             jsi::Object port(rt);
             port.setProperty(rt, "id", jsi::String::createFromUtf8(rt, ports[i].id));
             port.setProperty(rt, "name", jsi::String::createFromUtf8(rt, ports[i].name));
             result.setValueAtIndex(rt, i, port);
           }
           return result;
         });
  define(runtime, object, state, "readLiveInputStats", 0,
         [](jsi::Runtime& rt, AudioNativeState& s, const jsi::Value*, std::size_t) -> jsi::Value {
           const LiveInputStats stats = s.host->readLiveInputStats();
           jsi::Object result(rt);
           // JavaScript numbers are doubles, so counts are exact up to 2^53, or
           // 9,007,199,254,740,992.
           result.setProperty(rt, "frames", static_cast<double>(stats.frames));
           result.setProperty(rt, "lost", stats.lost);
           result.setProperty(rt, "overflows", static_cast<double>(stats.overflows));
           result.setProperty(rt, "underflows", static_cast<double>(stats.underflows));
           return result;
         });

  // Gives the object its own strong reference to the state. Without it and without keep, the weak
  // functions would lose the state as soon as this function returned.
  object.setNativeState(runtime, state);
  // Published last, so a script can only see the object with all its functions in place.
  runtime.global().setProperty(runtime, "__tavrinAudioNative", object);
  if (keep) *keep = state;
  return host->hostMixer();
}

}  // namespace tavrin::binding
