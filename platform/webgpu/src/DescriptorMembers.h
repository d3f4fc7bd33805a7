#pragma once
// The members of WebGPU descriptors that are dictionaries (or lists of them, or unions holding one), which
// dawn.node converts without looking at their type first: a number or a string there, or a null in a list,
// ends the process inside the addon. Each is checked before the call, one level down and further.

#include <jsi/jsi.h>

#include <string>

namespace wgpu::detail {

namespace jsi = facebook::jsi;

// An argument of a method that dawn.node reads as a dictionary with such members.
struct DescriptorArgument {
  const char* cls;
  const char* method;
  unsigned index;
  const char* dictionary;
};

// The method's argument at that position, or null where it reads none with such members.
const DescriptorArgument* descriptorArgumentOf(const std::string& cls, const std::string& method, unsigned index);

// The argument as dawn.node may read it: every checked member read once, so a getter cannot answer the check
// one value and the addon another. Throws a TypeError (the call's own text, naming the member) for a member
// of the wrong type; anything but an object is left to the caller's checks.
jsi::Value checkedDescriptor(jsi::Runtime& rt, const jsi::Value& given, const DescriptorArgument& argument);

}  // namespace wgpu::detail
