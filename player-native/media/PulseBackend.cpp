// PulseAudio through libpulse's threaded main loop: sinks and sources by name, f32 stereo streams, and the
// server's word on a stream that moved or ended.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/AudioBackend.h"

namespace tavrin::player {
namespace {

constexpr const char* kClientName = "tavrin player";
constexpr const char* kStreamName = "tavrin player";
constexpr size_t kMaxId = 256;
constexpr size_t kFrameBytes = 2 * sizeof(float);
constexpr uint32_t kPlaybackPeriods = 4;
constexpr uint32_t kPeriodsPerSecond = 100;

// One context on its own main-loop thread; every libpulse call below is made with the loop's lock held.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  bool connect(std::string& error) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
      error = "the main loop could not be made";
      return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) {
      error = "the context could not be made";
      return false;
    }
    pa_context_set_state_callback(context_, &PulseConnection::wake, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      error = pa_strerror(pa_context_errno(context_));
      return false;
    }
    Lock lock(*this);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = pa_strerror(pa_context_errno(context_));
        return false;
      }
      wait();
    }
  }

  struct Lock {
    explicit Lock(PulseConnection& connection) : loop(connection.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // With the lock held: until the loop signals.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  // With the lock held: runs the operation to its end; false when it could not start.
  bool finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(operation);
    return true;
  }
  std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }

  static void wake(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

std::string boundedId(const char* name) { return name ? std::string(name, strnlen(name, kMaxId)) : std::string(); }

// What the listing callbacks gather.
struct Listing {
  PulseConnection* connection = nullptr;
  bool capture = false;
  std::string defaultName;
  std::vector<BackendDevice> devices;
};

template <typename Info>
void addDevice(pa_context*, const Info* info, int eol, void* user) {
  auto& listing = *static_cast<Listing*>(user);
  if (eol == 0 && info != nullptr) {
    std::string id = boundedId(info->name);
    std::string name = info->description ? std::string(info->description, strnlen(info->description, kMaxId)) : id;
    listing.devices.push_back({std::move(id), std::move(name), false});
  }
  listing.connection->signal();
}

void noteDefaults(pa_context*, const pa_server_info* info, void* user) {
  auto& listing = *static_cast<Listing*>(user);
  if (info != nullptr) {
    listing.defaultName = boundedId(listing.capture ? info->default_source_name : info->default_sink_name);
  }
  listing.connection->signal();
}

class PulseStream final : public BackendStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, bool capture)
      : connection_(std::move(connection)), capture_(capture) {}

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    PulseConnection::Lock lock(*connection_);
    if (firstFill_ != nullptr) connection_->api()->defer_free(firstFill_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    notice_ = nullptr;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With no error, a stream that is ready and whose figures are read.
  bool open(const std::string& id, uint32_t askedRate, uint32_t askedPeriod, uint32_t askedPeriods,
            std::string& error) {
    PulseConnection::Lock lock(*connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, askedRate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(connection_->context(), kStreamName, &spec, &map);
    if (stream_ == nullptr) {
      error = connection_->lastError();
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::onMoved, this);
    if (capture_) {
      pa_stream_set_read_callback(stream_, &PulseStream::onData, this);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::onData, this);
    }
    const uint32_t periodBytes = askedPeriod * kFrameBytes;
    pa_buffer_attr attr;
    attr.maxlength = UINT32_MAX;
    attr.tlength = capture_ ? UINT32_MAX : periodBytes * askedPeriods;
    attr.prebuf = UINT32_MAX;
    attr.minreq = capture_ ? UINT32_MAX : periodBytes;
    attr.fragsize = capture_ ? periodBytes : UINT32_MAX;
    // No device named: the stream follows the server's default wherever it goes.
    const char* target = id.empty() ? nullptr : id.c_str();
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    const int connected = capture_ ? pa_stream_connect_record(stream_, target, &attr, flags)
                                   : pa_stream_connect_playback(stream_, target, &attr, flags, nullptr, nullptr);
    if (connected < 0) {
      error = connection_->lastError();
      return false;
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        error = connection_->lastError();
        return false;
      }
      connection_->wait();
    }
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    const uint32_t gotPeriod = got ? (capture_ ? got->fragsize : got->minreq) / kFrameBytes : 0;
    periodFrames = gotPeriod ? gotPeriod : askedPeriod;
    periods = capture_ || !got || got->minreq == 0 ? 1 : std::max<uint32_t>(1, got->tlength / got->minreq);
    rate = pa_stream_get_sample_spec(stream_)->rate;
    device = boundedId(pa_stream_get_device_name(stream_));
    ready_ = true;
    return true;
  }

  bool transfer(float* interleaved, uint32_t frames) override {
    PulseConnection::Lock lock(*connection_);
    auto* bytes = reinterpret_cast<uint8_t*>(interleaved);
    const size_t wanted = size_t{frames} * kFrameBytes;
    size_t done = 0;
    while (done < wanted) {
      if (interrupted_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
      const bool moved = capture_ ? read(bytes + done, wanted - done, done) : write(bytes + done, wanted - done, done);
      if (!moved) connection_->wait();
    }
    return !interrupted_;
  }

  void setNoticeHandler(NoticeHandler handler) override {
    PulseConnection::Lock lock(*connection_);
    notice_ = std::move(handler);
  }

  void interrupt() override {
    PulseConnection::Lock lock(*connection_);
    interrupted_ = true;
    connection_->signal();
  }

  // The server's own requests drive the render on the loop's thread, which is woken for them anyway: one
  // wake-up a period, where a thread of ours waiting on the loop would be a second one to schedule late.
  bool fillOnOwnThread(Fill fill) override {
    if (capture_) return false;
    PulseConnection::Lock lock(*connection_);
    fill_ = std::move(fill);
    scratch_.assign(size_t{periodFrames} * 2, 0.0f);
    // The server asked for its first buffer while nothing filled it; answer that on the loop's thread too.
    pa_mainloop_api* api = connection_->api();
    firstFill_ = api->defer_new(api, &PulseStream::onFirstFill, this);
    return true;
  }

 private:
  // With the lock held: as much as the server takes now, through its own buffer (no copy of ours is
  // allocated); false when it took nothing.
  bool write(const uint8_t* from, size_t left, size_t& done) {
    size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<size_t>(-1)) {
      interrupted_ = true;
      return true;
    }
    room = std::min(room, left) / kFrameBytes * kFrameBytes;
    if (room == 0) return false;
    void* target = nullptr;
    size_t granted = room;
    if (pa_stream_begin_write(stream_, &target, &granted) < 0 || target == nullptr) {
      interrupted_ = true;
      return true;
    }
    granted = std::min(granted, room) / kFrameBytes * kFrameBytes;
    if (granted == 0) {
      pa_stream_cancel_write(stream_);
      return false;
    }
    std::memcpy(target, from, granted);
    if (pa_stream_write(stream_, target, granted, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      interrupted_ = true;
      return true;
    }
    done += granted;
    return true;
  }

  // With the lock held: from the server's current fragment, which is dropped once used up; false when no
  // fragment is there yet.
  bool read(uint8_t* to, size_t left, size_t& done) {
    const void* data = nullptr;
    size_t size = 0;
    if (pa_stream_peek(stream_, &data, &size) < 0) {
      interrupted_ = true;
      return true;
    }
    if (size == 0) return false;
    const size_t take = std::min(left, size - fragmentUsed_);
    if (data != nullptr) {
      std::memcpy(to, static_cast<const uint8_t*>(data) + fragmentUsed_, take);
    } else {
      std::memset(to, 0, take);  // a hole in the recording is silence
    }
    fragmentUsed_ += take;
    done += take;
    if (fragmentUsed_ == size) {
      pa_stream_drop(stream_);
      fragmentUsed_ = 0;
    }
    return true;
  }

  // With the lock held, on the loop's thread: as much as the server has room for, a period rendered at a
  // time; what does not fit goes with the next request, so that the server's buffer is kept full.
  void topUp() {
    if (!fill_) return;
    auto* bytes = reinterpret_cast<const uint8_t*>(scratch_.data());
    const size_t periodBytes = scratch_.size() * sizeof(float);
    while (!interrupted_) {
      if (unsent_ == 0) {
        const size_t room = pa_stream_writable_size(stream_);
        if (room == static_cast<size_t>(-1) || room < kFrameBytes) return;
        fill_(scratch_.data());
        unsent_ = periodBytes;
      }
      size_t sent = 0;
      if (!write(bytes + periodBytes - unsent_, unsent_, sent)) return;
      unsent_ -= sent;
    }
  }

  static void onData(pa_stream*, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->connection_->signal();
    if (!me->capture_) me->topUp();
  }

  static void onFirstFill(pa_mainloop_api* api, pa_defer_event* event, void* self) {
    api->defer_enable(event, 0);
    static_cast<PulseStream*>(self)->topUp();
  }

  static void onState(pa_stream* stream, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    me->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Only a stream that was playing can be lost; one that never got ready is a failed open.
    if (me->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && me->notice_) {
      me->notice_(BackendNotice::stopped);
    }
  }

  static void onMoved(pa_stream*, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if (me->notice_) me->notice_(BackendNotice::rerouted);
  }

  std::shared_ptr<PulseConnection> connection_;
  const bool capture_;
  pa_stream* stream_ = nullptr;
  // Guarded by the loop's lock.
  NoticeHandler notice_;
  bool ready_ = false;
  bool interrupted_ = false;
  size_t fragmentUsed_ = 0;
  Fill fill_;
  std::vector<float> scratch_;  // one period, of which the last unsent_ bytes are still to be written
  size_t unsent_ = 0;
  pa_defer_event* firstFill_ = nullptr;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  const char* name() const override { return "PulseAudio"; }

  std::vector<BackendDevice> list(AudioDirection direction, std::string& error) override {
    error.clear();
    const bool capture = direction == AudioDirection::capture;
    Listing listing;
    listing.connection = connection_.get();
    listing.capture = capture;
    PulseConnection::Lock lock(*connection_);
    pa_context* context = connection_->context();
    pa_operation* devices = capture ? pa_context_get_source_info_list(context, &addDevice<pa_source_info>, &listing)
                                    : pa_context_get_sink_info_list(context, &addDevice<pa_sink_info>, &listing);
    const bool listed = connection_->finish(devices) &&
                        connection_->finish(pa_context_get_server_info(context, &noteDefaults, &listing));
    if (!listed) {
      error = connection_->lastError();
      return {};
    }
    for (auto& device : listing.devices) device.isDefault = device.id == listing.defaultName;
    return std::move(listing.devices);
  }

  std::unique_ptr<BackendStream> open(AudioDirection direction, const std::string& id, uint32_t rate,
                                      uint32_t periodFrames, uint32_t periods, std::string& error,
                                      bool& startError) override {
    error.clear();
    startError = false;
    const uint32_t period = periodFrames ? periodFrames : std::max<uint32_t>(rate / kPeriodsPerSecond, 1);
    auto stream = std::make_unique<PulseStream>(connection_, direction == AudioDirection::capture);
    if (!stream->open(id, rate, period, periods ? periods : kPlaybackPeriods, error)) return nullptr;
    return stream;
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

std::unique_ptr<AudioBackend> startPulseBackend(std::string& error) {
  error.clear();
  auto connection = std::make_shared<PulseConnection>();
  if (!connection->connect(error)) return nullptr;
  return std::make_unique<PulseBackend>(std::move(connection));
}

}  // namespace tavrin::player
