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

/* Records are plain C structures with natural alignment on a 64-bit little-endian machine; nothing is
   packed. A size-prefixed record starts with its own size in bytes: the reader refuses one smaller than its
   minimum and reads a later field only when the size covers it. Strings are NUL-terminated UTF-8, and
   pointers inside records are borrowed for the duration of the call unless a field says otherwise. */

#ifdef __cplusplus
#define TAVRIN_PLAYER_LAYOUT(condition) static_assert(condition, #condition)
#else
#define TAVRIN_PLAYER_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

/* Enumerations (all 32-bit). */
typedef uint32_t TavrinPlayerSourceKind;
enum {
  TAVRIN_PLAYER_SOURCE_CAMERA = 0,
  TAVRIN_PLAYER_SOURCE_SCREEN = 1,
  TAVRIN_PLAYER_SOURCE_NDI = 2,
  TAVRIN_PLAYER_SOURCE_SPOUT = 3,
  TAVRIN_PLAYER_SOURCE_SYPHON = 4
};

typedef uint32_t TavrinPlayerPublishTarget;
enum { TAVRIN_PLAYER_PUBLISH_SPOUT = 0, TAVRIN_PLAYER_PUBLISH_SYPHON = 1, TAVRIN_PLAYER_PUBLISH_NDI = 2 };

typedef uint32_t TavrinPlayerFrameRoute;
enum {
  TAVRIN_PLAYER_ROUTE_DMABUF = 0, /* a GBM buffer exported as dma-buf descriptors */
  TAVRIN_PLAYER_ROUTE_OPAQUE = 1, /* exportable Vulkan memory as an opaque descriptor */
  TAVRIN_PLAYER_ROUTE_COPY = 2    /* a shared-memory file written by the processor */
};

/* Kinds of shared texture handles; this build imports none of them. */
typedef uint32_t TavrinPlayerSharedTextureKind;
enum {
  TAVRIN_PLAYER_TEXTURE_DMABUF = 0,
  TAVRIN_PLAYER_TEXTURE_OPAQUE_FD = 1,
  TAVRIN_PLAYER_TEXTURE_D3D_SHARED_HANDLE = 2,
  TAVRIN_PLAYER_TEXTURE_IOSURFACE = 3
};

enum { TAVRIN_PLAYER_VIEW_X11_CHILD = 2, TAVRIN_PLAYER_VIEW_FRAME_SINK = 3 };

/* Callbacks; each gets the host's user pointer first. Records passed to them live only during the call. */
typedef void (*TavrinPlayerEventCallback)(void* user, const char* json, size_t length);
typedef void (*TavrinPlayerBytesCallback)(void* user, const uint8_t* bytes, size_t length);

/* The player's configuration (size-prefixed; minimum 88 bytes, current layout 104). */
typedef struct TavrinPlayerConfig {
  uint32_t size;
  const char* bytecodePath;     /* exactly one of the path and the in-memory image is given */
  const uint8_t* bytecode;      /* copied */
  uint64_t bytecodeSize;
  uint64_t heapLimit;           /* bytes; 0 means 268,435,456 */
  uint32_t timeLimitMs;         /* 0 means 10,000 */
  double sampleRate;            /* 0 means 48,000; finite, 0 to 192,000 */
  uint32_t frameDrivenTime;     /* non-zero: time moves only with frames */
  uint32_t useTestAdapter;
  uint32_t nullAudio;
  TavrinPlayerEventCallback callback; /* may be null */
  void* user;
  const char* exportFolder;     /* read when size >= 96; null means none */
  uint32_t frameFenceMode;      /* read when size >= 100: 0 none, 1 sync files, 2 opaque semaphores */
  uint32_t liveAudio;           /* read when size >= 104 */
} TavrinPlayerConfig;

/* Where a view goes (size-prefixed; 88 bytes). */
typedef struct TavrinPlayerViewAttach {
  uint32_t size;
  uint32_t kind;          /* 2 X11 child window, 3 frame-sink view */
  uint64_t handle;        /* kind 2: parent X11 window id; kind 3: address of a TavrinPlayerFrameSink */
  uint64_t context;       /* not read by this build */
  uint32_t windowSystem;  /* kind 2: 0 X11 */
  double x;
  double y;
  double width;
  double height;
  double scale;           /* device pixels per logical unit */
  void* display;          /* kind 2: the host's X11 display connection, or null */
  uint32_t takesInput;    /* kind 2: non-zero takes keyboard and pointer input */
} TavrinPlayerViewAttach;

