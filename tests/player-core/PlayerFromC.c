/* Drives a player through its C entry points from C, as a host does. Each check returns NULL when it
   holds, else a text naming the line that failed. */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavrin_player.h"

/* Arms the test's operator new to throw once for an allocation of exactly this many bytes (C++ side). */
void tavrinTestThrowOnAllocation(size_t bytes);
/* The size of the player object that create allocates (C++ side). */
size_t tavrinTestPlayerSize(void);

static char failure[512];

#define CHECK(condition)                                                                         \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      snprintf(failure, sizeof failure, "%s:%d: %s", __FILE__, __LINE__, #condition);            \
      goto done;                                                                                 \
    }                                                                                            \
  } while (0)

#define MAX_EVENTS 64
#define MAX_EVENT_BYTES 1024

/* What the event callback saw and did, on the player's JS thread. */
typedef struct Host {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  char events[MAX_EVENTS][MAX_EVENT_BYTES];
  int count;
  TavrinPlayer* player;
  /* Set by the test: on the next "projectLoaded" the callback tries the waiting entries and then holds the
     JS thread until released. */
  int tryFromCallback;
  int holdInCallback;
  int held;
  TavrinPlayerStatus destroyAnswer;
  TavrinPlayerStatus renderAnswer;
  TavrinPlayerStatus saveAnswer;
} Host;

typedef struct Saved {
  char text[256];
  size_t length;
  int calls;
} Saved;

static void onSaved(void* user, const uint8_t* bytes, size_t length) {
  Saved* saved = (Saved*)user;
  saved->calls++;
  saved->length = length;
  if (length < sizeof saved->text) {
    memcpy(saved->text, bytes, length);
    saved->text[length] = '\0';
  }
}

static void onEvent(void* user, const char* json, size_t length) {
  Host* host = (Host*)user;
  int loaded = 0;
  pthread_mutex_lock(&host->mutex);
  if (host->count < MAX_EVENTS) {
    char* event = host->events[host->count++];
    size_t n = length < MAX_EVENT_BYTES - 1 ? length : MAX_EVENT_BYTES - 1;
    memcpy(event, json, n);
    event[n] = '\0';
    loaded = strstr(event, "\"kind\":\"projectLoaded\"") != NULL;
  }
  if (loaded && host->tryFromCallback) {
    uint8_t pixel[4];
    Saved unused;
    host->tryFromCallback = 0;
    host->destroyAnswer = tavrin_player_destroy(host->player);
    host->renderAnswer = tavrin_player_render_offscreen(host->player, 1, 1, 0, pixel, sizeof pixel);
    host->saveAnswer = tavrin_player_save_state(host->player, onSaved, &unused);
  }
  if (loaded && host->holdInCallback) {
    host->held = 1;
    pthread_cond_broadcast(&host->changed);
    while (host->holdInCallback) pthread_cond_wait(&host->changed, &host->mutex);
    host->held = 0;
  }
  pthread_cond_broadcast(&host->changed);
  pthread_mutex_unlock(&host->mutex);
}

static void hostInit(Host* host) {
  memset(host, 0, sizeof *host);
  pthread_mutex_init(&host->mutex, NULL);
  pthread_cond_init(&host->changed, NULL);
}

static void hostRelease(Host* host) {
  pthread_mutex_lock(&host->mutex);
  host->holdInCallback = 0;
  pthread_cond_broadcast(&host->changed);
  pthread_mutex_unlock(&host->mutex);
}

/* Waits (bounded, so that a hang fails instead of blocking the suite) until an event containing `text`
   has arrived, at index `from` or later; returns its index or -1. */
static int waitForEvent(Host* host, const char* text, int from) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  int found = -1;
  pthread_mutex_lock(&host->mutex);
  for (;;) {
    for (int i = from; i < host->count && found < 0; ++i)
      if (strstr(host->events[i], text)) found = i;
    if (found >= 0 || pthread_cond_timedwait(&host->changed, &host->mutex, &deadline) != 0) break;
  }
  pthread_mutex_unlock(&host->mutex);
  return found;
}

