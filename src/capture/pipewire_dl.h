// PipeWire opened at run time: the entry points the screen stream needs, the stream itself with its three
// callbacks, and the format pod it offers and reads back.
#pragma once

#include <dlfcn.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "player/result.h"

namespace tavrin::shell::capture::pipewire_dl {

template <class T>
using Result = player::Result<T>;
using player::Error;

inline constexpr const char* kLibrary = "libpipewire-0.3.so.0";

// Every entry point is required; the library stays open for the life of the process.
struct Api {
  decltype(&::pw_thread_loop_new) pw_thread_loop_new = nullptr;
  decltype(&::pw_thread_loop_get_loop) pw_thread_loop_get_loop = nullptr;
  decltype(&::pw_thread_loop_start) pw_thread_loop_start = nullptr;
  decltype(&::pw_thread_loop_stop) pw_thread_loop_stop = nullptr;
  decltype(&::pw_thread_loop_destroy) pw_thread_loop_destroy = nullptr;
  decltype(&::pw_thread_loop_lock) pw_thread_loop_lock = nullptr;
  decltype(&::pw_thread_loop_unlock) pw_thread_loop_unlock = nullptr;
  decltype(&::pw_context_new) pw_context_new = nullptr;
  decltype(&::pw_context_connect) pw_context_connect = nullptr;
  decltype(&::pw_context_connect_fd) pw_context_connect_fd = nullptr;
  decltype(&::pw_context_destroy) pw_context_destroy = nullptr;
  decltype(&::pw_core_disconnect) pw_core_disconnect = nullptr;
  decltype(&::pw_properties_new_string) pw_properties_new_string = nullptr;
  decltype(&::pw_stream_new) pw_stream_new = nullptr;
  decltype(&::pw_stream_add_listener) pw_stream_add_listener = nullptr;
  decltype(&::pw_stream_connect) pw_stream_connect = nullptr;
  decltype(&::pw_stream_dequeue_buffer) pw_stream_dequeue_buffer = nullptr;
  decltype(&::pw_stream_queue_buffer) pw_stream_queue_buffer = nullptr;
  decltype(&::pw_stream_disconnect) pw_stream_disconnect = nullptr;
  decltype(&::pw_stream_destroy) pw_stream_destroy = nullptr;
  void* library = nullptr;
};

// Opens `name` and resolves every entry point; a missing one is named in the message and the library is
// closed again.
Result<Api> load(const char* name);

// The entry point `name` of an opened library, typed as `Fn`, or the message naming it.
template <class Fn>
Result<Fn> symbol(void* library, const char* name) {
  dlerror();
  void* found = dlsym(library, name);
  if (found == nullptr) {
    const char* why = dlerror();
    return Error{std::string(kLibrary) + " has no " + name + ": " + (why ? why : "the symbol is null")};
  }
  return reinterpret_cast<Fn>(found);
}

// A load that runs at most once, even when threads race for it; its outcome, either way, is kept.
class Loader {
 public:
  explicit Loader(std::function<Result<Api>()> run) : run_(std::move(run)) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  // Any thread.
  const Result<Api>& get();

 private:
  std::function<Result<Api>()> run_;
  std::once_flag once_;
  std::optional<Result<Api>> outcome_;
};

// The process's PipeWire, loaded on first use.
Loader& system_loader();
const Result<Api>& api();

struct VideoFormat {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoFormat&) const = default;
};

enum class StreamState : uint8_t { Error = 0, Unconnected = 1, Connecting = 2, Paused = 3, Streaming = 4 };

// PipeWire's stream state number (error -1 … streaming 3) as ours; anything else counts as connecting.
StreamState state_of(int pipewire_state);

// SPA video formats the shell reads.
inline constexpr uint32_t kRGBx = 7, kBGRx = 8, kxRGB = 9, kxBGR = 10, kRGBA = 11, kBGRA = 12;

// Called on PipeWire's loop thread; the bytes are PipeWire's and valid only during the call.
using OnFrame = std::function<void(const VideoFormat&, std::span<const uint8_t>, uint32_t stride)>;
using OnState = std::function<void(StreamState)>;

// The 40-byte body of a Range choice of `child_type`: default, minimum, maximum as pairs.
std::vector<uint8_t> choice(uint32_t child_type, const uint32_t (&numbers)[6]);
// Appends one object property and pads the buffer to a multiple of 8.
void property(std::vector<uint8_t>& body, uint32_t key, uint32_t value_type, std::span<const uint8_t> value);
// The EnumFormat offer: `formats` (the first is the default) and the size as default, minimum and maximum.
std::vector<uint8_t> enum_format(std::span<const uint32_t> formats, const uint32_t (&size)[6]);

// The video format a Format param names, or none when it lacks a format or a size or does not parse.
// Reads only inside `pod`.
std::optional<VideoFormat> format_of_param(std::span<const uint8_t> pod);

// The pod's bytes in 8-byte words, the last one zero-filled, so that PipeWire reads it aligned wherever the
// bytes lay.
std::vector<uint64_t> parameter_words(std::span<const uint8_t> pod);

// The data PipeWire hands to the callbacks; its address is fixed while the stream exists.
struct Listener {
  std::optional<VideoFormat> format;  // loop thread only
  const Api* api = nullptr;
  OnFrame on_frame;
  OnState on_state;
  pw_stream* stream = nullptr;
};

// The three callbacks, on PipeWire's loop thread.
void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error);
void on_param_changed(void* data, uint32_t id, const spa_pod* param);
void on_process(void* data);

// One capture stream on its own PipeWire thread loop; dropping it tears it down, after which no callback runs.
class Stream {
 public:
  // `fd` (-1: the default daemon) is the call's: closed exactly once, whether the open succeeds or not.
  static Result<std::unique_ptr<Stream>> open(int fd, uint32_t node, std::span<const uint8_t> offer,
                                              OnFrame on_frame, OnState on_state,
                                              Loader& loader = system_loader());
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  explicit Stream(const Api& api) : api_(api) {}
  const Api& api_;
  std::unique_ptr<spa_hook> hook_;
  std::unique_ptr<Listener> listener_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
};

}  // namespace tavrin::shell::capture::pipewire_dl
