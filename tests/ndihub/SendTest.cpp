// NDI send: what a start accepts, the records the sender thread hands the runtime, newest-wins frames, queued
// sound, routes per tap, stopping, and a close that races a start.
#include <gtest/gtest.h>

#include <climits>
#include <system_error>

#include "hub/Send.h"

namespace ndihub_test {
namespace {

using ndi_test::calls_named;
using ndi_test::eventually;
using ndi_test::fake;
namespace frames = tavrin::shell::frames;
namespace audio_bridge = tavrin::shell::audio_bridge;

TEST(NdiSendStart, NamesAndRates) {
  const std::string bad(ndi_send::kBadName);
  std::string sixtyFour;
  // The limit of 64 counts characters, not bytes: this name is accepted at 128 bytes, while 65
  // plain letters are refused.
  for (int i = 0; i < 64; ++i) sixtyFour += "\xc3\xa9";  // 64 characters, 128 bytes
  struct Case {
    std::string name;
    bool valid;
  };
  // The literal with \x85 is split in two because a hex escape takes in as many hex digits as
  // follow, and the "b" is one. The two bytes before it are the control character U+0085, refused
  // like the tab and \x7f. Spaces in front are fine as long as something visible follows.
  const Case names[] = {
      {sixtyFour, true},       {std::string(65, 'n'), false}, {"", false},        {"   ", false},
      {"a\tb", false},         {"a\xc2\x85" "b", false},      {"\x7f", false},    {"  lead", true},
      {"\xe3\x80\x80", false},  // only an ideographic space
      {"bad \xff utf-8", false}, {"Tavrin Self-Test Out", true},
  };
  for (const auto& c : names) EXPECT_EQ(ndi_send::valid_name(c.name), c.valid) << c.name;

  SendRig rig;
  auto refused = rig.send->start(std::string(65, 'n'), 64, 36, 30, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), bad);
  auto lead = rig.start("  lead");
  ASSERT_TRUE(lead);
  auto created = calls_named(fake(), "NDIlib_send_create");
  ASSERT_EQ(created.size(), 1u) << "a refused start makes no sender";
  EXPECT_EQ(created[0].texts[0], "  lead") << "used untrimmed";