static int waitUntilHeld(Host* host) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&host->mutex);
  while (!host->held && pthread_cond_timedwait(&host->changed, &host->mutex, &deadline) == 0) {
  }
  const int held = host->held;
  pthread_mutex_unlock(&host->mutex);
  return held;
}

static TavrinPlayerConfig configFor(const char* programPath, Host* host) {
  TavrinPlayerConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.bytecodePath = programPath;
  config.timeLimitMs = 1000;
  config.frameDrivenTime = 1;
  config.callback = onEvent;
  config.user = host;
  return config;
}

static const char kProject[] = "{\"kind\":\"project\",\"project\":{\"background\":[10,20,30,255],\"name\":\"demo\"}}";

/* A project whose audio is a constant 0.25 on the left and -0.5 on the right, without fade-in. */
static const char kSoundingProject[] =
    "{\"kind\":\"project\",\"project\":{\"name\":\"tone\",\"audio\":["
    "[0,1,\"root\"],[0,2,\"const\"],[2,1,2,0],[3,2,\"value\",0.25],[3,1,\"channel\",0],[3,1,\"fadeInMs\",0],"
    "[0,3,\"root\"],[0,4,\"const\"],[2,3,4,0],[3,4,\"value\",-0.5],[3,3,\"channel\",1],[3,3,\"fadeInMs\",0],"
    "[4,[1,3]],[5]]}}";

/* The first and last left and right samples of a finished recording (left doubles, then right ones). */
typedef struct Recording {
  size_t length;
  double first[2];
  double last[2];
} Recording;

static void onRecording(void* user, const uint8_t* bytes, size_t length) {
  Recording* recording = (Recording*)user;
  const size_t frames = length / (2 * sizeof(double));
  recording->length = length;
  if (frames == 0) return;
  memcpy(&recording->first[0], bytes, sizeof(double));
  memcpy(&recording->last[0], bytes + (frames - 1) * sizeof(double), sizeof(double));
  memcpy(&recording->first[1], bytes + frames * sizeof(double), sizeof(double));
  memcpy(&recording->last[1], bytes + (2 * frames - 1) * sizeof(double), sizeof(double));
}

static TavrinPlayerStatus postText(TavrinPlayer* player, const char* text) {
  return tavrin_player_post(player, (const uint8_t*)text, strlen(text));
}

/* Posts once the queue has room again (bounded at 30 s). */
static TavrinPlayerStatus postWhenRoom(TavrinPlayer* player, const char* text) {
  const struct timespec step = {0, 1000000};
  TavrinPlayerStatus status = TAVRIN_PLAYER_QUEUE_FULL;
  for (int i = 0; i < 30000 && status == TAVRIN_PLAYER_QUEUE_FULL; ++i) {
    status = postText(player, text);
    if (status == TAVRIN_PLAYER_QUEUE_FULL) nanosleep(&step, NULL);
  }
  return status;
}

/* Create with our program, post a project, receive its events, render it, save and load its state, refuse
   the waiting entries from inside the event callback, play a project's audio on the null device, destroy. */