/* A performance window (size-prefixed; minimum 40). */
typedef struct TavrinPlayerWindowConfig {
  uint32_t size;
  const char* title;      /* null means "Tavrin" */
  uint32_t display;       /* index as tavrin_player_displays numbers them */
  uint32_t fullScreen;
  double width;           /* negative refuses; not above 0 means 960 */
  double height;          /* negative refuses; not above 0 means 540 */
} TavrinPlayerWindowConfig;

/* A buffer of a frame-sink pool, written by the player (104 bytes). */
typedef struct TavrinPlayerFramePlane {
  int32_t fd;
  uint32_t offset;
  uint32_t stride;
} TavrinPlayerFramePlane;

typedef struct TavrinPlayerFrameBuffer {
  uint32_t size;          /* 104 */
  uint32_t id;            /* unique per player, from 1 */
  uint32_t width;
  uint32_t height;
  TavrinPlayerFrameRoute route;
  uint32_t fourcc;        /* "AB24" */
  uint64_t modifier;
  uint32_t planeCount;    /* 1 to 4 */
  TavrinPlayerFramePlane planes[4]; /* descriptors stay the player's; a host that keeps one duplicates it */
  uint64_t allocationSize;
  uint32_t dedicated;
} TavrinPlayerFrameBuffer;

/* A frame ready in a buffer, written by the player (36 bytes). */
typedef struct TavrinPlayerFrameReady {
  uint32_t size;          /* 36 */
  uint32_t id;
  int32_t fenceFd;        /* -1 or a sync file that passes to the host */
  uint32_t layout;
  uint32_t probe;
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
} TavrinPlayerFrameReady;

/* The host's offer of a frame sink for a kind-3 view (size-prefixed; minimum 664). */
typedef struct TavrinPlayerFrameSink {
  uint32_t size;
  void* user;
  TavrinPlayerFrameRoute routes[3]; /* most preferred first */
  uint32_t routeCount;              /* 1 to 3 */
  uint32_t formats[16];             /* DRM fourcc codes */
  uint32_t formatCount;             /* at most 16 */
  uint64_t modifiers[64];
  uint32_t modifierCount;           /* at most 64 */
  uint8_t deviceUuid[16];
  uint32_t hostFlag;
  void (*bufferAdded)(void* user, const TavrinPlayerFrameBuffer* buffer);
  void (*bufferRemoved)(void* user, uint32_t bufferId);
  void (*frameReady)(void* user, const TavrinPlayerFrameReady* frame);
} TavrinPlayerFrameSink;

/* An audio device, both directions (24 bytes, no size). */
typedef struct TavrinPlayerAudioDevice {
  const char* id;         /* null or empty means the default device */
  const char* name;
  uint32_t isDefault;
} TavrinPlayerAudioDevice;

/* A MIDI event of the external-host audio path (12 bytes, no size). */
typedef struct TavrinPlayerMidiEvent {
  uint32_t frameOffset;
  uint32_t length;        /* 1 to 3 */
  uint8_t data[4];
} TavrinPlayerMidiEvent;

/* The external host's transport for one block (32 bytes, no size). */
typedef struct TavrinPlayerTransport {
  int64_t samplePosition;
  uint32_t playing;
  double tempo;
  int64_t musicalOrigin;
} TavrinPlayerTransport;

/* A CPU frame, RGBA with 8 bits per channel (size-prefixed; minimum 32). */
typedef struct TavrinPlayerFrame {
  uint32_t size;
  uint32_t width;         /* 1 to 65,535 */
  uint32_t height;        /* 1 to 65,535 */
  uint32_t bytesPerRow;   /* at least width * 4 */
  const uint8_t* pixels;
  uint32_t sourceWidth;   /* at most 65,535; 0 means width */
  uint32_t sourceHeight;  /* at most 65,535; 0 means height */
} TavrinPlayerFrame;

/* A GPU texture shared by handle (size-prefixed; minimum 56). */
typedef struct TavrinPlayerSharedTexture {
  uint32_t size;
  TavrinPlayerSharedTextureKind kind;
  uint64_t handle;        /* non-zero */
  uint32_t width;         /* 1 to 65,535 */
  uint32_t height;        /* 1 to 65,535 */
  uint32_t reserved0;     /* not read by this build */
  uint32_t syncKind;      /* 0 to 2 */
  uint64_t syncHandle;    /* required when syncKind is 2 */
  uint8_t reserved1[16];  /* not read by this build */
} TavrinPlayerSharedTexture;

/* A tap on the rendered output (size-prefixed; minimum 24). */
typedef void (*TavrinPlayerOutputTapCallback)(void* user, const float* const* planes, size_t channels,
                                              size_t frames, uint64_t timeNs);
