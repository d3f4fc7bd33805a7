/*
 * Links the player's C callbacks to vectors that tests can compare. The record carries the
 * object's own address as its user pointer; attach parses that record into an offer, and the
 * channel built from it calls back into the static functions, which cast the pointer back and
 * append. Route events take a separate path, through a lambda on the target that captures the same
 * object. The object must therefore outlive every call made through the target or its channel.
 */
#pragma once
// A stand-in for the host's preview compositor: it fills a real sink record, reads it as the player does
// and records every callback.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/PlayerRecords.h"
#include "tavrin_player.h"
#include "views/PlayerFrameBuffers.h"
#include "views/PlayerFrameSink.h"

namespace tavrin::player::framesinktest {

// The mutex member makes this type neither copyable nor movable, which keeps the address handed
// out as the user pointer valid for the object's lifetime.
struct Compositor {
  // Guards the four vectors below, not the two hooks, which are read without it and so should be
  // set before calls can arrive.
  std::mutex mutex;
  std::vector<TavrinPlayerFrameBuffer> added;
  std::vector<uint32_t> removed;
  std::vector<TavrinPlayerFrameReady> ready;
  std::vector<std::string> events;
  // Run inside the callbacks, after recording.
  std::function<void(uint32_t)> onRemoved;
  std::function<void(const TavrinPlayerFrameReady&)> onReady;

  static void addedCallback(void* user, const TavrinPlayerFrameBuffer* buffer) {
    auto* c = static_cast<Compositor*>(user);
    std::lock_guard lock(c->mutex);
    // Copies the struct, but the descriptors in its planes are copied as plain numbers and not
    // duplicated.
    c->added.push_back(*buffer);
  }
  static void removedCallback(void* user, uint32_t id) {
    auto* c = static_cast<Compositor*>(user);
    {
      // The lock ends with this block, before the hook runs, so a hook may call addedIds() without
      // deadlocking on the non-recursive mutex.
      std::lock_guard lock(c->mutex);
      c->removed.push_back(id);
    }
    if (c->onRemoved) c->onRemoved(id);
  }
  static void readyCallback(void* user, const TavrinPlayerFrameReady* frame) {
    auto* c = static_cast<Compositor*>(user);
    {
      std::lock_guard lock(c->mutex);
      c->ready.push_back(*frame);
    }
    if (c->onReady) c->onReady(*frame);
  }

  // Routes keep the order given and must fit the record's fixed array, as the loop does not check.
  // Passing false for ab24 leaves XR24 as the only format offered.
  TavrinPlayerFrameSink record(std::vector<TavrinPlayerFrameRoute> routes, bool ab24 = true) {
    TavrinPlayerFrameSink sink{};
    sink.size = sizeof sink;
    sink.user = this;
    for (size_t i = 0; i < routes.size(); ++i) sink.routes[i] = routes[i];
    sink.routeCount = uint32_t(routes.size());
    sink.formats[0] = 0x34325258;  // "XR24"
    if (ab24) sink.formats[1] = kFrameFourccAb24;
    sink.formatCount = ab24 ? 2 : 1;
    sink.bufferAdded = addedCallback;
    sink.bufferRemoved = removedCallback;
    sink.frameReady = readyCallback;
    return sink;
  }

  // A target made as an attach makes it.
  std::shared_ptr<PlayerFrameSinkTarget> attach(std::vector<TavrinPlayerFrameRoute> routes,
                                                std::shared_ptr<PlayerFrameBuffers> buffers, int32_t width = 800,
                                                int32_t height = 600, bool ab24 = true) {
    const TavrinPlayerFrameSink sink = record(std::move(routes), ab24);
    // The record is a local of this function, so whatever later calls need has to travel in the
    // offer. A refused record gives a null target, which callers can assert on.
    auto offer = FrameSinkOffer::read(&sink);
    if (!offer) return nullptr;
    auto target = std::make_shared<PlayerFrameSinkTarget>();
    target->channel = std::make_shared<FrameSinkChannel>(std::move(*offer));
    target->buffers = std::move(buffers);
    target->width = width;
    target->height = height;
    target->event = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      events.push_back(line);
    };
    return target;
  }

  // Ids in the order announced, including those removed since, because nothing is ever erased from
  // the list.
  std::vector<uint32_t> addedIds() {
    std::lock_guard lock(mutex);
    std::vector<uint32_t> ids;
    for (const auto& b : added) ids.push_back(b.id);
    return ids;
  }
};

// F_GETFD changes nothing and fails on a closed descriptor. A closed number can be handed out
// again by a later open, so ask before anything else opens one.
inline bool fdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace tavrin::player::framesinktest
