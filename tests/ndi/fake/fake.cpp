// A fake NDI runtime, built as libndi.so.6 in several variants (see CMakeLists.txt): which load symbols it
// exports, what they answer, and whether the table's entries are filled. Everything lives in this process.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fake/control.h"
#include "ndi/sdk.h"

namespace ffi = tavrin::shell::ndi::ffi;

namespace {

using fake_ndi::AudioSpec;
using fake_ndi::Call;
using fake_ndi::ListedSpec;
using fake_ndi::VideoSpec;

// One queued item waiting for a single receiver, tagged by `type`. Video and audio use their
// record plus `bytes`, metadata uses `text`, and an error carries nothing but its type. Payloads
// are owned here, so a pushed frame outlives the buffer it was copied from.
struct Event {
  int32_t type = ffi::kFrameNone;
  ffi::VideoFrameV2 video{};
  ffi::AudioFrameV3 audio{};
  std::vector<uint8_t> bytes;
  // Kept apart from an empty `bytes`: an empty payload still reaches the caller with a non-null
  // pointer, while this flag makes the pointer null.
  bool null_data = false;
  std::string text;
};

// A receiver is tied to a source by `name` alone, not by a pointer, so it survives the sender's
// destruction and simply stops matching anything.
struct Recv {
  uint64_t id = 0;
  std::string name;
  int32_t bandwidth = 0;
  std::deque<Event> queue;
  ffi::Tally tally{false, false};
  // Counts captures that ended with a queued event or with a timeout. A capture on a handle that
  // is no longer registered adds nothing.
  uint64_t captures = 0;
};

struct SourceState {
  std::string name;
  std::string url;
  // `name` and `url` hold an empty string when the source has none, so these flags are what tell a
  // null field from an empty one.
  bool null_name = false;
  bool null_url = false;
  bool connected = true;
  uint64_t sender = 0;  // 0: injected by a test
};

// Owned through a unique_ptr in the world's map and never moved as an object, because `source`
// points into `name` and `url`.
struct Send {
  uint64_t id = 0;
  std::string name;  // as the network sees it
  std::string url;
  std::vector<std::string> metadata;
  ffi::Source source{};
};

// Holds the storage behind the last list handed out. The list and its strings stay valid until the
// next query on the same finder or its destruction.
struct Finder {
  uint64_t id = 0;
  std::vector<std::string> texts;
  std::vector<ffi::Source> list;
};

struct Listener {
  uint64_t id = 0;
  std::vector<std::string> texts;
  // One pointer array per listed sender; the pointers lead into `texts`, so the two are cleared
  // and rebuilt together.
  std::vector<std::vector<const char*>> groups;
  std::vector<ffi::ListedSender> list;
};

// All state shared by the table's entries and the test controls, guarded by one mutex. Helpers
// that take a World& expect the caller to hold it already. The mutex is not recursive, so an f_ or
// c_ function that locks it must not be called from inside another.
struct World {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Call> calls;
  std::string version = "6.9.fake";
  bool null_version = false;
  bool cpu = true;
  bool initialize = true;
  // One counter serves all kinds of object, so a finder's handle never matches a receiver's or a
  // sender's. It starts at 1, which keeps handles non-null and leaves 0 free to mean "no sender"
  // in SourceState.
  uint64_t next_id = 1;
  std::vector<SourceState> sources;
  std::vector<ListedSpec> listed;
  std::map<uint64_t, std::unique_ptr<Recv>> receivers;
  std::map<uint64_t, std::unique_ptr<Send>> senders;
  std::map<uint64_t, std::unique_ptr<Finder>> finders;
  std::map<uint64_t, std::unique_ptr<Listener>> listeners;
  // Buffers given to callers and not yet freed. A free is honoured when its pointer is found here,
  // which is how a double or foreign free is caught without touching the memory.
  std::set<const void*> handed;
  // Counted separately from `handed`, since a frame with null data has no pointer to record but
  // must still be given back.
  int64_t outstanding = 0;
};

// Goes with the library when it is unloaded; tests close every receiver before that.
World& world() {
  static World w;
  return w;
}

// Keeps a null pointer distinct from an empty string, so a test can tell a field left out from one
// set to "".
std::optional<std::string> text(const char* p) {
  if (!p) return std::nullopt;
  return std::string(p);
}

// Copies the record's raw bytes at the moment of the call, padding and pointer values included.
// The strings behind those pointers are passed separately in `texts`, because they may be gone
// when a test reads the log. A null record leaves `bytes` empty.
template <class Record>
void log(World& w, const char* name, const Record* record, std::vector<std::optional<std::string>> texts,
         uint64_t handle = 0) {
  Call call{name, {}, std::move(texts), handle};
  if (record) {
    auto* p = reinterpret_cast<const uint8_t*>(record);
    call.bytes.assign(p, p + sizeof(Record));
  }
  w.calls.push_back(std::move(call));
}

void log_plain(World& w, const char* name, uint64_t handle = 0) { w.calls.push_back(Call{name, {}, {}, handle}); }

// Handles are the ids themselves cast to pointers, so id 3 becomes address 3. They serve as map
// keys and must never be dereferenced; a stale handle is just a failed lookup.
uint64_t id_of(void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
void* handle_of(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

std::string host_name() {
  // The array is zeroed and gethostname gets one byte less than its size, so a truncated name
  // still ends in a terminator.
  char buf[256] = {0};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || !buf[0]) return "FAKEHOST";
  std::string h(buf);
  // toupper needs a value in unsigned char range; passing a negative char would be undefined.
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// Returns the first match, so with duplicate names the earliest added wins. Sources with a null
// name are skipped, or a search for "" would find them. The pointer goes into a vector: use it
// under the lock and before any source is added or removed.
SourceState* source_named(World& w, const std::string& name) {
  for (auto& s : w.sources) {
    if (!s.null_name && s.name == name) return &s;
  }
  return nullptr;
}

// ---- the table's entries ----

bool f_initialize() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_initialize");
  return w.initialize;
}

void f_destroy() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_destroy");
}

const char* f_version() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_version");
  // The pointer leads into the world's string and outlives the lock, so it holds until a test sets
  // the version again or resets.
  return w.null_version ? nullptr : w.version.c_str();
}

