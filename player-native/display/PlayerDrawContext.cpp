#include "display/PlayerDrawContext.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <optional>

#include "gpu/GPUDevice.h"
#include "gpu/PlayerTextureReadback.h"
#include "tavrin/js/AnyThreadBuffer.h"

namespace tavrin::player::display {
namespace {

// Programs see these texts.
constexpr const char* kCannotRun = "Skia Graphite cannot run on the player's device";
constexpr const char* kNoRecorder = "Skia Graphite made no recorder";
constexpr const char* kNothingRecorded = "nothing was recorded";
constexpr const char* kRefused = "Skia Graphite refused the recording";
constexpr const char* kNotSubmitted = "Skia Graphite did not submit";

std::atomic<std::uint64_t> nextContextId{1};

}  // namespace

// One device's queue, and the identity its recorder's recordings carry.
class PlayerDrawContext::Context {
 public:
  // Null when the device is gone, lost, or has no queue.
  static std::unique_ptr<Context> make(const std::shared_ptr<rnwgpu::GPUDevice>& device) {
    if (!device || !device->device() || device->isLost()) return nullptr;
    wgpu::Queue queue;
    try {
      queue = device->device().getQueue();
    } catch (const std::exception&) {
      return nullptr;
    }
    if (!queue) return nullptr;
    return std::unique_ptr<Context>(new Context(device, std::move(queue)));
  }

  std::uint64_t id() const { return id_; }
  bool deviceLost() const { return device_->isLost(); }

