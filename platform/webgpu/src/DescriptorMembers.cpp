/*
 * Screens the descriptor objects given to WebGPU methods before dawn.node reads them. One constant
 * table says which argument of which method is a descriptor, and another says which members of
 * each dictionary must be objects or lists. A caller looks up a row with descriptorArgumentOf and
 * passes it to checkedDescriptor, which walks the value and the member table together. The result
 * is a new object holding the members already read and checked, with the given object as its
 * prototype for the rest. A member of the wrong kind ends the walk with a JavaScript TypeError
 * that names its path.
 */
#include "DescriptorMembers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace wgpu::detail {

namespace {

// The shape picks both the test and the wording of the refusal. Dictionary and Object let the same
// values through, arrays included; they differ in that a Dictionary row with a `type` is walked
// further.
enum class Shape : uint8_t {
  Dictionary,      // a dictionary (`type` names it when it has such members of its own)
  List,            // a list of dictionaries
  ListOfNullable,  // a list of dictionaries or nulls
  Object,          // a list, a record or a dictionary: any object
};

// One checked member. Rows are found by comparing `dictionary` with the type being walked, so a
// `type` must be spelled exactly like the `dictionary` of the rows it leads to; a misspelt one
// would match nothing and its members would go unchecked.
struct Member {
  const char* dictionary;
  const char* name;
  Shape shape;
  bool required;
  const char* type;  // the member's dictionary, where it has checked members of its own
};

// Row order within a dictionary is the order its members are read, and so which of two bad members
// is reported. The types form no cycle: the longest chain runs from GPURenderPipelineDescriptor
// through GPUFragmentState and GPUColorTargetState to GPUBlendState. The recursion is therefore
// bounded by this table, even for an object that contains itself.
constexpr Member kMembers[] = {
    {"GPUBindGroupLayoutDescriptor", "entries", Shape::List, true, "GPUBindGroupLayoutEntry"},
    {"GPUBindGroupLayoutEntry", "buffer", Shape::Dictionary, false, nullptr},
    {"GPUBindGroupLayoutEntry", "sampler", Shape::Dictionary, false, nullptr},
    {"GPUBindGroupLayoutEntry", "texture", Shape::Dictionary, false, nullptr},
    {"GPUBindGroupLayoutEntry", "storageTexture", Shape::Dictionary, false, nullptr},
    {"GPUBindGroupLayoutEntry", "externalTexture", Shape::Dictionary, false, nullptr},
    {"GPUBindGroupDescriptor", "entries", Shape::List, true, "GPUBindGroupEntry"},
    // An object of ours or a buffer binding.
    {"GPUBindGroupEntry", "resource", Shape::Object, true, nullptr},
    {"GPUTextureDescriptor", "size", Shape::Object, true, nullptr},
    {"GPUShaderModuleDescriptor", "compilationHints", Shape::List, false, nullptr},
    {"GPUComputePipelineDescriptor", "compute", Shape::Dictionary, true, "GPUProgrammableStage"},
    {"GPUProgrammableStage", "constants", Shape::Object, false, nullptr},
    {"GPURenderPipelineDescriptor", "vertex", Shape::Dictionary, true, "GPUVertexState"},
    {"GPURenderPipelineDescriptor", "primitive", Shape::Dictionary, false, nullptr},
    {"GPURenderPipelineDescriptor", "depthStencil", Shape::Dictionary, false, "GPUDepthStencilState"},
    {"GPURenderPipelineDescriptor", "multisample", Shape::Dictionary, false, nullptr},
    {"GPURenderPipelineDescriptor", "fragment", Shape::Dictionary, false, "GPUFragmentState"},
    {"GPUVertexState", "constants", Shape::Object, false, nullptr},
    {"GPUVertexState", "buffers", Shape::ListOfNullable, false, "GPUVertexBufferLayout"},
    {"GPUVertexBufferLayout", "attributes", Shape::List, true, nullptr},
    {"GPUDepthStencilState", "stencilFront", Shape::Dictionary, false, nullptr},
    {"GPUDepthStencilState", "stencilBack", Shape::Dictionary, false, nullptr},
    {"GPUFragmentState", "constants", Shape::Object, false, nullptr},
    {"GPUFragmentState", "targets", Shape::ListOfNullable, true, "GPUColorTargetState"},
    {"GPUColorTargetState", "blend", Shape::Dictionary, false, "GPUBlendState"},
    {"GPUBlendState", "color", Shape::Dictionary, true, nullptr},
    {"GPUBlendState", "alpha", Shape::Dictionary, true, nullptr},
    {"GPURenderPassDescriptor", "colorAttachments", Shape::ListOfNullable, true, "GPURenderPassColorAttachment"},
    {"GPURenderPassDescriptor", "depthStencilAttachment", Shape::Dictionary, false, nullptr},
    {"GPURenderPassDescriptor", "timestampWrites", Shape::Dictionary, false, nullptr},
    {"GPURenderPassColorAttachment", "clearValue", Shape::Object, false, nullptr},
    {"GPUComputePassDescriptor", "timestampWrites", Shape::Dictionary, false, nullptr},
    {"GPUTexelCopyTextureInfo", "origin", Shape::Object, false, nullptr},
    {"GPUCopyExternalImageSourceInfo", "origin", Shape::Object, false, nullptr},
};

// Indexes count from zero. A method with two descriptors has a row for each, as
// copyTextureToTexture has for 0 and 1.
constexpr DescriptorArgument kArguments[] = {
    {"GPUDevice", "createBindGroupLayout", 0, "GPUBindGroupLayoutDescriptor"},
    {"GPUDevice", "createBindGroup", 0, "GPUBindGroupDescriptor"},
    {"GPUDevice", "createTexture", 0, "GPUTextureDescriptor"},
    {"GPUDevice", "createShaderModule", 0, "GPUShaderModuleDescriptor"},
    {"GPUDevice", "createComputePipeline", 0, "GPUComputePipelineDescriptor"},
    {"GPUDevice", "createComputePipelineAsync", 0, "GPUComputePipelineDescriptor"},
    {"GPUDevice", "createRenderPipeline", 0, "GPURenderPipelineDescriptor"},
    {"GPUDevice", "createRenderPipelineAsync", 0, "GPURenderPipelineDescriptor"},
    {"GPUCommandEncoder", "beginRenderPass", 0, "GPURenderPassDescriptor"},
    {"GPUCommandEncoder", "beginComputePass", 0, "GPUComputePassDescriptor"},
    {"GPUCommandEncoder", "copyBufferToTexture", 1, "GPUTexelCopyTextureInfo"},
    {"GPUCommandEncoder", "copyTextureToBuffer", 0, "GPUTexelCopyTextureInfo"},
    {"GPUCommandEncoder", "copyTextureToTexture", 0, "GPUTexelCopyTextureInfo"},
    {"GPUCommandEncoder", "copyTextureToTexture", 1, "GPUTexelCopyTextureInfo"},
    {"GPUQueue", "writeTexture", 0, "GPUTexelCopyTextureInfo"},
    {"GPUQueue", "copyExternalImageToTexture", 0, "GPUCopyExternalImageSourceInfo"},
    {"GPUQueue", "copyExternalImageToTexture", 1, "GPUTexelCopyTextureInfo"},
};

// Thrown as a TypeError, as dawn.node's own argument checks are.
constexpr const char* kNotAnObject = "Failed to execute '%s' on '%s': '%s' of parameter %u is not an object.";
// Both formats must take the same arguments in the same order, since refuse() fills in either one.
constexpr const char* kNotAList = "Failed to execute '%s' on '%s': '%s' of parameter %u is not a sequence.";

// Lives for one checkedDescriptor call; it holds references to the runtime and the row, so it must
// not outlive them.
struct Checker {
  jsi::Runtime& rt;
  const DescriptorArgument& argument;
  // Defined, not set: a member the given object has as an accessor would make a set call its setter (or
  // nothing) and leave the addon to read the getter again.
  jsi::Function defineProperty;

