// An ALSA playback device of the test's own, "ALSA:tapfile": it plays to ALSA's null PCM and writes every frame
// it is given to a file, so a test can count what a player's device played. ALSA reads ~/.asoundrc once, on
// its first use in the process: set up before anything opens ALSA.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::testing {

class PlayedFramesPcm {
 public:
  static constexpr const char* kId = "ALSA:tapfile";

  PlayedFramesPcm()
      : folder_(std::filesystem::temp_directory_path() / ("tavrin-played-" + std::to_string(::getpid()))),
        file_(folder_ / "played.raw") {
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / ".asoundrc") << "pcm.tapfile {\n  type file\n  slave.pcm \"null\"\n  file \""
                                         << file_.string()
                                         << "\"\n  format \"raw\"\n  hint { show on description \"played frames\" }\n}\n";
    ::setenv("HOME", folder_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~PlayedFramesPcm() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PlayedFramesPcm(const PlayedFramesPcm&) = delete;
  PlayedFramesPcm& operator=(const PlayedFramesPcm&) = delete;

  // Stereo f32 frames played so far; complete once the device has closed.
  uint64_t played() const {
    std::error_code missing;
    const auto bytes = std::filesystem::file_size(file_, missing);
    return missing ? 0 : bytes / (2 * sizeof(float));
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace tavrin::testing
