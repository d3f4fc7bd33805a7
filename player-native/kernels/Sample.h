// The sample player: two crossfading voices that play channel 0 of a shared resource at a variable
// rate. Sample data, interpolation, gains and the sum are single precision; positions are double.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "elem/Value.h"
#include "kernels/Kernel.h"
#include "kernels/KernelFiles.h"
#include "kernels/KernelProps.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// Appended to the property key to form the whole error text, hence the leading space.
inline constexpr std::string_view kOffsetMustBeCount = " must be a number of at least zero";

struct Sample {
  static constexpr std::string_view kKind = "tavrin.sample";
  static constexpr std::array<std::string_view, 2> kInputNames{"trigger", "rate"};
  static constexpr std::uint32_t kSignalInputs = 0b11;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  static constexpr std::string_view kFileProperty = "path";
  static constexpr bool kFileStartAllowed = false;
  static constexpr std::string_view kFileSource = "tavrin.kernel";

  // In trigger mode a voice ignores the falling edge and plays to the end. In gate and loop modes
  // the falling edge fades it out, and loop also jumps back to the start offset at the end.
  enum class Mode : std::int32_t { trigger = 0, gate = 1, loop = 2 };
  static constexpr std::array<ModeName<Mode>, 3> kModeNames{
      {{"trigger", Mode::trigger}, {"gate", Mode::gate}, {"loop", Mode::loop}}};

  // A gain within this of its target snaps to it.
  static constexpr float kGainSnap = 1.1920928955078125e-07f;

  // Both offsets count samples. stopOffset is measured back from the end of the data: 1000 samples
  // with a stopOffset of 200 end at 800.
  struct Snapshot {
    Mode mode = Mode::trigger;
    std::uint64_t startOffset = 0;
    std::uint64_t stopOffset = 0;
    bool operator==(const Snapshot&) const = default;
  };

  // Declared ahead because ModeSnapshot holds a pointer to Props while Props::snapshot() returns a
  // ModeSnapshot.
  struct Props;
  using ModeSnapshot = PropsSnapshot<Snapshot, Props>;

  struct Props {
    KernelFiles<1> files;
    // Written with exchanges on the control thread; loaded once per block on the audio thread.
    std::atomic<std::int32_t> mode{0};
    std::atomic<std::uint64_t> startOffset{0};
    std::atomic<std::uint64_t> stopOffset{0};
    // Set by reset on any thread, taken by the audio thread.
    std::atomic<bool> fadeOut{false};
    // Per-sample gain step of a 10 ms time constant; set before the first block.
    float fade = 0.0f;

    // Called on the audio thread.
    [[nodiscard]] ModeSnapshot snapshot() noexcept {
      return {{static_cast<Mode>(mode.load(std::memory_order_acquire)), startOffset.load(std::memory_order_acquire),
               stopOffset.load(std::memory_order_acquire)},
              this};
    }
  };

  struct Voice {
    // The target is 1 while the voice should sound and 0 while it fades; gain follows it. A voice
    // with both at 0 is skipped.
    float target = 0.0f;
    float gain = 0.0f;
    double position = 0.0;
  };

  struct State {
    std::array<Voice, 2> voices{};
    double lastTrigger = 0.0;
    std::uint64_t triggers = 0;  // its lowest bit names the current voice
  };
  static constexpr std::array<double State::*, 0> kStateComponents{};
  struct Coeffs {};

