// The NDI receive state: loading behind the switch, the merge of discovered sources, the configuration, the
// receiver table, closing, and the self-test report.
#include "support/Fake.h"

#include "ndi/ndi.h"

namespace {

using namespace tavrin::shell::ndi;
using ndi_test::calls_named;
using ndi_test::eventually;
using ndi_test::fake;
using ndi_test::loader_of;

// The refusal text of the gates below. The tests compare it with the errors of sources,
// sender_parts and create, so it has to pass through Ndi unchanged.
const std::string kOff = "ndi is off: turn it on in Settings to use the local network";

// A switch and a loader that count how often they are asked.
struct Rig {
  // The three knobs are shared pointers because the gate and the loader keep copies inside Ndi,
  // while a test goes on changing and reading them after construction.
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
  // Read at each load, not at construction, so a test can swap the runtime while the Rig lives.
  std::shared_ptr<std::string> variant = std::make_shared<std::string>("both");
  std::unique_ptr<Ndi> ndi;

  explicit Rig(bool audio_only = false) {
    auto flag = on;
    // An empty optional means the switch is on; a string is the reason it refuses.
    Gate gate = [flag]() -> std::optional<std::string> {
      if (flag->load()) return std::nullopt;
      return kOff;
    };
    auto count = loads;
    auto which = variant;
    runtime::Loader loader = [count, which]() -> runtime::LoadResult {
      // Counted before the outcome is chosen, so failed loads count too.
      ++*count;
      if (*which == "none") return LoadFailure{false};
      return loader_of(*which)();
    };
    ndi = std::make_unique<Ndi>(std::move(gate), std::move(loader), audio_only);
  }
  ~Rig() {
    // The fake is shared by the tests, so each Rig tears down what it opened. A test's lock guard
    // is declared after its Rig and is therefore released before this runs.
    if (ndi) ndi->close_all();
  }
};

// The version is the one the fake runtime reports; Status equality compares it along with the
// state.
Status ready() { return Status{Status::State::Ready, "6.9.fake"}; }

TEST(NdiMerge, ListsByNameWithTheFindersUrl) {
  // Each entry is a name, an address, its groups and a port. The entry without a name must vanish,
  // while the one without an address stays with an empty URL.
  std::vector<Listed> listed = {
      {"alpha", "studio-a", {"Studio"}, 5960},
      {"Zeta", "studio-z", {"stage"}, 0},
      {"nameless", "", {"studio"}, -1},
      {"", "x", {"studio"}, 1},
      {"Both", "server-side", {"STUDIO"}, 7},
      {"Other", "o", {"Élan"}, 1},
  };
  // "Both" is also listed by the server, and the finder's URL has to win over server-side:7.
  std::vector<Found> found = {{"Both", "finder:1"}, {"", "y"}, {"Found", "f:2"}};

  using S = discovery::Source;
  // An empty list of wanted groups filters nothing.
  EXPECT_EQ(discovery::merge(listed, found, {}),
            (std::vector<S>{{"Both", "finder:1"}, {"Found", "f:2"}, {"Other", "o:1"}, {"Zeta", "studio-z"},
                            {"alpha", "studio-a:5960"}, {"nameless", ""}}))
      << "byte order: capitals first; port 0 or below leaves the address alone; no address, no URL";
  // "Zeta" (stage) and "Other" (Élan) drop out. "Found" has no groups to compare and stays.
  EXPECT_EQ(discovery::merge(listed, found, {"studio"}),
            (std::vector<S>{{"Both", "finder:1"}, {"Found", "f:2"}, {"alpha", "studio-a:5960"}, {"nameless", ""}}))
      << "groups compare ASCII letters without case; found sources are never filtered";
  EXPECT_EQ(discovery::merge(listed, {}, {"élan"}), (std::vector<S>{}))
      << "letters beyond ASCII compare exactly";
  // A sender that names no groups is dropped as soon as one is wanted.
  EXPECT_EQ(discovery::merge({{"NoGroups", "a", {}, 1}}, {}, {"studio"}), (std::vector<S>{}));
  // Of two senders with the same name, the later one replaces the earlier.
  EXPECT_EQ(discovery::merge({{"Dup", "first", {}, 0}, {"Dup", "second", {}, 0}}, {}, {}),
            (std::vector<S>{{"Dup", "second"}}));
}

TEST(NdiConfigure, AcceptsAndRefuses) {
  struct Case {
    std::optional<std::string> server;
    std::vector<std::string> groups;
    bool accepted;
  };
  // Three labels of 63, one of 61 and three dots make 253. The refused case adds one letter,
  // giving a last label of 62, so the total length is what refuses it.
  const std::string bigHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');  // 253 bytes
  const Case cases[] = {
      {std::nullopt, {}, true},
      {"", {}, true},
      {"[::1]:5959", {}, true},
      {"[::1]", {}, true},
      {"studio-7", {}, true},
      {"192.168.0.10:5959", {}, true},
      {"ds.example.org:65535", {}, true},
      {bigHost, {}, true},
      {"[::1]5959", {}, false},
      {"studio-7:", {}, false},
      {"studio-7:0", {}, false},
      {"studio-7:65536", {}, false},
      {"studio-7:123456", {}, false},
      {"-studio", {}, false},
      {"studio-", {}, false},
      {"a..b", {}, false},
      {"studio.", {}, false},
      {"::1", {}, false},
      {"[zz]:1", {}, false},
      {bigHost + "e", {}, false},
      {"st_udio", {}, false},
      {std::nullopt, std::vector<std::string>(16, "g"), true},
      {std::nullopt, std::vector<std::string>(17, "g"), false},
      {std::nullopt, {" \t "}, false},
      {std::nullopt, {""}, false},
      {std::nullopt, {std::string(64, 'x')}, true},
      {std::nullopt, {std::string(65, 'x')}, false},
      {std::nullopt, {"a,b"}, false},
      {std::nullopt, {std::string("a\0b", 3)}, false},
      {std::nullopt, {" a "}, true},
  };
  for (const auto& c : cases) {
    // A fresh Rig per case, so that a refused configuration can be compared with the default one.
    Rig rig;
    // configure returns the reason for a refusal and nothing on success, hence the negations
    // around it here and in later tests.
    auto refused = rig.ndi->configure(c.server, c.groups);
    EXPECT_EQ(!refused, c.accepted) << c.server.value_or("(none)") << " / " << c.groups.size() << " groups";
    // locked_state is to be read while this guard is held; the guard lives to the end of the case.
    auto guard = rig.ndi->lock();
    const auto& config = rig.ndi->locked_state().config;
    if (c.accepted) {
      EXPECT_EQ(config.groups, c.groups) << "stored untrimmed";
    } else {
      EXPECT_EQ(config, discovery::Config{}) << "a refusal changes nothing";
      EXPECT_TRUE(*refused == discovery::kBadServer || *refused == discovery::bad_groups_message());
    }
  }
  // 64 two-byte letters are 64 characters.
  Rig rig;
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
  // 128 bytes pass where 65 ASCII letters were refused, so the limit counts characters and not
  // bytes.
  EXPECT_FALSE(rig.ndi->configure(std::nullopt, {accents}));
  EXPECT_EQ(*rig.ndi->configure("bad host", {}), discovery::kBadServer);
  EXPECT_EQ(*rig.ndi->configure(std::nullopt, {"a,b"}), "at most 16 groups of 1 to 64 characters, with no comma");
  EXPECT_EQ(*rig.ndi->configure("-x", {"a,b"}), discovery::kBadServer) << "the server is checked first";
}

TEST(NdiState, StatusFollowsTheSwitchAndTheRuntime) {
  auto& control = fake();
  // The fake keeps its call log and sources between tests, so counts are meaningful after a reset.
  control.reset();
  Rig rig;
  *rig.on = false;
  // A default Status is the off state.
  EXPECT_EQ(rig.ndi->status(), Status{});
  EXPECT_EQ(to_json(rig.ndi->status()).dump(), R"({"state":"off"})");
  EXPECT_EQ(*rig.loads, 0) << "nothing loads with the switch off";
  *rig.on = true;
  EXPECT_EQ(rig.ndi->status(), ready());
  EXPECT_EQ(to_json(rig.ndi->status()).dump(), R"({"state":"ready","version":"6.9.fake"})");
  EXPECT_EQ(*rig.loads, 1) << "loaded once";
  // Two status calls have run with the switch on, yet the CPU check and the initialisation each
  // happened once: the runtime is kept.
  EXPECT_EQ(calls_named(control, "NDIlib_is_supported_CPU").size(), 1u);
  EXPECT_EQ(calls_named(control, "NDIlib_initialize").size(), 1u);

  // cpu and init are the answers the fake gives to the CPU check and to initialisation.
  struct Case {
    const char* variant;
    bool cpu;
    bool init;
    Status::State state;
  };
  // Missing is kept for the loader that finds nothing. A library that loads but cannot be used,
  // refuses the CPU or fails to initialise is an Error.
  for (auto c : {Case{"none", true, true, Status::State::Missing}, Case{"nosymbols", true, true, Status::State::Error},
                 Case{"v63null", true, true, Status::State::Error}, Case{"both", false, true, Status::State::Error},
                 Case{"both", true, false, Status::State::Error}, Case{"nulls", true, true, Status::State::Error}}) {
    // Set before the first status call, because that call is what loads the runtime.
    control.set_supported(c.cpu, c.init);
    Rig failing;
    *failing.variant = c.variant;
    EXPECT_EQ(failing.ndi->status().state, c.state) << c.variant;
    // Asked a second time so that the load count below shows the failure was remembered.
    EXPECT_EQ(failing.ndi->status().state, c.state) << c.variant;
    EXPECT_EQ(*failing.loads, 1) << "a failure is not retried: " << c.variant;
    auto listed = failing.ndi->sources();
    ASSERT_FALSE(listed);
    // Callers of sources get the state as a bare word, not a sentence as with the switch.
    EXPECT_EQ(listed.error(), c.state == Status::State::Missing ? "missing" : "error");
  }
  // Puts the shared fake back, or later tests would meet an initialisation that fails.
  control.set_supported(true, true);
}

TEST(NdiState, MissingStaysMissingUntilClosed) {
  fake().reset();
  Rig rig;
  *rig.variant = "none";
  EXPECT_EQ(to_json(rig.ndi->status()).dump(), R"({"state":"missing"})");
  *rig.variant = "both";  // installed while running
  EXPECT_EQ(rig.ndi->status().state, Status::State::Missing);
  // sender_parts goes by the remembered outcome as well, although the loader would now succeed.
  EXPECT_EQ(rig.ndi->sender_parts().error(), "missing");
  // Closing forgets the failed load, so the next status call asks the loader again.
  rig.ndi->close_all();
  EXPECT_EQ(rig.ndi->status(), ready());
}

TEST(NdiState, ListsSourcesAndRemembersTheirUrls) {
  auto& control = fake();
  control.reset();
  control.add_source(std::string("Zeta"), std::string("10.0.0.2:5960"));
  // A source with an empty URL is still listed; the one without a name below is not.
  control.add_source(std::string("alpha"), std::string(""));
  control.add_source(std::nullopt, std::string("10.0.0.3:5960"));
  Rig rig;
  *rig.on = false;
  EXPECT_EQ(rig.ndi->sources().error(), kOff);
  *rig.on = true;
  auto listed = rig.ndi->sources();
  ASSERT_TRUE(listed);
  using E = tavrin::shell::frames::SourceEntry;
  // Each entry carries the source name in both fields. Capitals sort first, as in the merge.
  EXPECT_EQ(listed.value(), (std::vector<E>{{"Zeta", "Zeta"}, {"alpha", "alpha"}}));
  auto finds = calls_named(control, "NDIlib_find_create_v2");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].texts[0], std::nullopt) << "no groups: null";
  EXPECT_EQ(finds[0].texts[1], std::nullopt) << "never extra addresses";
  EXPECT_TRUE(calls_named(control, "NDIlib_listener_create").empty()) << "no server configured";

  // A receiver opens with the URL of the last listing.
  auto guard = rig.ndi->lock();
  // create takes the locked state, so the guard must be held across the call and for as long as
  // the receiver table is used.
  auto made = rig.ndi->create(rig.ndi->locked_state(), "Zeta");
  ASSERT_TRUE(made);
  auto recv = calls_named(control, "NDIlib_recv_create_v3");
  ASSERT_EQ(recv.size(), 1u);
  EXPECT_EQ(recv[0].texts[1], "10.0.0.2:5960");
  // A name absent from the last listing still gets a receiver, with a null URL in place of an
  // address.
  auto unknown = rig.ndi->create(rig.ndi->locked_state(), "Unlisted");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(calls_named(control, "NDIlib_recv_create_v3")[1].texts[1], std::nullopt);
}

