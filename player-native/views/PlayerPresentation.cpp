// Interim: every call answers "not built" until the presentation lands.
#include "views/PlayerPresentation.h"

namespace tavrin::player {

class PlayerPublish {};

std::shared_ptr<PlayerPublish> makePlayerPublish() { return std::make_shared<PlayerPublish>(); }

struct PlayerPresentation::State {
  PresentationHost host;
  std::shared_ptr<PlayerAccessibility> accessibility;
  std::shared_ptr<PlayerFrameBuffers> frameBuffers;
};

PlayerPresentation::PlayerPresentation(PresentationHost host)
    : state_(std::make_unique<State>(State{std::move(host), {}, {}})) {}
PlayerPresentation::~PlayerPresentation() = default;

TavrinPlayerStatus PlayerPresentation::viewAttach(const TavrinPlayerViewAttach*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewSetFrame(double, double, double, double, double) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewSetVisible(bool) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewDetach() { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewSetMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::choosePath(const TavrinPlayerPathRequest*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewTick() { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::viewSetScreen(int, int, bool) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::displays(TavrinPlayerDisplayCallback, void*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::windowOpen(const TavrinPlayerWindowConfig*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::windowClose() { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::publishAttach(TavrinPlayerPublishTarget, const TavrinPlayerPublishSink*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::publishDetach(TavrinPlayerPublishTarget) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
std::vector<PublishState> PlayerPresentation::publishStates() const { return {}; }
std::string PlayerPresentation::publishReport() const { return "none"; }
TavrinPlayerStatus PlayerPresentation::gpuAdapter(TavrinPlayerGpuAdapter*) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
TavrinPlayerStatus PlayerPresentation::frameRelease(uint32_t, int) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }
void PlayerPresentation::syncSurface() {}
PresentResult PlayerPresentation::present(jsi::Runtime&, const jsi::Value&) { return PresentResult::unshown; }
void PlayerPresentation::routeViewEvent(std::string_view) {}
void PlayerPresentation::resendView() {}
void PlayerPresentation::retrySkipped(jsi::Runtime&) {}
void PlayerPresentation::clearIfHidden(jsi::Runtime&) {}
void PlayerPresentation::resetPresenter() {}
void PlayerPresentation::sweepFrameBuffers() {}
void PlayerPresentation::setPresentHook(PresentFunction) {}
void PlayerPresentation::setSurfaceHook(std::function<void(jsi::Runtime&, void*, void*)>) {}
void PlayerPresentation::closeViews() {}
void PlayerPresentation::clearPublish() {}
void PlayerPresentation::destroyOnJsThread() {}
std::array<uint64_t, 9> PlayerPresentation::presenterStats() const { return {}; }
const std::shared_ptr<PlayerAccessibility>& PlayerPresentation::accessibility() const { return state_->accessibility; }
const std::shared_ptr<PlayerFrameBuffers>& PlayerPresentation::frameBuffers() const { return state_->frameBuffers; }

}  // namespace tavrin::player
