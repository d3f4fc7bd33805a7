#pragma once
// An engine as the program holds it: a host object that hands out its eighteen methods by name, each a
// function over the engine's binding made at its first read and handed out again after. JS thread only.

#include <jsi/jsi.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/EngineBinding.h"
#include "binding/JsCallScheduler.h"

namespace tavrin::binding {

namespace jsi = facebook::jsi;

class EngineHostObject final : public jsi::HostObject {
 public:
  EngineHostObject(std::shared_ptr<EngineBinding> binding, std::shared_ptr<JsCallScheduler> scheduler);

  jsi::Value get(jsi::Runtime& runtime, const jsi::PropNameID& name) override;
  std::vector<jsi::PropNameID> getPropertyNames(jsi::Runtime& runtime) override;

  const std::shared_ptr<EngineBinding>& binding() const noexcept { return binding_; }

 private:
  std::shared_ptr<EngineBinding> binding_;
  std::shared_ptr<JsCallScheduler> scheduler_;
  // Made once: a method read every frame (the clock) would otherwise make a function each time. They hold
  // the binding, never this object, so they keep nothing of the engine's JavaScript object alive.
  std::map<std::string, jsi::Function, std::less<>> made_;
};

// JS thread: how many offline renders of this runtime still wait to settle their Promise. Their resolving
// functions are kept in the runtime's data, released there when the render settles and, for every one left,
// when the runtime goes, before anything else of it.
std::size_t pendingSettlements(jsi::Runtime& runtime);

}  // namespace tavrin::binding
