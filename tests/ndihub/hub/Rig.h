// NDI sources and NDI send against the fake runtime: a switch the test turns, and the fake's table seen through
// a runtime that the test can hold busy, blind or silent, forwarding everything else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <algorithm>
#include <vector>

#include "ndi/ndi.h"
#include "support/Fake.h"

namespace ndihub_test {

namespace ndi = tavrin::shell::ndi;

inline const std::string kNdiOff = "ndi is off: turn it on in Settings to use the local network";

// What the test changes about the runtime while it runs.
struct Knobs {
  // Guards the other plain fields here, which the test and the threads calling the runtime share.
  // KnobbedApi lets go of it before forwarding a call, so a slow call in the inner runtime does
  // not block the test's access.
  std::mutex mutex;
  // Signals two different things: a send has become held, and `busy` has cleared. Both kinds of
  // waiter share it, hence notify_all and a predicate on each wait.
  std::condition_variable changed;
  bool busy = false;            // sends wait until it clears
  int sends_waiting = 0;        // sends held by `busy` now
  bool blind_finders = false;   // finders without extra addresses list nothing
  bool blind_loopback = false;  // finders with extra addresses list nothing
  std::set<ndi::Handle> loopback_finders;
  // The pixels of the last frame sent, as they were: the runtime reads them until the next video call.
  const uint8_t* last_sent = nullptr;
  std::vector<uint8_t> last_sent_bytes;
  // Stays true once set, so a test can look at it after any number of further sends.
  bool overwritten_while_sent = false;
  // Set: what send_source answers instead of the runtime's own.
  std::optional<std::optional<std::pair<std::string, std::string>>> own_source;

  // Holds sends that reach the wait from now on; one already past it goes through. Nobody waits
  // for `busy` to become true, so there is nothing to notify.
  void hold() {
    std::lock_guard lock(mutex);
    busy = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      busy = false;
    }
    changed.notify_all();
  }
  // Until a send is held (true), or the deadline passes.
  bool wait_for_held_send() {
    // The predicate is checked before sleeping, so a send held before this call counts at once.
    // Video and audio sends both count.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return sends_waiting > 0; });
  }
};

// Changes only find_create, find_sources, the video and audio sends and send_source. The
// interface's methods are const, so whatever has to change lives in the shared Knobs, which the
// test keeps hold of as well.
class KnobbedApi final : public ndi::NdiApi {
 public:
  KnobbedApi(ndi::ApiHandle inner, std::shared_ptr<Knobs> knobs) : inner_(std::move(inner)), knobs_(std::move(knobs)) {}

  bool initialize() const override { return inner_->initialize(); }
  void destroy() const override { inner_->destroy(); }
  std::string version() const override { return inner_->version(); }
  bool is_supported_cpu() const override { return inner_->is_supported_cpu(); }
  ndi::Handle find_create(const ndi::FindSettings& settings) const override {
    auto finder = inner_->find_create(settings);
    // Extra addresses are visible only in the settings, so the handle is remembered here for
    // find_sources to tell the two kinds of finder apart.
    if (settings.extra_ips) {
      std::lock_guard lock(knobs_->mutex);
      knobs_->loopback_finders.insert(finder);
    }
    return finder;
  }
  void find_destroy(ndi::Handle finder) const override { inner_->find_destroy(finder); }
  std::vector<ndi::Found> find_sources(ndi::Handle finder) const override {
    {
      std::lock_guard lock(knobs_->mutex);
      bool loopback = knobs_->loopback_finders.count(finder) > 0;
      // A blind finder answers with an empty list, not an error. With blind_finders set and
      // blind_loopback clear, an ordinary finder lists nothing while one made with extra addresses
      // still asks the runtime.
      if (loopback ? knobs_->blind_loopback : knobs_->blind_finders) return {};
    }
    return inner_->find_sources(finder);
  }
  bool has_listener() const override { return inner_->has_listener(); }
  ndi::Handle listener_create(const std::string& server) const override { return inner_->listener_create(server); }
  void listener_destroy(ndi::Handle listener) const override { inner_->listener_destroy(listener); }
  std::vector<ndi::Listed> listener_senders(ndi::Handle listener) const override {
    return inner_->listener_senders(listener);
  }
  ndi::Handle recv_create(const ndi::RecvSettings& settings) const override { return inner_->recv_create(settings); }
  void recv_destroy(ndi::Handle receiver) const override { inner_->recv_destroy(receiver); }
  ndi::Captured recv_capture(ndi::Handle receiver, uint32_t timeout_ms) const override {
    return inner_->recv_capture(receiver, timeout_ms);
  }
  void recv_free_video(ndi::Handle receiver, const ndi::ffi::VideoFrameV2& frame) const override {
    inner_->recv_free_video(receiver, frame);
  }
  void recv_free_audio(ndi::Handle receiver, const ndi::ffi::AudioFrameV3& frame) const override {
    inner_->recv_free_audio(receiver, frame);
  }
  void recv_free_metadata(ndi::Handle receiver, const ndi::ffi::MetadataFrame& frame) const override {
    inner_->recv_free_metadata(receiver, frame);
  }
  bool recv_set_tally(ndi::Handle receiver, bool on_program, bool on_preview) const override {
    return inner_->recv_set_tally(receiver, on_program, on_preview);
  }
  int32_t recv_no_connections(ndi::Handle receiver) const override { return inner_->recv_no_connections(receiver); }
  ndi::Handle send_create(const ndi::SendSettings& settings) const override { return inner_->send_create(settings); }
  void send_destroy(ndi::Handle sender) const override { inner_->send_destroy(sender); }
  void send_video_async(ndi::Handle sender, const ndi::ffi::VideoFrameV2* frame) const override {
    // Has to come before the lock below: wait_while_busy takes the same mutex, which is not
    // recursive. While the call is held, last_sent still points at the previous frame, so a change
    // made to those pixels in the meantime is noticed afterwards.
    wait_while_busy();
    {
      std::lock_guard lock(knobs_->mutex);
      // Reads the previous frame through the sender's own pointer and compares it with the copy
      // taken when it was sent. The sender must therefore keep that buffer alive and unchanged
      // until this call; one differing byte sets the flag.
      if (knobs_->last_sent &&
          !std::equal(knobs_->last_sent_bytes.begin(), knobs_->last_sent_bytes.end(), knobs_->last_sent)) {
        knobs_->overwritten_while_sent = true;
      }
      // Forgotten before the new frame is looked at, so a null frame ends the watch and the next
      // call has nothing to compare.
      knobs_->last_sent = nullptr;
      knobs_->last_sent_bytes.clear();
      if (frame && frame->data && frame->yres > 0 && frame->line_stride_in_bytes > 0) {
        knobs_->last_sent = frame->data;
        // Copies whole rows including any padding: 36 rows with a stride of 256 bytes make 9216
        // bytes. Widening both factors first keeps the product out of 32-bit arithmetic.
        knobs_->last_sent_bytes.assign(frame->data, frame->data + size_t(frame->yres) * size_t(frame->line_stride_in_bytes));
      }
    }
    inner_->send_video_async(sender, frame);
  }
  void send_audio(ndi::Handle sender, const ndi::ffi::AudioFrameV3& frame) const override {
    wait_while_busy();
    inner_->send_audio(sender, frame);
  }
  void send_add_connection_metadata(ndi::Handle sender, const std::string& text) const override {
    inner_->send_add_connection_metadata(sender, text);
  }
  void send_clear_connection_metadata(ndi::Handle sender) const override {
    inner_->send_clear_connection_metadata(sender);
  }
  std::pair<bool, bool> send_tally(ndi::Handle sender) const override { return inner_->send_tally(sender); }
  int32_t send_no_connections(ndi::Handle sender) const override { return inner_->send_no_connections(sender); }
  std::optional<std::pair<std::string, std::string>> send_source(ndi::Handle sender) const override {
    {
      std::lock_guard lock(knobs_->mutex);
      // The outer optional says whether to override, the inner one is the answer. An override
      // holding nullopt makes the runtime report no source, while an unset override forwards the
      // question.
      if (knobs_->own_source) return *knobs_->own_source;
    }
    return inner_->send_source(sender);
  }
  ndi::Handle advertiser_create(const std::string& server) const override { return inner_->advertiser_create(server); }
  void advertiser_destroy(ndi::Handle advertiser) const override { inner_->advertiser_destroy(advertiser); }
  bool advertiser_add(ndi::Handle advertiser, ndi::Handle sender) const override {
    return inner_->advertiser_add(advertiser, sender);
  }
  bool advertiser_remove(ndi::Handle advertiser, ndi::Handle sender) const override {
    return inner_->advertiser_remove(advertiser, sender);
  }

