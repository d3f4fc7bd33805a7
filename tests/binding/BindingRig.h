// Engine bindings over real engines, with arguments given as plain C++ values.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "PlainValues.h"
#include "audiohost/HostMixer.h"
#include "binding/BindingError.h"
#include "binding/EngineBinding.h"

namespace tavrin::bindingtest {

using binding::EngineBinding;
using binding::testing::PlainValue;
using binding::testing::PlainValueAccessor;
using P = PlainValue;

// Valid until the end of the full expression that holds the value.
inline PlainValueAccessor arg(const PlainValue& value) { return PlainValueAccessor(value); }

// The message of the BindingError that `call` throws; empty when it throws none.
inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const binding::BindingError& e) {
    return e.what();
  }
  return "";
}

struct RealtimeRig {
  std::shared_ptr<host::HostMixer> mixer = std::make_shared<host::HostMixer>();
  host::EngineHost* host = mixer->createEngine(48000.0, 2, 2);
  std::shared_ptr<EngineBinding> binding = EngineBinding::makeRealtime(mixer, host);
};

inline std::shared_ptr<EngineBinding> offlineBinding(std::uint64_t outputs = 2) {
  return EngineBinding::makeOffline(48000.0, outputs);
}

// A float triple array from (sample time, index, value) numbers.
inline PlainValue triples(std::vector<double> numbers) { return P::float64(std::move(numbers)); }

}  // namespace tavrin::bindingtest
