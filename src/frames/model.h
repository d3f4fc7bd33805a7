// The frames hub's records and the four interfaces that source kinds and publish targets implement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/frame.h"
#include "player/result.h"
#include "webview/Json.h"

namespace tavrin::shell::frames {

// A value or an error message.
template <class T>
using Result = player::Result<T>;
using player::Error;
using Status = player::Status;

// Why a kind or target cannot be used now. Order and numbers are fixed.
enum class UnavailableReason : uint8_t { Denied, Error, Limit, Missing, NotYet, Off, Unsupported };
// What the web UI gets: "notYet".
std::string_view json_name(UnavailableReason reason);
// What messages show: "NotYet".
std::string_view message_name(UnavailableReason reason);
// Kept for a kind or target that may be used now.
using Availability = std::optional<UnavailableReason>;

struct SourceEntry {
  std::string id;
  std::string label;
  bool operator==(const SourceEntry&) const = default;
};

struct KindEntry {
  std::string name;
  Availability reason;
};

struct Kinds {
  std::vector<KindEntry> kinds;
  std::vector<KindEntry> targets;
};

struct Tally {
  bool preview = false;
  bool program = false;
  bool operator==(const Tally&) const = default;
};

struct PublishState {
  uint64_t frames = 0;
  std::optional<Tally> tally;        // null: the target has no tally
  std::optional<uint32_t> receivers;  // null: the target cannot tell
  uint64_t dropped_audio = 0;
  bool operator==(const PublishState&) const = default;
};

enum class Inbound : uint8_t { Channel, SharedBuffer };

struct Opened {
  uint32_t connection = 0;
  Inbound inbound = Inbound::Channel;
};

struct Delivery {
  uint64_t replaced = 0;
};

// Compact JSON with the keys in the order the web UI reads them.
webview::OrderedJson json_of(const SourceEntry& entry);
webview::OrderedJson json_of(const std::vector<SourceEntry>& entries);
webview::OrderedJson json_of(const KindEntry& entry);
webview::OrderedJson json_of(const Kinds& kinds);
webview::OrderedJson json_of(const PublishState& state);
webview::OrderedJson json_of(const Opened& opened);
webview::OrderedJson json_of(const Delivery& delivery);

// The 32-byte header of a byte frame, as read; frame number and connection may hold any value.
struct FrameHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  uint32_t frame = 0;
  uint32_t connection = 0;
  bool operator==(const FrameHeader&) const = default;
};

// Called by a source on any of its threads for every frame until it is closed; owns the frame from then on.
using FrameCallback = std::function<void(Frame)>;
// Called by a source that stops by itself; what the flag means is the source kind's.
using EndWatch = std::function<void(bool)>;
// The player's shared-texture hook with its GPU adapter identity.
using TextureHook = PlayerRoute::Shared;
using AdapterId = std::pair<uint32_t, uint32_t>;
// The sink of one connection's encoded byte frames; false when the frame did not leave.
using Send = std::function<bool(std::vector<uint8_t>)>;

// An end watch that ignores the end.
EndWatch unwatched();

// An opened source, owned by its entry in the hub.
class OpenSource {
 public:
  virtual ~OpenSource() = default;
  // Stops the source's threads, device or portal conversation; the hub drops the object right after.
  // Any thread.
  virtual void close() = 0;
};

using OwnedSource = std::unique_ptr<OpenSource>;

// A kind of video source, shared by the registry and every open.
class SourceKind {
 public:
  virtual ~SourceKind() = default;
  // Must not take the registry lock: `list` asks while holding it.
  virtual Availability availability() = 0;
  // May take a while (devices are probed); never fails.
  virtual std::vector<SourceEntry> sources() = 0;
  // Width, height and rate are what the caller asked for; every frame states its own size.
  virtual Result<OwnedSource> open(const std::string& id, uint32_t width, uint32_t height,
                                   uint32_t frames_per_second, FrameCallback frames) {
    return open_watched(id, width, height, frames_per_second, std::move(frames), unwatched());
  }
  virtual Result<OwnedSource> open_watched(const std::string& id, uint32_t width, uint32_t height,
                                           uint32_t frames_per_second, FrameCallback frames, EndWatch ended) = 0;
  // No kind on this system shares textures: the hook is let go and the source opens as watched.
  virtual Result<OwnedSource> open_shared(const std::string& id, uint32_t width, uint32_t height,
                                          uint32_t frames_per_second, FrameCallback frames, TextureHook texture,
                                          EndWatch ended) {
    texture = {};
    return open_watched(id, width, height, frames_per_second, std::move(frames), std::move(ended));
  }
};

// What a publication sends along with its frames: the output of an audio-bridge tap.
struct AudioOptions {
  std::optional<uint64_t> tap;
  uint32_t sample_rate = 48000;
};

// One running publication, owned by the hub's publication table.
class Publication {
 public:
  virtual ~Publication() = default;
  // Called with the publications lock held: must not block for long nor call back into the hub.
  virtual Status take(const FrameHeader& header, std::span<const uint8_t> pixels) = 0;
  // Also called with the publications lock held.
  virtual PublishState state() = 0;
  // Called without any hub lock; the publication is dropped right after.
  virtual void stop() = 0;
  // True once the publication ended by itself.
  virtual bool is_stopped() = 0;
  // A texture the player could draw this publication's frames into; none here shares one.
  virtual std::optional<SharedTexture> shared(const std::optional<AdapterId>& adapter, uint32_t width,
                                              uint32_t height) {
    (void)adapter, (void)width, (void)height;
    return std::nullopt;
  }
};

using OwnedPublication = std::unique_ptr<Publication>;

// A kind of receiver outside the application.
class PublishTarget {
 public:
  virtual ~PublishTarget() = default;
  virtual Availability availability() = 0;
  virtual Result<OwnedPublication> start(const std::string& name, uint32_t width, uint32_t height,
                                         uint32_t frames_per_second) {
    return start_with(name, width, height, frames_per_second, AudioOptions{});
  }
  virtual Result<OwnedPublication> start_with(const std::string& name, uint32_t width, uint32_t height,
                                              uint32_t frames_per_second, const AudioOptions& audio) = 0;
};

// What the player host calls for every frame it drew into a publication: the publication's state after
// the frame, or the message of a frame that did not fit or a publication that is gone.
using PublishSend = std::function<Result<PublishState>(Frame)>;

}  // namespace tavrin::shell::frames
