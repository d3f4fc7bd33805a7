// One received NDI source: a runtime receiver and its own thread, fanning video out to frame outputs (each at
// its own rate and size) and sound, converted to 48 kHz stereo, out to audio-bridge rings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"
#include "frames/model.h"
#include "ndi/api.h"
#include "player/result.h"
#include "resampler/SincFixedIn.h"

namespace tavrin::shell::ndi {

template <class T>
using Result = player::Result<T>;

inline constexpr std::string_view kNoReceiver = "the NDI runtime could not create a receiver";
inline constexpr std::string_view kSoundOnly = "this NDI receiver takes sound only";
inline constexpr std::string_view kFinished = "the NDI receiver has finished";
inline constexpr std::string_view kFeedTaken = "the sound feed was already taken";

inline constexpr uint32_t kBridgeRate = 48000;
// Below this no sender's sound is real, and a resampler's tables and buffers grow with 48 kHz over the
// rate: at 1 Hz one chunk would cost minutes and hundreds of megabytes.
inline constexpr uint32_t kLowestRate = 8000;
// Written once per receiver, with the rate, when sound comes at a rate that cannot be converted.
inline constexpr std::string_view kRateDropped = "NDI sound that cannot be converted to 48000 Hz is dropped: ";
inline constexpr size_t kChunkFrames = 480;
inline constexpr uint32_t kCaptureTimeoutMs = 100;
inline constexpr std::chrono::seconds kLossLimit{5};

struct StereoBlock {
  uint32_t sample_rate = 0;
  std::vector<float> left;
  std::vector<float> right;
};

// The first two channels of a planar float frame (a mono frame gets a silent right); none when malformed.
std::optional<StereoBlock> read_stereo(const ffi::AudioFrameV3& frame);

// A video frame packed into tight RGBA rows ("RGBX" made opaque), replacing the buffer's contents; false,
// leaving it as it was, when the frame's size, data, format or stride cannot be read.
bool pack_video(const ffi::VideoFrameV2& frame, std::vector<uint8_t>& pixels);

// Pushes left and right into the feed's ring as blocks of at most 480 frames, planar, left then right.
void push_planar(const audio_bridge::Feed& feed, std::span<const float> left, std::span<const float> right);

// Sound on its way to 48 kHz: samples wait for whole 480-frame chunks of the resampler.
class Converter {
 public:
  // No resampler at 48 kHz, or when one cannot be made for the rate.
  explicit Converter(uint32_t rate);
  // Appends the converted samples of one block; a block at another rate than 48 kHz without a resampler gives
  // nothing.
  void convert(const StereoBlock& block, std::vector<float>& left, std::vector<float>& right);
  bool resamples() const { return resampler_ != nullptr; }
  size_t pending() const { return pendingLeft_.size(); }

 private:
  std::vector<float> pendingLeft_;
  std::vector<float> pendingRight_;
  std::unique_ptr<resampler::SincFixedIn> resampler_;
  std::vector<float> scratchLeft_;
  std::vector<float> scratchRight_;
};

// The resampler NDI sound goes through: fixed ratio to 48 kHz, 480-frame stereo chunks; none below
// kLowestRate.
std::unique_ptr<resampler::SincFixedIn> make_resampler(uint32_t rate);

class Receiver {
 public:
  struct VideoOutput {
    frames::FrameCallback deliver;
    frames::EndWatch watch;
    std::optional<std::chrono::steady_clock::time_point> last;
    uint32_t max_width = 1;
    uint32_t max_height = 1;
    std::chrono::nanoseconds interval{0};
  };
  struct Outputs {
    std::optional<Converter> converter;
    uint32_t converter_rate = 0;
    bool told_rate = false;  // kRateDropped was written
    std::map<uint64_t, VideoOutput> video;
    std::map<uint64_t, audio_bridge::Feed> audio;
    // Every video output's watcher gets true and the output goes.
    void end();
  };
  struct Shared {
    std::mutex mutex;
    Outputs outputs;  // guarded by mutex
    std::atomic<bool> finished{false};
    std::atomic<bool> running{true};
  };

  static Result<std::shared_ptr<Receiver>> open(ApiHandle api, const std::string& name, const std::string& url,
                                                bool audio_only);
  // As `open`, with the time a lost connection may last before the receiver gives up.
  static Result<std::shared_ptr<Receiver>> open_lost_after(ApiHandle api, const std::string& name,
                                                           const std::string& url, bool audio_only,
                                                           std::chrono::nanoseconds limit);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Any thread; neither may be called from a deliver or watch callback.
  Result<uint64_t> add_video(uint32_t max_width, uint32_t max_height, uint32_t frames_per_second,
                             frames::FrameCallback deliver, frames::EndWatch watch);
  // Takes the feed out of the slot only when it adds the output.
  Result<uint64_t> add_audio(std::optional<audio_bridge::Feed>& slot);
  // True when no output is left.
  bool remove(uint64_t id);
  // No video and no audio output.
  bool idle();
  void end();
  // Stops and joins the thread, lowers the tally and destroys the runtime receiver. Never from the receive
  // thread nor with the outputs' lock held; later calls do nothing.
  void close();

  bool finished() const { return shared_->finished.load(); }
  bool audio_only() const { return audioOnly_; }

 private:
  Receiver(ApiHandle api, Handle handle, bool audio_only);

  ApiHandle api_;
  std::shared_ptr<Shared> shared_;
  Handle handle_;
  std::mutex join_;
  std::optional<std::thread> thread_;  // guarded by join_
  bool closed_ = false;                // guarded by join_
  bool audioOnly_;
};

// Interval between deliveries for a requested rate: 0 and 1 give one second.
std::chrono::nanoseconds video_interval(uint32_t frames_per_second);

// Hands out the ids of every receiver's outputs, process-wide.
uint64_t next_output_id();

}  // namespace tavrin::shell::ndi
