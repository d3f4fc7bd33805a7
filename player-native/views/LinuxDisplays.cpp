/*
 * Asks the X server through RandR which outputs it drives and hands the kept ones to a callback.
 * Data moves in three steps: randrCandidates copies the replies into plain structs, selectOutputs
 * filters and orders them without touching the connection, and listLinuxDisplays turns the result
 * into callback records. A failed RandR query does not fail the listing: it drops one output or
 * leads to the whole-screen fallback.
 */
#include "views/LinuxDisplays.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tavrin::player {

namespace {

constexpr const char* kWholeScreenName = "Screen";

// xcb allocates replies with malloc, so they must go back through free, not delete.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// xcb_connect returns an object even when it fails, and that object needs xcb_disconnect too, so
// the early error return is covered as well.
struct Connection {
  xcb_connection_t* connection;
  ~Connection() { xcb_disconnect(connection); }
};

std::vector<OutputCandidate> randrCandidates(xcb_connection_t* c, const xcb_screen_t& screen) {
  std::vector<OutputCandidate> candidates;
  // This block belongs to the connection's cache and must not be freed, hence no Reply wrapper.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (!extension || !extension->present) return candidates;
  // The "current" request returns the configuration the server already holds, without a slow probe
  // of the hardware.
  auto resources = reply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, screen.root), nullptr));
  if (!resources) return candidates;
  auto primary = reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen.root), nullptr));
  // Without a reply XCB_NONE matches no real output id, so no candidate becomes primary.
  const xcb_randr_output_t primaryOutput = primary ? primary->output : XCB_NONE;
  const xcb_timestamp_t timestamp = resources->config_timestamp;
  const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    auto info = reply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, ids[i], timestamp), nullptr));
    if (!info) continue;
    OutputCandidate candidate;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    const int nameLength = xcb_randr_get_output_info_name_length(info.get());
    // RandR names carry a length and no terminating NUL.
    candidate.name.assign(name, size_t(std::max(nameLength, 0)));
    candidate.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    candidate.hasCrtc = info->crtc != XCB_NONE;
    candidate.primary = ids[i] == primaryOutput;
    // The CRTC is asked only of outputs that can be kept.
    if (candidate.connected && candidate.hasCrtc) {
      auto crtc = reply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, timestamp), nullptr));
      // The output is dropped here, because its position and size are unknown.
      if (!crtc) continue;
      candidate.x = crtc->x;
      candidate.y = crtc->y;
      candidate.width = crtc->width;
      candidate.height = crtc->height;
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace

std::vector<Output> selectOutputs(const std::vector<OutputCandidate>& candidates, uint16_t screenWidth,
                                  uint16_t screenHeight) {
  std::vector<Output> outputs;
  for (const OutputCandidate& c : candidates)
    if (c.connected && c.hasCrtc && c.width != 0 && c.height != 0)
      outputs.push_back(Output{c.name, c.x, c.y, c.width, c.height, c.primary});
  if (outputs.empty()) outputs.push_back(Output{kWholeScreenName, 0, 0, screenWidth, screenHeight, true});
  // Stable, so the others keep their order: A, B (primary), C becomes B, A, C.
  std::stable_partition(outputs.begin(), outputs.end(), [](const Output& o) { return o.primary; });
  return outputs;
}

std::vector<Output> listOutputs(xcb_connection_t* connection, const xcb_screen_t& screen) {
  return selectOutputs(randrCandidates(connection, screen), screen.width_in_pixels, screen.height_in_pixels);
}

TavrinPlayerStatus listLinuxDisplays(TavrinPlayerDisplayCallback callback, void* user) {
  // Declared outside the block so that the connection is closed before the first callback runs,
  // while the names stay alive for it.
  std::vector<Output> outputs;
  {
    Connection c{xcb_connect(nullptr, nullptr)};
    if (xcb_connection_has_error(c.connection)) return TAVRIN_PLAYER_FAILED;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.connection)).data;
    if (!screen) return TAVRIN_PLAYER_FAILED;
    outputs = listOutputs(c.connection, *screen);
  }
  for (uint32_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    TavrinPlayerDisplay display{};
    display.index = i;
    // Points into outputs, which dies on return; a callback that keeps the name must copy it.
    display.name = o.name.c_str();
    display.x = o.x;
    display.y = o.y;
    display.width = o.width;
    display.height = o.height;
    display.scale = 1.0;
    display.primary = o.primary ? 1 : 0;
    callback(user, &display);
  }
  return TAVRIN_PLAYER_OK;
}

}  // namespace tavrin::player
