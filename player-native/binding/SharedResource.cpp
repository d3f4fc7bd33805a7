/*
 * Checks a named audio buffer passed from JavaScript and copies its samples into native channel
 * vectors. A lone Float32Array counts as one channel; an array must hold Float32Arrays of one
 * common length. Measuring comes first and copying second, so nothing is allocated for the samples
 * until the total is known to fit. Bad input comes back as a refusal with a message, while errors
 * thrown by the accessors pass through.
 */
#include "binding/SharedResource.h"

#include <utility>

namespace tavrin::binding {

namespace {

constexpr const char* kNameNotString = "name must be a string type";
constexpr const char* kNameEmpty = "name must not be empty";
constexpr const char* kNotBuffer = "buffer must be an Array<Float32Array> or a Float32Array";
constexpr const char* kNoChannel = "buffer must hold at least one channel";
constexpr const char* kLengthsDiffer = "every channel of a buffer must have the same length";
constexpr const char* kNoSample = "every channel of a buffer must hold at least one sample";

std::string tooManySamples() { return "buffer holds more than " + std::to_string(kMaxResourceSamples) + " samples"; }

}  // namespace

// Leaves ok as the struct sets it by default and fills in only the message.
ResourceInput refuse(std::string message) {
  ResourceInput input;
  input.message = std::move(message);
  return input;
}

ResourceInput validateResource(const ValueAccessor& name, const ValueAccessor& buffer) {
  if (name.getKind() != ValueKind::String) return refuse(kNameNotString);
  std::string text = name.getString();
  if (text.empty()) return refuse(kNameEmpty);

  const ValueKind kind = buffer.getKind();
  if (kind != ValueKind::Array && kind != ValueKind::Float32Array) return refuse(kNotBuffer);

  std::uint64_t channels = 1;
  std::uint64_t samples = 0;
  if (kind == ValueKind::Array) {
    channels = buffer.getLength();
    if (channels == 0) return refuse(kNoChannel);
    // Each channel needs at least one sample, so more channels than the sample limit can never
    // fit; testing here also bounds the loop below.
    if (channels > kMaxResourceSamples) return refuse(tooManySamples());
    bool notFloat32 = false;
    bool lengthsDiffer = false;
    // Only a wrong element type ends the loop. Differing lengths are just noted, so a later
    // element of the wrong type takes precedence in the message.
    for (std::uint64_t c = 0; c < channels && !notFloat32; ++c) {
      buffer.readElement(c, [&](const ValueAccessor& element) {
        if (element.getKind() != ValueKind::Float32Array) {
          notFloat32 = true;
          return;
        }
        const std::uint64_t length = element.getLength();
        if (c == 0) {
          samples = length;
        } else if (length != samples) {
          lengthsDiffer = true;
        }
      });
    }
    if (notFloat32) return refuse(kNotBuffer);
    if (lengthsDiffer) return refuse(kLengthsDiffer);
  } else {
    samples = buffer.getLength();
  }
  if (samples == 0) return refuse(kNoSample);
  // Dividing avoids overflow in samples * channels; channels is at least 1 here. Two channels may
  // each hold up to half the limit.
  if (samples > kMaxResourceSamples / channels) return refuse(tooManySamples());

  ResourceInput input;
  input.ok = true;
  input.message = "Ok";
  input.name = std::move(text);
  input.channels.assign(channels, std::vector<float>(samples));
  if (kind == ValueKind::Float32Array) {
    buffer.copyFloat32(input.channels[0].data(), samples);
    return input;
  }
  for (std::uint64_t c = 0; c < channels; ++c) {
    bool replaced = false;
    buffer.readElement(c, [&](const ValueAccessor& element) {
      // The array may hand out another element the second time it is read.
      if (element.getKind() != ValueKind::Float32Array) {
        replaced = true;
        return;
      }
      // If the element's length is no longer the measured one, copyFloat32 throws, so the vector
      // sized above is not overrun.
      element.copyFloat32(input.channels[c].data(), samples);
    });
    if (replaced) return refuse(kNotBuffer);
  }
  return input;
}

}  // namespace tavrin::binding