  static Coeffs computeCoeffs(const ModeSnapshot&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  static bool parseMode(std::string_view name, Mode& mode) noexcept { return parseModeName(kModeNames, name, mode); }

  // At 48000 Hz this is 1 - exp(-1/480), about 0.00208, so a gain covers roughly 63% of its
  // distance in 480 samples.
  [[nodiscard]] static float fadeStep(double sampleRate) noexcept {
    const double sr = static_cast<double>(static_cast<float>(sampleRate));
    return static_cast<float>(1.0 - tavrin_exp(-1.0 / (0.01 * sr)));
  }

  static void prepare(Props& props, double sampleRate, int) noexcept { props.fade = fadeStep(sampleRate); }

  // Any thread: every voice fades out from the next block on.
  static void reset(Props& props) noexcept { props.fadeOut.exchange(true, std::memory_order_acq_rel); }

  // Called on the control thread: "startOffset" and "stopOffset" ("mode" is setKernelProperty's).
  static bool setProperty(Props& props, const std::string& key, const elem::js::Value& value, double,
                          std::string& error) {
    if (key != "startOffset" && key != "stopOffset") return false;
    std::uint64_t count = 0;
    if (!readOffset(value, count)) {
      // Returning true with an error text marks the key as handled but refused; the stored offset
      // keeps its earlier value.
      error = key + std::string(kOffsetMustBeCount);
      return true;
    }
    (key == "startOffset" ? props.startOffset : props.stopOffset).exchange(count, std::memory_order_acq_rel);
    error.clear();
    return true;
  }

  template <typename T>
  static void process(State& state, const Coeffs&, const Snapshot& snapshot, Props& props, const T* const* inputs,
                      T* out, std::size_t n) noexcept {
    // The exchange consumes the request, so one reset fades once. It comes before the sample loop,
    // so a trigger rising in this same block can still start a voice.
    if (props.fadeOut.exchange(false, std::memory_order_acq_rel)) {
      state.voices[0].target = 0.0f;
      state.voices[1].target = 0.0f;
    }
    // Clears gains and positions but keeps lastTrigger and triggers, so a trigger that is already
    // high must fall and rise again to start a voice.
    if (props.files.take(0)) state.voices = {};
    const elem::SharedResource* resource = props.files.held(0).resource.get();
    // Without a resource the block is silent and lastTrigger stays as it was. A trigger that went
    // high meanwhile and is still high therefore counts as a rise in the first block that has
    // data.
    if (resource == nullptr) {
      for (std::size_t i = 0; i < n; ++i) out[i] = T(0);
      return;
    }
    const std::span<const float> data = channelZero(resource);
    const std::uint64_t size = data.size();
    const double startExact = static_cast<double>(snapshot.startOffset);
    // A trigger starts from the offset rounded to float, while a loop restarts from the exact one.
    // They differ only above 2^24: 16777217 rounds to 16777216.
    const double startSingle = static_cast<double>(static_cast<float>(snapshot.startOffset));
    // Subtracted as doubles because the unsigned difference would wrap when stopOffset exceeds
    // size; blocked silences that case and empty data.
    const double end = static_cast<double>(size) - static_cast<double>(snapshot.stopOffset);
    const bool blocked = size == 0 || snapshot.stopOffset > size;
    const Mode mode = snapshot.mode;
    const float fade = props.fade;
    const T* trigger = inputs[0];
    const T* rate = inputs[1];

    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(trigger[i]);
      const double r = static_cast<double>(static_cast<float>(rate[i]));
      const double d = t - state.lastTrigger;
      state.lastTrigger = t;
      if (d > 0.0) {
        // The current voice must be released before triggers is incremented, because its lowest
        // bit then names the other voice. That one ramps up from whatever gain it still has.
        state.voices[state.triggers & 1u].target = 0.0f;
        ++state.triggers;
        Voice& next = state.voices[state.triggers & 1u];
        next.target = 1.0f;
        next.position = startSingle;
      }
      if (d < 0.0 && mode != Mode::trigger) state.voices[state.triggers & 1u].target = 0.0f;

      float sum = 0.0f;
      for (Voice& v : state.voices) {
        // A negative rate can carry a position below 0; the voice then stays silent and frozen
        // until a trigger gives it a new position.
        if (v.position < 0.0 || blocked || (v.gain == 0.0f && v.target == 0.0f)) continue;
        double p = v.position;
        if (p >= end) {
          if (mode != Mode::loop) continue;
          // The overshoot is dropped: with an end of 800 and a start of 100, a position of 800.5
          // continues at 100, not 100.5.
          p = startExact;
        }
        const std::uint32_t k = elem::js::toIntegerSaturating<std::uint32_t>(p);
        const std::uint64_t k0 = k;
        const std::uint64_t k1 = k0 + 1;
        // The modulo keeps both reads inside the data, and blocked has already ruled out a size of
        // 0. At index 999 of 1000 the neighbour is sample 0; a loop start of 1200 reads sample
        // 200.
        const float x0 = data[k0 < size ? k0 : k0 % size];
        const float x1 = data[k1 < size ? k1 : k1 % size];
        const float a = static_cast<float>(p - static_cast<double>(k));
        // Linear interpolation: x0 = 0.2, x1 = 0.6 and a = 0.25 give 0.3. The gain is used before
        // its update, so a voice starting from silence adds 0 on its first sample.
        sum += ((x1 - x0) * a + x0) * v.gain;
        v.position = p + r;
        const float distance = v.target - v.gain;
        const float magnitudeOfDistance = distance < 0.0f ? -distance : distance;
        // Snapping makes a fading gain reach exactly 0, which the skip test above depends on.
        v.gain = magnitudeOfDistance > kGainSnap ? v.gain + fade * distance : v.target;
        v.gain = v.gain > 1.0f ? 1.0f : (v.gain < 0.0f ? 0.0f : v.gain);
      }
      out[i] = static_cast<T>(sum);
    }
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    // The props pointer is dereferenced unchecked, so the snapshot must come from
    // Props::snapshot(), not from a default-constructed view.
    process(state, c, snapshot.values, *snapshot.props, inputs, out, n);
  }

 private:
  // A sample count: NaN reads 0, 2^31 and above saturate, negative counts (after truncation) fail.
  static bool readOffset(const elem::js::Value& value, std::uint64_t& count) {
    if (!value.isNumber()) return false;
    const double v = value.getNumber();
    // Only NaN differs from itself.
    if (!(v == v)) {
      count = 0;
      return true;
    }
    // The range is checked before the cast, since converting a double that does not fit the
    // integer type is undefined.
    if (v >= 2147483648.0) {
      count = 2147483647;
      return true;
    }
    if (v <= -2147483648.0) return false;
    const auto whole = static_cast<std::int64_t>(v);
    // Truncation comes first, so -0.5 is accepted as 0 and 3.9 as 3, while -1 is refused.
    if (whole < 0) return false;
    count = static_cast<std::uint64_t>(whole);
    return true;
  }
};

static_assert(Kernel<Sample>);

}  // namespace tavrin::kernels
