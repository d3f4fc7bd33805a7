/*
 * Receives one NDI source on a thread of its own and hands its pictures and sound to several
 * outputs. The thread captures a frame, copies what it needs, gives the frame back to the library
 * and then delivers: video packed, scaled and rate-limited per output, audio brought to stereo at
 * the bridge's rate once for all feeds. The thread and the `Receiver` share the outputs, guarded
 * by one mutex, and the running and finished flags. Once finished is set no output can be added,
 * and the thread must be joined before the handle is destroyed.
 */
#include "ndi/receiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "frames/fit.h"

namespace tavrin::shell::ndi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kMaxSide = 8192;
constexpr int32_t kMaxRate = 192000;
constexpr int32_t kMaxChannels = 64;

std::atomic<uint64_t> NEXT_OUTPUT{0};

// A new output has no `last`, so its first frame goes out at once. The gap is counted from the
// last delivered frame, so the real rate may fall below the limit: with 50 frames a second coming
// in and a limit of 30 (33.3 ms), the frame after 20 ms is skipped and the one after 40 ms goes
// out, giving 25.
bool due(const Receiver::VideoOutput& output, Clock::time_point now) {
  return !output.last || now - *output.last >= output.interval;
}

}  // namespace

// Copies the picture into rows without padding, 4 bytes a pixel: at 1920 wide a row takes 7680
// bytes whatever the source's stride. False, with `pixels` untouched, for a size, format or stride
// it does not take.
bool pack_video(const ffi::VideoFrameV2& frame, std::vector<uint8_t>& pixels) {
  if (frame.xres < 1 || frame.xres > kMaxSide || frame.yres < 1 || frame.yres > kMaxSide || !frame.data) {
    return false;
  }
  if (frame.fourcc != ffi::kRgbx && frame.fourcc != ffi::kRgba) return false;
  const size_t row = static_cast<size_t>(frame.xres) * 4;
  // The sign is tested first: cast to size_t, a negative stride would become huge and pass.
  if (frame.line_stride_in_bytes < 0 || static_cast<size_t>(frame.line_stride_in_bytes) < row) return false;
  const size_t stride = static_cast<size_t>(frame.line_stride_in_bytes);
  const size_t height = static_cast<size_t>(frame.yres);
  pixels.resize(row * height);
  const size_t width = static_cast<size_t>(frame.xres);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* from = frame.data + y * stride;
    uint8_t* to = pixels.data() + y * row;
    if (frame.fourcc == ffi::kRgba) {
      std::memcpy(to, from, row);
      continue;
    }
    // Opaque in the same pass as the copy: the fourth byte of each little-endian word is the alpha.
    size_t x = 0;
#ifdef __SSE2__
    // Four pixels at a time with unaligned access, as rows may start anywhere; the loop below
    // takes the rest, so of 1922 pixels 1920 are done here and 2 there.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 4 <= width; x += 4) {
      __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x * 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * 4), _mm_or_si128(four, opaque));
    }
#endif
    for (; x < width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, from + x * 4, 4);
      pixel |= 0xFF000000u;
      std::memcpy(to + x * 4, &pixel, 4);
    }
  }
  return true;
}

