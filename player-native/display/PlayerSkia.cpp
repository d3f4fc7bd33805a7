#include "display/PlayerSkia.h"

#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "gpu/PlayerTextureReadback.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kCannotDrawInto = "the target cannot be drawn into by Skia";

// One row of 8-bit RGBA or BGRA texels, premultiplied, into cairo's ARGB32 words.
void texelsToWords(const std::uint8_t* texels, std::uint32_t count, bool bgra, std::uint32_t* words) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  packTexels(reinterpret_cast<const std::uint32_t*>(texels), count, bgra, reinterpret_cast<std::uint8_t*>(words));
#else
  const int red = bgra ? 2 : 0, blue = bgra ? 0 : 2;
  for (std::uint32_t x = 0; x < count; ++x, texels += 4)
    words[x] = std::uint32_t(texels[3]) << 24 | std::uint32_t(texels[red]) << 16 | std::uint32_t(texels[1]) << 8 |
               texels[blue];
#endif
}

// The number of ops when none of them draws (saves, restores, transforms and clips alone), so the list
// leaves every pixel as it is; none otherwise.
std::optional<std::uint64_t> countOpsIfNoneDraws(const DisplayList& list) {
  std::uint64_t count = 0;
  for (std::size_t position = 0; position < list.ops.size(); position += 2 + std::size_t(list.ops[position + 1])) {
    if (!changesStateOnly(static_cast<DisplayOp>(std::uint32_t(list.ops[position])))) return std::nullopt;
    ++count;
  }
  return count;
}

}  // namespace

bool readIntoRaster(PlayerGpu& gpu, const wgpu::Device& device, const wgpu::Texture& texture, cairo_surface_t* raster,
                    PlayerReadbackStaging* staging, std::string& error) {
  cairo_surface_flush(raster);
  unsigned char* data = cairo_image_surface_get_data(raster);
  const int stride = cairo_image_surface_get_stride(raster);
  const auto width = std::uint32_t(cairo_image_surface_get_width(raster));
  const auto height = std::uint32_t(cairo_image_surface_get_height(raster));
  bool fits = true;
  const bool read = readPlayerTextureBands(gpu, device, texture, staging, [&](const PlayerTextureRows& rows) {
    fits = fits && rows.width == width && rows.fullHeight == height;
    if (!fits) return;
    for (std::uint32_t y = 0; y < rows.height; ++y)
      texelsToWords(rows.data + rows.pitch * y, width, rows.bgra,
                    reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * (rows.top + y)));
  }, error);
  cairo_surface_mark_dirty(raster);
  if (read && !fits) error = kCannotDrawInto;
  return read && fits;
}

void PlayerSkia::tellLeftOut(DisplayOp op, const std::string& reason) {
  std::string message = std::string("a display list's ") + displayOpName(op) + " op was left out: " + reason;
  if (!leftOutTold.insert(message).second || !warn) return;
  warn(message);
}

void PlayerSkia::clear() {
  ground = {};
  images.clear();
  paragraphs.clear();
  paths.clear();
  styles.clear();
  filters.clear();
  context.reset();
}

std::optional<std::string> replayDisplayList(PlayerSkia& skia, PlayerGpu& gpu,
                                             const std::shared_ptr<rnwgpu::GPUDevice>& device, const DisplayList& list,
                                             const DisplayTarget& target) {
  CostMeter meter(skia.timeUp);
  if (auto fault = validateDisplayList(list, &meter)) return fault;
  std::string message;
  DrawRecorder* recorder = skia.context.acquire(
      device,
      [&skia] {
        skia.images.dropTextures();
        skia.filters.clear();
      },
      message);
  if (!recorder) return message;
  if (!target.texture || !target.texture->texture() || target.width <= 0 || target.height <= 0)
    return kCannotDrawInto;
  const wgpu::Texture& texture = target.texture->texture();
  const std::string format = texture.format();
  const auto width = std::uint32_t(target.width), height = std::uint32_t(target.height);
  if (!DrawRecorder::drawable(format, width, height)) return kCannotDrawInto;
  // A list that cannot change a pixel moves none: the texture keeps what it holds, and so does its raster,
  // which goes on answering reads of the canvas.
  const std::optional<std::uint64_t> count = countOpsIfNoneDraws(list);
  if (count && !(skia.timeUp && skia.timeUp())) {
    recorder->discard();
    skia.ops += *count;
    ++skia.replays;
    if (!skia.context.submit(recorder->snap(), message)) return message;
    return std::nullopt;
  }
  // The raster is kept for the canvas's texture: the read below writes every pixel of it, unless it holds
  // the texture already.
  std::shared_ptr<DrawSurface> surface =
      recorder->makeSurface(texture, format, width, height, std::weak_ptr<const void>(target.texture));
  if (!surface) return kCannotDrawInto;
  // What the texture holds, WebGPU drawing of this frame included, is the ground the list draws on.
  if (skia.groundContext != skia.context.contextsCreated()) {
    skia.ground = {};  // made on another device
    skia.groundContext = skia.context.contextsCreated();
  }
  if (!surface->holdsTarget() &&
      !readIntoRaster(gpu, device->device(), texture, surface->raster(), &skia.ground, message)) {
    recorder->discard();  // nothing of this replay may reach a later upload
    return message;
  }
  // A canvas the list draws is read back as it stands in the queue: premultiplied, no mipmaps.
  const auto readCanvas = [&gpu, &device](const DisplayTarget& canvas) -> std::shared_ptr<ImageTexture> {
    if (!canvas.texture || !canvas.texture->texture()) return nullptr;
    const wgpu::Texture& texture = canvas.texture->texture();
    std::shared_ptr<RasterImage> image;
    std::string error;
    const bool read = readPlayerTextureBands(gpu, device->device(), texture, nullptr, [&](const PlayerTextureRows& rows) {
      if (rows.top == 0) image = std::make_shared<RasterImage>(rows.width, rows.fullHeight);
      for (std::uint32_t y = 0; y < rows.height; ++y)
        texelsToWords(rows.data + rows.pitch * y, rows.width, rows.bgra,
                      image->pixels.data() + std::size_t(rows.width) * (rows.top + y));
    }, error);
    if (!read || !image) return nullptr;
    return ImageTexture::make(std::move(image), false);
  };
  DisplayResources resources{skia.paths,  skia.styles, skia.paragraphs, skia.filters, skia.images, readCanvas,
                             [&skia](DisplayOp op, const std::string& reason) { skia.tellLeftOut(op, reason); },
                             skia.timeUp};
  const std::optional<std::string> failed = playDisplayList(list, resources, surface->raster(), skia.ops);
  ++skia.replays;
  surface.reset();
  if (failed) {
    recorder->discard();  // nothing of a broken or unfinished raster is uploaded
    return failed;
  }
  if (!skia.context.submit(recorder->snap(), message)) return message;
  return std::nullopt;
}

bool readDrawnCanvas(const PlayerSkia& skia, const std::shared_ptr<rnwgpu::GPUDevice>& device,
                     const std::shared_ptr<rnwgpu::GPUTexture>& texture, PixelBytes& rgba) {
  const DrawRecorder* recorder = skia.context.recorderFor(device);
  if (!recorder || !texture || !texture->texture() || texture->destroyed()) return false;
  const wgpu::Texture& held = texture->texture();
  return recorder->readUploaded(std::weak_ptr<const void>(texture), held.width(), held.height(), rgba);
}

}  // namespace tavrin::player::display