 private:
  // Counts itself as held, wakes wait_for_held_send, then sleeps until release. Sleeping gives up
  // the mutex, so release can take it; the predicate is needed because another send becoming held
  // wakes this one too.
  void wait_while_busy() const {
    std::unique_lock lock(knobs_->mutex);
    if (!knobs_->busy) return;
    ++knobs_->sends_waiting;
    knobs_->changed.notify_all();
    knobs_->changed.wait(lock, [&] { return !knobs_->busy; });
    --knobs_->sends_waiting;
  }

  ndi::ApiHandle inner_;
  std::shared_ptr<Knobs> knobs_;
};

// An NDI state over the fake "both" variant behind a switch; `on_gate` runs on every question of the switch,
// after its answer was read.
struct NdiRig {
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Knobs> knobs = std::make_shared<Knobs>();
  std::shared_ptr<std::function<void()>> on_gate = std::make_shared<std::function<void()>>();
  std::shared_ptr<ndi::Ndi> ndi;

  // The gate and loader capture copies of the shared pointers, not the rig, so the switch, hook
  // and knobs live as long as the Ndi that may call them.
  explicit NdiRig(bool audio_only = false) {
    ndi_test::fake().reset();
    auto flag = on;
    auto hook = on_gate;
    // The answer is read first: the hook may turn the switch off behind a question already answered "on".
    ndi::Gate gate = [flag, hook]() -> std::optional<std::string> {
      bool open = flag->load();
      // An empty std::function throws when called, so an unset hook is skipped. For the gate's
      // answer, nullopt means open and a text is the reason for refusing.
      if (*hook) (*hook)();
      if (open) return std::nullopt;
      return kNdiOff;
    };
    auto turned = knobs;
    ndi::runtime::Loader loader = [turned]() -> ndi::runtime::LoadResult {
      auto loaded = ndi_test::loader_of("both")();
      auto* api = std::get_if<ndi::ApiHandle>(&loaded);
      // A failed load passes through unchanged. Each successful one gets a new wrapper over the
      // same Knobs, so settings made by the test outlast a reload.
      if (!api) return loaded;
      return ndi::ApiHandle(std::make_shared<KnobbedApi>(*api, turned));
    };
    ndi = std::make_shared<ndi::Ndi>(std::move(gate), std::move(loader), audio_only);
  }
  ~NdiRig() {
    // Held sends are let go first, since a thread stuck in wait_while_busy could not finish during
    // close_all. The hook is emptied next, so that closing cannot call into test locals that are
    // already gone.
    knobs->release();
    *on_gate = nullptr;
    ndi->close_all();
  }
};

}  // namespace ndihub_test
