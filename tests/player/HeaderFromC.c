/* The public header must compile as C with the same layouts the C++ side pins. */
#include "tavrin_player.h"

size_t tavrinConfigSizeFromC(void) { return sizeof(TavrinPlayerConfig); }
size_t tavrinFrameSinkSizeFromC(void) { return sizeof(TavrinPlayerFrameSink); }
size_t tavrinPublishSinkTextureOffsetFromC(void) { return offsetof(TavrinPlayerPublishSink, texture); }
