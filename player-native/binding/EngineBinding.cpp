/*
 * Carries one audio engine's calls from JavaScript values to a native engine, which is either a
 * slot in a shared mixer or an offline renderer the binding owns. A typical call first checks the
 * state, then reads and checks its arguments, and only then touches the engine. The state lives in
 * disposed_ and rendering_, and engine() picks the host for both kinds. An offline render moves to
 * a worker thread: startOfflineRender sets rendering_, the worker hands its result to a callback,
 * and finishOfflineRender must follow before the engine takes calls again.
 */
#include "binding/EngineBinding.h"

#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <elem/ReturnCode.h>

#include "binding/BindingError.h"
#include "binding/EngineValues.h"
#include "binding/SharedResource.h"
#include "kernels/derive/WavetablePyramid.h"

namespace tavrin::binding {

namespace {

constexpr const char* kDisposed = "the engine is disposed";
constexpr const char* kRendering = "the engine is rendering offline, and takes no other call until its render resolves";
// A double holds integers up to this size exactly, so an event time or index that passes can be
// cast to int64 without loss.
constexpr double kEventLimit = 9007199254740992.0;  // 2^53
constexpr std::uint64_t kLargestGroup = 126;  // the largest group the ring takes in one push
constexpr std::uint64_t kMaxBlocks = host::OfflineRender::kMaxBlocks;
constexpr std::uint64_t kMaxFrames = host::OfflineRender::kMaxFrames;

double readNumber(const ValueAccessor& value, std::string_view name) {
  if (value.getKind() != ValueKind::Number) throw BindingError(std::string(name) + " is not a number");
  return value.getNumber();
}

// Both bounds are inclusive. NaN and the infinities fail the finite test, and 3.5 fails because
// trunc gives 3. The result stays a double, which callers can cast once the range has been
// checked.
double readInteger(const ValueAccessor& value, std::int64_t low, std::int64_t high, std::string_view name) {
  const double x = readNumber(value, name);
  if (!std::isfinite(x) || std::trunc(x) != x || x < static_cast<double>(low) || x > static_cast<double>(high))
    throw BindingError(std::string(name) + " is not an integer from " + std::to_string(low) + " to " +
                       std::to_string(high));
  return x;
}

bool readBoolean(const ValueAccessor& value, const char* message) {
  if (value.getKind() != ValueKind::Boolean) throw BindingError(message);
  return value.getBoolean();
}

bool withinEventLimit(double x) { return std::isfinite(x) && std::trunc(x) == x && std::fabs(x) <= kEventLimit; }

elem::js::Value toEvent(std::string type, elem::js::Value payload) {
  return elem::js::Object{{"event", std::move(payload)}, {"type", elem::js::Value(std::move(type))}};
}

DeriveOutcome refusedDerivation(std::string message) { return {false, std::move(message), {}}; }

}  // namespace

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::shared_ptr<EngineBinding> EngineBinding::makeRealtime(std::shared_ptr<host::HostMixer> mixer,
                                                           host::EngineHost* engine) {
  std::shared_ptr<EngineBinding> binding(new EngineBinding());
  // Read while the mixer argument is still held, since it is moved from below. Slot and generation
  // together let the destructor name this engine even after the slot has been reused.
  binding->generation_ = mixer->getGeneration(engine);
  binding->slot_ = engine->slotIndex;
  binding->host_ = engine;
  binding->mixer_ = std::move(mixer);
  return binding;
}

std::shared_ptr<EngineBinding> EngineBinding::makeOffline(double sampleRate, std::uint64_t outputs) {
  std::shared_ptr<EngineBinding> binding(new EngineBinding());
  binding->offline_ = std::make_unique<host::OfflineRender>(sampleRate, outputs);
  return binding;
}

// Acts only for a realtime binding dropped without dispose: an offline one has no mixer_, and
// dispose clears host_.
EngineBinding::~EngineBinding() {
  // The slot may already hold another engine: the mixer checks the generation at its next collection.
  if (mixer_ && host_ != nullptr) mixer_->requestDispose(slot_, generation_);
}

// Has to run before engine() is used, because after dispose both host_ and offline_ are null.
// While rendering_ is set the worker is using offline_, so other calls are kept out.
void EngineBinding::checkUsable() const {
  if (disposed_) throw BindingError(kDisposed);
  if (rendering_) throw BindingError(kRendering);
}

// checkUsable must come first. Disposal empties offline_, so isOffline() turns false and a
// disposed offline engine would otherwise be reported as one that plays in real time.
void EngineBinding::checkOffline(const char* operation) const {
  checkUsable();
  if (!isOffline())
    throw BindingError(std::string(operation) + " is an offline engine's call, and this engine plays in real time");
}

// The same order matters here: a disposed offline engine would pass the isOffline() test, and the
// caller would then go through a null mixer_.
void EngineBinding::requireRealtime(const char* message) const {
  checkUsable();
  if (isOffline()) throw BindingError(message);
}

host::EngineHost& EngineBinding::engine() const { return host_ != nullptr ? *host_ : offline_->host; }

// Converts and validates the whole batch before anything changes, so a throw from either step
// leaves graph_ and the engine as they were. A nonzero code from the engine is not thrown: it
// comes back as success false with the code's description.
EngineResult EngineBinding::applyInstructions(const ValueAccessor& batch, CostMeter* meter) {
  checkUsable();
  elem::js::Value value = toEngineValue(batch, "batch");
  const std::vector<Edge> edges = validateBatch(value, graph_, meter);
  // Recorded before the engine sees the batch, and kept whatever it answers.
  graph_.add(edges);
  const int code = engine().applyInstructions(value.getArray());
  return {code == 0, std::string(elem::ReturnCode::describe(code))};
}

elem::js::Value EngineBinding::drainEvents() {
  checkUsable();
  elem::js::Array drained;
  elem::GraphNode<double>::EventHandler handler = [&drained](const std::string& type, elem::js::Value payload) {
    drained.push_back(toEvent(type, std::move(payload)));
  };
  engine().drainEvents(handler);
  host::EngineNotice notice;
  while (engine().takeNotice(notice)) {
    const char* kind = host::noticeKindName(notice.kind);
    drained.push_back(toEvent("notice", elem::js::Object{
                                            {"kind", elem::js::Value(std::string(*kind != 0 ? kind : "unknown"))},
                                            {"sampleTime", elem::js::Value(static_cast<double>(notice.sampleTime))},
                                            {"value", elem::js::Value(notice.value)},
                                        }));
  }
  // Draining also runs the mixer's collection, the point at which it looks at disposals requested
  // by destroyed bindings.
  if (!isOffline()) mixer_->collect();
  return elem::js::Value(std::move(drained));
}

host::EngineClock EngineBinding::clock() {
  checkUsable();
  return engine().clock();
}

// Starts from the engine's own figures and overwrites those kept elsewhere. For a realtime engine
// four fields come from mixer_->stats(), which takes no engine, so they describe the mixer and not
// this engine's share.
host::EngineStats EngineBinding::stats() const {
  checkUsable();
  host::EngineStats merged = engine().stats();
  if (isOffline()) {
    merged.environmentCorrections = offline_->stats().environmentCorrections;
  } else {
    const host::EngineStats mix = mixer_->stats();
    merged.underruns = mix.underruns;
    merged.environmentCorrections = mix.environmentCorrections;
    merged.renderFrames = mix.renderFrames;
    merged.renderNanoseconds = mix.renderNanoseconds;
  }
  return merged;
}

EngineResult EngineBinding::addSharedResource(const ValueAccessor& name, const ValueAccessor& buffer) {
  checkUsable();
  ResourceInput input = validateResource(name, buffer);
  if (!input.ok) return {false, std::move(input.message)};
  const auto result = engine().addSharedResource(input.name, input.channels);
  return {result.ok, result.message};
}

// Uses no member of the binding, hence no checkUsable. It works in stages: argument kinds, params,
// channel lengths, samples, derivation. A refusal in one stage returns before the next begins.
DeriveOutcome EngineBinding::deriveResource(const ValueAccessor& kind, const ValueAccessor& params,
                                            const ValueAccessor& channels, CostMeter* meter) const {
  constexpr const char* kParams = "params must be an Array<number>";
  constexpr const char* kChannels = "channels must be an Array<Float32Array>";
  if (kind.getKind() != ValueKind::String) return refusedDerivation("kind must be a string type");
  if (params.getKind() != ValueKind::Array) return refusedDerivation(kParams);
  if (channels.getKind() != ValueKind::Array) return refusedDerivation(kChannels);

  std::vector<double> numbers;
  bool numeric = true;
  const std::uint64_t paramCount = params.getLength();
  // The callback cannot return from the method, so it clears numeric; the loop then stops at the
  // first element that is not a number, and the partial list is dropped.
  for (std::uint64_t i = 0; i < paramCount && numeric; ++i) {
    params.readElement(i, [&](const ValueAccessor& element) {
      if (element.getKind() != ValueKind::Number) {
        numeric = false;
        return;
      }
      numbers.push_back(element.getNumber());
    });
  }
  if (!numeric) return refusedDerivation(kParams);

  // Lengths first, so an oversized request copies nothing.
  const std::uint64_t channelCount = channels.getLength();
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  bool typed = true;
  for (std::uint64_t c = 0; c < channelCount && typed; ++c) {
    channels.readElement(c, [&](const ValueAccessor& element) {
      if (element.getKind() != ValueKind::Float32Array) {
        typed = false;
        return;
      }
      lengths.push_back(element.getLength());
      total += lengths.back();
    });
    // Stopping here can leave lengths shorter than channelCount; the check on total below returns
    // before the copy loop could index past its end.
    if (total > kMaxResourceSamples) break;
  }
  if (!typed) return refusedDerivation(kChannels);
  if (total > kMaxResourceSamples) return refusedDerivation("channels hold more than 33554432 samples");

  std::vector<derive::Channel> samples(channelCount);
  for (std::uint64_t c = 0; c < channelCount; ++c) {
    samples[c].resize(lengths[c]);
    channels.readElement(c, [&](const ValueAccessor& element) {
      if (element.getKind() != ValueKind::Float32Array) throw BindingError(kChannels);
      element.copyFloat32(samples[c].data(), lengths[c]);
    });
  }
  derive::DeriveCharge charge;
  if (meter) charge = [meter](std::uint64_t units) { return meter->charge(units); };
  derive::DeriveResult derived = derive::deriveResource(kind.getString(), numbers, samples, charge);
  return {derived.ok, std::move(derived.text), std::move(derived.channels)};
}

void EngineBinding::pruneSharedResources() {
  checkUsable();
  engine().pruneSharedResources();
}

std::vector<std::string> EngineBinding::listSharedResources() const {
  checkUsable();
  return engine().listSharedResources();
}

std::set<std::int64_t> EngineBinding::gc() {
  checkUsable();
  std::set<std::int64_t> removed = engine().gc();
  // Drops the ids the engine has just removed, so that later batches are validated against the
  // nodes it still has.
  graph_.remove(removed);
  return removed;
}

void EngineBinding::reset() {
  checkUsable();
  engine().reset();
}

void EngineBinding::setPlaying(const ValueAccessor& playing) {
  requireRealtime("an offline engine does not play; it renders");
  const bool on = readBoolean(playing, "playing is not a boolean");
  mixer_->setPlaying(host_, on);
}

void EngineBinding::setGain(const ValueAccessor& gain, const ValueAccessor& ramp) {
  requireRealtime("setGain: an offline engine plays in no mix");
  const double g = readNumber(gain, "setGain: the gain");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(g >= 0.0 && g <= 1.0)) throw BindingError("setGain: the gain is not a number from 0 to 1");
  const double frames = readInteger(ramp, 0, static_cast<std::int64_t>(host::HostMixer::kMaxRampFrames),
                                    "setGain: the ramp's frames");
  mixer_->setEngineGain(host_, g, static_cast<std::uint64_t>(frames));
}

