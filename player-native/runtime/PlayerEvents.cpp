/*
 * Builds the one-line JSON messages by appending to a string, and reads MIDI back out of a
 * "midiOut" line. The builders write their keys in alphabetical order and end with version 1. The
 * reader does not parse JSON in general: it walks the "events" list object by object and searches
 * each object for two exact key spellings. A malformed event refuses the whole line, while one
 * with an unusable number of bytes is only left out.
 */
#include "runtime/PlayerEvents.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "runtime/EventKind.h"
#include "runtime/JsonWriter.h"

namespace tavrin::player {

namespace {

constexpr std::string_view kMidiOutKind = "midiOut";
constexpr std::string_view kBytesKey = "\"bytes\":[";
constexpr std::string_view kTimeKey = "\"sampleTime\":";
constexpr size_t kSmallestEvent = 13;  // braces included; anything shorter cannot hold both keys
constexpr int kMaxMidiBytes = 3;
// Times at or above 2^63 do not fit the record's signed 64-bit time.
constexpr double kTimeLimit = 9223372036854775808.0;

// Reads a piece whole as a base-10 integer from 0 to 255, as strtol would, on a terminated copy of the piece.
std::optional<uint8_t> readMidiByte(std::string_view piece) {
  // strtol needs a terminator, which a view into the middle of a line does not have.
  const std::string text(piece);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol leaves errno alone on success, so an ERANGE left by an earlier call would refuse a good
  // byte.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The end check demands that the whole piece was used: "60" passes, while "60 " and "6x" are
  // refused. Leading white space is skipped by strtol, so " 60" reads as 60.
  if (end != text.c_str() + text.size() || errno == ERANGE || value < 0 || value > 255) return std::nullopt;
  return uint8_t(value);
}

// Reads the time as strtod would, stopping where the number stops, on a terminated copy of the rest of the object.
std::optional<int64_t> readSampleTime(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The range is checked before the cast because converting a double that does not fit int64_t is
  // undefined. The cast drops the fraction: 480.9 becomes 480.
  if (end == copy.c_str() || !std::isfinite(value) || value < 0 || value >= kTimeLimit) return std::nullopt;
  return int64_t(value);
}

// Keeps two outcomes apart: ok false refuses the line, while ok true without a message skips just
// this event.
struct EventRead {
  bool ok = false;
  std::optional<PlayerMidiMessage> message;  // none when the event has no usable number of bytes
};

// Finds both keys by plain search, so their order does not matter but their spelling does: a space
// between key and colon, or between the colon and the bracket of "bytes", makes the event
// malformed. For {"bytes":[144,60,100],"sampleTime":480} the list is "144,60,100" and the result
// has length 3 and time 480.
EventRead readEvent(std::string_view object) {
  const size_t bytesAt = object.find(kBytesKey);
  const size_t timeAt = object.find(kTimeKey);
  if (bytesAt == std::string_view::npos || timeAt == std::string_view::npos) return {};
  const size_t listStart = bytesAt + kBytesKey.size();
  const size_t listEnd = object.find(']', listStart);
  if (listEnd == std::string_view::npos) return {};
  std::string_view list = object.substr(listStart, listEnd - listStart);

  PlayerMidiMessage message;
  int count = 0;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const auto byte = readMidiByte(list.substr(0, comma));
    if (!byte) return {};
    // Bytes past the third are still read and counted but not stored, so a long list cannot write
    // past data and its count shows below that it was too long.
    if (count < kMaxMidiBytes) message.data[count] = *byte;
    ++count;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    // A trailing comma leaves an empty piece, which is not a number.
    if (list.empty()) return {};
  }
  const auto time = readSampleTime(object.substr(timeAt + kTimeKey.size()));
  if (!time) return {};
  // Tested only after the time has been read, so a bad time refuses the line even when the list is
  // empty or too long. A list of four good bytes with a good time ends here and is skipped.
  if (count < 1 || count > kMaxMidiBytes) return {true, std::nullopt};
  message.time = *time;
  message.length = uint8_t(count);
  message.clock = 1;
  message.jump = 0;
  return {true, message};
}

}  // namespace

std::string runtimeErrorJson(std::string_view message, std::string_view source) {
  std::string out = "{\"kind\":\"runtimeError\",\"message\":";
  appendJsonString(out, message);
  out += ",\"source\":";
  appendJsonString(out, source);
  out += ",\"version\":1}";
  return out;
}

std::string programLostJson(std::string_view reason) {
  std::string out = "{\"kind\":\"programLost\",\"reason\":";
  appendJsonString(out, reason);
  out += ",\"version\":1}";
  return out;
}

std::string diagnosticJson(std::string_view level, std::string_view message) {
  std::string out = "{\"kind\":\"diagnostic\",\"level\":";
  appendJsonString(out, level);
  out += ",\"message\":";
  appendJsonString(out, message);
  out += ",\"version\":1}";
  return out;
}

