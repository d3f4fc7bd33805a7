/*
 * Keeps count of the bytes that a runtime's WebGPU buffers and textures hold, collects garbage
 * once enough new bytes were made, and turns down creations past a fixed budget. A door calls
 * freeze, before, dawn.node and after in that order, so the estimate and the addon work from the
 * same descriptor values. The count sits in a ledger shared with a native state on the larger
 * objects, which gives its bytes back at destroy or when it is freed. A mirror of the error scopes
 * opened on a device decides who hears of a refusal. learn has to run after the doors are in
 * place; until then nothing is counted or refused.
 */
#include "GpuMemory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "tavrin/js/V8Runtime.h"

namespace wgpu::detail {

namespace jsi = facebook::jsi;

namespace {

// Bytes a texel of a format takes; block-compressed formats are counted at a byte a texel, the most any of
// them takes.
double texelBytes(std::string_view format) {
  // The first match wins, so "depth32float-stencil8" (8) has to stand before "depth32" (4), which
  // is a prefix of it. "rgba8unorm-srgb" matches "rgba8" and gives 4; "bc7-rgba-unorm" matches no
  // row and falls through to 1.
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

// The order of the arguments to std::max matters: a comparison with NaN is false, so 0.0 is kept
// and NaN counts as 0. Negative numbers and values of other types give 0 too. Infinity passes
// through, which is why the estimates from a descriptor are capped before they are cast.
double numberOf(const jsi::Value& value) { return value.isNumber() ? std::max(0.0, value.getNumber()) : 0; }

// As WebGPU converts a boolean member.
bool truthy(jsi::Runtime& rt, const jsi::Value& value) {
  if (value.isBool()) return value.getBool();
  // NaN needs its own test: NaN != 0 is true, yet JavaScript counts NaN as false.
  if (value.isNumber()) return value.getNumber() != 0 && !std::isnan(value.getNumber());
  if (value.isString()) return !value.getString(rt).utf8(rt).empty();
  // Undefined and null get this far and come out false, so an absent member reads as not set.
  return value.isObject() || value.isSymbol() || value.isBigInt();
}

// refuse fills this in the order "buffer" or "texture", bytes asked for, live bytes, budget. A
// placeholder changed here has to be changed in that call as well.
constexpr const char* kPastBudget =
    "the %s's %llu bytes would take the GPU memory the program holds (%llu bytes) past the player's budget of %llu "
    "bytes";
// after compares the program's pushErrorScope filter with this text; scopes with another filter
// are recorded but take no refusal.
constexpr const char* kOutOfMemoryFilter = "out-of-memory";

// The members of a refused object's descriptor that its invalid stand-in keeps (its usage is none).
constexpr const char* kBufferMembers[] = {"label", "size"};
constexpr const char* kTextureMembers[] = {"label", "size", "format", "dimension", "mipLevelCount", "sampleCount"};

// sysconf answers -1 where it cannot tell. That becomes 0 here, which budgetFor reads as unknown
// rather than as a machine without memory.
uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

}  // namespace

// The count of open calls goes up even when enterAddon answers false, because the destructor
// undoes both steps whatever open() says.
AddonCall::AddonCall(tavrin::js::V8Runtime& rt) : rt_(rt), open_(rt.enterAddon()) { ++addonCallsOpen; }

AddonCall::~AddonCall() {
  --addonCallsOpen;
  rt_.leaveAddon();
}

// Names are matched exactly, and whatever is not listed gets `none`. addonDoor then gives that
// door no GpuMemory, so a new creating or destroying method goes uncounted until it has a line
// here.
MemoryRole memoryRoleOf(const std::string& cls, const std::string& member) {
  if (cls == "GPUDevice" && member == "createBuffer") return MemoryRole::makesBuffer;
  if (cls == "GPUDevice" && member == "createTexture") return MemoryRole::makesTexture;
  if ((cls == "GPUBuffer" || cls == "GPUTexture") && member == "destroy") return MemoryRole::destroys;
  if (cls == "GPUDevice" && member == "pushErrorScope") return MemoryRole::pushesScope;
  if (cls == "GPUDevice" && member == "popErrorScope") return MemoryRole::popsScope;
  return MemoryRole::none;
}

// bufferSize is the one member that must exist: without it learn leaves getters_ null, which turns
// off both counting and refusing. The others may be missing one by one, and their users check for
// that.
struct GpuMemory::Getters {
  jsi::Function bufferSize;
  // width, height, depthOrArrayLayers, mipLevelCount, sampleCount, format
  std::array<std::optional<jsi::Function>, 6> texture;
  // The device's members behind their doors, as the addon loaded them, and its out-of-memory error class.
  std::optional<jsi::Function> pushScope, popScope, createBuffer, createTexture, outOfMemoryError;
};

// Held through a unique_ptr in devices_, so a Followed pointer stays good while the vector grows
// or is pruned around it. The device is held weakly, so following it does not keep it alive.
struct GpuMemory::Followed {
  jsi::WeakObject device;
  std::vector<Scope> scopes;
  std::function<void(std::string_view)> uncaptured;
};

GpuMemory::GpuMemory(tavrin::js::V8Runtime& runtime)
    : runtime_(runtime), budget_(budgetFor(runtime.heapLimitBytes(), physicalMemory())) {}

// The smaller of 8 times the heap limit and a quarter of the memory, where 0 means unknown and
// drops out. A 256 MiB heap on a 16 GiB machine gives min(2 GiB, 4 GiB) = 2 GiB; a 1 GiB heap
// gives min(8 GiB, 4 GiB) = 4 GiB.
uint64_t GpuMemory::budgetFor(uint64_t heapLimit, uint64_t physical) {
  const uint64_t share = physical / kBudgetShareOfMemory;
  if (heapLimit == 0) return share;
  // Divides before it multiplies: a huge heap limit saturates instead of wrapping round to a tiny
  // budget.
  const uint64_t fromHeap = heapLimit > UINT64_MAX / kBudgetPerHeapByte ? UINT64_MAX : heapLimit * kBudgetPerHeapByte;
  return share == 0 ? fromHeap : std::min(fromHeap, share);
}

// Rides on the buffer or texture object: its bytes leave the count when it is collected or destroyed.
class GpuMemory::Held final : public jsi::NativeState {
 public:
  // Adds to the ledger on construction, so making a Held is what counts an object as live. The
  // ledger is shared because a Held belongs to a JavaScript object and may be freed after the
  // GpuMemory that made it.
  Held(std::shared_ptr<Ledger> ledger, uint64_t bytes) : ledger_(std::move(ledger)), bytes_(bytes) {
    ledger_->live += bytes_;
  }
  ~Held() override { release(); }
  // Zeroing bytes_ makes a second call harmless: a buffer destroyed by the program and collected
  // later leaves the count once, not twice.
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
  // A getter is taken from its property descriptor, since a plain read of the property on the
  // prototype would run the getter with the prototype as `this`.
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
  // Leaves getters_ null. before then lets creations through and after counts none of them, though
  // error scopes are still mirrored.
  if (!size) return;
  getters_ = std::make_shared<Getters>(Getters{std::move(*size), {}, {}, {}, {}, {}, {}});
  // This order is the index order that textureBytes expects, and descriptorBytes fills its array
  // the same way. The three have to change together.
  const char* names[] = {"width", "height", "depthOrArrayLayers", "mipLevelCount", "sampleCount", "format"};
  for (size_t i = 0; i < getters_->texture.size(); ++i) getters_->texture[i] = getter("GPUTexture", names[i]);
  jsi::Value device = globals.getPropertyAsObject(rt, "GPUDevice").getProperty(rt, "prototype");
  // A plain read is enough for methods, as they are values on the prototype. With the doors in
  // place these are the doors, so what refuse calls through them comes back into before and after,
  // where refusing_ stops it.
  auto method = [&](const char* name) -> std::optional<jsi::Function> {
    if (!device.isObject()) return std::nullopt;
    jsi::Value fn = device.getObject(rt).getProperty(rt, name);
    if (!fn.isObject() || !fn.getObject(rt).isFunction(rt)) return std::nullopt;
    return fn.getObject(rt).getFunction(rt);
  };
  getters_->pushScope = method("pushErrorScope");
  getters_->popScope = method("popErrorScope");
  getters_->createBuffer = method("createBuffer");
  getters_->createTexture = method("createTexture");
  jsi::Value error = globals.getProperty(rt, "GPUOutOfMemoryError");
  if (error.isObject() && error.getObject(rt).isFunction(rt))
    getters_->outOfMemoryError = error.getObject(rt).getFunction(rt);
}

void GpuMemory::follow(const jsi::Object& device, std::function<void(std::string_view)> uncaptured) {
  followed(jsi::Value(runtime_, device))->uncaptured = std::move(uncaptured);
}

// Finds the device's entry or makes one, and answers null for a value that is not an object.
// Entries are compared by object identity, and those whose device was collected are dropped in the
// same pass.
GpuMemory::Followed* GpuMemory::followed(const jsi::Value& device) {
  jsi::Runtime& rt = runtime_;
  if (!device.isObject()) return nullptr;
  const jsi::Object object = device.getObject(rt);
  Followed* found = nullptr;
  std::erase_if(devices_, [&](const std::unique_ptr<Followed>& entry) {
    jsi::Value held = entry->device.lock(rt);
    if (!held.isObject()) return true;
    // Points at the entry, not at its slot in the vector, so it survives the shifting that
    // erase_if does.
    if (jsi::Object::strictEquals(rt, held.getObject(rt), object)) found = entry.get();
    return false;
  });
  if (found) return found;
  devices_.push_back(std::make_unique<Followed>(Followed{jsi::WeakObject(rt, object), {}, {}}));
  return devices_.back().get();
}

// Asks the object that was made, not its descriptor, so the count holds what dawn.node really
// settled on. It uses the getters learn took and needs getters_ to be set.
uint64_t GpuMemory::bytesOf(MemoryRole role, const jsi::Object& object) {
  jsi::Runtime& rt = runtime_;
  if (role == MemoryRole::makesBuffer) return uint64_t(numberOf(getters_->bufferSize.callWithThis(rt, object)));
  std::array<jsi::Value, 6> read;
  for (size_t i = 0; i < read.size(); ++i)
    if (getters_->texture[i]) read[i] = getters_->texture[i]->callWithThis(rt, object);
  return textureBytes(rt, read);
}

// Sums the texels of the mip levels, then multiplies by layers, samples and bytes per texel. A 256
// by 256 "rgba8unorm" texture with 9 levels has 65536 + 16384 + ... + 1 = 87381 texels, so 349524
// bytes.
uint64_t GpuMemory::textureBytes(jsi::Runtime& rt, const std::array<jsi::Value, 6>& read) {
  const double width = numberOf(read[0]), height = std::max(1.0, numberOf(read[1]));
  const double layers = std::max(1.0, numberOf(read[2]));
  // An absent level count reads as 0 and becomes 1. The upper bound keeps a wild number in a
  // descriptor from making a long loop or a shift past the width of an int.
  const double levels = std::clamp(numberOf(read[3]), 1.0, 32.0), samples = std::max(1.0, numberOf(read[4]));
  double texels = 0;
  for (int level = 0; level < int(levels); ++level)
    texels += std::max(1.0, std::floor(width / double(1 << level))) *
              std::max(1.0, std::floor(height / double(1 << level)));
  const double perTexel = read[5].isString() ? texelBytes(read[5].getString(rt).utf8(rt)) : 4;
  // The cap comes before the cast because converting infinity, or a double past 64 bits, to
  // uint64_t is undefined. It also leaves headroom for adding the result to the live count.
  return uint64_t(std::min(texels * layers * samples * perTexel, 0x1p62));
}

namespace {

// A texture descriptor's extent (width, height, depthOrArrayLayers), as a list or a dictionary.
void readExtent(jsi::Runtime& rt, const jsi::Value& size, jsi::Value* read) {
  if (!size.isObject()) return;
  jsi::Object extent = size.getObject(rt);
  // List entries are read as the properties "0", "1" and "2", so a short list gives undefined for
  // what it lacks, as a dictionary does for a member left out.
  const bool listed = extent.isArray(rt);
  const char* names[] = {"width", "height", "depthOrArrayLayers"};
  for (size_t i = 0; i < 3; ++i)
    read[i] = listed ? extent.getProperty(rt, jsi::PropNameID::forAscii(rt, std::to_string(i)))
                     : extent.getProperty(rt, names[i]);
}

}  // namespace

// The copy has the given descriptor as its prototype: members not copied, such as usage and label,
// still come from there, while those the budget reads become own values. The result replaces the
// argument for before as well as for dawn.node.
std::optional<jsi::Value> GpuMemory::freeze(MemoryRole role, const jsi::Value* args, size_t count) {
  if ((role != MemoryRole::makesBuffer && role != MemoryRole::makesTexture) || count == 0 || !args[0].isObject())
    return std::nullopt;
  jsi::Runtime& rt = runtime_;
  jsi::Object objectClass = rt.global().getPropertyAsObject(rt, "Object");
  // defineProperty and not a plain set: a set would run a setter the given descriptor has for that
  // name, or fail on a read-only one, instead of making an own property.
  jsi::Function define = objectClass.getPropertyAsFunction(rt, "defineProperty");
  const auto own = [&](const jsi::Object& on, const jsi::Value& key, jsi::Value value) {
    jsi::Object property(rt);
    property.setProperty(rt, "value", std::move(value));
    property.setProperty(rt, "enumerable", true);
    define.call(rt, on, key, property);
  };
  const jsi::Object given = args[0].getObject(rt);
  jsi::Object copy = jsi::Object::create(rt, jsi::Value(rt, args[0]));
  const bool buffer = role == MemoryRole::makesBuffer;
  for (const char* name : buffer ? std::initializer_list<const char*>{"size", "mappedAtCreation"}
                                 : std::initializer_list<const char*>{"size", "format", "dimension", "mipLevelCount",
                                                                      "sampleCount"}) {
    jsi::Value value = given.getProperty(rt, name);
    // A texture's extent, list or dictionary, is copied as well.
    if (!buffer && std::string_view(name) == "size" && value.isObject()) {
      jsi::Object extent = value.getObject(rt);
      if (extent.isArray(rt)) {
        jsi::Array from = extent.getArray(rt);
        // At most three entries are read, the number an extent has.
        const size_t n = std::min<size_t>(from.size(rt), 3);
        jsi::Array to(rt, n);
        for (size_t i = 0; i < n; ++i) to.setValueAtIndex(rt, i, from.getValueAtIndex(rt, i));
        value = std::move(to);
      } else {
        jsi::Object to(rt);
        for (const char* member : {"width", "height", "depthOrArrayLayers"})
          own(to, jsi::String::createFromAscii(rt, member), extent.getProperty(rt, member));
        value = std::move(to);
      }
    }
    own(copy, jsi::String::createFromAscii(rt, name), std::move(value));
  }
  return jsi::Value(std::move(copy));
}

// The estimate for a creation not yet made, read from the copy freeze returned. Absent members
// fall back in textureBytes to one layer, one level and one sample.
uint64_t GpuMemory::descriptorBytes(MemoryRole role, const jsi::Value& given) {
  jsi::Runtime& rt = runtime_;
  if (!given.isObject()) return 0;
  jsi::Object descriptor = given.getObject(rt);
  jsi::Value size = descriptor.getProperty(rt, "size");
  if (role == MemoryRole::makesBuffer) return uint64_t(std::min(numberOf(size), 0x1p62));
  std::array<jsi::Value, 6> read;
  readExtent(rt, size, read.data());
  read[3] = descriptor.getProperty(rt, "mipLevelCount");
  read[4] = descriptor.getProperty(rt, "sampleCount");
  read[5] = descriptor.getProperty(rt, "format");
  return textureBytes(rt, read);
}

std::optional<jsi::Value> GpuMemory::before(MemoryRole role, const jsi::Value& self, const jsi::Value* args,
                                            size_t count) {
  if ((role != MemoryRole::makesBuffer && role != MemoryRole::makesTexture) || !getters_ || count == 0 || refusing_)
    return std::nullopt;
  // Past the limit the call does nothing, and neither does a collection for it.
  if (runtime_.timeLimitPassed()) return std::nullopt;
  const uint64_t bytes = descriptorBytes(role, args[0]);
  // The test below adds this creation to the bytes made so far. With 200 MiB live after the last
  // collection and 150 MiB made since, a 60 MiB buffer gives 210 and collects. With 20 MiB live
  // the 128 MiB floor is the threshold instead.
  const bool mayCollect = addonCallsOpen == 0;
  // Collections grow apart as more stays live, so a program that keeps what it makes pays for about as many
  // collections as its memory doubles.
  if (mayCollect && sinceCollection_ + bytes >= std::max(kCollectionFloor, liveAfterCollection_)) collect();
  // Objects below kFollowedBytes are not in the live count, so they are not refused either.
  if (bytes < kFollowedBytes || ledger_->live + bytes <= budget_) return std::nullopt;
  // What the program let go of since the last collection may be what stands in the way.
  if (mayCollect) collect();
  // Looks at the ledger again, since the collection may have lowered it. refuse needs both the
  // device and the descriptor as objects.
  if (ledger_->live + bytes <= budget_ || !self.isObject() || !args[0].isObject()) return std::nullopt;
  // What the device refuses anyway is its validation error, not ours.
  if (!withinDeviceLimits(role, self, args[0])) return std::nullopt;
  return refuse(role, self.getObject(runtime_), args[0], bytes);
}

// False sends the creation on to dawn.node, which reports the validation error. A limit that
// cannot be read counts as 0, so a creation larger than that goes to dawn.node too.
bool GpuMemory::withinDeviceLimits(MemoryRole role, const jsi::Value& device, const jsi::Value& given) {
  jsi::Runtime& rt = runtime_;
  jsi::Value limitsValue = device.getObject(rt).getProperty(rt, "limits");
  if (!limitsValue.isObject()) return false;
  jsi::Object limits = limitsValue.getObject(rt);
  auto limit = [&](const char* name) { return numberOf(limits.getProperty(rt, name)); };
  jsi::Object descriptor = given.getObject(rt);
  if (role == MemoryRole::makesBuffer) return numberOf(descriptor.getProperty(rt, "size")) <= limit("maxBufferSize");
  jsi::Value read[3];
  readExtent(rt, descriptor.getProperty(rt, "size"), read);
  // Unlike in textureBytes, 0 stays 0 here and an absent height or depth alone becomes 1: this
  // compares what was asked for, not what it would take.
  const double width = numberOf(read[0]), height = read[1].isUndefined() ? 1 : numberOf(read[1]);
  const double depth = read[2].isUndefined() ? 1 : numberOf(read[2]);
  jsi::Value dimension = descriptor.getProperty(rt, "dimension");
  const std::string kind = dimension.isString() ? dimension.getString(rt).utf8(rt) : "2d";
  if (kind == "1d") return width <= limit("maxTextureDimension1D") && height <= 1 && depth <= 1;
  if (kind == "3d") {
    const double side = limit("maxTextureDimension3D");
    return width <= side && height <= side && depth <= side;
  }
  const double side = limit("maxTextureDimension2D");
  return width <= side && height <= side && depth <= limit("maxTextureArrayLayers");
}

// Answers in place of the creation: throws for a mapped buffer, otherwise returns an invalid
// object and passes the message to an error scope or the uncaptured handler. The steps after the
// throw run with the doors told to ignore them.
jsi::Value GpuMemory::refuse(MemoryRole role, const jsi::Object& device, const jsi::Value& given, uint64_t bytes) {
  jsi::Runtime& rt = runtime_;
  const bool buffer = role == MemoryRole::makesBuffer;
  char text[320];
  std::snprintf(text, sizeof text, kPastBudget, buffer ? "buffer" : "texture", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(ledger_->live), static_cast<unsigned long long>(budget_));
  const std::string message = text;
  jsi::Object descriptor = given.getObject(rt);
  // As WebGPU says: a mapping that cannot be had is a RangeError, and nothing is made.
  if (buffer && truthy(rt, descriptor.getProperty(rt, "mappedAtCreation"))) {
    jsi::Function rangeError = rt.global().getPropertyAsFunction(rt, "RangeError");
    throw jsi::JSError(rt, rangeError.callAsConstructor(rt, jsi::String::createFromUtf8(rt, message)));
  }
  const std::optional<jsi::Function>& create = buffer ? getters_->createBuffer : getters_->createTexture;
  if (!create || !getters_->pushScope || !getters_->popScope) return jsi::Value::undefined();
  // Resets the flag on every way out, a throw included. Left set, it would stop counting and
  // refusing for good.
  struct Refusing {
    bool& flag;
    ~Refusing() { flag = false; }
  } refusing{refusing_ = true};
  // The stand-in asks for no usage: invalid, so it takes no memory. Its validation error is ours to drop.
  jsi::Object standIn(rt);
  if (buffer)
    for (const char* name : kBufferMembers) standIn.setProperty(rt, name, descriptor.getProperty(rt, name));
  else
    for (const char* name : kTextureMembers) standIn.setProperty(rt, name, descriptor.getProperty(rt, name));
  standIn.setProperty(rt, "usage", 0);
  getters_->pushScope->callWithThis(rt, device, jsi::String::createFromAscii(rt, "validation"));
  jsi::Value made;
  try {
    made = create->callWithThis(rt, device, standIn);
  } catch (const jsi::JSError&) {
    // The scope closes whatever the creation met, or the program's next pop would close ours.
    getters_->popScope->callWithThis(rt, device);
    throw;
  }
  jsi::Value popped = getters_->popScope->callWithThis(rt, device);
  // The device lives until its scope has settled: dawn.node would settle it inside the device's collection.
  if (popped.isObject()) {
    auto held = std::make_shared<jsi::Object>(jsi::Value(rt, device).getObject(rt));
    jsi::Object promise = popped.getObject(rt);
    jsi::Function settled = jsi::Function::createFromHostFunction(
        rt, jsi::PropNameID::forAscii(rt, "settled"), 0,
        [held](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) { return jsi::Value(); });
    promise.getPropertyAsFunction(rt, "then").callWithThis(rt, promise, settled);
  }
  Followed* entry = followed(jsi::Value(rt, device));
  // Searches from the innermost scope outwards. With "out-of-memory" opened first and "validation"
  // inside it, the inner one is passed over and the outer one takes the message.
  auto scope = std::find_if(entry->scopes.rbegin(), entry->scopes.rend(), [](const Scope& s) { return s.outOfMemory; });
  if (scope != entry->scopes.rend()) {
    if (!scope->error) scope->error = message;
  } else if (entry->uncaptured) {
    entry->uncaptured(message);
  }
  return made;
}

// Keeps the scope mirror, the ledger and the collector's figure in step with what the call did,
// and returns what the door answers. That is the call's own result except when a popped scope took
// a refusal.
jsi::Value GpuMemory::after(MemoryRole role, const jsi::Value& self, jsi::Value result, const jsi::Value* args,
                            size_t count) {
  jsi::Runtime& rt = runtime_;
  if (refusing_ || role == MemoryRole::none) return result;
  if (role == MemoryRole::pushesScope) {
    // Scopes of other filters are pushed too, or a later pop would take the wrong entry.
    if (Followed* entry = followed(self))
      entry->scopes.push_back(
          {count > 0 && args[0].isString() && args[0].getString(rt).utf8(rt) == kOutOfMemoryFilter, std::nullopt});
    return result;
  }
  if (role == MemoryRole::popsScope) {
    Followed* entry = followed(self);
    if (!entry || entry->scopes.empty()) return result;
    // Moved out first, because pop_back destroys the entry that holds it.
    std::optional<std::string> error = std::move(entry->scopes.back().error);
    entry->scopes.pop_back();
    if (!error || !result.isObject() || !getters_ || !getters_->outOfMemoryError) return result;
    // The addon's scope still closes; the program hears the error this one took.
    jsi::Object promise = result.getObject(rt);
    jsi::Value given = jsi::Value(rt, *getters_->outOfMemoryError);
    auto cls = std::make_shared<jsi::Function>(given.getObject(rt).getFunction(rt));
    // Runs when the addon's promise fulfils and replaces its value with a new error made from the
    // message. A rejection has no handler here and passes on to the program.
    jsi::Function caught = jsi::Function::createFromHostFunction(
        rt, jsi::PropNameID::forAscii(rt, "outOfMemory"), 0,
        [cls, message = std::move(*error)](jsi::Runtime& r, const jsi::Value&, const jsi::Value*, size_t) {
          return cls->callAsConstructor(r, jsi::String::createFromUtf8(r, message));
        });
    return promise.getPropertyAsFunction(rt, "then").callWithThis(rt, promise, caught);
  }
  const jsi::Value& value = role == MemoryRole::destroys ? self : result;
  if (!getters_ || !value.isObject()) return result;
  jsi::Object object = value.getObject(rt);
  if (role == MemoryRole::destroys) {
    // Small objects carry no Held, and a native state of another kind is left alone.
    if (!object.hasNativeState<Held>(rt)) return result;
    object.getNativeState<Held>(rt)->release();
    object.setExternalMemoryPressure(rt, 0);
    return result;
  }
  made(object, bytesOf(role, object));
  return result;
}

void GpuMemory::made(const jsi::Object& object, uint64_t bytes) {
  jsi::Runtime& rt = runtime_;
  // Counted before the size test, so that many small objects still bring the next collection
  // nearer.
  sinceCollection_ += bytes;
  // Following an object's life costs about what dawn.node's creation does; small ones go uncounted as live.
  if (bytes < kFollowedBytes) return;
  object.setNativeState(rt, std::make_shared<Held>(ledger_, bytes));
  object.setExternalMemoryPressure(rt, bytes);
}

void GpuMemory::collect() {
  runtime_.collectGarbage();
  sinceCollection_ = 0;
  // The baseline for the next threshold: before waits until at least this many bytes, or the
  // floor, have been made again.
  liveAfterCollection_ = ledger_->live;
  // The turn runs the finalizers the collection queued; Node's loop runs no code of the program's. The heap
  // running out in there still ends the script, with the addon call left.
  struct Leave {
    // Leaves on each path, also when enterAddon answered false and no turn is run, just as
    // AddonCall does.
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
