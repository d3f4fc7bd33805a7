// The display list the program hands to a replay, copied out of its three JavaScript tables: the op stream
// (a Float32Array), the strings and the handles (player canvases and filter objects). JS thread only.
#pragma once

#include <jsi/jsi.h>

#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {

namespace jsi = facebook::jsi;

// Owns what a DisplayList views, for the length of one replay.
struct DisplayListTables {
  std::vector<float> ops;
  std::vector<std::string> strings;
  std::vector<DisplayHandle> handles;

  DisplayList view() const { return {ops, strings, handles}; }
};

// Reads the list, then the strings, then the handles, each element in order; throws the binding's typed
// error at the first that does not fit, before anything is drawn. The op stream's copy charges meter (when
// given) as it goes and throws "Error: " and kDrawingStopped once the time is up.
DisplayListTables readDisplayList(jsi::Runtime& runtime, const jsi::Value& list, const jsi::Value& strings,
                                  const jsi::Value& handles, CostMeter* meter = nullptr);

}  // namespace tavrin::player::display