TEST(NdiState, AtMostEightReceivers) {
  fake().reset();
  Rig rig;
  auto guard = rig.ndi->lock();
  auto& state = rig.ndi->locked_state();
  // Nothing has asked for the status or a listing yet, so the first create brings the runtime up
  // itself. The names differ so that each call needs a receiver of its own.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.ndi->create(state, "Cam " + std::to_string(i)));
  auto ninth = rig.ndi->create(state, "Cam 8");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "at most 8 NDI sources may be received");
  // The refused ninth leaves no entry in the table.
  EXPECT_EQ(state.receivers.size(), 8u);
}

TEST(NdiState, OnlyAChangedConfigurationRebuildsDiscovery) {
  auto& control = fake();
  control.reset();
  Rig rig;
  ASSERT_FALSE(rig.ndi->configure("ds.example:5959", {"a", "B"}));
  ASSERT_TRUE(rig.ndi->sources());
  auto finds = calls_named(control, "NDIlib_find_create_v2");
  ASSERT_EQ(finds.size(), 1u);
  // Groups reach the runtime as one comma-separated string in the given order and case, which is
  // why a group may not contain a comma.
  EXPECT_EQ(finds[0].texts[0], "a,B");
  ASSERT_EQ(calls_named(control, "NDIlib_listener_create").size(), 1u);
  EXPECT_EQ(calls_named(control, "NDIlib_listener_create")[0].texts[0], "ds.example:5959");

  // An equal configuration is accepted but tears nothing down; the next listing asks the existing
  // finder again.
  ASSERT_FALSE(rig.ndi->configure("ds.example:5959", {"a", "B"}));
  ASSERT_TRUE(rig.ndi->sources());
  EXPECT_EQ(calls_named(control, "NDIlib_find_create_v2").size(), 1u) << "the same configuration keeps both";
  EXPECT_TRUE(calls_named(control, "NDIlib_find_destroy").empty());
  EXPECT_EQ(calls_named(control, "NDIlib_find_get_current_sources").size(), 2u);

  ASSERT_FALSE(rig.ndi->configure("ds.example:5959", {"B", "a"}));
  // The finder and the listener go during configure itself, before any new listing. Groups compare
  // in order, so {"a", "B"} and {"B", "a"} are different configurations.
  EXPECT_EQ(calls_named(control, "NDIlib_find_destroy").size(), 1u) << "reordered groups rebuild";
  EXPECT_EQ(calls_named(control, "NDIlib_listener_destroy").size(), 1u);
  ASSERT_TRUE(rig.ndi->sources());
  finds = calls_named(control, "NDIlib_find_create_v2");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[1].texts[0], "B,a");

  auto parts = rig.ndi->sender_parts();
  ASSERT_TRUE(parts);
  // Senders get the same joined groups and server as the finder, taken from the current
  // configuration.
  EXPECT_EQ(parts.value().groups, "B,a");
  EXPECT_EQ(parts.value().discovery_server, "ds.example:5959");
  EXPECT_TRUE(parts.value().api);
}