  struct Rate {
    // The rate matters only together with a tap: without one even 0 starts, since no sound will be
    // sent.
    std::optional<uint64_t> tap;
    uint32_t rate;
    bool starts;
  };
  // Both ends of the range are allowed, so 8000 and 192000 start, while 7999 and 192001, one step
  // outside, are refused.
  for (const auto& r : {Rate{1, 8000, true}, Rate{2, 192000, true}, Rate{3, 7999, false}, Rate{4, 192001, false},
                        Rate{std::nullopt, 7999, true}, Rate{std::nullopt, 0, true}}) {
    auto started = rig.send->start("rate", 64, 36, 30, {r.tap, r.rate});
    EXPECT_EQ(bool(started), r.starts) << r.rate;
    if (!started) {
      EXPECT_EQ(started.error(), ndi_send::bad_rate_message(r.rate));
    }
  }
  EXPECT_EQ(ndi_send::bad_rate_message(7999), "NDI sound runs at 8000 to 192000 Hz, not 7999");
}

TEST(NdiSendStart, TheSwitchAndTheTarget) {
  SendRig rig;
  ndi_send::NdiTarget target(rig.send);
  EXPECT_EQ(target.availability(), std::nullopt);
  *rig.on = false;
  EXPECT_EQ(target.availability(), frames::UnavailableReason::Off);
  auto refused = target.start("any", 64, 36, 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNdiOff);
  // The refusal comes before the runtime is asked for anything, so there is no sender to clean up.
  EXPECT_TRUE(calls_named(fake(), "NDIlib_send_create").empty());
  rig.send->close_all();  // nothing running: nothing happens
}

TEST(NdiSendRecords, VideoAndAudioByteForByte) {
  // A 3x2 picture gives an aspect of 1.5 and a line of 3 * 4 = 12 bytes. Reading the record by
  // byte offset checks the layout the runtime sees, which a test by field name would not.
  ndi_send::Video frame{std::vector<uint8_t>(3 * 2 * 4), 3, 2};
  auto video = ndi_send::video_record(frame, 30);
  std::vector<uint8_t> bytes(sizeof(video));
  std::memcpy(bytes.data(), &video, sizeof(video));
  EXPECT_EQ(field_at<int32_t>(bytes, 0), 3);
  EXPECT_EQ(field_at<int32_t>(bytes, 4), 2);
  EXPECT_EQ(field_at<uint32_t>(bytes, 8), 0x41424752u) << "RGBA, first letter lowest";
  EXPECT_EQ(field_at<int32_t>(bytes, 12), 30);
  EXPECT_EQ(field_at<int32_t>(bytes, 16), 1);
  EXPECT_EQ(field_at<float>(bytes, 20), 1.5f);
  EXPECT_EQ(field_at<int32_t>(bytes, 24), 1) << "progressive";
  // The largest value is the runtime's mark for a timecode it should make up itself.
  EXPECT_EQ(field_at<int64_t>(bytes, 32), INT64_MAX);
  // The record points at the frame's own pixels and copies nothing, so the frame has to stay alive
  // and unchanged while the runtime reads it.
  EXPECT_EQ(field_at<uint8_t*>(bytes, 40), frame.pixels.data());
  EXPECT_EQ(field_at<int32_t>(bytes, 48), 12);
  EXPECT_EQ(field_at<const char*>(bytes, 56), nullptr);
  EXPECT_EQ(field_at<int64_t>(bytes, 64), 0);

  // 536870912 pixels of 4 bytes are 2147483648, one more than a signed 32-bit number holds. Both
  // this and the rate are cut to the largest value, where a plain conversion could turn negative.
  ndi_send::Video huge{{}, 536870912, 0};
  auto saturated = ndi_send::video_record(huge, 4000000000u);
  EXPECT_EQ(saturated.line_stride_in_bytes, INT32_MAX);
  EXPECT_EQ(saturated.frame_rate_n, INT32_MAX);
  EXPECT_EQ(saturated.picture_aspect_ratio, 536870912.0f) << "a height of 0 counts as 1";

  ndi_send::AudioBlock block{std::vector<float>(2 * 5), 2, 5};
  auto audio = ndi_send::audio_record(block, 44100);
  // Sized and zeroed again, because the audio record has a different length from the video one.
  bytes.assign(sizeof(audio), 0);
  std::memcpy(bytes.data(), &audio, sizeof(audio));
  EXPECT_EQ(field_at<int32_t>(bytes, 0), 44100);
  EXPECT_EQ(field_at<int32_t>(bytes, 4), 2);
  EXPECT_EQ(field_at<int32_t>(bytes, 8), 5);
  EXPECT_EQ(field_at<int64_t>(bytes, 16), INT64_MAX);
  EXPECT_EQ(field_at<uint32_t>(bytes, 24), 0x70544c46u) << "FLTp";
  EXPECT_EQ(field_at<const float*>(bytes, 32), block.samples.data());
  // The distance between two channels in bytes: 5 samples of 4 bytes, whatever the number of
  // channels.
  EXPECT_EQ(field_at<int32_t>(bytes, 40), 20);
  EXPECT_EQ(field_at<const char*>(bytes, 48), nullptr);
  EXPECT_EQ(field_at<int64_t>(bytes, 56), 0);
}

TEST(NdiSendFrames, SizesThatFitAndSizesThatDoNot) {
  SendRig rig;
  auto publication = rig.start("frames", 640, 360);
  ASSERT_TRUE(publication);
  const std::string message = "a frame published to NDI fits in 640x360 and holds its pixels";
  struct Refused {
    uint32_t width, height;
    size_t bytes;
  };
  // The first two are one column or one row too large but have all their pixels. The third fits
  // but is one byte short. The empty sizes need no pixels at all, so they must be refused for the
  // size itself.
  for (const auto& r : {Refused{641, 360, 641 * 360 * 4}, Refused{640, 361, 640 * 361 * 4},
                        Refused{320, 180, 320 * 180 * 4 - 1}, Refused{0, 0, 0}, Refused{0, 360, 0},
                        Refused{640, 0, 0}}) {
    std::vector<uint8_t> pixels(r.bytes);
    auto taken = publication->take(sized(r.width, r.height), pixels);
    ASSERT_FALSE(taken) << r.width << "x" << r.height;
    EXPECT_EQ(taken.error(), message);
  }
  EXPECT_EQ(publication->state().frames, 0u) << "refusals count nothing";

  auto pixels = solid(320, 180);
  ASSERT_TRUE(publication->take(sized(320, 180), pixels));
  uint64_t id = id_of(publication);
  // Taking a frame only hands it to the sender thread, so the call to the runtime shows up some
  // time later.
  ASSERT_TRUE(eventually([&] { return !calls_about("NDIlib_send_send_video_async_v2", id).empty(); }));
  auto sent = calls_about("NDIlib_send_send_video_async_v2", id)[0].bytes;
  EXPECT_EQ(field_at<int32_t>(sent, 0), 320);
  EXPECT_EQ(field_at<int32_t>(sent, 4), 180);
  EXPECT_FLOAT_EQ(field_at<float>(sent, 20), 320.0f / 180.0f);
  // 320 * 4 bytes, from the frame's own width. The publication's width of 640 would give 2560 and
  // skew the picture.
  EXPECT_EQ(field_at<int32_t>(sent, 48), 1280);
  EXPECT_EQ(field_at<int32_t>(sent, 12), 30);
}

TEST(NdiSendFrames, TheNewestFrameWinsWhileTheRuntimeIsBusy) {
  SendRig rig;
  auto publication = rig.start("busy", 8, 8);
  ASSERT_TRUE(publication);
  rig.knobs->hold();
  ASSERT_TRUE(publication->take(sized(4, 4), solid(4, 4)));
  // The first frame has to be inside the runtime's send call before the next are taken. Otherwise
  // it could still be waiting and be replaced itself, and the widths below would differ.
  ASSERT_TRUE(rig.knobs->wait_for_held_send());
  ASSERT_TRUE(publication->take(sized(2, 2), solid(2, 2)));
  ASSERT_TRUE(publication->take(sized(3, 3), solid(3, 3)));
  rig.knobs->release();
  uint64_t id = id_of(publication);
  ASSERT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_video_async_v2", id).size() >= 2; }));
  std::vector<int32_t> widths;
  for (const auto& call : calls_about("NDIlib_send_send_video_async_v2", id)) widths.push_back(field_at<int32_t>(call.bytes, 0));
  EXPECT_EQ(widths, (std::vector<int32_t>{4, 3})) << "the 2x2 frame was replaced unsent";
  // The count is of frames accepted, not of frames sent: three were taken and two reached the
  // runtime.
  EXPECT_EQ(publication->state().frames, 3u) << "every take counts";
}

TEST(NdiSendFrames, TheRuntimeReadsNoBufferThatChangedAndIsLetGoBeforeTheSenderGoes) {
  SendRig rig;
  auto publication = rig.start("buffers", 16, 16);
  ASSERT_TRUE(publication);
  uint64_t id = id_of(publication);
  for (uint8_t shade = 1; shade <= 6; ++shade) {
    ASSERT_TRUE(publication->take(sized(16, 16), solid(16, 16, shade)));
    // Waits for each frame to be sent before the next is taken, so none is replaced and the number
    // of video calls is known.
    ASSERT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_video_async_v2", id).size() >= shade; }));
  }
  // Once the publication has stopped, its call log is complete and can be read from start to end.
  publication->stop();
  {
    std::lock_guard lock(rig.knobs->mutex);
    EXPECT_FALSE(rig.knobs->overwritten_while_sent) << "a frame's pixels changed before the next video call";
  }
  std::vector<const uint8_t*> pointers;
  std::vector<std::string> tail;
  for (const auto& call : fake().calls()) {
    if (call.handle != id) continue;
    if (call.name == "NDIlib_send_send_video_async_v2") {
      // A video call without a record is the flush, kept as a null pointer so that it still counts
      // as a call.
      pointers.push_back(call.bytes.empty() ? nullptr : field_at<const uint8_t*>(call.bytes, 40));
    }
    // The tally and connection questions come whenever a refresh is due, so they are left out; the
    // order of the rest is fixed.
    if (call.name != "NDIlib_send_get_tally" && call.name != "NDIlib_send_get_no_connections") tail.push_back(call.name);
  }
  // Six frames and the flush.
  ASSERT_EQ(pointers.size(), 7u);
  // The asynchronous call lets the runtime go on reading a frame until the next video call. Two
  // frames in a row must therefore lie in different buffers, while frames further apart may share
  // one. The flush at the end is not compared.
  for (size_t i = 1; i + 1 < pointers.size(); ++i) EXPECT_NE(pointers[i], pointers[i - 1]) << i;
  EXPECT_EQ(pointers.back(), nullptr) << "a flush without a frame";
  ASSERT_GE(tail.size(), 3u);
  // The flush has to come first, because it makes the runtime let go of the last frame; the sender
  // is destroyed after that.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{"NDIlib_send_send_video_async_v2", "NDIlib_send_clear_connection_metadata",
                                      "NDIlib_send_destroy"}));
}

