/*
 * Decides which platform view shows the player's output and carries that view's surface over to
 * the JS thread. Host calls change the view, the window and the kept record under the view mutex;
 * a new surface is stored with a raised generation, and present hands the newest one to the
 * presenter. While a performance window is open, the host's own view exists as a record alone and
 * is made again from it when the window closes. Presenting also records the GPU adapter once and
 * feeds the publisher. Teardown drops the views first and ends with the presenter and the frame
 * buffers on the JS thread.
 */
#include "views/PlayerPresentation.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "gpu/RuntimeContext.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerEvents.h"
#include "runtime/PlayerRecords.h"
#include "runtime/RecordSize.h"
#include "runtime/SteadyClock.h"
#include "views/PlayerAccessibility.h"
#include "views/PlayerFrameBuffers.h"
#include "views/PlayerPresenter.h"
#include "views/ViewMessages.h"

namespace tavrin::player {

namespace {

constexpr std::string_view kViewNotRestored =
    "the view could not go back to the host's parent after the performance window";
constexpr std::string_view kNoPublishTargets = "none";

// What the player checks itself of a frame it only keeps while the performance window holds the view.
bool validFrame(double width, double height, double scale) { return !(width < 0) && !(height < 0) && scale > 0; }

// No view is made while the window is open, so nothing else examines the record before restoreHole
// hands it to a view.
bool keepableWhilePerforming(const TavrinPlayerViewAttach& record) {
  return record.handle != 0 && validFrame(record.width, record.height, record.scale);
}

}  // namespace

std::shared_ptr<PlayerPublish> makePlayerPublish() { return std::make_shared<PlayerPublish>(); }

// What the host threads and the JS thread share, split over several mutexes so that a present,
// which itself locks the surface and adapter parts, need not wait for a host call that holds the
// view mutex.
struct PlayerPresentation::State {
  State(PresentationHost h, PresentationServices s)
      : host(std::move(h)), services(std::move(s)) {
    // The methods use `publish` without a null check, so a host that gave none gets one here.
    if (!host.publish) host.publish = makePlayerPublish();
  }

  PresentationHost host;
  const PresentationServices services;
  const std::shared_ptr<PlayerAccessibility> accessibility = std::make_shared<PlayerAccessibility>();
  const std::shared_ptr<PlayerFrameBuffers> frameBuffers = std::make_shared<PlayerFrameBuffers>();

  // The view mutex guards the view, the window, the kept record and the two flags.
  std::mutex viewMutex;
  std::unique_ptr<PlayerView> view;
  std::unique_ptr<PlayerWindow> window;
  // The host's last accepted placement, from which restoreHole attaches; its contents mean nothing
  // while `attached` is false.
  TavrinPlayerViewAttach record{};
  // The host's side of the matter: it can be true while `view` belongs to the performance window.
  bool attached = false;
  // What the host last asked for, also noted while the window is open, so that restoreHole can
  // apply it.
  bool requestedVisible = false;
  // Set with the attached and visible changes; present reads it without the view mutex.
  std::atomic<bool> shown{false};

  // The surface mutex guards the source and its generation; taken after the view mutex.
  std::mutex surfaceMutex;
  PlayerSurfaceSource surface;
  // Rises with each published source. If it goes from 3 to 5 between two frames, syncSurface
  // applies the newest source once and the one in between is passed over.
  uint64_t generation = 0;
  // JS thread only.
  uint64_t appliedGeneration = 0;

  // The adapter mutex is taken alone.
  mutable std::mutex adapterMutex;
  TavrinPlayerGpuAdapter adapter{};
  // Also true after a failed read: the status is kept with it and the adapter is not read again.
  bool adapterRecorded = false;
  TavrinPlayerStatus adapterStatus = TAVRIN_PLAYER_UNAVAILABLE;

  // JS thread only.
  PresentFunction presentHook;
  // Created with the player, destroyed on the JS thread; the mutex only guards the pointer against `stats`.
  mutable std::mutex presenterMutex;
  std::unique_ptr<PlayerPresenter> presenter;

