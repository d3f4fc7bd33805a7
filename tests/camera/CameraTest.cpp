// Cameras against a scripted driver: discovery, the format choice, the capture loop's buffer hand-overs,
// the end of a source and its close.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/linux_camera/camera.h"
#include "support/ScriptedDevice.h"

// Designated initialisers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::shell::capture::linux_camera {
namespace {

using testing::PollStep;
using testing::ScriptedDevice;
using testing::ScriptedNode;

// Frames and ends as a sink and an ended callback see them, on the converter thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<frames::Frame> frames;
  int ended = 0;
  // Holds the value of the latest end and means something only once ended is above 0.
  bool ended_with = false;

  // Both callbacks hold a plain pointer to this object, so it must outlive the source they are
  // given to.
  frames::FrameCallback sink() {
    return [this](frames::Frame frame) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      changed.notify_all();
    };
  }
  frames::EndWatch watch() {
    return [this](bool value) {
      std::lock_guard lock(mutex);
      // Counted instead of flagged, so that a second end would show up in the tests that expect
      // exactly one.
      ++ended;
      ended_with = value;
      changed.notify_all();
    };
  }
  // The predicate runs with the mutex held, so it reads the fields directly and must not lock
  // again. What arrived before the call counts too, and false means that 30 seconds passed without
  // a match.
  template <class Predicate>
  bool wait(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done(*this); });
  }
};

std::vector<uint8_t> grey_yuyv(uint32_t width, uint32_t height) {
  // YUYV takes two bytes a pixel, and 128 everywhere is mid grey. The width is widened first so
  // the product is computed in size_t.
  return std::vector<uint8_t>(size_t{width} * height * 2, 128);
}

TEST(CameraDiscovery, ListsCapturingStreamingNodesSortedByPathBytes) {
  ScriptedDevice device;
  // The entries are out of order and each exercises one rule: video3 captures only metadata,
  // video4 does not open, video5 does not answer the capability query, and video6 captures without
  // streaming.
  device.entries = {"video2", "video3", "video10", "video4", "video5", "video6"};
  device.nodes["/dev/video2"] = {.card = "Front"};
  device.nodes["/dev/video3"] = {.card = "Front metadata", .device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING};
  device.nodes["/dev/video10"] = {.card = "Back"};
  device.nodes["/dev/video4"] = {.open_error = EACCES};
  device.nodes["/dev/video5"] = {.caps_fail = true};
  device.nodes["/dev/video6"] = {.card = "Read only", .device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE};

  // Paths sort as bytes, not as numbers: at the first difference '1' comes before '2', so video10
  // precedes video2.
  const std::vector<frames::SourceEntry> expected = {{"/dev/video10", "Back"}, {"/dev/video2", "Front"}};
  EXPECT_EQ(sorted_cameras(device), expected);
  // The metadata and read-only nodes are among the four, so read_nodes reports what answered and
  // the choice of usable cameras comes after it.
  EXPECT_EQ(read_nodes(device).size(), 4u);  // the two that did not answer are left out
  EXPECT_EQ(CameraKind(device, false).sources(), expected);
  auto with_self_test = expected;
  // The self-test entry follows the real cameras and takes no part in the sorting.
  with_self_test.push_back({"selfTest", "selfTest"});
  EXPECT_EQ(CameraKind(device, true).sources(), with_self_test);
  // Every probe closes its descriptor, also on the node whose capability query fails.
  EXPECT_EQ(device.open_descriptors(), 0);
}

TEST(CameraDiscovery, CardNamesLoseTheirZeroBytesAndInvalidUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
  // V4L2 hands the card name over in a fixed-size, zero-padded field, hence the zero bytes to
  // strip.
  ScriptedDevice device{ScriptedNode{.card = std::string("Cam\xff")}};
  ASSERT_EQ(sorted_cameras(device).size(), 1u);
  EXPECT_EQ(sorted_cameras(device)[0].label, "Cam\xef\xbf\xbd");
}

