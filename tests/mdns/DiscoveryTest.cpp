// Network MIDI discovery on a fake back end: the advert's checks, ids and the limit, browse on and off, the
// switch, the known-services filter, the teardown and calls that waited through it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeDiscovery.h"

namespace tavrin::mdns_test {

using shell::network_midi::ErrorCode;
using shell::network_midi::NetworkMidi;
using shell::network_midi::NetworkMidiError;
using shell::network_midi::ServiceRecord;
using Txt = std::map<std::string, std::string>;

// The refusal texts are compared in full. This one is also what the fake switch answers, so the
// tests show that it reaches the caller unchanged.
constexpr const char* kOffText = "networkMidi is off: turn it on in Settings to use the local network";
constexpr const char* kNameRule = "an advertised name holds 1 to 63 bytes of text";
constexpr const char* kEntryRule =
    "each advert entry is a printable key of at most 32 bytes, without '=', and at most 255 bytes with its value";

// A switch check answers with no value when the feature may be used, and with the refusal text
// when it may not.
shell::network_midi::SwitchCheck discoveryOn() {
  return [] { return std::optional<std::string>(); };
}
shell::network_midi::SwitchCheck discoveryOff() {
  return [] { return std::optional<std::string>(kOffText); };
}

// Checks the code and the message together. The codes are compared by name so that a failure
// prints readable text. The first check stops this helper before an empty optional is read, but
// the calling test goes on.
void expectDiscoveryError(const std::optional<NetworkMidiError>& got, ErrorCode code, const std::string& message) {
  ASSERT_TRUE(got.has_value()) << "expected: " << message;
  EXPECT_EQ(shell::network_midi::json_name(got->code), shell::network_midi::json_name(code));
  EXPECT_EQ(got->message, message);
}

// Turns the result of `advertise` into the optional error that `browse` returns directly, so one
// helper can check both. Success becomes no value.
std::optional<NetworkMidiError> refusalOf(const shell::network_midi::Result<uint64_t>& got) {
  if (got) return std::nullopt;
  return got.error();
}

// The parameters run name, port, txt so that tests can leave out the tail, while `Advert` itself
// is filled as name, txt, port.
Advert advertOf(std::string name, uint16_t port = 5004, Txt txt = {}) { return Advert{std::move(name), std::move(txt), port}; }

// Gives the keys k0, k1 and so on. They are all different, so the map really holds `count`
// entries.
Txt entries(size_t count) {
  Txt txt;
  for (size_t i = 0; i < count; ++i) txt["k" + std::to_string(i)] = "v";
  return txt;
}

// The log comes before `midi` because members are initialised in declaration order and the factory
// takes the log. Keeping a share here lets a test read the log after the back end is destroyed.
struct DiscoveryFixture {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  NetworkMidi midi{nullptr, fakeFactory(log)};
  ChangeLog page;
};

// Each limit has a row on either side of it, and rows with two faults fix the order of the checks:
// the name before the port, and the port before the number of entries.
TEST(DiscoveryAdvert, ChecksInTheirOrder) {
  struct Row {
    const char* what;
    Advert advert;
    std::optional<std::string> refusal;  // "invalid" with this text, or accepted
  };
  const std::string port = "an advertised port is from 1 to 65535";
  // Lengths are counted in bytes. For the entry limit the '=' between key and value counts too: 1
  // + 1 + 253 makes 255 and passes, while 1 + 1 + 254 makes 256 and is refused. Control characters
  // are refused in their two-byte form as well, but a no-break space is allowed.
  const std::vector<Row> rows = {
      {"63-byte name", advertOf(std::string(63, 'n')), std::nullopt},
      {"64-byte name", advertOf(std::string(64, 'n')), kNameRule},
      {"empty name", advertOf(""), kNameRule},
      {"tab in the name", advertOf("a\tb"), kNameRule},
      {"newline in the name", advertOf("a\nb"), kNameRule},
      {"DEL in the name", advertOf("a\x7f"), kNameRule},
      {"C1 control in the name", advertOf("a\xc2\x85"), kNameRule},
      {"non-ASCII letters", advertOf("Caf\xc3\xa9 \xc3\x9c\xc3\xb1\xc3\xaf synth"), std::nullopt},
      {"no-break space", advertOf("a\xc2\xa0z"), std::nullopt},
      {"63 bytes of two-byte letters and one more", advertOf(std::string(31 * 2, 'x') + "y"), std::nullopt},
      {"port 0", advertOf("synth", 0), port},
      {"bad name before port 0", advertOf("", 0), kNameRule},
      {"8 entries", advertOf("s", 1, entries(8)), std::nullopt},
      {"9 entries", advertOf("s", 1, entries(9)), "an advert holds at most 8 entries"},
      {"port 0 before 9 entries", advertOf("s", 0, entries(9)), port},
      {"32-byte key", advertOf("s", 1, {{std::string(32, 'k'), "v"}}), std::nullopt},
      {"33-byte key", advertOf("s", 1, {{std::string(33, 'k'), "v"}}), kEntryRule},
      {"empty key", advertOf("s", 1, {{"", "v"}}), kEntryRule},
      {"key with =", advertOf("s", 1, {{"a=b", "v"}}), kEntryRule},
      {"key byte above 0x7E", advertOf("s", 1, {{"k\xc3\xa9", "v"}}), kEntryRule},
      {"key with a space", advertOf("s", 1, {{"a b", "v"}}), std::nullopt},
      {"value with a newline", advertOf("s", 1, {{"k", "a\nb"}}), kEntryRule},
      {"key and value of 254 bytes", advertOf("s", 1, {{"k", std::string(253, 'v')}}), std::nullopt},
      {"key and value of 255 bytes", advertOf("s", 1, {{"k", std::string(254, 'v')}}), kEntryRule},
      {"empty value", advertOf("s", 1, {{"k", ""}}), std::nullopt},
      {"a bad entry after good ones", advertOf("s", 1, {{"a", "1"}, {"b", "1"}, {"z=", "1"}}), kEntryRule},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new fixture per row keeps the expected id at 1.
    DiscoveryFixture f;
    auto got = f.midi.advertise(discoveryOn(), row.advert);
    if (!row.refusal) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got.value(), 1u);
      ASSERT_EQ(f.log->adverts.size(), 1u);
      // The back end receives the name, entries and port exactly as the caller gave them.
      EXPECT_EQ(f.log->adverts[0].name, row.advert.name);
      EXPECT_EQ(f.log->adverts[0].txt, row.advert.txt);
      EXPECT_EQ(f.log->adverts[0].port, row.advert.port);
    } else {
      expectDiscoveryError(refusalOf(got), ErrorCode::Invalid, *row.refusal);
      EXPECT_EQ(f.log->made, 0) << "a refused advert makes no back end";
      // The checks come before the id is taken.
      auto next = f.midi.advertise(discoveryOn(), advertOf("ok"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next.value(), 1u);
    }
  }
}

