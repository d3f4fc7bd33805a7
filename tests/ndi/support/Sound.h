// Receivers' sound against the fake runtime: a receiver with one audio output, the sound frames fed to
// it, and what reached its ring.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Fake.h"

#include "audio_bridge/bridge.h"
#include "audio_bridge/ring.h"
#include "ndi/receiver.h"

namespace ndi_test {

using tavrin::shell::audio_bridge::Feed;
using tavrin::shell::audio_bridge::SharedRing;
using tavrin::shell::ndi::Receiver;
namespace ffi = tavrin::shell::ndi::ffi;

// Waits until the receive thread has handled everything pushed before.
inline void fence(const fake_ndi::Control& control, const std::string& source) {
  // The counter is one static for the whole test program, so no two fences carry the same number.
  static std::atomic<int> serial{0};
  // The count is taken before the push, because the log may already hold frees of earlier
  // metadata. With 3 logged, the wait ends at the 4th.
  size_t before = calls_named(control, "NDIlib_recv_free_metadata").size();
  ASSERT_TRUE(control.push_metadata(source, "<fence n=\"" + std::to_string(serial++) + "\"/>"));
  ASSERT_TRUE(eventually([&] { return calls_named(control, "NDIlib_recv_free_metadata").size() > before; }));
}

// A failed open records a test failure and gives a null pointer instead of stopping the test.
inline std::shared_ptr<Receiver> open_receiver(const std::string& name, bool audio_only = false) {
  auto opened = Receiver::open(open_api(), name, "", audio_only);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? opened.value() : nullptr;
}

struct Blocks {
  std::vector<size_t> frames;  // per block
  std::vector<float> left;
  std::vector<float> right;
};

// Empties the ring block by block until a pop finds nothing. A block is planar, the left half
// first: 960 floats give k = 480, with 0 to 479 left and 480 to 959 right.
inline Blocks drain(SharedRing& ring) {
  Blocks out;
  std::vector<float> buffer;
  while (auto tag = ring.pop_into(buffer)) {
    EXPECT_EQ(*tag, 2u);
    size_t k = buffer.size() / 2;
    out.frames.push_back(k);
    out.left.insert(out.left.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(k));
    out.right.insert(out.right.end(), buffer.begin() + static_cast<ptrdiff_t>(k), buffer.end());
  }
  return out;
}

// Builds planar 32-bit float sound in which a value tells its own place: channel c at sample i
// holds (c + 1) + i / 4096. Channel 1 at sample 2048 holds 2.5. Up to 4096 samples the channels'
// ranges do not overlap, so a swapped channel or a shifted sample shows up.
inline fake_ndi::AudioSpec sound(int32_t rate, int32_t channels, int32_t samples) {
  fake_ndi::AudioSpec spec{ffi::kFltp, rate, channels, samples, samples * 4, {}, false};
  spec.data.resize(static_cast<size_t>(channels) * static_cast<size_t>(samples));
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t i = 0; i < samples; ++i) spec.data[static_cast<size_t>(c * samples + i)] = static_cast<float>(c + 1) + static_cast<float>(i) / 4096.0f;
  }
  return spec;
}

// The ring is declared before the receiver and both are ready when the constructor body hands the
// ring over in a feed. The destructor closes the receiver while the ring still exists.
struct AudioRig {
  std::shared_ptr<SharedRing> ring = std::make_shared<SharedRing>(16, 960);
  std::shared_ptr<Receiver> receiver;
  explicit AudioRig(const std::string& name, bool audio_only = true) : receiver(open_receiver(name, audio_only)) {
    std::optional<Feed> slot = Feed{ring, 2};
    EXPECT_TRUE(receiver->add_audio(slot));
    // The slot is passed as an optional that is emptied when the feed is accepted, so a value left
    // behind would mean it was not attached.
    EXPECT_FALSE(slot) << "the feed was taken";
  }
  ~AudioRig() { receiver->close(); }
};

}  // namespace ndi_test