TEST(CameraOpen, AnEmptyIdTakesTheFirstListedCamera) {
  ScriptedDevice device;
  // Listed with video2 first, so the open below shows that "first" means first after sorting.
  device.entries = {"video2", "video10"};
  device.nodes["/dev/video2"] = {};
  device.nodes["/dev/video10"] = {};
  CameraKind kind(device, false);
  Received received;
  auto source = kind.open_watched("", 320, 240, 30, received.sink(), received.watch());
  ASSERT_TRUE(source.ok()) << source.error();
  // Listing the cameras opens nodes as well, so only the last open tells which one became the
  // source.
  EXPECT_EQ(device.opened().back(), "/dev/video10");
  (*source)->close();
  EXPECT_EQ(device.open_descriptors(), 0);

  ScriptedDevice empty;
  auto missing = CameraKind(empty, false).open_watched("", 320, 240, 30, received.sink(), received.watch());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing");
}

TEST(CameraOpen, OnlyListedIdsAreOpened) {
  ScriptedDevice device{ScriptedNode{}};
  // This node would open if asked, but the directory entries do not name it. video7 below is the
  // opposite case: it is named, yet it can only output video.
  device.nodes["/dev/watchdog"] = {};
  device.nodes["/dev/video7"] = {.device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING};
  device.entries.push_back("video7");
  Received received;
  // Four ways to miss the list: a node not named in it, a node that cannot capture, the pattern
  // outside a self-test, and another spelling of a listed path. Ids are compared as strings, so
  // the last is refused although it leads to video0.
  for (const std::string id : {"/dev/watchdog", "/dev/video7", "selfTest", "/dev/video0/../video0"}) {
    SCOPED_TRACE(id);
    // Counts the opens of this id made while run executes, by looking only past the log's earlier
    // length. The listing alone may open an id, as it does to probe video7, so the test compares
    // two counts and does not expect zero.
    const auto opens_of_id = [&](auto&& run) {
      const size_t before = device.opened().size();
      run();
      const auto opened = device.opened();
      return std::count(opened.begin() + before, opened.end(), id);
    };
    const auto listing = opens_of_id([&] { sorted_cameras(device); });
    // This first call gives source a value for the lambda to assign to. Only the second call is
    // counted.
    auto source = CameraKind(device, false).open_watched(id, 320, 240, 30, received.sink(), received.watch());
    const auto opening = opens_of_id([&] {
      source = CameraKind(device, false).open_watched(id, 320, 240, 30, received.sink(), received.watch());
    });
    ASSERT_FALSE(source.ok());
    // Each of these refusals reads like a missing file, whatever the real reason was.
    EXPECT_EQ(source.error(), id + ": No such file or directory (os error 2)");
    // The refused id is opened only as far as the listing probes it.
    EXPECT_EQ(opening, listing);
  }
}

TEST(CameraOpen, SelfTestIdOpensThePatternOnlyInASelfTest) {
  ScriptedDevice device;
  Received received;
  auto source = CameraKind(device, true).open_watched("selfTest", 64, 48, 30, received.sink(), received.watch());
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_TRUE(received.wait([](Received& r) { return !r.frames.empty(); }));
  (*source)->close();
  // The pattern comes without touching the driver, not even to list its nodes.
  EXPECT_TRUE(device.opened().empty());
  EXPECT_EQ(received.ended, 0);
}

struct FormatCase {
  const char* name;
  std::vector<uint32_t> offered;
  uint32_t width, height;
  uint32_t chosen;  // 0: refused
};

TEST(CameraFormat, ChoiceByOfferAndSize) {
  const uint32_t yuyv = V4L2_PIX_FMT_YUYV;
  const uint32_t mjpg = V4L2_PIX_FMT_MJPEG;
  // The limit is 640 × 480 = 307200 pixels: up to it YUYV wins if offered, and 641 × 480 = 307680
  // goes to MJPG, whatever the order of the offer. A lone supported format is taken at any size.
  // 0x10000 × 0x10000 is 2^32, which would wrap to 0 in 32 bits and pass for small.
  const FormatCase cases[] = {
      {"both, 640 x 480", {yuyv, mjpg}, 640, 480, yuyv},
      {"both, 641 x 480", {mjpg, yuyv}, 641, 480, mjpg},
      {"MJPG only, 320 x 240", {mjpg}, 320, 240, mjpg},
      {"YUYV only, 800 x 600", {yuyv}, 800, 600, yuyv},
      {"both, product past 32 bits", {yuyv, mjpg}, 0x10000, 0x10000, mjpg},
      {"neither", {V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_H264}, 640, 480, 0},
      {"nothing offered", {}, 640, 480, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_format(c.offered, c.width, c.height);
    if (c.chosen == 0) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error(), "the camera offers neither YUYV nor MJPEG frames");
    } else {
      ASSERT_TRUE(chosen.ok()) << chosen.error();
      EXPECT_EQ(*chosen, c.chosen);
    }
  }
}

