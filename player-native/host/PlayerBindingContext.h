#pragma once
// What every binding installer receives while a runtime starts, and the shape of one installer row.
// The context lives only during the start: installers copy what they keep.

#include <jsi/jsi.h>

#include <functional>
#include <memory>
#include <string_view>

#include "host/PresentResult.h"
#include "runtime/JsCallScheduler.h"
#include "runtime/JsReleaseQueue.h"

namespace tavrin::player {

class JsThread;
class PlayerAccessibility;
class PlayerExports;
class PlayerLiveSources;

using DiagnosticFunction = std::function<void(std::string_view level, std::string_view message)>;
using AfterTaskHook = std::function<void()>;
using FrameFunction = std::function<void(jsi::Runtime&, double timeMs)>;
using PresentFunction = std::function<PresentResult(jsi::Runtime&, const jsi::Value&)>;

struct PlayerBindingContext {
  JsThread& thread;
  // Bindings hold the link, never the thread itself.
  std::shared_ptr<JsSchedulerLink> scheduler = {};
  std::shared_ptr<JsReleaseQueue> releases = {};
  // Levels "error", "warn", "info"; may be empty.
  DiagnosticFunction diagnostic = {};
  // Registers a hook run after every unit of work on the JS thread, until this runtime is destroyed.
  std::function<void(AfterTaskHook)> addAfterTask = {};
  // Registers a hook run once on the JS thread after this runtime was destroyed, for what only the thread
  // holds; may be empty.
  std::function<void(AfterTaskHook)> addRuntimeEnd = {};
  bool useTestAdapter = false;
  // The player's per-frame callback; the globals' frame task calls it first.
  FrameFunction frame = {};
  PresentFunction present = {};
  std::shared_ptr<PlayerAccessibility> accessibility = {};
  std::shared_ptr<PlayerExports> exports = {};
  std::shared_ptr<PlayerLiveSources> liveSources = {};
  int frameFenceMode = 0;
};

using BindingInstall = std::shared_ptr<void> (*)(jsi::Runtime&, const PlayerBindingContext&);

struct PlayerBindingInstaller {
  std::string_view name;  // labels the row; nothing looks installers up by name
  BindingInstall install = nullptr;
};

}  // namespace tavrin::player