const char* tavrinCTestLifecycle(const char* programPath) {
  Host host;
  hostInit(&host);
  TavrinPlayerConfig config = configFor(programPath, &host);
  config.nullAudio = 1;
  TavrinPlayer* player = (TavrinPlayer*)&host; /* must be overwritten */
  failure[0] = '\0';

  CHECK(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_OK);
  CHECK(player != NULL);
  host.player = player;
  CHECK(waitForEvent(&host, "{\"kind\":\"ready\",\"liveInputs\":false,\"sampleRate\":48000,\"version\":1}", 0) == 0);

  pthread_mutex_lock(&host.mutex);
  host.tryFromCallback = 1;
  pthread_mutex_unlock(&host.mutex);
  CHECK(postText(player, kProject) == TAVRIN_PLAYER_OK);
  CHECK(waitForEvent(&host, "{\"kind\":\"projectLoaded\",\"name\":\"demo\",\"version\":1}", 1) == 1);
  /* Each project also tells the desktop's media controls what now plays. */
  CHECK(waitForEvent(&host, "\"kind\":\"transport\",\"playing\":true,", 2) == 2);
  CHECK(host.destroyAnswer == TAVRIN_PLAYER_ON_JS_THREAD);
  CHECK(host.renderAnswer == TAVRIN_PLAYER_ON_JS_THREAD);
  CHECK(host.saveAnswer == TAVRIN_PLAYER_ON_JS_THREAD);

  {
    uint8_t rgba[2 * 3 * 4];
    CHECK(tavrin_player_render_offscreen(player, 2, 3, 16.5, rgba, sizeof rgba) == TAVRIN_PLAYER_OK);
    for (size_t i = 0; i < sizeof rgba; i += 4)
      CHECK(rgba[i] == 10 && rgba[i + 1] == 20 && rgba[i + 2] == 30 && rgba[i + 3] == 255);
  }
  {
    Saved saved;
    memset(&saved, 0, sizeof saved);
    CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_OK);
    CHECK(saved.calls == 1);
    CHECK(strcmp(saved.text, "{\"background\":[10,20,30,255],\"name\":\"demo\"}") == 0);
    const char* other = "{\"name\":\"restored\"}";
    CHECK(tavrin_player_load_state(player, (const uint8_t*)other, strlen(other)) == TAVRIN_PLAYER_OK);
    CHECK(waitForEvent(&host, "{\"kind\":\"projectLoaded\",\"name\":\"restored\",\"version\":1}", 3) == 3);
  }
  CHECK(tavrin_player_frame(player, 33.0) == TAVRIN_PLAYER_OK);
  /* The null device plays our program's audio: a project's batch sounds through the mixer, and the recorder
     hears it. */
  CHECK(tavrin_player_audio_start(player, NULL) == TAVRIN_PLAYER_OK);
  CHECK(postText(player, kSoundingProject) == TAVRIN_PLAYER_OK);
  CHECK(waitForEvent(&host, "{\"kind\":\"projectLoaded\",\"name\":\"tone\",\"version\":1}", 0) >= 0);
  CHECK(tavrin_player_audio_record(player, 256) == TAVRIN_PLAYER_OK);
  {
    Recording recording;
    memset(&recording, 0, sizeof recording);
    const struct timespec step = {0, 1000000};
    TavrinPlayerStatus status = TAVRIN_PLAYER_UNAVAILABLE;
    for (int i = 0; i < 30000 && status == TAVRIN_PLAYER_UNAVAILABLE; ++i) {
      status = tavrin_player_audio_recording(player, onRecording, &recording);
      if (status == TAVRIN_PLAYER_UNAVAILABLE) nanosleep(&step, NULL);
    }
    CHECK(status == TAVRIN_PLAYER_OK);
    CHECK(recording.length == 2 * 256 * sizeof(double));
    CHECK(recording.first[0] == 0.25 && recording.last[0] == 0.25);
    CHECK(recording.first[1] == -0.5 && recording.last[1] == -0.5);
  }
  /* Time here moves with frames: the device is announced once the frame clock has passed its start. */
  CHECK(tavrin_player_frame(player, 100.0) == TAVRIN_PLAYER_OK);
  CHECK(waitForEvent(&host, "\"change\":\"started\"", 0) >= 0);
  CHECK(tavrin_player_audio_stop(player) == TAVRIN_PLAYER_OK);
  CHECK(tavrin_player_destroy(player) == TAVRIN_PLAYER_OK);
  player = NULL;

