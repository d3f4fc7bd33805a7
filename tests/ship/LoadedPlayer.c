/* A host that links nothing of the player: it opens the built player library with RTLD_LOCAL, as the
   application's executable does, plays the WebGPU triangle and exports its canvas as PNG, then reads the
   PNG's pixels back. The WebGPU binding is an N-API addon that links no libnode, so the picture exists only
   when the player's runtime gives it N-API however the library was opened.

   loaded_player LIBRARY PROGRAM FOLDER: exits 0 when the canvas showed the triangle's colours. */
#include <dlfcn.h>
#include <png.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavrin_player.h"

typedef TavrinPlayerStatus (*CreateFn)(const TavrinPlayerConfig*, TavrinPlayer**);
typedef TavrinPlayerStatus (*DestroyFn)(TavrinPlayer*);
typedef TavrinPlayerStatus (*PostFn)(TavrinPlayer*, const uint8_t*, size_t);
typedef TavrinPlayerStatus (*FrameFn)(TavrinPlayer*, double);

typedef struct Events {
  pthread_mutex_t mutex;
  char seen[1 << 16];
  size_t length;
} Events;

static void onEvent(void* user, const char* json, size_t length) {
  Events* events = (Events*)user;
  pthread_mutex_lock(&events->mutex);
  if (events->length + length + 2 < sizeof events->seen) {
    memcpy(events->seen + events->length, json, length);
    events->length += length;
    events->seen[events->length++] = '\n';
    events->seen[events->length] = '\0';
  }
  pthread_mutex_unlock(&events->mutex);
}

/* Whether an event holding `text` came after the first `from` bytes of what was seen. */
static int sawAfter(Events* events, size_t from, const char* text) {
  pthread_mutex_lock(&events->mutex);
  const int found = strstr(events->seen + from, text) != NULL;
  pthread_mutex_unlock(&events->mutex);
  return found;
}

static size_t seenSoFar(Events* events) {
  pthread_mutex_lock(&events->mutex);
  const size_t length = events->length;
  pthread_mutex_unlock(&events->mutex);
  return length;
}

/* Drives frames until an event holding `text` (or `other`, when given) has come after `from` (30 s at most);
   1 for `text`, 2 for `other`, 0 when neither came. */
static int frameUntil(FrameFn frame, TavrinPlayer* player, Events* events, size_t from, const char* text,
                      const char* other, double* now) {
  for (int i = 0; i < 3000; ++i) {
    if (sawAfter(events, from, text)) return 1;
    if (other != NULL && sawAfter(events, from, other)) return 2;
    frame(player, *now);
    *now += 16.0;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}

static void* entry(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "the library has no %s\n", name);
    exit(1);
  }
  return symbol;
}

typedef struct Spot {
  unsigned x, y;
  int r, g, b;
} Spot;

static int near(int a, int b) { return abs(a - b) <= 3; }

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: loaded_player LIBRARY PROGRAM FOLDER\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  CreateFn create = (CreateFn)entry(library, "tavrin_player_create");
  DestroyFn destroy = (DestroyFn)entry(library, "tavrin_player_destroy");
  PostFn post = (PostFn)entry(library, "tavrin_player_post");
  FrameFn frame = (FrameFn)entry(library, "tavrin_player_frame");

  static Events events = {PTHREAD_MUTEX_INITIALIZER, {0}, 0};
  TavrinPlayerConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.bytecodePath = argv[2];
  config.frameDrivenTime = 1;
  config.nullAudio = 1;
  config.callback = onEvent;
  config.user = &events;
  config.exportFolder = argv[3];
  TavrinPlayer* player = NULL;
  TavrinPlayerStatus status = create(&config, &player);
  if (status != TAVRIN_PLAYER_OK) {
    fprintf(stderr, "create answered %u\n", status);
    return 1;
  }

  static const char project[] =
      "{\"kind\":\"project\",\"project\":{\"name\":\"triangle\",\"kind\":\"triangle\",\"background\":[16,16,32,255],"
      "\"canvas\":{\"width\":320,\"height\":180},\"colour\":[255,200,0,255]}}";
  char exportMessage[4096];
  char png[4096];
  snprintf(png, sizeof png, "%s/triangle.png", argv[3]);
  snprintf(exportMessage, sizeof exportMessage, "{\"kind\":\"export\",\"format\":\"png\",\"id\":\"t\",\"path\":\"%s\"}",
           png);
  double now = 0;
  int ok = post(player, (const uint8_t*)project, strlen(project)) == TAVRIN_PLAYER_OK &&
           frameUntil(frame, player, &events, 0, "\"kind\":\"projectLoaded\"", NULL, &now) == 1;
  /* The canvas comes once the GPU's adapter and device have answered: until then the export says there is no
     picture, and is asked for again. */
  int exported = 0;
  for (int attempt = 0; ok && !exported && attempt < 100; ++attempt) {
    const size_t from = seenSoFar(&events);
    ok = post(player, (const uint8_t*)exportMessage, strlen(exportMessage)) == TAVRIN_PLAYER_OK;
    const int answer = ok ? frameUntil(frame, player, &events, from, "\"kind\":\"exported\"",
                                       "\"kind\":\"exportFailed\"", &now)
                          : 0;
    exported = answer == 1;
    ok = answer != 0 && (exported || sawAfter(&events, from, "there is no picture to export"));
  }
  ok = ok && exported;
  destroy(player);
  if (!ok) {
    fprintf(stderr, "no exported picture; the player said:\n%s", events.seen);
    return 1;
  }

  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png)) {
    fprintf(stderr, "%s: %s\n", png, image.message);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  unsigned char* pixels = malloc(PNG_IMAGE_SIZE(image));
  if (pixels == NULL || !png_image_finish_read(&image, NULL, pixels, 0, NULL)) {
    fprintf(stderr, "%s: %s\n", png, image.message);
    return 1;
  }
  /* The triangle's middle and the background in two corners. */
  const Spot spots[] = {{160, 90, 255, 200, 0}, {5, 5, 16, 16, 32}, {315, 175, 16, 16, 32}};
  int failed = image.width != 320 || image.height != 180;
  if (failed) fprintf(stderr, "the picture is %ux%u, not 320x180\n", image.width, image.height);
  for (size_t i = 0; !failed && i < sizeof spots / sizeof spots[0]; ++i) {
    const unsigned char* p = pixels + 4 * (spots[i].y * image.width + spots[i].x);
    const int matches = near(p[0], spots[i].r) && near(p[1], spots[i].g) && near(p[2], spots[i].b);
    printf("%u,%u: %d,%d,%d (wanted %d,%d,%d)\n", spots[i].x, spots[i].y, p[0], p[1], p[2], spots[i].r, spots[i].g,
           spots[i].b);
    failed |= !matches;
  }
  free(pixels);
  if (failed) fprintf(stderr, "the player said:\n%s", events.seen);
  return failed;
}