bool f_is_supported_cpu() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_is_supported_CPU");
  return w.cpu;
}

void* f_find_create(const ffi::FindCreate* settings) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto finder = std::make_unique<Finder>();
  finder->id = w.next_id++;
  uint64_t id = finder->id;
  log(w, "NDIlib_find_create_v2", settings, {text(settings->groups), text(settings->extra_ips)}, id);
  w.finders[id] = std::move(finder);
  return handle_of(id);
}

void f_find_destroy(void* finder) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_find_destroy", id_of(finder));
  w.finders.erase(id_of(finder));
}

const ffi::Source* f_find_get_current_sources(void* handle, uint32_t* count) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_find_get_current_sources", id_of(handle));
  auto it = w.finders.find(id_of(handle));
  // An unknown handle returns null before `*count` is written, so the caller's value stays as it
  // was.
  if (it == w.finders.end()) return nullptr;
  Finder& f = *it->second;
  f.texts.clear();
  f.list.clear();
  // Reserved for two strings per source, so 3 sources need 6. Without this a push_back could
  // reallocate and move the strings, and short strings keep their characters inside the object,
  // leaving earlier c_str pointers dangling.
  f.texts.reserve(w.sources.size() * 2);
  for (const auto& s : w.sources) {
    // Both strings are stored even when the source reports null, which keeps the count equal to
    // the amount reserved.
    f.texts.push_back(s.name);
    const char* name = s.null_name ? nullptr : f.texts.back().c_str();
    f.texts.push_back(s.url);
    const char* url = s.null_url ? nullptr : f.texts.back().c_str();
    f.list.push_back({name, url});
  }
  *count = static_cast<uint32_t>(f.list.size());
  return f.list.data();
}

void* f_listener_create(const ffi::ServerCreate* settings) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto listener = std::make_unique<Listener>();
  listener->id = w.next_id++;
  uint64_t id = listener->id;
  log(w, "NDIlib_listener_create", settings, {text(settings->url)}, id);
  w.listeners[id] = std::move(listener);
  return handle_of(id);
}