TEST(NdiState, TheOlderTableListsWithoutAListener) {
  auto& control = fake("old");
  control.reset();
  control.add_source(std::string("Old"), std::string("1.2.3.4:1"));
  Rig rig;
  *rig.variant = "old";
  // A server is configured, yet this runtime variant gets no listener; the listing then rests on
  // the finder alone and does not fail.
  ASSERT_FALSE(rig.ndi->configure("ds.example", {}));
  auto listed = rig.ndi->sources();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value().size(), 1u);
  EXPECT_TRUE(calls_named(control, "NDIlib_listener_create").empty());
  control.reset();
}

TEST(NdiState, ListedSendersJoinTheFindersSources) {
  auto& control = fake();
  control.reset();
  control.add_source(std::string("Shared"), std::string("finder:1"));
  // Fields are name, address, port and groups, then a flag. "Elsewhere" is in neither group
  // configured below and must not appear.
  control.set_listed({{"Shared", "server", 2, {"x"}, false}, {"Remote", "remote", 5960, {"Studio"}, false},
                      {"Elsewhere", "e", 1, {"other"}, false}});
  Rig rig;
  // The listener is created just when a server is set, so without "ds" these senders would not be
  // seen.
  ASSERT_FALSE(rig.ndi->configure("ds", {"studio", "x"}));
  auto listed = rig.ndi->sources();
  ASSERT_TRUE(listed);
  using E = tavrin::shell::frames::SourceEntry;
  EXPECT_EQ(listed.value(), (std::vector<E>{{"Remote", "Remote"}, {"Shared", "Shared"}}));
  auto guard = rig.ndi->lock();
  // This map is where create looks up a receiver's URL. "Shared" keeps finder:1 although the
  // server offered port 2, and "Elsewhere" leaves no trace.
  EXPECT_EQ(rig.ndi->locked_state().urls,
            (std::map<std::string, std::string>{{"Remote", "remote:5960"}, {"Shared", "finder:1"}}));
}

