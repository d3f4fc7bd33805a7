// The region kernel adapters: configure's checks and messages, the bits of each mirrored kernel node at
// every tile length with vector and scalar operands, the coefficient cache, state carried through slots,
// the delay ring, and files without a resource.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KernelEngine.h"
#include "kernels/ReportOnce.h"
#include "region/RegionKernelOf.h"

namespace tavrin::region {
namespace {

using tavrin::testing::KernelEngine;
using tavrin::testing::Prop;
using tavrin::testing::numbers;
namespace js = elem::js;

// Tests the region kernel adapters on their own, without a region node around them. Adapter makes
// a kernel from its kind number, configures it and plays blocks as begin, one run per tile, then
// end. The mirror tests send the same operands through the kernel's engine node and through the
// adapter and compare bits, so both sides have to agree on rate, mode and values. The state tests
// pass rising ticks, by which an adapter tells whether its slots still hold what it published
// itself. Test noise depends only on input and index, so separate runs can be compared.
constexpr double kAdapterRate = 48000.0;
constexpr double kAdapterNaN = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<elem::SharedResource> resourceOf(std::vector<float> samples) {
  return std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{std::move(samples)});
}

// A configured adapter, driven block by block as an executor drives it.
struct Adapter {
  std::unique_ptr<RegionKernel> kernel;
  std::shared_ptr<StateRegistry> registry;
  std::string message;

  // kind has to be one the factory knows, because the kernel is used at once. The config points
  // into props, files and identities, which die when the constructor returns, so configure has to
  // copy whatever it keeps. An empty message means the settings were accepted.
  Adapter(int kind, std::vector<double> props, std::uint32_t scalarMask = 0, std::size_t tile = 128,
          std::vector<double> identities = {}, std::vector<ProgramFile> files = {},
          std::shared_ptr<StateRegistry> shared = std::make_shared<StateRegistry>())
      : kernel(makeRegionKernel(kind)), registry(std::move(shared)) {
    std::vector<const ProgramFile*> filePointers;
    for (const auto& f : files) filePointers.push_back(&f);
    KernelConfig config{props.data(), props.size(), filePointers.data(), filePointers.size(), identities.data(),
                        identities.size()};
    message = kernel->configure(config, scalarMask, tile, kAdapterRate, *registry);
  }

