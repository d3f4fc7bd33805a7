#pragma once
// The toolkit's desktop adapter: it serves the tree updates it is given to the desktop's assistive
// technologies and hands their action requests back. Every callback receives the datum given at creation.

#include <tavrin/a11y/Toolkit.h>

#include <memory>
#include <optional>

namespace tavrin::a11y {

// Called on the adapter's own thread when an assistive technology needs the whole tree; none for an empty one.
using ActivationHandler = std::optional<TreeUpdate> (*)(void* datum);
// Called on the adapter's own thread; the handler owns the request and releases it by dropping it.
using ActionHandler = void (*)(std::unique_ptr<ActionRequest> request, void* datum);
// Called on the adapter's own thread when no assistive technology is listening any more.
using DeactivationHandler = void (*)(void* datum);
// Called by `updateIfActive`, on the caller's thread, only while the adapter is active.
using UpdateFactory = TreeUpdate (*)(void* datum);

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Any thread. Builds nothing while no assistive technology is active.
  virtual void updateIfActive(UpdateFactory factory, void* datum) = 0;
  // Any thread. Screen pixels; the inner rectangle places the tree's nodes.
  virtual void setWindowBounds(const Rect& outer, const Rect& inner) = 0;
  // Any thread.
  virtual void setFocused(bool focused) = 0;
};

// The adapter for the Linux desktop's accessibility bus (AT-SPI on D-Bus). It runs a thread and main context
// of its own and counts as active while the session says accessibility or a screen reader is enabled.
// Releasing it (destroying it) stops its thread; no callback runs after that.
std::unique_ptr<Adapter> createAtspiAdapter(ActivationHandler activation, ActionHandler action,
                                            DeactivationHandler deactivation, void* datum);

}  // namespace tavrin::a11y
