/*
 * Keeps source kinds and publish targets in two maps behind one mutex. Single additions and
 * grouped ones both go through with_lock, while lookups hand out shared pointers, so an entry
 * stays usable after it is replaced or removed.
 */
#include "frames/registry.h"

namespace tavrin::shell::frames {

Registry& Registry::process() {
  // Never destroyed: source threads may still ask it while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

void Registry::Locked::add_kind(std::string_view name, std::shared_ptr<SourceKind> kind) {
  registry_.kinds_.insert_or_assign(std::string(name), std::move(kind));
}

void Registry::Locked::add_target(std::string_view name, std::shared_ptr<PublishTarget> target) {
  registry_.targets_.insert_or_assign(std::string(name), std::move(target));
}

bool Registry::Locked::has_kind(std::string_view name) const {
  return registry_.kinds_.find(name) != registry_.kinds_.end();
}

void Registry::add_source_kind(std::string_view name, std::shared_ptr<SourceKind> kind) {
  with_lock([&](Locked& locked) { locked.add_kind(name, std::move(kind)); });
}

// Drops the registry's own reference only; whoever already looked the kind up keeps it alive.
void Registry::remove_source_kind(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto found = kinds_.find(name); found != kinds_.end()) kinds_.erase(found);
}

void Registry::add_publish_target(std::string_view name, std::shared_ptr<PublishTarget> target) {
  with_lock([&](Locked& locked) { locked.add_target(name, std::move(target)); });
}

// The mutex is not recursive, so the body has to work through Locked; calling the registry's own
// methods from it would lock the same mutex twice.
void Registry::with_lock(const std::function<void(Locked&)>& body) {
  std::lock_guard lock(mutex_);
  Locked locked(*this);
  body(locked);
}

Result<std::shared_ptr<SourceKind>> Registry::source_kind(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = kinds_.find(name);
  if (found == kinds_.end()) return Error{player::joined(kNoSourceKind, name)};
  return found->second;
}

std::shared_ptr<PublishTarget> Registry::publish_target(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = targets_.find(name);
  return found == targets_.end() ? nullptr : found->second;
}

// Each availability() runs with the mutex held, so an implementation must not call back into the
// registry and should answer quickly.
Kinds Registry::list() const {
  std::lock_guard lock(mutex_);
  Kinds out;
  for (const auto& [name, kind] : kinds_) out.kinds.push_back({name, kind->availability()});
  for (const auto& [name, target] : targets_) out.targets.push_back({name, target->availability()});
  return out;
}

}  // namespace tavrin::shell::frames
