// The null back end (silence, paced by the device thread), ALSA through alsa-lib, and the order of the back ends.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <mutex>

#include "media/AudioBackend.h"

namespace tavrin::player {
namespace {

// Supplies two audio back ends, one of pure silence and one over alsa-lib, whose streams a device
// thread drives one period at a time through transfer. startAudioBackend chooses the back end; the
// caller then opens streams on it. Opening may settle on a different period size or count from
// those requested, so read the stream's public fields afterwards. Neither stream here overrides
// fillOnOwnThread, so its caller has to run the thread.
constexpr uint32_t kDefaultPeriodsPerSecond = 100;
constexpr uint32_t kAlsaPeriods = 4;
constexpr const char* kAlsaDefault = "default";

// Zero means a hundredth of a second: 48000 Hz gives 480 frames. The floor of 1 keeps a rate below
// 100 from yielding an empty period.
uint32_t defaultPeriod(uint32_t rate, uint32_t periodFrames) {
  return periodFrames ? periodFrames : std::max<uint32_t>(rate / kDefaultPeriodsPerSecond, 1);
}

class NullStream final : public BackendStream {
 public:
  // Playback samples are dropped and capture is zeroed, two floats per frame. It returns at once,
  // so the pacing must come from the caller.
  bool transfer(float* interleaved, uint32_t frames) override {
    if (capture_) std::fill(interleaved, interleaved + 2 * size_t{frames}, 0.0f);
    return true;
  }
  bool capture_ = false;
};

class NullBackend final : public AudioBackend {
 public:
  const char* name() const override { return "Null"; }
  std::vector<BackendDevice> list(AudioDirection direction, std::string& error) override {
    error.clear();
    const bool capture = direction == AudioDirection::capture;
    return {BackendDevice{"0", capture ? "Null Capture Device" : "Null Playback Device", true}};
  }
  // The id and the period count are ignored, so periods keeps its default of 1.
  std::unique_ptr<BackendStream> open(AudioDirection direction, const std::string&, uint32_t rate,
                                      uint32_t periodFrames, uint32_t, std::string& error, bool&) override {
    error.clear();
    auto stream = std::make_unique<NullStream>();
    stream->capture_ = direction == AudioDirection::capture;
    stream->periodFrames = defaultPeriod(rate, periodFrames);
    stream->rate = rate;
    return stream;
  }
};

// alsa-lib writes its own complaints to stderr; ours go through the error texts.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaStream final : public BackendStream {
 public:
  // Takes ownership of an open handle, which the destructor closes.
  AlsaStream(snd_pcm_t* pcm, bool capture) : pcm_(pcm), capture_(capture) {}
  ~AlsaStream() override { snd_pcm_close(pcm_); }

  bool transfer(float* interleaved, uint32_t frames) override {
    uint32_t done = 0;
    while (done < frames) {
      float* at = interleaved + 2 * size_t{done};
      // A call may move fewer frames than asked. If 300 of 480 move, the next pass starts at
      // sample 600 and asks for 180. After a recovered error done is unchanged, so the same
      // remainder is retried.
      const snd_pcm_sframes_t moved =
          capture_ ? snd_pcm_readi(pcm_, at, frames - done) : snd_pcm_writei(pcm_, at, frames - done);
      if (moved >= 0) {
        done += static_cast<uint32_t>(moved);
        continue;
      }
      // An underrun or a suspend is recovered; anything else means the device went away.
      if (snd_pcm_recover(pcm_, static_cast<int>(moved), 1) < 0) return false;
    }
    return true;
  }

 private:
  snd_pcm_t* pcm_;
  bool capture_;
};

class AlsaBackend final : public AudioBackend {
 public:
  AlsaBackend() {
    // The handler is global to alsa-lib, so one installation serves every later instance.
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(&quietAlsa); });
  }

  const char* name() const override { return "ALSA"; }

  std::vector<BackendDevice> list(AudioDirection direction, std::string& error) override {
    error.clear();
    void** hints = nullptr;
    if (const int result = snd_device_name_hint(-1, "pcm", &hints); result < 0) {
      error = snd_strerror(result);
      return {};
    }
    const char* wanted = direction == AudioDirection::capture ? "Input" : "Output";
    std::vector<BackendDevice> devices;
    // The hint array ends with a null pointer.
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* description = snd_device_name_get_hint(*hint, "DESC");
      char* io = snd_device_name_get_hint(*hint, "IOID");
      // A missing IOID means the device works in both directions, so it appears in both listings.
      if (name && (!io || std::string_view(io) == wanted)) {
        std::string id(name, strnlen(name, 256));
        std::string label = description ? description : id;
        std::replace(label.begin(), label.end(), '\n', ' ');
        devices.push_back({id, label.substr(0, 256), id == kAlsaDefault});
      }
      // Each hint string is a separate heap copy, not covered by freeing the hint array; free
      // accepts the null ones.
      free(name);
      free(description);
      free(io);
    }
    snd_device_name_free_hint(hints);
    return devices;
  }

  // startError is only ever set to true here, so the caller passes it in as false.
  std::unique_ptr<BackendStream> open(AudioDirection direction, const std::string& id, uint32_t rate,
                                      uint32_t periodFrames, uint32_t periods, std::string& error,
                                      bool& startError) override {
    error.clear();
    const bool capture = direction == AudioDirection::capture;
    snd_pcm_t* pcm = nullptr;
    const std::string name = id.empty() ? kAlsaDefault : id;
    int result = snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (result < 0) {
      error = snd_strerror(result);
      return nullptr;
    }
    // Wrapped before configuration so that the early returns below also close the handle.
    auto stream = std::make_unique<AlsaStream>(pcm, capture);
    const uint32_t period = defaultPeriod(rate, periodFrames);
    const uint32_t buffered = periods ? periods : kAlsaPeriods;
    // 480 frames times 4 periods at 48000 Hz gives 40000 microseconds. The product needs 64 bits:
    // past 4294 buffered frames it would overflow 32.
    const auto latencyUs = static_cast<unsigned>(uint64_t{period} * buffered * 1'000'000 / std::max(rate, 1u));
    result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 1, latencyUs);
    if (result < 0) {
      error = snd_strerror(result);
      return nullptr;
    }
    // ALSA treats the latency as a target, so the sizes it really chose are read back; a buffer of
    // 1920 with a period of 480 gives 4 periods.
    snd_pcm_uframes_t buffer = 0, alsaPeriod = 0;
    snd_pcm_get_params(pcm, &buffer, &alsaPeriod);
    stream->periodFrames = alsaPeriod ? static_cast<uint32_t>(alsaPeriod) : period;
    stream->periods = std::max<uint32_t>(1, alsaPeriod ? static_cast<uint32_t>(buffer / alsaPeriod) : 1);
    stream->rate = rate;
    if (result = snd_pcm_prepare(pcm); result < 0) {
      error = snd_strerror(result);
      startError = true;
      return nullptr;
    }
    return stream;
  }
};

}  // namespace

std::unique_ptr<AudioBackend> startAudioBackend(bool nullBackend, std::string& error) {
  error.clear();
  if (nullBackend) return std::make_unique<NullBackend>();
  std::string pulseError;
  if (auto pulse = startPulseBackend(pulseError)) return pulse;
  auto alsa = std::make_unique<AlsaBackend>();
  std::string alsaError;
  // Listing serves as the probe: an empty device list without an error still counts as started.
  alsa->list(AudioDirection::playback, alsaError);
  if (alsaError.empty()) return alsa;
  error = "PulseAudio: " + pulseError + "; ALSA: " + alsaError;
  return nullptr;
}

}  // namespace tavrin::player