void EngineBinding::setInputEnabled(const ValueAccessor& enabled) {
  requireRealtime("setEngineInputEnabled: an offline engine takes no input, since an export never captures");
  const bool on = readBoolean(enabled, "setEngineInputEnabled: enabled is not a boolean");
  mixer_->setEngineInputEnabled(host_, on);
}

// Turns { kind, slot } into the mixer's source number: 0 is the microphone, and 1 to kSources are
// searched for an open entry whose kind and slot both match. For linkAudio in slot 2 the entry
// needs isLinkAudio true and sourceSlot 2.
void EngineBinding::setSourceEnabled(const ValueAccessor& source, const ValueAccessor& enabled) {
  requireRealtime("setEngineSourceEnabled: an offline engine takes no input, since an export never captures");
  if (source.getKind() != ValueKind::Object || enabled.getKind() != ValueKind::Boolean)
    throw BindingError("setEngineSourceEnabled: takes a { kind, slot } source and a boolean");
  const bool on = enabled.getBoolean();
  std::string kind;
  double slot = -1;
  source.readProperty("kind", [&](const ValueAccessor& v) {
    if (v.getKind() == ValueKind::String) kind = v.getString();
  });
  source.readProperty("slot", [&](const ValueAccessor& v) {
    if (v.getKind() == ValueKind::Number) slot = v.getNumber();
  });
  // Runs before the kind is looked at, so a microphone needs a slot from 0 to 15 as well, though
  // its value is then ignored. A missing slot is still -1 here and is refused.
  if (!(std::trunc(slot) == slot && slot >= 0 && slot <= 15))
    throw BindingError("setEngineSourceEnabled: the slot is not a whole number from 0 to 15");
  if (kind == "microphone") {
    mixer_->setEngineSourceEnabled(host_, 0, on);
    return;
  }
  const bool link = kind == "linkAudio";
  if (!link && kind != "ndiAudio")
    throw BindingError("setEngineSourceEnabled: the kind is not microphone, ndiAudio or linkAudio");
  auto& sources = mixer_->inputSources;
  for (int number = 1; number <= host::HostInputSources::kSources; ++number) {
    if (!sources.isOpen(number)) continue;
    const auto& entry = sources.entry(number);
    if (entry.isLinkAudio != link || entry.sourceSlot != static_cast<std::uint32_t>(slot)) continue;
    if (mixer_->setEngineSourceEnabled(host_, number, on)) return;
    break;
  }
  throw BindingError("setEngineSourceEnabled: no source of that kind holds that slot in this build");
}

