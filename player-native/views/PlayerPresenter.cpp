#include "views/PlayerPresenter.h"

#include <algorithm>

namespace tavrin::player {

namespace {

constexpr uint32_t kQuickRetries = 3;
constexpr uint32_t kTicksBetweenSlowRetries = 30;

constexpr std::string_view kSkipWarnings[] = {
    "no surface could be made for the view, so its frames are not presented",
    "the view's surface does not take the scene canvas's format, so its frames are not presented",
    "the view had no drawable in time, so a frame was skipped; the player counts each skip",
    "the view's surface was outdated or lost, so a frame was skipped; the player counts each skip",
};

bool isShown(const PlayerSurfaceSource& source) { return source.shown && source.shown->load(); }

}  // namespace

PlayerPresenter::PlayerPresenter(Warn warn, PlayerCanvasReader readCanvas)
    : warn_(std::move(warn)), readCanvas_(std::move(readCanvas)) {}

PlayerPresenter::~PlayerPresenter() { reset(); }

PresentResult PlayerPresenter::present(jsi::Runtime& runtime, const jsi::Value& value) {
  std::shared_ptr<PlayerCanvasState> canvas = readCanvas_ ? readCanvas_(runtime, value) : nullptr;
  const PresentResult result = presentTo(canvas);
  retryPending_ = result == PresentResult::skipped;
  justPresented_ = true;
  retries_ = 0;
  ticksWaited_ = 0;
  retained_ = retryPending_ ? std::move(canvas) : nullptr;
  return result;
}

// Neither a view surface nor a frame-sink buffer can be drawn into without the GPU side, so a canvas that
// would be shown is skipped as having no surface.
PresentResult PlayerPresenter::presentTo(const std::shared_ptr<PlayerCanvasState>& canvas) {
  if (!isShown(source_)) return PresentResult::unshown;
  const bool hasTarget = source_.frameSinkTarget || source_.window != 0;
  if (!hasTarget || !canvas || !canvas->hasCurrentTexture()) return PresentResult::unshown;
  return skip(kNoSurface);
}

PresentResult PlayerPresenter::skip(PresentSkip reason) {
  ++counters_[kSkipped];
  ++counters_[size_t(kSkippedNoSurface) + reason];
  if (reason < warned_.size() && !warned_[reason]) {
    warned_[reason] = true;
    if (warn_) warn_(kSkipWarnings[reason]);
  }
  return PresentResult::skipped;
}

void PlayerPresenter::retrySkipped(jsi::Runtime&) {
  if (justPresented_) {
    justPresented_ = false;
    return;
  }
  if (!retryPending_) return;
  if (retries_ >= kQuickRetries && ++ticksWaited_ < kTicksBetweenSlowRetries) return;
  const PresentResult result = presentTo(retained_);
  ++counters_[kRetried];
  retries_ = std::min(retries_ + 1, kQuickRetries);
  ticksWaited_ = 0;
  retryPending_ = result == PresentResult::skipped;
  if (!retryPending_) retained_ = nullptr;
}

void PlayerPresenter::setSource(PlayerSurfaceSource source) {
  reset();
  source_ = std::move(source);
}

void PlayerPresenter::reset() {
  retryPending_ = false;
  justPresented_ = false;
  retries_ = 0;
  ticksWaited_ = 0;
  retained_ = nullptr;
}

// Nothing is ever drawn through a viewport, so a hidden view keeps its last frame and nothing is cleared.
void PlayerPresenter::clearIfHidden(jsi::Runtime&) {}

void PlayerPresenter::setSurfaceHook(SurfaceHook hook) { surfaceHook_ = std::move(hook); }

std::array<uint64_t, PlayerPresenter::kCounters> PlayerPresenter::stats() const {
  std::array<uint64_t, kCounters> out{};
  for (size_t i = 0; i < kCounters; ++i) out[i] = counters_[i].load();
  return out;
}

}  // namespace tavrin::player