  // One block of n samples in runs of `tile`; vector inputs read `signals` from `offset` on.
  std::vector<double> block(const std::vector<std::vector<double>>& signals, const std::vector<double>& values,
                            std::uint32_t constantMask, std::size_t tick, std::size_t offset, std::size_t n,
                            std::size_t tile) {
    std::vector<double> out(n);
    // begin and end enclose the block once, however many runs lie between them, and the values and
    // the mask hold for all of those runs.
    kernel->begin(values.data(), constantMask, tick);
    for (std::size_t start = 0; start < n; start += tile) {
      // The last run is short when tile does not divide n; 6 samples at tile 128 make a single run
      // of 6.
      const std::size_t count = std::min(tile, n - start);
      // An operand without a signal keeps a null pointer, and its number comes from values
      // instead. Signals past the kernel's input count are dropped, so kernels with one and two
      // inputs can share the same call.
      std::vector<const double*> inputs(kernel->inputs(), nullptr);
      for (std::size_t i = 0; i < std::min(signals.size(), inputs.size()); ++i) {
        if (!signals[i].empty()) inputs[i] = signals[i].data() + offset + start;
      }
      double* outputs[] = {out.data() + start};
      kernel->run(inputs.data(), outputs, count);
    }
    kernel->end(tick);
    return out;
  }
};

using SvfAdapter = RegionKernelOf<kernels::Svf, 3>;
using SampleAdapter = RegionKernelOf<kernels::Sample, 0>;
using MaxHoldAdapter = RegionKernelOf<kernels::MaxHold, 0>;
using SampleDelayAdapter = RegionKernelOf<kernels::SampleDelay, 0>;
using WindowAdapter = RegionKernelOf<kernels::Window, 0>;

template <class A>
A& as(RegionKernel& kernel) {
  // The reference form of dynamic_cast throws std::bad_cast for the wrong adapter type, so a
  // mismatch fails the test instead of going on with a null pointer.
  return dynamic_cast<A&>(kernel);
}

TEST(RegionKernelFactory, KindsZeroToTwentyTwoOnly) {
  EXPECT_EQ(makeRegionKernel(23), nullptr);
  EXPECT_EQ(makeRegionKernel(-1), nullptr);
  struct Shape {
    int kind;
    std::size_t inputs, files;
    // One bit per operand: 3 stands for operands 0 and 1, which the Svf tests below feed as
    // scalars, and 7 for the first three of SvfShelf.
    std::uint32_t required;
  };
  const Shape shapes[] = {{0, 3, 0, 3}, {1, 4, 0, 7}, {16, 6, 0, 0}, {17, 10, 0, 0}, {18, 1, 0, 0},
                          {19, 3, 0, 0}, {20, 2, 1, 0}, {21, 1, 1, 0}, {22, 2, 1, 0}};
  for (const auto& s : shapes) {
    auto k = makeRegionKernel(s.kind);
    ASSERT_NE(k, nullptr) << s.kind;
    EXPECT_EQ(k->inputs(), s.inputs) << s.kind;
    EXPECT_EQ(k->outputs(), 1u) << s.kind;
    EXPECT_EQ(k->files(), s.files) << s.kind;
    EXPECT_EQ(k->requiredSlots(), s.required) << s.kind;
  }
  // The shapes alone would not show a mix-up between kinds of equal shape, so the first and last
  // number are also checked for their type.
  EXPECT_NE(dynamic_cast<SvfAdapter*>(makeRegionKernel(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<WindowAdapter*>(makeRegionKernel(22).get()), nullptr);
}

struct ConfigureCase {
  const char* name;
  int kind;
  std::vector<double> props;
  std::vector<double> identities;
  std::vector<ProgramFile> files;
  // Empty when the configuration has to be accepted.
  std::string message;
  // Stands last with a default, so that only the row for a SampleDelay of 8192 has to give it.
  std::size_t tile = 128;
};

// Rows with two faults at once fix the order of the checks: Sample with mode 3 and no file reports
// its props, and Svf with a stray file and one identity reports the file. Other rows pin a limit
// from both sides, such as Svf mode 4 against 5 or a delay of 8192 against 8193.
TEST(RegionKernelConfigure, ChecksPropsFilesAndIdentitiesInOrder) {
  const std::string props(kKernelPropsRefused), files(kKernelFilesCount), key(kKernelFileMustBeKey),
      ids(kKernelIdentitiesCount), hash(kIdentityNotANodeHash);
  // sAt10 is the same samples with a start frame. Window takes it, while Sample and Table accept
  // only a plain key.
  const ProgramFile s{"s", resourceOf({1, 2, 3}), 0.0}, sAt10{"s", resourceOf({1, 2, 3}), 10.0};
  const std::vector<ConfigureCase> cases = {
      {"Svf without a prop", 0, {}, {}, {}, props},
      {"Svf with two props", 0, {0, 1}, {}, {}, props},
      {"Svf mode 5", 0, {5}, {}, {}, props},
      {"Svf mode 1.5", 0, {1.5}, {}, {}, props},
      {"Svf mode 4", 0, {4}, {}, {}, ""},
      {"SvfShelf mode 3", 1, {3}, {}, {}, props},
      {"SvfShelf mode 2", 1, {2}, {}, {}, ""},
      {"MultiMode1p mode 1", 3, {1}, {}, {}, props},
      {"MultiMode1p mode 4", 3, {4}, {}, {}, ""},
      {"OnePole takes no prop", 4, {0.5}, {}, {}, props},
      {"Svf with one identity", 0, {0}, {7}, {}, ids},
      {"Svf with three identities", 0, {0}, {7, 8, 9}, {}, ids},
      {"Svf with two identities", 0, {0}, {7, 8}, {}, ""},
      {"Svf with a negative identity", 0, {0}, {7, -1}, {}, hash},
      {"Svf with a fractional identity", 0, {0}, {7, 0.5}, {}, hash},
      {"Mod1 with an identity", 11, {}, {7}, {}, ids},
      {"Svf naming a file", 0, {0}, {}, {s}, files},
      {"Sample naming none", 20, {0, 0, 0}, {}, {}, files},
      {"Sample file starting at 10", 20, {0, 0, 0}, {}, {sAt10}, key},
      {"Table file starting at 10", 21, {}, {}, {sAt10}, key},
      {"Window file starting at 10", 22, {}, {}, {sAt10}, ""},
      {"Sample props [1, -0.5, NaN]", 20, {1, -0.5, kAdapterNaN}, {}, {s}, ""},
      {"Sample props [0, 3e9, 0]", 20, {0, 3e9, 0}, {}, {s}, ""},
      {"Sample props [0, -1, 0]", 20, {0, -1, 0}, {}, {s}, props},
      {"Sample props [0, 0, -3e9]", 20, {0, 0, -3e9}, {}, {s}, props},
      {"Sample props [3, 0, 0]", 20, {3, 0, 0}, {}, {s}, props},
      {"Sample with two props", 20, {0, 0}, {}, {s}, props},
      {"props are checked before files", 20, {3, 0, 0}, {}, {}, props},
      {"files are checked before identities", 0, {0}, {1}, {s}, files},
      {"MaxHold without its hold", 7, {}, {}, {}, props},
      {"SampleDelay 8192 at tile 1", 18, {8192}, {}, {}, "", 1},
      {"SampleDelay 8193", 18, {8193}, {}, {}, props},
      {"SampleDelay 2.5", 18, {2.5}, {}, {}, props},
      {"SampleDelay -1", 18, {-1}, {}, {}, props},
      {"VariableDelay 8192", 19, {8192}, {}, {}, ""},
      {"VariableDelay 8193", 19, {8193}, {}, {}, props},
  };
  for (const auto& c : cases) {
    // The scalar mask is 0 in every row, and Svf is still accepted although its required slots are
    // 0 and 1. Configure does not check the mask, so whoever calls it has to respect
    // requiredSlots.
    Adapter a(c.kind, c.props, 0, c.tile, c.identities, c.files);
    EXPECT_EQ(a.message, c.message) << c.name;
  }
}

TEST(RegionKernelConfigure, PropsReachTheKernel) {
  const ProgramFile s{"s", resourceOf({1}), 0.0};
  {
    // Offsets are cut toward zero and NaN counts as 0. That is why -0.5 is accepted and arrives as
    // 0, while -1 is refused in the table above.
    Adapter a(20, {1, -0.5, kAdapterNaN}, 0, 128, {}, {s});
    auto& snap = as<SampleAdapter>(*a.kernel).kernelProps();
    EXPECT_EQ(snap.mode.load(), 1);
    EXPECT_EQ(snap.startOffset.load(), 0u);
    EXPECT_EQ(snap.stopOffset.load(), 0u);
  }
  {
    // 3e9 is held at 2147483647, the largest signed 32-bit value, and 12.9 becomes 12.
    Adapter a(20, {2, 3e9, 12.9}, 0, 128, {}, {s});
    auto& props = as<SampleAdapter>(*a.kernel).kernelProps();
    EXPECT_EQ(props.startOffset.load(), 2147483647u);
    EXPECT_EQ(props.stopOffset.load(), 12u);
    EXPECT_EQ(props.fade, kernels::Sample::fadeStep(kAdapterRate));
  }
  struct Hold {
    double ms;
    std::uint32_t samples;
  };
  // The hold is converted from milliseconds to samples: 250 ms * 48 = 12000. A negative time or
  // NaN gives 0, and 1e9 ms, which would be 4.8e10 samples, stops at the largest unsigned 32-bit
  // value.
  for (const Hold h : {Hold{250, 12000}, Hold{-0.01, 0}, Hold{kAdapterNaN, 0}, Hold{1e9, 4294967295u}}) {
    Adapter a(7, {h.ms});
    ASSERT_EQ(a.message, "");
    EXPECT_EQ(as<MaxHoldAdapter>(*a.kernel).kernelProps().hold.load(), h.samples) << h.ms;
  }
  struct Ring {
    double delay;
    std::size_t tile, size;
  };
  // The ring is the smallest power of two that holds the delay plus one tile. 112 + 16 = 128 just
  // fits into 128, while 113 + 16 = 129 needs 256, and 8192 + 1 needs 16384.
  for (const Ring r : {Ring{8192, 1, 16384}, Ring{0, 1, 1}, Ring{0, 128, 128}, Ring{100, 16, 128}, Ring{112, 16, 128},
                       Ring{113, 16, 256}}) {
    Adapter a(18, {r.delay}, 0, r.tile);
    ASSERT_EQ(a.message, "");
    EXPECT_EQ(as<SampleDelayAdapter>(*a.kernel).kernelProps().ring.size(), r.size) << r.delay << " " << r.tile;
  }
}

TEST(RegionKernelConfigure, TwoIdentitiesGiveTwoSlotsEvenWhenEqual) {
  auto registry = std::make_shared<StateRegistry>();
  Adapter a(0, {0}, 0b011, 128, {5, 5}, {}, registry);
  ASSERT_EQ(a.message, "");
  const auto& slots = as<SvfAdapter>(*a.kernel).slots();
  ASSERT_TRUE(slots[0] && slots[1]);
  // The same identity given twice must not make the kernel's two states share a slot, or each
  // would overwrite the other.
  EXPECT_NE(slots[0], slots[1]);
  // A second adapter with the same identities in the same registry finds the very same pair in the
  // same order. Carrying state over a rebuild rests on this.
  Adapter b(0, {0}, 0b011, 128, {5, 5}, {}, registry);
  EXPECT_EQ(as<SvfAdapter>(*b.kernel).slots(), slots);
}

// ---- Mirrored kernels: the adapter against the kernel's node played by an engine core.

using Signal = std::function<double(std::size_t input, std::size_t i)>;

// One kernel with one set of operands, with its settings written twice: by name for the node and
// as numbers for the adapter. The two have to mean the same, such as the mode lowpass and 0, and
// feeds needs one entry for each of the kernel's inputs.
struct MirrorCase {
  const char* name;
  std::vector<Prop> nodeProps;               // besides the layout and the programs
  std::vector<double> props;                 // the kernel entry's props
  std::vector<std::optional<double>> feeds;  // a value: a scalar operand; none: a vector
  Signal signal = nullptr;                   // the vectors' samples; noise when not given
  std::vector<float> file = {};              // the one file's channel, for file kernels
  double fileStart = 0.0;
};

// Different for every input and sample; unipolar on even inputs, as triggers, gates and phases want.
double noiseSample(std::size_t input, std::size_t i) {
  // The sum is cut to 32 bits, and the shifts and the multiplication then mix it so that
  // neighbouring samples do not follow a ramp. No state is kept, so a sample can be asked for in
  // any order.
  std::uint32_t seed = static_cast<std::uint32_t>(input * 7919u + i * 2654435761u + 12345u);
  seed ^= seed >> 15;
  seed *= 2246822519u;
  seed ^= seed >> 13;
  // The upper 24 bits over 2^24 give values from 0 up to, but not including, 1. Odd inputs are
  // moved down to the range from -0.5 to 0.5.
  const double u = double(seed >> 8) / double(1u << 24);
  return input % 2 == 0 ? u : u - 0.5;
}

constexpr std::size_t kMirrorBlocks = 4;
// More than one block is needed so that state has to survive from one end to the next begin.
constexpr std::size_t kMirrorSamples = kMirrorBlocks * KernelEngine::kBlock;

template <kernels::Kernel K>
std::vector<double> nodeOutput(const MirrorCase& c, const std::vector<std::vector<double>>& vectors) {
  // A kernel with a fixed layout gets no layout property. Its scalar operands then arrive as child
  // signals that hold one value throughout.
  constexpr bool fixedLayout = requires { K::kFixedLayout; };
  std::vector<Prop> props = c.nodeProps;
  js::Array layout;
  std::vector<std::vector<double>> children;
  for (std::size_t i = 0; i < c.feeds.size(); ++i) {
    // A scalar takes -1 in the layout and a property named after its input, which holds 0 and the
    // value. Svf fed with 1500, 2 and a vector gets the layout -1, -1, 0 and one child.
    if (c.feeds[i] && !fixedLayout) {
      layout.emplace_back(-1.0);
      props.push_back({std::string(K::kInputNames[i]), numbers({0, *c.feeds[i]})});
      continue;
    }
    // The index is taken before the push, so it names the child that is about to be added.
    layout.emplace_back(double(children.size()));
    children.push_back(c.feeds[i] ? std::vector<double>(kMirrorSamples, *c.feeds[i]) : vectors[i]);
  }
  if (!fixedLayout) props.push_back({"layout", js::Value(layout)});
  KernelEngine engine(children.size());
  if (!c.file.empty()) {
    EXPECT_TRUE(engine.engine.core.addSharedResource("f", c.file).ok);
    if constexpr (requires { K::kFileProperty; }) {
      const std::string property(K::kFileProperty);
      // A start of 0 is written as the bare key, any other start as an array of key and start.
      props.push_back({property, c.fileStart == 0.0 ? js::Value("f") : js::Value(js::Array{"f", c.fileStart})});
    }
  }
  EXPECT_EQ(engine.build(std::string(K::kKind).c_str(), props), 0);
  auto out = engine.play(children, kMirrorSamples);
  const auto reports = engine.drain();
  // The text after the check is evaluated only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(reports.empty()) << reports.front().first;
  return out;
}

// The adapter over the same operands; scalar operands as scalars, or every scalar signal input turned
// into a vector holding its value.
template <kernels::Kernel K>
std::vector<double> adapterOutput(int kind, const MirrorCase& c, const std::vector<std::vector<double>>& vectors,
                                  std::size_t tile, bool signalScalarsAsVectors) {
  std::uint32_t scalarMask = 0;
  std::vector<double> values(c.feeds.size(), 0.0);
  std::vector<std::vector<double>> signals(c.feeds.size());
  for (std::size_t i = 0; i < c.feeds.size(); ++i) {
    // Only inputs marked in kSignalInputs may be turned into vectors; the other scalars stay
    // scalars in both passes.
    const bool signalInput = (K::kSignalInputs >> i) & 1u;
    if (c.feeds[i] && !(signalScalarsAsVectors && signalInput)) {
      // Bit i marks operand i as a scalar, so scalars at 0 and 1 give 0b11. The same mask goes to
      // configure and later to each begin.
      scalarMask |= 1u << i;
      values[i] = *c.feeds[i];
    } else {
      signals[i] = c.feeds[i] ? std::vector<double>(kMirrorSamples, *c.feeds[i]) : vectors[i];
    }
  }
  std::vector<ProgramFile> files;
  if (!c.file.empty()) files.push_back({"f", resourceOf(c.file), c.fileStart});
  Adapter a(kind, c.props, scalarMask, tile, {}, files);
  EXPECT_EQ(a.message, "");
  std::vector<double> out;
  for (std::size_t b = 0; b < kMirrorBlocks; ++b) {
    // Ticks count up from 1 without gaps while the offset moves along the same signals, so the
    // blocks join into one stretch as long as the node's output.
    const auto block = a.block(signals, values, scalarMask, b + 1, b * KernelEngine::kBlock, KernelEngine::kBlock, tile);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

template <kernels::Kernel K>
void expectMirror(int kind, const std::vector<MirrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(K::kKind) + ": " + c.name);
    ASSERT_EQ(c.feeds.size(), kernels::kInputCount<K>);
    std::vector<std::vector<double>> vectors(c.feeds.size(), std::vector<double>(kMirrorSamples));
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      for (std::size_t s = 0; s < kMirrorSamples; ++s) vectors[i][s] = c.signal ? c.signal(i, s) : noiseSample(i, s);
    }
    const auto node = nodeOutput<K>(c, vectors);
    // The node is played once and the adapter six times: three tile lengths, each with scalar
    // signals as scalars and as vectors. Neither choice may change a single bit of the output.
    for (std::size_t tile : {1u, 16u, 128u}) {
      for (bool asVectors : {false, true}) {
        const auto adapter = adapterOutput<K>(kind, c, vectors, tile, asVectors);
        // Comparing bit patterns tells 0 from -0 and lets identical NaNs match. It also makes the
        // addition below necessary: 0.0 + -0.0 is 0.0, so a bare -0 from the adapter would differ
        // from what the engine puts out.
        for (std::size_t s = 0; s < kMirrorSamples; ++s) {
          // The engine mixes the node into a zeroed output: 0 + y.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(node[s]), std::bit_cast<std::uint64_t>(0.0 + adapter[s]))
              << "tile " << tile << (asVectors ? ", scalar signals as vectors" : "") << ", sample " << s << ": node "
              << node[s] << ", adapter " << adapter[s];
        }
      }
    }
  }
}

using O = std::optional<double>;

// Position steps through the window (which starts at 10) and beyond it on both sides.
double windowSignal(std::size_t input, std::size_t i) {
  // The positions stay between -5 and 64.5 and include quarter steps. With the 40 frames used
  // below, starting at 10, the window covers 10 up to 50, so positions fall before it, inside it
  // and after it.
  return input == 0 ? double(i % 70) - 5.0 + 0.25 * double(i % 3) : noiseSample(input, i);
}

std::vector<float> fileRamp(std::size_t n) {
  std::vector<float> v(n);
  // Neighbouring frames differ by about 0.01, so reading one frame too early or too late changes
  // the result.
  for (std::size_t i = 0; i < n; ++i) v[i] = float(i) * 0.01f - 0.3f;
  return v;
}

TEST(RegionKernelMirror, FiltersGiveTheirNodesBits) {
  using namespace kernels;
  // The adapter's number has to pick the mode that the node is given by name: 0 for lowpass, 2 for
  // highpass, 3 for notch. The last case has no vector operand, so the adapter also runs on
  // scalars alone.
  expectMirror<Svf>(0, {{"lowpass", {{"mode", js::Value("lowpass")}}, {0}, {O(1500.0), O(2.0), {}}},
                        {"notch", {{"mode", js::Value("notch")}}, {3}, {O(700.0), O(0.5), {}}},
                        {"highpass of a scalar signal", {{"mode", js::Value("highpass")}}, {2}, {O(900.0), O(1.0), O(0.3)}}});
  expectMirror<SvfShelf>(1, {{"bell", {{"mode", js::Value("bell")}}, {2}, {O(800.0), O(1.0), O(6.0), {}}},
                             {"lowshelf", {{"mode", js::Value("lowshelf")}}, {0}, {O(300.0), O(0.7), O(-4.0), {}}}});
  expectMirror<MultiMode1p>(3, {{"allpass", {{"mode", js::Value("allpass")}}, {4}, {O(0.3), {}}},
                                {"highpass, coefficient per sample", {{"mode", js::Value("highpass")}}, {2}, {{}, {}}}});
  // Noise on input 0 lies between 0 and 1, so a pole that changes with every sample still stays
  // below 1.
  expectMirror<OnePole>(4, {{"scalar pole", {}, {}, {O(0.9), {}}}, {"vector pole", {}, {}, {{}, {}}}});
  expectMirror<Envelope>(5, {{"both scalar", {}, {}, {O(0.9), O(0.999), {}}},
                             {"release per sample", {}, {}, {O(0.9), {}, {}}}});
  expectMirror<Smooth>(12, {{"scalar pole", {}, {}, {O(0.99), {}}}, {"vector pole", {}, {}, {{}, {}}}});
  expectMirror<Pink>(13, {{"noise in", {}, {}, {{}}}});
  expectMirror<GainClip>(14, {{"scalar gain", {}, {}, {O(3.0), {}}}, {"vector gain", {}, {}, {{}, {}}}});
  expectMirror<Noise>(15, {{"vector", {}, {}, {{}}}, {"scalar", {}, {}, {O(0.3)}}});
}

TEST(RegionKernelMirror, StatefulKernelsGiveTheirNodesBits) {
  using namespace kernels;
  expectMirror<SyncPhasor>(2, {{"scalar rate", {}, {}, {O(440.0), {}}},
                               {"scalar reset", {}, {}, {{}, O(0.0)}},
                               {"both vectors", {}, {}, {{}, {}}}});
  expectMirror<Accum>(6, {{"vector reset", {}, {}, {{}, {}}}, {"scalar reset", {}, {}, {{}, O(0.0)}}});
  // Both sides take the hold in milliseconds. At 48000 samples per second 2 ms are 96 samples and
  // 0.5 ms are 24, which match only if the node runs at the adapter's rate.
  expectMirror<MaxHold>(7, {{"scalar reset", {{"hold", js::Value(2.0)}}, {2.0}, {{}, O(0.0)}},
                            {"vector reset", {{"hold", js::Value(0.5)}}, {0.5}, {{}, {}}}});
  expectMirror<Counter>(8, {{"vector gate", {}, {}, {{}}}, {"scalar gate", {}, {}, {O(1.0)}}});
  expectMirror<Latch>(9, {{"vectors", {}, {}, {{}, {}}}, {"scalar signal", {}, {}, {{}, O(0.7)}}});
  expectMirror<SingleSampleDelay>(10, {{"vector", {}, {}, {{}}}});
  // Nine times the bipolar noise covers -4.5 to 4.5, so the input goes past whole numbers on both
  // sides of 0.
  expectMirror<Mod1>(11, {{"vector", {}, {}, {{}}, [](std::size_t, std::size_t i) { return noiseSample(1, i) * 9.0; }}});
  // Giving the first operand as a vector selects the per-sample form, even though it holds 0.002
  // throughout. In that case the last input keeps each noise value for 60 samples instead of
  // jumping at every one.
  expectMirror<Adsr>(16, {{"constant form", {}, {}, {O(0.01), O(0.1), O(0.5), O(0.2), O(0.0), {}}},
                          {"per-sample form", {}, {}, {{}, O(0.1), O(0.5), O(0.2), O(0.0), {}},
                           [](std::size_t input, std::size_t i) { return input == 0 ? 0.002 : noiseSample(input, i / 60); }}});
  expectMirror<SoftKneeCompressor>(
      17, {{"constant form", {}, {}, {O(0.9), O(0.999), {}, O(-30.0), O(-20.0), O(10.0), O(0.25), O(0.5), O(-25.0), O(0.0)}},
           {"per-sample form", {}, {}, {{}, O(0.999), {}, O(-30.0), O(-20.0), O(10.0), O(0.25), O(0.5), O(-25.0), O(0.0)},
            [](std::size_t input, std::size_t i) { return input == 0 ? 0.9 : noiseSample(input, i); }}});
  expectMirror<VariableDelay>(19, {{"scalar length and feedback", {{"size", js::Value(64.0)}}, {64}, {O(10.0), O(0.5), {}}},
                                   {"length per sample", {{"size", js::Value(64.0)}}, {64}, {{}, O(-0.25), {}},
                                    [](std::size_t input, std::size_t i) {
                                      // The lengths climb from 0 to 49 * 1.3 = 63.7, so they
                                      // include fractions and stay below the size of 64.
                                      return input == 0 ? double(i % 50) * 1.3 : noiseSample(input, i);
                                    }}});
}

TEST(RegionKernelMirror, FileKernelsGiveTheirNodesBits) {
  using namespace kernels;
  // The first input starts at 0, so the first rising edge comes at sample 90 in the trigger case
  // and at 200 in the loop case. The vector rate moves between 0.75 and 1.25, and the offsets 5
  // and 7 are given to both sides.
  expectMirror<Sample>(20, {{"trigger mode, scalar rate", {{"mode", js::Value("trigger")}}, {0, 0, 0}, {{}, O(1.0)},
                             [](std::size_t input, std::size_t i) { return input == 0 ? double((i / 90) % 2) : 1.0; },
                             fileRamp(300)},
                            {"loop mode with offsets, vector rate",
                             {{"mode", js::Value("loop")}, {"startOffset", js::Value(5.0)}, {"stopOffset", js::Value(7.0)}},
                             {2, 5, 7}, {{}, {}},
                             [](std::size_t input, std::size_t i) { return input == 0 ? double((i / 200) % 2) : 0.75 + 0.5 * noiseSample(0, i); },
                             fileRamp(100)}});
  expectMirror<Table>(21, {{"vector phase", {}, {}, {{}}, nullptr, fileRamp(50)},
                           {"scalar phase", {}, {}, {O(0.3)}, nullptr, fileRamp(50)}});
  expectMirror<Window>(22, {{"vectors", {}, {}, {{}, {}}, windowSignal, fileRamp(40), 10.0},
                            {"scalar fallback", {}, {}, {{}, O(0.25)}, windowSignal, fileRamp(40), 10.0}});
}

// ---- The coefficient cache, state slots, the delay ring and files without a resource.

TEST(RegionKernelCoefficients, RecomputedOncePerKeyChange) {
  // Operands 0 and 1 are scalars and form the cache's key together with the constant mask; operand
  // 2 is the signal being filtered.
  Adapter a(0, {0}, 0b011);
  ASSERT_EQ(a.message, "");
  auto& svf = as<SvfAdapter>(*a.kernel);
  const std::vector<std::vector<double>> x = {{}, {}, std::vector<double>(128, 0.1)};
  struct Step {
    const char* name;
    std::vector<double> values;
    std::uint32_t constantMask;
    std::uint64_t recomputations;
  };
  // The counts add up from row to row, so the order matters: each row is measured against the key
  // the one before it left. The last fc is the next double above 1200, which a comparison with a
  // tolerance would take for the same key.
  const Step steps[] = {
      {"first block", {1000, 0.7, 0}, 0b011, 1},
      {"same key", {1000, 0.7, 0}, 0b011, 1},
      {"a vector input's value is not part of the key", {1000, 0.7, 55}, 0b011, 1},
      {"new fc", {1200, 0.7, 0}, 0b011, 2},
      {"new q", {1200, 0.8, 0}, 0b011, 3},
      {"same again", {1200, 0.8, 0}, 0b011, 3},
      {"new constant mask", {1200, 0.8, 0}, 0b001, 4},
      {"fc compared bit for bit", {1200.0000000000002, 0.8, 0}, 0b001, 5},
  };
  std::size_t tick = 1;
  for (const auto& step : steps) {
    a.block(x, step.values, step.constantMask, tick++, 0, 128, 128);
    EXPECT_EQ(svf.recomputations(), step.recomputations) << step.name;
  }
}

// A lowpass Svf with identities: blocks of noise, each block's operands as its executor gives them.
struct SvfRun {
  Adapter adapter;
  SvfRun(std::shared_ptr<StateRegistry> registry, std::vector<double> identities)
      : adapter(0, {0}, 0b011, 16, std::move(identities), {}, std::move(registry)) {}
  std::vector<double> block(std::size_t tick) {
    std::vector<double> x(128);
    // The samples follow from the tick alone, so two runs asked for the same tick get the same
    // input, whatever either has played before.
    for (std::size_t i = 0; i < 128; ++i) x[i] = noiseSample(1, tick * 128 + i);
    return adapter.block({{}, {}, x}, {800, 0.9, 0}, 0b011, tick, 0, 128, 16);
  }
};

TEST(RegionKernelState, RebuiltAdapterContinuesThroughItsIdentities) {
  auto registry = std::make_shared<StateRegistry>();
  // The reference has a registry of its own, names no identities and plays every block in turn, so
  // it shows what an unbroken filter gives.
  SvfRun reference(std::make_shared<StateRegistry>(), {});
  SvfRun first(registry, {10, 11});
  for (std::size_t tick = 1; tick <= 3; ++tick) ASSERT_EQ(first.block(tick), reference.block(tick));

  // The program is replaced: the new adapter names the same identities and takes over at block 4.
  SvfRun rebuilt(registry, {10, 11});
  EXPECT_EQ(rebuilt.block(4), reference.block(4)) << "continues without a jump";

  // The same rebuild without identities starts from silence.
  SvfRun fresh(registry, {});
  SvfRun zero(std::make_shared<StateRegistry>(), {});
  EXPECT_EQ(fresh.block(5), zero.block(5));

  // The first adapter missed blocks 4 and 5: it reloads what the rebuilt one published.
  rebuilt.block(5);
  reference.block(5);
  // This adapter last played block 3, so the state it holds itself is older than the slots. Going
  // on from its own state would depart from the reference at the first samples.
  EXPECT_EQ(first.block(6), reference.block(6));
}

TEST(RegionKernelState, ResetReturnsToTheInitialStateButKeepsTheSlots) {
  auto registry = std::make_shared<StateRegistry>();
  SvfRun run(registry, {3, 4});
  for (std::size_t tick = 1; tick <= 2; ++tick) run.block(tick);
  // The reset clears the adapter's own state while its slots still hold the old one. Block 3 can
  // equal the fresh run only if that old state is not loaded back.
  run.adapter.kernel->reset();
  SvfRun fresh(std::make_shared<StateRegistry>(), {});
  // Continuing from tick 2, the slots hold the state the adapter itself published, so nothing reloads.
  EXPECT_EQ(run.block(3), fresh.block(3));
  EXPECT_TRUE(as<SvfAdapter>(*run.adapter.kernel).slots()[0]);
}

struct DelayCase {
  const char* name;
  double delay;
  std::size_t tile;
};

TEST(RegionKernelSampleDelay, DelaysByWholeSamplesAcrossRuns) {
  const DelayCase cases[] = {{"no delay", 0, 16}, {"no delay, one sample at a time", 0, 1}, {"shorter than a tile", 3, 16},
                             {"one sample in a feedback loop", 1, 1}, {"longer than a block", 200, 128},
                             {"the longest", 8192, 1}};
  std::vector<double> x(3 * 128 + 8192);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = noiseSample(1, i);
  for (const auto& c : cases) {
    Adapter a(18, {c.delay}, 0, c.tile);
    ASSERT_EQ(a.message, "") << c.name;
    // The longest delay needs 66 blocks: 66 * 128 = 8448 samples, of which the last 256 carry
    // delayed input. x is long enough for that with 8576 samples, and the delay of 200 still
    // leaves 184 delayed samples in three blocks.
    const std::size_t blocks = c.delay > 1000 ? 66 : 3;
    std::vector<double> out;
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto block = a.block({x}, {0}, 0, b + 1, b * 128, 128, c.tile);
      out.insert(out.end(), block.begin(), block.end());
    }
    const auto d = static_cast<std::size_t>(c.delay);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The ring starts out as zeros, so the first d samples are silent. With a delay of 3 at tile
      // 16, a run has to give back samples that it took in itself.
      ASSERT_EQ(out[i], i < d ? 0.0 : x[i - d]) << c.name << ", sample " << i;
    }
  }
}

