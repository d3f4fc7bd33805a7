#pragma once
// The external host's tempo as the audio thread notes it and the JS thread takes it for "hostTransport".

#include <atomic>
#include <cstdint>

namespace tavrin::player {

class PlayerTransport {
 public:
  // Audio thread. Anything but a positive finite tempo counts as 0.
  void noteTempo(double tempo);
  // JS thread. Writes the tempo; true when it changed since the last take (or since `forget`).
  bool takeTempo(double& tempo);
  // JS thread: the next take reports the tempo again.
  void forget();

 private:
  double noted_ = 0;                       // audio thread only
  std::atomic<double> published_{0};      // written by the audio thread before the count moves
  std::atomic<uint64_t> changes_{0};
  uint64_t taken_ = 0;                     // JS thread only; UINT64_MAX after forget
};

}  // namespace tavrin::player
