// The player's devices on a private PulseAudio server (PipeWire's), with pactl, pacat and parec as the peers;
// which back end a player gets; underruns counted from the device thread's own period times.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>

#include "MediaHarness.h"
#include "PrivateSoundServer.h"
#include "audiohost/HostMixer.h"
#include "media/MixerPlayerAudio.h"
#include "media/PlayerAudioDevice.h"
#include "media/PlayerLiveAudio.h"
#include "runtime/SteadyClock.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::MediaHarness;
using testing::PrivateSoundServer;
using testing::secondColumn;
using testing::shell;

// The phase step and the heard frequencies both assume this rate: samples made for 48000 but
// played at 44100 would sound at about 404 Hz and fail the 1 Hz tolerance.
constexpr double kRate = 48000;
constexpr double kTone = 440;
constexpr float kAmplitude = 0.5f;

// Plays a 440 Hz sine on both channels, and keeps what live-audio channels 14 and 15 bring in.
class ToneAudio final : public PlayerAudio {
 public:
  // Three seconds for each channel. The room is fixed because the device thread writes into it.
  static constexpr size_t kCaptureFrames = 3 * 48000;

  // Closes here rather than in the base: once this body ends the vectors and the overrides are
  // gone, and a device thread still running would call into them.
  ~ToneAudio() override { closeDevice(); }

  void process(const float* const* inputs, uint32_t inputCount, float* const* outputs, uint32_t outputCount,
               uint32_t frames) override {
    // The exchange reads and clears the flag in one step, so one request rewinds one call. A test
    // that sees it false again knows that the device thread has taken it.
    const size_t at = restart.exchange(false, std::memory_order_acq_rel) ? 0 : captured.load(std::memory_order_relaxed);
    // Cuts the last block to the room left: at 143,900 kept frames a block of 480 keeps 100, and
    // later ones keep 0. `at` never passes the capacity, so the subtraction cannot wrap.
    const size_t keep = std::min<size_t>(frames, kCaptureFrames - at);
    if (inputCount > 15 && inputs[14] && inputs[15] && keep > 0) {
      std::copy_n(inputs[14], keep, left.begin() + static_cast<std::ptrdiff_t>(at));
      std::copy_n(inputs[15], keep, right.begin() + static_cast<std::ptrdiff_t>(at));
      // Stored after both copies with release order, so a reader that loads this count with
      // acquire sees every sample below it.
      captured.store(at + keep, std::memory_order_release);
    }
    // Takes one sample per frame and gives it to each output. Calling next() per channel would
    // advance the phase twice a frame in stereo and raise the pitch an octave.
    for (uint32_t i = 0; i < frames; ++i) {
      const float sample = next();
      for (uint32_t c = 0; c < outputCount; ++c) outputs[c][i] = sample;
    }
  }
  // Writes frames as left and right pairs, so the buffer must hold 2 × frames floats. It shares
  // the phase with process().
  void renderDevice(float* interleaved, uint32_t frames, int64_t) override {
    for (uint32_t i = 0; i < frames; ++i) interleaved[2 * i] = interleaved[2 * i + 1] = next();
  }
  // The tone runs free of any clock, so the timing, tap and transport hooks ignore their arguments
  // and this one gives a constant.
  int64_t nextSampleTime() override { return -1; }
  void setPresentationTime(int64_t) override {}
  void setTap(PlayerAudioRecorder*) override {}

  // Sized at construction so that process() can index without growing them; only the first
  // `captured` entries hold sound.
  std::vector<float> left = std::vector<float>(kCaptureFrames);
  std::vector<float> right = std::vector<float>(kCaptureFrames);
  std::atomic<size_t> captured{0};
  std::atomic<bool> restart{false};  // the device thread starts keeping from the beginning again

 protected:
  void applyTransport(int64_t, bool, int64_t) override {}

 private:
  // The phase counts cycles, not radians, and moves on by 440 / 48000, about 0.0092, per call: one
  // cycle takes about 109 samples. The fmod keeps it below 1, so precision does not fade as the
  // tone goes on.
  float next() {
    const auto sample = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * phase_));
    phase_ = std::fmod(phase_ + kTone / kRate, 1.0);
    return sample;
  }
  double phase_ = 0;  // device thread
};

