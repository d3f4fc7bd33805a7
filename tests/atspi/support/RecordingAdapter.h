/*
 * Splits a fake accessibility adapter in two: a Handle that goes to the caller of the maker and
 * may be destroyed at will, and a RecordingAdapter that stays with the test. Calls on a Handle are
 * written into its owner's RecordingState under that state's mutex, and the test reads them back
 * as copies taken under the same mutex. A Handle holds a plain reference and writes through it
 * even in its destructor, so the RecordingAdapters that stores the owner has to outlive the
 * Handle.
 */
#pragma once
// An adapter that records the bounds, focus and updates it is given and that the test activates or makes act
// by calling the callbacks it was created with, as the desktop's adapter would from its thread.

#include <tavrin/a11y/Adapter.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "views/LinuxPlayerAccessibility.h"

namespace tavrin::player::testing {

struct RecordingState {
  std::mutex mutex;
  std::vector<a11y::Rect> bounds;
  // Sticky: starts true, and one call with two different rectangles turns it false for good, so a
  // later matching pair cannot hide an earlier mismatch.
  bool outerEqualsInner = true;
  std::vector<bool> focus;
  int factoryCalls = 0;
  std::optional<a11y::TreeUpdate> lastUpdate;
  bool released = false;
};

class RecordingAdapter {
 public:
  RecordingAdapter(a11y::ActivationHandler activation, a11y::ActionHandler action, void* datum, bool active)
      : activation_(activation), action_(action), datum_(datum), active_(active) {}

  class Handle final : public a11y::Adapter {
   public:
    explicit Handle(RecordingAdapter& owner) : owner_(owner) {}
    ~Handle() override {
      std::lock_guard lock(owner_.state_.mutex);
      owner_.state_.released = true;
    }
    void updateIfActive(a11y::UpdateFactory factory, void* datum) override {
      // While inactive the factory is not run and nothing is counted. While active it runs before
      // the lock is taken, so a factory that reads this recorder does not deadlock on the
      // non-recursive mutex.
      if (!owner_.active_.load()) return;
      a11y::TreeUpdate update = factory(datum);
      std::lock_guard lock(owner_.state_.mutex);
      ++owner_.state_.factoryCalls;
      owner_.state_.lastUpdate = std::move(update);
    }
    void setWindowBounds(const a11y::Rect& outer, const a11y::Rect& inner) override {
      std::lock_guard lock(owner_.state_.mutex);
      owner_.state_.bounds.push_back(inner);
      owner_.state_.outerEqualsInner = owner_.state_.outerEqualsInner && outer == inner;
    }
    void setFocused(bool focused) override {
      std::lock_guard lock(owner_.state_.mutex);
      owner_.state_.focus.push_back(focused);
    }

   private:
    RecordingAdapter& owner_;
  };

  // Runs the handler on the calling thread and hands back its tree. It leaves `active_` alone, so
  // a test that wants later updates recorded also calls setActive(true).
  std::optional<a11y::TreeUpdate> activate() { return activation_(datum_); }
  void act(std::unique_ptr<a11y::ActionRequest> request) { action_(std::move(request), datum_); }
  void setActive(bool active) { active_.store(active); }
  void* datum() const { return datum_; }

  int factoryCalls() {
    std::lock_guard lock(state_.mutex);
    return state_.factoryCalls;
  }
  a11y::TreeUpdate lastUpdate() {
    std::lock_guard lock(state_.mutex);
    // Needs an update recorded before it: the optional is dereferenced unchecked, so wait for
    // factoryCalls() to be above 0.
    return *state_.lastUpdate;
  }
  std::vector<a11y::Rect> bounds() {
    std::lock_guard lock(state_.mutex);
    return state_.bounds;
  }
  bool outerEqualsInner() {
    std::lock_guard lock(state_.mutex);
    return state_.outerEqualsInner;
  }
  std::vector<bool> focusChanges() {
    std::lock_guard lock(state_.mutex);
    return state_.focus;
  }
  bool released() {
    std::lock_guard lock(state_.mutex);
    return state_.released;
  }

 private:
  a11y::ActivationHandler activation_;
  a11y::ActionHandler action_;
  void* datum_;
  std::atomic<bool> active_;
  RecordingState state_;
};

// Every adapter the views made, in order; they outlive the views.
class RecordingAdapters {
 public:
  explicit RecordingAdapters(bool startActive = false) : startActive_(startActive) {}

  LinuxPlayerAccessibility::AdapterMaker maker() {
    return [this](a11y::ActivationHandler activation, a11y::ActionHandler action, a11y::DeactivationHandler,
                  void* datum) -> std::unique_ptr<a11y::Adapter> {
      std::lock_guard lock(mutex_);
      // Built in place, because the mutex and the atomic make a RecordingAdapter impossible to
      // copy or move. The handle then refers to the stored element.
      made_.emplace_back(activation, action, datum, startActive_);
      return std::make_unique<RecordingAdapter::Handle>(made_.back());
    };
  }
  RecordingAdapter& last() {
    std::lock_guard lock(mutex_);
    return made_.back();
  }
  RecordingAdapter& at(size_t index) {
    std::lock_guard lock(mutex_);
    return made_.at(index);
  }

 private:
  bool startActive_;
  std::mutex mutex_;
  std::deque<RecordingAdapter> made_;  // a deque keeps references stable
};

}  // namespace tavrin::player::testing
