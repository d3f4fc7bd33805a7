#pragma once
// The size-first reading rule of the C interface's records: a record smaller than the least its reader accepts
// is refused, and a field beyond that minimum is read only when the record's own size covers it.

#include <cstddef>
#include <cstdint>

#include "tavrin_player.h"

namespace tavrin::player {

template <class R>
struct RecordMinimum;

#define TAVRIN_RECORD_MINIMUM(type, minimum) \
  template <>                                \
  struct RecordMinimum<type> {               \
    static constexpr uint32_t value = minimum; \
  }

TAVRIN_RECORD_MINIMUM(TavrinPlayerConfig, TAVRIN_PLAYER_CONFIG_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerViewAttach, TAVRIN_PLAYER_VIEW_ATTACH_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerWindowConfig, TAVRIN_PLAYER_WINDOW_CONFIG_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerFrameSink, TAVRIN_PLAYER_FRAME_SINK_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerFrame, TAVRIN_PLAYER_FRAME_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerSharedTexture, TAVRIN_PLAYER_SHARED_TEXTURE_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerOutputTap, TAVRIN_PLAYER_OUTPUT_TAP_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerPublishSink, TAVRIN_PLAYER_PUBLISH_SINK_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerGpuAdapter, TAVRIN_PLAYER_GPU_ADAPTER_MIN_SIZE);
TAVRIN_RECORD_MINIMUM(TavrinPlayerPathRequest, TAVRIN_PLAYER_PATH_REQUEST_MIN_SIZE);

#undef TAVRIN_RECORD_MINIMUM

// The record when it is present and at least its minimum size, else null. Reads only the size field.
template <class R>
const R* readSized(const R* record) {
  return record && record->size >= RecordMinimum<R>::value ? record : nullptr;
}

// Whether the record's size covers the whole of the field. Computes the field's place without reading it.
template <class R, class F>
bool covers(const R& record, F R::*field) {
  const auto offset = size_t(reinterpret_cast<const char*>(&(record.*field)) - reinterpret_cast<const char*>(&record));
  return size_t(record.size) >= offset + sizeof(F);
}

}  // namespace tavrin::player
