/*
 * Adapts two V8 interfaces: an allocator that keeps a running byte total under a limit, and a
 * string resource that reads from a shared buffer.
 */
#include "EngineAdapters.h"

#include <atomic>

namespace tavrin::js {
namespace {

class LimitedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit LimitedAllocator(uint64_t limit)
      : limit_(limit), base_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()) {}
  // Called on any thread that allocates ArrayBuffers.
  void* Allocate(size_t length) override { return reserve(length) ? keep(base_->Allocate(length), length) : nullptr; }
  void* AllocateUninitialized(size_t length) override {
    return reserve(length) ? keep(base_->AllocateUninitialized(length), length) : nullptr;
  }
  void Free(void* data, size_t length) override {
    base_->Free(data, length);
    // Subtracted after the release, so the total does not drop while the memory is still held.
    used_.fetch_sub(length);
  }

 private:
  bool reserve(size_t length) {
    // Adding before checking stops two threads from both claiming the same remaining bytes. With a
    // limit of 100 and 80 used, a request for 30 makes 110 and is taken back to 80.
    if (used_.fetch_add(length) + length > limit_) {
      used_.fetch_sub(length);
      return false;
    }
    return true;
  }
  void* keep(void* data, size_t length) {
    // V8 gets null and has nothing to free, so the reservation must be returned here.
    if (!data) used_.fetch_sub(length);
    return data;
  }
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::unique_ptr<v8::ArrayBuffer::Allocator> base_;
};

// V8 reads each byte as one Latin-1 character, so multi-byte UTF-8 text does not fit here.
class BufferSource final : public v8::String::ExternalOneByteStringResource {
 public:
  BufferSource(std::shared_ptr<const facebook::jsi::Buffer> buffer, std::string_view text)
      : buffer_(std::move(buffer)), text_(text) {}
  const char* data() const override { return text_.data(); }
  size_t length() const override { return text_.size(); }

 private:
  std::shared_ptr<const facebook::jsi::Buffer> buffer_;
  std::string_view text_;
};

}  // namespace

std::unique_ptr<v8::ArrayBuffer::Allocator> makeLimitedAllocator(uint64_t limit) {
  return std::make_unique<LimitedAllocator>(limit);
}

v8::String::ExternalOneByteStringResource* makeBufferSource(std::shared_ptr<const facebook::jsi::Buffer> buffer,
                                                            std::string_view text) {
  return new BufferSource(std::move(buffer), text);
}

}  // namespace tavrin::js