TEST(CameraFormat, TheOpenSetsTheChosenFormatAndRate) {
  // One size on each side of the limit, to show that the open passes the choice on to the driver.
  const FormatCase cases[] = {
      {"both, 640 x 480", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, 640, 480, V4L2_PIX_FMT_YUYV},
      {"both, 641 x 480", {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}, 641, 480, V4L2_PIX_FMT_MJPEG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device{ScriptedNode{.formats = c.offered}};
    Received received;
    auto source = CameraKind(device, false).open_watched("/dev/video0", c.width, c.height, 24, received.sink(),
                                                          received.watch());
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(device.format_set(), c.chosen);
    EXPECT_EQ(device.rate_set(), 24u);  // refused by the driver, and the open went on
    (*source)->close();
  }
}

TEST(CameraFormat, OpenFailuresLeaveNothingOpen) {
  struct Case {
    const char* name;
    ScriptedNode node;
    const char* error;
  };
  // Each case breaks a different step: choosing a format, the driver's answer to the format set,
  // listing the formats, and requesting buffers. In the second, the driver accepts the call but
  // answers with another pixel code, which still counts as a refusal.
  const Case cases[] = {
      {"neither format", {.formats = {V4L2_PIX_FMT_H264}}, "the camera offers neither YUYV nor MJPEG frames"},
      {"another code answered",
       {.answer_format = V4L2_PIX_FMT_RGB24},
       "the camera refused the format it listed"},
      {"enumeration fails", {.enum_error = EIO}, "Input/output error (os error 5)"},
      {"buffers refused", {.reqbufs_error = ENOMEM}, "the camera did not stream: Cannot allocate memory (os error 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device{c.node};
    Received received;
    auto source = CameraKind(device, false).open_watched("/dev/video0", 640, 480, 30, received.sink(),
                                                          received.watch());
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error(), c.error);
    EXPECT_EQ(device.open_descriptors(), 0);
    EXPECT_EQ(device.mapped(), 0);
    // A failed open is reported by its result alone; the end callback is for sources that did
    // open.
    EXPECT_EQ(received.ended, 0);
  }
}

TEST(CameraFormat, TheAnsweredSizeIsCapturedAndFittedToTheRequest) {
  // The driver answers 640 × 480 to a request for 800 × 800, so the scripted buffer is sized for
  // the answer. Only YUYV is offered, which keeps it chosen although the request is above the YUYV
  // limit.
  ScriptedDevice device{ScriptedNode{.formats = {V4L2_PIX_FMT_YUYV}, .answer_size = std::pair{640u, 480u}}};
  device.script({{PollStep::Ready, grey_yuyv(640, 480)}});
  Received received;
  auto source = CameraKind(device, false).open_watched("/dev/video0", 800, 800, 30, received.sink(),
                                                        received.watch());
  ASSERT_TRUE(source.ok()) << source.error();
  ASSERT_TRUE(received.wait([](Received& r) { return !r.frames.empty(); }));
  (*source)->close();
  const frames::Frame& frame = received.frames.front();
  EXPECT_EQ(frame.source_width, 640u);
  EXPECT_EQ(frame.source_height, 480u);
  // The request acts as a box the picture must fit in, not as its exact size. Pixels are four
  // bytes each in the result.
  EXPECT_LE(frame.width, 800u);
  EXPECT_LE(frame.height, 800u);
  EXPECT_EQ(frame.pixels.size(), size_t{frame.width} * frame.height * 4);
}

// The capture loop on a thread of the test's, with a mailbox the test reads.
struct Loop {
  ScriptedDevice& device;
  // Members are initialised in declaration order, and stream is built from fd, so fd has to stay
  // above it.
  int fd;
  Stream stream;
  std::atomic<bool> running{true};
  RawMailbox mailbox;
  std::thread thread;

  explicit Loop(ScriptedDevice& scripted) : device(scripted), fd(scripted.open("/dev/video0")), stream(scripted, fd) {
    // An EXPECT because gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(stream.map());
  }
  void start() {
    thread = std::thread([this] {
      // A 4 × 2 picture with a stride of 8, which is 4 pixels of two bytes. This stride comes back
      // on the raw frames.
      Camera camera{stream, 4, 2, 8, false};
      read_while_running(running, mailbox, camera);
    });
  }
  // The flag is cleared before the join, as a healthy loop keeps polling until it sees it off. A
  // started loop must be joined before it is destroyed, because destroying a joinable std::thread
  // terminates the program.
  void stop() {
    running = false;
    thread.join();
  }
};

TEST(CameraCaptureLoop, ATimeOutThenAReadyPollTakesOneBufferUnofferedAndLeaksNone) {
  ScriptedDevice device{ScriptedNode{}};
  // After the first frame the loop alternates between waiting for a buffer and reading it. The
  // time-out in the read makes the next wait take its buffer and requeue it without offering it,
  // so 9, 9, 9, 9 is lost on purpose.
  device.script({
      {PollStep::Ready, {1, 1, 1, 1}},  // first read
      {PollStep::Ready, {}},            // wait
      {PollStep::TimedOut, {}},         // read: nothing within 100 ms
      {PollStep::Ready, {9, 9, 9, 9}},  // wait, recovering: this buffer is taken and dropped
      {PollStep::Ready, {}},            // wait
      {PollStep::Ready, {2, 2, 2, 2}},  // read
  });
  Loop loop(device);
  loop.start();
  // The flag may go off only after the last scripted poll; stopping sooner could leave the second
  // frame unread.
  ASSERT_TRUE(device.wait_exhausted());
  loop.stop();
  EXPECT_FALSE(loop.mailbox.closed());
  EXPECT_TRUE(device.faults().empty()) << device.faults().front();
  // Only the first frame was replaced, and by the second: the dropped buffer never reached the mailbox.
  EXPECT_EQ(loop.mailbox.replaced(), 1u);
  // No wait is needed, since the loop's thread has been joined and its last frame is already in
  // the mailbox.
  auto raw = loop.mailbox.take(std::chrono::seconds(0));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->bytes, (std::vector<uint8_t>{2, 2, 2, 2}));
  EXPECT_EQ(raw->stride, 8u);
  // Every read found all four buffers with the driver, the one taken while recovering included.
  for (size_t queued : device.queued_at_reads()) EXPECT_EQ(queued, 4u);
  // A lower bound because the loop may read again between the script's end and the stop. The
  // script itself accounts for three reads: the first, the timed-out one and the last.
  EXPECT_GE(device.queued_at_reads().size(), 3u);
}