void f_listener_destroy(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_listener_destroy", id_of(handle));
  w.listeners.erase(id_of(handle));
}

// Rebuilds the listener's snapshot from the list set by the test. The returned array, its strings
// and its group arrays all belong to the listener and last until its next query or its
// destruction.
const ffi::ListedSender* f_listener_get_senders(void* handle, uint32_t* count) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_listener_get_senders", id_of(handle));
  auto it = w.listeners.find(id_of(handle));
  if (it == w.listeners.end()) return nullptr;
  Listener& l = *it->second;
  l.texts.clear();
  l.groups.clear();
  l.list.clear();
  size_t texts = 0;
  // Name and address plus one string per group. Two senders with 1 and 3 groups need (2 + 1) + (2
  // + 3) = 8. The total has to be exact or larger, since pointers into `texts` are taken while it
  // is being filled.
  for (const auto& s : w.listed) texts += 2 + s.groups.size();
  l.texts.reserve(texts);
  l.groups.reserve(w.listed.size());
  for (const auto& s : w.listed) {
    ffi::ListedSender record{};
    l.texts.push_back(s.name);
    record.name = l.texts.back().c_str();
    l.texts.push_back(s.address);
    record.address = l.texts.back().c_str();
    record.port = s.port;
    l.groups.emplace_back();
    for (const auto& g : s.groups) {
      l.texts.push_back(g);
      l.groups.back().push_back(l.texts.back().c_str());
    }
    // Taken after the inner loop, because adding a group pointer may reallocate this sender's
    // array.
    record.groups = s.null_groups ? nullptr : l.groups.back().data();
    // The real number of groups is reported even when the pointer is null, so a test can present a
    // null array with a non-zero count.
    record.group_count = static_cast<uint32_t>(s.groups.size());
    l.list.push_back(record);
  }
  *count = static_cast<uint32_t>(l.list.size());
  return l.list.data();
}

// Settles which source name the receiver follows, queues the connection metadata of a matching
// sender, and then registers the receiver. A name that matches nothing is accepted too: frames
// begin to arrive once a sender or a test uses that name.
void* f_recv_create(const ffi::RecvCreateV3* settings) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto recv = std::make_unique<Recv>();
  recv->id = w.next_id++;
  recv->name = settings->source.name ? settings->source.name : "";
  // Without a name a receiver connects by address: to the sender listening there.
  if (recv->name.empty() && settings->source.url) {
    for (const auto& [_, send] : w.senders) {
      if (send->url == settings->source.url) recv->name = send->name;
    }
  }
  recv->bandwidth = settings->bandwidth;
  uint64_t id = recv->id;
  log(w, "NDIlib_recv_create_v3", settings,
      {text(settings->source.name), text(settings->source.url), text(settings->recv_name)}, id);
  // A sender's connection metadata reaches each receiver that connects.
  for (const auto& [_, send] : w.senders) {
    if (send->name != recv->name) continue;
    for (const auto& m : send->metadata) {
      Event e;
      e.type = ffi::kFrameMetadata;
      e.text = m;
      // Queued before the receiver is registered and under the same lock, so this metadata comes
      // ahead of any frame sent later. No wake is needed, as nobody can be waiting on the new
      // handle yet.
      recv->queue.push_back(std::move(e));
    }
  }
  w.receivers[id] = std::move(recv);
  return handle_of(id);
}

void f_recv_destroy(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_recv_destroy", id_of(handle));
  w.receivers.erase(id_of(handle));
}