  bool insert(const DrawRecording& recording) {
    try {
      for (const DrawRecording::Upload& upload : recording.uploads) {
        if (!upload.bytes) continue;
        queue_.writeTexture({upload.target, 0, {}}, upload.bytes, upload.bytesPerRow, upload.height,
                            {upload.width, upload.height, 1});
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Hands the uploads to the GPU now rather than at the next submission of someone else.
  bool submit() {
    try {
      queue_.submit({});
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

 private:
  Context(std::shared_ptr<rnwgpu::GPUDevice> device, wgpu::Queue queue)
      : device_(std::move(device)), queue_(std::move(queue)) {}

  const std::uint64_t id_ = nextContextId.fetch_add(1);
  std::shared_ptr<rnwgpu::GPUDevice> device_;
  wgpu::Queue queue_;
};

DrawSurface::~DrawSurface() { cairo_surface_destroy(raster_); }

namespace {

std::size_t rasterBytes(cairo_surface_t* raster) {
  return std::size_t(cairo_image_surface_get_stride(raster)) * std::size_t(cairo_image_surface_get_height(raster));
}

bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

DrawRecorder::~DrawRecorder() {
  for (Kept& kept : kept_) cairo_surface_destroy(kept.raster);
}

std::size_t DrawRecorder::keptBytes() const {
  std::size_t bytes = 0;
  for (const Kept& kept : kept_) bytes += rasterBytes(kept.raster);
  return bytes;
}

void DrawRecorder::release(std::size_t index) {
  cairo_surface_destroy(kept_[index].raster);
  kept_.erase(kept_.begin() + std::ptrdiff_t(index));
}

// The owner's kept raster when it has that size, a new reference; null otherwise, its raster of another size
// let go. The caller draws on it, so from now on it is no upload's.
cairo_surface_t* DrawRecorder::keptRaster(const std::weak_ptr<const void>& owner, std::uint32_t width,
                                          std::uint32_t height, bool bgra, bool& holdsTarget) {
  holdsTarget = false;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (!sameOwner(kept_[i].owner, owner)) continue;
    cairo_surface_t* raster = kept_[i].raster;
    if (cairo_image_surface_get_width(raster) == int(width) && cairo_image_surface_get_height(raster) == int(height) &&
        cairo_surface_status(raster) == CAIRO_STATUS_SUCCESS) {
      kept_[i].used = calls_;
      holdsTarget = kept_[i].uploadedAt == wgpu::textureWrites() && kept_[i].bgra == bgra;
      kept_[i].uploadedAt.reset();
      return cairo_surface_reference(raster);
    }
    release(i);
    return nullptr;
  }
  return nullptr;
}

void DrawRecorder::keep(const std::weak_ptr<const void>& owner, cairo_surface_t* raster) {
  if (rasterBytes(raster) > kMostKeptBytes) return;
  kept_.push_back({owner, cairo_surface_reference(raster), calls_, std::nullopt});
  // The least recently used go first, never the one just kept.
  while (kept_.size() > kMostKeptRasters || keptBytes() > kMostKeptBytes) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i + 1 < kept_.size(); ++i)
      if (kept_[i].used < kept_[oldest].used) oldest = i;
    release(oldest);
  }
}

bool DrawRecorder::drawable(std::string_view format, std::uint32_t width, std::uint32_t height) {
  // cairo's own limit on image surfaces.
  return (format == "bgra8unorm" || format == "rgba8unorm") && width > 0 && height > 0 && width <= 32767 &&
         height <= 32767;
}

namespace {

// An upload's bytes, in the target's order, back into the ARGB32 words they were made of.
void unpackTexels(cairo_surface_t* raster, bool bgra) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (bgra) return;  // ARGB32 words lie in memory as B, G, R, A
#endif
  unsigned char* data = cairo_image_surface_get_data(raster);
  const int stride = cairo_image_surface_get_stride(raster);
  const auto width = std::size_t(cairo_image_surface_get_width(raster));
  for (int y = 0, height = cairo_image_surface_get_height(raster); y < height; ++y) {
    auto* row = data + std::size_t(stride) * std::size_t(y);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    copyPixelRow(row, row, width, true);
#else
    auto* words = reinterpret_cast<std::uint32_t*>(row);
    const int red = bgra ? 2 : 0, blue = bgra ? 0 : 2;
    for (std::size_t x = 0; x < width; ++x, row += 4)
      words[x] = std::uint32_t(row[3]) << 24 | std::uint32_t(row[red]) << 16 | std::uint32_t(row[1]) << 8 | row[blue];
#endif
  }
  cairo_surface_mark_dirty(raster);
}

}  // namespace

std::shared_ptr<DrawSurface> DrawRecorder::makeSurface(const wgpu::Texture& target, std::string_view format,
                                                       std::uint32_t width, std::uint32_t height,
                                                       const std::weak_ptr<const void>& owner) {
  if (!drawable(format, width, height)) return nullptr;
  const bool bgra = format == "bgra8unorm";
  ++calls_;
  // Rasters of owners that are gone are let go first.
  for (std::size_t i = kept_.size(); i-- > 0;)
    if (kept_[i].owner.expired()) release(i);
  // An owner whose surface of this recording is not snapped yet gets a raster of its own.
  const auto drawnOn = [this](cairo_surface_t* raster) {
    return std::any_of(surfaces_.begin(), surfaces_.end(), [raster](const auto& s) { return s->raster() == raster; });
  };
  bool keepable = !owner.expired();
  for (const Kept& kept : kept_)
    if (sameOwner(kept.owner, owner) && drawnOn(kept.raster)) keepable = false;
  bool holdsTarget = false;
  cairo_surface_t* raster = keepable ? keptRaster(owner, width, height, bgra, holdsTarget) : nullptr;
  if (holdsTarget) unpackTexels(raster, bgra);
  if (!raster) {
    raster = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
    if (cairo_surface_status(raster) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(raster);
      return nullptr;
    }
    if (keepable) keep(owner, raster);
  }
  std::shared_ptr<DrawSurface> surface(new DrawSurface(target, width, height, bgra, raster, holdsTarget));
  surfaces_.push_back(surface);
  return surface;
}

namespace {

// The raster itself, its words turned into the texture's bytes in place; holds a reference to the surface,
// which any thread may drop (cairo counts references atomically). The queue copies the bytes before
// writeTexture returns, so a kept raster may be drawn on again at once.
class RasterBytes final : public tavrin::js::AnyThreadBuffer {
 public:
  explicit RasterBytes(cairo_surface_t* raster) : raster_(cairo_surface_reference(raster)) {}
  ~RasterBytes() override { cairo_surface_destroy(raster_); }
  std::size_t size() const override { return rasterBytes(raster_); }
  std::uint8_t* data() override { return cairo_image_surface_get_data(raster_); }

 private:
  cairo_surface_t* raster_;
};

}  // namespace

void packTexels(const std::uint32_t* words, std::size_t count, bool bgra, std::uint8_t* out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // ARGB32 words lie in memory as B, G, R, A.
  copyPixelRow(reinterpret_cast<const std::uint8_t*>(words), out, count, !bgra);
#else
  const int first = bgra ? 0 : 16, third = bgra ? 16 : 0;
  for (std::size_t i = 0; i < count; ++i, out += 4) {
    const std::uint32_t word = words[i];
    out[0] = std::uint8_t(word >> first);
    out[1] = std::uint8_t(word >> 8);
    out[2] = std::uint8_t(word >> third);
    out[3] = std::uint8_t(word >> 24);
  }
#endif
}

std::unique_ptr<DrawRecording> DrawRecorder::snap() {
  auto recording = std::make_unique<DrawRecording>();
  recording->context = context_;
  for (const auto& surface : surfaces_) {
    cairo_surface_t* raster = surface->raster();
    // A raster the drawing library gave up on has no pixels to send.
    if (cairo_surface_status(raster) != CAIRO_STATUS_SUCCESS) continue;
    cairo_surface_flush(raster);
    const std::uint32_t width = surface->width(), height = surface->height();
    const int stride = cairo_image_surface_get_stride(raster);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const bool inTargetOrder = surface->bgra();
#else
    const bool inTargetOrder = false;
#endif
    // In place: whoever draws on the raster next writes all of it first.
    unsigned char* data = cairo_image_surface_get_data(raster);
    if (!inTargetOrder)
      for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = data + std::size_t(stride) * y;
        packTexels(reinterpret_cast<const std::uint32_t*>(row), width, surface->bgra(), row);
      }
    cairo_surface_mark_dirty(raster);
    recording->uploads.push_back({surface->target(), width, height, std::uint32_t(stride),
                                  std::make_shared<RasterBytes>(raster), raster, surface->bgra()});
  }
  surfaces_.clear();
  return recording;
}

void DrawRecorder::uploaded(const DrawRecording& recording) {
  if (recording.context != context_) return;
  const std::uint64_t writes = wgpu::textureWrites();
  for (const DrawRecording::Upload& upload : recording.uploads)
    for (Kept& kept : kept_)
      if (kept.raster == upload.raster && upload.bytes) {
        kept.uploadedAt = writes;
        kept.bgra = upload.bgra;
      }
}

bool DrawRecorder::readUploaded(const std::weak_ptr<const void>& owner, std::uint32_t width, std::uint32_t height,
                                PixelBytes& rgba) const {
  if (owner.expired()) return false;
  for (const Kept& kept : kept_) {
    if (!sameOwner(kept.owner, owner)) continue;
    cairo_surface_t* raster = kept.raster;
    if (kept.uploadedAt != wgpu::textureWrites() || cairo_image_surface_get_width(raster) != int(width) ||
        cairo_image_surface_get_height(raster) != int(height))
      return false;
    if (rgba.size() != std::size_t(width) * height * 4) rgba = PixelBytes(std::size_t(width) * height * 4);
    copyPixelRows(cairo_image_surface_get_data(raster), std::uint64_t(cairo_image_surface_get_stride(raster)),
                  rgba.data(), width, height, kept.bgra);
    return true;
  }
  return false;
}

PlayerDrawContext::PlayerDrawContext() = default;

PlayerDrawContext::~PlayerDrawContext() { reset(); }

DrawRecorder* PlayerDrawContext::acquire(const std::shared_ptr<rnwgpu::GPUDevice>& device,
                                         const NewContextFunction& onNewContext, std::string& message) {
  if (context_) {
    if (device_ == device && !context_->deviceLost()) return recorder_.get();
    // What was made for the old context goes while that context still exists.
    if (onNewContext) onNewContext();
    reset();
  }
  std::unique_ptr<Context> context = Context::make(device);
  if (!context) {
    message = kCannotRun;
    return nullptr;
  }
  std::unique_ptr<DrawRecorder> recorder;
  try {
    recorder = std::make_unique<DrawRecorder>(context->id());
  } catch (const std::bad_alloc&) {
    message = kNoRecorder;
    return nullptr;
  }
  device_ = device;
  context_ = std::move(context);
  recorder_ = std::move(recorder);
  ++contextsCreated_;
  return recorder_.get();
}

bool PlayerDrawContext::submit(std::unique_ptr<DrawRecording> recording, std::string& message) {
  if (!context_ || !recording) {
    message = kNothingRecorded;
    return false;
  }
  if (recording->context != context_->id() || !context_->insert(*recording)) {
    message = kRefused;
    return false;
  }
  // An empty recording is still submitted, but writes no texture: the kept rasters go on answering reads.
  std::optional<wgpu::UncountedSubmits> uncounted;
  if (recording->uploads.empty()) uncounted.emplace();
  if (!context_->submit()) {
    message = kNotSubmitted;
    return false;
  }
  recorder_->uploaded(*recording);
  return true;
}

const DrawRecorder* PlayerDrawContext::recorderFor(const std::shared_ptr<rnwgpu::GPUDevice>& device) const {
  if (!context_ || device_ != device || context_->deviceLost()) return nullptr;
  return recorder_.get();
}

void PlayerDrawContext::reset() {
  recorder_.reset();
  context_.reset();
  device_.reset();
}

}  // namespace tavrin::player::display
