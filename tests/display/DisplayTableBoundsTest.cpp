// Every entry of the drawing binding's tables, walked from the tables themselves: each display op, each filter
// kind, each path command (drawn, and parsed alone), each paint kind filled and stroked and each gradient kind
// of a gradientRect, and texts the text library lays out at a cost past their length, made to cost more
// until its call passes the time limit (see PlayerBounds.h). An entry added to a table later is covered here
// at once, and fails, named, until the bounds program has a recipe for it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PlayerBounds.h"
#include "display/DisplayList.h"
#include "display/FilterDescription.h"
#include "display/PathData.h"
#include "display/PathStyle.h"

namespace tavrin::player::testing {
namespace {

using Entry = std::pair<std::string, std::string>;  // table, entry

std::vector<Entry> displayEntries() {
  std::vector<Entry> entries;
  for (const display::OpLayout& layout : display::kLayouts)
    entries.emplace_back("op", display::displayOpName(display::DisplayOp(layout.opcode)));
  for (const auto& [name, kind] : display::kinds()) entries.emplace_back("filter", std::string(name));
  for (const char command : display::kPathCommands) {
    entries.emplace_back("verb", std::string(1, command));
    entries.emplace_back("parse", std::string(1, command));
  }
  for (const std::string_view kind : display::kPaintKinds) {
    entries.emplace_back("paint", std::string(kind) + " fill");
    entries.emplace_back("paint", std::string(kind) + " stroke");
  }
  for (const char* kind : display::kGradientKinds) entries.emplace_back("gradient", kind);
  // The ops that take a JSON description.
  for (const char* kind : {"filter", "style", "paragraph"}) entries.emplace_back("description", kind);
  // Texts the text library lays out at a cost past their length.
  for (const char* kind : {"marks", "lines"}) entries.emplace_back("text", kind);
  return entries;
}

class DisplayTable : public ::testing::TestWithParam<Entry> {};

TEST_P(DisplayTable, GrowsUntilTheTimeLimitEndsItAndThePlayerGoesOn) {
  const auto& [table, entry] = GetParam();
  expectEntryBounded(table, entry);
}

INSTANTIATE_TEST_SUITE_P(Entries, DisplayTable, ::testing::ValuesIn(displayEntries()),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                           std::string name = info.param.first + "_" + info.param.second;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tavrin::player::testing