// Waits for the receiver's next event, copies its payload into a fresh buffer and hands that to
// the caller, who returns it through the matching free function. A missing receiver answers with
// an error at once. Events come out in the order they were queued, one per call.
int32_t f_recv_capture(void* handle, ffi::VideoFrameV2* video, ffi::AudioFrameV3* audio, ffi::MetadataFrame* metadata,
                       uint32_t timeout_ms) {
  auto& w = world();
  std::unique_lock lock(w.mutex);
  // Fixed once, so wake-ups meant for other receivers do not stretch the wait. A timeout of 0
  // takes a queued event or returns none without a real wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Recv* recv = nullptr;
  for (;;) {
    // Looked up again on each pass: waiting releases the mutex, and another thread may have
    // destroyed the receiver meanwhile, which would leave the old pointer dangling.
    auto it = w.receivers.find(id_of(handle));
    if (it == w.receivers.end()) return ffi::kFrameError;
    recv = it->second.get();
    if (!recv->queue.empty()) break;
    if (w.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A timeout does not prove the queue is empty. A frame may have been pushed before the mutex
      // was reacquired, so both the receiver and its queue are checked once more before answering
      // none.
      auto again = w.receivers.find(id_of(handle));
      if (again == w.receivers.end()) return ffi::kFrameError;
      recv = again->second.get();
      if (recv->queue.empty()) {
        ++recv->captures;
        return ffi::kFrameNone;
      }
      break;
    }
  }
  ++recv->captures;
  Event e = std::move(recv->queue.front());
  recv->queue.pop_front();
  switch (e.type) {
    case ffi::kFrameVideo: {
      *video = e.video;
      uint8_t* data = nullptr;
      if (!e.null_data) {
        // At least one byte, so an empty payload still gets a unique non-null pointer that
        // `handed` can track.
        data = new uint8_t[std::max<size_t>(e.bytes.size(), 1)];
        std::copy(e.bytes.begin(), e.bytes.end(), data);
        w.handed.insert(data);
      }
      // Replaces the pointer copied in with the record, which for a sent frame is still the
      // sender's own buffer.
      video->data = data;
      // Counted for null data as well, so such a frame must also be given back for the count to
      // return to zero.
      ++w.outstanding;
      return ffi::kFrameVideo;
    }
    case ffi::kFrameAudio: {
      *audio = e.audio;
      uint8_t* data = nullptr;
      if (!e.null_data) {
        data = new uint8_t[std::max<size_t>(e.bytes.size(), 1)];
        std::copy(e.bytes.begin(), e.bytes.end(), data);
        w.handed.insert(data);
      }
      audio->data = data;
      ++w.outstanding;
      return ffi::kFrameAudio;
    }
    case ffi::kFrameMetadata: {
      char* data = new char[e.text.size() + 1];
      std::memcpy(data, e.text.c_str(), e.text.size() + 1);
      w.handed.insert(data);
      // The length includes the terminator: a text of 4 characters is reported as 5.
      metadata->length = static_cast<int32_t>(e.text.size() + 1);
      metadata->timecode = 0;
      metadata->data = data;
      ++w.outstanding;
      return ffi::kFrameMetadata;
    }
    // Reached by an injected error, which has no payload: nothing is written to the caller's
    // records and nothing has to be freed.
    default: return e.type;
  }
}

// Shared by the video and audio frees. A pointer not in `handed` is logged as "bad free" and
// neither deleted nor counted, so a double free shows in both the log and the outstanding count.
// Null data is accepted, since a captured frame may carry it.
void give_back(World& w, const void* data, const char* name) {
  if (data) {
    if (w.handed.erase(data) == 0) {
      log_plain(w, "bad free");
      return;
    }
    delete[] static_cast<const uint8_t*>(data);
  }
  log_plain(w, name);
  --w.outstanding;
}

void f_recv_free_video(void*, const ffi::VideoFrameV2* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  give_back(w, frame->data, "NDIlib_recv_free_video_v2");
}

void f_recv_free_audio(void*, const ffi::AudioFrameV3* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  give_back(w, frame->data, "NDIlib_recv_free_audio_v3");
}

void f_recv_free_metadata(void*, const ffi::MetadataFrame* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Unlike video and audio, null counts as a bad free here, because capture always gives metadata
  // a buffer.
  if (frame->data && w.handed.erase(frame->data)) {
    delete[] frame->data;
    log_plain(w, "NDIlib_recv_free_metadata");
    --w.outstanding;
  } else {
    log_plain(w, "bad free");
  }
}

// The tally is stored on the receiver and read back when a sender or a test asks; nothing is
// pushed to the sender.
bool f_recv_set_tally(void* handle, const ffi::Tally* tally) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log(w, "NDIlib_recv_set_tally", tally, {}, id_of(handle));
  auto it = w.receivers.find(id_of(handle));
  if (it == w.receivers.end()) return false;
  it->second->tally = *tally;
  return true;
}

