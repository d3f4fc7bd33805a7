/*
 * Plays the native player behind the shell's table of entry points, noting calls and arguments in
 * the process-wide Script and taking its answers from there. A create yields a heap FakeHandle
 * that the caller holds as its TavrinPlayer until destroy frees it; the handle keeps only what
 * differs between players, the null-audio choice and the accepted publish sinks. The script's
 * mutex guards its plain fields, while the atomic ones can be read without it. Callbacks, hooks
 * and sink releases run with no lock held, so that they may call back into the table or the
 * script. Tests reach the table through scriptedEntryPoints.
 */
#include "ScriptedPlayer.h"

#include <unistd.h>

#include <cstring>
#include <utility>

namespace tavrin::host_test {

namespace {

// Created by create, which hands it out cast to TavrinPlayer*, and deleted by destroy. The sinks
// have a mutex of their own, so attach and detach on one player do not need the script's lock for
// them.
struct FakeHandle {
  bool nullAudio = false;
  std::mutex sinksMutex;
  std::map<uint32_t, TavrinPlayerPublishSink> sinks;  // the accepted sink of each target
};

// As the player does once it no longer uses a sink; never under a lock of the script.
void releaseSink(const std::optional<TavrinPlayerPublishSink>& sink) {
  // Callers pass what takeSink or a replacement gave them, so an empty optional means that there
  // was nothing to release.
  if (!sink) return;
  {
    // The release is noted before the callback runs, and the lock ends first: the callback may use
    // the script, whose mutex is not recursive.
    std::lock_guard lock(script().mutex);
    script().sinkReleases.push_back(sink->user);
  }
  if (sink->released != nullptr) sink->released(sink->user);
}

// Finds and erases under one lock, so of two racing callers only one gets the sink and it cannot
// be released twice. The caller then owns the release.
std::optional<TavrinPlayerPublishSink> takeSink(FakeHandle& handle, uint32_t target) {
  std::lock_guard lock(handle.sinksMutex);
  auto found = handle.sinks.find(target);
  if (found == handle.sinks.end()) return std::nullopt;
  auto sink = found->second;
  handle.sinks.erase(found);
  return sink;
}

// For an entry whose answer the script does not choose; the others log through answer.
void log(const char* name) {
  std::lock_guard lock(script().mutex);
  script().calls.emplace_back(name);
}

// Logs the call and picks its status under one lock, so queued statuses are used up in the order
// of the log. With {7, 0} queued for "post" and status 5, four posts answer 7, 0, 5 and 5. Must
// not be called with the script's mutex held, as it takes it itself.
uint32_t answer(const char* name) {
  std::lock_guard lock(script().mutex);
  script().calls.emplace_back(name);
  auto found = script().statusesOf.find(name);
  if (found != script().statusesOf.end() && !found->second.empty()) {
    const uint32_t status = found->second.front();
    found->second.pop_front();
    return status;
  }
  return script().status;
}

// Takes its status from createStatuses alone: neither `status` nor `statusesOf` affects it. A null
// out pointer is refused before anything is logged.
TavrinPlayerStatus create(const TavrinPlayerConfig* config, TavrinPlayer** out) {
  if (out == nullptr) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = nullptr;
  uint32_t status = 0;
  {
    std::lock_guard lock(script().mutex);
    auto& s = script();
    s.calls.emplace_back("create");
    // Copies as many bytes as the record's own size field declares, so a test sees exactly what
    // the caller passed. The copy keeps pointers only as bytes, which is why the folder's text is
    // stored separately.
    const auto* bytes = reinterpret_cast<const uint8_t*>(config);
    s.configs.emplace_back(bytes, bytes + config->size);
    s.exportFolders.push_back(config->exportFolder ? std::optional<std::string>(config->exportFolder) : std::nullopt);
    // One status is used up by each create: with {3} queued the first create fails and the second
    // succeeds. After a failure no handle exists and the out pointer stays null.
    if (!s.createStatuses.empty()) {
      status = s.createStatuses.front();
      s.createStatuses.erase(s.createStatuses.begin());
    }
  }
  if (status != 0) return status;
  auto* handle = new FakeHandle;
  handle->nullAudio = config->nullAudio != 0;
  *out = reinterpret_cast<TavrinPlayer*>(handle);
  return TAVRIN_PLAYER_OK;
}

// Logs first, then releases the sinks still held for targets 0, 1 and 2 in that order, and only
// then frees the handle that stores them.
TavrinPlayerStatus destroy(TavrinPlayer* player) {
  log("destroy");
  auto* handle = reinterpret_cast<FakeHandle*>(player);
  for (uint32_t target = 0; target < 3; target++) releaseSink(takeSink(*handle, target));
  delete handle;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus post(TavrinPlayer*, const uint8_t*, size_t) { return answer("post"); }

TavrinPlayerStatus renderOffscreen(TavrinPlayer*, uint32_t, uint32_t, double, uint8_t* rgba, size_t capacity) {
  std::function<void()> during;
  {
    std::lock_guard lock(script().mutex);
    script().renderSizes.push_back(static_cast<uint32_t>(capacity));
    // The hook is copied out under the lock and run after it, so that it can call other entries or
    // change the script without deadlock.
    during = script().duringRender;
  }
  if (during) during();
  uint32_t status = answer("render_offscreen");
  // Marks just the first four bytes, enough to tell a successful render from an untouched buffer.
  // A failed render or a smaller buffer is left as it was.
  if (status == 0 && capacity >= 4) std::memset(rgba, 7, 4);
  return status;
}

TavrinPlayerStatus viewAttach(TavrinPlayer*, const TavrinPlayerViewAttach* record) {
  {
    // The record is kept before the status is chosen, so a refused attach shows up too. The block
    // ends the lock before answer takes it again.
    std::lock_guard lock(script().mutex);
    script().attaches.push_back(*record);
  }
  return answer("view_attach");
}
TavrinPlayerStatus viewSetFrame(TavrinPlayer*, double x, double y, double width, double height, double scale) {
  {
    std::lock_guard lock(script().mutex);
    script().frames.push_back({x, y, width, height, scale});
  }
  return answer("view_set_frame");
}
TavrinPlayerStatus viewSetVisible(TavrinPlayer*, int) { return answer("view_set_visible"); }
TavrinPlayerStatus viewDetach(TavrinPlayer*) { return answer("view_detach"); }

// Reports two displays on the caller's thread, or none when the scripted status is not 0.
TavrinPlayerStatus displays(TavrinPlayer*, TavrinPlayerDisplayCallback callback, void* user) {
  uint32_t status = answer("displays");
  if (status != 0) return status;
  TavrinPlayerDisplay display{};
  display.index = 0;
  display.name = "HDMI-1";
  display.width = 1920;
  display.height = 1080;
  display.scale = 1;
  display.primary = 1;
  callback(user, &display);
  // The same record is reused, so the second display has the first one's size and scale but no
  // name and is not primary.
  display.index = 1;
  display.name = nullptr;
  display.primary = 0;
  callback(user, &display);
  return 0;
}

TavrinPlayerStatus windowOpen(TavrinPlayer*, const TavrinPlayerWindowConfig* record) {
  {
    std::lock_guard lock(script().mutex);
    script().windows.push_back(*record);
    // The caller's title pointer need not outlive the call, so only its text is kept; "(null)"
    // tells a missing title from an empty one.
    script().windows.back().title = nullptr;
    script().windowTitles.emplace_back(record->title ? record->title : "(null)");
  }
  return answer("window_open");
}
TavrinPlayerStatus windowClose(TavrinPlayer*) { return answer("window_close"); }

// Shared by the audio and microphone listings, which differ only in the logged name. Scripted
// statuses do not apply here: the listing fails only when `devices` is empty and the player was
// not created with null audio.
TavrinPlayerStatus listDevices(TavrinPlayer* player, TavrinPlayerDeviceCallback callback, void* user,
                               const char* name) {
  std::vector<ScriptedDevice> devices;
  {
    std::lock_guard lock(script().mutex);
    script().calls.emplace_back(name);
    if (reinterpret_cast<FakeHandle*>(player)->nullAudio) {
      devices = script().nullDevices;
    } else if (!script().devices) {
      return TAVRIN_PLAYER_FAILED;
    } else {
      devices = *script().devices;
    }
  }
  for (const auto& device : devices) {
    // The pointers lead into the local copy of the list, so they hold only until this function
    // returns; a callback that keeps an id must copy the text.
    TavrinPlayerAudioDevice record{device.id ? device.id->c_str() : nullptr,
                                   device.name ? device.name->c_str() : nullptr, device.isDefault ? 1u : 0u};
    callback(user, &record);
  }
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus audioDevices(TavrinPlayer* player, TavrinPlayerDeviceCallback callback, void* user) {
  return listDevices(player, callback, user, "audio_devices");
}

TavrinPlayerStatus audioStart(TavrinPlayer*, const TavrinPlayerAudioDevice* device) {
  {
    std::lock_guard lock(script().mutex);
    // A null device and a device with a null id are both noted as "".
    script().audioStarts.emplace_back(device && device->id ? device->id : "");
  }
  return answer("audio_start");
}

TavrinPlayerStatus audioStop(TavrinPlayer*) { return answer("audio_stop"); }
TavrinPlayerStatus midiIn(TavrinPlayer*, const uint8_t* bytes, size_t length, uint64_t time) {
  // Without recording, the call only reads two atomics: no lock, no log entry, and statuses queued
  // by name are not consulted.
  if (!script().recordStreaming) return script().status;
  uint32_t status = answer("midi_in");
  std::lock_guard lock(script().mutex);
  // Bytes are kept only for an accepted call, unlike frame_in and audio_in, which record refused
  // ones too.
  if (status == 0) script().midiIns.emplace_back(std::vector<uint8_t>(bytes, bytes + length), time);
  return status;
}
TavrinPlayerStatus audioRecord(TavrinPlayer*, uint32_t) { return answer("audio_record"); }

TavrinPlayerStatus audioRecording(TavrinPlayer*, TavrinPlayerBytesCallback callback, void* user) {
  uint32_t status = answer("audio_recording");
  if (status != 0) return status;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(script().mutex);
    bytes = script().recording;
  }
  // Two blocks, so that the host has to append them.
  size_t half = bytes.size() / 2;
  // Five bytes go out as two and then three; an empty recording still makes two calls, each with
  // length 0.
  callback(user, bytes.data(), half);
  callback(user, bytes.data() + half, bytes.size() - half);
  return 0;
}

TavrinPlayerStatus exportCancel(TavrinPlayer*, const char*) { return answer("export_cancel"); }

// Gives the full length even when the text is cut, so a caller can ask with capacity 0 and come
// back with a large enough buffer.
TavrinPlayerStatus publishReport(TavrinPlayer*, char* text, size_t capacity, size_t* length) {
  std::string report;
  {
    std::lock_guard lock(script().mutex);
    report = script().report;
  }
  uint32_t status = answer("publish_report");
  if (status != 0) return status;
  *length = report.size();
  if (capacity > 0) {
    // One byte is kept for the terminator: "hello" with capacity 4 gives the text "hel" and length
    // 5.
    size_t copied = std::min(report.size(), capacity - 1);
    std::memcpy(text, report.data(), copied);
    text[copied] = '\0';
  }
  return 0;
}

TavrinPlayerStatus setOutputTap(TavrinPlayer*, const TavrinPlayerOutputTap* tap) {
  uint32_t status = answer("set_output_tap");
  std::lock_guard lock(script().mutex);
  // A null tap that is accepted clears the stored one; a refused call leaves the earlier tap in
  // place.
  if (status == 0) script().tap = tap ? std::optional<TavrinPlayerOutputTap>(*tap) : std::nullopt;
  return status;
}
TavrinPlayerStatus microphoneDevices(TavrinPlayer* player, TavrinPlayerDeviceCallback callback, void* user) {
  return listDevices(player, callback, user, "microphone_devices");
}
TavrinPlayerStatus microphoneStart(TavrinPlayer*, const TavrinPlayerAudioDevice*, uint32_t) {
  return answer("microphone_start");
}
TavrinPlayerStatus microphoneStop(TavrinPlayer*, uint32_t slot) {
  // The slot is part of the logged name, as in "microphone_stop 1", so this does not go through
  // answer and only `status` decides the result.
  std::lock_guard lock(script().mutex);
  script().calls.push_back("microphone_stop " + std::to_string(slot));
  return script().status;
}
TavrinPlayerStatus publishAttach(TavrinPlayer* player, TavrinPlayerPublishTarget target,
                                 const TavrinPlayerPublishSink* sink) {
  {
    std::lock_guard lock(script().mutex);
    script().publishAttaches.emplace_back(target, *sink);
  }
  const uint32_t status = answer("publish_attach");
  // A refused sink is not stored, so its released callback is not called by the player; it stays
  // the caller's.
  if (status != 0) return status;
  auto* handle = reinterpret_cast<FakeHandle*>(player);
  std::optional<TavrinPlayerPublishSink> replaced;
  {
    // One step, as attaches for a target may race: each replaced sink is released exactly once.
    std::lock_guard lock(handle->sinksMutex);
    auto [slot, added] = handle->sinks.try_emplace(target, *sink);
    // try_emplace leaves an existing entry alone, so the old sink can be swapped out here and
    // released after the lock ends.
    if (!added) replaced = std::exchange(slot->second, *sink);
  }
  releaseSink(replaced);
  return 0;
}
TavrinPlayerStatus publishDetach(TavrinPlayer* player, TavrinPlayerPublishTarget target) {
  const uint32_t status = answer("publish_detach");
  // A refused detach keeps the sink attached, and a later detach or destroy releases it. Detaching
  // a target that has no sink succeeds and releases nothing.
  if (status != 0) return status;
  releaseSink(takeSink(*reinterpret_cast<FakeHandle*>(player), target));
  return 0;
}
TavrinPlayerStatus frameIn(TavrinPlayer*, TavrinPlayerSourceKind kind, uint32_t slot, const TavrinPlayerFrame*) {
  if (!script().recordStreaming) return script().status;
  uint32_t status = answer("frame_in");
  std::lock_guard lock(script().mutex);
  // Noted whatever the status; the frame itself is not looked at.
  script().frameIns.emplace_back(kind, slot);
  return status;
}
TavrinPlayerStatus textureIn(TavrinPlayer*, TavrinPlayerSourceKind, uint32_t, const TavrinPlayerSharedTexture* texture) {
  uint32_t status = answer("texture_in");
  std::lock_guard lock(script().mutex);
  script().textureIns.push_back(*texture);
  return status;
}
TavrinPlayerStatus sourceStop(TavrinPlayer*, TavrinPlayerSourceKind, uint32_t) { return answer("source_stop"); }
TavrinPlayerStatus gpuAdapter(TavrinPlayer*, TavrinPlayerGpuAdapter* adapter) {
  uint32_t status = answer("gpu_adapter");
  if (status == 0) {
    const uint32_t words[2] = {0x1234, 0x5678};
    // Fills bytes 4 to 11 of the record and leaves the first four as the caller set them.
    std::memcpy(reinterpret_cast<uint8_t*>(adapter) + 4, words, sizeof words);
  }
  return status;
}
TavrinPlayerStatus audioIn(TavrinPlayer*, uint32_t slot, uint32_t channels, const float* samples, uint32_t frames,
                           uint64_t time) {
  if (!script().recordStreaming) return script().status;
  uint32_t status = answer("audio_in");
  Script::AudioIn call{slot, channels, frames, samples != nullptr, {}, time};
  // Samples are counted over all channels: 480 frames of 2 channels copy 960 floats. Widening
  // before the product keeps it from wrapping at 32 bits. With null samples the list stays empty
  // and hasSamples is false.
  if (samples != nullptr) call.samples.assign(samples, samples + static_cast<size_t>(frames) * channels);
  std::lock_guard lock(script().mutex);
  script().audioIns.push_back(std::move(call));
  return status;
}
TavrinPlayerStatus clockNs(uint64_t* out) {
  // Reads only atomics and is not logged, so clock reads do not appear among the calls. On a
  // failing status the out value is left alone.
  if (script().status != 0) return script().status;
  *out = script().clock;
  return 0;
}

TavrinPlayerStatus frameRelease(TavrinPlayer*, uint32_t id, int fenceFd) {
  std::function<void()> during;
  {
    std::lock_guard lock(script().mutex);
    script().releases.emplace_back(id, fenceFd >= 0);
    during = script().duringRelease;
  }
  // Runs while the fence is still open and before the call is logged, with no lock held.
  if (during) during();
  // The fence is the player's whatever the answer.
  if (fenceFd >= 0) close(fenceFd);
  return answer("frame_release");
}
TavrinPlayerStatus frameProbe(uint8_t* out, size_t capacity) {
  std::optional<std::array<uint8_t, 64>> pattern;
  {
    std::lock_guard lock(script().mutex);
    pattern = script().probePattern;
  }
  uint32_t status = answer("frame_probe");
  if (status != 0) return status;
  // The scripted status comes first, then the missing pattern, then the buffer check, so a probe
  // without a pattern fails even when given a bad buffer.
  if (!pattern) return TAVRIN_PLAYER_FAILED;
  if (out == nullptr || capacity < 64) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::memcpy(out, pattern->data(), 64);
  return 0;
}
TavrinPlayerStatus viewTick(TavrinPlayer*) { return answer("view_tick"); }
TavrinPlayerStatus viewSetScreen(TavrinPlayer*, int x, int y, int active) {
  {
    std::lock_guard lock(script().mutex);
    script().screens.push_back({x, y, active});
  }
  return answer("view_set_screen");
}

const uint8_t kProgram[] = {'t', 'v', 'p', 'k'};
std::span<const uint8_t> program() { return kProgram; }

// Filled by position, so the order must match the fields of EntryPoints. Entries such as
// viewDetach, windowClose and audioStop share a signature, and swapping them would still compile.
constexpr shell::player::ffi::EntryPoints kScripted = {
    create,        destroy,       post,         renderOffscreen, viewAttach,        viewSetFrame,    viewSetVisible,
    viewDetach,    displays,      windowOpen,   windowClose,     audioDevices,      audioStart,      audioStop,
    midiIn,        audioRecord,   audioRecording, exportCancel,  publishReport,     setOutputTap,    microphoneDevices,
    microphoneStart, microphoneStop, publishAttach, publishDetach, frameIn,         textureIn,       sourceStop,
    gpuAdapter,    audioIn,       clockNs,      frameRelease, frameProbe,      viewTick,          viewSetScreen,
    program,
};

}  // namespace

// The instance lives as long as the process, so a field added to Script must be reset here too or
// it leaks into the next test. Players still alive are not touched: their sinks remain held and
// are noted in sinkReleases when released later.
void Script::reset() {
  std::lock_guard lock(mutex);
  calls.clear();
  configs.clear();
  exportFolders.clear();
  createStatuses.clear();
  status = 0;
  statusesOf.clear();
  attaches.clear();
  frames.clear();
  windows.clear();
  windowTitles.clear();
  // Before the first reset `devices` is empty and a listing fails; from here on there is one
  // default device.
  devices = std::vector<ScriptedDevice>{{std::string("alsa:default"), std::string("Default"), true}};
  nullDevices = {{std::string("null:"), std::string("Null"), true}};
  report.clear();
  recording.clear();
  renderSizes.clear();
  audioStarts.clear();
  clock = 42;
  releases.clear();
  screens.clear();
  probePattern.reset();
  duringRelease = nullptr;
  duringRender = nullptr;
  recordStreaming = false;
  midiIns.clear();
  audioIns.clear();
  frameIns.clear();
  textureIns.clear();
  tap.reset();
  publishAttaches.clear();
  sinkReleases.clear();
}

std::vector<std::string> Script::takeCalls() {
  std::lock_guard lock(mutex);
  // Hands over the log and empties it in one step, so the next take shows only the calls made
  // since.
  return std::exchange(calls, {});
}

Script& script() {
  // Built on first use, and the language makes that safe when several threads arrive at once.
  static Script instance;
  return instance;
}

const shell::player::ffi::EntryPoints& scriptedEntryPoints() { return kScripted; }

}  // namespace tavrin::host_test
