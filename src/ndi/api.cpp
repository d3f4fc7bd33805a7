/*
 * Turns the C function table of an NDI runtime, taken from a shared library opened at run time,
 * into C++ calls. LoadedApi::open finds a load function and keeps the table together with the
 * library handle. Each operation then fetches its function through entry(), fills a C record on
 * the stack and makes the call. Texts go out through to_c and come back as owned copies through
 * from_c. A missing entry mostly gives a neutral answer such as a null handle, an empty list or
 * zero.
 */
#include "ndi/api.h"

#include <dlfcn.h>

#include <cstring>

#include "player/text.h"

namespace tavrin::shell::ndi {

namespace api {

// A C reader stops at the first NUL, so "a", NUL, "b" goes out as "ab" instead of being cut to
// "a".
std::string to_c(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

std::string from_c(const char* text) {
  if (!text) return {};
  // The result is an owned string, so it stays valid after the runtime reuses or frees its buffer.
  return player::text::lossy_utf8(std::string_view(text, std::strlen(text)));
}

}  // namespace api

namespace {

// An optional text as the runtime takes it: absent is null.
struct CText {
  // An optional that holds an empty text still counts as present: the runtime then gets a pointer
  // to "", not null.
  explicit CText(const std::optional<std::string>& text) : present(text.has_value()), owned(api::to_c(text.value_or(""))) {}
  // Absent, or empty when `empty_is_null`.
  CText(const std::string& text, bool empty_is_null) : present(!(empty_is_null && text.empty())), owned(api::to_c(text)) {}
  // The pointer leads into owned, so the CText has to be a named local that outlives the runtime
  // call and is not moved meanwhile.
  const char* get() const { return present ? owned.c_str() : nullptr; }
  bool present;
  std::string owned;
};

}  // namespace

// A false LoadFailure means the file did not open as a library; a true one means it opened but
// gave no usable table.
std::variant<std::shared_ptr<LoadedApi>, LoadFailure> LoadedApi::open(const std::string& path) {
  // RTLD_LOCAL keeps the runtime's symbols out of the lookup of libraries loaded later; its
  // functions are reached through dlsym and the table alone.
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) return LoadFailure{false};
  auto fail = [library] {
    dlclose(library);
    return LoadFailure{true};
  };
  ffi::Table table = nullptr;
  bool extended = false;
  // The newer entry is tried first because only its table has the extended part, which the
  // extended flag later lets entry() read.
  if (void* load = dlsym(library, "NDIlib_v6_3_load")) {
    // A newer entry that answers nothing means an unusable runtime; the older one is not a fallback.
    table = static_cast<ffi::Table>(reinterpret_cast<ffi::LoadFn>(load)());
    if (!table) return fail();
    extended = true;
  } else if (void* older = dlsym(library, "NDIlib_v6_load")) {
    table = static_cast<ffi::Table>(reinterpret_cast<ffi::LoadFn>(older)());
    if (!table) return fail();
  } else {
    return fail();
  }
  // The constructor is private, so make_shared cannot reach it. From here on the destructor, not
  // fail(), closes the library.
  return std::shared_ptr<LoadedApi>(new LoadedApi(table, library, extended));
}

// Unloading can unmap the functions behind the table, so calls must have ended before the last
// shared pointer goes. The runtime's own shutdown, destroy(), is not called here.
LoadedApi::~LoadedApi() { dlclose(library_); }

template <class F>
F LoadedApi::entry(ffi::Entry index) const {
  // On a table from the older load function an extended index would lie past the end, so it is
  // answered without reading the table.
  if (index >= ffi::kTableEntries && !extended_) return nullptr;
  // An empty slot becomes a null function pointer, so callers need one test for both an empty slot
  // and a table that is too short.
  return reinterpret_cast<F>(table_[index]);
}

bool LoadedApi::initialize() const {
  auto f = entry<ffi::InitializeFn>(ffi::kInitialize);
  return f ? f() : false;
}

void LoadedApi::destroy() const {
  if (auto f = entry<ffi::DestroyFn>(ffi::kDestroy)) f();
}

std::string LoadedApi::version() const {
  auto f = entry<ffi::VersionFn>(ffi::kVersion);
  return f ? api::from_c(f()) : std::string();
}

bool LoadedApi::is_supported_cpu() const {
  auto f = entry<ffi::IsSupportedCpuFn>(ffi::kIsSupportedCpu);
  // Without the check the CPU counts as supported, whereas initialize() answers false when its
  // entry is missing.
  return f ? f() : true;
}

Handle LoadedApi::find_create(const FindSettings& settings) const {
  auto f = entry<ffi::FindCreateFn>(ffi::kFindCreateV2);
  if (!f) return nullptr;
  // These two locals own the texts that record points to, so they must live until f returns.
  CText groups(settings.groups);
  CText extra(settings.extra_ips);
  ffi::FindCreate record{};
  record.show_local_sources = true;
  record.groups = groups.get();
  record.extra_ips = extra.get();
  return f(&record);
}

void LoadedApi::find_destroy(Handle finder) const {
  if (auto f = entry<ffi::FindDestroyFn>(ffi::kFindDestroy)) f(finder);
}

std::vector<Found> LoadedApi::find_sources(Handle finder) const {
  std::vector<Found> out;
  auto f = entry<ffi::FindGetCurrentSourcesFn>(ffi::kFindGetCurrentSources);
  if (!f) return out;
  uint32_t count = 0;
  const ffi::Source* sources = f(finder, &count);
  // A null array gives an empty list, whatever was written to count.
  if (!sources) return out;
  out.reserve(count);
  // Both texts are copied here, so the list does not depend on how long the runtime keeps its
  // array.
  for (uint32_t i = 0; i < count; ++i) out.push_back({api::from_c(sources[i].name), api::from_c(sources[i].url)});
  return out;
}

Handle LoadedApi::listener_create(const std::string& server) const {
  auto f = entry<ffi::ServerCreateFn>(ffi::kListenerCreate);
  if (!f) return nullptr;
  // The record holds only a pointer, so this copy has to stay in scope across the call.
  std::string url = api::to_c(server);
  ffi::ServerCreate record{url.c_str()};
  return f(&record);
}

void LoadedApi::listener_destroy(Handle listener) const {
  if (auto f = entry<ffi::HandleDestroyFn>(ffi::kListenerDestroy)) f(listener);
}

std::vector<Listed> LoadedApi::listener_senders(Handle listener) const {
  std::vector<Listed> out;
  auto f = entry<ffi::ListenerGetSendersFn>(ffi::kListenerGetSenders);
  if (!f) return out;
  uint32_t count = 0;
  const ffi::ListedSender* senders = f(listener, &count);
  if (!senders) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto& s = senders[i];
    Listed listed{api::from_c(s.name), api::from_c(s.address), {}, s.port};
    // A null group array leaves the list empty, whatever group_count says. discovery::merge then
    // drops this sender as soon as groups are configured.
    if (s.groups) {
      for (uint32_t g = 0; g < s.group_count; ++g) listed.groups.push_back(api::from_c(s.groups[g]));
    }
    out.push_back(std::move(listed));
  }
  return out;
}