void EngineBinding::setOutputTap(const ValueAccessor& on) {
  requireRealtime("setEngineOutputTap: an offline engine has no output to tap");
  const bool tap = readBoolean(on, "setEngineOutputTap: on is not a boolean");
  mixer_->setEngineOutputTap(host_, tap);
}

// A second call does nothing. During an offline render checkUsable throws, which keeps offline_
// from being freed under the worker.
void EngineBinding::dispose() {
  if (disposed_) return;
  checkUsable();
  if (!isOffline()) {
    mixer_->disposeEngine(host_);
    host_ = nullptr;
  } else {
    offline_.reset();
  }
  disposed_ = true;
}

void EngineBinding::pushParamValueEvent(const ValueAccessor& offset, const ValueAccessor& index,
                                        const ValueAccessor& value) {
  checkOffline("pushParamValueEvent");
  const double o = readInteger(offset, INT32_MIN, INT32_MAX, "the offset");
  const double i = readInteger(index, INT32_MIN, INT32_MAX, "the index");
  const double v = readNumber(value, "the value");
  engine().pushParamValueEvent(static_cast<std::int32_t>(o), static_cast<std::int32_t>(i), v);
}

void EngineBinding::setCurrentTime(const ValueAccessor& time) {
  checkOffline("setCurrentTime");
  const double t = readInteger(time, INT32_MIN, INT32_MAX, "the time");
  engine().moveClock(static_cast<std::int64_t>(t));
}

