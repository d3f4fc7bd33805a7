/*
 * Loads the NDI runtime when something first needs it, lists the sources on the network and keeps
 * a table of receivers so that outputs of the same name share one. Listing stores each source's
 * URL, and opening a receiver looks its name up there. Runtime, configuration, URLs and receivers
 * sit in one state under one mutex, and calls that may load the runtime ask the switch with it
 * held. Receivers are closed after the mutex is released, since closing joins a thread. After
 * everything is closed, the next call loads the runtime anew.
 */
#include "ndi/ndi.h"

#include <chrono>
#include <thread>

namespace tavrin::shell::ndi {

namespace {

constexpr auto kSelfTestPause = std::chrono::milliseconds(250);
// Compared by > with whole seconds, so 2 lets the search run until 3 full seconds have passed: at
// 2.9 s the truncated count is 2 and the loop goes on.
constexpr int64_t kSelfTestWholeSeconds = 2;

std::string_view state_word(Status::State state) {
  switch (state) {
    case Status::State::Off: return "off";
    case Status::State::Missing: return "missing";
    case Status::State::Error: return "error";
    case Status::State::Ready: return "ready";
  }
  return "off";
}

}  // namespace

std::string too_many_receivers_message() {
  return "at most " + std::to_string(kMaxReceivers) + " NDI sources may be received";
}

webview::OrderedJson to_json(const Status& status) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["state"] = state_word(status.state);
  if (status.state == Status::State::Ready) out["version"] = status.version;
  return out;
}

// `sources` is null when the runtime was not ready and no search ran, and 0 when the search ran
// out of time.
webview::OrderedJson to_json(const SelfTestReport& report) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["status"] = to_json(report.status);
  out["required"] = report.required;
  out["sources"] = report.sources ? webview::OrderedJson(*report.sources) : webview::OrderedJson(nullptr);
  out["receivesVideo"] = report.receives_video;
  return out;
}

std::string Ndi::failure_text(Failure failure) {
  return std::string(failure == Failure::Error ? kError : kMissing);
}

// The first failure is kept and answers later calls with the same text, without running the loader
// again, until close_all() resets it. An empty loader counts as a missing runtime. The returned
// pointer leads into the state, so it is good only while the lock is held.
Result<Ndi::Running*> Ndi::State::ensure(const runtime::Loader& loader) {
  if (failure != Failure::NotTried) return player::Error{failure_text(failure)};
  if (running) return &*running;
  auto loaded = loader ? loader() : runtime::LoadResult(LoadFailure{false});
  if (auto* failed = std::get_if<LoadFailure>(&loaded)) {
    failure = failed->found ? Failure::Error : Failure::Missing;
    return player::Error{failure_text(failure)};
  }
  ApiHandle api = std::get<ApiHandle>(std::move(loaded));
  // The handle goes with a failure, closing the library unless someone else holds it.
  if (!api->is_supported_cpu() || !api->initialize()) {
    failure = Failure::Error;
    return player::Error{failure_text(failure)};
  }
  std::string version = api->version();
  running = Running{std::nullopt, std::move(version), std::move(api)};
  return &*running;
}

Ndi::Ndi(Gate gate, runtime::Loader loader, bool audio_only)
    : gate_(std::move(gate)), loader_(std::move(loader)), audioOnly_(audio_only) {}

Status Ndi::status() {
  if (gate_()) return Status{};
  auto guard = lock();
  // The switch may have gone off (and NDI closed) between the first question and the lock.
  if (gate_()) return Status{};
  auto running = state_.ensure(loader_);
  if (!running) {
    return Status{state_.failure == Failure::Error ? Status::State::Error : Status::State::Missing, {}};
  }
  return Status{Status::State::Ready, running.value()->version};
}

Result<std::vector<frames::SourceEntry>> Ndi::sources() {
  if (auto off = gate_()) return player::Error{*off};
  auto guard = lock();
  if (auto off = gate_()) return player::Error{*off};
  discovery::Config config = state_.config;
  auto ensured = state_.ensure(loader_);
  if (!ensured) return player::Error{ensured.error()};
  Running& running = *ensured.value();
  const NdiApi& api = *running.api;
  // The finder and listener are made once and kept across calls; configure() drops them when the
  // configuration changes, and the next listing makes new ones from it.
  if (!running.discovery) {
    Discovery made;
    made.finder = api.find_create(FindSettings{discovery::joined(config.groups), std::nullopt});
    if (config.discovery_server && api.has_listener()) made.listener = api.listener_create(*config.discovery_server);
    running.discovery = made;
  }
  std::vector<Found> found;
  std::vector<Listed> listed;
  if (running.discovery->finder) found = api.find_sources(running.discovery->finder);
  if (running.discovery->listener) listed = api.listener_senders(running.discovery->listener);
  auto merged = discovery::merge(listed, found, config.groups);
  // Rebuilt on each listing, so a source that has gone loses its URL here, and create() then opens
  // it by name with an empty URL.
  state_.urls.clear();
  std::vector<frames::SourceEntry> entries;
  entries.reserve(merged.size());
  for (auto& source : merged) {
    state_.urls[source.name] = source.url;
    entries.push_back({source.name, source.name});
  }
  return entries;
}