Handle LoadedApi::recv_create(const RecvSettings& settings) const {
  auto f = entry<ffi::RecvCreateFn>(ffi::kRecvCreateV3);
  if (!f) return nullptr;
  // An empty name or URL goes out as null, so a source can be given by just one of the two.
  CText name(settings.name, true);
  CText url(settings.url, true);
  ffi::RecvCreateV3 record{};
  record.source.name = name.get();
  record.source.url = url.get();
  record.color_format = ffi::kColorRgbxRgba;
  record.bandwidth = settings.bandwidth;
  record.allow_video_fields = false;
  record.recv_name = nullptr;
  return f(&record);
}

void LoadedApi::recv_destroy(Handle receiver) const {
  if (auto f = entry<ffi::RecvDestroyFn>(ffi::kRecvDestroy)) f(receiver);
}

Captured LoadedApi::recv_capture(Handle receiver, uint32_t timeout_ms) const {
  Captured out;
  auto f = entry<ffi::RecvCaptureFn>(ffi::kRecvCaptureV3);
  if (!f) {
    out.kind = Captured::Kind::Error;
    return out;
  }
  // The runtime fills the records inside out directly, and the frame type it returns tells which
  // one holds data. Returning out copies the record and its pointers, not the picture or sound, so
  // the frame still has to be freed.
  switch (f(receiver, &out.video, &out.audio, &out.metadata, timeout_ms)) {
    case ffi::kFrameVideo: out.kind = Captured::Kind::Video; break;
    case ffi::kFrameAudio: out.kind = Captured::Kind::Audio; break;
    case ffi::kFrameMetadata: out.kind = Captured::Kind::Metadata; break;
    case ffi::kFrameError: out.kind = Captured::Kind::Error; break;
    // Other answers, such as no frame within timeout_ms, become Nothing, so a caller's loop can
    // tell them from an Error.
    default: out.kind = Captured::Kind::Nothing; break;
  }
  return out;
}

// The frame must come from recv_capture on the same receiver, with its data pointer unchanged,
// because that pointer tells the runtime what to release.
void LoadedApi::recv_free_video(Handle receiver, const ffi::VideoFrameV2& frame) const {
  if (auto f = entry<ffi::RecvFreeVideoFn>(ffi::kRecvFreeVideoV2)) f(receiver, &frame);
}

void LoadedApi::recv_free_audio(Handle receiver, const ffi::AudioFrameV3& frame) const {
  if (auto f = entry<ffi::RecvFreeAudioFn>(ffi::kRecvFreeAudioV3)) f(receiver, &frame);
}

void LoadedApi::recv_free_metadata(Handle receiver, const ffi::MetadataFrame& frame) const {
  if (auto f = entry<ffi::RecvFreeMetadataFn>(ffi::kRecvFreeMetadata)) f(receiver, &frame);
}