// Stereo samples, so the frame count is half their number: 960 floats make 480 frames.
audio_bridge::OutputBatch batch_of(const std::vector<float>& samples, uint64_t tap) {
  return audio_bridge::OutputBatch{samples, tap, 2, samples.size() / 2, 0};
}

TEST(NdiSendSound, SeventeenBatchesWhileBusyDropOne) {
  SendRig rig;
  auto publication = rig.start("sound", 8, 8, 11, 48000);
  ASSERT_TRUE(publication);
  uint64_t id = id_of(publication);
  rig.knobs->hold();
  ASSERT_TRUE(publication->take(sized(2, 2), solid(2, 2)));
  // With the sender thread held in a video call nothing takes batches off the queue, so it fills
  // by a known amount.
  ASSERT_TRUE(rig.knobs->wait_for_held_send());
  std::vector<float> samples(2 * 480, 0.25f);
  // The queue holds 16 batches and the 17th makes one drop. The batch for tap 12 reaches no
  // publication and must not count as a drop either.
  for (int i = 0; i < 17; ++i) rig.send->deliver(batch_of(samples, 11));
  rig.send->deliver(batch_of(samples, 12));  // no route: ignored
  rig.knobs->release();
  ASSERT_TRUE(eventually([&] { return publication->state().dropped_audio == 1; }));
  ASSERT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_audio_v3", id).size() == 16; }));
  auto first = calls_about("NDIlib_send_send_audio_v3", id)[0].bytes;
  EXPECT_EQ(field_at<int32_t>(first, 0), 48000);
  EXPECT_EQ(field_at<int32_t>(first, 4), 2);
  EXPECT_EQ(field_at<int32_t>(first, 8), 480);
  // 480 samples of 4 bytes for one channel.
  EXPECT_EQ(field_at<int32_t>(first, 40), 1920);
}

