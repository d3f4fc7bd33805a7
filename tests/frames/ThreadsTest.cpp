// Source threads writing frames while acknowledgements, closes and page loads run on other threads: for
// ThreadSanitizer, and for the counts that must hold whatever the interleaving.
#include <gtest/gtest.h>

#include <thread>

#include "frames/sources.h"
#include "support/FakeKinds.h"

namespace tavrin::shell::frames {
namespace {

// A source with a few writer threads of its own, like a capture and a converter thread.
class BusyKind : public SourceKind {
 public:
  std::atomic<uint64_t> written{0};

  Availability availability() override { return std::nullopt; }
  std::vector<SourceEntry> sources() override { return {}; }
  Result<OwnedSource> open_watched(const std::string&, uint32_t, uint32_t, uint32_t, FrameCallback frames,
                                   EndWatch ended) override {
    class Source : public OpenSource {
     public:
      std::vector<std::unique_ptr<Producer>> writers;
      void close() override {
        for (auto& writer : writers) writer->close();
      }
    };
    auto source = std::make_unique<Source>();
    for (int i = 0; i < 3; ++i) {
      source->writers.push_back(Producer::start([this, frames, ended, i](const std::atomic<bool>& running) {
        for (uint32_t n = 0; running.load(); ++n) {
          frames(testing::solid_frame(2, 2, static_cast<uint8_t>(n)));
          written++;
          if (n == 50) ended(i == 0);
          std::this_thread::yield();
        }
      }));
    }
    return OwnedSource(std::move(source));
  }
};

TEST(FramesThreads, WritersAgainstAcksClosesAndPageLoadsKeepEveryConnectionConsistent) {
  Registry registry;
  Frames frames{registry};
  auto kind = std::make_shared<BusyKind>();
  registry.add_source_kind("busy", kind);
  std::atomic<uint64_t> sent{0};
  std::atomic<int> ends{0};
  std::atomic<bool> stop{false};

  auto openOne = [&] {
    return frames_open(
        frames, OpenRequest{"busy", "", 2, 2, 60, {}}, {},
        [&](std::vector<uint8_t> bytes) {
          EXPECT_EQ(bytes.size(), 48u);
          sent++;
          return true;
        },
        notify_once([&](const webview::Json&) { ends++; }));
  };

  std::thread acker([&] {
    while (!stop.load()) {
      for (uint32_t id = 1; id <= frames.next_connection.load(); ++id) (void)frames.frames_ack(id);
      std::this_thread::yield();
    }
  });
  std::thread lister([&] {
    while (!stop.load()) (void)frames_kinds(frames);
  });
  for (int round = 0; round < 20; ++round) {
    auto first = openOne();
    auto second = openOne();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    while (kind->written.load() < uint64_t(round + 1) * 100) std::this_thread::yield();
    if (round % 2 == 0) frames.close(first->connection);
    clear_for_page_load(frames, {});
  }
  stop = true;
  acker.join();
  lister.join();
  EXPECT_TRUE(frames.open_sources.empty());
  EXPECT_EQ(frames.next_connection.load(), 40u);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_LE(sent.load(), kind->written.load());
  // One end per connection at most, whichever writer reported first.
  EXPECT_LE(ends.load(), 40);
}

}  // namespace
}  // namespace tavrin::shell::frames
