// Arbitrary bytes as a region program: the decoder must refuse or accept without crashing, leaking or
// reading outside the words, agree with the nodes about it, and a program it accepts must run.
//
// Byte 0 chooses the node (bit 0: feedback) and the block lengths (bits 1-2). Every following byte starts
// a word: 0x00..0xDF is that whole number; 0xE0..0xEF takes the next two bytes as a whole number (little
// endian, up to 65535); 0xF0..0xFF takes the next eight bytes as a raw double. Headers built from small
// whole numbers pass often, so the fuzzer spends its time in the sections.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "region/ProgramNode.h"

namespace {

using namespace tavrin;
using namespace tavrin::region;
namespace js = elem::js;

std::vector<double> wordsOf(const std::uint8_t* data, std::size_t size) {
  std::vector<double> words;
  std::size_t i = 0;
  while (i < size && words.size() <= kProgramMaxWords) {
    const std::uint8_t b = data[i++];
    if (b < 0xE0) {
      words.push_back(b);
    } else if (b < 0xF0) {
      std::uint16_t v = 0;
      for (int k = 0; k < 2 && i < size; ++k) v = static_cast<std::uint16_t>(v | (data[i++] << (8 * k)));
      words.push_back(v);
    } else {
      std::uint8_t raw[8] = {};
      for (int k = 0; k < 8 && i < size; ++k) raw[k] = data[i++];
      double d;
      std::memcpy(&d, raw, sizeof d);
      words.push_back(d);
    }
  }
  return words;
}

js::Value arrayOf(const std::vector<double>& words) {
  js::Array a;
  a.reserve(words.size());
  for (double w : words) a.emplace_back(w);
  return js::Value(std::move(a));
}

template <class Node>
void play(const std::vector<double>& words, int blockPattern, bool expectProgram, elem::SharedResourceMap& resources,
          const std::shared_ptr<StateRegistry>& registry) {
  Node node(1, 48000.0, 128, registry);
  js::Array withStart;
  withStart.emplace_back(std::string("b"));
  withStart.emplace_back(3.0);
  js::Array keys;
  keys.emplace_back(std::string("a"));
  keys.emplace_back(std::move(withStart));
  node.setProperty("resources", js::Value(std::move(keys)), resources);
  node.setProperty("program", arrayOf(words), resources);
  if ((node.currentProgram() != nullptr) != expectProgram) std::abort();

  constexpr std::size_t kInputs = 3, kOutputs = 4;
  std::vector<std::vector<double>> in(kInputs, std::vector<double>(128)), out(kOutputs, std::vector<double>(128));
  for (std::size_t c = 0; c < kInputs; ++c) {
    for (std::size_t s = 0; s < 128; ++s) in[c][s] = std::sin(0.05 * double(s + 1) * double(c + 1)) * double(c + 1);
  }
  std::vector<const double*> inPointers;
  std::vector<double*> outPointers;
  for (auto& v : in) inPointers.push_back(v.data());
  for (auto& v : out) outPointers.push_back(v.data());
  static constexpr std::size_t kBlocks[4][3] = {{128, 128, 128}, {100, 1, 128}, {0, 64, 17}, {128, 33, 2}};
  elem::GraphNode<double>::EventHandler ignore = [](const std::string&, const js::Value&) {};
  for (std::size_t b = 0; b < 3; ++b) {
    registry->advanceBlockEpoch();
    elem::BlockContext<double> ctx;
    ctx.inputData = inPointers.data();
    ctx.numInputChannels = b == 1 ? 1 : kInputs;  // a block short of inputs silences a program that reads them
    ctx.outputData = outPointers.data();
    ctx.numOutputChannels = kOutputs;
    ctx.numSamples = kBlocks[blockPattern][b];
    node.process(ctx);
    node.processEvents(ignore);
    if (b == 1) node.reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool feedback = (data[0] & 1) != 0;
  const int blockPattern = (data[0] >> 1) & 3;
  const std::vector<double> words = wordsOf(data + 1, size - 1);

  auto registry = std::make_shared<StateRegistry>();
  elem::SharedResourceMap resources;
  resources.add("a", std::make_shared<elem::AudioBufferResource>(
                         std::vector<std::vector<float>>{{0.5f, -0.25f, 1.0f, 0.0f, 0.75f}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}}));
  const std::vector<ProgramFile> files = {{"a", resources.get("a"), 0.0}, {"b", nullptr, 3.0}};

  // The decoder on its own: a refusal names its reason and leaves the out-parameter alone.
  auto held = std::make_shared<RegionProgram>();
  std::shared_ptr<RegionProgram> out = held;
  const std::string message = decodeRegionProgram(words, 48000.0, *registry, files, out, &makeRegionKernel);
  if (message.empty()) {
    if (!out || out == held) std::abort();
    const RegionProgram& p = *out;
    if (p.tile == 0 || p.registerArena.size() % p.tile != 0 || p.scalarValues.size() != p.scalarPrograms.size() ||
        p.kernelOutputs.size() != p.kernels.size() || p.constantMasks.size() != p.kernels.size() ||
        p.nextStates.size() != p.stateRegisters.size() || p.loopOutputs.size() != p.stateRegisters.size() ||
        p.kernelInputPointers.size() != p.kernelScalars.size()) {
      std::abort();
    }
  } else if (out != held) {
    std::abort();
  }
  const bool decoded = message.empty() && out->feedback == feedback;
  out.reset();

  if (feedback) {
    play<FeedbackNode<double>>(words, blockPattern, decoded, resources, registry);
  } else {
    play<RegionNode<double>>(words, blockPattern, decoded, resources, registry);
  }
  return 0;
}