// Answers 1 or 0 from the state of the source with the receiver's name. Once a sender is destroyed
// its source entry is gone, so its receivers read 0. The call is not logged.
int32_t f_recv_get_no_connections(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto it = w.receivers.find(id_of(handle));
  if (it == w.receivers.end()) return 0;
  SourceState* s = source_named(w, it->second->name);
  return s && s->connected ? 1 : 0;
}

// Creates the sender and also lists it as a source, which is how finders in the same process see
// it. On host BOX the name "cam" becomes "BOX (cam)", and receivers must use that full form to
// match.
void* f_send_create(const ffi::SendCreate* settings) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto send = std::make_unique<Send>();
  send->id = w.next_id++;
  send->name = host_name() + " (" + (settings->name ? settings->name : "") + ")";
  // The id makes the address unique per sender: id 1 gives port 5961. Receivers created without a
  // name are matched by this exact string.
  send->url = "127.0.0.1:" + std::to_string(5960 + send->id);
  // Set after both strings have their final value, as a later change could move their characters.
  // Moving the unique_ptr into the map leaves the object, and so these pointers, in place.
  send->source = {send->name.c_str(), send->url.c_str()};
  uint64_t id = send->id;
  log(w, "NDIlib_send_create", settings, {text(settings->name), text(settings->groups)}, id);
  w.sources.push_back(SourceState{send->name, send->url, false, false, true, id});
  w.senders[id] = std::move(send);
  return handle_of(id);
}

void f_send_destroy(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_send_destroy", id_of(handle));
  uint64_t id = id_of(handle);
  // Goes by sender id rather than name, so a source a test injected under the same name stays
  // listed.
  std::erase_if(w.sources, [id](const SourceState& s) { return s.sender == id; });
  w.senders.erase(id);
}

// Each receiver of the sender's name gets a copy of what it sends.
template <class Fill>
void broadcast(World& w, const std::string& name, bool video, Fill fill) {
  // `fill` runs once per matching receiver, so it must copy from what it captures; moving would
  // leave the second receiver with an empty frame.
  for (auto& [_, recv] : w.receivers) {
    if (recv->name != name) continue;
    // Audio-only receivers get no video, but audio, metadata and errors still reach them.
    if (video && recv->bandwidth == ffi::kBandwidthAudioOnly) continue;
    Event e;
    fill(e);
    recv->queue.push_back(std::move(e));
  }
  // All waiters share one condition variable, so all are woken; those whose queue is still empty
  // go back to waiting.
  w.wake.notify_all();
}