  // Any thread: an empty task, so that the JS thread runs its after-task work. A refusal only delays it.
  void wake() { host.thread.post([] {}); }

  void setClockPaused(bool paused) {
    if (host.setClockPaused) host.setClockPaused(paused);
  }

  void publishSurface(PlayerSurfaceSource source) {
    {
      std::lock_guard lock(surfaceMutex);
      surface = std::move(source);
      ++generation;
    }
    // Outside the lock, so that a JS thread that wakes at once does not have to wait for the
    // surface mutex.
    wake();
  }

  PlayerViewHost makeViewHost() {
    PlayerViewHost viewHost;
    JsThread& thread = host.thread;
    // The number the view passes is ignored; the frame carries the JS thread's own time. With
    // frame-driven time a view must not cause frames, so its callback does nothing.
    if (!host.frameDrivenTime) viewHost.frame = [&thread](double) { thread.postFrame(thread.now()); };
    else viewHost.frame = [](double) {};
    viewHost.postEvent = host.postEvent;
    viewHost.postMessage = host.postMessage;
    // A true from the view pauses the player's own clock, so that the two do not both drive
    // frames; dropView resumes it.
    viewHost.clockRunning = host.setClockPaused;
    viewHost.accessibility = accessibility;
    viewHost.frameBuffers = frameBuffers;
    return viewHost;
  }

  // Under the view mutex.
  TavrinPlayerStatus attachView(const TavrinPlayerViewAttach& placement) {
    const PlayerViewFactory* factory = findViewFactory(services.viewFactories, placement.kind);
    if (!factory) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    std::unique_ptr<PlayerView> made = factory->make(makeViewHost());
    if (!made) return TAVRIN_PLAYER_FAILED;
    // `view` is replaced only after a successful attach. On failure the new view is destroyed on
    // return, and the member and the published surface stay as they were.
    const TavrinPlayerStatus status = made->attach(placement);
    if (status != TAVRIN_PLAYER_OK) return status;
    // Has to come before the move, which leaves `made` empty.
    publishSurface(made->surface());
    view = std::move(made);
    return TAVRIN_PLAYER_OK;
  }

  // Under the view mutex: the view goes, and with it the surface; the player's own clock takes over.
  TavrinPlayerStatus dropView() {
    if (!view) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    // The status is only passed on: the view is destroyed even when its detach failed, so `view`
    // is null afterwards in either case.
    const TavrinPlayerStatus status = view->detach();
    view.reset();
    // The empty source makes the presenter let go of the old surface at the next syncSurface.
    publishSurface(PlayerSurfaceSource{});
    setClockPaused(false);
    return status;
  }

  // Under the view mutex: gives the host its view back after the performance window.
  void restoreHole() {
    if (!attached) return;
    // After a failure `attached` stays true without a view, so viewSetFrame and viewSetVisible
    // answer NOT_IMPLEMENTED until the host detaches and attaches again.
    if (attachView(record) != TAVRIN_PLAYER_OK) {
      if (host.reportDiagnostic) host.reportDiagnostic("error", kViewNotRestored);
      return;
    }
    // A view counts as visible once attached, as in viewAttach, so just the hidden state has to be
    // passed on.
    if (!requestedVisible) view->setVisible(false);
  }

