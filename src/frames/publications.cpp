/*
 * Starts, feeds and stops the publications that carry frames to receivers outside the application.
 * publish_start files a target's new publication under a fresh id; frames then reach it as encoded
 * bytes through publish_frame or from the player through the hook of player_deliver, until
 * publish_stop removes it. Both paths take the frame and read the state under one hold of the
 * publications lock, so no stop can come between. A second table keeps the target names, by which
 * player_publish finds the publication to draw into.
 */
#include "frames/publications.h"

#include <mutex>
#include <vector>

#include "frames/wire.h"

namespace tavrin::shell::frames {

namespace {


std::string noOpenPublication(uint32_t connection) {
  return std::string(kNoOpenPublication) + std::to_string(connection);
}

}  // namespace

Result<uint32_t> publish_start(Frames& frames, const PublishStart& request) {
  auto target = frames.registry.publish_target(request.target);
  if (!target) return Error{std::string(kNoPublishTarget) + request.target};
  const AudioOptions audio{request.audio_tap, request.sample_rate.value_or(kDefaultSampleRate)};
  if (!side_in_range(request.width) || !side_in_range(request.height)) return Error{std::string(kSideOutOfRange)};
  // A rate of 0 wraps to the largest 32-bit value and is refused along with those above the
  // maximum.
  if (request.frames_per_second - 1 >= kMaxFramesPerSecond) return Error{std::string(kRateOutOfRange)};
  {
    // An early check that spares starting a target when the table is full. It reserves nothing, as
    // the lock is let go while the target starts, so the count is checked again before the
    // insertion.
    std::lock_guard lock(frames.publications_mutex);
    if (frames.publications.size() >= kMaxConnections) return Error{std::string(kTooManyConnections)};
  }
  if (auto reason = target->availability()) return Error{unavailable_message(request.target, *reason)};
  auto started = target->start_with(request.name, request.width, request.height, request.frames_per_second, audio);
  if (!started) return Error{std::move(started).take_error()};
  OwnedPublication publication = std::move(*started);

  // Taken only now, so a start that the target refuses uses up no id.
  const uint32_t id = frames.take_connection();
  OwnedPublication displaced;  // dropped outside the lock
  {
    std::unique_lock lock(frames.publications_mutex);
    if (frames.publications.size() >= kMaxConnections) {
      // Another start won the race for the last place.
      lock.unlock();
      // Publication::stop must run without any hub lock, hence the unlock before it.
      publication->stop();
      publication.reset();
      return Error{std::string(kTooManyConnections)};
    }
    auto& slot = frames.publications[id];
    displaced = std::exchange(slot, std::move(publication));
  }
  {
    // Stored after the publications lock is released, so for a moment player_publication does not
    // find the new publication yet.
    std::lock_guard lock(frames.target_names_mutex);
    frames.target_names.insert_or_assign(id, request.target);
  }
  return id;
}

Result<PublishState> publish_frame(Frames& frames, std::span<const uint8_t> bytes) {
  auto header = read_header(bytes);
  if (!header) return Error{std::move(header).take_error()};
  std::lock_guard lock(frames.publications_mutex);
  auto found = frames.publications.find(header->connection);
  if (found == frames.publications.end()) return Error{noOpenPublication(header->connection)};
  // The pixels are a view into the caller's bytes, not a copy. The header read must come first:
  // subspan needs at least kHeaderBytes bytes.
  auto taken = found->second->take(*header, bytes.subspan(kHeaderBytes));
  if (!taken) return Error{std::move(taken).take_error()};
  return found->second->state();
}

std::optional<PublishState> publish_state(Frames& frames, uint32_t connection) {
  std::lock_guard lock(frames.publications_mutex);
  auto found = frames.publications.find(connection);
  // A publication that ended by itself answers like an unknown id, but it stays in the table and
  // counts towards the limit until it is removed.
  if (found == frames.publications.end() || found->second->is_stopped()) return std::nullopt;
  return found->second->state();
}

std::optional<PublishState> publish_stop(Frames& frames, uint32_t connection,
                                         const std::function<void()>& stop_player_connection) {
  // Runs before any lock is taken: the player's delivery hook needs the publications lock, so
  // waiting here for a running delivery while holding it would deadlock.
  if (stop_player_connection) stop_player_connection();
  {
    // Released before the publications lock is taken, since holding it meanwhile would reverse the
    // lock order.
    std::lock_guard lock(frames.target_names_mutex);
    frames.target_names.erase(connection);
  }
  OwnedPublication removed;
  {
    std::lock_guard lock(frames.publications_mutex);
    auto found = frames.publications.find(connection);
    if (found == frames.publications.end()) return std::nullopt;
    removed = std::move(found->second);
    frames.publications.erase(found);
  }
  // Out of the table, the publication gets no more frames, and the state read after the stop is
  // its final one.
  removed->stop();
  PublishState last = removed->state();
  removed.reset();
  return last;
}

PublishSend player_deliver(std::weak_ptr<Frames> weak, uint32_t connection) {
  // The weak pointer lets the player keep this hook without keeping the hub alive; once the hub is
  // gone, the answer is the same as for a closed publication.
  return [weak = std::move(weak), connection](Frame frame) -> Result<PublishState> {
    if (frame.pixels.size() != uint64_t{frame.width} * frame.height * 4) return Error{std::string(kFrameDoesNotFill)};
    auto frames = weak.lock();
    if (!frames) return Error{noOpenPublication(connection)};
    // One counter serves every player connection, so a single publication may see gaps in its
    // numbers.
    const uint32_t number = frames->next_player_frame.fetch_add(1);
    // All six fields have the same type, so a swapped pair would still compile; the order must
    // match FrameHeader.
    const FrameHeader header{frame.width, frame.height, frame.source_width, frame.source_height, number, connection};
    std::lock_guard lock(frames->publications_mutex);
    auto found = frames->publications.find(connection);
    if (found == frames->publications.end()) return Error{noOpenPublication(connection)};
    auto taken = found->second->take(header, frame.pixels);
    if (!taken) return Error{std::move(taken).take_error()};
    return found->second->state();
  };
}

std::optional<SharedTexture> player_shared(Frames& frames, uint32_t connection, const std::optional<AdapterId>& adapter,
                                           uint32_t width, uint32_t height) {
  std::lock_guard lock(frames.publications_mutex);
  auto found = frames.publications.find(connection);
  if (found == frames.publications.end()) return std::nullopt;
  return found->second->shared(adapter, width, height);
}

std::optional<uint32_t> player_publication(Frames& frames, std::string_view target) {
  // Both tables stay locked for the whole search, publications first. A name whose publication is
  // already gone is skipped.
  std::lock_guard publications(frames.publications_mutex);
  std::lock_guard names(frames.target_names_mutex);
  // Ids rise, so the last match in id order is the newest publication.
  std::optional<uint32_t> newest;
  for (const auto& [id, name] : frames.target_names) {
    if (name == target && frames.publications.contains(id)) newest = id;
  }
  return newest;
}

Result<uint32_t> player_publish(const std::shared_ptr<Frames>& frames, std::string_view target,
                                uint32_t frames_per_second, uint32_t max_side, const PlayerPublishing& player) {
  auto id = player_publication(*frames, target);
  if (!id) return Error{"no " + std::string(target) + " publication is open for the player"};
  auto deliver = std::make_shared<const PublishSend>(player_deliver(frames, *id));
  // Two layers of optional: if either is empty there is no adapter to share textures with, and the
  // frames are copied instead.
  if (auto adapter = player.running_adapter ? player.running_adapter() : std::nullopt; adapter && *adapter) {
    std::weak_ptr<Frames> weak = frames;
    PlayerPublishing::SizeCallback size = [weak, connection = *id, adapter = **adapter](uint32_t width,
                                                                                       uint32_t height) {
      auto held = weak.lock();
      if (!held) return std::optional<SharedTexture>();
      return player_shared(*held, connection, adapter, width, height);
    };
    const auto [width, height] = player.view_size ? player.view_size() : std::pair<uint32_t, uint32_t>{1, 1};
    if (player.start_shared) {
      // No answer at all falls through to copying, while an answer holding an error is returned
      // without trying the copy.
      if (auto started = player.start_shared(*id, std::move(size), width, height, deliver, frames_per_second, max_side)) {
        if (!*started) return Error{started->error()};
        return *id;
      }
    }
  }
  auto started = player.start_copy(*id, deliver, frames_per_second, max_side);
  if (!started) return Error{std::move(started).take_error()};
  return *id;
}

}  // namespace tavrin::shell::frames
