/*
 * Publishes RGBA frames and planar sound as NDI sources, with one sender thread for each
 * publication. A start checks its arguments, creates the runtime sender, spawns the thread, then
 * routes the tap and lists the core; once spawned, the thread does the sending and tears the
 * sender down itself. Frames reach it through a slot where a newer frame replaces an unsent one,
 * and their buffers come back as spares; sound reaches it through a bounded queue looked up by
 * tap. Stopping clears a shared flag, drops the route and joins the thread, with no lock of this
 * code held during the join.
 */
#include "ndi_send/send.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "network/local_network.h"

namespace tavrin::shell::ndi_send {

namespace {

// The runtime's records hold signed 32-bit fields, so a larger value is clamped instead of turning
// negative: 3000000000 becomes 2147483647.
int32_t saturated(uint64_t value) { return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX)); }

// A frame-sized buffer made fresh is asked for in huge pages where the system allows: its first copy then
// takes a page fault per 2 MiB instead of per 4 KiB, and every later copy fewer TLB misses.
void reserve_frame(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.capacity() >= size) return;
  // Emptied first, so that reserve has no old pixels to carry over into the new allocation.
  buffer = {};
  buffer.reserve(size);
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  // Only whole 2 MiB pages inside the buffer are advised: the start rounds up and the end rounds
  // down. A 1920x1080 frame of 8294400 bytes starting at 1 MiB gives 2 MiB to 8 MiB, three huge
  // pages. A buffer that spans no whole page gives an empty range and is skipped. The result of
  // madvise is ignored because the buffer works without the advice.
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + size) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The scalar values of valid UTF-8; none for anything else.
std::optional<std::vector<char32_t>> scalars(std::string_view text) {
  std::vector<char32_t> out;
  size_t at = 0;
  while (at < text.size()) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The lead byte's high bits give the sequence length; a continuation byte or any other pattern
    // in lead position gives 0 and refuses the text.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the loop below, which would otherwise read past the end of a
    // text cut off inside a character.
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // The mask keeps the lead's payload bits, and each continuation byte adds six more. E2 82 AC
    // starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, so this overlong form is refused, as are surrogates and values past 0x10FFFF.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    out.push_back(value);
    at += length;
  }
  return out;
}

bool white_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Fallback for a start that was closed midway when the gate has no message of its own. The pattern
// has to contain the placeholder, since replace throws when find returns npos.
std::string off_text() {
  std::string text(network::kOffMessage);
  text.replace(text.find("{feature}"), std::string_view("{feature}").size(), "ndi");
  return text;
}

}  // namespace

std::string bad_rate_message(uint32_t rate) {
  return "NDI sound runs at " + std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
         " Hz, not " + std::to_string(rate);
}

std::string frame_size_message(uint32_t width, uint32_t height) {
  return "a frame published to NDI fits in " + std::to_string(width) + "x" + std::to_string(height) +
         " and holds its pixels";
}

bool valid_name(std::string_view name) {
  auto chars = scalars(name);
  // The limit counts decoded characters, not bytes: 64 two-byte letters take 128 bytes and still
  // pass.
  if (!chars || chars->empty() || chars->size() > kMaxNameCharacters) return false;
  bool blank = true;
  for (char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    blank = blank && white_space(c);
  }
  return !blank;
}

std::string connection_metadata(std::string_view version) {
  std::string kept;
  for (char c : version) {
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Quotes, angle brackets and ampersands are dropped because the version goes unescaped into an
    // XML attribute: 1.2 "x" is kept as 1.2x. A version with no accepted character leaves the
    // attribute empty.
    if (ascii_alnum || c == '.' || c == '-' || c == '+') kept.push_back(c);
  }
  return R"(<ndi_product long_name="Tavrin" short_name="Tavrin" manufacturer="Tavrin" version=")" + kept + R"("/>)";
}