done:
  hostRelease(&host);
  if (player) tavrin_player_destroy(player);
  return failure[0] ? failure : NULL;
}

/* Every entry that takes a handle answers 1 for a null one, except destroy, which answers 0. */
const char* tavrinCTestNullHandle(void) {
  uint32_t word = 0;
  size_t length = 0;
  char text[8];
  uint8_t byte = 0;
  float sample = 0;
  float* outputs[1] = {&sample};
  TavrinPlayerMidiEvent midi;
  TavrinPlayerAudioDevice device;
  TavrinPlayerGpuAdapter adapter;
  memset(&midi, 0, sizeof midi);
  memset(&device, 0, sizeof device);
  memset(&adapter, 0, sizeof adapter);
  failure[0] = '\0';

  const TavrinPlayerStatus answers[] = {
      tavrin_player_post(NULL, &byte, 1),
      tavrin_player_frame(NULL, 0),
      tavrin_player_render_offscreen(NULL, 1, 1, 0, &byte, 4),
      tavrin_player_prepare_audio(NULL, 48000, 128, 0, 2),
      tavrin_player_process(NULL, NULL, outputs, 1, NULL, NULL, 0),
      tavrin_player_latency_samples(NULL, &word),
      tavrin_player_save_state(NULL, onSaved, NULL),
      tavrin_player_load_state(NULL, &byte, 1),
      tavrin_player_view_attach(NULL, NULL),
      tavrin_player_view_set_frame(NULL, 0, 0, 1, 1, 1),
      tavrin_player_view_set_visible(NULL, 1),
      tavrin_player_view_detach(NULL),
      tavrin_player_view_set_menu(NULL, NULL, 0, NULL),
      tavrin_player_choose_path(NULL, NULL),
      tavrin_player_displays(NULL, NULL, NULL),
      tavrin_player_window_open(NULL, NULL),
      tavrin_player_window_close(NULL),
      tavrin_player_audio_devices(NULL, NULL, NULL),
      tavrin_player_audio_start(NULL, &device),
      tavrin_player_audio_stop(NULL),
      tavrin_player_midi_in(NULL, &byte, 1, 0),
      tavrin_player_audio_record(NULL, 1),
      tavrin_player_audio_recording(NULL, onSaved, NULL),
      tavrin_player_export_cancel(NULL, "id"),
      tavrin_player_midi_horizon_samples(NULL, &word),
      tavrin_player_set_offline(NULL, 1),
      tavrin_player_midi_out(NULL, &midi, 1, &word),
      tavrin_player_frame_in(NULL, 0, 0, NULL),
      tavrin_player_source_stop(NULL, 0, 0),
      tavrin_player_texture_in(NULL, 0, 0, NULL),
      tavrin_player_audio_in(NULL, 0, 1, &sample, 1, 0),
      tavrin_player_set_output_tap(NULL, NULL),
      tavrin_player_microphone_devices(NULL, NULL, NULL),
      tavrin_player_microphone_start(NULL, &device, 0),
      tavrin_player_microphone_stop(NULL, 0),
      tavrin_player_publish_attach(NULL, 0, NULL),
      tavrin_player_publish_detach(NULL, 0),
      tavrin_player_publish_report(NULL, text, sizeof text, &length),
      tavrin_player_gpu_adapter(NULL, &adapter),
      tavrin_player_frame_release(NULL, 1, -1),
      tavrin_player_view_tick(NULL),
      tavrin_player_view_set_screen(NULL, 0, 0, 1),
  };
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
    if (answers[i] != TAVRIN_PLAYER_INVALID_ARGUMENT) {
      snprintf(failure, sizeof failure, "entry %zu of the table answered %u", i, (unsigned)answers[i]);
      goto done;
    }
  }
  CHECK(tavrin_player_destroy(NULL) == TAVRIN_PLAYER_OK);
  {
    TavrinPlayerConfig config;
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    TavrinPlayer* player = (TavrinPlayer*)&config;
    CHECK(tavrin_player_create(NULL, &player) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(player == NULL);
    /* Without somewhere to put the player the configuration is not even read: this one would fault. */
    CHECK(tavrin_player_create((const TavrinPlayerConfig*)(uintptr_t)8, NULL) == TAVRIN_PLAYER_INVALID_ARGUMENT);
  }
done:
  return failure[0] ? failure : NULL;
}

