// Writes that the system refuses: the file-size limit of this process is lowered (with SIGXFSZ ignored, so a
// write past it fails with EFBIG instead of ending the process). A binary of its own, since the limit holds
// for the whole process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "ExportRig.h"

namespace tavrin::player {
namespace {

using testing::ExportRig;

// Lowers the soft limit for one test and puts it back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(ExportFileSize, APngPastTheLimitFailsAndLeavesNothing) {
  ExportRig rig;
  // Noise hardly compresses: far more than the limit.
  rig.run("globalThis.noise = new Uint8Array(64 * 64 * 4);"
          "for (let i = 0, s = 7; i < noise.length; ++i) { s = (s * 1103515245 + 12345) % 2147483648; noise[i] = s >> 16; }");
  const FileSizeLimit limit(4096);
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/noise.png', 64, 64, noise)"),
            "Error: __tavrinExport.writePng: the file could not be written");
  EXPECT_TRUE(rig.listing().empty());
  EXPECT_EQ(rig.outcome("__tavrinExport.writePng(dir + '/small.png', 1, 1, new Uint8Array(4))"), "ok undefined");
  EXPECT_EQ(rig.listing(), std::vector<std::string>{"small.png"});
}

TEST(ExportFileSize, AWritePastTheLimitFailsAndTheCloseDiscardsTheExport) {
  ExportRig rig;
  const FileSizeLimit limit(4096);
  rig.run("globalThis.h = __tavrinExport.openFile(dir + '/mix.wav');"
          "__tavrinExport.write(h, new Uint8Array(4000));");
  const std::string failed = "Error: the export file could not be written";
  EXPECT_EQ(rig.outcome("__tavrinExport.write(h, new Uint8Array(200))"), failed);
  // The export stays open, and a failed file stays failed.
  EXPECT_EQ(rig.outcome("__tavrinExport.write(h, new Uint8Array(1))"), failed);
  EXPECT_EQ(rig.listing(), std::vector<std::string>{".partial-mix.wav"});
  EXPECT_EQ(rig.outcome("__tavrinExport.close(h)"), "Error: __tavrinExport.close: the export file could not be written");
  EXPECT_TRUE(rig.listing().empty());
  EXPECT_EQ(rig.outcome("__tavrinExport.abandon(h)"), "ok undefined");
  EXPECT_EQ(rig.outcome("__tavrinExport.close(h)"), "TypeError: the handle is not an open export");
}

}  // namespace
}  // namespace tavrin::player
