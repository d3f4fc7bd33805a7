// The Linux window platform. Performance windows are not built yet: opening one answers "not implemented",
// while the display list is real so that a host can already offer the displays.
#include "views/LinuxDisplays.h"
#include "views/PlayerWindow.h"

namespace tavrin::player {

namespace {

TavrinPlayerStatus openLinuxWindow(const PlayerWindowOptions&, PlayerWindowHost, std::unique_ptr<PlayerWindow>&) {
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

constexpr PlayerWindowPlatform kLinuxPlayerWindows{&openLinuxWindow, &listLinuxDisplays};

}  // namespace

const PlayerWindowPlatform* playerWindowPlatform() { return &kLinuxPlayerWindows; }

}  // namespace tavrin::player