void Shared::keep_spare(std::vector<uint8_t>&& buffer) {
  // A buffer without storage would take up one of the few places and save the next frame no
  // allocation.
  if (buffer.capacity() == 0) return;
  // Declared before the lock, so it is destroyed after the unlock and a large deallocation does
  // not hold up the other thread.
  std::vector<uint8_t> freed;  // outside the lock
  std::lock_guard lock(spare_mutex);
  if (spares.size() < kSpareBuffers) {
    spares.push_back(std::move(buffer));
  } else {
    freed = std::move(buffer);
  }
}

// Hands out the most recently kept buffer, or an empty vector when there is none. The buffer still
// has its old size and pixels, so the caller has to overwrite both.
std::vector<uint8_t> Shared::take_spare() {
  std::lock_guard lock(spare_mutex);
  if (spares.empty()) return {};
  std::vector<uint8_t> out = std::move(spares.back());
  spares.pop_back();
  return out;
}

AudioQueue::Push AudioQueue::push(AudioBlock block) {
  std::lock_guard lock(mutex_);
  // Tested before the size, so that a block arriving after the receiver closed is not reported as
  // Full and counted as dropped.
  if (receiverGone_) return Push::Gone;
  // When all 16 places are taken the new block is refused and the older ones stay, which keeps the
  // queued sound contiguous.
  if (blocks_.size() >= kAudioQueuePlaces) return Push::Full;
  blocks_.push_back(std::move(block));
  return Push::Queued;
}

void AudioQueue::drain(std::deque<AudioBlock>& into) {
  std::lock_guard lock(mutex_);
  while (!blocks_.empty()) {
    into.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
  }
}

void AudioQueue::close_receiver() {
  // Takes the waiting blocks by swap and frees them after the unlock, being declared before the
  // lock.
  std::deque<AudioBlock> released;
  std::lock_guard lock(mutex_);
  receiverGone_ = true;
  released.swap(blocks_);
}

// The record borrows the frame's pixels, so the frame has to stay unchanged in memory for as long
// as the runtime may read them.
ndi::ffi::VideoFrameV2 video_record(const Video& frame, uint32_t frames_per_second) {
  ndi::ffi::VideoFrameV2 record{};
  record.xres = saturated(frame.width);
  record.yres = saturated(frame.height);
  record.fourcc = ndi::ffi::kRgba;
  record.frame_rate_n = saturated(frames_per_second);
  record.frame_rate_d = 1;
  // A zero height is divided as 1 to keep the ratio finite; 1920 by 1080 gives about 1.78.
  record.picture_aspect_ratio = static_cast<float>(frame.width) / static_cast<float>(frame.height == 0 ? 1 : frame.height);
  record.frame_format_type = ndi::ffi::kFormatProgressive;
  record.timecode = ndi::ffi::kSynthesizeTimecode;
  // The runtime only reads the pixels.
  record.data = const_cast<uint8_t*>(frame.pixels.data());
  // Widened before multiplying, so a huge width saturates instead of wrapping in 32 bits. A width
  // of 1920 gives 7680 bytes per row.
  record.line_stride_in_bytes = saturated(uint64_t{frame.width} * 4);
  record.metadata = nullptr;
  record.timestamp = 0;
  return record;
}

ndi::ffi::AudioFrameV3 audio_record(const AudioBlock& block, uint32_t sample_rate) {
  ndi::ffi::AudioFrameV3 record{};
  record.sample_rate = saturated(sample_rate);
  record.no_channels = saturated(block.channels);
  record.no_samples = saturated(block.frames);
  record.timecode = ndi::ffi::kSynthesizeTimecode;
  record.fourcc = ndi::ffi::kFltp;
  record.data = reinterpret_cast<uint8_t*>(const_cast<float*>(block.samples.data()));
  // Bytes from one channel's plane to the next, at four bytes per float sample: 480 frames give
  // 1920.
  record.channel_stride_in_bytes = saturated(block.frames * 4);
  record.metadata = nullptr;
  record.timestamp = 0;
  return record;
}

