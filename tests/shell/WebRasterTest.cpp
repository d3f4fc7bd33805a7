// Whether the page is rasterised on the processor: from the machine's devices and what was asked.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "web_raster.h"

namespace tavrin::shell {
namespace {

// Gives each test a fresh folder that plays the part of the device folder, so the answers depend
// on the files a test adds and not on the machine's own hardware.
class WebRasterDevices : public testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the unique name over the
    // X's in place.
    char pattern[] = "/tmp/tavrin-devices-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void add(const std::string& name) {
    // Names may hold subfolders, as in dri/renderD128, and opening the file would not create them.
    std::filesystem::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name).put('\0');
  }

  std::filesystem::path root_;
};

TEST_F(WebRasterDevices, AGpuIsARenderNodeOrNvidiasDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"a render node", {"dri/renderD128"}, true},
      {"a display-only card", {"dri/card0", "dri/by-path/platform-simple-framebuffer.0-card"}, false},
      {"a card and its render node", {"dri/card1", "dri/renderD129"}, true},
      {"NVIDIA's control device", {"nvidiactl"}, true},
      {"other devices", {"null", "snd/seq", "video0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so it is emptied first; otherwise the render node of one case
    // would still be there for the display-only card after it.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& file : c.files) add(file);
    EXPECT_EQ(web_raster::has_gpu_device(root_), c.gpu);
  }
  // A folder that cannot be read has no GPU in it.
  EXPECT_FALSE(web_raster::has_gpu_device(root_ / "missing"));
}

TEST(WebRaster, TheCpuRasterIsAskedForWithoutAGpuOrWithSoftwareGlAndASetValueStays) {
  struct Case {
    const char* name;
    // nullptr stands for unset. A set value wins over the other two inputs: "0" without a GPU and
    // "1" with one both expect no new value.
    const char* current;
    const char* softwareGl;
    bool gpu;
    // The value to set, or nothing when the current state is to be left alone.
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"a GPU", nullptr, nullptr, true, std::nullopt},
      {"no GPU", nullptr, nullptr, false, "1"},
      {"software GL asked for", nullptr, "1", true, "1"},
      {"software GL asked for in words", nullptr, "True", true, "1"},
      {"software GL refused", nullptr, "0", true, std::nullopt},
      {"software GL refused in words", nullptr, "no", true, std::nullopt},
      {"the GPU raster asked for without a GPU", "0", nullptr, false, std::nullopt},
      {"the CPU raster asked for with a GPU", "1", nullptr, true, std::nullopt},
      {"an empty value", "", "1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web_raster::cpu_rendering(c.current, c.softwareGl, c.gpu), c.value);
  }
}

}  // namespace
}  // namespace tavrin::shell
