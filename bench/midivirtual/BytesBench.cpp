// The MIDI 1.0 / UMP conversion of the virtual pair: per byte of a mixed stream, and a 64 KiB system
// exclusive message each way.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "midi_virtual/bytes.h"

namespace {

namespace mv = tavrin::shell::midi_virtual;
namespace midi = tavrin::shell::midi;

class Discard final : public midi::OutputConnection {
 public:
  midi::Status send(std::span<const uint8_t> message) override {
    benchmark::DoNotOptimize(message.data());
    return midi::done();
  }
};

// Notes, controllers, clock bytes and a short sysex, as a controller would send them.
std::vector<uint8_t> mixed_stream(size_t size) {
  const std::vector<uint8_t> pattern = {0x90, 0x3C, 0x64, 0xF8, 0xB0, 0x07, 0x7F, 0x80, 0x3C, 0x00,
                                        0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0xE0, 0x00, 0x40, 0xC3, 0x05};
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> sysex_64k() {
  std::vector<uint8_t> bytes(mv::kSysexLimit - 1 + 2, 0x11);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

void BytesToUmpPerByte(benchmark::State& state) {
  const auto bytes = mixed_stream(64 * 1024);
  mv::BytesToUmp converter;
  size_t words = 0;
  for (auto _ : state) {
    for (uint8_t byte : bytes) {
      converter.feed(byte, [&](std::span<const uint8_t> message) {
        mv::each_packet(message, [&](std::span<const uint32_t> packet) { words += packet.size(); });
      });
    }
  }
  benchmark::DoNotOptimize(words);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BytesToUmpPerByte);

// The library callback's path: one convert per message-sized callback, packets as lists.
void BytesToUmpConvertPerByte(benchmark::State& state) {
  const auto bytes = mixed_stream(64 * 1024);
  mv::BytesToUmp converter;
  for (auto _ : state) {
    for (size_t i = 0; i < bytes.size(); i += 3) {
      auto packets = converter.convert(std::span<const uint8_t>(bytes).subspan(i, std::min<size_t>(3, bytes.size() - i)));
      benchmark::DoNotOptimize(packets.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BytesToUmpConvertPerByte);

// The pair's input path: each packet handed on as it is made.
void Sysex64KiBToUmp(benchmark::State& state) {
  const auto bytes = sysex_64k();
  mv::BytesToUmp converter;
  size_t words = 0;
  for (auto _ : state) {
    for (uint8_t byte : bytes) {
      converter.feed(byte, [&](std::span<const uint8_t> message) {
        mv::each_packet(message, [&](std::span<const uint32_t> packet) { words += packet.size(); });
      });
    }
  }
  benchmark::DoNotOptimize(words);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(Sysex64KiBToUmp);

// `convert`, which answers the packets as a list of lists.
void Sysex64KiBToUmpList(benchmark::State& state) {
  const auto bytes = sysex_64k();
  mv::BytesToUmp converter;
  for (auto _ : state) {
    auto packets = converter.convert(bytes);
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(Sysex64KiBToUmpList);

void Sysex64KiBFromUmp(benchmark::State& state) {
  mv::BytesToUmp converter;
  const auto packets = converter.convert(sysex_64k());
  mv::BytesOutput output(std::make_unique<Discard>());
  for (auto _ : state) {
    for (const auto& packet : packets) benchmark::DoNotOptimize(output.send(packet).ok());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mv::kSysexLimit + 1));
}
BENCHMARK(Sysex64KiBFromUmp);

}  // namespace