// With null audio off the player must find a real back end, which under the fixtures below is the
// private server.
PlayerConfig systemAudio(bool liveAudio) {
  PlayerConfig config;
  config.nullAudio = false;
  config.liveAudio = liveAudio;
  return config;
}

// Gives each test its own server with two null sinks, alpha being the default because it is named
// first.
class PulseDevices : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(server.start({"alpha", "beta"})); }

  // Keeps the order of the listing, so comparing two results checks order as well as content.
  static std::vector<std::string> idsOf(const std::vector<PlayerAudioDeviceInfo>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return ids;
  }
  // Returns all the defaults rather than the first, so a listing with none, or with two, fails a
  // comparison with a single id.
  static std::vector<std::string> defaultsOf(const std::vector<PlayerAudioDeviceInfo>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices)
      if (d.isDefault) ids.push_back(d.id);
    return ids;
  }
  // A device id is the back end's name, a colon and the server's own name: alpha becomes
  // PulseAudio:alpha.
  static std::vector<std::string> prefixed(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const auto& n : names) ids.push_back("PulseAudio:" + n);
    return ids;
  }

  // A member of the base fixture, so it is destroyed after the members of derived fixtures and
  // outlives the harness and audio that play to it.
  PrivateSoundServer server;
};

// Uses pactl's listings as the reference for ids and order, for playback and then for capture
// devices.
TEST_F(PulseDevices, TheListingsAreTheServersAndTheDefaultFollowsIt) {
  std::string error;
  auto sinks = PlayerAudioDevice::list(false, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(idsOf(sinks), prefixed(secondColumn(shell("pactl list short sinks"))));
  EXPECT_EQ(defaultsOf(sinks), std::vector<std::string>{"PulseAudio:alpha"});
  server.setDefaultSink("beta");
  // Lists anew, since `sinks` is a snapshot from before the change. setDefaultSink has already
  // waited for the server to report beta.
  EXPECT_EQ(defaultsOf(PlayerAudioDevice::list(false, error)), std::vector<std::string>{"PulseAudio:beta"});

  auto sources = PlayerAudioDevice::listInputs(false, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(idsOf(sources), prefixed(secondColumn(shell("pactl list short sources"))));
  std::string defaultSource = shell("pactl get-default-source");
  // Strips the line end that pactl prints. If nothing but line ends came back, npos + 1 wraps to 0
  // and the whole string is erased.
  defaultSource.erase(defaultSource.find_last_not_of('\n') + 1);
  EXPECT_EQ(defaultsOf(sources), std::vector<std::string>{"PulseAudio:" + defaultSource});
  for (const auto& device : sinks) EXPECT_FALSE(device.name.empty()) << device.id;
}

TEST_F(PulseDevices, ThePlayerTakesPulseAudioWhenAServerAnswersElseAlsa) {
  // Copied into a string because the loop overwrites the variable, after which the pointer from
  // getenv may no longer hold. The local name hides the fixture's server, hence `this->server`
  // further down.
  const std::string server = getenv("PULSE_SERVER");
  struct Case {
    const char* name;
    std::optional<std::string> pulseServer;
    bool nullAudio;
    std::string prefix;
  };
  // The last case keeps a working server in place, to show that null audio wins over one that
  // answers.
  const std::vector<Case> cases = {
      {"no server", std::string("unix:/nonexistent/tavrin-no-sound-server"), false, "ALSA:"},
      {"a server", server, false, "PulseAudio:"},
      {"null audio", server, true, "Null:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PULSE_SERVER", c.pulseServer->c_str(), 1);
    std::string error;
    const auto devices = PlayerAudioDevice::list(c.nullAudio, error);
    ASSERT_EQ(error, "");
    // An empty listing would pass the loop below without checking anything.
    ASSERT_FALSE(devices.empty());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    for (const auto& device : devices) EXPECT_EQ(device.id.rfind(c.prefix, 0), 0u) << device.id;
  }
  // Neither: no server, and an ALSA configuration that does not parse.
  const auto broken = this->server.dir() / "broken-alsa.conf";
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the listing reads it.
  std::ofstream(broken) << "pcm.{ this is not a configuration\n";
  setenv("ALSA_CONFIG_PATH", broken.c_str(), 1);
  setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-no-sound-server", 1);
  std::string error;
  // An EXPECT rather than an ASSERT, so a failure still reaches the unsetenv below. PULSE_SERVER
  // needs no such step, as the server's destructor puts it back.
  EXPECT_TRUE(PlayerAudioDevice::list(false, error).empty());
  unsetenv("ALSA_CONFIG_PATH");
  // The error names the back ends in the order tried, PulseAudio first, each with its own reason.
  EXPECT_EQ(error.rfind("no audio backend started: PulseAudio: ", 0), 0u) << error;
  EXPECT_NE(error.find("; ALSA: "), std::string::npos) << error;
}

// Adds a player with a tone installed; a device opens only when a test calls start().
class PulsePlayback : public PulseDevices {
 protected:
  // Built with the fixture object, so before SetUp has started the server or changed the
  // environment.
  MediaHarness harness{systemAudio(false)};
  std::shared_ptr<ToneAudio> audio = std::make_shared<ToneAudio>();

  void SetUp() override {
    // The override replaces the base's SetUp, so without this call there would be no server.
    PulseDevices::SetUp();
    harness.install(audio);
  }
  // Takes the tone out while the server still runs, since the fixture's members are destroyed only
  // after TearDown.
  void TearDown() override { harness.install(nullptr); }

  // Polls the delivered lines and returns the first audioDevice one. Later matches in the same
  // batch are not returned, so a test should await each event before causing the next. On a
  // time-out it records a failure and returns an empty string.
  std::string nextDeviceEvent() {
    std::string found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : harness.delivered().take()) {
        if (found.empty() && line.find("\"kind\":\"audioDevice\"") != std::string::npos) found = line;
      }
      return !found.empty();
    }));
    return found;
  }
  // A null id asks for the default device. The ASSERT leaves only this helper, so the test body
  // goes on after a failure.
  void start(const char* id) {
    const TavrinPlayerAudioDevice device{id, nullptr, 0};
    ASSERT_EQ(harness.media().audioStart(&device), TAVRIN_PLAYER_OK);
  }
  // Builds the entire line, so equality also proves an empty message and no additional fields.
  // Started events carry more, such as the sample rate, and are matched by parts instead.
  static std::string event(const char* change, const char* id) {
    return std::string(R"({"change":")") + change + R"(","deviceId":")" + id +
           R"(","kind":"audioDevice","message":"","threadId":0,"version":1})";
  }
};