bool LoadedApi::recv_set_tally(Handle receiver, bool on_program, bool on_preview) const {
  auto f = entry<ffi::RecvSetTallyFn>(ffi::kRecvSetTally);
  if (!f) return false;
  ffi::Tally tally{on_program, on_preview};
  return f(receiver, &tally);
}

int32_t LoadedApi::recv_no_connections(Handle receiver) const {
  auto f = entry<ffi::RecvGetNoConnectionsFn>(ffi::kRecvGetNoConnections);
  return f ? f(receiver) : 0;
}

Handle LoadedApi::send_create(const SendSettings& settings) const {
  auto f = entry<ffi::SendCreateFn>(ffi::kSendCreate);
  if (!f) return nullptr;
  std::string name = api::to_c(settings.name);
  CText groups(settings.groups);
  ffi::SendCreate record{};
  record.name = name.c_str();
  record.groups = groups.get();
  // With both clocks off the runtime does not pace the sends, so the caller must deliver frames at
  // the right rate.
  record.clock_video = false;
  record.clock_audio = false;
  return f(&record);
}

void LoadedApi::send_destroy(Handle sender) const {
  if (auto f = entry<ffi::SendDestroyFn>(ffi::kSendDestroy)) f(sender);
}

// A pointer is taken because null has a meaning in the NDI SDK: it waits until the runtime is done
// with the last frame. Until then, or until the next video send, that frame's pixels must stay
// untouched.
void LoadedApi::send_video_async(Handle sender, const ffi::VideoFrameV2* frame) const {
  if (auto f = entry<ffi::SendVideoAsyncFn>(ffi::kSendVideoAsyncV2)) f(sender, frame);
}

void LoadedApi::send_audio(Handle sender, const ffi::AudioFrameV3& frame) const {
  if (auto f = entry<ffi::SendAudioFn>(ffi::kSendAudioV3)) f(sender, &frame);
}

void LoadedApi::send_add_connection_metadata(Handle sender, const std::string& text) const {
  auto f = entry<ffi::SendAddConnectionMetadataFn>(ffi::kSendAddConnectionMetadata);
  if (!f) return;
  std::string data = api::to_c(text);
  ffi::MetadataFrame record{};
  // Zero tells the runtime to measure the NUL-terminated text itself.
  record.length = 0;
  record.timecode = ffi::kSynthesizeTimecode;
  record.data = data.c_str();
  f(sender, &record);
}

void LoadedApi::send_clear_connection_metadata(Handle sender) const {
  if (auto f = entry<ffi::SendClearConnectionMetadataFn>(ffi::kSendClearConnectionMetadata)) f(sender);
}

std::pair<bool, bool> LoadedApi::send_tally(Handle sender) const {
  auto f = entry<ffi::SendGetTallyFn>(ffi::kSendGetTally);
  if (!f) return {false, false};
  ffi::Tally tally{false, false};
  // A timeout of zero makes this a poll. The returned flag is ignored, which is why tally starts
  // as false for both values.
  f(sender, &tally, 0);
  return {tally.on_program, tally.on_preview};
}

int32_t LoadedApi::send_no_connections(Handle sender) const {
  auto f = entry<ffi::SendGetNoConnectionsFn>(ffi::kSendGetNoConnections);
  // The zero timeout asks for the count at this moment instead of waiting for a connection.
  return f ? f(sender, 0) : 0;
}

std::optional<std::pair<std::string, std::string>> LoadedApi::send_source(Handle sender) const {
  auto f = entry<ffi::SendGetSourceNameFn>(ffi::kSendGetSourceName);
  if (!f) return std::nullopt;
  // The source record stays the runtime's, so it is not freed here and its two texts are copied.
  const ffi::Source* source = f(sender);
  if (!source) return std::nullopt;
  return std::pair{api::from_c(source->name), api::from_c(source->url)};
}

Handle LoadedApi::advertiser_create(const std::string& server) const {
  auto f = entry<ffi::ServerCreateFn>(ffi::kAdvertiserCreate);
  if (!f) return nullptr;
  // As in listener_create, the record points into this copy, which must outlive the call.
  std::string url = api::to_c(server);
  ffi::ServerCreate record{url.c_str()};
  return f(&record);
}

void LoadedApi::advertiser_destroy(Handle advertiser) const {
  if (auto f = entry<ffi::HandleDestroyFn>(ffi::kAdvertiserDestroy)) f(advertiser);
}

bool LoadedApi::advertiser_add(Handle advertiser, Handle sender) const {
  auto f = entry<ffi::AdvertiserAddSenderFn>(ffi::kAdvertiserAddSender);
  return f ? f(advertiser, sender, true) : false;
}

bool LoadedApi::advertiser_remove(Handle advertiser, Handle sender) const {
  auto f = entry<ffi::AdvertiserDelSenderFn>(ffi::kAdvertiserDelSender);
  return f ? f(advertiser, sender) : false;
}

}  // namespace tavrin::shell::ndi
