#pragma once
// Drives the WebGPU side of the JS thread: one event pass after every task and, while promises are owed,
// one follow-up task at a time that processes events again and delivers what settled. No timer.

#include <cstdint>
#include <memory>

#include "gpu/RuntimeContext.h"
#include "runtime/JsCallScheduler.h"

namespace tavrin::player {

class PlayerGpuPump : public std::enable_shared_from_this<PlayerGpuPump> {
 public:
  PlayerGpuPump(std::shared_ptr<JsCallScheduler> scheduler, std::shared_ptr<rnwgpu::async::RuntimeContext> context);
  ~PlayerGpuPump();

  // JS thread, after every task.
  void afterTask();
  // JS thread: one event-processing pass.
  void pump();
  uint64_t pumped() const { return pumped_; }

 private:
  void followUp();

  std::shared_ptr<JsCallScheduler> scheduler_;
  std::shared_ptr<rnwgpu::async::RuntimeContext> context_;
  bool queued_ = false;
  uint64_t pumped_ = 0;
};

}  // namespace tavrin::player