  // True when `view` is the window's while the host's own view is a frame sink. Ticks and screen
  // positions from the host then concern a view that does not exist for now, so viewTick and
  // viewSetScreen accept them without effect.
  bool frameSinkWhilePerforming() const {
    return window && attached && record.kind == TAVRIN_PLAYER_VIEW_FRAME_SINK;
  }
};

PlayerPresentation::PlayerPresentation(PresentationHost host) : PlayerPresentation(std::move(host), {}) {}

PlayerPresentation::PlayerPresentation(PresentationHost host, PresentationServices services)
    : state_(std::make_unique<State>(std::move(host), std::move(services))) {
  State& s = *state_;
  // Copied out so that the warning callback owns its function and does not refer back to the
  // state.
  auto postEvent = s.host.postEvent;
  s.presenter = std::make_unique<PlayerPresenter>(
      [postEvent](std::string_view warning) {
        if (postEvent) postEvent(diagnosticJson("warn", warning));
      },
      s.services.readCanvas);
}

// closeViews finds nothing left to do if the owner has called it already. The presenter is not
// handled here: destroyOnJsThread must have run before, or the presenter would be destroyed on
// this thread.
PlayerPresentation::~PlayerPresentation() { closeViews(); }

TavrinPlayerStatus PlayerPresentation::viewAttach(const TavrinPlayerViewAttach* record) {
  const TavrinPlayerViewAttach* r = readSized(record);
  if (!r) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  // The window's view does not count against the host: with a window open `view` is set, yet a
  // first attach is still accepted.
  if (s.attached || (s.view && !s.window)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (s.window) {
    // Both checks refuse a bad record now, while the host gets a status for it; windowClose
    // answers OK even if the restore fails.
    if (!findViewFactory(s.services.viewFactories, r->kind)) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    if (!keepableWhilePerforming(*r)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  } else if (const TavrinPlayerStatus status = s.attachView(*r); status != TAVRIN_PLAYER_OK) {
    return status;
  }
  // Copied after the checks and the attach, so a refused call leaves the kept record alone.
  std::memcpy(&s.record, r, sizeof s.record);
  s.attached = true;
  s.requestedVisible = true;
  s.shown = true;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerPresentation::viewSetFrame(double x, double y, double width, double height, double scale) {
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (!s.attached) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  // The view on show is the window's, so the host's frame is checked and kept but moves nothing
  // yet.
  if (s.window) {
    if (!validFrame(width, height, scale)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  } else {
    if (!s.view) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    if (const TavrinPlayerStatus status = s.view->setFrame(x, y, width, height, scale); status != TAVRIN_PLAYER_OK)
      return status;
  }
  // Kept without a window too: windowOpen may drop the view later, and the restored one must stand
  // at the latest place, not at that of the attach.
  s.record.x = x;
  s.record.y = y;
  s.record.width = width;
  s.record.height = height;
  s.record.scale = scale;
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerPresentation::viewSetVisible(bool visible) {
  State& s = *state_;
  TavrinPlayerStatus status = TAVRIN_PLAYER_OK;
  {
    std::lock_guard lock(s.viewMutex);
    if (!s.attached) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    s.requestedVisible = visible;
    s.shown = visible;
    if (!visible) s.host.publish->noteHidden();
    // The window's view stays as it is; the host's wish waits in `requestedVisible` for
    // restoreHole.
    if (s.window) return TAVRIN_PLAYER_OK;
    if (!s.view) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
    status = s.view->setVisible(visible);
  }
  // After the lock is released: the JS thread's after-task work can then clear a view that has
  // just been hidden.
  s.wake();
  return status;
}

TavrinPlayerStatus PlayerPresentation::viewDetach() {
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (!s.attached) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  s.attached = false;
  s.shown = false;
  s.host.publish->noteHidden();
  // The window keeps its view. With `attached` now false, restoreHole will have nothing to bring
  // back when it closes.
  if (s.window) return TAVRIN_PLAYER_OK;
  return s.dropView();
}

TavrinPlayerStatus PlayerPresentation::viewSetMenu(const TavrinPlayerMenuItem* items, uint32_t count,
                                                   const char* title) {
  if (!items && count > 0) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  // The menu goes to whichever view is on show, which may be the window's; it is not kept for a
  // view made later.
  if (!s.view) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  return s.view->setMenu(items, count, title);
}

TavrinPlayerStatus PlayerPresentation::choosePath(const TavrinPlayerPathRequest* request) {
  if (!readSized(request)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (!s.view) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  // The view mutex stays held until the view returns, so other view calls wait that long.
  return s.view->choosePath(*request);
}

TavrinPlayerStatus PlayerPresentation::viewTick() {
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (s.frameSinkWhilePerforming()) return TAVRIN_PLAYER_OK;
  // Without a view this answers INVALID_ARGUMENT, not the NOT_IMPLEMENTED of the calls above.
  return s.view ? s.view->tick() : TavrinPlayerStatus(TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TavrinPlayerStatus PlayerPresentation::viewSetScreen(int x, int y, bool focused) {
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (s.frameSinkWhilePerforming()) return TAVRIN_PLAYER_OK;
  return s.view ? s.view->setScreen(x, y, focused) : TavrinPlayerStatus(TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TavrinPlayerStatus PlayerPresentation::displays(TavrinPlayerDisplayCallback callback, void* user) {
  if (!callback) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // The services are const after construction, so no lock is needed.
  const PlayerWindowPlatform* platform = state_->services.windowPlatform;
  if (!platform || !platform->displays) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  return platform->displays(callback, user);
}

TavrinPlayerStatus PlayerPresentation::windowOpen(const TavrinPlayerWindowConfig* config) {
  const auto options = PlayerWindowOptions::read(config);
  if (!options) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  State& s = *state_;
  const PlayerWindowPlatform* platform = s.services.windowPlatform;
  if (!platform || !platform->open) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  // Declared before the lock: a window that is given up is destroyed after the lock is released, since its
  // event thread may be waiting for the lock in `resized` while the destructor joins it.
  std::unique_ptr<PlayerWindow> opened;
  std::lock_guard lock(s.viewMutex);
  if (s.window) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  PlayerWindowHost windowHost;
  // Only tells the host. The window and its view stay in place until windowClose or closeViews.
  windowHost.closed = [postEvent = s.host.postEvent] {
    if (postEvent) postEvent(windowClosedJson());
  };
  // Waits while windowOpen holds the view mutex, so the platform must not call it from inside
  // `open` on the opening thread: the mutex is not recursive. The reference to the state holds,
  // since closeViews destroys the window while the state still exists.
  windowHost.resized = [&s](double width, double height, double scale) {
    std::lock_guard resizeLock(s.viewMutex);
    // A resize that waited for the lock during windowClose finds no window here and so leaves the
    // restored host view alone.
    if (s.window && s.view) s.view->setFrame(0, 0, width, height, scale);
  };
  if (const TavrinPlayerStatus status = platform->open(*options, std::move(windowHost), opened);
      status != TAVRIN_PLAYER_OK)
    return status;
  if (!opened) return TAVRIN_PLAYER_FAILED;
  // The host's view goes only once the window is open, so a failed open leaves it untouched. The
  // status is ignored because there may have been no view.
  s.dropView();
  TavrinPlayerViewAttach placement = opened->viewAttach();
  placement.size = sizeof placement;
  placement.windowSystem = 0;
  placement.context = 0;
  // routeViewEvent hands cursor, key, focus and text input messages only to a view that takes
  // input.
  placement.takesInput = 1;
  if (const TavrinPlayerStatus status = s.attachView(placement); status != TAVRIN_PLAYER_OK) {
    // `window` is still null, so the host's view comes back as though no window had been opened,
    // and `opened` is destroyed after the lock.
    s.restoreHole();
    return status;
  }
  s.window = std::move(opened);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerPresentation::windowClose() {
  State& s = *state_;
  std::unique_ptr<PlayerWindow> closing;  // destroyed after the lock, as in windowOpen
  std::lock_guard lock(s.viewMutex);
  if (!s.window) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  // The view is detached while its window still exists.
  s.dropView();
  closing = std::move(s.window);
  // The host's view returns before the window is destroyed at the end of the call. A failure shows
  // as a diagnostic, not in the status.
  s.restoreHole();
  return TAVRIN_PLAYER_OK;
}

void PlayerPresentation::publishSurface(PlayerSurfaceSource source) { state_->publishSurface(std::move(source)); }

void PlayerPresentation::syncSurface() {
  State& s = *state_;
  if (!s.presenter) return;
  PlayerSurfaceSource source;
  {
    std::lock_guard lock(s.surfaceMutex);
    if (s.generation == s.appliedGeneration) return;
    // Copied out so that setSource, which tears down the old surface, runs without the mutex and
    // publishing threads need not wait for it.
    source = s.surface;
    s.appliedGeneration = s.generation;
  }
  s.presenter->setSource(std::move(source));
}

PresentResult PlayerPresentation::present(jsi::Runtime& runtime, const jsi::Value& value) {
  State& s = *state_;
  if (s.presentHook) s.presentHook(runtime, value);
  syncSurface();
  const PresentResult result = s.presenter ? s.presenter->present(runtime, value) : PresentResult::unshown;
  // A presented frame goes on even when the host's view is hidden or absent, as with the
  // performance window. Otherwise a player that is not shown neither records its adapter nor
  // publishes.
  if (result != PresentResult::presented && !s.shown) return result;
  const bool publishing = s.host.publish->attached();
  {
    std::lock_guard lock(s.adapterMutex);
    // Once the adapter is known and nobody takes published frames, the canvas need not be read a
    // second time.
    if (s.adapterRecorded && !publishing) return result;
  }
  const std::shared_ptr<PlayerCanvasState> canvas = s.services.readCanvas ? s.services.readCanvas(runtime, value) : nullptr;
  if (!canvas || !canvas->device || !canvas->currentTexture) return result;
  if (!canvasTextureProblem(*canvas).empty()) return result;
  {
    std::lock_guard lock(s.adapterMutex);
    if (!s.adapterRecorded) {
      TavrinPlayerGpuAdapter record{};
      record.size = sizeof record;
      s.adapterStatus = readGpuAdapter(canvas->device.get(), record);
      s.adapter = record;
      s.adapterRecorded = true;
    }
  }
  if (publishing) {
    // Hands over the canvas's own texture, so published frames do not depend on the size or format
    // of the view's surface.
    s.host.publish->publish(gpuPublishCanvas(canvas->device->device(), canvas->currentTexture->texture(),
                                             rnwgpu::async::RuntimeContext::get(runtime)),
                            uint64_t(steadyNanos()));
  }
  return result;
}

void PlayerPresentation::routeViewEvent(std::string_view line) {
  // The line is parsed before the lock, so that messages meant for others do not wait for the view
  // mutex.
  const auto cursor = readCursorEvent(line);
  const auto keyResult = readKeyResultEvent(line);
  const auto focus = readFocusEvent(line);
  const auto textInput = readTextInputEvent(line);
  if (!cursor && !keyResult && !focus && !textInput) return;
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (!s.view || !s.view->takesInput()) return;
  if (cursor) s.view->setCursor(*cursor);
  if (keyResult) s.view->keyResult(keyResult->first, keyResult->second);
  if (focus) s.view->setKeyFocus(*focus);
  if (textInput) s.view->setTextInput(*textInput);
}

void PlayerPresentation::resendView() {
  State& s = *state_;
  std::lock_guard lock(s.viewMutex);
  if (s.view) s.view->resendView();
}

void PlayerPresentation::retrySkipped(jsi::Runtime& runtime) {
  // The presenter is null once destroyOnJsThread has run; the calls below check for the same
  // reason.
  if (state_->presenter) state_->presenter->retrySkipped(runtime);
}

void PlayerPresentation::clearIfHidden(jsi::Runtime& runtime) {
  if (state_->presenter) state_->presenter->clearIfHidden(runtime);
}

void PlayerPresentation::resetPresenter() {
  if (state_->presenter) state_->presenter->reset();
}

void PlayerPresentation::sweepFrameBuffers() { state_->frameBuffers->sweep(); }

void PlayerPresentation::setPresentHook(PresentFunction hook) { state_->presentHook = std::move(hook); }

void PlayerPresentation::setSurfaceHook(std::function<void(jsi::Runtime&, void*, void*)> hook) {
  if (state_->presenter) state_->presenter->setSurfaceHook(std::move(hook));
}

TavrinPlayerStatus PlayerPresentation::publishAttach(TavrinPlayerPublishTarget target,
                                                     const TavrinPlayerPublishSink* sink) {
  if (!sink) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  return state_->host.publish->attach(target, *sink);
}

TavrinPlayerStatus PlayerPresentation::publishDetach(TavrinPlayerPublishTarget target) {
  return state_->host.publish->detach(target);
}

std::vector<PublishState> PlayerPresentation::publishStates() const { return state_->host.publish->states(); }

// Joins one entry per target with "; ", each in the form "<target> route cpu frames 10 skipped 1
// failed 0"; without targets the text is "none".
std::string PlayerPresentation::publishReport() const {
  const std::vector<PublishState> states = publishStates();
  if (states.empty()) return std::string(kNoPublishTargets);
  std::string report;
  for (const PublishState& state : states) {
    if (!report.empty()) report += "; ";
    report += toString(state.target);
    report += state.mode == PlayerPublishSinkIn::kModeSharedTexture ? " route shared" : " route cpu";
    report += " frames " + std::to_string(state.published);
    report += " skipped " + std::to_string(state.skipped);
    report += " failed " + std::to_string(state.failed);
  }
  return report;
}

TavrinPlayerStatus PlayerPresentation::gpuAdapter(TavrinPlayerGpuAdapter* record) {
  if (!readSized<TavrinPlayerGpuAdapter>(record)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  State& s = *state_;
  std::lock_guard lock(s.adapterMutex);
  // Nothing is recorded until a present has met a usable canvas. The caller's record is written
  // only when the adapter was read successfully.
  if (!s.adapterRecorded) return TAVRIN_PLAYER_UNAVAILABLE;
  if (s.adapterStatus == TAVRIN_PLAYER_OK) std::memcpy(record, &s.adapter, sizeof s.adapter);
  return s.adapterStatus;
}

TavrinPlayerStatus PlayerPresentation::frameRelease(uint32_t bufferId, int fenceFd) {
  const TavrinPlayerStatus status = state_->frameBuffers->release(bufferId, fenceFd);
  // A refused release changes nothing, so the JS thread is woken for an accepted one alone.
  if (status == TAVRIN_PLAYER_OK) state_->wake();
  return status;
}

void PlayerPresentation::closeViews() {
  State& s = *state_;
  std::unique_ptr<PlayerWindow> closing;  // destroyed after the lock, as in windowOpen
  std::lock_guard lock(s.viewMutex);
  // Unlike dropView, this publishes no empty source and leaves the clock alone; the presenter lets
  // go of its surface when it is reset or destroyed. A second call finds nothing to do.
  if (s.view) {
    s.view->detach();
    s.view.reset();
  }
  closing = std::move(s.window);
  s.attached = false;
  s.shown = false;
}

void PlayerPresentation::clearPublish() { state_->host.publish->clear(); }

void PlayerPresentation::destroyOnJsThread() {
  State& s = *state_;
  {
    std::lock_guard lock(s.presenterMutex);
    // Goes before the frame buffers, since its source may hold a sink target that shares them.
    s.presenter.reset();
  }
  s.frameBuffers->destroy();
}

std::array<uint64_t, 9> PlayerPresentation::presenterStats() const {
  // Keeps the presenter from being destroyed in the middle of the read; after teardown the result
  // is all zeros.
  std::lock_guard lock(state_->presenterMutex);
  if (!state_->presenter) return {};
  return state_->presenter->stats();
}

const std::shared_ptr<PlayerAccessibility>& PlayerPresentation::accessibility() const { return state_->accessibility; }
const std::shared_ptr<PlayerFrameBuffers>& PlayerPresentation::frameBuffers() const { return state_->frameBuffers; }

}  // namespace tavrin::player