// The ids trace as follows: 1 to 4 are published, 5 goes to the advert over the limit, 6 to
// "again", 7 to the one the back end refuses, and 8 to the first after the teardown. An id is
// never handed out twice, so a late withdraw cannot hit a newer advert.
TEST(DiscoveryAdvert, IdsGrowThroughTheLimitFailuresWithdrawsAndTeardowns) {
  DiscoveryFixture f;
  for (uint64_t id = 1; id <= 4; ++id) {
    auto got = f.midi.advertise(discoveryOn(), advertOf("s" + std::to_string(id)));
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), id);
  }
  expectDiscoveryError(refusalOf(f.midi.advertise(discoveryOn(), advertOf("fifth"))), ErrorCode::Limit,
                       "at most 4 Network MIDI adverts may be published");
  // Frees one of the four places, which the advert named "again" takes below.
  f.midi.withdraw(2);
  // The back end is asked by full service name, the advert's name followed by the service type and
  // domain, and not by id.
  EXPECT_EQ(f.log->withdrawn, std::vector<std::string>{"s2._midi2._udp.local."});
  f.midi.withdraw(2);    // again: nothing
  f.midi.withdraw(999);  // never given: nothing
  EXPECT_EQ(f.log->withdrawn.size(), 1u);
  auto after = f.midi.advertise(discoveryOn(), advertOf("again"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after.value(), 6u) << "the refused fifth used up id 5";

  // Makes room first, so the next refusal comes from the back end and not from the limit.
  f.midi.withdraw(6);
  f.log->refuse_advert = "the client refused";
  expectDiscoveryError(refusalOf(f.midi.advertise(discoveryOn(), advertOf("x"))), ErrorCode::Error,
                       "the client refused");
  // Adverts 1, 3 and 4 remain: the refused one holds no place.
  EXPECT_EQ(f.midi.advert_count(), 3u);
  f.log->refuse_advert.reset();

  f.midi.close_all();
  // Two were withdrawn by hand, 2 and 6, and the teardown adds 1, 3 and 4.
  EXPECT_EQ(f.log->withdrawn.size(), 5u);
  f.midi.withdraw(4);  // given before the teardown: nothing more
  EXPECT_EQ(f.log->withdrawn.size(), 5u);
  auto next = f.midi.advertise(discoveryOn(), advertOf("new page"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next.value(), 8u) << "ids keep counting across a teardown";
  // The teardown let the first back end go, so this advert had to make a second.
  EXPECT_EQ(f.log->made, 2);
}

TEST(DiscoveryAdvert, TheSwitchAndTheBackEndsFailures) {
  DiscoveryFixture f;
  // With the switch off the call ends before an id is taken: the failing advert below gets id 1,
  // not 2.
  expectDiscoveryError(refusalOf(f.midi.advertise(discoveryOff(), advertOf("s"))), ErrorCode::Off, kOffText);
  EXPECT_EQ(f.log->made, 0);
  f.log->refuse_make = "no multicast here";
  expectDiscoveryError(refusalOf(f.midi.advertise(discoveryOn(), advertOf("s"))), ErrorCode::Error,
                       "no multicast here");
  f.log->refuse_make.reset();
  auto got = f.midi.advertise(discoveryOn(), advertOf("s"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), 2u) << "the advert that could not make a back end used id 1";
  // The count includes the attempt that failed, so a failed creation is tried again on the next
  // call and not remembered.
  EXPECT_EQ(f.log->made, 2);
}

TEST(DiscoveryBrowse, OnOffAndTheSwitch) {
  DiscoveryFixture f;
  // Off while nothing runs, and off while the switch is off: null, nothing made.
  EXPECT_FALSE(f.midi.browse(discoveryOn(), false, f.page.sink()));
  // Turning off must work with the switch off as well, or a running browse could not be stopped
  // after the switch changed.
  EXPECT_FALSE(f.midi.browse(discoveryOff(), false, f.page.sink()));
  expectDiscoveryError(f.midi.browse(discoveryOff(), true, f.page.sink()), ErrorCode::Off, kOffText);
  EXPECT_EQ(f.log->made, 0);

  EXPECT_FALSE(f.midi.browse(discoveryOn(), true, f.page.sink()));
  // Browsing while already browsing succeeds and changes nothing.
  EXPECT_FALSE(f.midi.browse(discoveryOn(), true, f.page.sink()));
  ASSERT_EQ(f.log->sinks.size(), 1u) << "a second browse starts no second listener";
  EXPECT_TRUE(f.midi.browsing());
  // Plays a change from the network into the browse's sink.
  f.log->emit(ServiceChange::found("A._midi2._udp.local.", ServiceRecord{"192.168.1.20", 5004, {}}));
  EXPECT_EQ(f.page.taken().size(), 1u) << "one change, one event";

  EXPECT_FALSE(f.midi.browse(discoveryOff(), false, f.page.sink()));
  EXPECT_EQ(f.log->stops, 1);
  EXPECT_FALSE(f.midi.browsing());
  // The page is told nothing about services it already knows when browsing stops.
  EXPECT_EQ(f.page.taken().size(), 1u) << "stopping emits no lost";

  // A new browse starts with nothing known: the same service is found again.
  EXPECT_FALSE(f.midi.browse(discoveryOn(), true, f.page.sink()));
  ASSERT_EQ(f.log->sinks.size(), 2u);
  f.log->emit(ServiceChange::found("A._midi2._udp.local.", ServiceRecord{"192.168.1.20", 5004, {}}));
  // Had the old list of known services survived, this count alone would not show it, as updates
  // pass too; the two sinks above show that the second browse has its own listener.
  EXPECT_EQ(f.page.taken().size(), 2u);
  EXPECT_EQ(f.log->made, 1) << "the back end stays between browses";
}

// The two failures come at different stages: first no back end can be made, then one is made but
// will not browse. Neither may leave `browsing` true.
TEST(DiscoveryBrowse, FailuresLeaveTheStateAsItWas) {
  DiscoveryFixture f;
  f.log->refuse_make = "no socket";
  expectDiscoveryError(f.midi.browse(discoveryOn(), true, f.page.sink()), ErrorCode::Error, "no socket");
  f.log->refuse_make.reset();
  f.log->refuse_browse = "browse refused";
  expectDiscoveryError(f.midi.browse(discoveryOn(), true, f.page.sink()), ErrorCode::Error, "browse refused");
  EXPECT_FALSE(f.midi.browsing());
  f.log->refuse_browse.reset();
  EXPECT_FALSE(f.midi.browse(discoveryOn(), true, f.page.sink()));
  EXPECT_TRUE(f.midi.browsing());
  // One attempt failed and one succeeded. The third call reuses that back end, otherwise this
  // would be 3.
  EXPECT_EQ(f.log->made, 2) << "the back end made by the refused browse was kept";
}

// The filter passes on changes for at most 64 services at a time. The running count of events
// shows what passed: 64 found, one update, one lost and one found again make 67.
TEST(DiscoveryKnownServices, LostOnlyAfterFoundAndAtMost64) {
  ChangeLog page;
  auto filter = shell::network_midi::KnownServices::in_front_of(page.sink());
  auto key = [](int i) { return "S" + std::to_string(i) + "._midi2._udp.local."; };
  const ServiceRecord record{"10.0.0.1", 5004, {}};
  (*filter)(ServiceChange::lost(key(0)));
  EXPECT_TRUE(page.taken().empty()) << "a lost for a service never found";
  // Offers S0 to S64. S64 is the one that does not fit.
  for (int i = 0; i < 65; ++i) (*filter)(ServiceChange::found(key(i), record));
  EXPECT_EQ(page.taken().size(), 64u) << "the 65th distinct service is dropped";
  (*filter)(ServiceChange::found(key(3), ServiceRecord{"10.0.0.2", 5004, {}}));
  // The list is full at this point, but an update to a listed service needs no new place.
  EXPECT_EQ(page.taken().size(), 65u) << "a known service's update passes";
  (*filter)(ServiceChange::lost(key(64)));
  EXPECT_EQ(page.taken().size(), 65u) << "the dropped one is not known";
  (*filter)(ServiceChange::lost(key(3)));
  (*filter)(ServiceChange::lost(key(3)));
  EXPECT_EQ(page.taken().size(), 66u) << "lost once";
  (*filter)(ServiceChange::found(key(64), record));
  auto taken = page.taken();
  // Losing S3 freed a place, so S64, dropped before, is now let through.
  ASSERT_EQ(taken.size(), 67u) << "room after a loss";
  EXPECT_EQ(taken.back().key, key(64));
}

TEST(DiscoveryTeardown, WithdrawsEveryAdvertSilentlyAndEndsTheBrowse) {
  DiscoveryFixture f;
  ASSERT_FALSE(f.midi.browse(discoveryOn(), true, f.page.sink()));
  f.log->emit(ServiceChange::found("A._midi2._udp.local.", ServiceRecord{"192.168.1.20", 5004, {}}));
  ASSERT_TRUE(f.midi.advertise(discoveryOn(), advertOf("one")));
  ASSERT_TRUE(f.midi.advertise(discoveryOn(), advertOf("two")));
  f.midi.close_all();
  auto withdrawn = f.log->withdrawn;
  // Sorted because the order in which a teardown withdraws its adverts is not part of what is
  // checked.
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"one._midi2._udp.local.", "two._midi2._udp.local."}));
  // The back end itself is destroyed, not merely told to stop.
  EXPECT_EQ(f.log->destroyed, 1);
  EXPECT_EQ(f.page.taken().size(), 1u) << "no lost for the known service";
  EXPECT_FALSE(f.midi.browsing());
  EXPECT_EQ(f.midi.advert_count(), 0u);
  // A teardown with nothing made does nothing.
  f.midi.close_all();
  // Still one: the second teardown has nothing to close and does not make a back end in order to
  // close it.
  EXPECT_EQ(f.log->made, 1);
}

