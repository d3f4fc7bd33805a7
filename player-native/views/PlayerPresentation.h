#pragma once
// The player's side of views, the performance window and presentation: which view shows the output, how its
// surface reaches the presenter on the JS thread, view messages from the program, publishing and the GPU
// adapter record. The Player owns one and forwards its view, window, publish and frame-buffer calls here.

#include <jsi/jsi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/PlayerBindingContext.h"
#include "host/PresentResult.h"
#include "tavrin_player.h"
#include "views/PlayerCanvas.h"
#include "views/PlayerPublish.h"
#include "views/PlayerSurfaceSource.h"
#include "views/PlayerView.h"
#include "views/PlayerWindow.h"

namespace tavrin::player {

class JsThread;
class PlayerAccessibility;
class PlayerFrameBuffers;

// What the presentation asks of the player that owns it. Every function may be called while the
// presentation holds its view mutex: none of them may take it.
struct PresentationHost {
  JsThread& thread;
  bool frameDrivenTime = false;
  // Any thread: Player::postEvent.
  std::function<void(std::string)> postEvent;
  // Any thread: Player::reportDiagnostic.
  std::function<void(std::string_view level, std::string_view message)> reportDiagnostic;
  // Any thread: posts a task that hands the text to the program's `post`; refusals are dropped.
  std::function<void(std::string)> postMessage;
  // Any thread: pauses or resumes the player's frame clock when one exists.
  std::function<void(bool paused)> setClockPaused;
  // Owned with the live sources (PlayerMedia holds the same one); never null.
  std::shared_ptr<PlayerPublish> publish;
};

// The platform pieces the presentation builds on; tests put fakes in their place.
struct PresentationServices {
  std::span<const PlayerViewFactory> viewFactories = playerViewFactories();
  const PlayerWindowPlatform* windowPlatform = playerWindowPlatform();
  PlayerCanvasReader readCanvas = &readPlayerCanvas;
};

// The publisher that the player's live sources own and the presentation publishes through.
std::shared_ptr<PlayerPublish> makePlayerPublish();

class PlayerPresentation {
 public:
  // The presenter's warnings become "diagnostic" events of level "warn" through host.postEvent.
  explicit PlayerPresentation(PresentationHost host);
  PlayerPresentation(PresentationHost host, PresentationServices services);
  ~PlayerPresentation();

  PlayerPresentation(const PlayerPresentation&) = delete;
  PlayerPresentation& operator=(const PlayerPresentation&) = delete;

  // Host threads.
  TavrinPlayerStatus viewAttach(const TavrinPlayerViewAttach* record);
  TavrinPlayerStatus viewSetFrame(double x, double y, double width, double height, double scale);
  TavrinPlayerStatus viewSetVisible(bool visible);
  TavrinPlayerStatus viewDetach();
  TavrinPlayerStatus viewSetMenu(const TavrinPlayerMenuItem* items, uint32_t count, const char* title);
  TavrinPlayerStatus choosePath(const TavrinPlayerPathRequest* request);
  TavrinPlayerStatus viewTick();
  TavrinPlayerStatus viewSetScreen(int x, int y, bool focused);
  TavrinPlayerStatus displays(TavrinPlayerDisplayCallback callback, void* user);
  TavrinPlayerStatus windowOpen(const TavrinPlayerWindowConfig* config);
  TavrinPlayerStatus windowClose();
  TavrinPlayerStatus publishAttach(TavrinPlayerPublishTarget target, const TavrinPlayerPublishSink* sink);
  TavrinPlayerStatus publishDetach(TavrinPlayerPublishTarget target);
  std::vector<PublishState> publishStates() const;
  std::string publishReport() const;
  TavrinPlayerStatus gpuAdapter(TavrinPlayerGpuAdapter* record);
  TavrinPlayerStatus frameRelease(uint32_t bufferId, int fenceFd);

  // Any thread: hands a view's surface to the JS thread, which applies it in syncSurface.
  void publishSurface(PlayerSurfaceSource source);

  // JS thread.
  void syncSurface();
  PresentResult present(jsi::Runtime& runtime, const jsi::Value& value);
  void routeViewEvent(std::string_view line);
  void resendView();                          // the platform view tells a new program its size
  void retrySkipped(jsi::Runtime& runtime);   // before every frame
  void clearIfHidden(jsi::Runtime& runtime);  // after every task while the runtime runs
  void resetPresenter();                      // before a restart
  void sweepFrameBuffers();
  void setPresentHook(PresentFunction hook);
  void setSurfaceHook(std::function<void(jsi::Runtime&, void* device, void* surfaceTexture)> hook);

  // Teardown, in the player's order: closeViews on the destroying thread before the clock stops;
  // clearPublish first and destroyOnJsThread last in the JS thread's teardown task.
  void closeViews();
  void clearPublish();
  void destroyOnJsThread();

  // Any thread.
  std::array<uint64_t, 9> presenterStats() const;
  const std::shared_ptr<PlayerAccessibility>& accessibility() const;
  const std::shared_ptr<PlayerFrameBuffers>& frameBuffers() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::player
