// NDI send over the rig: publications started directly, and the fake's log read per sender.
#pragma once

#include <cstring>

#include "hub/Rig.h"
#include "ndi_send/send.h"

namespace ndihub_test {

namespace ndi_send = tavrin::shell::ndi_send;

// Being the base, NdiRig is built first and destroyed last, so `ndi` exists before the sender that
// takes it and until after that sender is closed.
struct SendRig : NdiRig {
  std::shared_ptr<ndi_send::NdiSend> send;

  explicit SendRig(std::string version = "1.4.2", ndi_send::NdiSend::Spawn spawn = nullptr)
      : send(std::make_shared<ndi_send::NdiSend>(std::move(version), ndi, std::move(spawn))) {}
  ~SendRig() {
    // The base destructor releases too, but runs only after this body, which would be too late for
    // the close_all below.
    knobs->release();
    send->close_all();
  }

  // A refusal is recorded as a test failure with its reason and gives back null, so check the
  // result before passing it to core_of or id_of.
  tavrin::shell::frames::OwnedPublication start(const std::string& name, uint32_t width = 64, uint32_t height = 36,
                                                std::optional<uint64_t> tap = std::nullopt,
                                                uint32_t rate = 48000) {
    auto started = send->start(name, width, height, 30, {tap, rate});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return nullptr;
    return std::move(started.value());
  }
};

inline const std::shared_ptr<ndi_send::Core>& core_of(const tavrin::shell::frames::OwnedPublication& publication) {
  return dynamic_cast<ndi_send::NdiPublication&>(*publication).core();
}

// The handle as a number, the form in which calls_about compares it with the logged calls.
inline uint64_t id_of(const tavrin::shell::frames::OwnedPublication& publication) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core_of(publication)->handle));
}

// Calls of this name about this runtime object, in order.
inline std::vector<fake_ndi::Call> calls_about(const std::string& name, uint64_t handle) {
  std::vector<fake_ndi::Call> out;
  for (auto& call : ndi_test::fake().calls()) {
    if (call.name == name && call.handle == handle) out.push_back(std::move(call));
  }
  return out;
}

// Copies the bytes because the offset need not be aligned for T. The caller ensures that offset
// plus sizeof(T) stays within the vector: a uint32_t at offset 4 needs at least 8 bytes.
template <class T>
T field_at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A frame of one colour.
inline std::vector<uint8_t> solid(uint32_t width, uint32_t height, uint8_t shade = 7) {
  // Four bytes a pixel, all set to the shade: 64 by 36 gives 9216 bytes.
  return std::vector<uint8_t>(size_t(width) * height * 4, shade);
}

inline tavrin::shell::frames::FrameHeader sized(uint32_t width, uint32_t height) {
  tavrin::shell::frames::FrameHeader header;
  header.width = width;
  header.height = height;
  return header;
}

}  // namespace ndihub_test