// Triples lie flat: [480, 3, 0.5, 960, 3, 0.25] gives an event at 480 and one at 960, both for
// index 3. One bad triple refuses the whole list, and an empty array gives an empty list.
std::vector<host::ParamEventToSchedule> EngineBinding::readParamEvents(const ValueAccessor& events) const {
  if (events.getKind() != ValueKind::Float64Array)
    throw BindingError("the events are not a Float64Array of (sample time, index, value) triples");
  const std::uint64_t length = events.getLength();
  if (length % 3 != 0)
    throw BindingError("the events hold " + std::to_string(length) +
                       " numbers, not whole (sample time, index, value) triples");
  std::vector<double> numbers(length);
  events.copyFloat64(numbers.data(), length);
  std::vector<host::ParamEventToSchedule> out;
  out.reserve(length / 3);
  for (std::uint64_t k = 0; k < length / 3; ++k) {
    const double time = numbers[3 * k];
    const double index = numbers[3 * k + 1];
    if (!withinEventLimit(time))
      throw BindingError("event " + std::to_string(k) + ": the sample time is not an integer within ±2^53");
    // Casting a double outside the int64 range is undefined behaviour, so the limits are tested
    // before the casts. The third number is passed on unchecked.
    if (!withinEventLimit(index))
      throw BindingError("event " + std::to_string(k) + ": the index is not an integer within ±2^53");
    out.push_back({static_cast<std::int64_t>(time), static_cast<std::int64_t>(index), numbers[3 * k + 2]});
  }
  return out;
}