TEST_F(PulsePlayback, TheDefaultMovesWithTheServerAndADestroyedStreamIsLostOnce) {
  start(nullptr);
  const std::string started = nextDeviceEvent();
  EXPECT_NE(started.find(R"("change":"started","deviceId":"PulseAudio:alpha")"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("sampleRate":48000)"), std::string::npos) << started;
  // Waits for the server to list the stream, so that taking the first entry below is valid.
  ASSERT_TRUE(PrivateSoundServer::waitFor([] { return PrivateSoundServer::sinkInputs().size() == 1; }));
  EXPECT_EQ(PrivateSoundServer::sinkInputs()[0].second, PrivateSoundServer::sinkIndex("alpha"));

  server.setDefaultSink("beta");
  // The event still names alpha, the device that was opened, although the stream now belongs to
  // beta.
  EXPECT_EQ(nextDeviceEvent(), event("defaultChanged", "PulseAudio:alpha"));
  // The stream's sink index must now be beta's, which shows that the sound moved as well as the
  // event being raised.
  EXPECT_EQ(PrivateSoundServer::sinkInputs()[0].second, PrivateSoundServer::sinkIndex("beta"));
  const auto sounding = testing::soundOnMonitor("beta", 0);
  EXPECT_GT(sounding.size(), 4800u) << "the sound follows";
  EXPECT_NEAR(testing::measureTone(sounding, kRate).frequency, kTone, 1.0) << "the sound follows";

  // pw-cli addresses PipeWire objects, so the index from sinkInputs() would not do here.
  const std::string node = PrivateSoundServer::firstStreamNode();
  ASSERT_FALSE(node.empty());
  shell("pw-cli destroy " + node + " >/dev/null 2>&1");
  EXPECT_EQ(nextDeviceEvent(), event("lost", "PulseAudio:alpha"));
  // Leaves time for a wrong second event, such as another "lost" or a "stopped", to turn up before
  // the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& line : harness.delivered().take()) EXPECT_EQ(line.find("audioDevice"), std::string::npos) << line;
}

TEST_F(PulsePlayback, ClosingRaisesNothingAndAnUnknownIdFails) {
  start("PulseAudio:beta");
  EXPECT_NE(nextDeviceEvent().find(R"("change":"started","deviceId":"PulseAudio:beta")"), std::string::npos);
  ASSERT_EQ(harness.media().audioStop(), TAVRIN_PLAYER_OK);
  // A requested stop must be told as "stopped", not as "lost".
  EXPECT_EQ(nextDeviceEvent(), event("stopped", "PulseAudio:beta"));
  // The call itself succeeds even for an unknown id; the failure comes later as an event.
  start("PulseAudio:nope");
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"failed","deviceId":"PulseAudio:nope","kind":"audioDevice","message":"no playback device has the id PulseAudio:nope","threadId":0,"version":1})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& line : harness.delivered().take()) EXPECT_EQ(line.find("audioDevice"), std::string::npos) << line;
}

