// The process-wide registry of video source kinds and publish targets, each map ordered by name bytes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frames/model.h"

namespace tavrin::shell::frames {

class Registry {
 public:
  // Kept for the life of the process; made empty on first use.
  static Registry& process();

  using KindMap = std::map<std::string, std::shared_ptr<SourceKind>, std::less<>>;
  using TargetMap = std::map<std::string, std::shared_ptr<PublishTarget>, std::less<>>;

  // The maps while the registry lock is held, for whoever registers several entries at once.
  class Locked {
   public:
    // A kind or target already registered under the name is replaced.
    void add_kind(std::string_view name, std::shared_ptr<SourceKind> kind);
    void add_target(std::string_view name, std::shared_ptr<PublishTarget> target);
    bool has_kind(std::string_view name) const;

   private:
    friend class Registry;
    explicit Locked(Registry& registry) : registry_(registry) {}
    Registry& registry_;
  };

  // Any thread.
  void add_source_kind(std::string_view name, std::shared_ptr<SourceKind> kind);
  void add_publish_target(std::string_view name, std::shared_ptr<PublishTarget> target);
  // Nothing happens when no kind is registered under the name.
  void remove_source_kind(std::string_view name);
  void with_lock(const std::function<void(Locked&)>& body);

  // Exact bytes; the error is "no frame source kind " and the name.
  Result<std::shared_ptr<SourceKind>> source_kind(std::string_view name) const;
  // Exact bytes; null when none is registered under the name.
  std::shared_ptr<PublishTarget> publish_target(std::string_view name) const;

  // Every kind, then every target, in name order, each with its availability asked now (under the lock).
  Kinds list() const;

 private:
  mutable std::mutex mutex_;
  KindMap kinds_;
  TargetMap targets_;
};

inline constexpr std::string_view kNoSourceKind = "no frame source kind ";

}  // namespace tavrin::shell::frames