std::string audioDeviceJson(std::string_view change, std::string_view deviceId, std::string_view message,
                            uint64_t threadId, AudioDeviceRate rate) {
  std::string out = "{";
  // This member comes first, so it brings its own trailing comma; the optional sampleRate further
  // down stands between others and brings a leading one. With both figures 0 the object starts at
  // "change".
  if (rate.bufferFrames != 0) {
    out += "\"bufferFrames\":";
    appendJsonInteger(out, uint64_t(rate.bufferFrames));
    out += ",";
  }
  out += "\"change\":";
  appendJsonString(out, change);
  out += ",\"deviceId\":";
  appendJsonString(out, deviceId);
  out += ",\"kind\":\"audioDevice\",\"message\":";
  appendJsonString(out, message);
  if (rate.sampleRate != 0) {
    out += ",\"sampleRate\":";
    appendJsonInteger(out, uint64_t(rate.sampleRate));
  }
  out += ",\"threadId\":";
  appendJsonInteger(out, threadId);
  out += ",\"version\":1}";
  return out;
}

// With a count of 0 the records are not touched and the result is
// {"events":[],"kind":"midi","version":1}.
std::string midiMessageJson(const PlayerMidiMessage* messages, size_t count) {
  std::string out = "{\"events\":[";
  for (size_t i = 0; i < count; ++i) {
    const PlayerMidiMessage& m = messages[i];
    if (i) out.push_back(',');
    out += "{\"bytes\":[";
    // A length beyond the record's three bytes is read as three, never past the record.
    const int length = std::min<int>(m.length, kMaxMidiBytes);
    for (int b = 0; b < length; ++b) {
      if (b) out.push_back(',');
      appendJsonInteger(out, uint64_t(m.data[b]));
    }
    out += "],\"sampleTime\":";
    appendJsonInteger(out, m.time);
    out.push_back('}');
  }
  out += "],\"kind\":\"midi\",\"version\":1}";
  return out;
}

// An absent value is written as null and its key stays, unlike the figures in audioDeviceJson,
// which are left out. A jump of 96000 alone gives
// {"jump":96000,"kind":"hostTransport","midiHorizon":null,"tempo":null,"version":1}.
std::string hostTransportJson(std::optional<int64_t> jump, std::optional<uint32_t> midiHorizon,
                              std::optional<double> tempo) {
  std::string out = "{\"jump\":";
  if (jump)
    appendJsonInteger(out, *jump);
  else
    out += "null";
  out += ",\"kind\":\"hostTransport\",\"midiHorizon\":";
  if (midiHorizon)
    appendJsonInteger(out, uint64_t(*midiHorizon));
  else
    out += "null";
  out += ",\"tempo\":";
  if (tempo)
    appendJsonNumber(out, *tempo);
  else
    out += "null";
  out += ",\"version\":1}";
  return out;
}

// Nothing parses or escapes the state here, so text that is not one complete JSON value makes the
// whole message invalid.
std::string stateLoadJson(std::string_view state) {
  std::string out(kStateLoadHead);
  out += state;
  out += kStateLoadTail;
  return out;
}

std::string pathChosenJson(std::string_view requestId, const std::optional<std::string>& path) {
  std::string out = "{\"kind\":\"pathChosen\",\"path\":";
  // An empty path names nothing: the program reads it as no path.
  if (path && !path->empty())
    appendJsonString(out, *path);
  else
    out += "null";
  out += ",\"requestId\":";
  appendJsonString(out, requestId);
  out += ",\"version\":1}";
  return out;
}

std::optional<std::vector<PlayerMidiMessage>> readMidiOutEvent(std::string_view line) {
  if (!isKind(line, kMidiOutKind)) return std::nullopt;
  const size_t colon = findTopLevelKey(line, "events");
  if (colon == std::string_view::npos) return std::nullopt;
  size_t at = colon + 1;
  // The bracket must follow the colon directly; white space between them refuses the line.
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  ++at;
  std::vector<PlayerMidiMessage> messages;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ',') {
      ++at;
      continue;
    }
    if (c == ']') return messages;
    if (c != '{') return std::nullopt;
    // Objects cannot nest: each runs to the first closing brace.
    const size_t close = line.find('}', at);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view object = line.substr(at, close - at + 1);
    if (object.size() < kSmallestEvent) return std::nullopt;
    const EventRead event = readEvent(object);
    // Messages already gathered from earlier events are dropped with the line, so a caller does
    // not get the first part of a list that goes wrong later.
    if (!event.ok) return std::nullopt;
    if (event.message) messages.push_back(*event.message);
    at = close + 1;
  }
  return messages;
}

}  // namespace tavrin::player