// The pixels are copied before the call returns, so the caller's buffer is not read afterwards. A
// null frame is logged and sends nothing.
void f_send_video_async(void* handle, const ffi::VideoFrameV2* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log(w, "NDIlib_send_send_video_async_v2", frame, {}, id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (!frame || it == w.senders.end()) return;
  // Rows times stride: 4 rows of 16 bytes give 64. Null data or a non-positive height or stride
  // gives 0, which avoids casting a negative value to a huge size.
  size_t size = frame->data && frame->yres > 0 && frame->line_stride_in_bytes > 0
                    ? static_cast<size_t>(frame->yres) * static_cast<size_t>(frame->line_stride_in_bytes)
                    : 0;
  broadcast(w, it->second->name, true, [&](Event& e) {
    e.type = ffi::kFrameVideo;
    e.video = *frame;
    e.bytes.assign(frame->data, frame->data + size);
    e.null_data = frame->data == nullptr;
  });
}

void f_send_audio(void* handle, const ffi::AudioFrameV3* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log(w, "NDIlib_send_send_audio_v3", frame, {}, id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (it == w.senders.end()) return;
  // Channels times channel stride: 2 channels of 4096 bytes give 8192. Zero when the data is null
  // or either factor is not positive.
  size_t size = frame->data && frame->no_channels > 0 && frame->channel_stride_in_bytes > 0
                    ? static_cast<size_t>(frame->no_channels) * static_cast<size_t>(frame->channel_stride_in_bytes)
                    : 0;
  broadcast(w, it->second->name, false, [&](Event& e) {
    e.type = ffi::kFrameAudio;
    e.audio = *frame;
    e.bytes.assign(frame->data, frame->data + size);
    e.null_data = frame->data == nullptr;
  });
}

// Kept for receivers created later; those already connected are not sent it.
void f_send_add_connection_metadata(void* handle, const ffi::MetadataFrame* frame) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log(w, "NDIlib_send_add_connection_metadata", frame, {text(frame->data)}, id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (it != w.senders.end() && frame->data) it->second->metadata.emplace_back(frame->data);
}

// Affects future receivers. Metadata already queued to an existing one is still delivered.
void f_send_clear_connection_metadata(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_send_clear_connection_metadata", id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (it != w.senders.end()) it->second->metadata.clear();
}

// Combines the tallies of all receivers on this sender's name, so one receiver on program is
// enough to set the flag. The flags are merged into the caller's struct, and one that is true on
// entry stays true. The timeout is logged as text and not waited for.
bool f_send_get_tally(void* handle, ffi::Tally* tally, uint32_t timeout) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log(w, "NDIlib_send_get_tally", tally, {std::to_string(timeout)}, id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (it == w.senders.end()) return false;
  for (const auto& [_, recv] : w.receivers) {
    if (recv->name != it->second->name) continue;
    tally->on_program = tally->on_program || recv->tally.on_program;
    tally->on_preview = tally->on_preview || recv->tally.on_preview;
  }
  return true;
}

// Counts the receivers that carry the sender's name; the connected switch set by tests plays no
// part.
int32_t f_send_get_no_connections(void* handle, uint32_t) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_send_get_no_connections", id_of(handle));
  auto it = w.senders.find(id_of(handle));
  if (it == w.senders.end()) return 0;
  int32_t n = 0;
  for (const auto& [_, recv] : w.receivers) n += recv->name == it->second->name ? 1 : 0;
  return n;
}

const ffi::Source* f_send_get_source_name(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_send_get_source_name", id_of(handle));
  auto it = w.senders.find(id_of(handle));
  // Points into the sender itself, so it is valid until the sender is destroyed.
  return it == w.senders.end() ? nullptr : &it->second->source;
}

// An advertiser has no stored object: it is an id that ties its log entries together. Adding and
// removing senders is likewise just logged.
void* f_advertiser_create(const ffi::ServerCreate* settings) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  uint64_t id = w.next_id++;
  log(w, "NDIlib_send_advertiser_create", settings, {text(settings->url)}, id);
  return handle_of(id);
}

void f_advertiser_destroy(void* handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, "NDIlib_send_advertiser_destroy", id_of(handle));
}

bool f_advertiser_add(void* handle, void* sender, bool flag) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Sender handle 3 with the flag set is logged as texts "3" and "1", under the advertiser's own
  // handle.
  w.calls.push_back(Call{"NDIlib_send_advertiser_add_sender", {}, {std::to_string(id_of(sender)), flag ? "1" : "0"},
                         id_of(handle)});
  return true;
}

bool f_advertiser_remove(void* handle, void* sender) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.calls.push_back(
      Call{"NDIlib_send_advertiser_del_sender", {}, {std::to_string(id_of(sender))}, id_of(handle)});
  return true;
}

template <class F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

