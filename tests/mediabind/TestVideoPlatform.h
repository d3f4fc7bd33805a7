#pragma once
// A platform video layer that reports itself available: the one stand-in of these suites, since this build
// has no system video decoder. It records what the binding asks of it; its videos report the state the test
// sets and draw by uploading a fixed BGRA frame. JS thread only.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/PlayerVideo.h"

namespace tavrin::player::testing {

struct TestVideoLog {
  std::vector<std::string> opened;  // paths handed to open
  std::vector<uintmax_t> openedSizes;
  std::vector<std::string> calls;   // "play", "pause", "seek <t>" (with "-" for negative zero), "draw"
  media::VideoState state;          // what every video reports
  std::string refuse;               // "-": refuse silently; other non-empty text: refuse with it
  std::string throwOnPlay;          // a platform failure that should reach the program unchanged
  bool drawFrame = false;           // draw uploads a 2x2 BGRA frame
  int alive = 0;
  int destroyed = 0;
};

inline TestVideoLog* gTestVideoLog = nullptr;

class TestVideo final : public media::PlatformVideo {
 public:
  TestVideo() { ++gTestVideoLog->alive; }
  ~TestVideo() override {
    --gTestVideoLog->alive;
    ++gTestVideoLog->destroyed;
  }
  media::VideoState state() override { return gTestVideoLog->state; }
  void play() override {
    if (!gTestVideoLog->throwOnPlay.empty()) throw std::runtime_error(gTestVideoLog->throwOnPlay);
    gTestVideoLog->calls.push_back("play");
  }
  void pause() override { gTestVideoLog->calls.push_back("pause"); }
  void seek(double seconds) override {
    gTestVideoLog->calls.push_back(std::string("seek ") + (std::signbit(seconds) ? "-" : "") +
                                   std::to_string(std::fabs(seconds)));
  }
  bool draw(PlayerGpu&, const wgpu::Device& device, const wgpu::Texture& texture) override {
    gTestVideoLog->calls.push_back("draw");
    if (!gTestVideoLog->drawFrame) return false;
    // B, G, R, A rows: blue 10, green 20, red 30.
    const uint8_t bgra[16] = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
    media::uploadVideoFrame(device, bgra, 8, 2, 2, texture);
    return true;
  }
};

inline bool testVideoAvailable() { return true; }
inline std::string testVideoReason() { return "unused"; }
inline std::unique_ptr<media::PlatformVideo> openTestVideo(const std::filesystem::path& path, PlayerGpu&,
                                                           std::string& error) {
  gTestVideoLog->opened.push_back(path.string());
  std::error_code ignored;
  gTestVideoLog->openedSizes.push_back(std::filesystem::file_size(path, ignored));
  if (!gTestVideoLog->refuse.empty()) {
    if (gTestVideoLog->refuse != "-") error = gTestVideoLog->refuse;
    return nullptr;
  }
  return std::make_unique<TestVideo>();
}

inline const media::VideoPlatform kTestVideoPlatform{&testVideoAvailable, &testVideoReason, &openTestVideo};

// Puts the test layer in place, with its log, for the scope's life.
class TestVideoScope {
 public:
  TestVideoScope() {
    gTestVideoLog = &log;
    media::setVideoPlatform(&kTestVideoPlatform);
  }
  ~TestVideoScope() {
    media::setVideoPlatform(nullptr);
    gTestVideoLog = nullptr;
  }
  TestVideoScope(const TestVideoScope&) = delete;
  TestVideoScope& operator=(const TestVideoScope&) = delete;
  TestVideoLog log;
};

}  // namespace tavrin::player::testing
