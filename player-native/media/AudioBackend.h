#pragma once
// The back ends behind PlayerAudioDevice and PlayerMicrophone: list devices, open an f32 stereo stream.
// A stream's transfer writes (playback) or reads (capture) one period; the device thread paces itself, so a
// back end that never blocks (the null one, ALSA's null PCM) still runs in real time. A back end whose own
// thread hears the server ask for data fills playback there instead (fillOnOwnThread).
// Back ends tried, without null audio: PulseAudio when a server answers (never spawned), else ALSA.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::player {

enum class AudioDirection { playback, capture };

struct BackendDevice {
  std::string id;  // the back end's own id, without the back end's name
  std::string name;
  bool isDefault = false;
};

// What a back end says of an open stream by itself: it moved it to another device, or the stream ended.
enum class BackendNotice { rerouted, stopped };

class BackendStream {
 public:
  using NoticeHandler = std::function<void(BackendNotice)>;

  virtual ~BackendStream() = default;
  // Device thread: one period of interleaved stereo; false when the device is gone or interrupted.
  virtual bool transfer(float* interleaved, uint32_t frames) = 0;
  // Caller's thread: the handler runs on the back end's own thread; none is called once the stream is
  // destroyed. Back ends without notices ignore it.
  virtual void setNoticeHandler(NoticeHandler handler) { (void)handler; }
  // Any thread: a transfer waiting for the back end returns false, and so does every later one; no fill
  // runs once it returns. Back ends whose transfer never waits longer than a period ignore it.
  virtual void interrupt() {}

  // Device thread: one period (periodFrames) of interleaved stereo into the buffer.
  using Fill = std::function<void(float* interleaved)>;
  // Caller's thread: a back end whose own thread hears when the device wants data calls fill there, a
  // period at a time, until interrupted. False when it has no such thread: the caller then runs one that
  // calls transfer.
  virtual bool fillOnOwnThread(Fill fill) {
    (void)fill;
    return false;
  }

  uint32_t periodFrames = 0;
  uint32_t periods = 1;  // how many periods the back end buffers
  uint32_t rate = 0;     // the back end's own rate; 0 when unknown
  std::string device;    // the back end's id of the device it opened; empty when it does not say
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* name() const = 0;
  // A non-empty error means the listing failed; it then names only the back end's reason.
  virtual std::vector<BackendDevice> list(AudioDirection direction, std::string& error) = 0;
  // An empty id opens the back end's default device; periodFrames and periods (how many of them the back
  // end buffers) 0 leave them to the back end. Empty with the reason in error when it did not open;
  // startError tells a stream that opened but did not start.
  virtual std::unique_ptr<BackendStream> open(AudioDirection direction, const std::string& id, uint32_t rate,
                                              uint32_t periodFrames, uint32_t periods, std::string& error,
                                              bool& startError) = 0;
};

// The null back end when asked for, else the first system back end that starts; none with the reason.
std::unique_ptr<AudioBackend> startAudioBackend(bool nullBackend, std::string& error);

// PulseAudio when a server answers (no autospawn); none with the server's reason.
std::unique_ptr<AudioBackend> startPulseBackend(std::string& error);

}  // namespace tavrin::player
