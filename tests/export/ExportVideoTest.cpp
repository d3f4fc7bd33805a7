// The binding's video paths, driven with a recording encoder in place of a platform one: this platform has
// none, so these paths are reached only through the seam.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ExportRig.h"
#include "host/PlayerInstallers.h"
#include "media/ExportBinding.h"

namespace tavrin::player {
namespace {

namespace fs = std::filesystem;

// What the recording encoders saw, in order, as text.
std::vector<std::string> gVideoLog;
// Makes finish throw. It outlives a single test within the process, so SetUp clears it along with
// the log.
bool gFailFinish = false;

// Writes the raw frames to the path it is given, so the finished file is simply the frames one
// after another, and logs each call so that tests can compare the whole sequence.
class RecordingEncoder final : public VideoEncoder {
 public:
  // Only the file name is logged, which keeps the temporary folder out of the expected text. The
  // frame rate and sample rate are cut to int because to_string would print 25.0 as "25.000000".
  RecordingEncoder(const fs::path& path, const VideoEncoderOptions& o) : out_(path, std::ios::binary) {
    gVideoLog.push_back("open " + path.filename().string() + " " + std::to_string(o.width) + "x" +
                        std::to_string(o.height) + " " + std::to_string(int(o.frameRate)) + " " +
                        std::to_string(o.bitrate) + " " + std::to_string(o.audioBitrate) + " " +
                        std::to_string(int(o.sampleRate)) + " " + std::to_string(o.audioChannels));
  }
  // Logged so that tests can tell when the binding lets go of an encoder, not only that it was
  // finished.
  ~RecordingEncoder() override { gVideoLog.push_back("destroyed"); }
  void addAudio(std::vector<std::vector<float>> channels) override {
    std::string line = "audio";
    for (const auto& channel : channels) {
      line += " [";
      // Samples are scaled by four and cut to int, so quarters print exactly: 0.25 gives 1 and
      // 0.75 gives 3.
      for (float sample : channel) line += std::to_string(int(sample * 4)) + ",";
      line += "]";
    }
    gVideoLog.push_back(line);
  }
  void addFrame(const uint8_t* rgba, size_t length, double time) override {
    out_.write(reinterpret_cast<const char*>(rgba), std::streamsize(length));
    // The time is logged in thousandths, so 0.04 reads as 40.
    gVideoLog.push_back("frame " + std::to_string(length) + " at " + std::to_string(int(time * 1000)));
  }
  void finish() override {
    // Logged before the throw, so a failed finish still appears in the log. In that case out_ is
    // closed by its destructor.
    gVideoLog.push_back("finish");
    if (gFailFinish) throw std::runtime_error("the encoder gave up");
    out_.close();
  }

 private:
  std::ofstream out_;
};

// Has the signature of an installer so that it can stand in the table below, and passes the
// binding a seam that creates recording encoders.
std::shared_ptr<void> installRecordingExport(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  ExportVideoSeam seam;
  seam.hasEncoder = true;
  // A plain product makes it visible that both arguments arrive: 48000 and 2 give 96000.
  seam.maxAacBitrate = [](double rate, uint32_t channels) { return uint32_t(rate) * channels; };
  seam.create = [](const fs::path& path, const VideoEncoderOptions& options) -> std::unique_ptr<VideoEncoder> {
    return std::make_unique<RecordingEncoder>(path, options);
  };
  return installExportWith(runtime, context, std::move(seam));
}

constexpr PlayerBindingInstaller kRecordingTable[] = {
    {"globals", &installPlayerGlobals},
    {"export", &installRecordingExport},
};

// Builds its own host instead of using ExportRig, since the installer table must name the
// recording export. Here root is itself the export folder, so an empty root means that no file of
// any kind is left.
class ExportVideoSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gVideoLog.clear();
    gFailFinish = false;
    root = testing::exportTestRoot();
    fs::remove_all(root);
    fs::create_directories(root);
    HostConfig config;
    config.exports = std::make_shared<PlayerExports>(root.string());
    config.installers = kRecordingTable;
    host = std::make_unique<testing::HostHarness>(std::move(config));
    // A HostResult is true when it holds a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(host->start());
    // Each video is 2 by 1 pixels, so a valid frame is 2 * 1 * 4 = 8 bytes.
    ASSERT_FALSE(host->run("globalThis.dir = '" + root.string() + "';"
                           "globalThis.video = name => __tavrinExport.openVideo(dir + '/' + name, {width: 2, height: 1,"
                           " frameRate: 25, bitrate: 5000, audioBitrate: 64000, sampleRate: 44100, audioChannels: 1});"));
  }
  void TearDown() override {
    // The host goes first, so that exports still open are let go before their folder is deleted.
    host.reset();
    fs::remove_all(root);
  }
  // Reads e.constructor and e.message directly, so it expects thrown values to be error objects.
  std::string outcome(const std::string& expression) {
    return host->text("(() => { try { return 'ok ' + String(" + expression + "); } catch (e) {"
                      " return e.constructor.name + ': ' + e.message; } })()");
  }