namespace {

// Every due output gets the frame fitted to its own maximum size. Under the outputs' lock.
void deliver_video(Receiver::Outputs& outputs, const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                   Clock::time_point now) {
  // The callback runs under the lock, so remove() on another thread waits for it, and no frame
  // reaches an output once it has been removed.
  for (auto& [_, output] : outputs.video) {
    if (!due(output, now)) continue;
    output.last = now;
    auto [fit_width, fit_height] = frames::fit_frame(width, height, output.max_width, output.max_height);
    frames::Frame frame;
    frame.pixels = frames::scale_rgba(width, height, pixels, fit_width, fit_height);
    frame.width = fit_width;
    frame.height = fit_height;
    frame.source_width = width;
    frame.source_height = height;
    if (output.deliver) output.deliver(std::move(frame));
  }
}

// Ends the video outputs; true (and the receiver finished) when no audio output is left either.
bool give_up(Receiver::Shared& shared) {
  // Emptiness is tested and `finished` set under the same lock that add_video() and add_audio()
  // take, so no output can slip in between.
  std::lock_guard lock(shared.mutex);
  shared.outputs.end();
  bool none = shared.outputs.audio.empty();
  if (none) shared.finished.store(true);
  return none;
}

// `pixels` is the thread's packing buffer, kept between frames so that a steady source allocates nothing.
void video_path(const NdiApi& api, Handle handle, Receiver::Shared& shared, const ffi::VideoFrameV2& frame,
                Clock::time_point now, std::vector<uint8_t>& pixels) {
  bool any_due = false;
  {
    std::lock_guard lock(shared.mutex);
    for (const auto& [_, output] : shared.outputs.video) any_due = any_due || due(output, now);
  }
  if (!any_due) return api.recv_free_video(handle, frame);
  bool packed = pack_video(frame, pixels);
  api.recv_free_video(handle, frame);
  if (!packed) return;
  auto width = static_cast<uint32_t>(frame.xres);
  auto height = static_cast<uint32_t>(frame.yres);
  std::lock_guard lock(shared.mutex);
  // The outputs may have changed while the lock was free, so each is asked again whether it is
  // due, with the same `now`.
  deliver_video(shared.outputs, pixels, width, height, now);
}

void audio_path(const NdiApi& api, Handle handle, Receiver::Shared& shared, const ffi::AudioFrameV3& frame) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.outputs.audio.empty()) return api.recv_free_audio(handle, frame);
  }
  auto block = read_stereo(frame);
  api.recv_free_audio(handle, frame);
  if (!block) return;
  std::lock_guard lock(shared.mutex);
  Receiver::Outputs& outputs = shared.outputs;
  if (outputs.audio.empty()) return;
  // A change of rate starts a new converter, and samples the old one still held are dropped. An
  // unsupported rate is reported once per receiver.
  if (!outputs.converter || outputs.converter_rate != block->sample_rate) {
    outputs.converter.emplace(block->sample_rate);
    outputs.converter_rate = block->sample_rate;
    if (block->sample_rate != kBridgeRate && !outputs.converter->resamples() && !outputs.told_rate) {
      outputs.told_rate = true;
      std::fprintf(stderr, "%.*s%u Hz\n", static_cast<int>(kRateDropped.size()), kRateDropped.data(),
                   block->sample_rate);
    }
  }
  std::vector<float> left;
  std::vector<float> right;
  outputs.converter->convert(*block, left, right);
  for (const auto& [_, feed] : outputs.audio) push_planar(feed, left, right);
}

// Works on the shared part and not on the `Receiver`, so the thread does not keep the receiver
// alive. It ends when close() clears `running`, or when the source is lost or fails and no audio
// output is left.
void run(ApiHandle api, Handle handle, bool audio_only, std::chrono::nanoseconds limit, std::shared_ptr<Receiver::Shared> shared) {
  bool seen = false;
  std::optional<Clock::time_point> lost_since;
  std::vector<uint8_t> packed;
  while (shared->running.load()) {
    Captured captured = api->recv_capture(handle, kCaptureTimeoutMs);
    auto now = Clock::now();
    switch (captured.kind) {
      case Captured::Kind::Nothing: break;
      case Captured::Kind::Metadata: api->recv_free_metadata(handle, captured.metadata); break;
      case Captured::Kind::Error:
        if (give_up(*shared)) {
          shared->finished.store(true);
          return;
        }
        // Audio outputs remain, so reception goes on; the pause keeps a lasting error from
        // spinning the loop, and the source counts as not yet seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(kCaptureTimeoutMs));
        seen = false;
        lost_since.reset();
        break;
      case Captured::Kind::Video:
        if (audio_only) {
          api->recv_free_video(handle, captured.video);
        } else {
          video_path(*api, handle, *shared, captured.video, now, packed);
        }
        break;
      case Captured::Kind::Audio: audio_path(*api, handle, *shared, captured.audio); break;
    }
    if (api->recv_no_connections(handle) > 0) {
      seen = true;
      lost_since.reset();
    } else if (seen) {
      // A receiver waits for its first connection without limit; only a lost one gives up.
      if (!lost_since) lost_since = now;
      // The loss must last for `limit`, and a connection seen in between resets the clock. With
      // audio outputs left the receiver goes back to waiting without limit.
      if (now - *lost_since >= limit) {
        if (give_up(*shared)) break;
        seen = false;
        lost_since.reset();
      }
    }
  }
  shared->finished.store(true);
}

}  // namespace