// Shell MIDI stamped 50 ms ahead lands 2,400 samples past the device's latest period, give or take a period.
TEST_F(PulsePlayback, ShellMidiIsTimedFromTheDevicesPeriods) {
  start(nullptr);
  ASSERT_NE(nextDeviceEvent().find("\"started\""), std::string::npos);
  auto& media = harness.media();
  // Waits for 0.2 s of rendered sound, so the device's periods are well under way before one is
  // used for timing.
  ASSERT_TRUE(eventually([&] { return media.stats().samples >= 9600; }));
  const uint8_t noteOn[3] = {0x90, 60, 100};
  // Read on both sides of the call, the two counts enclose the position at which the message was
  // handed in.
  const int64_t before = static_cast<int64_t>(media.stats().samples);
  ASSERT_EQ(media.midiIn(noteOn, 3, static_cast<uint64_t>(steadyNanos() + 50'000'000)), TAVRIN_PLAYER_OK);
  const int64_t after = static_cast<int64_t>(media.stats().samples);
  std::string midi;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : harness.posted().take())
      if (line.find("\"sampleTime\":") != std::string::npos) midi = line;
    return !midi.empty();
  }));
  // 13 is the length of the quoted key with its colon, so `at` points to the first digit, and
  // stoll stops after the last.
  const auto at = midi.find("\"sampleTime\":") + 13;
  const int64_t sampleTime = std::stoll(midi.substr(at));
  // 50 ms at 48 kHz is 2,400 samples and 480 is one period. If both counts were 9,600, any time
  // from 11,520 to 12,480 would pass.
  EXPECT_GE(sampleTime, before - 480 + 2400) << midi;
  EXPECT_LE(sampleTime, after + 480 + 2400) << midi;
}

TEST_F(PulseDevices, ASinePlayedThroughTheDeviceComesBackFromTheMonitor) {
  MediaHarness harness(systemAudio(false));
  auto audio = std::make_shared<ToneAudio>();
  harness.install(audio);
  const TavrinPlayerAudioDevice alpha{"PulseAudio:alpha", nullptr, 0};
  ASSERT_EQ(harness.media().audioStart(&alpha), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : harness.delivered().take())
      if (line.find("\"started\"") != std::string::npos) return true;
    return false;
  }));
  // Listens to the right channel; the test of the moving default listens to the left.
  const auto sounding = testing::soundOnMonitor("alpha", 1);
  ASSERT_GT(sounding.size(), 4800u);
  const auto heard = testing::measureTone(sounding, kRate);
  EXPECT_NEAR(heard.frequency, kTone, 1.0);
  // A sine's RMS is its amplitude over √2, here about 0.354, so a changed gain shows up even when
  // the pitch is right.
  EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), 0.02);
  harness.install(nullptr);
}

