/*
 * Holds one table of name and buffer pairs, each written both as JavaScript expressions and as
 * plain C++ values, with the answer that validation must give. A test builds the values in its own
 * form, runs validateResource and passes the result to resourceMismatch, which returns text that
 * is empty on a match. Samples are compared as 32-bit patterns, because a float comparison would
 * call a NaN unequal to itself and -0 equal to 0. Cases refused by size declare a length without
 * storing samples, so only the accepted large ones need real memory.
 */
#pragma once

// Shared-resource cases that every ValueAccessor must answer alike.

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PlainValues.h"
#include "binding/SharedResource.h"

namespace tavrin::binding::testing {

struct ResourceCase {
  std::string name;
  std::string jsName, jsBuffer;  // expressions
  // Factories rather than values, so a large buffer exists only while its case runs. At the limit,
  // 33554432 floats of 4 bytes take 128 MiB.
  std::function<PlainValue()> plainName, plainBuffer;
  std::string message;                    // "Ok" or the refusal
  std::uint64_t channels = 0, samples = 0;  // the accepted shape
  // One inner list per channel, in channel order. Empty means that only the shape is checked;
  // otherwise there must be an entry for each accepted channel, since the check indexes by
  // channel.
  std::vector<std::vector<std::uint32_t>> bits;  // the accepted samples' bits, when the table spells them out
};

// Three samples whose bits a conversion through numbers would lose: a NaN with a payload, -0, 1.
inline const std::vector<std::uint32_t>& oddSampleBits() {
  static const std::vector<std::uint32_t> bits = {0x7fc00001u, 0x80000000u, 0x3f800000u};
  return bits;
}
// The cast reinterprets the 32 bits and converts nothing, so 0x3f800000 becomes 1.0f rather than a
// float near 1065353216.
inline std::vector<float> floatsFromBits(const std::vector<std::uint32_t>& bits) {
  std::vector<float> out;
  for (std::uint32_t b : bits) out.push_back(std::bit_cast<float>(b));
  return out;
}
inline std::vector<std::uint32_t> bitsOf(const std::vector<float>& samples) {
  std::vector<std::uint32_t> out;
  for (float f : samples) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// A Float32Array of `length` zeros; refusals by size never read the samples, so those keep none.
inline PlainValue zerosPlain(std::uint64_t length, bool store) {
  PlainValue v = PlainValue::float32(store ? std::vector<float>(length) : std::vector<float>{});
  // The length is declared while no float is held, so copying these samples would throw. Use this
  // form only where the size alone decides; an accepted case needs store to be true.
  if (!store) v.declaredLength = length;
  return v;
}

inline std::vector<ResourceCase> resourceCases() {
  using P = PlainValue;
  const auto name = [] { return P::str("wave"); };
  // The samples are captured by value in the returned factory, which is called after this function
  // has ended.
  const auto f32 = [](std::vector<float> s) { return [s] { return P::float32(s); }; };
  const std::string notBuffer = "buffer must be an Array<Float32Array> or a Float32Array";
  // The limit is on the total over all channels: 2 x 16777216 = 33554432 is accepted, while 2 x
  // 16777217 = 33554434 is refused.
  const std::string tooMany = "buffer holds more than 33554432 samples";
  // The floats are a view over the buffer of a Uint32Array, so the exact bits are set as integers.
  // Written as a number, a NaN would have no way to state its payload.
  const std::string odd = "new Float32Array(new Uint32Array([0x7fc00001, 0x80000000, 0x3f800000]).buffer)";
  return {
      {"NumericName", "7", "new Float32Array(1)", [] { return P::num(7); }, f32({0}), "name must be a string type", 0, 0, {}},
      {"EmptyNameBeforeBadBuffer", "''", "7", [] { return P::str(""); }, [] { return P::num(7); },
       "name must not be empty", 0, 0, {}},
      {"EmptyArray", "'wave'", "[]", name, [] { return P::array({}); }, "buffer must hold at least one channel", 0, 0, {}},
      {"Float64Array", "'wave'", "new Float64Array(2)", name, [] { return P::float64({0, 0}); }, notBuffer, 0, 0, {}},
      {"ArrayOfNumbers", "'wave'", "[0.5, 0.25]", name, [] { return P::array({P::num(0.5), P::num(0.25)}); },
       notBuffer, 0, 0, {}},
      {"ArrayOfFloat64Array", "'wave'", "[new Float64Array(2)]", name, [] { return P::array({P::float64({0, 0})}); },
       notBuffer, 0, 0, {}},
      {"LengthsDiffer", "'wave'", "[new Float32Array(4), new Float32Array(3)]", name,
       [] { return P::array({P::float32({0, 0, 0, 0}), P::float32({0, 0, 0})}); },
       "every channel of a buffer must have the same length", 0, 0, {}},
      {"LaterElementNotFloat32", "'wave'", "[new Float32Array(4), 7]", name,
       [] { return P::array({P::float32({0, 0, 0, 0}), P::num(7)}); }, notBuffer, 0, 0, {}},
      // A bad element refuses at once, before lengths are compared.
      {"BadElementAfterDifferentLength", "'wave'", "[new Float32Array(4), new Float32Array(3), 7]", name,
       [] { return P::array({P::float32({0, 0, 0, 0}), P::float32({0, 0, 0}), P::num(7)}); }, notBuffer, 0, 0, {}},
      {"NoSamples", "'wave'", "new Float32Array(0)", name, f32({}),
       "every channel of a buffer must hold at least one sample", 0, 0, {}},
      {"TwoChannelsOfNoSamples", "'wave'", "[new Float32Array(0), new Float32Array(0)]", name,
       [] { return P::array({P::float32({}), P::float32({})}); },
       "every channel of a buffer must hold at least one sample", 0, 0, {}},
      {"TooManyChannelsBeforeAnyRead", "'wave'", "new Array(33554433)", name, [] { return P::sparse(33554433); },
       tooMany, 0, 0, {}},
      {"OneChannelAtTheLimit", "'wave'", "new Float32Array(33554432)", name, [] { return zerosPlain(33554432, true); },
       "Ok", 1, 33554432, {}},
      {"OneChannelOneOver", "'wave'", "new Float32Array(33554433)", name, [] { return zerosPlain(33554433, false); },
       tooMany, 0, 0, {}},
      {"TwoChannelsAtTheLimit", "'wave'", "[new Float32Array(16777216), new Float32Array(16777216)]", name,
       [] { return P::array({zerosPlain(16777216, true), zerosPlain(16777216, true)}); }, "Ok", 2, 16777216, {}},
      {"TwoChannelsOneOver", "'wave'", "[new Float32Array(16777217), new Float32Array(16777217)]", name,
       [] { return P::array({zerosPlain(16777217, false), zerosPlain(16777217, false)}); }, tooMany, 0, 0, {}},
      {"OneChannelBitForBit", "'wave'", odd, name, [] { return P::float32(floatsFromBits(oddSampleBits())); }, "Ok",
       1, 3, {oddSampleBits()}},
      {"TwoChannelsInArrayOrder", "'wave'", "[" + odd + ", new Float32Array([2, 3, 4])]", name,
       [] { return P::array({P::float32(floatsFromBits(oddSampleBits())), P::float32({2, 3, 4})}); }, "Ok", 2, 3,
       {oddSampleBits(), bitsOf({2, 3, 4})}},
  };
}

// Checks one outcome against its case; returns what differs, or an empty string.
inline std::string resourceMismatch(const ResourceCase& c, const ResourceInput& got) {
  // Compared first, since a wrong message says more about a failure than the flag or the shape
  // would.
  if (got.message != c.message) return "message \"" + got.message + "\", expected \"" + c.message + "\"";
  const bool ok = c.message == "Ok";
  if (got.ok != ok) return "ok flag differs";
  // A refusal must come back without partial results, even when earlier channels were good, as in
  // LaterElementNotFloat32.
  if (!ok) return got.name.empty() && got.channels.empty() ? "" : "a refusal carries a name or channels";
  // Each accepted case in the table uses this name. An accepted case with another name would be
  // reported here as a mismatch.
  if (got.name != "wave") return "name \"" + got.name + "\"";
  if (got.channels.size() != c.channels) return "channel count " + std::to_string(got.channels.size());
  for (size_t i = 0; i < got.channels.size(); ++i) {
    // The shape has one sample count for all channels, so each is held against the same number.
    if (got.channels[i].size() != c.samples) return "channel " + std::to_string(i) + " length differs";
    if (!c.bits.empty() && bitsOf(got.channels[i]) != c.bits[i]) return "channel " + std::to_string(i) + " bits differ";
  }
  return "";
}

}  // namespace tavrin::binding::testing
