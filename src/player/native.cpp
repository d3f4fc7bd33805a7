/*
 * Wraps the player's C interface in a C++ object that owns one player handle. Creation fills a
 * configuration record, calls the entry table and ties the new handle to the event queue its
 * callback writes to; destruction stops the audio and destroys the handle. The methods in between
 * check their arguments, build a C record where one is needed, make the call and turn the returned
 * status into a result or an error text. Lists and recordings come back through callbacks that
 * append to a local vector during the call. The object itself remembers just the microphones it
 * started and the objects it must keep alive for the player.
 */
#include "player/native.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "player/text.h"

namespace tavrin::shell::player {

namespace {

// Limits a frame to 16384 × 16384 × 4 = 1,073,741,824 bytes.
constexpr uint32_t kMaxOffscreenSide = 16384;
// The widest row whose byte length fits 32 bits: 1,073,741,823 × 4 = 4,294,967,292. One pixel more
// would wrap to 0.
constexpr uint64_t kMaxFrameWidth = (1u << 30) - 1;
constexpr size_t kReportCapacity = 512;
constexpr std::string_view kOffscreenTooLarge = "an offscreen frame is at most 16384 pixels on a side";
constexpr std::string_view kOffscreenNoMemory = "the memory for an offscreen frame of ";
constexpr std::string_view kRowsTooLong = "a frame's rows are too long";
constexpr std::string_view kPixelsDoNotFill = "a frame's pixels do not fill its size";
constexpr std::string_view kAudioTooLong = "a batch of live audio is too long";

// Turns a bare status into the shell's result type; calls that also return data test the status
// themselves.
Status checked(TavrinPlayerStatus status) {
  if (status == TAVRIN_PLAYER_OK) return done();
  return Error{describe_status(status)};
}

// A null pointer becomes an empty string, and bytes that are not valid UTF-8 are replaced, so the
// text can go into JSON.
std::string playerText(const char* text) { return text == nullptr ? std::string() : text::lossy_utf8(text); }

// List callbacks run inside the entry point: nothing may escape into the player, so a fault ends the process.
void collectDevice(void* user, const TavrinPlayerAudioDevice* device) {
  if (user == nullptr || device == nullptr) return;
  try {
    // The strings are copied here, so the list does not depend on the player's record once the
    // callback returns.
    static_cast<std::vector<AudioDeviceInfo>*>(user)->push_back(
        {playerText(device->id), playerText(device->name), device->isDefault != 0});
  } catch (...) {
    std::terminate();
  }
}

// Follows the same rules as collectDevice: null arguments are skipped, the name is copied and an
// exception ends the process.
void collectDisplay(void* user, const TavrinPlayerDisplay* display) {
  if (user == nullptr || display == nullptr) return;
  try {
    static_cast<std::vector<DisplayInfo>*>(user)->push_back({playerText(display->name), display->width,
                                                             display->height, display->scale, display->index,
                                                             display->primary != 0});
  } catch (...) {
    std::terminate();
  }
}

void collectBytes(void* user, const uint8_t* bytes, size_t length) {
  // A null pointer with length 0 is a valid empty piece; with a length it is skipped.
  if (user == nullptr || (bytes == nullptr && length != 0)) return;
  try {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    // Appends, so a recording delivered in several pieces is joined in the order they come.
    out->insert(out->end(), bytes, bytes + length);
  } catch (...) {
    std::terminate();
  }
}

// A UTF-8 export folder without NUL bytes, or nothing: the player then runs without one.
std::optional<std::string> folderText(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  const std::string& raw = folder->native();
  // A C string would end at a NUL and name another folder. Lossy conversion changes the text only
  // where it is not valid UTF-8, so a difference means the path cannot be passed on faithfully.
  if (raw.find('\0') != std::string::npos || text::lossy_utf8(raw) != raw) return std::nullopt;
  return raw;
}

}  // namespace

// The buffer comes from calloc, so it must go back through free and not delete[].
void Pixels::Free::operator()(uint8_t* p) const { std::free(p); }

webview::Json AudioDeviceInfo::to_json() const {
  webview::Json out = webview::Json::object();
  // Written in this order whatever the JSON library sorts.
  out["id"] = id;
  out["isDefault"] = is_default;
  out["name"] = name;
  return out;
}

// Takes over the handle but keeps only the address of the entry table, which must therefore
// outlive this object.
Native::Native(std::shared_ptr<EventQueue> queue, TavrinPlayer* handle, const ffi::EntryPoints& entry)
    : queue_(std::move(queue)), handle_(handle), entry_(&entry) {}

Result<std::shared_ptr<Native>> Native::create(std::shared_ptr<EventQueue> queue, const NativeOptions& options,
                                               const ffi::EntryPoints& entry) {
  // Named here because the configuration points into its text; it has to last until create
  // returns.
  const std::optional<std::string> folder = folderText(options.export_folder);
  const std::span<const uint8_t> program = entry.program();
  TavrinPlayerConfig config;
  // Zeroes the padding as well as the fields, so nothing uninitialised crosses the C interface.
  std::memset(&config, 0, sizeof config);
  config.size = sizeof(TavrinPlayerConfig);
  config.bytecodePath = nullptr;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.useTestAdapter = options.use_test_adapter ? 1 : 0;
  config.nullAudio = options.null_audio ? 1 : 0;
  config.callback = &events::on_event;
  // The callback gets a bare pointer. The queue is moved into the new object below, which keeps it
  // alive as long as the handle.
  config.user = queue.get();
  config.exportFolder = folder ? folder->c_str() : nullptr;
  config.frameFenceMode = options.frame_fence_mode;
  config.liveAudio = options.live_audio ? 1 : 0;
  TavrinPlayer* handle = nullptr;
  const TavrinPlayerStatus status = entry.create(&config, &handle);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return std::shared_ptr<Native>(new Native(std::move(queue), handle, entry));
}

// The body runs before the members are released, so the event queue and the objects in kept_ are
// still there while the player is being destroyed.
Native::~Native() {
  // Audio first, so that the device stops before the program it plays is torn down.
  (void)entry_->audio_stop(handle_);
  (void)entry_->destroy(handle_);
}

// Address and length are passed together, so the message needs no terminating NUL.
Status Native::post(std::string_view message) const {
  return checked(entry_->post(handle_, reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

// Returns tightly packed rows of four bytes a pixel: 1920 × 1080 gives 8,294,400 bytes. If a side
// is 0, nothing is allocated and the player is called with a null buffer and size 0, so its status
// decides the outcome.
Result<Pixels> Native::render_offscreen(uint32_t width, uint32_t height, double time_ms) const {
  if (width > kMaxOffscreenSide || height > kMaxOffscreenSide) return Error{std::string(kOffscreenTooLarge)};
  const size_t size = static_cast<size_t>(width) * height * 4;
  // Zero-filled once; a frame of up to 1 GiB may not be there to have, and that is an answer, not a crash.
  uint8_t* bytes = size == 0 ? nullptr : static_cast<uint8_t*>(std::calloc(size, 1));
  if (size != 0 && bytes == nullptr) {
    return Error{std::string(kOffscreenNoMemory) + std::to_string(size) + " bytes could not be allocated"};
  }
  // Takes ownership before the call, so the buffer is freed if rendering fails.
  Pixels pixels(bytes, size);
  const TavrinPlayerStatus status = entry_->render_offscreen(handle_, width, height, time_ms, bytes, size);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return pixels;
}

// Joins the native target and the view's position, size and scale in one record that lives only
// for this call. Later moves go through set_frame.
Status Native::attach(const AttachTarget& target, const view::Frame& frame) const {
  TavrinPlayerViewAttach record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.kind = target.kind;
  record.handle = target.first;
  record.context = target.second;
  record.windowSystem = target.surface;
  record.x = frame.x;
  record.y = frame.y;
  record.width = frame.width;
  record.height = frame.height;
  record.scale = frame.scale;
  record.display = nullptr;
  record.takesInput = target.flag;
  return checked(entry_->view_attach(handle_, &record));
}

Status Native::set_frame(const view::Frame& frame) const {
  return checked(entry_->view_set_frame(handle_, frame.x, frame.y, frame.width, frame.height, frame.scale));
}

Status Native::set_visible(bool visible) const { return checked(entry_->view_set_visible(handle_, visible ? 1 : 0)); }

Status Native::detach() const { return checked(entry_->view_detach(handle_)); }

Status Native::frame_release(uint32_t id, int fence_fd) const {
  return checked(entry_->frame_release(handle_, id, fence_fd));
}

Status Native::view_tick() const { return checked(entry_->view_tick(handle_)); }

// Position and activity go to the player in one call, so a caller changing one must supply the
// other too.
Status Native::set_screen(int32_t x, int32_t y, bool active) const {
  return checked(entry_->view_set_screen(handle_, x, y, active ? 1 : 0));
}

// Needs the entry table but no player handle, so it can be called before a player is created.
Result<std::array<uint8_t, 64>> frame_probe(const ffi::EntryPoints& entry) {
  std::array<uint8_t, 64> pattern{};
  const TavrinPlayerStatus status = entry.frame_probe(pattern.data(), pattern.size());
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return pattern;
}

Result<std::vector<DisplayInfo>> Native::displays() const {
  // The callback fills this local during the call; on an error, whatever had been collected is
  // discarded.
  std::vector<DisplayInfo> list;
  const TavrinPlayerStatus status = entry_->displays(handle_, &collectDisplay, &list);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return list;
}

Status Native::open_window(const WindowOptions& options) const {
  // Static storage, so the title pointer stays valid after this call returns.
  static constexpr const char* kTitle = "Tavrin";
  TavrinPlayerWindowConfig record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.title = kTitle;
  record.display = options.display;
  record.fullScreen = options.full_screen ? 1 : 0;
  record.width = options.width;
  record.height = options.height;
  return checked(entry_->window_open(handle_, &record));
}

Status Native::close_window() const { return checked(entry_->window_close(handle_)); }

Result<std::vector<AudioDeviceInfo>> Native::audio_devices() const {
  std::vector<AudioDeviceInfo> list;
  const TavrinPlayerStatus status = entry_->audio_devices(handle_, &collectDevice, &list);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return list;
}

Status Native::start_audio(const std::optional<std::string>& device_id) const {
  // No id is passed as a null record, which is distinct from a record with an empty id.
  if (!device_id) return checked(entry_->audio_start(handle_, nullptr));
  // The id travels as a C string and would be cut at a NUL: "ab", NUL, "cd" would select the
  // device "ab".
  if (auto refusal = text::interior_nul(*device_id)) return Error{*refusal};
  // Only the id is filled in. It points into the caller's string, which outlasts the call.
  const TavrinPlayerAudioDevice record{device_id->c_str(), nullptr, 0};
  return checked(entry_->audio_start(handle_, &record));
}

// The time is on the player's own clock, as clock_ns() reads it, not the shell's microsecond
// clock.
Status Native::midi_in(std::span<const uint8_t> bytes, uint64_t time_ns) const {
  return checked(entry_->midi_in(handle_, bytes.data(), bytes.size(), time_ns));
}

Status Native::frame_in(uint32_t kind, uint32_t slot, const RgbaFrame& frame) const {
  // Tested first, because it keeps the row length below within 32 bits.
  if (frame.width > kMaxFrameWidth) return Error{std::string(kRowsTooLong)};
  // The pixels must match the size exactly, neither short nor padded: 640 × 480 needs 1,228,800
  // bytes. The player reads through a bare pointer with no length, so this check stands between it
  // and a read past the end. The cast makes the product 64-bit.
  if (static_cast<uint64_t>(frame.width) * 4 * frame.height != frame.pixels.size()) {
    return Error{std::string(kPixelsDoNotFill)};
  }
  TavrinPlayerFrame record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.width = frame.width;
  record.height = frame.height;
  record.bytesPerRow = frame.width * 4;
  record.pixels = frame.pixels.data();
  record.sourceWidth = frame.source_width;
  record.sourceHeight = frame.source_height;
  return checked(entry_->frame_in(handle_, kind, slot, &record));
}

Status Native::audio_in(uint32_t slot, uint32_t channels, std::span<const float> samples, uint64_t time_ns) const {
  // A frame is one sample for each channel: 960 samples in 2 channels are 480 frames. An
  // incomplete last frame is left out, so 5 samples in 2 channels count as 2. Zero channels are
  // counted as one to avoid dividing by zero.
  const uint64_t frames = samples.size() / std::max<uint32_t>(channels, 1);
  if (frames > UINT32_MAX) return Error{std::string(kAudioTooLong)};
  return checked(entry_->audio_in(handle_, slot, channels, samples.data(), static_cast<uint32_t>(frames), time_ns));
}

// Uses the same entry point as audio_in, with null samples, no frames and time 0 to mark the call
// as carrying no audio.
Status Native::audio_idle(uint32_t slot, uint32_t channels) const {
  return checked(entry_->audio_in(handle_, slot, channels, nullptr, 0, 0));
}

Status Native::record(uint32_t frames) const { return checked(entry_->audio_record(handle_, frames)); }

Result<std::optional<std::vector<uint8_t>>> Native::recording() const {
  std::vector<uint8_t> bytes;
  const TavrinPlayerStatus status = entry_->audio_recording(handle_, &collectBytes, &bytes);
  // Having no recording is an answer and not an error, so callers see three outcomes: an error, an
  // empty optional, or the bytes, which may themselves be empty.
  if (status == TAVRIN_PLAYER_UNAVAILABLE) return std::optional<std::vector<uint8_t>>();
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

Status Native::export_cancel(std::string_view id) const {
  if (auto refusal = text::interior_nul(id)) return Error{*refusal};
  // A string_view need not end in a NUL, so the id is copied to get a terminated string for the
  // call.
  const std::string terminated(id);
  return checked(entry_->export_cancel(handle_, terminated.c_str()));
}

Result<std::string> Native::publish_report() const {
  char buffer[kReportCapacity] = {};
  size_t length = 0;
  const TavrinPlayerStatus status = entry_->publish_report(handle_, buffer, sizeof buffer, &length);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  // The reported length is capped to the buffer less its last byte: a length of 700 yields 511
  // bytes. Such a cut can fall inside a multi-byte character, which the lossy conversion then
  // replaces.
  return text::lossy_utf8(std::string_view(buffer, std::min(length, kReportCapacity - 1)));
}

// The pointer goes through unchanged, null included; no copy of the tap is made here.
Status Native::set_output_tap(const TavrinPlayerOutputTap* tap) const {
  return checked(entry_->set_output_tap(handle_, tap));
}

Result<std::vector<AudioDeviceInfo>> Native::microphone_devices() const {
  std::vector<AudioDeviceInfo> list;
  const TavrinPlayerStatus status = entry_->microphone_devices(handle_, &collectDevice, &list);
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  return list;
}

Status Native::microphone_start(const std::optional<std::string>& device_id, uint32_t slot) const {
  TavrinPlayerStatus status;
  if (device_id) {
    if (auto refusal = text::interior_nul(*device_id)) return Error{*refusal};
    const TavrinPlayerAudioDevice record{device_id->c_str(), nullptr, 0};
    status = entry_->microphone_start(handle_, &record, slot);
  } else {
    status = entry_->microphone_start(handle_, nullptr, slot);
  }
  if (status != TAVRIN_PLAYER_OK) return Error{describe_status(status)};
  std::lock_guard lock(microphonesMutex_);
  // Recorded only after a successful start, so microphone_stop_all() does not stop slots that
  // never ran. Starting a slot again leaves a single entry.
  microphones_.insert(slot);
  return done();
}

Status Native::microphone_stop(uint32_t slot) const {
  {
    std::lock_guard lock(microphonesMutex_);
    // Removed before the player is asked, so the slot is forgotten even if the stop fails. The
    // lock ends with this block and is not held during the call.
    microphones_.erase(slot);
  }
  return checked(entry_->microphone_stop(handle_, slot));
}

void Native::microphone_stop_all() const {
  std::set<uint32_t> slots;
  {
    std::lock_guard lock(microphonesMutex_);
    // Takes the whole set and leaves it empty in one step, so two callers at once do not both stop
    // the same slot.
    slots.swap(microphones_);
  }
  // Statuses are ignored so that one failing slot does not leave the others running.
  for (uint32_t slot : slots) (void)entry_->microphone_stop(handle_, slot);
}

// For objects the player may still use until it is destroyed. They are released with the members,
// after the destructor has called destroy; nothing here removes one earlier.
void Native::keep_until_destroyed(std::shared_ptr<void> held) const {
  std::lock_guard lock(keptMutex_);
  kept_.push_back(std::move(held));
}

// Returns a copy, which may be out of date as soon as the lock is released.
std::set<uint32_t> Native::microphones() const {
  std::lock_guard lock(microphonesMutex_);
  return microphones_;
}

Status Native::publish_attach(uint32_t target, const TavrinPlayerPublishSink& sink) const {
  return checked(entry_->publish_attach(handle_, target, &sink));
}

Status Native::publish_detach(uint32_t target) const { return checked(entry_->publish_detach(handle_, target)); }

Status Native::texture_in(uint32_t kind, uint32_t slot, const TavrinPlayerSharedTexture& texture) const {
  return checked(entry_->texture_in(handle_, kind, slot, &texture));
}

Status Native::source_stop(uint32_t kind, uint32_t slot) const {
  return checked(entry_->source_stop(handle_, kind, slot));
}

std::optional<std::pair<uint32_t, uint32_t>> Native::gpu_adapter() const {
  TavrinPlayerGpuAdapter record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  // The reason for a failure is dropped; the caller learns only that no identity is available.
  if (entry_->gpu_adapter(handle_, &record) != TAVRIN_PLAYER_OK) return std::nullopt;
  // The identity is the two 32-bit words at offsets 4 and 8.
  uint32_t words[2];
  // Copied as bytes, which avoids alignment and aliasing trouble. The offset is tied to the
  // record's layout, so a change to that struct must be matched here.
  std::memcpy(words, reinterpret_cast<const uint8_t*>(&record) + 4, sizeof words);
  return std::pair{words[0], words[1]};
}

// Works without a player handle. An empty result means the clock could not be read, and the MIDI
// listener then drops its message.
std::optional<uint64_t> clock_ns(const ffi::EntryPoints& entry) {
  uint64_t now = 0;
  if (entry.clock_ns(&now) != TAVRIN_PLAYER_OK) return std::nullopt;
  return now;
}

}  // namespace tavrin::shell::player
