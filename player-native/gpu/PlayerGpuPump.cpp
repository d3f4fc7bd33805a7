/*
 * Processes WebGPU events after each task and, through at most one queued follow-up, settles
 * promises.
 */
#include "gpu/PlayerGpuPump.h"

namespace tavrin::player {

PlayerGpuPump::PlayerGpuPump(std::shared_ptr<JsCallScheduler> scheduler,
                             std::shared_ptr<rnwgpu::async::RuntimeContext> context)
    : scheduler_(std::move(scheduler)), context_(std::move(context)) {}

PlayerGpuPump::~PlayerGpuPump() {
  context_.reset();
  scheduler_.reset();
}

void PlayerGpuPump::pump() {
  if (context_) context_->processEvents();
  ++pumped_;
}

void PlayerGpuPump::afterTask() {
  pump();
  if (queued_ || !context_ || !context_->hasPendingWork() || !scheduler_) return;
  // Weak, so a queued task does not keep the pump alive.
  std::weak_ptr<PlayerGpuPump> weak = weak_from_this();
  queued_ = scheduler_->invokeAsync([weak](jsi::Runtime&) {
    if (auto pump = weak.lock()) pump->followUp();
  });
}

void PlayerGpuPump::followUp() {
  // Cleared first, so that a later afterTask() can queue the next follow-up.
  queued_ = false;
  pump();
  if (context_) context_->settle();
}

}  // namespace tavrin::player
