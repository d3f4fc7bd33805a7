// Scripted source kinds and publications for the hub's tests: they record what the hub asked of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frames/model.h"

namespace tavrin::shell::frames::testing {

// Counts its closes; shared so that a test can look after the hub dropped it.
struct SourceLog {
  std::atomic<int> closes{0};
  std::function<void()> on_close;  // set before the source opens
};

class RecordingSource : public OpenSource {
 public:
  explicit RecordingSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}
  void close() override {
    log_->closes++;
    if (log_->on_close) log_->on_close();
  }

 private:
  std::shared_ptr<SourceLog> log_;
};

// A kind whose open answers as scripted; `gate` (when set) holds every open until `release`.
class ScriptedKind : public SourceKind {
 public:
  Availability reason;
  std::vector<SourceEntry> listed;
  std::string refusal;  // non-empty: every open fails with it
  std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();

  // What the last open got, for the test to drive.
  std::mutex mutex;
  FrameCallback frames;
  EndWatch ended;
  std::string last_id;
  bool opened_shared = false;
  int opens = 0;

  Availability availability() override { return reason; }
  std::vector<SourceEntry> sources() override { return listed; }

  Result<OwnedSource> open_watched(const std::string& id, uint32_t, uint32_t, uint32_t, FrameCallback callback,
                                   EndWatch end) override {
    std::unique_lock lock(mutex);
    frames = std::move(callback);
    ended = std::move(end);
    last_id = id;
    ++opens;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gated_; });
    if (!refusal.empty()) return Error{refusal};
    return OwnedSource(std::make_unique<RecordingSource>(log));
  }

  Result<OwnedSource> open_shared(const std::string& id, uint32_t width, uint32_t height, uint32_t rate,
                                  FrameCallback callback, TextureHook texture, EndWatch end) override {
    {
      std::lock_guard lock(mutex);
      opened_shared = true;
    }
    return SourceKind::open_shared(id, width, height, rate, std::move(callback), std::move(texture), std::move(end));
  }

  void gate() {
    std::lock_guard lock(mutex);
    gated_ = true;
    entered_ = false;
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      gated_ = false;
    }
    changed_.notify_all();
  }
  void write(Frame frame) {
    FrameCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = frames;
    }
    callback(std::move(frame));
  }

 private:
  std::condition_variable changed_;
  bool gated_ = false;
  bool entered_ = false;
};

class ScriptedTarget : public PublishTarget {
 public:
  Availability reason;
  Availability availability() override { return reason; }
  Result<OwnedPublication> start_with(const std::string&, uint32_t, uint32_t, uint32_t, const AudioOptions&) override {
    return Error{"unused"};
  }
};

// Records its stop in a shared journal.
class JournalPublication : public Publication {
 public:
  JournalPublication(std::function<void(std::string)> note, std::string name)
      : note_(std::move(note)), name_(std::move(name)) {}
  Status take(const FrameHeader&, std::span<const uint8_t>) override { return player::done(); }
  PublishState state() override { return {}; }
  void stop() override { note_("publication " + name_); }
  bool is_stopped() override { return false; }

 private:
  std::function<void(std::string)> note_;
  std::string name_;
};

inline Frame solid_frame(uint32_t width, uint32_t height, uint8_t value = 7) {
  Frame frame;
  frame.pixels.assign(size_t{width} * height * 4, value);
  frame.width = frame.source_width = width;
  frame.height = frame.source_height = height;
  return frame;
}

}  // namespace tavrin::shell::frames::testing
