/*
 * Pins the outward form of the frame records: the number and both spellings of each unavailable
 * reason, and the exact JSON text of the answers about kinds, publishing, opening, deliveries and
 * sources. The tests build records by value and compare whole dumped strings, so a renamed key,
 * another key order or a null in place of a left-out key fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "frames/model.h"

namespace tavrin::shell::frames {
namespace {

TEST(FramesRecords, ReasonsKeepTheirNumbersAndBothNames) {
  struct Row {
    UnavailableReason reason;
    int number;
    std::string_view json;
    std::string_view message;
  };
  const Row rows[] = {
      {UnavailableReason::Denied, 0, "denied", "Denied"},
      {UnavailableReason::Error, 1, "error", "Error"},
      {UnavailableReason::Limit, 2, "limit", "Limit"},
      {UnavailableReason::Missing, 3, "missing", "Missing"},
      {UnavailableReason::NotYet, 4, "notYet", "NotYet"},
      {UnavailableReason::Off, 5, "off", "Off"},
      {UnavailableReason::Unsupported, 6, "unsupported", "Unsupported"},
  };
  for (const auto& row : rows) {
    // The rows share the checks below, so the trace tells which reason failed.
    SCOPED_TRACE(row.message);
    EXPECT_EQ(static_cast<int>(row.reason), row.number);
    EXPECT_EQ(json_name(row.reason), row.json);
    EXPECT_EQ(message_name(row.reason), row.message);
  }
}

TEST(FramesRecords, KindsLeaveTheReasonOutOfUsableEntries) {
  // An empty reason gives supported true and no reason key at all; a set one gives supported false
  // and its JSON name, so NotYet comes out as notYet.
  Kinds kinds{{{"camera", std::nullopt}, {"screen", UnavailableReason::NotYet}},
              {{"ndi", UnavailableReason::Missing}}};
  EXPECT_EQ(json_of(kinds).dump(),
            R"({"kinds":[{"name":"camera","supported":true},{"name":"screen","reason":"notYet","supported":false}],)"
            R"("targets":[{"name":"ndi","reason":"missing","supported":false}]})");
  EXPECT_EQ(json_of(Kinds{}).dump(), R"({"kinds":[],"targets":[]})");
}

TEST(FramesRecords, PublishStateWritesEveryKeyInOrderWithNullsForWhatTheTargetCannotTell) {
  EXPECT_EQ(json_of(PublishState{}).dump(), R"({"frames":0,"tally":null,"receivers":null,"droppedAudio":0})");
  // The largest 64-bit and 32-bit unsigned values must come out digit for digit; a detour through
  // a double or a signed type would change the frame count.
  PublishState full{18446744073709551615ull, Tally{true, false}, 4294967295u, 3};
  EXPECT_EQ(json_of(full).dump(),
            R"({"frames":18446744073709551615,"tally":{"preview":true,"program":false},)"
            R"("receivers":4294967295,"droppedAudio":3})");
}

TEST(FramesRecords, AnswersOfOpenAckAndSources) {
  EXPECT_EQ(json_of(Opened{17, Inbound::Channel}).dump(), R"({"connection":17,"inbound":"channel"})");
  EXPECT_EQ(json_of(Opened{1, Inbound::SharedBuffer}).dump(), R"({"connection":1,"inbound":"sharedBuffer"})");
  EXPECT_EQ(json_of(Delivery{1}).dump(), R"({"replaced":1})");
  EXPECT_EQ(json_of(std::vector<SourceEntry>{{"/dev/video0", "Cam"}, {"", ""}}).dump(),
            R"([{"id":"/dev/video0","label":"Cam"},{"id":"","label":""}])");
}

}  // namespace
}  // namespace tavrin::shell::frames
