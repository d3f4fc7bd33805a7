/* A stand-in for libpipewire-0.3 that has every entry point the shell looks up but pw_stream_connect. */
#include <stddef.h>

/* Gives each entry point an empty body with no state behind it, so calls may come in any order.
   Functions that return an int report 0, and those that return a pointer give NULL, except
   pw_thread_loop_get_loop, which hands its argument back. Handles are plain void pointers, so no
   PipeWire header is needed to build this. */
void pw_init(int* argc, char*** argv) { (void)argc, (void)argv; }
void* pw_thread_loop_new(const char* name, const void* props) { (void)name, (void)props; return NULL; }
void* pw_thread_loop_get_loop(void* loop) { return loop; }
int pw_thread_loop_start(void* loop) { (void)loop; return 0; }
void pw_thread_loop_stop(void* loop) { (void)loop; }
void pw_thread_loop_destroy(void* loop) { (void)loop; }
void pw_thread_loop_lock(void* loop) { (void)loop; }
void pw_thread_loop_unlock(void* loop) { (void)loop; }
void* pw_context_new(void* loop, void* props, size_t size) { (void)loop, (void)props, (void)size; return NULL; }
void* pw_context_connect(void* c, void* p, size_t s) { (void)c, (void)p, (void)s; return NULL; }
/* The descriptor is neither used nor closed here, so it stays open until the caller closes it. */
void* pw_context_connect_fd(void* c, int fd, void* p, size_t s) { (void)c, (void)fd, (void)p, (void)s; return NULL; }
void pw_context_destroy(void* c) { (void)c; }
int pw_core_disconnect(void* c) { (void)c; return 0; }
void* pw_properties_new_string(const char* s) { (void)s; return NULL; }
void* pw_stream_new(void* c, const char* n, void* p) { (void)c, (void)n, (void)p; return NULL; }
void pw_stream_add_listener(void* s, void* h, const void* e, void* d) { (void)s, (void)h, (void)e, (void)d; }
void* pw_stream_dequeue_buffer(void* s) { (void)s; return NULL; }
int pw_stream_queue_buffer(void* s, void* b) { (void)s, (void)b; return 0; }
int pw_stream_disconnect(void* s) { (void)s; return 0; }
void pw_stream_destroy(void* s) { (void)s; }
