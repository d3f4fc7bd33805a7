#include "player/audio/device_watch.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

namespace tavrin::shell::player::audio {

namespace {

constexpr const char* kClientName = "tavrin device watch";
constexpr const char* kThreadName = "tavrin-devices";
constexpr const char* kNotFollowed = "the audio device lists will not follow devices: ";
// How often the node watch looks whether it should stop.
constexpr int kNodeSliceMs = 100;

// What libpulse's loop thread reaches: it only sets flags and wakes.
struct ServerCallbacks {
  pa_threaded_mainloop* loop = nullptr;
  std::mutex* lock = nullptr;
  std::condition_variable* wake = nullptr;
  bool* changed = nullptr;
  bool* lost = nullptr;

  void mark(bool* flag) {
    {
      std::lock_guard guard(*lock);
      *flag = true;
    }
    wake->notify_all();
  }
};

void onState(pa_context* context, void* user) {
  auto& callbacks = *static_cast<ServerCallbacks*>(user);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) callbacks.mark(callbacks.lost);
  pa_threaded_mainloop_signal(callbacks.loop, 0);
}

// Devices added or removed, and the server's own changes (its default sink or source); a device's
// volume or port changes leave the lists as they are.
void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool device = facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  if ((device && what != PA_SUBSCRIPTION_EVENT_CHANGE) || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    auto& callbacks = *static_cast<ServerCallbacks*>(user);
    callbacks.mark(callbacks.changed);
  }
}

// Reads what waits on the inotify descriptor; true when anything did.
bool drain(int inotify) {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool any = false;
  while (read(inotify, buffer.data(), buffer.size()) > 0) any = true;
  return any;
}

}  // namespace

DeviceWatch::DeviceWatch(std::function<void()> announce, Options options)
    : announce_(std::move(announce)), options_(std::move(options)) {}

void DeviceWatch::start() {
  std::lock_guard guard(thread_lock_);
  if (started_) return;
  started_ = true;
  // Watched before this returns, so that no node made after it goes unseen. Without the folder (no sound
  // card, as in containers) only the server is followed.
  nodes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (nodes_ >= 0 && inotify_add_watch(nodes_, options_.alsa_nodes.c_str(), IN_CREATE | IN_DELETE) < 0) {
    close(nodes_);
    nodes_ = -1;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "%s%s\n", kNotFollowed, error.what());
  }
}

void DeviceWatch::stop() {
  {
    std::lock_guard guard(shared_.lock);
    shared_.stopping = true;
  }
  shared_.wake.notify_all();
  std::lock_guard guard(thread_lock_);
  started_ = true;
  if (thread_.joinable()) thread_.join();
  if (nodes_ >= 0) close(nodes_);
  nodes_ = -1;
}

void DeviceWatch::settleAndAnnounce(std::unique_lock<std::mutex>& held) {
  shared_.wake.wait_for(held, options_.settle, [&] { return shared_.stopping; });
  shared_.changed = false;
  if (shared_.stopping) return;
  held.unlock();
  announce_();
  held.lock();
}

void DeviceWatch::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  bool first = true;
  bool served = false;
  for (;;) {
    {
      std::lock_guard guard(shared_.lock);
      if (shared_.stopping) break;
      // A server that came since the last listing changes the lists as much as a new device.
      shared_.changed = !first && !served;
    }
    first = false;
    served = followServer();
    if (served) {
      // The server went: the player lists the ALSA devices now.
      std::unique_lock held(shared_.lock);
      if (!shared_.stopping) settleAndAnnounce(held);
    }
    followNodes(served);
  }
}

bool DeviceWatch::followServer() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return false;
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), kClientName);
  if (context == nullptr) {
    pa_threaded_mainloop_free(loop);
    return false;
  }
  {
    std::lock_guard guard(shared_.lock);
    shared_.lost = false;
  }
  ServerCallbacks callbacks{loop, &shared_.lock, &shared_.wake, &shared_.changed, &shared_.lost};
  pa_context_set_state_callback(context, &onState, &callbacks);
  pa_context_set_subscribe_callback(context, &onEvent, &callbacks);
  bool ready = false;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      pa_threaded_mainloop_start(loop) >= 0) {
    pa_threaded_mainloop_lock(loop);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) {
        ready = state == PA_CONTEXT_READY;
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    if (ready) {
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                            PA_SUBSCRIPTION_MASK_SERVER);
      pa_operation* subscribed = pa_context_subscribe(context, mask, nullptr, nullptr);
      if (subscribed != nullptr) pa_operation_unref(subscribed);
      ready = subscribed != nullptr;
    }
    pa_threaded_mainloop_unlock(loop);
  }
  if (ready) {
    std::unique_lock held(shared_.lock);
    for (;;) {
      shared_.wake.wait(held, [&] { return shared_.stopping || shared_.changed || shared_.lost; });
      if (shared_.stopping || shared_.lost) break;
      settleAndAnnounce(held);
    }
  }
  pa_threaded_mainloop_lock(loop);
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  return ready;
}

void DeviceWatch::followNodes(bool after_server) {
  const auto until = std::chrono::steady_clock::now() + options_.retry;
  const int inotify = nodes_;
  if (inotify < 0) {
    std::unique_lock held(shared_.lock);
    shared_.wake.wait_until(held, until, [&] { return shared_.stopping; });
    return;
  }
  // What changed while the server was followed, the server told.
  if (after_server) drain(inotify);
  for (;;) {
    {
      std::unique_lock held(shared_.lock);
      if (shared_.stopping || std::chrono::steady_clock::now() >= until) return;
    }
    pollfd ready{inotify, POLLIN, 0};
    if (poll(&ready, 1, kNodeSliceMs) <= 0 || !drain(inotify)) continue;
    std::unique_lock held(shared_.lock);
    settleAndAnnounce(held);
    held.unlock();
    drain(inotify);
  }
}

}  // namespace tavrin::shell::player::audio