// Builds the function table by index. Slots without an assignment stay null, so calling an entry
// that is not implemented here crashes at once. A new entry's signature must match what the caller
// casts the slot to, because the void pointer hides a mismatch from the compiler.
[[maybe_unused]] std::vector<void*> make_table(size_t size) {
  std::vector<void*> t(size, nullptr);
  t[ffi::kInitialize] = fn(&f_initialize);
  t[ffi::kDestroy] = fn(&f_destroy);
  t[ffi::kVersion] = fn(&f_version);
  t[ffi::kIsSupportedCpu] = fn(&f_is_supported_cpu);
  t[ffi::kFindCreateV2] = fn(&f_find_create);
  t[ffi::kFindDestroy] = fn(&f_find_destroy);
  t[ffi::kSendCreate] = fn(&f_send_create);
  t[ffi::kSendDestroy] = fn(&f_send_destroy);
  t[ffi::kSendGetTally] = fn(&f_send_get_tally);
  t[ffi::kSendGetNoConnections] = fn(&f_send_get_no_connections);
  t[ffi::kSendClearConnectionMetadata] = fn(&f_send_clear_connection_metadata);
  t[ffi::kSendAddConnectionMetadata] = fn(&f_send_add_connection_metadata);
  t[ffi::kRecvDestroy] = fn(&f_recv_destroy);
  t[ffi::kRecvFreeMetadata] = fn(&f_recv_free_metadata);
  t[ffi::kRecvSetTally] = fn(&f_recv_set_tally);
  t[ffi::kRecvGetNoConnections] = fn(&f_recv_get_no_connections);
  t[ffi::kFindGetCurrentSources] = fn(&f_find_get_current_sources);
  t[ffi::kRecvFreeVideoV2] = fn(&f_recv_free_video);
  t[ffi::kSendVideoAsyncV2] = fn(&f_send_video_async);
  t[ffi::kRecvCreateV3] = fn(&f_recv_create);
  t[ffi::kSendGetSourceName] = fn(&f_send_get_source_name);
  t[ffi::kSendAudioV3] = fn(&f_send_audio);
  t[ffi::kRecvCaptureV3] = fn(&f_recv_capture);
  t[ffi::kRecvFreeAudioV3] = fn(&f_recv_free_audio);
  // The advertiser and listener slots are written when the table has the extended length, which
  // keeps these indexes off the shorter table.
  if (size >= ffi::kExtendedTableEntries) {
    t[ffi::kAdvertiserCreate] = fn(&f_advertiser_create);
    t[ffi::kAdvertiserDestroy] = fn(&f_advertiser_destroy);
    t[ffi::kAdvertiserAddSender] = fn(&f_advertiser_add);
    t[ffi::kAdvertiserDelSender] = fn(&f_advertiser_remove);
    t[ffi::kListenerCreate] = fn(&f_listener_create);
    t[ffi::kListenerDestroy] = fn(&f_listener_destroy);
    t[ffi::kListenerGetSenders] = fn(&f_listener_get_senders);
  }
#ifdef FAKE_NULL_ENTRIES
  // Keeps the table's length and clears its contents, giving a runtime that loads but offers no
  // functions.
  std::fill(t.begin(), t.end(), nullptr);
#endif
  return t;
}

// ---- control ----

void c_reset() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.calls.clear();
  w.version = "6.9.fake";
  w.null_version = false;
  w.cpu = true;
  w.initialize = true;
  // Removes injected sources, marked by sender 0. Those of live senders stay listed until the
  // sender is destroyed.
  std::erase_if(w.sources, [](const SourceState& s) { return s.sender == 0; });
  for (auto& s : w.sources) s.connected = true;
  w.listed.clear();
}

std::vector<Call> c_calls() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Returns a copy, so a test can walk it while other threads go on logging.
  return w.calls;
}

void c_set_version(const std::string& version, bool null_version) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.version = version;
  w.null_version = null_version;
}

void c_set_supported(bool cpu, bool initialize) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.cpu = cpu;
  w.initialize = initialize;
}

void c_add_source(const std::optional<std::string>& name, const std::optional<std::string>& url) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.sources.push_back(SourceState{name.value_or(""), url.value_or(""), !name, !url, true, 0});
}

void c_set_listed(const std::vector<ListedSpec>& senders) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.listed = senders;
}

// Changes what receivers report as their connection count. It does not stop delivery: frames
// pushed to a disconnected source still arrive. An unknown name is ignored.
void c_set_connected(const std::string& source, bool connected) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (auto* s = source_named(w, source)) s->connected = connected;
}

// Checked under the same lock as the broadcast that follows, so the receiver cannot vanish between
// the two.
bool has_receiver(World& w, const std::string& source) {
  return std::any_of(w.receivers.begin(), w.receivers.end(), [&](const auto& r) { return r.second->name == source; });
}

// True means a receiver of that name exists. One limited to audio counts here although the
// broadcast passes it over.
bool c_push_video(const std::string& source, const VideoSpec& spec) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!has_receiver(w, source)) return false;
  broadcast(w, source, true, [&](Event& e) {
    e.type = ffi::kFrameVideo;
    e.video.xres = spec.width;
    e.video.yres = spec.height;
    e.video.fourcc = spec.fourcc;
    e.video.frame_rate_n = 60;
    e.video.frame_rate_d = 1;
    // Size, stride and data are taken as given and not checked against each other, so a test can
    // build inconsistent frames.
    e.video.line_stride_in_bytes = spec.stride;
    e.bytes = spec.data;
    e.null_data = spec.null_data;
  });
  return true;
}