TEST(NdiState, CloseAllEndsEverythingAndKeepsTheConfiguration) {
  auto& control = fake();
  control.reset();
  {
    // Closing an Ndi that never loaded must not load the runtime merely to shut it down.
    Rig idle;
    idle.ndi->close_all();
    EXPECT_EQ(*idle.loads, 0);
    EXPECT_TRUE(control.calls().empty()) << "nothing loaded, nothing to tear down";
  }
  Rig rig;
  ASSERT_FALSE(rig.ndi->configure("ds", {"g"}));
  ASSERT_TRUE(rig.ndi->sources());
  // Shared with the callback below, so the count outlives whichever output holds it.
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    // The guard's scope ends before close_all is called.
    auto guard = rig.ndi->lock();
    auto made = rig.ndi->create(rig.ndi->locked_state(), "Closing");
    ASSERT_TRUE(made);
    // The second callback reports the end of the output; only a true argument counts, so the test
    // separates an ending from other reports.
    ASSERT_TRUE(made.value()->add_video(8, 8, 30, [](tavrin::shell::frames::Frame) {},
                                        [ended](bool e) { *ended += e ? 1 : 0; }));
  }
  rig.ndi->close_all();
  EXPECT_EQ(*ended, 1) << "outputs are told they ended";
  EXPECT_EQ(control.receivers(std::string("Closing")), 0u);
  // One finder, one listener and one runtime were created, and each is destroyed exactly once.
  EXPECT_EQ(calls_named(control, "NDIlib_find_destroy").size(), 1u);
  EXPECT_EQ(calls_named(control, "NDIlib_listener_destroy").size(), 1u);
  EXPECT_EQ(calls_named(control, "NDIlib_destroy").size(), 1u);
  {
    auto guard = rig.ndi->lock();
    auto& state = rig.ndi->locked_state();
    // Sources, receivers and the runtime are gone, but the groups and the server survive, so a
    // later start finds the same network.
    EXPECT_FALSE(state.running);
    EXPECT_TRUE(state.receivers.empty());
    EXPECT_TRUE(state.urls.empty());
    EXPECT_EQ(state.config, (discovery::Config{{"g"}, std::string("ds")}));
  }
  EXPECT_EQ(rig.ndi->status(), ready()) << "loads again";
  // The second load comes from the status call above: closing leaves the Ndi usable.
  EXPECT_EQ(*rig.loads, 2);
}

