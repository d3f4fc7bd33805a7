// NDI receive: the runtime loaded on first need behind the local-network switch "ndi", source discovery, the
// table of open receivers, and what the commands, the source kinds and NDI send ask of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frames/model.h"
#include "ndi/api.h"
#include "ndi/discovery.h"
#include "ndi/receiver.h"
#include "ndi/runtime.h"
#include "webview/Json.h"

namespace tavrin::shell::ndi {

inline constexpr size_t kMaxReceivers = 8;
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kError = "error";
// "at most 8 NDI sources may be received"
std::string too_many_receivers_message();

// The switch check: none when on, else the switch's text.
using Gate = std::function<std::optional<std::string>()>;

struct Status {
  enum class State { Off, Missing, Error, Ready };
  State state = State::Off;
  std::string version;  // only when ready
  bool operator==(const Status&) const = default;
};
webview::OrderedJson to_json(const Status& status);

struct SelfTestReport {
  Status status;
  bool required = false;
  std::optional<size_t> sources;
  bool receives_video = false;
};
webview::OrderedJson to_json(const SelfTestReport& report);

struct SenderParts {
  std::optional<std::string> groups;
  std::optional<std::string> discovery_server;
  ApiHandle api;
};

class Ndi {
 public:
  enum class Failure { NotTried, Missing, Error };

  struct Discovery {
    Handle finder = nullptr;
    Handle listener = nullptr;
  };
  struct Running {
    std::optional<Discovery> discovery;
    std::string version;
    ApiHandle api;
  };
  struct State {
    std::optional<Running> running;
    discovery::Config config;
    std::map<std::string, std::string> urls;
    std::map<std::string, std::shared_ptr<Receiver>> receivers;
    Failure failure = Failure::NotTried;

    // Loads and initialises the runtime once; a failure sticks until `close_all`. With the lock held.
    Result<Running*> ensure(const runtime::Loader& loader);
  };

  Ndi(Gate gate, runtime::Loader loader, bool audio_only);
  Ndi(const Ndi&) = delete;
  Ndi& operator=(const Ndi&) = delete;

  // Any thread; each takes the state lock, and asks the switch before and again under it.
  Status status();
  Result<std::vector<frames::SourceEntry>> sources();
  Result<SenderParts> sender_parts();
  // None, or the refusal text; changes nothing on refusal. Does not consult the switch.
  std::optional<std::string> configure(const std::optional<std::string>& discovery_server,
                                       const std::vector<std::string>& groups);
  // Ends and closes every receiver, tears the runtime down; the configuration stays.
  void close_all();
  SelfTestReport self_test(bool required);

  // With `locked` held by the caller, who has passed the gate: a new receiver for the name, in the table.
  Result<std::shared_ptr<Receiver>> create(State& locked, const std::string& name);

  // Binds one output to the receiver of the name, made when there is none, replacing a finished one. `attach`
  // runs with the state lock held; receivers left without outputs are closed after it is released.
  using Attach = std::function<Result<uint64_t>(Receiver& receiver)>;
  Result<uint64_t> with_receiver(const std::string& name, const Attach& attach);

  // The state lock and what it guards, for the source kinds. Take it before any receiver's lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  State& locked_state() { return state_; }
  // The switch check, asked without the state lock.
  std::optional<std::string> gate() const { return gate_(); }
  bool audio_only() const { return audioOnly_; }

 private:
  // The failure's status word as an error text.
  static std::string failure_text(Failure failure);

  Gate gate_;
  runtime::Loader loader_;
  std::mutex mutex_;
  State state_;  // guarded by mutex_
  bool audioOnly_;
};

}  // namespace tavrin::shell::ndi
