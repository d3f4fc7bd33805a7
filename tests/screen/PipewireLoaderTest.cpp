// Loading PipeWire by name, the once-only loader, and the stream callbacks driven through a scripted table.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "capture/pipewire_dl.h"
#include "TestPaths.h"

namespace tavrin::shell::capture::pipewire_dl {
namespace {

// Exercises the PipeWire binding from loading to callbacks: load and the shared api() resolve the
// entry points, a Loader runs its function once however many threads open a Stream through it, and
// the callbacks are called directly with a Listener as their user data. For on_process, an Api of
// two lambdas takes the library's place: the test puts a buffer in Scripted, calls the callback
// and reads how many buffers came back.
TEST(PipewireLoader, ALibraryMissingOneEntryPointIsNamedAndClosedAgain) {
  auto loaded = load(tavrin::test::testPath(TAVRIN_FAKE_PIPEWIRE).c_str());
  ASSERT_FALSE(loaded.ok());
  const std::string prefix = "libpipewire-0.3.so.0 has no pw_stream_connect: ";
  EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << loaded.error();
  EXPECT_NE(loaded.error().find("pw_stream_connect", prefix.size()), std::string::npos) << loaded.error();
  // Closed again: RTLD_NOLOAD finds nothing resident.
  EXPECT_EQ(dlopen(tavrin::test::testPath(TAVRIN_FAKE_PIPEWIRE).c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
}

TEST(PipewireLoader, TheSystemLibraryLoadsWithEveryEntryPoint) {
  const auto& loaded = api();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_NE(loaded.value().pw_stream_destroy, nullptr);
  EXPECT_EQ(&api(), &loaded);  // one outcome for the process
}

// Whether the pipe's read end is closed, seen from its write end: the other threads open descriptors
// meanwhile, so the read end's number may already name another one.
bool readEndClosed(int writeEnd) {
  // An empty pipe with an open read end is writable, so poll returns 1 for it too. POLLERR, which
  // poll reports without being asked, is what tells a closed read end apart.
  pollfd p{writeEnd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

TEST(PipewireLoader, AMissingLibraryIsTriedOnceAndEveryOpenFailsWithTheSameTextClosingItsDescriptor) {
  std::atomic<int> attempts{0};
  Loader loader([&] {
    ++attempts;
    return load("libtavrin-no-such-pipewire.so.0");
  });
  std::vector<std::thread> racers;
  // Sized before the first thread starts, and each thread writes its own element, so no lock is
  // needed; the texts are read after the joins.
  std::vector<std::string> texts(4);
  for (size_t i = 0; i < texts.size(); ++i) {
    racers.emplace_back([&, i] {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      // open takes over fds[0] even when it fails. Closing it here as well could hit a descriptor
      // another thread has just been given under the same number.
      auto opened = Stream::open(fds[0], 42, {}, {}, {}, loader);
      ASSERT_FALSE(opened.ok());
      texts[i] = opened.error();
      EXPECT_TRUE(readEndClosed(fds[1])) << "the descriptor handed over stays open";
      close(fds[1]);
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_NE(texts[0].find("libtavrin-no-such-pipewire.so.0"), std::string::npos) << texts[0];
  for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
}

TEST(PipewireStates, MapByAddingOneAndUnlistedCountAsConnecting) {
  // 4 and -2 lie just beyond the listed states at either end, and both must fall back to
  // Connecting.
  const std::pair<int, StreamState> table[] = {{-1, StreamState::Error},     {0, StreamState::Unconnected},
                                               {1, StreamState::Connecting}, {2, StreamState::Paused},
                                               {3, StreamState::Streaming},  {4, StreamState::Connecting},
                                               {-2, StreamState::Connecting}};
  for (auto [pipewire, ours] : table) EXPECT_EQ(state_of(pipewire), ours) << pipewire;
}

TEST(PipewireStates, AnErrorWithATextPrintsOneLineAndReportsError) {
  std::vector<StreamState> seen;
  Listener listener;
  listener.on_state = [&](StreamState s) { seen.push_back(s); };
  ::testing::internal::CaptureStderr();
  // The byte ff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd expected below. The
  // two later calls carry no text and print nothing.
  on_state_changed(&listener, PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, "gone \xff away");
  on_state_changed(&listener, PW_STREAM_STATE_ERROR, static_cast<pw_stream_state>(-2), nullptr);
  on_state_changed(&listener, PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_PAUSED, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the screen's PipeWire stream failed: gone \xef\xbf\xbd away\n");
  EXPECT_EQ(seen, (std::vector<StreamState>{StreamState::Error, StreamState::Connecting, StreamState::Paused}));
}

// A scripted PipeWire for on_process: one buffer to hand out, and a count of the buffers given back.
struct Scripted {
  // The lambdas in scripted_api capture nothing, so what they share with the test has to be
  // static. It outlives a case, which is why the loop sets both members anew.
  static inline pw_buffer* next = nullptr;
  static inline int queued = 0;
};

Api scripted_api() {
  Api api;
  api.pw_stream_dequeue_buffer = [](pw_stream*) { return std::exchange(Scripted::next, nullptr); };
  api.pw_stream_queue_buffer = [](pw_stream*, pw_buffer*) {
    ++Scripted::queued;
    return 0;
  };
  return api;
}

TEST(PipewireProcess, DeliversOnlyWholeMappedChunksOfANegotiatedFormatAndAlwaysGivesTheBufferBack) {
  const Api api = scripted_api();
  uint8_t memory[64];
  for (int i = 0; i < 64; ++i) memory[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint32_t offset, size, maxsize;
    int32_t stride;
    bool mapped, negotiated, has_chunk, has_datas;
    uint32_t n_datas;
    bool delivered;
  };
  // The bounds are tried at their edges against a maxsize of 64: 48 + 16 = 64 is delivered, 49 +
  // 16 = 65 is not. 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits and would look small enough, so a
  // plain 32-bit sum cannot be the check. A stride of 0 is passed on, but a negative one is
  // refused: the frame callback takes it unsigned.
  const Case cases[] = {
      {"whole chunk", 8, 16, 64, 8, true, true, true, true, 1, true},
      {"chunk ending at the maximum", 48, 16, 64, 0, true, true, true, true, 1, true},
      {"negative stride", 8, 16, 64, -8, true, true, true, true, 1, false},
      {"no mapping", 8, 16, 64, 8, false, true, true, true, 1, false},
      {"offset + size past the maximum", 49, 16, 64, 8, true, true, true, true, 1, false},
      {"offset + size that would wrap 32 bits", 0xfffffff0u, 0x20, 64, 8, true, true, true, true, 1, false},
      {"no format yet", 8, 16, 64, 8, true, false, true, true, 1, false},
      {"no chunk", 8, 16, 64, 8, true, true, false, true, 1, false},
      {"no data array", 8, 16, 64, 8, true, true, true, false, 1, false},
      {"no data element", 8, 16, 64, 8, true, true, true, true, 0, false},
  };
  for (const Case& c : cases) {
    spa_chunk chunk{};
    chunk.offset = c.offset;
    chunk.size = c.size;
    chunk.stride = c.stride;
    spa_data data{};
    data.maxsize = c.maxsize;
    data.data = c.mapped ? memory : nullptr;
    data.chunk = c.has_chunk ? &chunk : nullptr;
    spa_buffer spa{};
    spa.n_datas = c.n_datas;
    spa.datas = c.has_datas ? &data : nullptr;
    pw_buffer buffer{};
    buffer.buffer = &spa;
    Scripted::next = &buffer;
    Scripted::queued = 0;
    int calls = 0;
    Listener listener;
    listener.api = &api;
    if (c.negotiated) listener.format = VideoFormat{kBGRx, 2, 2};
    listener.on_frame = [&](const VideoFormat& f, std::span<const uint8_t> bytes, uint32_t stride) {
      ++calls;
      EXPECT_EQ(f, (VideoFormat{kBGRx, 2, 2}));
      // Compares addresses, not contents: the callback gets a view into the mapping rather than a
      // copy.
      EXPECT_EQ(bytes.data(), memory + c.offset);
      EXPECT_EQ(bytes.size(), c.size);
      EXPECT_EQ(stride, static_cast<uint32_t>(c.stride));
    };
    on_process(&listener);
    EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.name;
    // A refused chunk's buffer goes back too, since one that is kept is lost to the stream.
    EXPECT_EQ(Scripted::queued, 1) << c.name;
  }
  // Nothing to dequeue: nothing given back either.
  Scripted::queued = 0;
  Listener idle;
  idle.api = &api;
  on_process(&idle);
  EXPECT_EQ(Scripted::queued, 0);
}

TEST(PipewireParams, OnlyAFormatParamReplacesTheStoredFormat) {
  Listener listener;
  listener.format = VideoFormat{kRGBA, 4, 4};
  const uint32_t formats[] = {kBGRx};
  const auto pod = enum_format(formats, {8, 6, 1, 1, 8, 8});
  // Pods are laid out for 8-byte alignment, which a vector of bytes does not promise by its type.
  // Adding 7 rounds the count up, so a size that is no multiple of 8 would still fit.
  std::vector<uint64_t> aligned((pod.size() + 7) / 8);
  std::memcpy(aligned.data(), pod.data(), pod.size());
  const auto* param = reinterpret_cast<const spa_pod*>(aligned.data());
  // A valid pod under EnumFormat, then a null one under Format: neither may touch the stored RGBA
  // 4 × 4.
  on_param_changed(&listener, SPA_PARAM_EnumFormat, param);
  on_param_changed(&listener, SPA_PARAM_Format, nullptr);
  EXPECT_EQ(listener.format, (VideoFormat{kRGBA, 4, 4}));
  on_param_changed(&listener, SPA_PARAM_Format, param);
  EXPECT_EQ(listener.format, (VideoFormat{kBGRx, 8, 6}));
}

}  // namespace
}  // namespace tavrin::shell::capture::pipewire_dl
