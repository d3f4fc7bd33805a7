#include "display/PlayerSkia.h"

#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "gpu/PlayerTextureReadback.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kCannotDrawInto = "the target cannot be drawn into by Skia";

// Premultiplied RGBA bytes, as a read-back gives them, into the surface's ARGB32 words.
void copyInto(cairo_surface_t* raster, const PlayerTextureBytes& read) {
  cairo_surface_flush(raster);
  unsigned char* data = cairo_image_surface_get_data(raster);
  const int stride = cairo_image_surface_get_stride(raster);
  for (std::uint32_t y = 0; y < read.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * y);
    const std::uint8_t* rgba = read.bytes.data() + std::size_t(read.width) * 4 * y;
    for (std::uint32_t x = 0; x < read.width; ++x, rgba += 4)
      row[x] = std::uint32_t(rgba[3]) << 24 | std::uint32_t(rgba[0]) << 16 | std::uint32_t(rgba[1]) << 8 | rgba[2];
  }
  cairo_surface_mark_dirty(raster);
}

}  // namespace

void PlayerSkia::clear() {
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
  if (auto fault = validateDisplayList(list)) return fault;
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
  std::shared_ptr<DrawSurface> surface =
      recorder->makeSurface(texture, texture.format(), std::uint32_t(target.width), std::uint32_t(target.height));
  if (!surface) return kCannotDrawInto;
  // What the texture holds, WebGPU drawing of this frame included, is the ground the list draws on.
  std::optional<PlayerTextureBytes> held = readPlayerTexture(gpu, device->device(), texture, message);
  if (!held || held->width != surface->width() || held->height != surface->height()) {
    recorder->snap();  // nothing of this replay may reach a later upload
    return held ? std::string(kCannotDrawInto) : message;
  }
  copyInto(surface->raster(), *held);
  // A canvas the list draws is read back as it stands in the queue: premultiplied, no mipmaps.
  const auto readCanvas = [&gpu, &device](const DisplayTarget& canvas) -> std::shared_ptr<ImageTexture> {
    if (!canvas.texture || !canvas.texture->texture()) return nullptr;
    std::string error;
    std::optional<PlayerTextureBytes> read = readPlayerTexture(gpu, device->device(), canvas.texture->texture(), error);
    if (!read || read->width == 0 || read->height == 0) return nullptr;
    auto image = std::make_shared<RasterImage>(read->width, read->height);
    for (std::size_t i = 0; i < image->pixels.size(); ++i) {
      const std::uint8_t* rgba = read->bytes.data() + i * 4;
      image->pixels[i] = std::uint32_t(rgba[3]) << 24 | std::uint32_t(rgba[0]) << 16 | std::uint32_t(rgba[1]) << 8 | rgba[2];
    }
    return ImageTexture::make(std::move(image), false);
  };
  DisplayResources resources{skia.paths, skia.styles, skia.paragraphs, skia.filters, skia.images, readCanvas};
  const std::optional<std::string> failed = playDisplayList(list, resources, surface->raster(), skia.ops);
  ++skia.replays;
  surface.reset();
  std::unique_ptr<DrawRecording> recording = recorder->snap();
  if (failed) return failed;  // nothing of a broken raster is uploaded
  if (!skia.context.submit(std::move(recording), message)) return message;
  return std::nullopt;
}

}  // namespace tavrin::player::display