/* The statuses the player itself answers, each from its own cause. */
const char* tavrinCTestStatuses(const char* programPath) {
  Host host;
  hostInit(&host);
  TavrinPlayerConfig config = configFor(programPath, &host);
  TavrinPlayer* player = NULL;
  uint8_t* big = NULL;
  uint8_t rgba[16];
  failure[0] = '\0';

  {
    /* A configuration smaller than its minimum is refused; a program that cannot be read never starts. */
    TavrinPlayerConfig small = config;
    small.size = TAVRIN_PLAYER_CONFIG_MIN_SIZE - 1;
    CHECK(tavrin_player_create(&small, &player) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    TavrinPlayerConfig missing = config;
    missing.bytecodePath = "/nonexistent/player.tvpack";
    CHECK(tavrin_player_create(&missing, &player) == TAVRIN_PLAYER_UNAVAILABLE);
    CHECK(player == NULL);
    CHECK(waitForEvent(&host, "\"source\":\"runtime\"", 0) >= 0);
  }
  /* A throwing internal of create answers 7 and hands out nothing. */
  tavrinTestThrowOnAllocation(tavrinTestPlayerSize());
  CHECK(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_FAILED);
  tavrinTestThrowOnAllocation(0);
  CHECK(player == NULL);

  CHECK(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_OK);
  host.player = player;

  /* post */
  CHECK(tavrin_player_post(player, NULL, 1) == TAVRIN_PLAYER_INVALID_ARGUMENT);
  CHECK(tavrin_player_post(player, (const uint8_t*)"x", 0) == TAVRIN_PLAYER_INVALID_ARGUMENT);
  big = (uint8_t*)malloc(16777217u);
  CHECK(big != NULL);
  memset(big, ' ', 16777217u);
  CHECK(tavrin_player_post(player, big, 16777217u) == TAVRIN_PLAYER_TOO_LARGE);
  /* A throwing internal (the message's copy) answers 7 and leaves the player working. */
  tavrinTestThrowOnAllocation(1234 + 1);
  CHECK(tavrin_player_post(player, big, 1234) == TAVRIN_PLAYER_FAILED);
  tavrinTestThrowOnAllocation(0);

  /* frame */
  {
    const double refused[] = {-1.0, NAN, INFINITY, -INFINITY, -1e-300};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i)
      CHECK(tavrin_player_frame(player, refused[i]) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_frame(player, 0.0) == TAVRIN_PLAYER_OK);
    CHECK(tavrin_player_frame(player, -0.0) == TAVRIN_PLAYER_OK);
  }

  /* render_offscreen: its arguments */
  {
    struct {
      uint32_t width, height;
      double timeMs;
      int nullBuffer;
      size_t capacity;
      TavrinPlayerStatus status;
    } cases[] = {
        {0, 1, 0, 0, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {1, 0, 0, 0, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {16385, 1, 0, 0, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {2, 2, 0, 0, 15, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {1, 1, 0, 1, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {1, 1, -5, 0, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {1, 1, NAN, 0, 16, TAVRIN_PLAYER_INVALID_ARGUMENT},
        {2, 2, 0, 0, 16, TAVRIN_PLAYER_OK},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      TavrinPlayerStatus status = tavrin_player_render_offscreen(player, cases[i].width, cases[i].height,
                                                                 cases[i].timeMs, cases[i].nullBuffer ? NULL : rgba,
                                                                 cases[i].capacity);
      if (status != cases[i].status) {
        snprintf(failure, sizeof failure, "render case %zu answered %u", i, (unsigned)status);
        goto done;
      }
    }
  }

  /* save_state and load_state */
  {
    Saved saved;
    memset(&saved, 0, sizeof saved);
    CHECK(tavrin_player_save_state(player, NULL, NULL) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_UNAVAILABLE); /* nothing loaded */
    CHECK(saved.calls == 0);
    CHECK(tavrin_player_load_state(player, NULL, 3) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_load_state(player, (const uint8_t*)"{}", 0) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_load_state(player, (const uint8_t*)"{},\"kind\":\"x\"", 13) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_load_state(player, big, 16777164u) == TAVRIN_PLAYER_TOO_LARGE);
  }

  /* A view without a parent window, and a kind this build has no view for. */
  {
    TavrinPlayerViewAttach attach;
    memset(&attach, 0, sizeof attach);
    attach.size = sizeof attach;
    attach.kind = TAVRIN_PLAYER_VIEW_X11_CHILD;
    attach.width = 10;
    attach.height = 10;
    attach.scale = 1;
    CHECK(tavrin_player_view_attach(player, &attach) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    attach.kind = 9;
    attach.handle = 5;
    CHECK(tavrin_player_view_attach(player, &attach) == TAVRIN_PLAYER_NOT_IMPLEMENTED);
    CHECK(tavrin_player_view_detach(player) == TAVRIN_PLAYER_NOT_IMPLEMENTED);
  }

  /* publish_report: the length alone, a buffer of one byte, the whole text. */
  {
    char text[8];
    size_t length = 99;
    CHECK(tavrin_player_publish_report(player, NULL, 0, NULL) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_publish_report(player, NULL, 4, &length) == TAVRIN_PLAYER_INVALID_ARGUMENT);
    CHECK(tavrin_player_publish_report(player, NULL, 0, &length) == TAVRIN_PLAYER_OK && length == 4);
    memset(text, 'x', sizeof text);
    CHECK(tavrin_player_publish_report(player, text, 1, &length) == TAVRIN_PLAYER_OK);
    CHECK(length == 4 && text[0] == '\0' && text[1] == 'x');
    CHECK(tavrin_player_publish_report(player, text, sizeof text, &length) == TAVRIN_PLAYER_OK);
    CHECK(strcmp(text, "none") == 0);
  }

  /* Hold the JS thread inside the event callback: a waiting entry times out, then a full queue refuses. */
  pthread_mutex_lock(&host.mutex);
  host.holdInCallback = 1;
  pthread_mutex_unlock(&host.mutex);
  CHECK(postText(player, kProject) == TAVRIN_PLAYER_OK);
  CHECK(waitUntilHeld(&host));
  {
    Saved saved;
    memset(&saved, 0, sizeof saved);
    memset(rgba, 0xEE, sizeof rgba);
    CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_TIMED_OUT);
    CHECK(tavrin_player_render_offscreen(player, 2, 2, 0, rgba, sizeof rgba) == TAVRIN_PLAYER_TIMED_OUT);
    /* Messages the program takes without a word, so that the event log keeps room. */
    const char* quiet = "{\"kind\":\"midi\"}";
    int posts = 0;
    while (posts < 5000 && postText(player, quiet) == TAVRIN_PLAYER_OK) ++posts;
    CHECK(posts < 5000);
    CHECK(postText(player, quiet) == TAVRIN_PLAYER_QUEUE_FULL);
    CHECK(tavrin_player_frame(player, 1.0) == TAVRIN_PLAYER_QUEUE_FULL);
    CHECK(tavrin_player_load_state(player, (const uint8_t*)"1", 1) == TAVRIN_PLAYER_QUEUE_FULL);
    CHECK(tavrin_player_render_offscreen(player, 2, 2, 0, rgba, sizeof rgba) == TAVRIN_PLAYER_QUEUE_FULL);
    CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_QUEUE_FULL);
    hostRelease(&host);
    /* Once the queue has run, the abandoned answers have settled, and they wrote nothing. */
    CHECK(postWhenRoom(player, "{\"kind\":\"project\",\"project\":{\"name\":\"last\"}}") == TAVRIN_PLAYER_OK);
    CHECK(waitForEvent(&host, "\"name\":\"last\"", 0) >= 0);
    CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_OK);
    CHECK(saved.calls == 1);
    for (size_t i = 0; i < sizeof rgba; ++i) CHECK(rgba[i] == 0xEE);
  }
  CHECK(tavrin_player_destroy(player) == TAVRIN_PLAYER_OK);
  player = NULL;

done:
  hostRelease(&host);
  if (player) tavrin_player_destroy(player);
  free(big);
  return failure[0] ? failure : NULL;
}

/* The answers only a misbehaving program gives: pixels of the wrong length, a promise that never settles,
   an empty saved state; then a runtime that runs out of memory and starts again. */
const char* tavrinCTestScriptedAnswers(const char* scriptedPath) {
  Host host;
  hostInit(&host);
  TavrinPlayerConfig config = configFor(scriptedPath, &host);
  TavrinPlayer* player = NULL;
  uint8_t rgba[16];
  Saved saved;
  memset(&saved, 0, sizeof saved);
  failure[0] = '\0';

  /* A promise that never settles costs one time limit; the start must fit in it too, on a loaded machine. */
  config.timeLimitMs = 1000;
  CHECK(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_OK);
  memset(rgba, 0xEE, sizeof rgba);
  CHECK(postText(player, "{\"do\":\"render\",\"mode\":\"short\"}") == TAVRIN_PLAYER_OK);
  CHECK(tavrin_player_render_offscreen(player, 2, 2, 0, rgba, sizeof rgba) == TAVRIN_PLAYER_FAILED);
  CHECK(postText(player, "{\"do\":\"render\",\"mode\":\"never\"}") == TAVRIN_PLAYER_OK);
  CHECK(tavrin_player_render_offscreen(player, 2, 2, 0, rgba, sizeof rgba) == TAVRIN_PLAYER_TIMED_OUT);
  for (size_t i = 0; i < sizeof rgba; ++i) CHECK(rgba[i] == 0xEE);
  CHECK(postText(player, "{\"do\":\"save\",\"value\":\"\"}") == TAVRIN_PLAYER_OK);
  CHECK(tavrin_player_save_state(player, onSaved, &saved) == TAVRIN_PLAYER_FAILED);
  CHECK(saved.calls == 0);
  CHECK(tavrin_player_destroy(player) == TAVRIN_PLAYER_OK);
  player = NULL;

  /* Room to run out of memory before the time limit ends the loop. */
  config.timeLimitMs = 5000;
  config.heapLimit = 16u << 20;
  pthread_mutex_lock(&host.mutex);
  const int from = host.count;
  pthread_mutex_unlock(&host.mutex);
  CHECK(tavrin_player_create(&config, &player) == TAVRIN_PLAYER_OK);
  CHECK(postText(player, "{\"do\":\"allocate\"}") == TAVRIN_PLAYER_OK);
  {
    const int outOfMemory = waitForEvent(&host, "\"message\":\"outOfMemory: ", from);
    CHECK(outOfMemory > from);
    const int lost = waitForEvent(&host, "{\"kind\":\"programLost\",\"reason\":\"restart\",\"version\":1}", from);
    CHECK(lost > outOfMemory);
    CHECK(waitForEvent(&host, "\"kind\":\"started\"", lost) == lost + 1);
  }
  CHECK(tavrin_player_destroy(player) == TAVRIN_PLAYER_OK);
  player = NULL;

done:
  if (player) tavrin_player_destroy(player);
  return failure[0] ? failure : NULL;
}
