/*
 * Pins the exact text of the event lines the player writes and the rules by which it reads lines
 * back. The writing half checks the string and number primitives first, then whole events that
 * need the same escaping and number rules. The reading half checks the test for a line's kind,
 * then the MIDI reader, which either refuses a line or returns its messages. Most tests are tables
 * of input and expected result, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/EventKind.h"
#include "runtime/JsonWriter.h"
#include "runtime/PlayerEvents.h"

namespace tavrin::player {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\t\x01\"\\\xC3\xA9", 6), "\"\\t\\u0001\\\"\\\\\xC3\xA9\""},
      {"\n\r", "\"\\n\\r\""},
      {std::string("\x08\x1f\x7f", 3), "\"\\u0008\\u001f\x7f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"/ stays", "\"/ stays\""},
      {"", "\"\""},
      {std::string("\xFF\xFE", 2), "\"\xFF\xFE\""},  // not checked as UTF-8
  };
  for (const auto& [in, want] : cases) {
    // Starting from "x" shows that the function appends and leaves existing text alone.
    std::string out = "x";
    appendJsonString(out, in);
    EXPECT_EQ(out, "x" + want);
  }
}

TEST(JsonWriter, WritesTheShortestNumberAndZeroForNonFinite) {
  // Finite values come out as the shortest digits that read back to the same double, so 0.1 stays
  // 0.1 and negative zero keeps its sign. JSON has no NaN or infinity, so those become 0 to keep
  // the line parseable.
  const std::pair<double, std::string> cases[] = {
      {120, "120"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {NAN, "0"},
      {INFINITY, "0"},
      {-INFINITY, "0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    appendJsonNumber(out, value);
    EXPECT_EQ(out, want) << value;
  }
}

TEST(PlayerEvents, WriteExactLines) {
  // The second message has length 1, so only 248 may appear in the output and the two 7s after it
  // must not.
  const PlayerMidiMessage notes[] = {
      {480, 3, {144, 60, 100}, 0, 0},
      {-5, 1, {248, 7, 7}, 1, 0},
      {0, 9, {1, 2, 3}, 0, 0},  // a length beyond the record reads its three bytes
  };
  // Keys stand in alphabetical order in each expected line, and the comparison is byte for byte,
  // so a reordered key fails. A device rate or buffer size of 0 leaves its key out: {44100, 0}
  // writes sampleRate but no bufferFrames. An absent transport value is written as null instead,
  // which keeps it apart from a real 0. The loaded state is inserted as JSON, not as a quoted
  // string. The smallest 64-bit integer is spelled as a subtraction because its magnitude does not
  // fit the signed type.
  const std::pair<std::string, std::string> cases[] = {
      {runtimeErrorJson("the runtime stopped and started again, so the project must be loaded again", "runtime"),
       R"({"kind":"runtimeError","message":"the runtime stopped and started again, so the project must be loaded again","source":"runtime","version":1})"},
      {programLostJson("restart"), R"({"kind":"programLost","reason":"restart","version":1})"},
      {diagnosticJson("warn", "a \"quoted\"\nline"),
       R"({"kind":"diagnostic","level":"warn","message":"a \"quoted\"\nline","version":1})"},
      {audioDeviceJson("started", "alsa:hw:0", "", 42, {0, 0}),
       R"({"change":"started","deviceId":"alsa:hw:0","kind":"audioDevice","message":"","threadId":42,"version":1})"},
      {audioDeviceJson("started", "null:0", "ok", 18446744073709551615u, {48000, 256}),
       R"({"bufferFrames":256,"change":"started","deviceId":"null:0","kind":"audioDevice","message":"ok","sampleRate":48000,"threadId":18446744073709551615,"version":1})"},
      {audioDeviceJson("failed", "", "no device", 1, {44100, 0}),
       R"({"change":"failed","deviceId":"","kind":"audioDevice","message":"no device","sampleRate":44100,"threadId":1,"version":1})"},
      {midiMessageJson(notes, 1), R"({"events":[{"bytes":[144,60,100],"sampleTime":480}],"kind":"midi","version":1})"},
      {midiMessageJson(notes, 3),
       R"({"events":[{"bytes":[144,60,100],"sampleTime":480},{"bytes":[248],"sampleTime":-5},{"bytes":[1,2,3],"sampleTime":0}],"kind":"midi","version":1})"},
      {midiMessageJson(nullptr, 0), R"({"events":[],"kind":"midi","version":1})"},
      {hostTransportJson(std::nullopt, 480u, std::nullopt),
       R"({"jump":null,"kind":"hostTransport","midiHorizon":480,"tempo":null,"version":1})"},
      {hostTransportJson(-9223372036854775807 - 1, std::nullopt, 120.0),
       R"({"jump":-9223372036854775808,"kind":"hostTransport","midiHorizon":null,"tempo":120,"version":1})"},
      {hostTransportJson(0, 0u, NAN), R"({"jump":0,"kind":"hostTransport","midiHorizon":0,"tempo":0,"version":1})"},
      {stateLoadJson(R"({"a":[1,2]})"), R"({"action":"load","kind":"state","state":{"a":[1,2]},"version":1})"},
      {pathChosenJson("r1", std::nullopt), R"({"kind":"pathChosen","path":null,"requestId":"r1","version":1})"},
      {pathChosenJson("r\\2", std::string("/home/é/a b")),
       R"({"kind":"pathChosen","path":"/home/é/a b","requestId":"r\\2","version":1})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(EventKind, MatchesTheFirstTopLevelKindOnly) {
  // The match is textual and strict: the value must end with its closing quote, so neither
  // midiOutX nor midi passes for midiOut, and a space after the colon is enough to fail. Quotes
  // escaped inside a string must not end it, or the text inside the value of "a" would be taken
  // for a key. An unterminated string gives false.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {R"({"kind":"midiOut"})", "midiOut", true},
      {R"({"events":[],"kind":"midiOut","x":1})", "midiOut", true},
      {R"({"kind":"midiOutX"})", "midiOut", false},
      {R"({"kind":"midi"})", "midiOut", false},
      {R"({"kind": "midiOut"})", "midiOut", false},  // whitespace after the colon
      {R"({"inner":{"kind":"midiOut"}})", "midiOut", false},
      {R"({"kind":"frame","kind":"midiOut"})", "midiOut", false},  // only the first counts
      {R"({"note":"kind","kind":"midiOut"})", "midiOut", true},     // a value is not a key
      {R"({"a":"\"kind\":\"midiOut\"","kind":"cursor"})", "cursor", true},
      {R"({"kind":"midiOut)", "midiOut", false},
      {R"({"open":"never closed)", "midiOut", false},
      {"", "midiOut", false},
  };
  for (const auto& [line, kind, want] : cases) EXPECT_EQ(isKind(line, kind), want) << line;
}

// One row of the reader's table. times[i] belongs to events[i], and a refused line leaves both
// empty.
struct MidiCase {
  const char* name;
  std::string line;
  bool recognised;
  std::vector<std::vector<int>> events;  // bytes of each message
  std::vector<int64_t> times;
};

TEST(ReadMidiOutEvent, ReadsWellFormedLinesAndRefusesTheRest) {
  // Two outcomes need keeping apart. A malformed event, such as one with a byte of 256, a trailing
  // comma or a negative time, makes the whole line refused. A well-formed event with no bytes or
  // more than three is skipped and the rest of the line still counts. Times are cut to whole
  // numbers, 1.9 to 1, and must fit a signed 64-bit integer: 2^63 is refused, while
  // 9223372036854774784, the largest double below it, is accepted. A line that ends after a
  // complete event keeps that event.
  const MidiCase cases[] = {
      {"one event", R"({"kind":"midiOut","events":[{"bytes":[144,60,100],"sampleTime":480}]})", true, {{144, 60, 100}}, {480}},
      {"keys in either order and several events",
       R"({"events":[{"sampleTime":1.9,"bytes":[128,60]},{"bytes":[250],"sampleTime":0}],"kind":"midiOut","version":1})",
       true, {{128, 60}, {250}}, {1, 0}},
      {"negative time", R"({"kind":"midiOut","events":[{"bytes":[144,60,100],"sampleTime":-1}]})", false, {}, {}},
      {"byte 256", R"({"kind":"midiOut","events":[{"bytes":[256],"sampleTime":0}]})", false, {}, {}},
      {"empty bytes skip the event", R"({"kind":"midiOut","events":[{"bytes":[],"sampleTime":0}]})", true, {}, {}},
      {"four bytes skip the event only",
       R"({"kind":"midiOut","events":[{"bytes":[1,2,3,4],"sampleTime":5},{"bytes":[9],"sampleTime":6}]})", true, {{9}}, {6}},
      {"space after events", R"({"kind":"midiOut","events": [{"bytes":[1],"sampleTime":0}]})", false, {}, {}},
      {"events nested", R"({"kind":"midiOut","inner":{"events":[{"bytes":[1],"sampleTime":0}]}})", false, {}, {}},
      {"not midiOut", R"({"kind":"midi","events":[{"bytes":[1],"sampleTime":0}]})", false, {}, {}},
      {"no events", R"({"kind":"midiOut"})", false, {}, {}},
      {"events not an array", R"({"kind":"midiOut","events":{}})", false, {}, {}},
      {"empty array", R"({"kind":"midiOut","events":[]})", true, {}, {}},
      {"line ends inside the array", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":2},)", true, {{1}}, {2}},
      {"object too short", R"({"kind":"midiOut","events":[{"bytes":[]}]})", false, {}, {}},
      {"object without closing brace", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":2)", false, {}, {}},
      {"something else than an object", R"({"kind":"midiOut","events":[1]})", false, {}, {}},
      {"missing time", R"({"kind":"midiOut","events":[{"bytes":[1,2],"time":0}]})", false, {}, {}},
      {"missing bytes", R"({"kind":"midiOut","events":[{"byte":[1],"sampleTime":0}]})", false, {}, {}},
      {"a byte with a tail", R"({"kind":"midiOut","events":[{"bytes":[1x],"sampleTime":0}]})", false, {}, {}},
      {"a trailing comma", R"({"kind":"midiOut","events":[{"bytes":[1,],"sampleTime":0}]})", false, {}, {}},
      {"an empty piece", R"({"kind":"midiOut","events":[{"bytes":[1,,2],"sampleTime":0}]})", false, {}, {}},
      {"a byte far out of range", R"({"kind":"midiOut","events":[{"bytes":[99999999999999999999],"sampleTime":0}]})", false, {}, {}},
      {"time not a number", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":"x"}]})", false, {}, {}},
      {"time infinite", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":1e999}]})", false, {}, {}},
      {"time NaN", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":nan}]})", false, {}, {}},
      {"time 2^63", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":9223372036854775808}]})", false, {}, {}},
      {"time 1e300", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":1e300}]})", false, {}, {}},
      {"time just below 2^63", R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":9223372036854774784}]})", true,
       {{1}}, {9223372036854774784}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto read = readMidiOutEvent(test.line);
    // Recognised is not the same as non-empty: an empty array gives a value holding no messages, a
    // refused line gives no value at all.
    ASSERT_EQ(read.has_value(), test.recognised);
    if (!read) continue;
    // The sizes must match before the loops index the expected vectors, so this check and the
    // length check below stop the test on a mismatch.
    ASSERT_EQ(read->size(), test.events.size());
    for (size_t i = 0; i < read->size(); ++i) {
      const PlayerMidiMessage& m = (*read)[i];
      EXPECT_EQ(m.time, test.times[i]);
      ASSERT_EQ(m.length, test.events[i].size());
      for (size_t b = 0; b < m.length; ++b) EXPECT_EQ(m.data[b], test.events[i][b]);
      // The text carries neither field, so the reader has to set both itself: clock 1 and jump 0
      // for each message.
      EXPECT_EQ(m.clock, 1);
      EXPECT_EQ(m.jump, 0);
    }
  }
}

// A line that stops in the middle of a number must not be read past its end, whatever follows in memory.
TEST(ReadMidiOutEvent, NeverReadsPastTheEndOfTheLine) {
  const std::string whole = R"({"kind":"midiOut","events":[{"bytes":[1],"sampleTime":480}]})";
  // The bound is inclusive, so the last round reads the complete line and the first an empty one.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    // An exact-size heap copy with no terminator: ASan catches any read beyond it.
    std::unique_ptr<char[]> bytes(new char[cut == 0 ? 1 : cut]);
    // std::string::copy adds no terminator, so the byte after the copy is outside the allocation,
    // except at cut 0, where one spare byte is allocated.
    whole.copy(bytes.get(), cut);
    const auto read = readMidiOutEvent(std::string_view(bytes.get(), cut));
    if (read && !read->empty()) {
      ASSERT_EQ(read->size(), 1u);
      // A cut inside the digits, leaving "sampleTime":48, must not produce a message at time 48. A
      // message may appear only once its closing brace is there, and then the time is complete.
      EXPECT_EQ((*read)[0].time, 480);
    }
  }
}

}  // namespace
}  // namespace tavrin::player
