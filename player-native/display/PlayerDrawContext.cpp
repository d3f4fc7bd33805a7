#include "display/PlayerDrawContext.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "gpu/GPUDevice.h"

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
    if (recording.context != id_) return false;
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

std::shared_ptr<DrawSurface> DrawRecorder::makeSurface(const wgpu::Texture& target, std::string_view format,
                                                       std::uint32_t width, std::uint32_t height) {
  const bool bgra = format == "bgra8unorm";
  if ((!bgra && format != "rgba8unorm") || width == 0 || height == 0) return nullptr;
  // cairo's own limit on image surfaces.
  if (width > 32767 || height > 32767) return nullptr;
  cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  if (cairo_surface_status(raster) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(raster);
    return nullptr;
  }
  std::shared_ptr<DrawSurface> surface(new DrawSurface(target, width, height, bgra, raster));
  surfaces_.push_back(surface);
  return surface;
}

namespace {

// Red and blue exchanged in each of count 32-bit pixels; in and out may be the same or apart, any alignment.
void exchangeRedBlue(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  typedef std::uint32_t Lanes __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Lanes lanes;
    std::memcpy(&lanes, in + i * 4, 16);
    lanes = (lanes & 0xFF00FF00u) | ((lanes >> 16) & 0xFFu) | ((lanes & 0xFFu) << 16);
    std::memcpy(out + i * 4, &lanes, 16);
  }
  for (; i < count; ++i) {
    std::uint32_t pixel;
    std::memcpy(&pixel, in + i * 4, 4);
    pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
    std::memcpy(out + i * 4, &pixel, 4);
  }
}

// Bytes the queue takes without a copy of its own.
class PackedBytes final : public facebook::jsi::MutableBuffer {
 public:
  explicit PackedBytes(std::size_t size) : bytes_(new std::uint8_t[size]), size_(size) {}  // no zero fill
  std::size_t size() const override { return size_; }
  std::uint8_t* data() override { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

// The raster itself, when its words already are the texture's bytes; holds a reference to the surface.
class RasterBytes final : public facebook::jsi::MutableBuffer {
 public:
  explicit RasterBytes(cairo_surface_t* raster) : raster_(cairo_surface_reference(raster)) {}
  ~RasterBytes() override { cairo_surface_destroy(raster_); }
  std::size_t size() const override {
    return std::size_t(cairo_image_surface_get_stride(raster_)) * std::size_t(cairo_image_surface_get_height(raster_));
  }
  std::uint8_t* data() override { return cairo_image_surface_get_data(raster_); }

 private:
  cairo_surface_t* raster_;
};

}  // namespace

void packTexels(const std::uint32_t* words, std::size_t count, bool bgra, std::uint8_t* out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // ARGB32 words lie in memory as B, G, R, A.
  if (bgra)
    std::memcpy(out, words, count * 4);
  else
    exchangeRedBlue(reinterpret_cast<const std::uint8_t*>(words), out, count);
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
    DrawRecording::Upload upload{surface->target(), width, height, std::uint32_t(stride), nullptr};
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (surface->bgra()) upload.bytes = std::make_shared<RasterBytes>(raster);
#endif
    if (!upload.bytes) {
      auto packed = std::make_shared<PackedBytes>(std::size_t{width} * height * 4);
      const unsigned char* data = cairo_image_surface_get_data(raster);
      for (std::uint32_t y = 0; y < height; ++y)
        packTexels(reinterpret_cast<const std::uint32_t*>(data + std::size_t(stride) * y), width, surface->bgra(),
                   packed->data() + std::size_t{width} * 4 * y);
      upload.bytes = std::move(packed);
      upload.bytesPerRow = width * 4;
    }
    recording->uploads.push_back(std::move(upload));
  }
  surfaces_.clear();
  return recording;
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
  if (!context_->insert(*recording)) {
    message = kRefused;
    return false;
  }
  if (!context_->submit()) {
    message = kNotSubmitted;
    return false;
  }
  return true;
}

void PlayerDrawContext::reset() {
  recorder_.reset();
  context_.reset();
  device_.reset();
}

}  // namespace tavrin::player::display