// Body of the sender thread. Each pass sends the waiting sound, then at most one frame, and
// refreshes the published status when it is due; after the loop it releases everything the run
// owns.
void Run::run() {
  const ndi::NdiApi& sdk = *api;
  // The runtime may read a sent frame's pixels until the next video call: two slots, used in turn.
  Video slots[2];
  size_t current = 0;
  bool sent_video = false;
  std::optional<std::chrono::steady_clock::time_point> refreshed;
  std::deque<AudioBlock> blocks;
  while (shared->running.load()) {
    if (audio) {
      audio->drain(blocks);
      while (!blocks.empty()) {
        sdk.send_audio(handle, audio_record(blocks.front(), sample_rate));
        blocks.pop_front();
      }
    }
    // Without a frame the pass simply goes on, so sound and status keep their turn while no video
    // arrives.
    if (auto frame = shared->video.take(kFrameWait)) {
      // Two sends old: the runtime let go of it with the last call, so `take` may copy into it again.
      std::vector<uint8_t> released = std::exchange(slots[current], std::move(*frame)).pixels;
      // The first two frames displace empty slots, whose buffers have no capacity and are ignored
      // by keep_spare.
      shared->keep_spare(std::move(released));
      auto record = video_record(slots[current], frames_per_second);
      sdk.send_video_async(handle, &record);
      sent_video = true;
      current ^= 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Unset before the first pass, so the status is queried at once and then no more often than
    // every 100 ms.
    if (!refreshed || now - *refreshed >= kStatusEvery) {
      refreshed = now;
      auto [program, preview] = sdk.send_tally(handle);
      int32_t connections = sdk.send_no_connections(handle);
      // Taken only after the runtime has answered, so that state() and take() do not wait on
      // runtime calls.
      std::lock_guard lock(shared->state_mutex);
      shared->state.tally = frames::Tally{preview, program};
      // A negative count is raised to 0 first; cast directly, -1 would show as 4294967295
      // receivers.
      shared->state.receivers = static_cast<uint32_t>(std::max(connections, 0));
      shared->state.dropped_audio = shared->dropped.load();
    }
  }
  // The null frame makes the runtime finish with the last pixels it was given. It has to come
  // before the slots are cleared, or the runtime could read freed memory.
  if (sent_video) sdk.send_video_async(handle, nullptr);
  slots[0] = {};
  slots[1] = {};
  // The advertisement is withdrawn while the sender handle it names still exists.
  if (advertiser) {
    sdk.advertiser_remove(advertiser, handle);
    sdk.advertiser_destroy(advertiser);
  }
  sdk.send_clear_connection_metadata(handle);
  sdk.send_destroy(handle);
  if (audio) audio->close_receiver();
}

// The flag goes first, because the loop tests it at the top of each pass. Of several callers only
// one gets the thread to join; a concurrent second call can return before the thread has ended.
void Core::stop(Routes& routes) {
  shared->running.store(false);
  shared->video.close();
  if (route) {
    std::optional<Route> removed;  // released outside the lock
    std::lock_guard lock(routes.mutex);
    auto entry = routes.by_tap.find(route->first);
    // Another publication may have taken over the tap since. If serial 1 was replaced by serial 2,
    // stopping the first finds 2 and leaves that route alone.
    if (entry != routes.by_tap.end() && entry->second.serial == route->second) {
      removed = std::move(entry->second);
      routes.by_tap.erase(entry);
    }
  }
  std::optional<std::thread> ending;
  {
    std::lock_guard lock(thread_mutex);
    ending.swap(thread);
  }
  if (ending && ending->joinable()) ending->join();
}

NdiSend::NdiSend(std::string version, std::shared_ptr<ndi::Ndi> ndi, Spawn spawn)
    : version_(std::move(version)), ndi_(std::move(ndi)), spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

Result<frames::OwnedPublication> NdiSend::start(const std::string& name, uint32_t width, uint32_t height,
                                                uint32_t frames_per_second, const frames::AudioOptions& options) {
  if (!valid_name(name)) return player::Error{std::string(kBadName)};
  if (options.tap && (options.sample_rate < kMinSampleRate || options.sample_rate > kMaxSampleRate)) {
    return player::Error{bad_rate_message(options.sample_rate)};
  }
  // A close_all from here on must not miss the publication this start makes.
  const uint64_t closes = closes_.load();
  auto parts = ndi_->sender_parts();
  if (!parts) return player::Error{parts.error()};
  ndi::ApiHandle api = parts.value().api;
  const ndi::NdiApi& sdk = *api;
  ndi::Handle handle = sdk.send_create(ndi::SendSettings{name, parts.value().groups});
  if (!handle) return player::Error{std::string(kNoSender)};
  sdk.send_add_connection_metadata(handle, connection_metadata(version_));
  ndi::Handle advertiser = nullptr;
  // Advertising is optional: when the advertiser cannot be created the handle stays null, the
  // start goes on, and the thread skips its removal.
  if (parts.value().discovery_server && sdk.has_listener()) {
    advertiser = sdk.advertiser_create(*parts.value().discovery_server);
    if (advertiser) sdk.advertiser_add(advertiser, handle);
  }
  auto shared = std::make_shared<Shared>();
  auto core = std::make_shared<Core>();
  core->name = name;
  core->shared = shared;
  core->handle = handle;
  core->width = width;
  core->height = height;
  std::shared_ptr<AudioQueue> queue;
  if (options.tap) queue = std::make_shared<AudioQueue>();
  // The values follow the field order of Run. The thread's closure shares ownership of it, so the
  // queue, the API handle and the shared state last as long as the body needs them.
  auto run = std::make_shared<Run>(
      Run{advertiser, queue, api, shared, handle, frames_per_second, options.tap ? options.sample_rate : 0});
  try {
    core->thread = spawn_([run] { run->run(); });
  } catch (const std::system_error& error) {
    // Nothing may stay behind: no advertisement, no runtime sender; the tap's route was not touched yet.
    core->thread.reset();
    shared->running.store(false);
    if (advertiser) {
      sdk.advertiser_remove(advertiser, handle);
      sdk.advertiser_destroy(advertiser);
    }
    sdk.send_clear_connection_metadata(handle);
    sdk.send_destroy(handle);
    return player::Error{std::string(kNoThread) + error.what()};
  }
  // Routed once the thread runs, so that a start that fails leaves the tap with the publication that had it.
  if (options.tap) {
    // Serials start at 1, so none matches the 0 of a default Route.
    uint64_t serial = next_serial_.fetch_add(1);
    core->route = std::pair(*options.tap, serial);
    std::optional<Route> replaced;  // released outside the lock
    std::lock_guard lock(routes_->mutex);
    // An earlier publication on the same tap keeps running but gets no more sound. On an unused
    // tap, the exchanged route is an empty one.
    replaced = std::exchange(routes_->by_tap[*options.tap], Route{queue, shared, serial});
  }
  bool closed_meanwhile = false;
  {
    // close_all raises the counter before it takes this lock. Either the change is visible here,
    // or close_all empties the list after this core was added; in both cases the core is stopped.
    std::lock_guard lock(cores_mutex_);
    closed_meanwhile = closes_.load() != closes;
    if (!closed_meanwhile) cores_.push_back(core);
  }
  if (closed_meanwhile) {
    core->stop(*routes_);
    return player::Error{ndi_->gate().value_or(off_text())};
  }
  // Requires this object to be owned by a shared_ptr, otherwise shared_from_this throws. The
  // publication then keeps the object alive.
  return frames::OwnedPublication(std::make_unique<NdiPublication>(shared_from_this(), core));
}

void NdiSend::deliver(const audio_bridge::OutputBatch& batch) {
  // Held through the push, so a route cannot be replaced or removed while its queue is in use. A
  // batch for a tap without a route is ignored.
  std::lock_guard lock(routes_->mutex);
  auto entry = routes_->by_tap.find(batch.tap);
  if (entry == routes_->by_tap.end()) return;
  AudioBlock block{std::vector<float>(batch.samples.begin(), batch.samples.end()), batch.channels, batch.frames};
  if (entry->second.queue->push(std::move(block)) == AudioQueue::Push::Full) entry->second.shared->dropped.fetch_add(1);
}

void NdiSend::close_all() {
  closes_.fetch_add(1);
  std::vector<std::shared_ptr<Core>> stopping;
  {
    std::lock_guard lock(cores_mutex_);
    // The list is emptied in one step and the cores are stopped after the unlock, so joining their
    // threads does not block starts and lookups.
    stopping.swap(cores_);
  }
  for (auto& core : stopping) core->stop(*routes_);
}

std::shared_ptr<Core> NdiSend::running_core(std::string_view name) {
  std::lock_guard lock(cores_mutex_);
  for (auto& core : cores_) {
    // Names need not be unique, and a core can be listed after its flag was cleared, so stopped
    // ones are passed over.
    if (core->name == name && core->shared->running.load()) return core;
  }
  return nullptr;
}

void NdiSend::stop_core(const std::shared_ptr<Core>& core) {
  {
    std::lock_guard lock(cores_mutex_);
    // Finds nothing when close_all has already taken the core; the stop below then has no thread
    // left to join.
    std::erase(cores_, core);
  }
  core->stop(*routes_);
}

frames::Status NdiPublication::take(const frames::FrameHeader& header, std::span<const uint8_t> pixels) {
  const uint32_t width = header.width;
  const uint32_t height = header.height;
  // A 0×0 frame holds nothing the runtime could send.
  if (width == 0 || height == 0 || width > core_->width || height > core_->height ||
      pixels.size() != uint64_t{width} * height * 4) {
    return player::Error{frame_size_message(core_->width, core_->height)};
  }
  Shared& shared = *core_->shared;
  if (!shared.running.load()) return player::Error{std::string(kStopped)};
  {
    std::lock_guard lock(shared.state_mutex);
    // Counts accepted frames, including those that a newer one later replaces unsent.
    ++shared.state.frames;
  }
  Video frame{{}, width, height};
  // The one copy of the frame: straight from the caller's pixels into the buffer the sender thread sends.
  frame.pixels = shared.take_spare();
  reserve_frame(frame.pixels, pixels.size());
  // Fits the capacity reserved above, so the advised allocation is kept, and sets the size to this
  // frame's even when the spare was larger.
  frame.pixels.assign(pixels.begin(), pixels.end());
  // A frame nobody sent gives its buffer to the next take.
  if (auto dropped = shared.video.replace(std::move(frame))) shared.keep_spare(std::move(dropped->pixels));
  return player::done();
}

// The frame count is current, while tally, receivers and dropped sound date from the sender
// thread's last refresh.
frames::PublishState NdiPublication::state() {
  std::lock_guard lock(core_->shared->state_mutex);
  return core_->shared->state;
}

void NdiPublication::stop() { send_->stop_core(core_); }

// Turns true as soon as a stop begins, which can be before the thread has ended and the runtime
// sender is destroyed.
bool NdiPublication::is_stopped() { return !core_->shared->running.load(); }

frames::Availability NdiTarget::availability() {
  switch (send_->ndi().status().state) {
    case ndi::Status::State::Off: return frames::UnavailableReason::Off;
    case ndi::Status::State::Missing: return frames::UnavailableReason::Missing;
    case ndi::Status::State::Error: return frames::UnavailableReason::Error;
    case ndi::Status::State::Ready: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which counts as an error.
  return frames::UnavailableReason::Error;
}

frames::Result<frames::OwnedPublication> NdiTarget::start_with(const std::string& name, uint32_t width,
                                                               uint32_t height, uint32_t frames_per_second,
                                                               const frames::AudioOptions& options) {
  return send_->start(name, width, height, frames_per_second, options);
}

}  // namespace tavrin::shell::ndi_send