// Splits the events, in order, into runs whose sizes must add up to total; undefined gives no
// groups. With total 5, sizes 2 and 3 pass, 2 and 4 fail at the second because only 3 are left,
// and 2 and 2 fail at the end with a sum of 4.
std::vector<std::uint64_t> EngineBinding::readGroups(const ValueAccessor& groups, std::uint64_t total) const {
  if (groups.getKind() == ValueKind::Undefined) return {};
  if (groups.getKind() != ValueKind::Float64Array)
    throw BindingError("the groups are not a Float64Array of group sizes");
  const std::uint64_t count = groups.getLength();
  std::vector<double> sizes(count);
  groups.copyFloat64(sizes.data(), count);
  std::vector<std::uint64_t> out;
  out.reserve(count);
  std::uint64_t sum = 0;
  for (std::uint64_t j = 0; j < count; ++j) {
    const double size = sizes[j];
    const double left = static_cast<double>(total - sum);
    if (!(std::isfinite(size) && std::trunc(size) == size && size >= 1 && size <= left))
      throw BindingError("group " + std::to_string(j) + ": the size is not a whole number from 1 to the events left");
    out.push_back(static_cast<std::uint64_t>(size));
    sum += out.back();
  }
  if (sum != total)
    throw BindingError("the groups hold " + std::to_string(sum) + " events, not the " + std::to_string(total) +
                       " given");
  return out;
}

// Returns how many events were accepted, which may be fewer than given. Of scheduleParamGroup's
// answers, 0 counts the group in, 2 ends the scheduling, and any other skips that group and goes
// on. Without groups each event is offered alone.
std::uint64_t EngineBinding::schedule(const std::vector<host::ParamEventToSchedule>& events,
                                      const std::vector<std::uint64_t>& groups) {
  host::EngineHost& target = engine();
  std::uint64_t accepted = 0;
  // False once the ring is full: nothing after that is offered.
  auto offer = [&](std::uint64_t first, std::uint64_t count) {
    const int answer = target.scheduleParamGroup(events.data() + first, count);
    if (answer == 0) accepted += count;
    return answer != 2;
  };
  auto offerEach = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t k = first; k < first + count; ++k)
      if (!offer(k, 1)) return false;
    return true;
  };
  if (groups.empty()) {
    offerEach(0, events.size());
    return accepted;
  }
  std::uint64_t first = 0;
  for (const std::uint64_t size : groups) {
    // A group above 126 is offered event by event, so a ring that fills up midway leaves its
    // earlier events scheduled and counted.
    const bool goOn = size <= kLargestGroup ? offer(first, size) : offerEach(first, size);
    if (!goOn) break;
    first += size;
  }
  return accepted;
}

// Events and groups are both checked before the first event is offered, so a bad group size
// schedules nothing.
std::uint64_t EngineBinding::scheduleParamEvents(const ValueAccessor& events, const ValueAccessor& groups) {
  checkUsable();
  const std::vector<host::ParamEventToSchedule> read = readParamEvents(events);
  const std::vector<std::uint64_t> sizes = readGroups(groups, read.size());
  return schedule(read, sizes);
}

