#pragma once
// A script host with the full installer table over live sources the test feeds; results of program code
// read as "ok <value>" or as "<ErrorClass>: <message>".

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "media/PlayerLiveSources.h"
#include "tavrin/js/V8Runtime.h"
#include "views/PlayerPublish.h"

namespace tavrin::player::testing {

// RGBA pixels whose red and green bytes are the column and row (low bytes), blue the frame's tag.
struct MediaBindImage {
  MediaBindImage(uint32_t w, uint32_t h, uint8_t tag, uint32_t rowBytes = 0)
      : width(w), height(h), stride(rowBytes ? rowBytes : w * 4), pixels(size_t(stride) * h, 0xEE) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &pixels[size_t(y) * stride + size_t(x) * 4];
        p[0] = uint8_t(x);
        p[1] = uint8_t(y);
        p[2] = tag;
        p[3] = 255;
      }
  }
  LiveFrameView view(uint32_t sourceWidth = 0, uint32_t sourceHeight = 0) const {
    return {width, height, stride, pixels.data(), sourceWidth, sourceHeight};
  }
  uint32_t width, height, stride;
  std::vector<uint8_t> pixels;
};

class MediaBindRig {
 public:
  explicit MediaBindRig(HostConfig config = {}, bool ownSources = true) {
    config.timeLimitMs = 60000;
    if (ownSources) {
      sources = std::make_shared<PlayerLiveSources>(std::make_shared<PlayerPublish>());
      config.liveSources = sources;
    }
    host = std::make_unique<HostHarness>(std::move(config));
    const HostResult started = host->start();
    EXPECT_FALSE(started) << started->message;
  }

  void run(const std::string& code) {
    const HostResult failure = host->run(code);
    ASSERT_FALSE(failure) << failure->message << "\n in: " << code;
  }

  std::string text(const std::string& expression) { return host->text(expression); }

  // "ok " + String(value) of the expression, or the class and message of what it threw.
  std::string outcome(const std::string& expression) {
    return host->text("(() => { try { return 'ok ' + String(" + expression +
                      "); } catch (e) { return (e && e.constructor ? e.constructor.name : typeof e) + ': ' + "
                      "(e && e.message !== undefined ? e.message : String(e)); } })()");
  }

  void collectGarbage() {
    host->onJs([&] { static_cast<js::V8Runtime&>(*host->host->runtime()).collectGarbage(); });
  }

  static std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<PlayerLiveSources> sources;
  std::unique_ptr<HostHarness> host;
};

}  // namespace tavrin::player::testing