TEST_F(PulseDevices, AMicrophoneOnAMonitorFillsItsTwoLiveChannels) {
  MediaHarness harness(systemAudio(true));
  auto audio = std::make_shared<ToneAudio>();
  harness.install(audio);
  // The playback device drives the live render, so it plays to alpha while the microphone listens to beta.
  const TavrinPlayerAudioDevice alpha{"PulseAudio:alpha", nullptr, 0};
  ASSERT_EQ(harness.media().audioStart(&alpha), TAVRIN_PLAYER_OK);
  const TavrinPlayerAudioDevice monitor{"PulseAudio:beta.monitor", nullptr, 0};
  // Slot 14 fills channels 14 and 15, the pair that ToneAudio keeps.
  ASSERT_EQ(harness.media().microphoneStart(&monitor, 14), TAVRIN_PLAYER_OK);
  // Two seconds of a 440 Hz sine at 0.5 on both channels, played into beta by pacat.
  const auto tone = server.dir() / "tone.raw";
  {
    // 96,000 frames of two samples each, which is two seconds at 48 kHz.
    std::vector<float> samples(2 * 96000);
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      samples[2 * i] = samples[2 * i + 1] =
          static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / kRate));
    }
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  // Rewinds before the tone plays, so the three seconds of room are not already spent on earlier
  // silence. The wait makes sure that the device thread took the request.
  audio->restart.store(true);
  ASSERT_TRUE(eventually([&] { return !audio->restart.load(); }));
  // Returns only when pacat has ended, because shell() reads until the pipe closes.
  shell("pacat --device=beta --format=float32le --rate=48000 --channels=2 --raw " + tone.string());
  // What a slow capture thread still holds arrives a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Recording goes on, but later periods write at or past this index, so the frames read below
  // stay as they are.
  const size_t frames = audio->captured.load(std::memory_order_acquire);
  ASSERT_GT(frames, 48000u);
  // The live rings carry no jitter buffer: where capture and playback periods drift apart the ring runs
  // dry (silence) or is lapped (frames lost), so the tone is judged without its silence and the frequency
  // on the median cycle.
  for (const auto* channel : {&audio->left, &audio->right}) {
    const auto sounding = testing::withoutSilence(
        std::vector<float>(channel->begin(), channel->begin() + static_cast<std::ptrdiff_t>(frames)));
    ASSERT_GT(sounding.size(), 4800u) << "ring underruns: " << harness.media().liveAudioStats(14).underruns;
    const auto heard = testing::measureTone(sounding, kRate);
    EXPECT_NEAR(heard.frequency, kTone, 1.0) << sounding.size() << " frames";
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), 0.05);
  }
  // The slot's own counter must agree that frames came in through the microphone.
  EXPECT_GT(harness.media().liveAudioStats(14).framesIn, 0u);
  EXPECT_EQ(harness.media().microphoneStop(14), TAVRIN_PLAYER_OK);
  harness.install(nullptr);
}