typedef struct TavrinPlayerOutputTap {
  uint32_t size;
  void* user;
  TavrinPlayerOutputTapCallback callback; /* required; called on the audio thread */
} TavrinPlayerOutputTap;

/* A publish sink (size-prefixed; minimum 120). */
typedef struct TavrinPlayerPublishSink {
  uint32_t size;
  void* user;
  uint32_t mode;            /* 0 read-back CPU frames, 1 shared texture */
  uint32_t framesPerSecond; /* 1 to 30 in mode 0, 1 to 60 in mode 1 */
  uint32_t maxSide;         /* 1 to 960, checked when frame is set */
  void (*frame)(void* user, const TavrinPlayerFrame* frame, uint64_t timeNs);
  TavrinPlayerSharedTexture texture;
  void (*copied)(void* user, uint64_t timeNs);
  void (*state)(void* user, int32_t* first, int32_t* second);
  void (*released)(void* user);
} TavrinPlayerPublishSink;

/* One display output, written by the player (64 bytes). */
typedef struct TavrinPlayerDisplay {
  uint32_t index;
  const char* name;
  double x;
  double y;
  double width;
  double height;
  double scale;
  uint32_t primary;
} TavrinPlayerDisplay;

/* The GPU adapter's recorded image (size-prefixed; 24 bytes). The caller sets size and zeroes the rest. */
typedef struct TavrinPlayerGpuAdapter {
  uint32_t size;
  uint32_t reserved;
  uint64_t image[2];
} TavrinPlayerGpuAdapter;

/* A request to choose a path (size-prefixed; minimum 40). This build reads nothing beyond size. */
typedef struct TavrinPlayerPathRequest {
  uint32_t size;
  uint32_t save;          /* non-zero: a path to save to */
  const char* requestId;
  const char* title;
  const char* defaultPath;
  const char* filter;
} TavrinPlayerPathRequest;

/* One item of a view's menu. This build reads none. */
typedef struct TavrinPlayerMenuItem {
  const char* id;
  const char* title;
  uint32_t enabled;
  uint32_t checked;
} TavrinPlayerMenuItem;

typedef void (*TavrinPlayerDeviceCallback)(void* user, const TavrinPlayerAudioDevice* device);
typedef void (*TavrinPlayerDisplayCallback)(void* user, const TavrinPlayerDisplay* display);

/* Layouts, pinned field by field. */
TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerConfig) == 104);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, bytecodePath) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, bytecode) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, bytecodeSize) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, heapLimit) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, timeLimitMs) == 40);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, sampleRate) == 48);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, frameDrivenTime) == 56);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, useTestAdapter) == 60);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, nullAudio) == 64);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, callback) == 72);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, user) == 80);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, exportFolder) == 88);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, frameFenceMode) == 96);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerConfig, liveAudio) == 100);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerViewAttach) == 88);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, kind) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, handle) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, context) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, windowSystem) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, x) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, y) == 40);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, width) == 48);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, height) == 56);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, scale) == 64);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, display) == 72);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerViewAttach, takesInput) == 80);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerWindowConfig) == 40);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerWindowConfig, title) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerWindowConfig, display) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerWindowConfig, fullScreen) == 20);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerWindowConfig, width) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerWindowConfig, height) == 32);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerFramePlane) == 12);
TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerFrameBuffer) == 104);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, id) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, width) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, height) == 12);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, route) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, fourcc) == 20);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, modifier) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, planeCount) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, planes) == 36);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, allocationSize) == 88);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameBuffer, dedicated) == 96);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerFrameReady) == 36);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, id) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, fenceFd) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, layout) == 12);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, probe) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, x) == 20);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, y) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, width) == 28);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameReady, height) == 32);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerFrameSink) == 664);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, user) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, routes) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, routeCount) == 28);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, formats) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, formatCount) == 96);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, modifiers) == 104);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, modifierCount) == 616);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, deviceUuid) == 620);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, hostFlag) == 636);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, bufferAdded) == 640);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, bufferRemoved) == 648);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrameSink, frameReady) == 656);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerAudioDevice) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerAudioDevice, name) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerAudioDevice, isDefault) == 16);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerMidiEvent) == 12);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerMidiEvent, length) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerMidiEvent, data) == 8);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerTransport) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerTransport, playing) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerTransport, tempo) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerTransport, musicalOrigin) == 24);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerFrame) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, width) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, height) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, bytesPerRow) == 12);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, pixels) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, sourceWidth) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerFrame, sourceHeight) == 28);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerSharedTexture) == 56);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, kind) == 4);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, handle) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, width) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, height) == 20);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, syncKind) == 28);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, syncHandle) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerSharedTexture, reserved1) == 40);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerOutputTap) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerOutputTap, user) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerOutputTap, callback) == 16);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerPublishSink) == 120);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, user) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, mode) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, framesPerSecond) == 20);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, maxSide) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, frame) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, texture) == 40);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, copied) == 96);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, state) == 104);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerPublishSink, released) == 112);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerDisplay) == 64);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, name) == 8);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, x) == 16);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, y) == 24);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, width) == 32);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, height) == 40);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, scale) == 48);
TAVRIN_PLAYER_LAYOUT(offsetof(TavrinPlayerDisplay, primary) == 56);

TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerGpuAdapter) == 24);
TAVRIN_PLAYER_LAYOUT(sizeof(TavrinPlayerPathRequest) == 40);

/* Smallest sizes the readers accept. */
enum {
  TAVRIN_PLAYER_CONFIG_MIN_SIZE = 88,
  TAVRIN_PLAYER_VIEW_ATTACH_MIN_SIZE = 88,
  TAVRIN_PLAYER_WINDOW_CONFIG_MIN_SIZE = 40,
  TAVRIN_PLAYER_FRAME_SINK_MIN_SIZE = 664,
  TAVRIN_PLAYER_FRAME_MIN_SIZE = 32,
  TAVRIN_PLAYER_SHARED_TEXTURE_MIN_SIZE = 56,
  TAVRIN_PLAYER_OUTPUT_TAP_MIN_SIZE = 24,
  TAVRIN_PLAYER_PUBLISH_SINK_MIN_SIZE = 120,
  TAVRIN_PLAYER_GPU_ADAPTER_MIN_SIZE = 24,
  TAVRIN_PLAYER_PATH_REQUEST_MIN_SIZE = 40
};

/* The steady (monotonic) clock in nanoseconds; MIDI and live audio times use it. */
TavrinPlayerStatus tavrin_player_clock_ns(uint64_t* out);

/* The 16 probe colours as little-endian 32-bit words (64 bytes). */
TavrinPlayerStatus tavrin_player_frame_probe(uint8_t* out, size_t capacity);

/* Every entry answers a TavrinPlayerStatus; a null handle, or one whose player is gone, answers 1. Callbacks
   given to a call run on the calling thread before it returns; the configuration's event callback runs on
   the player's JS thread. destroy, render_offscreen and save_state answer 9 on that thread. */

/* Lifecycle, messages and frames. */
TavrinPlayerStatus tavrin_player_create(const TavrinPlayerConfig* config, TavrinPlayer** out);
TavrinPlayerStatus tavrin_player_destroy(TavrinPlayer* player);
TavrinPlayerStatus tavrin_player_post(TavrinPlayer* player, const uint8_t* text, size_t length);
TavrinPlayerStatus tavrin_player_frame(TavrinPlayer* player, double timeMs);

/* Answers the program gives while the caller waits (at most the configured time limit). */
TavrinPlayerStatus tavrin_player_render_offscreen(TavrinPlayer* player, uint32_t width, uint32_t height,
                                                  double timeMs, uint8_t* rgba, size_t capacity);
TavrinPlayerStatus tavrin_player_save_state(TavrinPlayer* player, TavrinPlayerBytesCallback callback, void* user);
TavrinPlayerStatus tavrin_player_load_state(TavrinPlayer* player, const uint8_t* state, size_t length);

/* Audio, MIDI and live sources. process, midi_out and audio_in are called on real-time audio threads. */
TavrinPlayerStatus tavrin_player_prepare_audio(TavrinPlayer* player, double sampleRate, uint32_t maxFrames,
                                               uint32_t inputs, uint32_t outputs);
TavrinPlayerStatus tavrin_player_process(TavrinPlayer* player, const float* const* inputs, float* const* outputs,
                                         uint32_t frames, const TavrinPlayerTransport* transport,
                                         const TavrinPlayerMidiEvent* events, uint32_t eventCount);
TavrinPlayerStatus tavrin_player_latency_samples(TavrinPlayer* player, uint32_t* out);
TavrinPlayerStatus tavrin_player_audio_devices(TavrinPlayer* player, TavrinPlayerDeviceCallback callback, void* user);
TavrinPlayerStatus tavrin_player_audio_start(TavrinPlayer* player, const TavrinPlayerAudioDevice* device);
TavrinPlayerStatus tavrin_player_audio_stop(TavrinPlayer* player);
TavrinPlayerStatus tavrin_player_midi_in(TavrinPlayer* player, const uint8_t* bytes, size_t length, uint64_t timeNs);
TavrinPlayerStatus tavrin_player_audio_record(TavrinPlayer* player, uint32_t frames);
TavrinPlayerStatus tavrin_player_audio_recording(TavrinPlayer* player, TavrinPlayerBytesCallback callback,
                                                 void* user);