TEST(CameraCaptureLoop, CopiesOnlyTheUsedBytes) {
  ScriptedDevice device{ScriptedNode{}};
  // The driver reports three used bytes where a full 4 × 2 YUYV frame would have 16. The first
  // step delivers a buffer with none.
  device.script({{PollStep::Ready, {}}, {PollStep::Ready, {}}, {PollStep::Ready, {7, 7, 7}}});
  Loop loop(device);
  loop.start();
  ASSERT_TRUE(device.wait_exhausted());
  loop.stop();
  auto raw = loop.mailbox.take(std::chrono::seconds(0));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->bytes, (std::vector<uint8_t>{7, 7, 7}));
  // The loop does not judge the bytes: an empty frame is offered like any other and is left for
  // the converter to refuse.
  EXPECT_EQ(loop.mailbox.replaced(), 1u);  // the empty one, replaced
}

TEST(CameraCaptureLoop, AnUnpluggedCameraStopsTheLoopAndClosesTheMailbox) {
  ScriptedDevice device{ScriptedNode{}};
  device.script({{PollStep::Ready, {1, 2, 3, 4}}, {PollStep::Gone, {}}});
  Loop loop(device);
  ::testing::internal::CaptureStderr();
  // The thread starts after the capture of stderr and is joined before the text is read, so its
  // message falls inside.
  loop.start();
  loop.thread.join();  // returns by itself
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "the camera stopped: No such device (os error 19)\n");
  EXPECT_TRUE(loop.mailbox.closed());
  // The loop closes the mailbox but leaves the flag on. That pair is how the converter tells a
  // lost camera from a requested close.
  EXPECT_TRUE(loop.running.load());
}

