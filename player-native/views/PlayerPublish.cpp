#include "views/PlayerPublish.h"

#include <algorithm>

#include "runtime/PlayerEnums.h"
#include "runtime/PlayerRecords.h"

namespace tavrin::player {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::string_view toString(TavrinPlayerPublishTarget target) { return publishTargetName(target); }

bool importsSharedTexture(TavrinPlayerSharedTextureKind) { return false; }

struct PlayerPublish::Sink {
  explicit Sink(TavrinPlayerPublishTarget target, const PlayerPublishSinkIn& record)
      : target(target), record(record), interval(kNanosPerSecond / record.framesPerSecond) {}
  // The sink dies with its last reference (a read-back in flight holds one): only then is it let go.
  ~Sink() {
    if (record.released) record.released(record.user);
  }

  const TavrinPlayerPublishTarget target;
  const PlayerPublishSinkIn record;
  const uint64_t interval;
  // JS thread only.
  uint64_t nextDue = 0;
  // Any thread.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> failed{0};
};

PlayerPublish::~PlayerPublish() { clear(); }

uint64_t PlayerPublish::nextDue(uint64_t due, uint64_t interval, uint64_t now) {
  return std::max(due + interval, now + interval / 2);
}

TavrinPlayerStatus PlayerPublish::attach(TavrinPlayerPublishTarget target, const TavrinPlayerPublishSink& record) {
  if (target > kMaxPublishTarget) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const auto read = PlayerPublishSinkIn::read(&record);
  if (!read) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // No shared texture can be taken hold of here, so a shared sink never gets a handle.
  if (read->mode == PlayerPublishSinkIn::kModeSharedTexture)
    return importsSharedTexture(read->texture->kind) ? TAVRIN_PLAYER_INVALID_ARGUMENT : TAVRIN_PLAYER_NOT_IMPLEMENTED;
  auto sink = std::make_shared<Sink>(target, *read);
  std::shared_ptr<Sink> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = take(target);
    slots_[target] = std::move(sink);
  }
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerPublish::detach(TavrinPlayerPublishTarget target) {
  if (target > kMaxPublishTarget) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::shared_ptr<Sink> taken;
  {
    std::lock_guard lock(mutex_);
    taken = take(target);
  }
  return TAVRIN_PLAYER_OK;
}

std::shared_ptr<PlayerPublish::Sink> PlayerPublish::take(size_t target) { return std::move(slots_[target]); }

bool PlayerPublish::attached() const {
  std::lock_guard lock(mutex_);
  for (const auto& sink : slots_)
    if (sink) return true;
  return false;
}

PlayerPublish::Slots PlayerPublish::snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

void PlayerPublish::publish(void* device, void* texture, uint64_t timeNs) {
  if (!device || !texture) return;
  for (const auto& sink : snapshot()) {
    if (!sink || timeNs < sink->nextDue) continue;
    sink->nextDue = nextDue(sink->nextDue, sink->interval, timeNs);
    // Reading a texture back needs the GPU side, which this build does not have: the due frame is lost and
    // counted, so the host's report shows it.
    ++sink->failed;
  }
}

std::vector<PublishState> PlayerPublish::states() const {
  std::vector<PublishState> states;
  for (const auto& sink : snapshot()) {
    if (!sink) continue;
    PublishState state;
    state.target = sink->target;
    state.mode = sink->record.mode;
    state.published = sink->frames;
    state.skipped = sink->skipped;
    state.failed = sink->failed;
    if (sink->record.state) sink->record.state(sink->record.user, &state.first, &state.second);
    states.push_back(state);
  }
  return states;
}

void PlayerPublish::clear() {
  Slots taken;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < kTargets; ++i) taken[i] = take(i);
  }
}

// Read-back is what a hidden view would pause; with none in this build there is nothing to note.
void PlayerPublish::noteHidden() {}

}  // namespace tavrin::player
