#pragma once

#include <jsi/jsi.h>
#include <v8.h>

#include <cstdint>
#include <memory>
#include <string_view>

// Our subclasses of V8's interfaces. libnode's V8 is built without RTTI, so they live in a file
// compiled the same way.
namespace tavrin::js {

// ArrayBuffers that JavaScript allocates count against `limit` bytes; past it, allocation fails.
std::unique_ptr<v8::ArrayBuffer::Allocator> makeLimitedAllocator(uint64_t limit);

// Source text that V8 reads in place; `buffer` stays alive as long as the string.
v8::String::ExternalOneByteStringResource* makeBufferSource(std::shared_ptr<const facebook::jsi::Buffer> buffer,
                                                            std::string_view text);

}  // namespace tavrin::js
