// NDI send: the publish target "ndi" of the frames hub. Each publication owns one runtime sender and one sender
// thread that sends the newest frame and every queued block of its audio-bridge tap's sound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_bridge/bridge.h"
#include "frames/latest.h"
#include "frames/model.h"
#include "ndi/ndi.h"

namespace tavrin::shell::ndi_send {

template <class T>
using Result = player::Result<T>;

inline constexpr size_t kMaxNameCharacters = 64;
inline constexpr uint32_t kMinSampleRate = 8000;
inline constexpr uint32_t kMaxSampleRate = 192000;
inline constexpr size_t kAudioQueuePlaces = 16;
inline constexpr std::chrono::milliseconds kFrameWait{5};
inline constexpr std::chrono::milliseconds kStatusEvery{100};
inline constexpr size_t kSpareBuffers = 2;

inline constexpr std::string_view kBadName = "an NDI source name is 1 to 64 characters, with no control character";
inline constexpr std::string_view kNoSender = "the NDI runtime could not create a sender";
inline constexpr std::string_view kStopped = "the NDI sender has stopped";
inline constexpr std::string_view kNoThread = "the NDI sender thread could not start: ";

// "NDI sound runs at 8000 to 192000 Hz, not {}"
std::string bad_rate_message(uint32_t rate);
// "a frame published to NDI fits in {}x{} and holds its pixels"
std::string frame_size_message(uint32_t width, uint32_t height);
// 1 to 64 characters of valid UTF-8, not only white space, with no C0 or C1 control character.
bool valid_name(std::string_view name);
// The element every connecting receiver gets; the version keeps only ASCII letters, digits, ".", "-", "+".
std::string connection_metadata(std::string_view version);

struct Video {
  std::vector<uint8_t> pixels;  // RGBA, rows packed
  uint32_t width = 0;
  uint32_t height = 0;
};

struct AudioBlock {
  std::vector<float> samples;  // channel-major: the planar layout the runtime takes
  uint32_t channels = 0;
  uint64_t frames = 0;
};

// A bounded queue of sound blocks between the audio bridge's pushing thread and one sender thread.
class AudioQueue {
 public:
  enum class Push { Queued, Full, Gone };
  // Never waits.
  Push push(AudioBlock block);
  // Every waiting block, oldest first.
  void drain(std::deque<AudioBlock>& into);
  // The receiving end is gone: later pushes release their block uncounted.
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<AudioBlock> blocks_;  // guarded by mutex_
  bool receiverGone_ = false;      // guarded by mutex_
};

// What a publication shares with its sender thread.
struct Shared {
  frames::Latest<Video> video;
  std::mutex state_mutex;
  frames::PublishState state;  // guarded by state_mutex; receivers and tally absent until the first refresh
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> running{true};
  // Buffers the sender thread let go of and frames replaced unsent, for `take` to copy into without a fresh
  // allocation (and the page faults of one) per frame.
  std::mutex spare_mutex;
  std::vector<std::vector<uint8_t>> spares;  // guarded by spare_mutex; at most kSpareBuffers

  void keep_spare(std::vector<uint8_t>&& buffer);
  std::vector<uint8_t> take_spare();
};

struct Route {
  std::shared_ptr<AudioQueue> queue;
  std::shared_ptr<Shared> shared;
  uint64_t serial = 0;
};

struct Routes {
  std::mutex mutex;
  std::map<uint64_t, Route> by_tap;  // guarded by mutex
};

// One publication as the publication object, the core list and the self-test see it.
struct Core {
  std::optional<std::pair<uint64_t, uint64_t>> route;  // (tap, serial)
  std::string name;
  std::shared_ptr<Shared> shared;
  ndi::Handle handle = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::mutex thread_mutex;
  std::optional<std::thread> thread;  // guarded by thread_mutex; joined by the first stop

  // Ends the thread (which destroys the runtime sender) and drops the route if it is still this core's. Later
  // calls return at once. Never from the sender thread.
  void stop(Routes& routes);
};

// What the sender thread owns.
struct Run {
  ndi::Handle advertiser = nullptr;
  std::shared_ptr<AudioQueue> audio;  // null without a tap
  ndi::ApiHandle api;
  std::shared_ptr<Shared> shared;
  ndi::Handle handle = nullptr;
  uint32_t frames_per_second = 0;
  uint32_t sample_rate = 0;  // 0 without sound

  void run();
};

// The runtime's records as the sender thread fills them.
ndi::ffi::VideoFrameV2 video_record(const Video& frame, uint32_t frames_per_second);
ndi::ffi::AudioFrameV3 audio_record(const AudioBlock& block, uint32_t sample_rate);

class NdiSend : public std::enable_shared_from_this<NdiSend> {
 public:
  // Starts a sender thread; may throw std::system_error as std::thread does.
  using Spawn = std::function<std::thread(std::function<void()> body)>;

  NdiSend(std::string version, std::shared_ptr<ndi::Ndi> ndi, Spawn spawn = nullptr);
  NdiSend(const NdiSend&) = delete;
  NdiSend& operator=(const NdiSend&) = delete;

  // Any thread. Nothing is left behind by a refused start.
  Result<frames::OwnedPublication> start(const std::string& name, uint32_t width, uint32_t height,
                                         uint32_t frames_per_second, const frames::AudioOptions& options);
  // The audio bridge's subscriber: copies the batch to its tap's publication, never waiting.
  void deliver(const audio_bridge::OutputBatch& batch);
  // Stops every running publication and waits for their threads.
  void close_all();

  // The first running publication of exactly this name, if any.
  std::shared_ptr<Core> running_core(std::string_view name);
  // Removes the core from the running list, then stops it.
  void stop_core(const std::shared_ptr<Core>& core);

  ndi::Ndi& ndi() { return *ndi_; }
  const std::string& version() const { return version_; }

 private:
  std::string version_;
  std::shared_ptr<ndi::Ndi> ndi_;
  Spawn spawn_;
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::mutex cores_mutex_;
  std::vector<std::shared_ptr<Core>> cores_;  // guarded by cores_mutex_
  std::atomic<uint64_t> next_serial_{1};
  // Raised by every close_all before it takes the core list, so that a start in flight can tell.
  std::atomic<uint64_t> closes_{0};
};

class NdiPublication final : public frames::Publication {
 public:
  NdiPublication(std::shared_ptr<NdiSend> send, std::shared_ptr<Core> core)
      : send_(std::move(send)), core_(std::move(core)) {}
  frames::Status take(const frames::FrameHeader& header, std::span<const uint8_t> pixels) override;
  frames::PublishState state() override;
  void stop() override;
  bool is_stopped() override;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<NdiSend> send_;
  std::shared_ptr<Core> core_;
};

class NdiTarget final : public frames::PublishTarget {
 public:
  explicit NdiTarget(std::shared_ptr<NdiSend> send) : send_(std::move(send)) {}
  frames::Availability availability() override;
  frames::Result<frames::OwnedPublication> start_with(const std::string& name, uint32_t width, uint32_t height,
                                                      uint32_t frames_per_second,
                                                      const frames::AudioOptions& options) override;

 private:
  std::shared_ptr<NdiSend> send_;
};

}  // namespace tavrin::shell::ndi_send
