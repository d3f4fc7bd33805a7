#include "GpuMemory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "tavrin/js/V8Runtime.h"

namespace wgpu::detail {

namespace jsi = facebook::jsi;

namespace {

// Bytes a texel of a format takes; block-compressed formats are counted at a byte a texel, the most any of
// them takes.
double texelBytes(std::string_view format) {
  constexpr std::pair<std::string_view, double> kPrefixes[] = {
      {"rgba32", 16},  {"rg32", 8},      {"rgba16", 8}, {"depth32float-stencil8", 8}, {"r32", 4},  {"rg16", 4},
      {"rgba8", 4},    {"bgra8", 4},     {"rgb9e5", 4}, {"rgb10a2", 4},                {"rg11b10", 4},
      {"depth24", 4},  {"depth32", 4},   {"r16", 2},    {"rg8", 2},                    {"depth16", 2}, {"r8", 1},
      {"stencil8", 1},
  };
  for (const auto& [prefix, bytes] : kPrefixes)
    if (format.starts_with(prefix)) return bytes;
  return 1;
}

double numberOf(const jsi::Value& value) { return value.isNumber() ? std::max(0.0, value.getNumber()) : 0; }

}  // namespace

MemoryRole memoryRoleOf(const std::string& cls, const std::string& member) {
  if (cls == "GPUDevice" && member == "createBuffer") return MemoryRole::makesBuffer;
  if (cls == "GPUDevice" && member == "createTexture") return MemoryRole::makesTexture;
  if ((cls == "GPUBuffer" || cls == "GPUTexture") && member == "destroy") return MemoryRole::destroys;
  return MemoryRole::none;
}

struct GpuMemory::Getters {
  jsi::Function bufferSize;
  // width, height, depthOrArrayLayers, mipLevelCount, sampleCount, format
  std::array<std::optional<jsi::Function>, 6> texture;
};

// Rides on the buffer or texture object: its bytes leave the count when it is collected or destroyed.
class GpuMemory::Held final : public jsi::NativeState {
 public:
  Held(std::shared_ptr<Ledger> ledger, uint64_t bytes) : ledger_(std::move(ledger)), bytes_(bytes) {
    ledger_->live += bytes_;
  }
  ~Held() override { release(); }
  void release() {
    ledger_->live -= bytes_;
    bytes_ = 0;
  }