bool c_push_audio(const std::string& source, const AudioSpec& spec) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!has_receiver(w, source)) return false;
  broadcast(w, source, false, [&](Event& e) {
    e.type = ffi::kFrameAudio;
    e.audio.sample_rate = spec.sample_rate;
    e.audio.no_channels = spec.channels;
    e.audio.no_samples = spec.samples;
    e.audio.fourcc = spec.fourcc;
    e.audio.channel_stride_in_bytes = spec.stride;
    auto* p = reinterpret_cast<const uint8_t*>(spec.data.data());
    // Converted from floats to bytes: 480 samples become 1920 bytes.
    e.bytes.assign(p, p + spec.data.size() * sizeof(float));
    e.null_data = spec.null_data;
  });
  return true;
}

bool c_push_metadata(const std::string& source, const std::string& t) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!has_receiver(w, source)) return false;
  broadcast(w, source, false, [&](Event& e) {
    e.type = ffi::kFrameMetadata;
    e.text = t;
  });
  return true;
}

// Queued like a frame, so captures return the earlier events first and then this error once.
bool c_push_error(const std::string& source) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!has_receiver(w, source)) return false;
  broadcast(w, source, false, [](Event& e) { e.type = ffi::kFrameError; });
  return true;
}

int64_t c_outstanding() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.outstanding;
}

size_t c_receivers(const std::optional<std::string>& source) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (!source) return w.receivers.size();
  return static_cast<size_t>(
      std::count_if(w.receivers.begin(), w.receivers.end(), [&](const auto& r) { return r.second->name == *source; }));
}

// With several receivers on the source the one with the lowest id answers, as the map is ordered
// by id. No receiver reads as both flags off.
std::pair<bool, bool> c_receiver_tally(const std::string& source) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  for (const auto& [_, recv] : w.receivers) {
    if (recv->name == source) return {recv->tally.on_program, recv->tally.on_preview};
  }
  return {false, false};
}

// Sums over receivers that still exist, so the total drops when one is destroyed.
uint64_t c_captures(const std::string& source) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  uint64_t n = 0;
  for (const auto& [_, recv] : w.receivers) n += recv->name == source ? recv->captures : 0;
  return n;
}

// Filled by position, so the order must follow the fields of Control. The compiler catches most
// swaps by type, but set_version and set_connected share a signature and would trade places
// silently.
const fake_ndi::Control kControl{c_reset,        c_calls,        c_set_version,   c_set_supported,   c_add_source,
                                 c_set_listed,   c_set_connected, c_push_video,   c_push_audio,      c_push_metadata,
                                 c_push_error,   c_outstanding,  c_receivers,     c_receiver_tally,  host_name,
                                 c_captures};

[[maybe_unused]] void log_load(const char* name) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  log_plain(w, name);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const fake_ndi::Control* fake_ndi_control() { return &kControl; }

#if defined(FAKE_V6_3_LOAD)
// Exported when the macro is defined at all. With the value 0 the symbol is found but answers
// null, which differs from a library that lacks it. The load is logged in both cases.
__attribute__((visibility("default"))) const void* NDIlib_v6_3_load() {
  log_load("NDIlib_v6_3_load");
#if FAKE_V6_3_LOAD
  static const std::vector<void*> table = make_table(ffi::kExtendedTableEntries);
  return table.data();
#else
  return nullptr;
#endif
}
#endif

#if defined(FAKE_V6_LOAD)
// The table is built on the first call and kept as a static, so later calls return the same
// pointer and it stays valid while the library is loaded.
__attribute__((visibility("default"))) const void* NDIlib_v6_load() {
  log_load("NDIlib_v6_load");
  // Exactly the older table's length, so that a read past it shows under the address sanitizer.
  static const std::vector<void*> table = make_table(ffi::kTableEntries);
  return table.data();
}
#endif

}  // extern "C"