Result<std::shared_ptr<Receiver>> Ndi::create(State& locked, const std::string& name) {
  // Counts the table as it stands: with 8 receivers listed a ninth name is refused, even if one of
  // the 8 has finished but is still listed.
  if (locked.receivers.size() >= kMaxReceivers) return player::Error{too_many_receivers_message()};
  // The caller asked before it took the lock; a switch-off since then must not open anything.
  if (auto off = gate_()) return player::Error{*off};
  auto known = locked.urls.find(name);
  std::string url = known == locked.urls.end() ? std::string() : known->second;
  auto ensured = locked.ensure(loader_);
  if (!ensured) return player::Error{ensured.error()};
  auto opened = Receiver::open(ensured.value()->api, name, url, audioOnly_);
  if (!opened) return player::Error{opened.error()};
  locked.receivers[name] = opened.value();
  return opened.value();
}

// Finds or makes the receiver and runs `attach` on it under one hold of the state lock, so two
// openers of one name cannot make two receivers. Receivers to be dropped are only taken out of the
// table there and gathered in `closing`.
Result<uint64_t> Ndi::with_receiver(const std::string& name, const Attach& attach) {
  std::vector<std::shared_ptr<Receiver>> closing;
  std::optional<Result<uint64_t>> result;
  {
    auto guard = lock();
    // The opener asked before the lock; a switch-off since then must not attach to a receiver still listed.
    if (auto off = gate_()) return player::Error{*off};
    auto listed = state_.receivers.find(name);
    if (listed != state_.receivers.end() && listed->second->finished()) {
      closing.push_back(std::move(listed->second));
      state_.receivers.erase(listed);
    }
    auto pass = [&]() -> Result<uint64_t> {
      std::shared_ptr<Receiver> receiver;
      if (auto found = state_.receivers.find(name); found != state_.receivers.end()) {
        receiver = found->second;
      } else {
        auto made = create(state_, name);
        if (!made) return player::Error{made.error()};
        receiver = std::move(made.value());
      }
      auto attached = attach(*receiver);
      // A receiver just made for a refused attach has no outputs and must not stay in the table
      // taking up a place; one that still serves other outputs is kept.
      if (!attached && receiver->idle()) {
        if (auto entry = state_.receivers.find(name); entry != state_.receivers.end()) {
          closing.push_back(std::move(entry->second));
          state_.receivers.erase(entry);
        }
      }
      return attached;
    };
    result = pass();
    // The receive thread can give up between the finished() check and the attach. It then has no
    // outputs left, so the first pass has already taken it out of the table and the second makes a
    // new one. There is no third try.
    if (!*result && result->error() == kFinished) result = pass();
  }
  // Closing joins receive threads: never under the state lock.
  for (auto& receiver : closing) receiver->close();
  return std::move(*result);
}

Result<SenderParts> Ndi::sender_parts() {
  if (auto off = gate_()) return player::Error{*off};
  auto guard = lock();
  if (auto off = gate_()) return player::Error{*off};
  discovery::Config config = state_.config;
  auto ensured = state_.ensure(loader_);
  if (!ensured) return player::Error{ensured.error()};
  return SenderParts{discovery::joined(config.groups), config.discovery_server, ensured.value()->api};
}

std::optional<std::string> Ndi::configure(const std::optional<std::string>& discovery_server,
                                          const std::vector<std::string>& groups) {
  // An empty server text means no server. Both checks come before the lock, so a refusal leaves
  // the state untouched.
  std::optional<std::string> server;
  if (discovery_server && !discovery_server->empty()) {
    if (!discovery::valid_server(*discovery_server)) return std::string(discovery::kBadServer);
    server = discovery_server;
  }
  if (!discovery::valid_groups(groups)) return discovery::bad_groups_message();
  discovery::Config next{groups, server};
  auto guard = lock();
  if (next == state_.config) return std::nullopt;
  state_.config = std::move(next);
  if (state_.running && state_.running->discovery) {
    // Destroyed with the lock held, so no listing can be using the handles. Open receivers carry
    // on.
    Discovery old = *state_.running->discovery;
    state_.running->discovery.reset();
    const NdiApi& api = *state_.running->api;
    if (old.finder) api.find_destroy(old.finder);
    if (old.listener) api.listener_destroy(old.listener);
  }
  return std::nullopt;
}

// Takes the receivers and the runtime out of the state in one step under the lock, then shuts them
// down in order: receivers, finder and listener, and the runtime last, since the others were made
// through it.
void Ndi::close_all() {
  std::map<std::string, std::shared_ptr<Receiver>> receivers;
  std::optional<Running> running;
  {
    auto guard = lock();
    state_.urls.clear();
    state_.failure = Failure::NotTried;
    receivers.swap(state_.receivers);
    running.swap(state_.running);
  }
  // Closing joins the receive threads, so it waits until the lock is free.
  for (auto& [_, receiver] : receivers) {
    // Tells the video outputs' watchers first; close() alone would stop the thread without a word
    // to them.
    receiver->end();
    receiver->close();
  }
  receivers.clear();
  if (running) {
    const NdiApi& api = *running->api;
    if (running->discovery) {
      if (running->discovery->finder) api.find_destroy(running->discovery->finder);
      if (running->discovery->listener) api.listener_destroy(running->discovery->listener);
    }
    api.destroy();
  }
}

SelfTestReport Ndi::self_test(bool required) {
  SelfTestReport report;
  report.required = required;
  report.status = status();
  report.receives_video = !audioOnly_;
  if (report.status.state != Status::State::Ready) return report;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto listed = sources();
    // A failed listing is treated like an empty one and tried again after the pause.
    if (listed && !listed.value().empty()) {
      report.sources = listed.value().size();
      break;
    }
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (whole > kSelfTestWholeSeconds) {
      report.sources = 0;
      break;
    }
    std::this_thread::sleep_for(kSelfTestPause);
  }
  return report;
}

}  // namespace tavrin::shell::ndi
