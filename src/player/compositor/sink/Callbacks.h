// The frame sink's three callbacks. The player calls them on its own threads; they copy the record,
// duplicate what the shell keeps, queue one event and return. Nothing escapes them.
#pragma once

#include <cstdint>

#include "tavrin_player.h"

namespace tavrin::shell::player::compositor::sink {

inline constexpr uint32_t kBufferRecordSize = 104;
inline constexpr uint32_t kReadyRecordSize = 36;

// The user data is the generation the record was offered under.
void buffer_added(void* user, const TavrinPlayerFrameBuffer* buffer) noexcept;
void buffer_removed(void* user, uint32_t id) noexcept;
void frame_ready(void* user, const TavrinPlayerFrameReady* ready) noexcept;

// Sets the three callbacks of a sink record.
void set_callbacks(TavrinPlayerFrameSink& record);

}  // namespace tavrin::shell::player::compositor::sink
