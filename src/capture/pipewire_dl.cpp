/*
 * Loads PipeWire's library at run time and runs one video capture stream on it. Stream::open gets
 * the entry points from a Loader, starts a thread loop, connects and offers the caller's format
 * pod. From then on PipeWire calls back: on_param_changed stores the settled format in the
 * Listener, and on_process passes usable buffers to on_frame under that format. The Listener is
 * shared between the callbacks and the Stream, which touches it only under the loop's lock while
 * the loop runs. Teardown in the destructor depends on its order: stream, core, loop thread,
 * context, loop, then the Listener.
 */
#include "capture/pipewire_dl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "player/text.h"

namespace tavrin::shell::capture::pipewire_dl {

namespace {

constexpr const char* kNoThreadLoop = "PipeWire made no thread loop";
constexpr const char* kNoContext = "PipeWire made no context: its client modules or client.conf are missing";
constexpr const char* kLoopDidNotStart = "PipeWire's thread loop did not start";
constexpr const char* kRefusedConnection = "PipeWire refused the connection";
constexpr const char* kNoStream = "PipeWire made no stream";
constexpr const char* kStreamFailed = "the screen's PipeWire stream failed: ";
constexpr const char* kName = "tavrin-screen";
constexpr const char* kStreamProperties = "media.type=Video media.category=Capture media.role=Screen";

// SPA numbers of the format pod.
constexpr uint32_t kTypeId = 3, kTypeRectangle = 10, kTypeFraction = 11, kTypeObject = 15, kTypeChoice = 19;
// An offer goes out under kParamEnumFormat and the settled format comes back under kParamFormat,
// the one id on_param_changed accepts.
constexpr uint32_t kObjectFormat = 0x40003, kParamEnumFormat = 3, kParamFormat = 4;
constexpr uint32_t kKeyMediaType = 1, kKeyMediaSubtype = 2, kKeyFormat = 0x20001, kKeySize = 0x20003,
                   kKeyFramerate = 0x20004;
constexpr uint32_t kMediaVideo = 2, kSubtypeRaw = 1, kChoiceRange = 1, kChoiceEnum = 3;

// Pods use the machine's own byte order, so the bytes are copied as they lie in memory.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

// Does no bounds check: the caller must know that four bytes lie at `at`. The copy allows an
// unaligned position.
uint32_t u32_at(std::span<const uint8_t> bytes, uint64_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

uint32_t clamped_u32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

// First value of an Id or Choice-of-`child` property value, or none.
std::optional<std::span<const uint8_t>> plain_or_first(std::span<const uint8_t> value, uint32_t type,
                                                       uint32_t want, uint32_t child_bytes) {
  // A plain value may be longer than needed; just its first `child_bytes` are returned, so callers
  // can read that many without another check.
  if (type == want && value.size() >= child_bytes) return value.first(child_bytes);
  // A choice value starts with 16 bytes: kind, flags, child size and child type. Its children
  // follow, so the first one starts at byte 16. The kind is not looked at, because the first child
  // is the default or settled value in each kind.
  if (type == kTypeChoice && value.size() >= 16) {
    const uint32_t child_size = u32_at(value, 8);
    const uint32_t child_type = u32_at(value, 12);
    if (child_type == want && child_size >= child_bytes && value.size() - 16 >= child_size) {
      return value.subspan(16, child_bytes);
    }
  }
  return std::nullopt;
}

// Whether `fd` still names the open file that `witness` (a duplicate made earlier) names.
bool still_open_as(int fd, int witness) {
  struct stat a {}, b {};
  // A closed descriptor makes fstat fail. If its number was reused for another file, device or
  // inode differs; the witness keeps the original open, so its inode cannot pass to a new file
  // meanwhile.
  if (fstat(fd, &a) != 0 || fstat(witness, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Returns either a complete table or an error, never a partly filled one. On success the library
// stays open, with its handle in `library`.
Result<Api> load(const char* name) {
  void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return Error{why ? why : std::string(name) + " did not open"};
  }
  Api api;
  api.library = library;
  bool ok = true;
  std::string failure;
  auto resolve = [&](auto& slot, const char* entry) {
    // After the first failure the remaining calls do nothing, so `failure` names the first missing
    // entry and one check at the end is enough.
    if (!ok) return;
    auto found = symbol<std::remove_reference_t<decltype(slot)>>(library, entry);
    if (!found) {
      ok = false;
      failure = found.error();
      return;
    }
    slot = *found;
  };
  decltype(&::pw_init) init = nullptr;
  resolve(init, "pw_init");
  // PipeWire must be initialised before its other functions are used. It accepts null for both
  // arguments.
  if (ok) init(nullptr, nullptr);
  resolve(api.pw_thread_loop_new, "pw_thread_loop_new");
  resolve(api.pw_thread_loop_get_loop, "pw_thread_loop_get_loop");
  resolve(api.pw_thread_loop_start, "pw_thread_loop_start");
  resolve(api.pw_thread_loop_stop, "pw_thread_loop_stop");
  resolve(api.pw_thread_loop_destroy, "pw_thread_loop_destroy");
  resolve(api.pw_thread_loop_lock, "pw_thread_loop_lock");
  resolve(api.pw_thread_loop_unlock, "pw_thread_loop_unlock");
  resolve(api.pw_context_new, "pw_context_new");
  resolve(api.pw_context_connect, "pw_context_connect");
  resolve(api.pw_context_connect_fd, "pw_context_connect_fd");
  resolve(api.pw_context_destroy, "pw_context_destroy");
  resolve(api.pw_core_disconnect, "pw_core_disconnect");
  resolve(api.pw_properties_new_string, "pw_properties_new_string");
  resolve(api.pw_stream_new, "pw_stream_new");
  resolve(api.pw_stream_add_listener, "pw_stream_add_listener");
  resolve(api.pw_stream_connect, "pw_stream_connect");
  resolve(api.pw_stream_dequeue_buffer, "pw_stream_dequeue_buffer");
  resolve(api.pw_stream_queue_buffer, "pw_stream_queue_buffer");
  resolve(api.pw_stream_disconnect, "pw_stream_disconnect");
  resolve(api.pw_stream_destroy, "pw_stream_destroy");
  if (!ok) {
    dlclose(library);
    return Error{failure};
  }
  return api;
}

const Result<Api>& Loader::get() {
  // A failure is kept just like a success: later calls return the same error without loading
  // again. Threads that arrive during the first load wait for it.
  std::call_once(once_, [this] { outcome_.emplace(run_()); });
  return *outcome_;
}

Loader& system_loader() {
  static Loader loader([] { return load(kLibrary); });
  return loader;
}

const Result<Api>& api() { return system_loader().get(); }

StreamState state_of(int pipewire_state) {
  // PipeWire counts its states from -1 (error) to 3 (streaming), so adding one gives 0 to 4.
  // StreamState must keep its enumerators in that same order.
  if (pipewire_state >= -1 && pipewire_state <= 3) return static_cast<StreamState>(pipewire_state + 1);
  return StreamState::Connecting;
}

// Builds a range of three pairs: default, minimum, maximum. Four header words and six numbers make
// the 40 bytes reserved; the 8 is the size of one pair.
std::vector<uint8_t> choice(uint32_t child_type, const uint32_t (&numbers)[6]) {
  std::vector<uint8_t> body;
  body.reserve(40);
  put_u32(body, kChoiceRange);
  put_u32(body, 0);
  put_u32(body, 8);
  put_u32(body, child_type);
  for (uint32_t n : numbers) put_u32(body, n);
  return body;
}

void property(std::vector<uint8_t>& body, uint32_t key, uint32_t value_type, std::span<const uint8_t> value) {
  put_u32(body, key);
  put_u32(body, 0);
  // The size recorded is that of the bare value, without padding. A 4-byte id is recorded as 4,
  // while the property takes 16 + 4 = 20 bytes, padded to 24.
  put_u32(body, clamped_u32(value.size()));
  put_u32(body, value_type);
  body.insert(body.end(), value.begin(), value.end());
  // The next property must start on a multiple of 8. This holds because the body opens with 8
  // bytes and each property is padded here.
  body.resize((body.size() + 7) / 8 * 8, 0);
}

std::vector<uint8_t> enum_format(std::span<const uint32_t> formats, const uint32_t (&size)[6]) {
  std::vector<uint8_t> body;
  put_u32(body, kObjectFormat);
  put_u32(body, kParamEnumFormat);
  std::vector<uint8_t> value;
  put_u32(value, kMediaVideo);
  property(body, kKeyMediaType, kTypeId, value);
  value.clear();
  put_u32(value, kSubtypeRaw);
  property(body, kKeyMediaSubtype, kTypeId, value);
  value.clear();
  put_u32(value, kChoiceEnum);
  put_u32(value, 0);
  put_u32(value, 4);
  put_u32(value, kTypeId);
  // In an SPA enum choice the first value is the default, so the order of `formats` matters.
  for (uint32_t format : formats) put_u32(value, format);
  property(body, kKeyFormat, kTypeChoice, value);
  property(body, kKeySize, kTypeChoice, choice(kTypeRectangle, size));
  property(body, kKeyFramerate, kTypeChoice, choice(kTypeFraction, {30, 1, 0, 1, 1000, 1}));
  std::vector<uint8_t> pod;
  pod.reserve(body.size() + 8);
  // The size in a pod's header leaves out the 8 header bytes. With two formats the body is 8 + 24
  // + 24 + 40 + 56 + 56 = 208 bytes and the whole pod 216.
  put_u32(pod, clamped_u32(body.size()));
  put_u32(pod, kTypeObject);
  pod.insert(pod.end(), body.begin(), body.end());
  return pod;
}

std::vector<uint64_t> parameter_words(std::span<const uint8_t> pod) {
  // Words give the pod the 8-byte alignment PipeWire expects, which a byte vector does not
  // promise. The size is rounded up and the rest stays zero: 20 bytes become three words.
  std::vector<uint64_t> words((pod.size() + 7) / 8, 0);
  if (!pod.empty()) std::memcpy(words.data(), pod.data(), pod.size());
  return words;
}

std::optional<VideoFormat> format_of_param(std::span<const uint8_t> pod) {
  if (pod.size() < 8) return std::nullopt;
  const uint64_t declared = u32_at(pod, 0);
  // The smallest body accepted is 24 bytes: 8 for object type and id, 16 for one property header.
  // The declared size must also fit in the bytes given.
  if (u32_at(pod, 4) != kTypeObject || declared < 24 || declared > pod.size() - 8) return std::nullopt;
  const std::span<const uint8_t> body = pod.subspan(8, declared);
  std::optional<uint32_t> format;
  bool has_size = false;
  uint32_t width = 0, height = 0;
  // Starts past the object type and id. Positions are 64-bit, so adding and rounding a 32-bit size
  // cannot wrap.
  uint64_t at = 8;
  while (at < body.size()) {
    if (body.size() - at < 16) return std::nullopt;
    const uint32_t key = u32_at(body, at);
    const uint64_t value_size = u32_at(body, at + 8);
    const uint32_t value_type = u32_at(body, at + 12);
    const uint64_t start = at + 16;
    if (value_size > body.size() - start) return std::nullopt;
    const std::span<const uint8_t> value = body.subspan(start, value_size);
    if (key == kKeyFormat) {
      const auto first = plain_or_first(value, value_type, kTypeId, 4);
      // If a key appears twice the last one counts, and an unreadable one clears what was found
      // before. The size below is treated alike.
      format = first ? std::optional<uint32_t>(u32_at(*first, 0)) : std::nullopt;
    } else if (key == kKeySize) {
      const auto first = plain_or_first(value, value_type, kTypeRectangle, 8);
      has_size = first.has_value();
      width = has_size ? u32_at(*first, 0) : 0;
      height = has_size ? u32_at(*first, 4) : 0;
    }
    // Skips the padding too. If the last value lacks its padding, `at` lands beyond the body and
    // the loop ends normally.
    at = start + (value_size + 7) / 8 * 8;
  }
  if (!format || !has_size) return std::nullopt;
  return VideoFormat{*format, width, height};
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* listener = static_cast<Listener*>(data);
  StreamState value = state_of(state);
  if (state == PW_STREAM_STATE_ERROR && error != nullptr) {
    const std::string line = kStreamFailed + player::text::lossy_utf8(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    value = StreamState::Error;
  }
  if (listener->on_state) listener->on_state(value);
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  // A null param leaves the stored format as it was; one that cannot be parsed clears it below,
  // and on_process then drops frames.
  if (id != kParamFormat || param == nullptr) return;
  auto* listener = static_cast<Listener*>(data);
  const auto* bytes = reinterpret_cast<const uint8_t*>(param);
  // `param->size` counts the body alone, so 8 is added for the header, in 64 bits to avoid
  // wrapping.
  listener->format = format_of_param({bytes, uint64_t{param->size} + 8});
}

void on_process(void* data) {
  auto* listener = static_cast<Listener*>(data);
  const Api& api = *listener->api;
  pw_buffer* buffer = api.pw_stream_dequeue_buffer(listener->stream);
  if (buffer == nullptr) return;
  const spa_buffer* spa = buffer->buffer;
  // Before a format is settled there is nothing to describe the pixels with, so the buffer goes
  // back unread.
  if (spa != nullptr && spa->n_datas >= 1 && spa->datas != nullptr && listener->format) {
    const spa_data& first = spa->datas[0];
    const spa_chunk* chunk = first.chunk;
    // Offset and size are added in 64 bits: offset 4096 with size 4294963200 would wrap to 0 in 32
    // bits and pass the check. Buffers with a negative stride are skipped.
    if (chunk != nullptr && chunk->stride >= 0 && first.data != nullptr &&
        uint64_t{chunk->offset} + chunk->size <= first.maxsize) {
      const auto* base = static_cast<const uint8_t*>(first.data) + chunk->offset;
      // The bytes belong to the buffer, which is queued again below, so on_frame must copy
      // whatever it wants to keep.
      listener->on_frame(*listener->format, {base, chunk->size}, static_cast<uint32_t>(chunk->stride));
    }
  }
  // Reached for skipped buffers as well; a buffer not given back would be lost to the stream's
  // pool.
  api.pw_stream_queue_buffer(listener->stream, buffer);
}

namespace {

// PipeWire keeps a pointer to this table, so it has to outlive every stream; callbacks left null
// are not called.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = 0;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

}  // namespace

// Takes over `fd` whatever the outcome; a negative one means the default PipeWire connection. The
// loader must outlive the stream, since the Listener points into its stored result.
Result<std::unique_ptr<Stream>> Stream::open(int fd, uint32_t node, std::span<const uint8_t> offer,
                                             OnFrame on_frame, OnState on_state, Loader& loader) {
  // Until PipeWire has been handed the descriptor, every failure closes it here.
  auto fail_before_fd = [&](std::string message) -> Result<std::unique_ptr<Stream>> {
    if (fd >= 0) ::close(fd);
    return Error{std::move(message)};
  };
  const Result<Api>& loaded = loader.get();
  if (!loaded) return fail_before_fd(loaded.error());
  const Api& pw = loaded.value();
  pw_thread_loop* loop = pw.pw_thread_loop_new(kName, nullptr);
  if (loop == nullptr) return fail_before_fd(kNoThreadLoop);
  pw_context* context = pw.pw_context_new(pw.pw_thread_loop_get_loop(loop), nullptr, 0);
  std::unique_ptr<Stream> stream(new Stream(pw));
  // Once the handles are stored, an early return releases them through the destructor, which skips
  // the ones still null.
  stream->loop_ = loop;
  stream->context_ = context;
  // PipeWire links the hook into the stream's listener list, so it needs an address that stays put
  // until the stream is destroyed.
  stream->hook_ = std::make_unique<spa_hook>();
  std::memset(stream->hook_.get(), 0, sizeof(spa_hook));
  stream->listener_ = std::make_unique<Listener>();
  stream->listener_->api = &pw;
  stream->listener_->on_frame = std::move(on_frame);
  stream->listener_->on_state = std::move(on_state);
  if (context == nullptr) return fail_before_fd(kNoContext);
  if (pw.pw_thread_loop_start(loop) < 0) return fail_before_fd(kLoopDidNotStart);
  // The loop's thread is running now, so the core and stream may be touched only under this lock.
  pw.pw_thread_loop_lock(loop);
  if (fd < 0) {
    stream->core_ = pw.pw_context_connect(context, nullptr, 0);
  } else {
    // PipeWire's rule for a descriptor it could not use differs between versions: a duplicate tells
    // whether it left the descriptor open, so that it is closed exactly once either way.
    const int witness = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    stream->core_ = pw.pw_context_connect_fd(context, fd, nullptr, 0);
    if (witness >= 0) {
      if (stream->core_ == nullptr && still_open_as(fd, witness)) ::close(fd);
      ::close(witness);
    }
  }
  if (stream->core_ == nullptr) {
    // Every return from here on unlocks first: leaving destroys `stream`, whose destructor stops
    // the loop, and that must not happen with the lock held.
    pw.pw_thread_loop_unlock(loop);
    return Error{kRefusedConnection};
  }
  pw_properties* properties = pw.pw_properties_new_string(kStreamProperties);
  // Ownership of `properties` passes to PipeWire here, so it is not freed even when no stream is
  // made.
  stream->stream_ = pw.pw_stream_new(stream->core_, kName, properties);
  if (stream->stream_ == nullptr) {
    pw.pw_thread_loop_unlock(loop);
    return Error{kNoStream};
  }
  // Set before the listener is added, because on_process reads it.
  stream->listener_->stream = stream->stream_;
  pw.pw_stream_add_listener(stream->stream_, stream->hook_.get(), &kStreamEvents, stream->listener_.get());
  std::vector<uint64_t> words = parameter_words(offer);
  // Points into `words`, which must stay intact until pw_stream_connect returns; PipeWire makes
  // its own copy.
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(words.data())};
  const int connected =
      pw.pw_stream_connect(stream->stream_, PW_DIRECTION_INPUT, node,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                           params, 1);
  words.clear();
  if (connected < 0) {
    pw.pw_thread_loop_unlock(loop);
    return Error{"PipeWire refused the screen's stream (" + std::to_string(connected) + ")"};
  }
  pw.pw_thread_loop_unlock(loop);
  return stream;
}

Stream::~Stream() {
  if (loop_ != nullptr) {
    // Waits for a running callback to finish. The destructor must not run inside a callback, since
    // it stops the loop's thread further down.
    api_.pw_thread_loop_lock(loop_);
    // No state reaches the owner once teardown has begun.
    if (listener_) listener_->on_state = [](StreamState) {};
    if (stream_ != nullptr) {
      api_.pw_stream_disconnect(stream_);
      api_.pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_ != nullptr) {
      api_.pw_core_disconnect(core_);
      core_ = nullptr;
    }
    api_.pw_thread_loop_unlock(loop_);
    // Joins the loop's thread, so the lock has to be released before. No callback runs after this,
    // and the context can go, ahead of the loop it uses.
    api_.pw_thread_loop_stop(loop_);
    if (context_ != nullptr) api_.pw_context_destroy(context_);
    api_.pw_thread_loop_destroy(loop_);
  }
  // Freed last, as PipeWire held pointers to the hook and the Listener until the stream was
  // destroyed.
  hook_.reset();
  listener_.reset();
}

}  // namespace tavrin::shell::capture::pipewire_dl