// 0 and 1 both give a second, which also avoids dividing by zero; 30 gives 33,333,333 ns.
std::chrono::nanoseconds video_interval(uint32_t frames_per_second) {
  if (frames_per_second <= 1) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(1'000'000'000LL / frames_per_second);
}

// One counter serves the whole process, so a video and an audio output do not share an id and
// remove() can erase from both maps.
uint64_t next_output_id() { return NEXT_OUTPUT.fetch_add(1); }

std::optional<StereoBlock> read_stereo(const ffi::AudioFrameV3& frame) {
  if (frame.fourcc != ffi::kFltp) return std::nullopt;
  if (frame.sample_rate < 1 || frame.sample_rate > kMaxRate) return std::nullopt;
  if (frame.no_channels < 1 || frame.no_channels > kMaxChannels) return std::nullopt;
  if (frame.no_samples < 0 || frame.no_samples > frame.sample_rate || !frame.data) return std::nullopt;
  const size_t samples = static_cast<size_t>(frame.no_samples);
  // Each channel lies in its own plane, a stride apart, so the stride must hold all the samples:
  // 1024 floats need 4096 bytes.
  if (frame.channel_stride_in_bytes < 0 || static_cast<size_t>(frame.channel_stride_in_bytes) < samples * 4) {
    return std::nullopt;
  }
  StereoBlock block;
  block.sample_rate = static_cast<uint32_t>(frame.sample_rate);
  block.left.resize(samples);
  block.right.resize(samples);
  if (samples == 0) return block;
  std::memcpy(block.left.data(), frame.data, samples * 4);
  // A mono source is heard in both ears.
  const int32_t second = frame.no_channels >= 2 ? 1 : 0;
  std::memcpy(block.right.data(), frame.data + second * frame.channel_stride_in_bytes, samples * 4);
  return block;
}

// Cuts the sound into chunks of kChunkFrames, each laid out as all left samples and then all right
// ones. The division rounds up: 2 x kChunkFrames + 1 frames make 3 chunks, the last with one
// frame. The ring's answer is ignored.
void push_planar(const audio_bridge::Feed& feed, std::span<const float> left, std::span<const float> right) {
  if (left.empty() || right.empty() || !feed.ring) return;
  std::vector<float> scratch;
  scratch.reserve(2 * kChunkFrames);
  size_t chunks = std::min((left.size() + kChunkFrames - 1) / kChunkFrames, (right.size() + kChunkFrames - 1) / kChunkFrames);
  for (size_t i = 0; i < chunks; ++i) {
    size_t from = i * kChunkFrames;
    scratch.clear();
    auto l = left.subspan(std::min(from, left.size()), std::min(kChunkFrames, left.size() - std::min(from, left.size())));
    auto r = right.subspan(std::min(from, right.size()), std::min(kChunkFrames, right.size() - std::min(from, right.size())));
    scratch.insert(scratch.end(), l.begin(), l.end());
    scratch.insert(scratch.end(), r.begin(), r.end());
    if (feed.channels == 0 || scratch.size() % feed.channels != 0 || scratch.size() / feed.channels > kChunkFrames) {
      continue;
    }
    (void)feed.ring->push(feed.channels, scratch);
  }
}

std::unique_ptr<resampler::SincFixedIn> make_resampler(uint32_t rate) {
  if (rate < kLowestRate) return nullptr;
  resampler::SincSettings settings;
  settings.sinc_len = 256;
  settings.oversampling = 128;
  settings.chunk = kChunkFrames;
  settings.channels = 2;
  return resampler::SincFixedIn::create(rate, kBridgeRate, settings);
}

// A null `resampler_` has two meanings: at the bridge's rate no conversion is needed, at another
// rate none could be made. convert() tells them apart by the block's rate, copying in the first
// case and dropping in the second.
Converter::Converter(uint32_t rate) {
  if (rate == kBridgeRate) return;
  resampler_ = make_resampler(rate);
  if (!resampler_) return;
  scratchLeft_.resize(resampler_->output_frames_max());
  scratchRight_.resize(resampler_->output_frames_max());
}

void Converter::convert(const StereoBlock& block, std::vector<float>& left, std::vector<float>& right) {
  if (!resampler_) {
    if (block.sample_rate != kBridgeRate) return;
    left.insert(left.end(), block.left.begin(), block.left.end());
    right.insert(right.end(), block.right.begin(), block.right.end());
    return;
  }
  pendingLeft_.insert(pendingLeft_.end(), block.left.begin(), block.left.end());
  pendingRight_.insert(pendingRight_.end(), block.right.begin(), block.right.end());
  // The resampler sets how much it takes, so a remainder waits for the next block: if it wants
  // 1024 and blocks of 800 arrive, the first gives nothing and the second makes 1600, of which 576
  // stay.
  while (pendingLeft_.size() >= resampler_->input_frames_next()) {
    const size_t in = resampler_->input_frames_next();
    const size_t need = resampler_->output_frames_next();
    std::optional<size_t> written;
    if (scratchLeft_.size() >= need && scratchRight_.size() >= need && pendingRight_.size() >= in) {
      const std::span<const float> input[2] = {{pendingLeft_.data(), in}, {pendingRight_.data(), in}};
      const std::span<float> output[2] = {scratchLeft_, scratchRight_};
      written = resampler_->process(input, output);
    }
    // Both sides are cleared together, so left and right stay in step; what was already converted
    // is kept.
    if (!written) {
      pendingLeft_.clear();
      pendingRight_.clear();
      break;
    }
    pendingLeft_.erase(pendingLeft_.begin(), pendingLeft_.begin() + static_cast<ptrdiff_t>(in));
    pendingRight_.erase(pendingRight_.begin(), pendingRight_.begin() + static_cast<ptrdiff_t>(in));
    left.insert(left.end(), scratchLeft_.begin(), scratchLeft_.begin() + static_cast<ptrdiff_t>(*written));
    right.insert(right.end(), scratchRight_.begin(), scratchRight_.begin() + static_cast<ptrdiff_t>(*written));
  }
}

void Receiver::Outputs::end() {
  // Moved out first, so the outputs are gone before a watcher hears of it. Audio outputs stay.
  // Callers hold the outputs' lock.
  auto taken = std::move(video);
  video.clear();
  for (auto& [_, output] : taken) {
    if (output.watch) output.watch(true);
  }
}

Receiver::Receiver(ApiHandle api, Handle handle, bool audio_only)
    : api_(std::move(api)), shared_(std::make_shared<Shared>()), handle_(handle), audioOnly_(audio_only) {}

Result<std::shared_ptr<Receiver>> Receiver::open(ApiHandle api, const std::string& name, const std::string& url,
                                                 bool audio_only) {
  return open_lost_after(std::move(api), name, url, audio_only, kLossLimit);
}

Result<std::shared_ptr<Receiver>> Receiver::open_lost_after(ApiHandle api, const std::string& name,
                                                            const std::string& url, bool audio_only,
                                                            std::chrono::nanoseconds limit) {
  RecvSettings settings{name, url, audio_only ? ffi::kBandwidthAudioOnly : ffi::kBandwidthHighest};
  Handle handle = api->recv_create(settings);
  if (!handle) return player::Error{std::string(kNoReceiver)};
  api->recv_set_tally(handle, true, false);
  std::shared_ptr<Receiver> receiver(new Receiver(api, handle, audio_only));
  std::lock_guard lock(receiver->join_);
  receiver->thread_.emplace(run, std::move(api), handle, audio_only, limit, receiver->shared_);
  return receiver;
}

Receiver::~Receiver() { close(); }

Result<uint64_t> Receiver::add_video(uint32_t max_width, uint32_t max_height, uint32_t frames_per_second,
                                     frames::FrameCallback deliver, frames::EndWatch watch) {
  if (audioOnly_) return player::Error{std::string(kSoundOnly)};
  uint64_t id = next_output_id();
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished.load()) return player::Error{std::string(kFinished)};
  VideoOutput output;
  output.deliver = std::move(deliver);
  output.watch = std::move(watch);
  output.max_width = std::max<uint32_t>(max_width, 1);
  output.max_height = std::max<uint32_t>(max_height, 1);
  output.interval = video_interval(frames_per_second);
  shared_->outputs.video.emplace(id, std::move(output));
  return id;
}