// A browse and an advert that asked the switch, then waited for the discovery lock while a teardown ran.
TEST(DiscoveryTeardown, CallsWaitingForTheLockAnswerOff) {
  auto log = std::make_shared<FakeLog>();
  std::promise<void> holding, release;
  // A shared future can be copied along with the factory, which a plain future cannot.
  auto released = release.get_future().share();
  auto factory = [log, &holding, released]() -> Attempt<std::unique_ptr<Discovery>> {
    // A promise can be fulfilled once, so a second call of this factory would throw. The waiting
    // calls must therefore be refused before they try to make a back end.
    holding.set_value();  // the first call holds the discovery lock here
    released.wait();
    return std::unique_ptr<Discovery>(std::make_unique<FakeDiscovery>(log));
  };
  NetworkMidi midi{nullptr, factory};
  ChangeLog page;
  // The explicit launch policy matters: a deferred call would not start until its result was asked
  // for, and the wait below would never end.
  auto first = std::async(std::launch::async, [&] { return midi.advertise(discoveryOn(), advertOf("first")); });
  holding.get_future().wait();
  std::promise<void> browseAsked, advertAsked;
  auto browse = std::async(std::launch::async, [&] {
    // The check reports that it was called. As the first advert holds the lock at this moment, the
    // waits below can end only if the switch is asked before the lock is taken.
    return midi.browse([&] { browseAsked.set_value(); return std::optional<std::string>(); }, true, page.sink());
  });
  auto advert = std::async(std::launch::async, [&] {
    return midi.advertise([&] { advertAsked.set_value(); return std::optional<std::string>(); }, advertOf("late"));
  });
  browseAsked.get_future().wait();
  advertAsked.get_future().wait();
  // Read after both calls have asked the switch and before the teardown starts, so a change can
  // come from the teardown alone.
  const uint64_t before = midi.generation();
  auto teardown = std::async(std::launch::async, [&] { midi.close_all(); });
  // The teardown has begun (and waits for the lock) before the lock is let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The generation has to move while the lock is still held, which means the teardown raises it
  // before it waits for the lock. The deadline turns a missing change into a failed check instead
  // of a hang.
  while (midi.generation() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This must not end the test early: the lock has yet to be released, and the futures from
  // `std::async` would block in their destructors waiting for it.
  EXPECT_NE(midi.generation(), before);
  release.set_value();
  teardown.get();
  EXPECT_TRUE(first.get()) << "the call that held the lock began before the teardown";
  // Both had been told the switch was on, but the teardown made that answer stale, so they are
  // refused with their own text and not with the switch's.
  expectDiscoveryError(browse.get(), ErrorCode::Off, "Network MIDI was turned off");
  expectDiscoveryError(refusalOf(advert.get()), ErrorCode::Off, "Network MIDI was turned off");
  EXPECT_FALSE(midi.browsing());
}

// The switch answers "on" and a teardown runs before the call reads anything else: the call must not start
// a browse or publish an advert with the switch off.
TEST(DiscoveryTeardown, ATeardownRightAfterTheSwitchAnsweredRefusesTheCall) {
  DiscoveryFixture f;
  // Runs the teardown on the same thread from inside the check, which places it exactly between
  // the question and the rest of the call with no timing involved.
  auto racing = [&f] {
    f.midi.close_all();
    return std::optional<std::string>();
  };
  expectDiscoveryError(f.midi.browse(racing, true, f.page.sink()), ErrorCode::Off, "Network MIDI was turned off");
  expectDiscoveryError(refusalOf(f.midi.advertise(racing, advertOf("s"))), ErrorCode::Off,
                       "Network MIDI was turned off");
  // The refusal comes before any back end is made, so nothing is left for a later teardown.
  EXPECT_EQ(f.log->made, 0);
  EXPECT_FALSE(f.midi.browsing());
  EXPECT_EQ(f.midi.advert_count(), 0u);
}

TEST(DiscoveryJson, FoundAndLostAsThePageReadsThem) {
  // The entries are given as b then a and come out as a then b, because the map keeps its keys
  // sorted. An empty value stays in as an empty text.
  const auto found = ServiceChange::found("Studio Synth._midi2._udp.local.",
                                          ServiceRecord{"192.168.1.20", 5004, {{"b", "2"}, {"a", ""}}});
  EXPECT_EQ(found.to_json().dump(),
            R"({"kind":"found","key":"Studio Synth._midi2._udp.local.","record":{"host":"192.168.1.20",)"
            R"("port":5004,"txt":{"a":"","b":"2"}}})");
  // A lost service carries just its kind and key, with no record.
  EXPECT_EQ(ServiceChange::lost("X._midi2._udp.local.").to_json().dump(),
            R"({"kind":"lost","key":"X._midi2._udp.local."})");
  // Without entries `txt` is still written, as an empty object, so the page can read it without
  // checking that it exists.
  EXPECT_EQ(ServiceChange::found("E._midi2._udp.local.", ServiceRecord{"10.0.0.1", 1, {}}).to_json().dump(),
            R"({"kind":"found","key":"E._midi2._udp.local.","record":{"host":"10.0.0.1","port":1,"txt":{}}})");
}

}  // namespace tavrin::mdns_test