TEST(CameraSource, AnUnpluggedCameraEndsOnceWithTrue) {
  ScriptedDevice device{ScriptedNode{.formats = {V4L2_PIX_FMT_YUYV}, .answer_size = std::pair{4u, 2u}}};
  device.script({{PollStep::Ready, grey_yuyv(4, 2)}, {PollStep::Gone, {}}});
  Received received;
  auto source = CameraKind(device, false).open_watched("/dev/video0", 4, 2, 30, received.sink(), received.watch());
  ASSERT_TRUE(source.ok()) << source.error();
  // Waits for the end before closing, since a close that came first would clear the flag and no
  // end would be sent.
  ASSERT_TRUE(received.wait([](Received& r) { return r.ended > 0; }));
  (*source)->close();  // returns: the threads ended already
  (*source)->close();
  EXPECT_EQ(received.ended, 1);
  EXPECT_TRUE(received.ended_with);
  EXPECT_EQ(device.open_descriptors(), 0);
  EXPECT_EQ(device.mapped(), 0);
}

TEST(CameraSource, CloseSendsNoEndAndReleasesTheDevice) {
  ScriptedDevice device{ScriptedNode{.formats = {V4L2_PIX_FMT_YUYV}, .answer_size = std::pair{4u, 2u}}};
  // A steady stream of frames, some of them empty (dropped with a message), while the source closes.
  std::vector<PollStep> steps;
  // Every fifth buffer is empty, i = 4, 9 and so on to 39, which makes 8 of the 40. The close can
  // therefore meet the converter in either path.
  for (int i = 0; i < 40; ++i) steps.push_back({PollStep::Ready, i % 5 == 4 ? std::vector<uint8_t>{} : grey_yuyv(4, 2)});
  device.script(std::move(steps));
  Received received;
  ::testing::internal::CaptureStderr();
  auto source = CameraKind(device, false).open_watched("/dev/video0", 4, 2, 30, received.sink(), received.watch());
  ASSERT_TRUE(source.ok()) << source.error();
  ASSERT_TRUE(received.wait([](Received& r) { return !r.frames.empty(); }));
  (*source)->close();
  ::testing::internal::GetCapturedStderr();
  // Read without the mutex, relying on close having ended the callbacks. Destroying the source
  // afterwards must not add a frame or an end either.
  const size_t frames_at_close = received.frames.size();
  source->reset();
  EXPECT_EQ(received.ended, 0);
  EXPECT_EQ(received.frames.size(), frames_at_close);
  EXPECT_EQ(device.open_descriptors(), 0);
  EXPECT_EQ(device.mapped(), 0);
  EXPECT_TRUE(device.faults().empty());
}

TEST(CameraSource, ConverterLeavesAtOnceWhenItsMailboxCloses) {
  // A converter waiting on an empty mailbox: the close wakes it and, the flag being off, nothing ends.
  std::atomic<bool> running{true};
  RawMailbox mailbox;
  Received received;
  std::thread converter([&] { convert_while_running(running, mailbox, received.sink(), received.watch(), 4, 4); });
  // The flag goes off before the mailbox closes. In the other order the converter could wake with
  // the flag still on and report an end for an ordinary close.
  running = false;
  mailbox.close();
  converter.join();
  EXPECT_EQ(received.ended, 0);

  // The capture side closing it with the flag still on is an end of its own.
  std::atomic<bool> still{true};
  RawMailbox failed;
  // Closed before the converter runs, so the call below returns on the test's own thread instead
  // of waiting for a frame.
  failed.close();
  convert_while_running(still, failed, received.sink(), received.watch(), 4, 4);
  EXPECT_EQ(received.ended, 1);
  EXPECT_TRUE(received.ended_with);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_camera
