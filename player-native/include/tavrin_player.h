/* The native player's C interface: the only door through which a host drives a player.
   No C++ type or exception crosses it; every call answers a TavrinPlayerStatus. */
#ifndef TAVRIN_PLAYER_H
#define TAVRIN_PLAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TavrinPlayerStatus;
enum {
  TAVRIN_PLAYER_OK = 0,
  TAVRIN_PLAYER_INVALID_ARGUMENT = 1,
  TAVRIN_PLAYER_QUEUE_FULL = 2,
  TAVRIN_PLAYER_TOO_LARGE = 3,
  TAVRIN_PLAYER_NOT_IMPLEMENTED = 4,
  TAVRIN_PLAYER_UNAVAILABLE = 5,
  TAVRIN_PLAYER_TIMED_OUT = 6,
  TAVRIN_PLAYER_FAILED = 7,
  TAVRIN_PLAYER_AUDIO_NOT_PREPARED = 8,
  TAVRIN_PLAYER_ON_JS_THREAD = 9
};

typedef struct TavrinPlayer TavrinPlayer;

/* The steady (monotonic) clock in nanoseconds; MIDI and live audio times use it. */
TavrinPlayerStatus tavrin_player_clock_ns(uint64_t* out);

/* The 16 probe colours as little-endian 32-bit words (64 bytes). */
TavrinPlayerStatus tavrin_player_frame_probe(uint8_t* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_PLAYER_H */