// The feed leaves `slot` only when the output is added. A refusal by a finished receiver leaves it
// in place, so a second pass of with_receiver() can still give it to the new one.
Result<uint64_t> Receiver::add_audio(std::optional<audio_bridge::Feed>& slot) {
  uint64_t id = next_output_id();
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished.load()) return player::Error{std::string(kFinished)};
  if (!slot) return player::Error{std::string(kFeedTaken)};
  shared_->outputs.audio.emplace(id, std::move(*slot));
  slot.reset();
  return id;
}

// True when nothing is left, which tells the caller the receiver can be dropped. The output's
// watcher is not called.
bool Receiver::remove(uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  shared_->outputs.video.erase(id);
  shared_->outputs.audio.erase(id);
  return shared_->outputs.video.empty() && shared_->outputs.audio.empty();
}

bool Receiver::idle() {
  std::lock_guard lock(shared_->mutex);
  return shared_->outputs.video.empty() && shared_->outputs.audio.empty();
}

void Receiver::end() {
  std::lock_guard lock(shared_->mutex);
  shared_->outputs.end();
}

// Only the first call does the work. The thread uses the handle in each capture, so it is joined
// before recv_destroy(). Called from the receive thread, this would wait for itself.
void Receiver::close() {
  {
    std::lock_guard lock(join_);
    if (closed_) return;
    closed_ = true;
    shared_->running.store(false);
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }
  api_->recv_set_tally(handle_, false, false);
  api_->recv_destroy(handle_);
}

}  // namespace tavrin::shell::ndi
