#pragma once
// The back ends behind PlayerAudioDevice and PlayerMicrophone: list devices, open an f32 stereo stream.
// A stream's transfer writes (playback) or reads (capture) one period; the device thread paces itself, so a
// back end that never blocks (the null one, ALSA's null PCM) still runs in real time.

#include <cstdint>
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

class BackendStream {
 public:
  virtual ~BackendStream() = default;
  // Device thread: one period of interleaved stereo; false when the device is gone.
  virtual bool transfer(float* interleaved, uint32_t frames) = 0;

  uint32_t periodFrames = 0;
  uint32_t periods = 1;  // how many periods the back end buffers
  uint32_t rate = 0;     // the back end's own rate; 0 when unknown
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* name() const = 0;
  // A non-empty error means the listing failed; it then names only the back end's reason.
  virtual std::vector<BackendDevice> list(AudioDirection direction, std::string& error) = 0;
  // An empty id opens the back end's default device. Empty with the reason in error when it did not open;
  // startError tells a stream that opened but did not start.
  virtual std::unique_ptr<BackendStream> open(AudioDirection direction, const std::string& id, uint32_t rate,
                                              uint32_t periodFrames, std::string& error, bool& startError) = 0;
};

// The null back end when asked for, else the first system back end that starts; none with the reason.
std::unique_ptr<AudioBackend> startAudioBackend(bool nullBackend, std::string& error);

}  // namespace tavrin::player