 private:
  std::shared_ptr<Ledger> ledger_;
  uint64_t bytes_;
};

void GpuMemory::learn(const jsi::Object& globals) {
  jsi::Runtime& rt = runtime_;
  jsi::Function describe =
      rt.global().getPropertyAsObject(rt, "Object").getPropertyAsFunction(rt, "getOwnPropertyDescriptor");
  auto getter = [&](const char* cls, const char* name) -> std::optional<jsi::Function> {
    jsi::Value proto = globals.getPropertyAsObject(rt, cls).getProperty(rt, "prototype");
    if (!proto.isObject()) return std::nullopt;
    jsi::Value descriptor = describe.call(rt, proto, jsi::String::createFromAscii(rt, name));
    if (!descriptor.isObject()) return std::nullopt;
    jsi::Value get = descriptor.getObject(rt).getProperty(rt, "get");
    if (!get.isObject() || !get.getObject(rt).isFunction(rt)) return std::nullopt;
    return get.getObject(rt).getFunction(rt);
  };
  std::optional<jsi::Function> size = getter("GPUBuffer", "size");
  if (!size) return;
  getters_ = std::make_shared<Getters>(Getters{std::move(*size), {}});
  const char* names[] = {"width", "height", "depthOrArrayLayers", "mipLevelCount", "sampleCount", "format"};
  for (size_t i = 0; i < getters_->texture.size(); ++i) getters_->texture[i] = getter("GPUTexture", names[i]);
}

uint64_t GpuMemory::bytesOf(MemoryRole role, const jsi::Object& object) {
  jsi::Runtime& rt = runtime_;
  if (role == MemoryRole::makesBuffer) return uint64_t(numberOf(getters_->bufferSize.callWithThis(rt, object)));
  std::array<jsi::Value, 6> read;
  for (size_t i = 0; i < read.size(); ++i)
    if (getters_->texture[i]) read[i] = getters_->texture[i]->callWithThis(rt, object);
  return textureBytes(rt, read);
}

uint64_t GpuMemory::textureBytes(jsi::Runtime& rt, const std::array<jsi::Value, 6>& read) {
  const double width = numberOf(read[0]), height = std::max(1.0, numberOf(read[1]));
  const double layers = std::max(1.0, numberOf(read[2]));
  const double levels = std::clamp(numberOf(read[3]), 1.0, 32.0), samples = std::max(1.0, numberOf(read[4]));
  double texels = 0;
  for (int level = 0; level < int(levels); ++level)
    texels += std::max(1.0, std::floor(width / double(1 << level))) *
              std::max(1.0, std::floor(height / double(1 << level)));
  const double perTexel = read[5].isString() ? texelBytes(read[5].getString(rt).utf8(rt)) : 4;
  return uint64_t(std::min(texels * layers * samples * perTexel, 0x1p62));
}

uint64_t GpuMemory::descriptorBytes(MemoryRole role, const jsi::Value& given) {
  jsi::Runtime& rt = runtime_;
  if (!given.isObject()) return 0;
  jsi::Object descriptor = given.getObject(rt);
  jsi::Value size = descriptor.getProperty(rt, "size");
  if (role == MemoryRole::makesBuffer) return uint64_t(std::min(numberOf(size), 0x1p62));
  std::array<jsi::Value, 6> read;
  if (size.isObject()) {
    jsi::Object extent = size.getObject(rt);
    const bool listed = extent.isArray(rt);
    const char* names[] = {"width", "height", "depthOrArrayLayers"};
    for (size_t i = 0; i < 3; ++i)
      read[i] = listed ? extent.getProperty(rt, jsi::PropNameID::forAscii(rt, std::to_string(i)))
                       : extent.getProperty(rt, names[i]);
  }
  read[3] = descriptor.getProperty(rt, "mipLevelCount");
  read[4] = descriptor.getProperty(rt, "sampleCount");
  read[5] = descriptor.getProperty(rt, "format");
  return textureBytes(rt, read);
}

void GpuMemory::before(MemoryRole role, const jsi::Value* args, size_t count) {
  if ((role != MemoryRole::makesBuffer && role != MemoryRole::makesTexture) || !getters_ || count == 0) return;
  // Past the limit the call does nothing, and neither does a collection for it.
  if (runtime_.timeLimitPassed() || addonCallsOpen > 0) return;
  // Collections grow apart as more stays live, so a program that keeps what it makes pays for about as many
  // collections as its memory doubles.
  if (sinceCollection_ + descriptorBytes(role, args[0]) >= std::max(kCollectionFloor, liveAfterCollection_))
    collect();
}

void GpuMemory::after(MemoryRole role, const jsi::Value& value) {
  if (role == MemoryRole::none || !getters_ || !value.isObject()) return;
  jsi::Runtime& rt = runtime_;
  jsi::Object object = value.getObject(rt);
  if (role == MemoryRole::destroys) {
    if (!object.hasNativeState<Held>(rt)) return;
    object.getNativeState<Held>(rt)->release();
    object.setExternalMemoryPressure(rt, 0);
    return;
  }
  made(object, bytesOf(role, object));
}

void GpuMemory::made(const jsi::Object& object, uint64_t bytes) {
  jsi::Runtime& rt = runtime_;
  sinceCollection_ += bytes;
  // Following an object's life costs about what dawn.node's creation does; small ones go uncounted as live.
  if (bytes < kFollowedBytes) return;
  object.setNativeState(rt, std::make_shared<Held>(ledger_, bytes));
  object.setExternalMemoryPressure(rt, bytes);
}

void GpuMemory::collect() {
  runtime_.collectGarbage();
  sinceCollection_ = 0;
  liveAfterCollection_ = ledger_->live;
  // The turn runs the finalizers the collection queued; Node's loop runs no code of the program's. The heap
  // running out in there still ends the script, with the addon call left.
  struct Leave {
    tavrin::js::V8Runtime& runtime;
    ~Leave() { runtime.leaveAddon(); }
  } leave{runtime_};
  if (!runtime_.enterAddon()) return;
  try {
    runtime_.pumpEventLoop(false);
  } catch (const jsi::JSError&) {
    // An error of Node's realm belongs to no caller here.
  }
}

}  // namespace wgpu::detail
