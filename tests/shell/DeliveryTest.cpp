// What the shell hands the page through each of its paths (a call's channel, as JSON and as bytes; the
// frames hub's channel sends; the paced app events; the asset protocol's files): 100 MiB through each, and
// the shell's memory after it is where it was before.
#include <glib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Resident.h"
#include "WebviewFixture.h"
#include "frames/hub.h"
#include "input_limits.h"
#include "webview/Channel.h"

namespace tavrin::shell_test {
namespace {

constexpr size_t kMebibyte = 1u << 20;
constexpr size_t kDelivered = 100 * kMebibyte;
constexpr double kMostKept = 20e6;

class Delivery : public WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    buildTestApp();
    main_ = &open("main", "test.html");
    // The page counts what reaches it: bytes of channel messages, characters of events.
    page(*main_, R"(
      const { invoke, Channel, listen } = await import('/ipc.js');
      window.received = 0;
      const channel = new Channel((message) => {
        window.received += typeof message === 'string' ? message.length
                         : message instanceof Uint8Array ? message.byteLength : message.text.length;
      });
      listen('test://paced', (event) => { window.received += event.payload.text.length; });
      await invoke('hold_channel', { onMessage: channel });
    )");
    std::lock_guard lock(state_->mutex);
    channel_ = state_->held;
    ASSERT_TRUE(channel_);
  }

  size_t received() { return page(*main_, "return window.received;").get<size_t>(); }

  // Hands the page `total` bytes, a mebibyte at a time through `deliver`, waiting for the page to take
  // each few before the next: what the shell holds then is only what it failed to let go of.
  void deliver(size_t total, size_t perTurn, const std::function<void()>& deliverOne) {
    const size_t start = received();
    for (size_t sent = 0; sent < total;) {
      for (size_t i = 0; i < perTurn && sent < total; ++i, sent += kMebibyte) deliverOne();
      const size_t expected = start + sent;
      runUntil([&] { return received() >= expected; });
    }
  }

  // Warms the path up with a few mebibytes, then delivers 100 MiB and reports what the shell kept.
  double keptBy(size_t perTurn, const std::function<void()>& deliverOne) {
    deliver(4 * kMebibyte, perTurn, deliverOne);
    const size_t before = settledResident();
    deliver(kDelivered, perTurn, deliverOne);
    const double kept = double(settledResident()) - double(before);
    std::printf("[delivery] %s: %.1f MB kept after %zu MiB\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(), kept / 1e6, kDelivered / kMebibyte);
    return kept;
  }

  webview::Window* main_ = nullptr;
  std::optional<webview::Channel> channel_;
};

TEST_F(Delivery, ChannelBytesLeaveNothingBehind) {
  const std::vector<uint8_t> chunk(kMebibyte, 0x5a);
  EXPECT_LT(keptBy(8, [&] { ASSERT_TRUE(channel_->sendBytes(chunk)); }), kMostKept);
}

TEST_F(Delivery, ChannelJsonLeavesNothingBehind) {
  const webview::Json message = {{"text", std::string(kMebibyte, 'j')}};
  EXPECT_LT(keptBy(8, [&] { ASSERT_TRUE(channel_->send(message)); }), kMostKept);
}

TEST_F(Delivery, FramesHubSendsLeaveNothingBehind) {
  auto send = shell::frames::channel_send(*channel_);
  EXPECT_LT(keptBy(8, [&] { ASSERT_TRUE(send(std::vector<uint8_t>(kMebibyte, 0xa5))); }), kMostKept);
}

TEST_F(Delivery, PacedEventsLeaveNothingBehind) {
  const webview::Json payload = {{"text", std::string(kMebibyte, 'p')}};
  // Far fewer at once than may wait for a page's turn, so that none is dropped.
  static_assert(8 * kMebibyte < limits::kPacedWaitingBytes && 8 < limits::kPacedWaiting);
  EXPECT_LT(keptBy(8, [&] { app_->emitPaced("test://paced", payload); }), kMostKept);
}

// The most the shell's resident size rose since the peak was last reset.
size_t peakResident() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  size_t kib = 0;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return kib * 1024;
}

void resetPeakResident() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  ASSERT_NE(refs, nullptr);
  std::fputs("5", refs);
  std::fclose(refs);
}

TEST_F(Delivery, AnExportIsStreamedToThePageNotHeldWhole) {
  namespace fs = std::filesystem;
  const fs::path exports = fs::path(app_->folders().cache) / "player-exports";
  fs::create_directories(exports);
  // Sparse: the disk holds none of it, and the shell would hold all of it if it read it whole.
  constexpr size_t kExport = 256 * kMebibyte;
  {
    std::FILE* file = std::fopen((exports / "take.bin").c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::ftruncate(fileno(file), static_cast<off_t>(kExport)), 0);
    std::fclose(file);
  }
  ASSERT_EQ(::mkfifo((exports / "pipe.bin").c_str(), 0600), 0);
  const std::string read = R"(
    const response = await fetch(url);
    let bytes = 0;
    if (response.body) {
      const reader = response.body.getReader();
      for (;;) { const { done, value } = await reader.read(); if (done) break; bytes += value.byteLength; }
    }
    return { status: response.status, bytes };
  )";
  auto fetchOf = [&](const fs::path& file) {
    return page(*main_, "const url = " + Json("asset://localhost" + file.string()).dump() + ";" + read);
  };
  // A FIFO put in the folder is refused at once, whoever might write to it later.
  EXPECT_EQ(fetchOf(exports / "pipe.bin")["status"], 403);
  settledResident();
  resetPeakResident();
  const size_t before = peakResident();
  const Json served = fetchOf(exports / "take.bin");
  const double rose = double(peakResident()) - double(before);
  std::printf("[delivery] a %zu MiB export: the shell's peak rose %.1f MB\n", kExport / kMebibyte, rose / 1e6);
  EXPECT_EQ(served, (Json{{"status", 200}, {"bytes", kExport}}));
  // A file read whole raises the peak by twice its size (574 MB here). A stream raises it by what WebKit
  // holds while its network process is slow to take the chunks: under 1 MB on a quiet machine, 20 to
  // 120 MB beside a full test run.
  EXPECT_LT(rose, double(kExport));
}

}  // namespace
}  // namespace tavrin::shell_test