TEST(NdiSendSound, TheLaterPublicationOfATapKeepsItsSound) {
  SendRig rig;
  auto first = rig.start("first", 8, 8, 5, 48000);
  // Takes over tap 5 from the first publication, with a rate of its own that tells the two apart.
  auto second = rig.start("second", 8, 8, 5, 44100);
  ASSERT_TRUE(first && second);
  std::vector<float> samples(2 * 10, 0.5f);
  rig.send->deliver(batch_of(samples, 5));
  ASSERT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_audio_v3", id_of(second)).size() == 1; }));
  // Stopping the first one must leave the tap alone, since it now belongs to the second. If it
  // removed the route by tap number, the next batch would be lost.
  first->stop();
  rig.send->deliver(batch_of(samples, 5));
  ASSERT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_audio_v3", id_of(second)).size() == 2; }));
  EXPECT_TRUE(calls_about("NDIlib_send_send_audio_v3", id_of(first)).empty());
  EXPECT_EQ(field_at<int32_t>(calls_about("NDIlib_send_send_audio_v3", id_of(second))[0].bytes, 0), 44100);
}

TEST(NdiSendStop, StopsOnceAndRefusesFramesAfter) {
  SendRig rig;
  auto publication = rig.start("stop", 8, 8);
  ASSERT_TRUE(publication);
  ASSERT_TRUE(eventually([&] { return publication->state().receivers.has_value(); }))
      << "the first refresh fills receivers and tally";
  EXPECT_EQ(publication->state().tally, (frames::Tally{false, false}));
  publication->stop();
  EXPECT_TRUE(publication->is_stopped());
  // A second stop does nothing; the single destroy call below proves it.
  publication->stop();
  auto refused = publication->take(sized(2, 2), solid(2, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ndi_send::kStopped);
  EXPECT_EQ(calls_about("NDIlib_send_destroy", id_of(publication)).size(), 1u);
  EXPECT_EQ(rig.send->running_core("stop"), nullptr);

  auto a = rig.start("a");
  auto b = rig.start("b");
  rig.send->close_all();
  EXPECT_TRUE(a->is_stopped() && b->is_stopped());
  // One from the publication stopped above and one each for the two closed together.
  EXPECT_EQ(calls_named(fake(), "NDIlib_send_destroy").size(), 3u);
}

TEST(NdiSendMetadata, ExactTextWithTheVersionFiltered) {
  EXPECT_EQ(ndi_send::connection_metadata("1.4.2-beta+7"),
            R"(<ndi_product long_name="Tavrin" short_name="Tavrin" manufacturer="Tavrin" version="1.4.2-beta+7"/>)");
  // The space, quotes, angle brackets, the accented letter and the underscore are dropped, which
  // leaves 1.0xyz. With quotes and brackets gone, a version cannot break out of its attribute.
  EXPECT_EQ(ndi_send::connection_metadata("1.0 \"x\"<y>\xc3\xa9_z"),
            R"(<ndi_product long_name="Tavrin" short_name="Tavrin" manufacturer="Tavrin" version="1.0xyz"/>)");
  // The version is given unfiltered here, to see that the filter is applied on the way to the
  // runtime and not just in the helper.
  SendRig rig("2.0 rc\"1");
  auto publication = rig.start("meta");
  auto added = calls_about("NDIlib_send_add_connection_metadata", id_of(publication));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].texts[0], ndi_send::connection_metadata("2.0rc1"));
}