// Renders into native buffers and copies them out afterwards. A first pass checks that the outputs
// are Float32Arrays of one length, so a wrong one is refused before the renderer runs.
void EngineBinding::process(const ValueAccessor& outputs) {
  checkOffline("process");
  const std::uint64_t n = engine().outputCount();
  if (outputs.getKind() != ValueKind::Array || outputs.getLength() != n)
    throw BindingError("the outputs are not an array of " + std::to_string(n) + " Float32Arrays");
  constexpr const char* kOneLength = "the outputs are not Float32Arrays of one length";
  std::uint64_t frames = 0;
  for (std::uint64_t c = 0; c < n; ++c) {
    outputs.readElement(c, [&](const ValueAccessor& element) {
      if (element.getKind() != ValueKind::Float32Array) throw BindingError(kOneLength);
      const std::uint64_t length = element.getLength();
      if (c == 0) frames = length;
      else if (length != frames) throw BindingError(kOneLength);
    });
  }
  if (frames > kMaxFrames) throw BindingError("the outputs hold more than 4096 blocks");
  std::vector<std::vector<float>> buffers(n, std::vector<float>(frames, 0.0f));
  std::vector<float*> pointers(n);
  for (std::uint64_t c = 0; c < n; ++c) pointers[c] = buffers[c].data();
  (void)offline_->process(pointers.data(), n, frames);
  for (std::uint64_t c = 0; c < n; ++c)
    outputs.readElement(c, [&](const ValueAccessor& element) { element.writeFloat32(buffers[c].data(), frames); });
}

// Arguments are read and events scheduled on the calling thread; the render and the callback run
// on the worker. The worker never clears rendering_, so the caller must see to it that
// finishOfflineRender is called afterwards.
void EngineBinding::startOfflineRender(const ValueAccessor& blocks, const ValueAccessor& events,
                                       OfflineCallback callback) {
  checkOffline("renderOffline");
  const auto count =
      static_cast<std::uint64_t>(readInteger(blocks, 1, static_cast<std::int64_t>(kMaxBlocks), "the block count"));
  schedule(readParamEvents(events), {});
  // Set before the worker exists, so no later call that checks the state can meet it inside
  // offline_.
  rendering_ = true;
  // Keeps the binding, and with it offline_, alive for the worker even if the program lets go of
  // the engine meanwhile.
  std::shared_ptr<EngineBinding> self = shared_from_this();
  auto body = [self = std::move(self), count, callback = std::move(callback)]() mutable {
    OfflineResult result;
    try {
      if (self->workerProbe_) self->workerProbe_();
      host::OfflineRender& render = *self->offline_;
      const std::uint64_t n = render.host.outputCount();
      std::vector<std::vector<double>> buffers(n, std::vector<double>(count * host::EngineHost::kBlockFrames, 0.0));
      std::vector<double*> pointers(n);
      for (std::uint64_t c = 0; c < n; ++c) pointers[c] = buffers[c].data();
      if (render.render(count, pointers.data(), n)) {
        result.channels.reserve(n);
        for (const auto& channel : buffers) result.channels.emplace_back(channel.begin(), channel.end());
      } else {
        result.message = "the render was refused";
      }
    } catch (const std::exception& e) {
      // The exception may come after some channels were added, and a failed result must carry
      // none.
      result.channels.clear();
      result.message = std::string("the render failed: ") + e.what();
    }
    // Outside the try block, so success, refusal and a caught exception all reach this one call.
    callback(std::move(result));
    self.reset();
  };
  try {
    workerStart_(std::move(body));
  } catch (const std::system_error& e) {
    // Without a worker there is no callback to lead to finishOfflineRender, so the flag is taken
    // back here; otherwise the engine would go on refusing calls.
    rendering_ = false;
    throw BindingError(std::string("no worker thread could start: ") + e.what());
  }
}

// Ends the state startOfflineRender began, and belongs on the JS thread after the worker's
// callback. It also lets go of what holdSettlement kept.
void EngineBinding::finishOfflineRender() {
  rendering_ = false;
  settlement_.reset();
}

host::OfflineRender& EngineBinding::offlineRenderer() {
  checkOffline("offlineRenderer");
  return *offline_;
}

void EngineBinding::holdSettlement(std::shared_ptr<void> held) { settlement_ = std::move(held); }

}  // namespace tavrin::binding
