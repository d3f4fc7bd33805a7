// The per-runtime drawing state behind the drawing binding: the drawing context, the fonts, the caches and
// the counters of replays and ops; and the replay of one display list into one canvas texture. JS thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/FilterCache.h"
#include "display/ImageCache.h"
#include "display/Paragraph.h"
#include "display/PathStyle.h"
#include "display/PlayerDrawContext.h"
#include "display/PlayerFonts.h"
#include "gpu/PlayerTextureReadback.h"

namespace tavrin::player {
class PlayerGpu;
}

namespace tavrin::player::display {

struct PlayerSkia {
  PlayerDrawContext context;
  PlayerFonts fonts;
  // A long paragraph gives up its making once the running call's time limit passed.
  ParagraphCache paragraphs{fonts, [this] { return timeUp && timeUp(); }};
  PathCache paths;
  PathStyleCache styles;
  FilterCache filters;
  ImageCache images;
  std::uint64_t replays = 0;
  std::uint64_t ops = 0;
  // The buffer the target is read back through, kept for the next replay of the same size on the same context.
  PlayerReadbackStaging ground;
  std::uint64_t groundContext = 0;
  // Where a warning about an op a replay left out goes (may be empty), and what was told already: each op and
  // reason once for the runtime's life, however many frames repeat it.
  std::function<void(const std::string&)> warn;
  std::set<std::string> leftOutTold;
  // True once the running call's time limit passed (may be empty): long drawing gives up then.
  std::function<bool()> timeUp;

  void tellLeftOut(DisplayOp op, const std::string& reason);

  // The images first (their textures belong to the context), then the other caches, then the context.
  void clear();
};

// Reads what texture holds into raster, a cairo ARGB32 image of the texture's size, in one pass over the mapped
// rows. False with error set when the read fails or the sizes differ. staging, when given, is reused and kept.
bool readIntoRaster(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture, cairo_surface_t* raster,
                    PlayerReadbackStaging* staging, std::string& error);

// What a read back of the canvas texture would give (RGBA rows), answered from the raster of the last replay
// into it when nothing can have written it since; false when that is not known.
bool readDrawnCanvas(const PlayerSkia& skia, const std::shared_ptr<rnwgpu::GPUDevice>& device,
                     const std::shared_ptr<rnwgpu::GPUTexture>& texture, PixelBytes& rgba);

// Draws list into the target texture of device and submits the upload without waiting; the message of the
// first stage that fails, or nothing. What the texture holds is read back first, so the list draws over it.
std::optional<std::string> replayDisplayList(PlayerSkia& skia, PlayerGpu& gpu,
                                             const std::shared_ptr<rnwgpu::GPUDevice>& device, const DisplayList& list,
                                             const DisplayTarget& target);

}  // namespace tavrin::player::display