  static const char* notWhat(const Member& member) {
    return member.shape == Shape::List || member.shape == Shape::ListOfNullable ? kNotAList : kNotAnObject;
  }

  // Never returns, and value() relies on that: the code after each refusal assumes that the check
  // passed.
  [[noreturn]] void refuse(const char* format, const std::string& path) const {
    char message[512];
    // The message counts parameters from one, so index 0 reads "parameter 1".
    std::snprintf(message, sizeof message, format, argument.method, argument.cls, path.c_str(), argument.index + 1);
    jsi::Value error =
        rt.global().getPropertyAsFunction(rt, "TypeError").callAsConstructor(rt, jsi::String::createFromUtf8(rt, message));
    throw jsi::JSError(rt, std::move(error));
  }

  // A dictionary whose members of ours are read once onto a copy that inherits the rest from it.
  jsi::Value dictionary(const jsi::Object& given, const char* type, const std::string& path) const {
    // The given object becomes the prototype: members without a row, such as a label, are still
    // found through it, and the caller's object is not modified.
    jsi::Object copy = jsi::Object::create(rt, jsi::Value(rt, given));
    for (const Member& member : kMembers) {
      if (std::strcmp(member.dictionary, type) != 0) continue;
      // Builds the path shown in a refusal, for example "fragment.targets[1].blend.color".
      const std::string at = path.empty() ? std::string(member.name) : path + "." + member.name;
      jsi::Object own(rt);
      // This is the single read of the member. An absent one is still defined, as undefined, so
      // that it hides a null or a getter on the prototype.
      own.setProperty(rt, "value", value(member, given.getProperty(rt, member.name), at));
      // defineProperty takes these three flags as false when left out; set to true, they make the
      // member behave like an ordinarily assigned one.
      own.setProperty(rt, "writable", true);
      own.setProperty(rt, "enumerable", true);
      own.setProperty(rt, "configurable", true);
      defineProperty.call(rt, copy, jsi::String::createFromAscii(rt, member.name), own);
    }
    return jsi::Value(std::move(copy));
  }