  fs::path root;
  std::unique_ptr<testing::HostHarness> host;
};

TEST_F(ExportVideoSeamTest, AVideoTakesAudioAndFramesAndLandsWhenClosed) {
  EXPECT_EQ(outcome("__tavrinExport.videoSupported"), "ok true");
  EXPECT_EQ(outcome("__tavrinExport.maxAudioBitrate(48000, 2)"), "ok 96000");
  EXPECT_EQ(outcome("globalThis.v = video('clip.mp4')"), "ok 1");
  // The partial file appears as soon as the video is opened, because the encoder opens its path in
  // its constructor.
  EXPECT_TRUE(fs::exists(root / ".partial-clip.mp4"));
  // Channels are copied in order, views over part of a buffer included.
  EXPECT_EQ(outcome("__tavrinExport.addAudio(v, [new Float32Array([0.25, 0.5]),"
                    " new Float32Array(new Float32Array([1, 0.75, 0.5]).buffer, 4, 2),"
                    " new Float32Array(0)])"),
            "ok undefined");
  EXPECT_EQ(outcome("__tavrinExport.addFrame(v, 0.04, new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]))"), "ok undefined");
  // Four bytes are one pixel of the two. The refused calls from here on must neither reach the
  // encoder nor close the video, which the log and the successful close confirm.
  EXPECT_EQ(outcome("__tavrinExport.addFrame(v, 0.08, new Uint8Array(4))"),
            "RangeError: a frame is width * height * 4 bytes");
  EXPECT_EQ(outcome("__tavrinExport.addFrame(v, -1, new Uint8Array(8))"),
            "RangeError: the frame's time must be a number from 0.000000 to 86400.000000");
  EXPECT_EQ(outcome("__tavrinExport.addAudio(v, new Float32Array(2))"),
            "TypeError: addAudio takes a video's handle and a list of channels");
  EXPECT_EQ(outcome("__tavrinExport.addAudio(v, [new Float64Array(2)])"), "TypeError: a channel must be a Float32Array");
  // The handle is known but of the wrong kind, so the message differs from the one for a handle
  // that is not open.
  EXPECT_EQ(outcome("__tavrinExport.write(v, new Uint8Array(2))"), "TypeError: the handle is not a file");
  EXPECT_EQ(outcome("__tavrinExport.close(v)"), "ok undefined");
  // The first channel gives 1 and 2. The second view starts 4 bytes in, skipping the sample 1, so
  // 0.75 and 0.5 give 3 and 2; the empty channel stays in the list. Just one frame is logged, and
  // the encoder is destroyed after finish.
  EXPECT_EQ(gVideoLog, (std::vector<std::string>{"open .partial-clip.mp4 2x1 25 5000 64000 44100 1",
                                                 "audio [1,2,] [3,2,] []", "frame 8 at 40", "finish", "destroyed"}));
  EXPECT_EQ(testing::fileBytes(root / "clip.mp4"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_FALSE(fs::exists(root / ".partial-clip.mp4"));
}

TEST_F(ExportVideoSeamTest, AnEncoderThatCannotFinishDiscardsTheVideo) {
  ASSERT_FALSE(host->run("globalThis.v = video('clip.mp4');"
                         "__tavrinExport.addFrame(v, 0, new Uint8Array(8));"));
  // Set after the video has been opened and fed, so the failure can come only from close.
  gFailFinish = true;
  // The exception's own text reaches the script behind the name of the call.
  EXPECT_EQ(outcome("__tavrinExport.close(v)"), "Error: __tavrinExport.close: the encoder gave up");
  EXPECT_EQ(outcome("__tavrinExport.close(v)"), "TypeError: the handle is not an open export");
  // Neither the partial file nor clip.mp4 may remain after the failure.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(gVideoLog.back(), "destroyed");
}

TEST_F(ExportVideoSeamTest, AbandonedAndLeftOpenVideosLeaveNoFile) {
  ASSERT_FALSE(host->run("globalThis.a = video('a.mp4'); globalThis.b = video('b.mp4');"
                         "__tavrinExport.addFrame(b, 0, new Uint8Array(8));"));
  EXPECT_EQ(outcome("__tavrinExport.abandon(a)"), "ok undefined");
  // Abandoning deletes the partial file at once, without touching the other open video.
  EXPECT_FALSE(fs::exists(root / ".partial-a.mp4"));
  EXPECT_TRUE(fs::exists(root / ".partial-b.mp4"));
  // b is still open here, so stopping the host has to discard it. The checks that follow run
  // before TearDown resets the host, so the cleanup is the work of stop.
  host->onJs([&] { host->host->stop(); });
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(std::count(gVideoLog.begin(), gVideoLog.end(), "destroyed"), 2);
  // finish would complete the video, so an export that is thrown away must skip it.
  EXPECT_EQ(std::count(gVideoLog.begin(), gVideoLog.end(), "finish"), 0);
}

}  // namespace
}  // namespace tavrin::player