// A period whose start comes later than the device's whole buffer lasts counts one underrun in the mixer.
TEST(DeviceUnderruns, EachLatePeriodAddsExactlyOne) {
  struct Case {
    const char* name;
    int stallAt;  // the period that stalls; -1 none
  };
  // The run without a stall is the control: it shows that the counter agrees with the period times
  // when nothing is delayed on purpose.
  for (const Case c : {Case{"on time", -1}, Case{"one stall", 20}}) {
    SCOPED_TRACE(c.name);
    auto mixer = std::make_shared<host::HostMixer>();
    MixerPlayerAudio audio(mixer);
    struct Periods {
      // Allocated before the device opens, so the callback only stores into it.
      std::vector<int64_t> times = std::vector<int64_t>(4096);
      std::atomic<int> count{0};
      int stallAt = -1;
      std::atomic<int64_t> stallNs{0};  // set once the device says its threshold
    } periods;
    periods.stallAt = c.stallAt;
    PlayerAudioDevice::Options options;
    options.nullBackend = true;
    options.callbackUser = &periods;
    options.onCallback = [](void* user, uint32_t, int64_t timeNs) {
      auto& p = *static_cast<Periods*>(user);
      const int n = p.count.load(std::memory_order_relaxed);
      // Periods past the 4,096th are counted but not stored, which is why the reader clamps its
      // count.
      if (n < static_cast<int>(p.times.size())) p.times[static_cast<size_t>(n)] = timeNs;
      p.count.store(n + 1, std::memory_order_release);
      // Sleeps inside the callback, so the next period starts late: a stall of three thresholds
      // makes the gap after this one at least 30 ms against a limit of 10 ms.
      if (n == p.stallAt) std::this_thread::sleep_for(std::chrono::nanoseconds(p.stallNs.load()));
    };
    // openDevice returns its error as text, with an empty string for success.
    ASSERT_EQ(audio.openDevice(options, kRate), "");
    // 480 frames / 48,000 per second is 0.01 s, or 10,000,000 ns.
    const int64_t threshold = audio.device()->underrunThresholdNs();
    EXPECT_EQ(threshold, 10'000'000) << "one period of 480 frames at 48 kHz";
    // The device is already running. With 10 ms periods the stalling one comes about 200 ms after
    // the start, and it reads this value then; had it come sooner, it would sleep for 0 ns.
    periods.stallNs = 3 * threshold;
    // Sixty periods leave plenty after number 20 for the stall to be seen and counted.
    ASSERT_TRUE(eventually([&] { return periods.count.load() >= 60; }));
    // Closed before the times are read, so the device thread no longer writes to them or adds
    // underruns.
    audio.closeDevice();
    const int n = std::min(periods.count.load(), static_cast<int>(periods.times.size()));
    uint64_t late = 0;
    // Each comparison adds 0 or 1. Starts at 0, 10 and 45 ms give gaps of 10 and 35 ms, and only
    // the second is late, as a gap equal to the threshold does not count.
    for (int i = 1; i < n; ++i) late += periods.times[static_cast<size_t>(i)] - periods.times[static_cast<size_t>(i - 1)] > threshold;
    // Judged against the period times the device thread saw, so a loaded machine's own late periods count too.
    EXPECT_EQ(mixer->stats().underruns, late);
    if (c.stallAt >= 0) {
      EXPECT_GE(late, 1u);
      // Ties the late period to the planned stall, not just to some other delay on a busy machine.
      EXPECT_GT(periods.times[static_cast<size_t>(c.stallAt) + 1] - periods.times[static_cast<size_t>(c.stallAt)], threshold);
    }
  }
}

// A microphone on slot n fills rings n and n + 1, so two slots collide when they are neighbours.
TEST(MicrophoneSlots, AMicrophoneClosesThoseWhoseChannelsItShares) {
  PlayerConfig config;
  config.nullAudio = true;
  config.liveAudio = true;
  MediaHarness harness(config);
  auto& media = harness.media();
  auto active = [&](uint32_t channel) { return media.liveAudioStats(channel).active; };
  // 0 then 1: they would share ring 1.
  ASSERT_EQ(media.microphoneStart(nullptr, 0), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(eventually([&] { return active(0) && active(1); }));
  ASSERT_EQ(media.microphoneStart(nullptr, 1), TAVRIN_PLAYER_OK);
  // Checked without waiting: the earlier microphone must be closed by the time the second start
  // returns.
  EXPECT_FALSE(active(0)) << "the microphone on slot 0 was closed";
  ASSERT_TRUE(eventually([&] { return active(1) && active(2); }));
  ASSERT_EQ(media.microphoneStop(1), TAVRIN_PLAYER_OK);
  // 0 then 2: no ring in common, both run.
  ASSERT_EQ(media.microphoneStart(nullptr, 0), TAVRIN_PLAYER_OK);
  ASSERT_EQ(media.microphoneStart(nullptr, 2), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(eventually([&] { return active(0) && active(1) && active(2) && active(3); }));
  // An active flag alone would not show that sound still flows, so the frame count has to grow
  // after slot 2 has started.
  const uint64_t before = media.liveAudioStats(0).framesIn;
  EXPECT_TRUE(eventually([&] { return media.liveAudioStats(0).framesIn > before; })) << "slot 0 still records";
  for (uint32_t slot : {0u, 2u}) EXPECT_EQ(media.microphoneStop(slot), TAVRIN_PLAYER_OK);
  // Stopping a slot must release both its rings, and before the call returns.
  EXPECT_FALSE(active(0) || active(1) || active(2) || active(3));
}

}  // namespace
}  // namespace tavrin::player