TEST(RegionKernelSampleDelay, RunsInPlace) {
  Adapter a(18, {2}, 0, 4);
  std::vector<double> buffer = {1, 2, 3, 4};
  // Input and output are the same memory, so each sample has to be stored in the ring before its
  // place is overwritten. With a delay of 2, the values 1 and 2 come out where 3 and 4 stood.
  const double* inputs[] = {buffer.data()};
  double* outputs[] = {buffer.data()};
  a.kernel->begin(std::vector<double>{0}.data(), 0, 1);
  a.kernel->run(inputs, outputs, 4);
  EXPECT_EQ(buffer, (std::vector<double>{0, 0, 1, 2}));
}

struct MissingFileCase {
  const char* name;
  int kind;
  std::vector<double> props;
  std::vector<double> expected;  // of inputs (0.5, 1) and (0.5, 0.25)
};

TEST(RegionKernelFiles, AKeyWithoutAResourcePlaysSilenceOrTheFallbackAndReportsOnce) {
  const MissingFileCase cases[] = {{"Sample plays silence", 20, {0, 0, 0}, {0, 0}},
                                   {"Table plays silence", 21, {}, {0, 0}},
                                   {"Window plays its fallback", 22, {}, {1, 0.25}}};
  for (const auto& c : cases) {
    // A key whose resource is null is not a configuration error: the message stays empty, and the
    // lack shows only in what is played and in the report.
    Adapter a(c.kind, c.props, 0, 128, {}, {ProgramFile{"gone", nullptr, 0.0}});
    ASSERT_EQ(a.message, "") << c.name;
    const std::vector<double> first = {0.5, 0.5}, second = {1, 0.25};
    // Window falls back on its second input, hence 1 and 0.25. Table has one input, so block drops
    // the second signal for it.
    const auto out = a.block({first, second}, {0, 0}, 0, 1, 0, 2, 2);
    EXPECT_EQ(out, c.expected) << c.name;

    std::vector<std::string> events;
    elem::GraphNode<double>::EventHandler handler = [&](const std::string& name, js::Value payload) {
      EXPECT_EQ(name, "error");
      EXPECT_EQ(payload.getObject().at("source").getString(), "tavrin.region");
      events.push_back(payload.getObject().at("message").getString());
    };
    // The message stays set through all three drains. What was already sent is kept beside it in
    // lastReported, so only the first drain gives an event.
    for (int drain = 0; drain < 3; ++drain) {
      const KernelReport* r = a.kernel->report();
      ASSERT_NE(r, nullptr) << c.name;
      kernels::reportOnce(handler, "tavrin.region", *r->message, *r->lastReported);
    }
    EXPECT_EQ(events, std::vector<std::string>{"no shared resource is held at the key gone"}) << c.name;
  }
  // Svf takes no file, so it returns null here rather than a report with an empty message; callers
  // have to check the pointer.
  EXPECT_EQ(makeRegionKernel(0)->report(), nullptr);
}