TEST(NdiState, ASwitchOffWhileWaitingForTheLockOpensNothing) {
  auto& control = fake();
  control.reset();
  // The switch answers "on", then goes off and closes NDI before the caller gets the lock.
  auto on = std::make_shared<std::atomic<bool>>(true);
  auto loads = std::make_shared<std::atomic<int>>(0);
  // The gate has to exist before the Ndi it closes, so it captures this pointer by reference and
  // reads it once it has been set.
  Ndi* self = nullptr;
  Gate gate = [on, &self]() -> std::optional<std::string> {
    if (!on->load()) return kOff;
    // Goes off before close_all, and the answer is still "on": the first question passes and every
    // later one is refused until a test line turns the switch on again.
    on->store(false);
    self->close_all();
    return std::nullopt;
  };
  runtime::Loader loader = [loads] {
    ++*loads;
    return loader_of("both")();
  };
  Ndi ndi(gate, loader, false);
  self = &ndi;
  // The gate's first answer was "on", so an off status shows that the switch is asked again before
  // anything loads.
  EXPECT_EQ(ndi.status(), Status{});
  // Each checked call uses up one "on" answer, so the switch is set again before the next.
  on->store(true);
  EXPECT_EQ(ndi.sources().error(), kOff);
  on->store(true);
  EXPECT_EQ(ndi.sender_parts().error(), kOff);
  // Three calls passed the first question and none of them reached the loader.
  EXPECT_EQ(*loads, 0);
  EXPECT_TRUE(calls_named(control, "NDIlib_initialize").empty());
  EXPECT_TRUE(calls_named(control, "NDIlib_find_create_v2").empty());
  // The source kinds pass the switch first, then create under the lock.
  on->store(true);
  // This question takes the "on" answer and closes NDI; create then has to ask again under the
  // lock and hand back the refusal.
  ASSERT_FALSE(ndi.gate());
  auto guard = ndi.lock();
  auto made = ndi.create(ndi.locked_state(), "Late");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kOff);
  EXPECT_TRUE(calls_named(control, "NDIlib_recv_create_v3").empty());
}