TavrinPlayerStatus tavrin_player_export_cancel(TavrinPlayer* player, const char* id);
TavrinPlayerStatus tavrin_player_midi_horizon_samples(TavrinPlayer* player, uint32_t* out);
TavrinPlayerStatus tavrin_player_set_offline(TavrinPlayer* player, int offline);
TavrinPlayerStatus tavrin_player_midi_out(TavrinPlayer* player, TavrinPlayerMidiEvent* out, uint32_t capacity,
                                          uint32_t* count);
TavrinPlayerStatus tavrin_player_frame_in(TavrinPlayer* player, TavrinPlayerSourceKind kind, uint32_t slot,
                                          const TavrinPlayerFrame* frame);
TavrinPlayerStatus tavrin_player_source_stop(TavrinPlayer* player, TavrinPlayerSourceKind kind, uint32_t slot);
TavrinPlayerStatus tavrin_player_texture_in(TavrinPlayer* player, TavrinPlayerSourceKind kind, uint32_t slot,
                                            const TavrinPlayerSharedTexture* texture);
TavrinPlayerStatus tavrin_player_audio_in(TavrinPlayer* player, uint32_t slot, uint32_t channels,
                                          const float* interleaved, uint32_t frames, uint64_t timeNs);
TavrinPlayerStatus tavrin_player_set_output_tap(TavrinPlayer* player, const TavrinPlayerOutputTap* tap);
TavrinPlayerStatus tavrin_player_microphone_devices(TavrinPlayer* player, TavrinPlayerDeviceCallback callback,
                                                    void* user);
TavrinPlayerStatus tavrin_player_microphone_start(TavrinPlayer* player, const TavrinPlayerAudioDevice* device,
                                                  uint32_t slot);
TavrinPlayerStatus tavrin_player_microphone_stop(TavrinPlayer* player, uint32_t slot);

/* Views, windows and displays. */
TavrinPlayerStatus tavrin_player_view_attach(TavrinPlayer* player, const TavrinPlayerViewAttach* attach);
TavrinPlayerStatus tavrin_player_view_set_frame(TavrinPlayer* player, double x, double y, double width,
                                                double height, double scale);
TavrinPlayerStatus tavrin_player_view_set_visible(TavrinPlayer* player, int visible);
TavrinPlayerStatus tavrin_player_view_detach(TavrinPlayer* player);
TavrinPlayerStatus tavrin_player_view_set_menu(TavrinPlayer* player, const TavrinPlayerMenuItem* items,
                                               uint32_t count, const char* title);
TavrinPlayerStatus tavrin_player_choose_path(TavrinPlayer* player, const TavrinPlayerPathRequest* request);
TavrinPlayerStatus tavrin_player_displays(TavrinPlayer* player, TavrinPlayerDisplayCallback callback, void* user);
TavrinPlayerStatus tavrin_player_window_open(TavrinPlayer* player, const TavrinPlayerWindowConfig* config);
TavrinPlayerStatus tavrin_player_window_close(TavrinPlayer* player);
TavrinPlayerStatus tavrin_player_view_tick(TavrinPlayer* player);
TavrinPlayerStatus tavrin_player_view_set_screen(TavrinPlayer* player, int x, int y, int focused);

/* Publishing, the GPU adapter and shared frame buffers. */
TavrinPlayerStatus tavrin_player_publish_attach(TavrinPlayer* player, TavrinPlayerPublishTarget target,
                                                const TavrinPlayerPublishSink* sink);
TavrinPlayerStatus tavrin_player_publish_detach(TavrinPlayer* player, TavrinPlayerPublishTarget target);
/* Writes the report's full length to *length and as much of it as fits, NUL-terminated; capacity 0 only
   asks for the length. */
TavrinPlayerStatus tavrin_player_publish_report(TavrinPlayer* player, char* text, size_t capacity, size_t* length);
TavrinPlayerStatus tavrin_player_gpu_adapter(TavrinPlayer* player, TavrinPlayerGpuAdapter* adapter);
TavrinPlayerStatus tavrin_player_frame_release(TavrinPlayer* player, uint32_t bufferId, int fenceFd);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_PLAYER_H */