TEST(RegionKernelFiles, WindowReadsPositionMinusTheFilesStart) {
  Adapter a(22, {}, 0, 128, {}, {ProgramFile{"w", resourceOf({10, 11, 12}), 10.0}});
  ASSERT_EQ(a.message, "");
  const std::vector<double> position = {9, 10, 11.5, 12, 13, 0}, fallback(6, -1.0);
  // The start of 10 is subtracted first: position 10 reads frame 0, and 11.5 reads frame 1 with no
  // interpolation. Positions 9 and 0 lie before the file and 13 is one past its last frame, so
  // they give the fallback of -1.
  EXPECT_EQ(a.block({position, fallback}, {0, 0}, 0, 1, 0, 6, 6), (std::vector<double>{-1, 10, 11, 12, -1, -1}));
  const KernelReport* r = a.kernel->report();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*r->message, "");
}

TEST(RegionKernelFiles, ReleaseFadesTheSamplesVoices) {
  const std::vector<float> ones(5000, 1.0f);
  // The 5000 frames outlast the 16 blocks, which use 2048 samples at a rate of 1. The drop in
  // level can therefore not come from reaching the end of the file.
  Adapter a(20, {1, 0, 0}, 0b10, 128, {}, {ProgramFile{"s", resourceOf(ones), 0.0}});
  ASSERT_EQ(a.message, "");
  const std::vector<double> gate(128 * 16, 1.0);
  std::vector<double> block;
  for (std::size_t b = 0; b < 12; ++b) block = a.block({gate, {}}, {0, 1.0}, 0, b + 1, b * 128, 128, 128);
  EXPECT_GT(block.back(), 0.9) << "the voice sounds under a held gate";
  a.kernel->release();
  // The gate stays at 1 in these four blocks, so only the release can start the fade. Only the
  // last block is kept for the checks: it has to fall from its first sample to its last and end
  // below half.
  for (std::size_t b = 12; b < 16; ++b) block = a.block({gate, {}}, {0, 1.0}, 0, b + 1, b * 128, 128, 128);
  EXPECT_LT(block.back(), block.front());
  EXPECT_LT(block.back(), 0.5) << "fading out with the gate still held";
}

}  // namespace
}  // namespace tavrin::region