TEST(NdiSendMend, ACloseBetweenTheSwitchAndTheListLeavesNoPublication) {
  SendRig rig;
  int asked = 0;
  // The second question is the one under the NDI lock: the switch goes off and everything is closed then,
  // after the start has passed it and before it lists its publication.
  *rig.on_gate = [&] {
    if (++asked == 2) {
      *rig.on = false;
      rig.send->close_all();
    }
  };
  // close_all() runs while this publication is not yet in the list and so cannot close it. The
  // start itself has to find out afterwards and clean up.
  auto started = rig.send->start("raced", 8, 8, 30, {7, 48000});
  *rig.on_gate = nullptr;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kNdiOff);
  EXPECT_EQ(rig.send->running_core("raced"), nullptr);
  auto created = calls_named(fake(), "NDIlib_send_create");
  // The sender had already been made when the switch went off, so a proper refusal shows one
  // create and one destroy for the same handle.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(calls_about("NDIlib_send_destroy", created[0].handle).size(), 1u);
}

TEST(NdiSendMend, ASenderThreadThatCannotStartLeavesNothing) {
  auto refuseNext = std::make_shared<std::atomic<bool>>(false);
  SendRig rig("1.0", [refuseNext](std::function<void()> body) {
    // The exchange clears the flag as it reads it, so exactly one thread start fails and later
    // ones work again.
    if (refuseNext->exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  auto kept = rig.start("kept", 8, 8, 3, 48000);
  ASSERT_TRUE(kept);
  *refuseNext = true;
  // Asks for tap 3, which the running publication already holds, so a route left behind by the
  // failed start would take that one's sound away.
  auto refused = rig.send->start("refused", 8, 8, 30, {3, 48000});
  ASSERT_FALSE(refused);
  // Only the beginning is compared, because text from the system error can follow it.
  EXPECT_TRUE(refused.error().starts_with(ndi_send::kNoThread)) << refused.error();
  auto created = calls_named(fake(), "NDIlib_send_create");
  ASSERT_EQ(created.size(), 2u);
  // The second sender existed before its thread was asked for, so the failed start has to destroy
  // it itself; there is no sender thread to do so.
  EXPECT_EQ(calls_about("NDIlib_send_destroy", created[1].handle).size(), 1u);
  EXPECT_EQ(rig.send->running_core("refused"), nullptr);
  // The tap still reaches the publication that had it.
  std::vector<float> samples(4, 0.5f);
  rig.send->deliver(batch_of(samples, 3));
  EXPECT_TRUE(eventually([&] { return calls_about("NDIlib_send_send_audio_v3", id_of(kept)).size() == 1; }));
}

}  // namespace
}  // namespace ndihub_test