  // Checks one member's value and returns what the copy should hold. With "entries" null in a
  // GPUBindGroupDescriptor, the row is required and a List, so the refusal says that 'entries' is
  // not a sequence; an optional "blend" of null becomes undefined.
  jsi::Value value(const Member& member, jsi::Value v, const std::string& path) const {
    if (v.isUndefined() || v.isNull()) {
      // Absent: an optional dictionary given null is the empty one, as absent.
      if (member.required) refuse(notWhat(member), path);
      return jsi::Value::undefined();
    }
    if (!v.isObject()) refuse(notWhat(member), path);
    jsi::Object object = v.getObject(rt);
    switch (member.shape) {
      // Passed on as the same object, because a size or an origin may be a list or a dictionary;
      // nothing inside it is checked here.
      case Shape::Object:
        return jsi::Value(std::move(object));
      case Shape::Dictionary:
        return member.type ? dictionary(object, member.type, path) : jsi::Value(std::move(object));
      case Shape::List:
      case Shape::ListOfNullable:
        break;
    }
    if (!object.isArray(rt)) refuse(kNotAList, path);
    jsi::Array given = object.getArray(rt);
    const size_t n = given.size(rt);
    // A fresh array keeps later changes to the given one, or getters on its elements, from
    // altering what was checked.
    jsi::Array copy(rt, n);
    for (size_t i = 0; i < n; ++i) {
      jsi::Value element = given.getValueAtIndex(rt, i);
      const std::string at = path + "[" + std::to_string(i) + "]";
      // A null keeps its slot, because position matters: [a, null, b] is copied as three elements
      // with b still at index 2.
      if (element.isNull() && member.shape == Shape::ListOfNullable) {
        copy.setValueAtIndex(rt, i, element);
      } else if (!element.isObject()) {
        refuse(kNotAnObject, at);
      } else if (member.type) {
        copy.setValueAtIndex(rt, i, dictionary(element.getObject(rt), member.type, at));
      } else {
        copy.setValueAtIndex(rt, i, element);
      }
    }
    return jsi::Value(std::move(copy));
  }
};

}  // namespace

// Answers null when that argument has no checked descriptor. Otherwise the pointer is into a
// constant table and stays valid for the life of the process.
const DescriptorArgument* descriptorArgumentOf(const std::string& cls, const std::string& method, unsigned index) {
  for (const DescriptorArgument& row : kArguments)
    if (cls == row.cls && method == row.method && index == row.index) return &row;
  return nullptr;
}

jsi::Value checkedDescriptor(jsi::Runtime& rt, const jsi::Value& given, const DescriptorArgument& argument) {
  // Undefined, null and primitives pass through unchanged, leaving the addon to accept an omitted
  // descriptor or refuse it.
  if (!given.isObject()) return jsi::Value(rt, given);
  jsi::Function define = rt.global().getPropertyAsObject(rt, "Object").getPropertyAsFunction(rt, "defineProperty");
  Checker checker{rt, argument, std::move(define)};
  return checker.dictionary(given.getObject(rt), argument.dictionary, "");
}

}  // namespace wgpu::detail