TEST(NdiState, SelfTestCountsSources) {
  auto& control = fake();
  control.reset();
  {
    // The true makes this Rig audio-only, which shows as receivesVideo false in the report. The
    // true given to self_test comes back as required.
    Rig missing(true);
    *missing.variant = "none";
    auto start = std::chrono::steady_clock::now();
    auto report = missing.ndi->self_test(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "answers at once";
    // A null count means that no listing was possible, in contrast to the 0 below, where one ran
    // and found nothing.
    EXPECT_EQ(to_json(report).dump(),
              R"({"status":{"state":"missing"},"required":true,"sources":null,"receivesVideo":false})");
  }
  {
    Rig empty;
    auto start = std::chrono::steady_clock::now();
    auto report = empty.ndi->self_test(false);
    // With a working runtime and no sources, the self-test waits about three seconds for one to
    // appear before reporting 0. The bound leaves 100 ms for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(to_json(report).dump(),
              R"({"status":{"state":"ready","version":"6.9.fake"},"required":false,"sources":0,"receivesVideo":true})");
  }
  {
    control.add_source(std::string("One"), std::string("1.1.1.1:1"));
    Rig one;
    auto report = one.ndi->self_test(false);
    // sources is optional, so its presence is asserted before it is read.
    ASSERT_TRUE(report.sources);
    EXPECT_EQ(*report.sources, 1u);
  }
  // Takes the added source out of the shared fake again.
  control.reset();
}

}  // namespace
