#pragma once
// Shows the canvases the program presents where the player's view is. A presentation that cannot happen is
// skipped and counted by reason, with one warning per reason, and the skipped canvas is tried again while
// the program presents nothing new.

#include <jsi/jsi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/PresentResult.h"
#include "views/PlayerCanvas.h"
#include "views/PlayerSurfaceSource.h"
#include "views/PlayerViewSurface.h"
#include "webgpu/WebGpu.h"

namespace tavrin::player {

// Used on the JS thread only, except `stats`.
class PlayerPresenter {
 public:
  using Warn = std::function<void(std::string_view)>;
  using SurfaceHook = std::function<void(jsi::Runtime&, void* device, void* surfaceTexture)>;

  enum Counter : size_t {
    kPresented,
    kSkipped,
    kCleared,
    kSkippedNoSurface,
    kSkippedFormat,
    kSkippedNoTexture,
    kSkippedLost,
    kSkippedNoBuffer,
    kRetried,
    kCounters,
  };

  // Why a presentation was skipped; each reason up to kNoBuffer has its counter after kSkippedNoSurface. A
  // canvas that cannot be presented (its texture destroyed, its device lost, its sides beyond the device)
  // counts as skipped only.
  enum PresentSkip : size_t { kNoSurface, kFormat, kNoTexture, kLost, kNoBuffer, kCannotPresent };

  explicit PlayerPresenter(Warn warn, PlayerCanvasReader readCanvas = &readPlayerCanvas,
                           PlayerSurfaceFactory makeSurface = &createLinuxPlayerSurface);
  ~PlayerPresenter();

  PlayerPresenter(const PlayerPresenter&) = delete;
  PlayerPresenter& operator=(const PlayerPresenter&) = delete;

  PresentResult present(jsi::Runtime& runtime, const jsi::Value& value);
  // Before every frame.
  void retrySkipped(jsi::Runtime& runtime);
  void setSource(PlayerSurfaceSource source);
  void reset();
  // After every task: clears what a hidden view last showed.
  void clearIfHidden(jsi::Runtime& runtime);
  void setSurfaceHook(SurfaceHook hook);
  // Any thread.
  std::array<uint64_t, kCounters> stats() const;

 private:
  PresentResult presentTo(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas);
  PresentResult presentCanvas(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas);
  PresentResult presentToSink(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas);
  PresentResult skip(PresentSkip reason);
  // A skip for a canvas whose texture is not what it says; warns once, with the first cause.
  PresentResult refuse(const std::string& problem);
  bool ensureSurface(jsi::Runtime& runtime);
  bool configure(const wgpu::Device& device, const std::string& format, uint32_t width, uint32_t height,
                 bool blitted);
  void unconfigure();
  void blit(const wgpu::Device& device, const wgpu::Texture& canvas, const wgpu::Texture& surface);
  void clear(jsi::Runtime* runtime);

  Warn warn_;
  PlayerCanvasReader readCanvas_;
  PlayerSurfaceSource source_;
  PlayerSurfaceFactory makeSurface_;
  SurfaceHook surfaceHook_;
  std::array<bool, 4> warned_{};
  bool warnedCannotPresent_ = false;

  std::shared_ptr<PlayerGpu> gpu_;
  std::unique_ptr<PlayerViewSurface> surface_;
  wgpu::Device surfaceDevice_;
  std::shared_ptr<jsi::Object> blitPipeline_;
  uint64_t blitDevice_ = 0;
  uint32_t configuredWidth_ = 0;
  uint32_t configuredHeight_ = 0;
  std::string configuredFormat_;
  bool hookTakesCopies_ = false;
  bool shownContent_ = false;

  bool retryPending_ = false;
  bool justPresented_ = false;
  uint32_t retries_ = 0;
  uint32_t ticksWaited_ = 0;
  std::shared_ptr<PlayerCanvasState> retained_;

  std::array<std::atomic<uint64_t>, kCounters> counters_{};
};

}  // namespace tavrin::player
